/*
 * Converts values between a type code with little-endian bytes, a double and a text. FixedWidth
 * sorts the types: a positive width means a number, which goes through EncodeNumber and
 * DecodeNumber, while String and Binary are handled by EncodeText and FormatValue themselves.
 * EncodeText ends in EncodeNumber for numbers, and FormatValue starts from DecodeNumber, so the
 * byte layout is settled in one place. Numbers travel as double, which is exact for the integer
 * types here, as they have at most 32 bits. The functions keep no state between calls.
 */
#include "sim_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmxsim {

namespace {

// The index is the type code, so the order must follow ValueType. A new type also means raising
// the limit 13 in TypeName and TypeFromName.
const char* const kNames[] = {"",       "Bool",   "Int8",   "UInt8",   "Int16",
                              "UInt16", "Int32",  "UInt32", "Float32", "Float64",
                              "Enum",   "String", "Binary", "Function"};

// Folds the letters A to Z by hand, so the result does not depend on the host's locale.
bool SameIgnoreCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Lowest byte first: 300 in width 2 gives 2C 01.
void PutLe(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller makes sure that in holds at least width bytes; DecodeNumber checks this before the
// call.
std::uint64_t GetLe(const std::vector<std::uint8_t>& in, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

const char* TypeName(std::uint8_t type) {
  return type <= 13 ? kNames[type] : "";
}

std::uint8_t TypeFromName(const std::string& name) {
  for (std::uint8_t t = 1; t <= 13; ++t)
    if (SameIgnoreCase(name, kNames[t])) return t;
  // No name matched, so the text is tried as a number: "5" and "0x5" both give UInt16. Zero is
  // left to mean unknown.
  char* end = nullptr;
  long n = std::strtol(name.c_str(), &end, 0);
  if (!name.empty() && end && *end == '\0' && n >= 1 && n <= 13)
    return static_cast<std::uint8_t>(n);
  return 0;
}

int FixedWidth(std::uint8_t type) {
  switch (type) {
    case kBool:
    case kInt8:
    case kUInt8:
    case kFunction:
      return 1;
    case kInt16:
    case kUInt16:
    case kEnum:
      return 2;
    case kInt32:
    case kUInt32:
    case kFloat32:
      return 4;
    case kFloat64:
      return 8;
    case kString:
    case kBinary:
      return 0;
    default:
      return -1;
  }
}

// Bool, Enum and Function are numeric too. The 0 of String and Binary and the -1 of unknown types
// both fail the test.
bool IsNumeric(std::uint8_t type) {
  return FixedWidth(type) > 0;
}

std::vector<std::uint8_t> EncodeNumber(std::uint8_t type, double value) {
  std::vector<std::uint8_t> out;
  const int width = FixedWidth(type);
  if (width <= 0) return out;
  if (type == kFloat32) {
    // Narrowing to float rounds to the nearest value a Float32 can hold; memcpy then takes over
    // its bits unchanged.
    float f = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutLe(out, bits, 4);
  } else if (type == kFloat64) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    PutLe(out, bits, 8);
  } else if (type == kBool) {
    out.push_back(value != 0 ? 1 : 0);
  } else {
    // Integers wrap to their width, as a counter in the device would.
    double whole = std::isfinite(value) ? std::trunc(value) : 0.0;
    // Fractions are cut off, and NaN or infinity count as 0. For Int8 the span is 256: -5 keeps
    // its sign through fmod, gets 256 added and is stored as 251 (FB), the two's complement form.
    // For UInt8, 300 leaves 44.
    double span = std::ldexp(1.0, 8 * width);
    double wrapped = std::fmod(whole, span);
    if (wrapped < 0) wrapped += span;
    PutLe(out, static_cast<std::uint64_t>(wrapped), width);
  }
  return out;
}

double DecodeNumber(std::uint8_t type, const std::vector<std::uint8_t>& b) {
  const int width = FixedWidth(type);
  // A value that is too short reads as 0; in a longer one the bytes past the width are ignored.
  if (width <= 0 || static_cast<int>(b.size()) < width) return 0;
  const std::uint64_t raw = GetLe(b, width);
  switch (type) {
    case kBool:
      return raw != 0 ? 1 : 0;
    case kInt8:
    case kFunction:
      // The cast through the signed type restores the sign: FB becomes -5.
      return static_cast<std::int8_t>(raw);
    case kInt16:
      return static_cast<std::int16_t>(raw);
    case kInt32:
      return static_cast<std::int32_t>(raw);
    case kFloat32: {
      std::uint32_t bits = static_cast<std::uint32_t>(raw);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case kFloat64: {
      double d;
      std::memcpy(&d, &raw, 8);
      return d;
    }
    // The unsigned types and Enum need no sign.
    default:
      return static_cast<double>(raw);
  }
}

std::optional<std::vector<std::uint8_t>> EncodeText(std::uint8_t type, const std::string& text) {
  if (type == kString) {
    if (text.size() > 255) return std::nullopt;
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  if (type == kBinary) {
    // Two digits make a byte, so 510 digits are the 255 bytes that String may have as well.
    if (text.size() % 2 != 0 || text.size() > 510) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      char pair[3] = {text[i], text[i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(pair, &end, 16);
      if (*end != '\0') return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  }
  if (!IsNumeric(type)) return std::nullopt;
  if (type == kBool) {
    if (SameIgnoreCase(text, "true")) return std::vector<std::uint8_t>{1};
    if (SameIgnoreCase(text, "false")) return std::vector<std::uint8_t>{0};
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  double value;
  // Hex for integer types is read apart, as a whole number. The bare text "0x" is too short for
  // this branch; strtod then reads its 0, stops at the x, and the text is refused below.
  if (type != kFloat32 && type != kFloat64 && text.size() > 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    value = static_cast<double>(std::strtoull(begin, &end, 16));
  } else {
    value = std::strtod(begin, &end);
  }
  // The first test catches a text without a number, the second one with something left behind it,
  // such as "12ms".
  if (end == begin || *end != '\0') return std::nullopt;
  return EncodeNumber(type, value);
}

std::string FormatValue(std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
  if (type == kString) return std::string(bytes.begin(), bytes.end());
  if (type == kBinary) {
    std::string out;
    char hex[3];
    for (std::uint8_t b : bytes) {
      std::snprintf(hex, sizeof hex, "%02X", b);
      out += hex;
    }
    return out;
  }
  if (!IsNumeric(type)) return "";
  double v = DecodeNumber(type, bytes);
  if (type == kBool) return v != 0 ? "true" : "false";
  char text[64];
  // Nine significant digits bring a Float32 back exactly, while a Float64 is shortened:
  // 3.14159265358979 shows as 3.14159265. Integers use %.0f below, so 4000000000 appears without
  // an exponent.
  if (type == kFloat32 || type == kFloat64)
    std::snprintf(text, sizeof text, "%.9g", v);
  else
    std::snprintf(text, sizeof text, "%.0f", v);
  return text;
}

}  // namespace qmxsim
