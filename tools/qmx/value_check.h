// Strict checks of value texts before they are sent to the controller. The
// library itself converts any text (300 becomes 44 for a UInt8, "abc" becomes
// 0); the tool refuses such texts instead, naming the value, the type and the
// allowed range.
#pragma once

#include <string>

namespace qmxcli {

inline constexpr int kTypeBool = 1;
inline constexpr int kTypeInt8 = 2;
inline constexpr int kTypeUInt8 = 3;
inline constexpr int kTypeInt16 = 4;
inline constexpr int kTypeUInt16 = 5;
inline constexpr int kTypeInt32 = 6;
inline constexpr int kTypeUInt32 = 7;
inline constexpr int kTypeFloat32 = 8;
inline constexpr int kTypeFloat64 = 9;
inline constexpr int kTypeEnum = 10;
inline constexpr int kTypeString = 11;
inline constexpr int kTypeBinary = 12;
inline constexpr int kTypeFunction = 13;

// "UInt16" for 5, "" for 0, "?" outside 0..13.
const char* TypeNameOf(int code);
// The code of a type name (any letter case) or of a number 1..13 given as
// text; 0 when the text names no type.
int TypeCodeOf(const std::string& text);
// "Bool Int8 ... Function"
std::string TypeNameList();

struct CheckedValue {
  bool ok = false;
  // The text to hand to the library: it converts it to exactly the value
  // the user meant (for example "0x80000000" for a UInt32 above 2^31 - 1).
  std::string text;
  // Why the value was refused: "value 300 is out of range for UInt8 (0..255)".
  std::string error;
};

// The values a type takes, in words: "0..255", "true, false, 1, 0, on, off".
std::string AllowedRange(int type);

CheckedValue CheckValue(int type, const std::string& value);
// By type name or number; an unknown type is refused with the list of names.
CheckedValue CheckValue(const std::string& type, const std::string& value);

// A whole integer text (optional sign, decimal digits, or 0x hexadecimal
// digits) into value; false for anything else or beyond 64 bits.
bool ParseWholeInteger(const std::string& text, long long* value);

}  // namespace qmxcli
