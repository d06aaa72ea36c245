// Typed values as the controller keeps them: a type code (1..13) and the value
// bytes, numbers low byte first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmxsim {

enum ValueType : std::uint8_t {
  kBool = 1,
  kInt8 = 2,
  kUInt8 = 3,
  kInt16 = 4,
  kUInt16 = 5,
  kInt32 = 6,
  kUInt32 = 7,
  kFloat32 = 8,
  kFloat64 = 9,
  kEnum = 10,
  kString = 11,
  kBinary = 12,
  kFunction = 13,
};

// "Bool" .. "Function"; the empty text for anything else.
const char* TypeName(std::uint8_t type);
// A type from its name (any letter case) or its number; 0 when unknown.
std::uint8_t TypeFromName(const std::string& name);
// Value bytes of a fixed-width type (0 for String and Binary, -1 unknown).
int FixedWidth(std::uint8_t type);
bool IsNumeric(std::uint8_t type);

// The value bytes of a number in a numeric type (integers wrap to the width).
std::vector<std::uint8_t> EncodeNumber(std::uint8_t type, double value);
// The number a numeric value holds (0 for String/Binary or short values).
double DecodeNumber(std::uint8_t type, const std::vector<std::uint8_t>& bytes);
// Value bytes from a text: numbers in decimal (or 0x hex for integers),
// "true"/"false" for Bool, the characters for String, hex digits for Binary.
// Nothing when the text does not fit the type (String/Binary over 255 bytes).
std::optional<std::vector<std::uint8_t>> EncodeText(std::uint8_t type, const std::string& text);
// The value as text, in the forms EncodeText reads.
std::string FormatValue(std::uint8_t type, const std::vector<std::uint8_t>& bytes);

}  // namespace qmxsim
