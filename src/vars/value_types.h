// The value types and what each one is: the one table that the text
// conversions, the variable table's slots, the data set's readers and the
// supervision batches consult.
#pragma once

#include <bit>
#include <cstdint>

#include "core/bytes.h"

namespace qmx {

enum ValueType : std::uint16_t {
  kTypeBool = 1,
  kTypeInt8 = 2,
  kTypeUInt8 = 3,
  kTypeInt16 = 4,
  kTypeUInt16 = 5,
  kTypeInt32 = 6,
  kTypeUInt32 = 7,
  kTypeFloat32 = 8,
  kTypeFloat64 = 9,
  kTypeEnum = 10,
  kTypeString = 11,
  kTypeBinary = 12,
  kTypeFunction = 13,
};
inline constexpr std::uint16_t kLastValueType = kTypeFunction;
// The widest number (Float64): what an answer may carry for an id whose type
// is not known.
inline constexpr std::uint16_t kLargestNumericWidth = 8;

// How the value bytes of a type are read.
enum class ValueForm : std::uint8_t {
  kNone,     // no such type
  kBool,     // one byte, 0 false, anything else true
  kInteger,  // width bytes, low byte first
  kFloat,    // IEEE binary32 or binary64, low byte first
  kText,     // String: as many bytes as the length byte says
  kBytes,    // Binary: as many bytes as the length byte says
};

struct ValueTypeTraits {
  ValueForm form = ValueForm::kNone;
  std::uint8_t width = 0;  // value bytes of a fixed-width type; 0 for String and Binary
  bool isSigned = false;
  // Value bytes a table slot reserves; for a String the size hint decides (0 here).
  std::uint16_t slotCapacity = 0;
  // Value bytes a supervision batch counts on an answer carrying: the
  // width, 64 for a String, for a Binary at most its slot (its stored length
  // counts), the largest numeric width for a type that stores no value.
  std::uint16_t expectedLength = 0;
  // A number that a data set takes as its counter or as a channel value.
  bool dataSetNumber = false;

  bool isFloat() const { return form == ValueForm::kFloat; }
  bool isNumber() const { return form == ValueForm::kInteger || form == ValueForm::kFloat; }
};

// Indexed by type code; entry 0 and codes past kLastValueType are no type.
inline constexpr ValueTypeTraits kValueTypeTraits[kLastValueType + 1] = {
    // form               width signed slot expected data set
    {},
    {ValueForm::kBool, 1, false, 1, 1, false},       // Bool
    {ValueForm::kInteger, 1, true, 1, 1, false},     // Int8
    {ValueForm::kInteger, 1, false, 1, 1, false},    // UInt8
    {ValueForm::kInteger, 2, true, 2, 2, true},      // Int16
    {ValueForm::kInteger, 2, false, 2, 2, true},     // UInt16
    {ValueForm::kInteger, 4, true, 4, 4, true},      // Int32
    {ValueForm::kInteger, 4, false, 4, 4, true},     // UInt32
    {ValueForm::kFloat, 4, true, 4, 4, true},        // Float32
    {ValueForm::kFloat, 8, true, 8, 8, true},        // Float64
    {ValueForm::kInteger, 2, false, 2, 2, false},    // Enum
    {ValueForm::kText, 0, false, 0, 64, false},      // String
    {ValueForm::kBytes, 0, false, 128, 128, false},  // Binary: at most; the stored length counts
    {ValueForm::kInteger, 1, true, 0, 8, false},     // Function: a code, never stored
};

constexpr const ValueTypeTraits& TraitsOf(std::uint16_t type) {
  return type <= kLastValueType ? kValueTypeTraits[type] : kValueTypeTraits[0];
}

// The number an integer value holds (its width in bytes, low byte first),
// sign-extended for a signed type.
inline std::int64_t LoadInteger(const ValueTypeTraits& traits, const std::uint8_t* value) {
  const std::uint64_t bits = LoadLittleEndian(value, traits.width);
  if (!traits.isSigned || traits.width >= 8) return static_cast<std::int64_t>(bits);
  const unsigned unused = 64u - 8u * traits.width;
  return static_cast<std::int64_t>(bits << unused) >> unused;
}

inline float LoadFloat32(const std::uint8_t* value) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(LoadLittleEndian(value, 4)));
}

inline double LoadFloat64(const std::uint8_t* value) {
  return std::bit_cast<double>(LoadLittleEndian(value, 8));
}

// The value of a float type (binary32 widened) as a double.
inline double LoadFloat(const ValueTypeTraits& traits, const std::uint8_t* value) {
  return traits.width == 4 ? LoadFloat32(value) : LoadFloat64(value);
}

}  // namespace qmx
