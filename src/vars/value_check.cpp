/*
 * Decides whether a text can be written as a value of a given type without changing its meaning,
 * and yields either a canonical text or a reason for the refusal. CheckValueText picks the path by
 * type: integers go through IntegerRangeOf and ParseWholeInteger, floats through the decimal
 * reader that the conversion itself uses, and Bool, String and Binary are judged in place. Each
 * path ends in a CheckedValue that has ok set and canonical filled, or ok false and reason filled.
 * Nothing is kept between calls.
 */
#include "vars/value_check.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vars/value_types.h"
#include "vars/values.h"

namespace qmx {

namespace {

// A value longer than this is not repeated in a reason (reasons are at most
// 255 characters).
constexpr std::size_t kQuotedValueMax = 40;
// Above this a float rounds to an infinity in single precision (FLT_MAX plus
// half an ulp), as ParseValueText rounds it.
constexpr double kFloat32RoundsToInfinity = 0x1.ffffffp127;

struct IntegerRange {
  long long low;
  long long high;
};

// Derives the limits from the width and sign in the traits table, so Enum (2 bytes, unsigned)
// gives 0..65535 and Function (1 byte, signed) gives -128..127. The code is tested before the cast
// to 16 bits, since 65539 would otherwise wrap to 3 and pass as UInt8. On false, range is left
// untouched.
bool IntegerRangeOf(std::int32_t type, IntegerRange* range) {
  if (type < 1 || type > kLastValueType) return false;
  const ValueTypeTraits& traits = TraitsOf(static_cast<std::uint16_t>(type));
  if (traits.form != ValueForm::kInteger) return false;
  // Integer types are 1, 2 or 4 bytes wide, so the shifts below stay inside 64 bits; an 8-byte
  // type would overflow them. One signed byte gives -(1 << 7) = -128 up to 127.
  const unsigned bits = 8u * traits.width;
  if (traits.isSigned) {
    *range = {-(1LL << (bits - 1)), (1LL << (bits - 1)) - 1};
  } else {
    *range = {0, static_cast<long long>((1ULL << bits) - 1)};
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string TypeNameList() {
  std::string list;
  for (std::uint16_t code = 1; code <= kLastValueType; ++code) {
    if (!list.empty()) list += ' ';
    list += TypeName(code);
  }
  return list;
}

// Digits, an optional point and fraction, an optional exponent; nothing else
// (no blanks, commas or hexadecimal floats).
bool IsDecimalNumber(std::string_view text) {
  std::size_t i = 0;
  auto digit = [&](std::size_t at) {
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+"
  // fail.
  std::size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (digit(i)) ++i, ++exponent;
    // "1e" and "1e+" are refused here, although ParseDecimalDouble would read them as 1 and ignore
    // the rest.
    if (exponent == 0) return false;
  }
  return i == text.size();
}

std::string Quoted(std::string_view text) {
  if (text.size() > kQuotedValueMax) {
    return "of " + std::to_string(text.size()) + " characters";
  }
  return "\"" + std::string(text) + "\"";
}

// ok keeps its default of false. Callers pass only codes that CheckValueText has recognised, so
// the narrowing cast does not change the type.
CheckedValue Refuse(std::string_view text, std::int32_t type, const char* problem) {
  CheckedValue result;
  result.reason = "value " + Quoted(text) + " " + problem + " for " +
                  TypeName(static_cast<std::uint16_t>(type)) + " (" + AllowedValues(type) + ")";
  return result;
}

CheckedValue Accept(std::string canonical) {
  CheckedValue result;
  result.ok = true;
  result.canonical = std::move(canonical);
  return result;
}

CheckedValue CheckInteger(std::int32_t type, std::string_view text, const IntegerRange& range) {
  long long number = 0;
  if (!ParseWholeInteger(text, &number)) return Refuse(text, type, "is not a whole number");
  if (number < range.low || number > range.high) return Refuse(text, type, "is out of range");
  // ParseValueText reads a decimal text into a signed 32-bit number that
  // saturates, so unsigned values above 2^31 - 1 go in hexadecimal.
  if (number > std::numeric_limits<std::int32_t>::max()) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llX", number);
    return Accept(hex);
  }
  // Rewriting the number normalises its spelling: "+007" becomes "7" and "0x1F" becomes "31".
  return Accept(std::to_string(number));
}

CheckedValue CheckFloat(std::int32_t type, std::string_view text) {
  // The one form each of NaN and the infinities has.
  const std::string lower = Lower(text);
  // Other spellings, such as "+inf" or "infinity", fall through and are refused as not decimal.
  if (lower == "nan" || lower == "inf" || lower == "-inf") return Accept(lower);
  if (!IsDecimalNumber(text)) return Refuse(text, type, "is not a decimal number");
  // The reader needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // The reader ParseValueText uses, so the check judges the value it will send.
  const double number = ParseDecimalDouble(copy.c_str());
  // The text is known to be decimal, so an infinity here means overflow, as with "1e400".
  // Underflow is accepted: "1e-400" reads as 0.
  if (!std::isfinite(number)) return Refuse(text, type, "is out of range");
  if (type == kTypeFloat32) {
    // A value slightly above FLT_MAX but below this bound still rounds to FLT_MAX and is accepted.
    if (std::fabs(number) >= kFloat32RoundsToInfinity) return Refuse(text, type, "is out of range");
    return Accept(copy);
  }
  char shortest[40];
  // The longest result, such as -1.7976931348623157e+308, has 24 characters. snprintf follows the
  // process locale, so a decimal comma could give "0,5", which the reader takes as 0; the
  // comparison below then falls back to the given text.
  std::snprintf(shortest, sizeof shortest, "%.17g", number);
  // %.17g names every double exactly; the text as given serves if the reader
  // ever took it back otherwise.
  if (ParseDecimalDouble(shortest) != number) return Accept(copy);
  return Accept(shortest);
}

// An empty text passes, so an empty Binary is accepted as zero bytes.
bool IsHexDigits(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Collects the digits as an unsigned magnitude and applies the sign last. Both signs share the
// limit of 2^63 - 1, so the negation cannot overflow. value is written only on success.
bool ParseWholeInteger(std::string_view text, long long* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // The prefix counts only with something after it: a bare "0x" stays in base 10 and fails at the
  // x.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches an empty text and a lone sign.
  if (i == text.size()) return false;
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    // The test comes before the multiplication because unsigned arithmetic would wrap silently:
    // magnitude * base + digit fits only while magnitude is at most (max - digit) / base.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    return false;
  }
  *value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

std::string AllowedValues(std::int32_t type) {
  IntegerRange range{};
  if (IntegerRangeOf(type, &range)) {
    return std::to_string(range.low) + ".." + std::to_string(range.high);
  }
  switch (type) {
    case kTypeBool:
      return "true, false, 1, 0, on, off";
    case kTypeFloat32:
      return "a decimal number within +-3.4028235e38, or nan, inf, -inf";
    case kTypeFloat64:
      return "a decimal number within +-1.7976931348623157e308, or nan, inf, -inf";
    case kTypeString:
      return "at most " + std::to_string(kCheckedStringMax) + " bytes";
    case kTypeBinary:
      return "an even number of hexadecimal digits, at most " + std::to_string(kCheckedBinaryMax) +
             " bytes";
    // Enum and Function have the integer form and returned above, so only codes outside 1..13 get
    // here.
    default:
      return "no value of this type can be sent";
  }
}

CheckedValue CheckValueText(std::int32_t type, std::string_view text) {
  IntegerRange range{};
  if (IntegerRangeOf(type, &range)) return CheckInteger(type, text, range);
  switch (type) {
    case kTypeBool: {
      const std::string lower = Lower(text);
      if (lower == "true" || lower == "1" || lower == "on") return Accept("true");
      if (lower == "false" || lower == "0" || lower == "off") return Accept("false");
      return Refuse(text, type, "is not a truth value");
    }
    case kTypeFloat32:
    case kTypeFloat64:
      return CheckFloat(type, text);
    case kTypeString:
      if (text.size() > kCheckedStringMax) return Refuse(text, type, "is too long");
      return Accept(std::string(text));
    case kTypeBinary:
      // The first problem found gives the reason: wrong characters, then an odd count, then the
      // length.
      if (!IsHexDigits(text)) return Refuse(text, type, "is not hexadecimal");
      if (text.size() % 2 != 0) return Refuse(text, type, "has an odd number of digits");
      // Two digits make one byte, so 128 bytes allow 256 digits.
      if (text.size() > 2 * kCheckedBinaryMax) return Refuse(text, type, "is too long");
      return Accept(std::string(text));
    default: {
      CheckedValue result;
      result.reason = "type " + std::to_string(type) + " is not a value type (" + TypeNameList() +
                      ", or 1..13)";
      return result;
    }
  }
}

}  // namespace qmx
