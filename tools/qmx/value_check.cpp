/*
 * Turns a value type and a user's text into either a text fit to send or a sentence saying why it
 * was refused. A type given as text is first resolved to its code, and the code then picks the
 * check: integer types share one range table and one parser, floats pass a strict grammar before
 * strtod converts them, and truth values, strings and binary are judged in place. The outcome
 * travels as a CheckedValue, with no exceptions thrown for bad input. The only shared data are
 * constants, so calls may come in any order.
 */
#include "value_check.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qmxcli {

namespace {

// The index is the type code, so the order must match the kType constants. Code 0 is a placeholder
// without a name. The bound 13 is written out in the functions that use this table and must grow
// with it.
const char* const kTypeNames[] = {"",       "Bool",   "Int8",   "UInt8",   "Int16",
                                  "UInt16", "Int32",  "UInt32", "Float32", "Float64",
                                  "Enum",   "String", "Binary", "Function"};

// Counts bytes as sent. Binary text takes two digits a byte, hence the 510 in AllowedRange, which
// spells out both limits as literals and must be changed along with this.
constexpr std::size_t kMaxValueBytes = 255;

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F give where char is signed.
std::string Lower(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

struct IntegerRange {
  long long low;
  long long high;
};

// False means the type is not an integer type, and range is then left alone; CheckValue and
// AllowedRange use the result as that test. Function shares the Int8 range and Enum the UInt16
// range.
bool IntegerRangeOf(int type, IntegerRange* range) {
  switch (type) {
    case kTypeInt8:
    case kTypeFunction:
      *range = {-128, 127};
      return true;
    case kTypeUInt8:
      *range = {0, 255};
      return true;
    case kTypeInt16:
      *range = {-32768, 32767};
      return true;
    case kTypeUInt16:
    case kTypeEnum:
      *range = {0, 65535};
      return true;
    case kTypeInt32:
      *range = {-2147483648LL, 2147483647LL};
      return true;
    case kTypeUInt32:
      *range = {0, 4294967295LL};
      return true;
    default:
      return false;
  }
}

// Digits, an optional point and fraction, an optional exponent; nothing else
// (no "inf", "nan", hexadecimal floats, commas or blanks).
bool IsDecimalNumber(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+"
  // fail.
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exponent == 0) return false;
  }
  // Anything left over refuses the text: "1,5" stops at the comma, with i at 1 of 3.
  return i == text.size();
}

// Leaves ok false and text empty, so a refused value carries nothing to send. The allowed range is
// appended here, and callers pass only the middle of the sentence.
CheckedValue Refuse(const std::string& value, int type, const std::string& problem) {
  CheckedValue result;
  result.error = "value \"" + value + "\" " + problem + " for " + TypeNameOf(type) + " (" +
                 AllowedRange(type) + ")";
  return result;
}

CheckedValue Accept(std::string text) {
  CheckedValue result;
  result.ok = true;
  result.text = std::move(text);
  return result;
}

CheckedValue CheckInteger(int type, const std::string& value, const IntegerRange& range) {
  long long number = 0;
  if (!ParseWholeInteger(value, &number)) return Refuse(value, type, "is not a whole number");
  if (number < range.low || number > range.high) return Refuse(value, type, "is out of range");
  // The library reads decimal texts into a signed 32-bit number that
  // saturates, so unsigned values above 2^31 - 1 go out in hexadecimal.
  if (number > 2147483647LL) {
    // Only UInt32 has a range that reaches this branch. 4294967295 becomes "0xFFFFFFFF".
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llX", number);
    return Accept(hex);
  }
  // Sends the parsed number rather than the user's spelling: "+007" goes out as "7" and "0x10" as
  // "16".
  return Accept(std::to_string(number));
}

CheckedValue CheckFloat(int type, const std::string& value) {
  if (!IsDecimalNumber(value)) return Refuse(value, type, "is not a decimal number");
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this one.
  errno = 0;
  char* end = nullptr;
  double number = std::strtod(value.c_str(), &end);
  // ERANGE may be reported for underflow as well as overflow, and the size of the result tells
  // them apart: "1e400" gives infinity and is refused, "1e-400" gives a value at or near 0 and is
  // accepted.
  bool overflow = errno == ERANGE && std::fabs(number) > 1.0;
  if (overflow || !std::isfinite(number)) return Refuse(value, type, "is out of range");
  if (type == kTypeFloat32 && std::fabs(number) > FLT_MAX) {
    return Refuse(value, type, "is out of range");
  }
  char text[64];
  // 17 significant digits are enough for any double to read back as the same number. Float32 keeps
  // the user's own text instead, so "0.1" stays "0.1" there but becomes "0.10000000000000001" for
  // Float64.
  std::snprintf(text, sizeof text, "%.17g", number);
  return Accept(type == kTypeFloat32 ? value : std::string(text));
}

}  // namespace

const char* TypeNameOf(int code) {
  return code >= 0 && code <= 13 ? kTypeNames[code] : "?";
}

int TypeCodeOf(const std::string& text) {
  std::string lower = Lower(text);
  for (int code = 1; code <= 13; ++code) {
    if (lower == Lower(kTypeNames[code])) return code;
  }
  // Names are tried first, then numbers in any spelling ParseWholeInteger takes: "8" and "0x8"
  // both give 8, while "14" gives 0.
  long long number = 0;
  if (ParseWholeInteger(text, &number) && number >= 1 && number <= 13) {
    return static_cast<int>(number);
  }
  return 0;
}

std::string TypeNameList() {
  std::string list;
  for (int code = 1; code <= 13; ++code) {
    if (!list.empty()) list += ' ';
    list += kTypeNames[code];
  }
  return list;
}

bool ParseWholeInteger(const std::string& text, long long* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // The prefix counts only with something after it. A bare "0x" stays decimal and fails at the x.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches the empty text and a lone sign.
  if (i == text.size()) return false;
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. The
    // division rounds down, so the next step fits exactly when magnitude does not exceed this
    // quotient.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  // The largest magnitude taken is 2^63 - 1 for either sign, so the negation below cannot
  // overflow. value is written only once the whole text has passed.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    return false;
  }
  *value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

std::string AllowedRange(int type) {
  IntegerRange range{};
  if (IntegerRangeOf(type, &range)) {
    return std::to_string(range.low) + ".." + std::to_string(range.high);
  }
  switch (type) {
    case kTypeBool:
      return "true, false, 1, 0, on, off";
    case kTypeFloat32:
      return "a finite decimal number within +-3.4028235e38";
    case kTypeFloat64:
      return "a finite decimal number within +-1.7976931348623157e308";
    case kTypeString:
      return "at most 255 characters";
    case kTypeBinary:
      return "an even number of hexadecimal digits, at most 510";
    default:
      return "no value of this type can be sent";
  }
}

// Integer types are settled by the range table before the switch, so the switch lists only the
// others; its default is reached by codes outside 1..13.
CheckedValue CheckValue(int type, const std::string& value) {
  IntegerRange range{};
  if (IntegerRangeOf(type, &range)) return CheckInteger(type, value, range);
  switch (type) {
    case kTypeBool: {
      std::string lower = Lower(value);
      if (lower == "true" || lower == "1" || lower == "on") return Accept("true");
      if (lower == "false" || lower == "0" || lower == "off") return Accept("false");
      return Refuse(value, type, "is not a truth value");
    }
    case kTypeFloat32:
    case kTypeFloat64:
      return CheckFloat(type, value);
    case kTypeString:
      if (value.size() > kMaxValueBytes) return Refuse(value, type, "is too long");
      return Accept(value);
    case kTypeBinary:
      // The digits are checked before their number, so "0g1" is reported as not hexadecimal rather
      // than as odd. An empty text passes as zero bytes.
      for (char c : value) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
          return Refuse(value, type, "is not hexadecimal");
        }
      }
      if (value.size() % 2 != 0) return Refuse(value, type, "has an odd number of digits");
      if (value.size() > 2 * kMaxValueBytes) return Refuse(value, type, "is too long");
      return Accept(value);
    default: {
      CheckedValue result;
      result.error = "type " + std::to_string(type) + " is not a value type (" + TypeNameList() +
                     ", or 1..13)";
      return result;
    }
  }
}

CheckedValue CheckValue(const std::string& type, const std::string& value) {
  int code = TypeCodeOf(type);
  if (code == 0) {
    CheckedValue result;
    result.error = "\"" + type + "\" is not a value type (" + TypeNameList() + ", or 1..13)";
    return result;
  }
  return CheckValue(code, value);
}

}  // namespace qmxcli
