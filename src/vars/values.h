// Value types, their binary form (ValueRecord) and their text forms.
//
// For other subsystems:
//   ParseValueText      text -> ValueRecord of a type (writes, local stores)
//   FormatValueText     ValueRecord -> the text QMX_GetVarValue gives
//   VariableText        the text of a variable in the table, bounded buffer
//   VariableAsDouble    the numeric value of a variable in the table
//   RecordToDouble      the numeric value of a ValueRecord
//   RunTableCommand     the host's table commands (clear, size line) under TransactionLock
// The conversions are reentrant; the table functions lock the table (var_table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vars/value_types.h"

namespace qmx {

// Names by type code; entry 0 is the empty text. TypeName gives "" for any
// code outside 0..13.
extern const char* const TypeNames[kLastValueType + 1];
const char* TypeName(std::uint16_t type);

// Longest value text (a Float64 at precision 5 before stripping is 316
// characters, a Binary of 255 bytes 510), terminator included.
inline constexpr std::size_t kValueTextCapacity = 512;

// Writes the ValueRecord of text for type into record (256 bytes). Returns the
// bytes written (length byte included), 0 for a type outside 1..13, which
// writes nothing. A null text reads as "". A String text is cut to 255
// characters, a Binary text to 510 digits (255 bytes); a last single digit of
// an odd-length Binary text is dropped. For the float types the whole texts
// "nan", "inf" and "-inf" (any letter case) give NaN and the infinities, the
// forms the value check (value_check.h) accepts; any other text is read by
// ParseDecimalDouble.
int ParseValueText(std::uint16_t type, const char* text, std::uint8_t* record);

// "true"/"t" 1, "false"/"f" 0 (any letter case); otherwise ParseSigned != 0.
std::int32_t ParseBool(const char* text);
// At most two hex digits after leading white space; 0 when there is none.
std::uint8_t ParseHexByte(const char* text);
// A decimal floating-point number at the start of text (white space, sign,
// digits, ".", fraction, exponent); 0 when there is none. The decimal point is
// always "." whatever the process locale; infinities, NaN and hexadecimal
// forms are not read (they give 0).
double ParseDecimalDouble(const char* text);

// The text of a ValueRecord as QMX_GetVarValue writes it (a String stops at its
// first control character). Writes at most capacity bytes, terminator
// included, cutting what does not fit; returns the full length of the text.
std::size_t FormatValueText(char* text, std::size_t capacity, std::uint16_t type,
                            const std::uint8_t* record);

// The most digits after the point that FormatDouble writes, and its longest
// text: a sign, 309 integer digits, the point and 17 digits (the NUL not counted).
inline constexpr std::uint16_t kMaxFormatPrecision = 17;
inline constexpr std::size_t kMaxFormatDoubleLength = 1 + 309 + 1 + kMaxFormatPrecision;

// FormatDouble into a string: "%.*lf" with the precision bound to
// kMaxFormatPrecision, then (precision >= 5) trailing zeros and a bare point
// removed, then "-0.000" made "0.000".
std::string FormatDoubleText(double value, std::uint16_t precision);

// The text of the variable id in the table, at most capacity bytes. Returns 1
// and its type, or 0, type 0 and the text "0" when it has no valid value.
std::int32_t VariableText(std::uint16_t id, char* text, std::size_t capacity, std::uint16_t* type);

// The numeric value of a record: Bool 0/1, integers, Enum and Function as
// numbers, floats as they are, a String the number it begins with
// (ParseDecimalDouble), Binary and other types 0.
double RecordToDouble(std::uint16_t type, const std::uint8_t* record);

// The numeric value of the variable id; false (value 0, type 0) when it has no
// valid value.
bool VariableAsDouble(std::uint16_t id, double* value, std::uint16_t* type);

// A table command of QMX_SetVarValue / QMX_WriteValue with type 0: id 0 clears
// the table, id 1 logs its size, any other id does nothing. Runs while holding
// TransactionLock. Returns 1, or 0 when the lock was not obtained (nothing done).
std::int32_t RunTableCommand(std::uint16_t id);

// QMX_SetVarValue: type 0 runs a table command, a status code (kStatusException
// set) marks the entry without a value, any other type stores the value of
// text (a type outside 1..13 stores nothing and gives 0).
std::int32_t SetVariableFromText(std::uint16_t id, std::uint16_t type, const char* text,
                                 std::int32_t sizeHint);

// ConvertToDouble: the number at the start of text (its first 63
// characters), a "," read as the decimal point.
double ConvertTextToDouble(const char* text);

}  // namespace qmx

namespace qmx {

// Appends the text of one raw value to out and returns the value bytes it
// read. value points at the value bytes; for String and Binary the byte just
// before it is the length. rawString copies every byte of a String (the
// FormatRawValues form); otherwise a String stops at its first control
// character. A type outside 1..13 appends nothing and returns 0.
std::size_t AppendValueText(std::string& out, std::uint16_t type, const std::uint8_t* value,
                            bool rawString);

}  // namespace qmx
