/*
 * Converts values between text, a binary record (a length byte followed by the value bytes) and
 * double, and offers the same forms by id for entries of the variable table. Text going in passes
 * through ParseValueText to StoreValue; values coming out are fetched with GetEntryById and handed
 * to FormatValueText or RecordToDouble. The traits table chooses the path by form and width, so a
 * type's entry there must agree with how its bytes are stored. Type 0 turns a write into a table
 * command, which takes the transaction lock if one exists.
 */
#include "vars/values.h"

#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "link/transact.h"
#include "vars/var_table.h"

namespace qmx {

// The position is the type code, so the order must follow ValueType. A name left out at the end
// would be a null pointer, which TypeName would pass on.
const char* const TypeNames[kLastValueType + 1] = {
    "",       "Bool",    "Int8",    "UInt8", "Int16",  "UInt16", "Int32",
    "UInt32", "Float32", "Float64", "Enum",  "String", "Binary", "Function",
};

const char* TypeName(std::uint16_t type) {
  return type <= kLastValueType ? TypeNames[type] : "";
}

namespace {

// The length is stored in a single byte, which can count no further.
constexpr std::size_t kMaxValueBytes = 255;
constexpr std::size_t kConvertWorkArea = 64;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Rounds to single precision; out-of-range values become infinities as an
// IEEE conversion would make them (a plain cast would be undefined).
float ToFloat(double value) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // FLT_MAX + half an ulp
  if (std::isnan(value) || std::isinf(value)) return static_cast<float>(value);
  if (std::fabs(value) >= kRoundsToInfinity)
    return std::copysign(INFINITY, static_cast<float>(value));
  // Here the value exceeds FLT_MAX by less than half an ulp, so rounding to nearest gives FLT_MAX
  // and not an infinity.
  if (std::fabs(value) > FLT_MAX) return std::copysign(FLT_MAX, static_cast<float>(value));
  return static_cast<float>(value);
}

// The value of a float text: the whole texts "nan", "inf" and "-inf" (any
// letter case) are NaN and the infinities, so that the value check's forms of
// them can be written; anything else is read as a decimal number.
double FloatValueOf(const char* text) {
  // The terminator takes part in the comparison, so "nano" does not match "nan", and a shorter
  // text stops at its own end before anything behind it is read.
  auto is = [text](const char* word) {
    for (std::size_t i = 0;; ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
      if (word[i] == '\0') return true;
    }
  };
  if (is("nan")) return std::numeric_limits<double>::quiet_NaN();
  if (is("inf")) return std::numeric_limits<double>::infinity();
  if (is("-inf")) return -std::numeric_limits<double>::infinity();
  return ParseDecimalDouble(text);
}

// pattern must take exactly one long long. The buffer holds the longest 64-bit decimal, 20
// characters with its sign.
void AppendFormat(std::string& out, const char* pattern, long long value) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, pattern, value);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
}

// NaN gets a fixed marker. Precision 5 is the lowest at which FormatDoubleText strips trailing
// zeros, so 2.5 gives "2.5" and not "2.50000".
void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "#nan#";
    return;
  }
  out += FormatDoubleText(value, 5);
}

}  // namespace

std::int32_t ParseBool(const char* text) {
  if (!text) return 0;
  if (EqualsIgnoreCase(text, "true") || EqualsIgnoreCase(text, "t")) return 1;
  if (EqualsIgnoreCase(text, "false") || EqualsIgnoreCase(text, "f")) return 0;
  return ParseSigned(text) != 0 ? 1 : 0;
}

// Stops at the first character that is no hex digit, the terminator included, so a short text is
// not read past its end: "A5" gives 165 and "7" gives 7.
std::uint8_t ParseHexByte(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  unsigned value = 0;
  for (int i = 0; i < 2; ++i) {
    int digit = HexDigitValue(p[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint8_t>(value);
}

// Scans the text by hand to find where the number ends, then has from_chars convert exactly that
// span. The digit counts gathered on the way matter only when the result is out of range, because
// from_chars then leaves value unchanged and does not tell overflow from underflow.
double ParseDecimalDouble(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // from_chars accepts no plus sign, so the span starts after the sign and the sign is applied at
  // the end.
  const char* start = p;
  long leadingIntDigits = 0;  // integer digits from the first non-zero one
  long zerosAfterPoint = 0;   // zeros between the point and the first non-zero digit
  bool anyDigit = false;
  bool nonZeroSeen = false;
  while (IsDigit(*p)) {
    anyDigit = true;
    if (*p != '0') nonZeroSeen = true;
    if (nonZeroSeen) ++leadingIntDigits;
    ++p;
  }
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) {
      anyDigit = true;
      if (*p != '0') nonZeroSeen = true;
      if (!nonZeroSeen) ++zerosAfterPoint;
      ++p;
    }
  }
  if (!anyDigit) return 0;
  long exponent = 0;
  if (*p == 'e' || *p == 'E') {
    // q looks ahead, and p moves past the exponent only when a digit follows. "3em" therefore
    // reads as 3.
    const char* q = p + 1;
    bool negativeExponent = false;
    if (*q == '+' || *q == '-') {
      negativeExponent = *q == '-';
      ++q;
    }
    if (IsDigit(*q)) {
      while (IsDigit(*q)) {
        // The cap keeps the exponent at 999999 or less, so it cannot overflow however many digits
        // follow; the remaining digits are still skipped.
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
        ++q;
      }
      if (negativeExponent) exponent = -exponent;
      p = q;
    }
  }
  double value = 0;
  auto result = std::from_chars(start, p, value, std::chars_format::general);
  // The sign of the decimal magnitude tells the two cases apart. "1e400" has one integer digit, 1
  // + 400 = 401, and gives an infinity; "0.001e-400" has two zeros after the point, -2 - 400 =
  // -402, and gives zero.
  if (result.ec == std::errc::result_out_of_range) {
    // Beyond the double range: overflow gives an infinity, underflow zero.
    long magnitude = (leadingIntDigits > 0 ? leadingIntDigits : -zerosAfterPoint) + exponent;
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (result.ec != std::errc()) {
    value = 0;
  }
  return negative ? -value : value;
}

// Fixed-width types gather their value in bits and share the store at the end, while String and
// Binary fill the record themselves and return early. Malformed text is not reported: the return
// value tells only whether the type exists, so callers that care must check the text first.
int ParseValueText(std::uint16_t type, const char* text, std::uint8_t* record) {
  if (!record) return 0;
  if (!text) text = "";
  const ValueTypeTraits& traits = TraitsOf(type);
  std::uint64_t bits = 0;
  switch (traits.form) {
    case ValueForm::kBool:
      bits = static_cast<std::uint64_t>(ParseBool(text));
      break;
    case ValueForm::kInteger:
      if (traits.isSigned) {
        // 32 bits are enough because no signed integer type is wider than 4 bytes. The store below
        // keeps only the low bytes, so "200" for an Int8 becomes 0xC8, which reads back as -56.
        bits = static_cast<std::uint32_t>(ParseSigned(text));
      } else {
        // Only a 32-bit type reads decimal texts up to 4294967295.
        bits = traits.width == 4 ? ParseUnsigned32(text) : ParseUnsigned(text);
      }
      break;
    case ValueForm::kFloat: {
      const double number = FloatValueOf(text);
      bits = traits.width == 4 ? std::bit_cast<std::uint32_t>(ToFloat(number))
                               : std::bit_cast<std::uint64_t>(number);
      break;
    }
    case ValueForm::kText: {
      std::size_t length = std::strlen(text);
      if (length > kMaxValueBytes) length = kMaxValueBytes;  // what a record can hold
      record[0] = static_cast<std::uint8_t>(length);
      std::memcpy(record + 1, text, length);
      return static_cast<int>(length + 1);
    }
    case ValueForm::kBytes: {
      std::size_t length = std::strlen(text) / 2;
      if (length > kMaxValueBytes) length = kMaxValueBytes;
      record[0] = static_cast<std::uint8_t>(length);
      // A pair with a wrong character still yields a byte, made of the digits before it: "4G"
      // gives 4.
      for (std::size_t i = 0; i < length; ++i) {
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        record[1 + i] = ParseHexByte(pair);
      }
      return static_cast<int>(length + 1);
    }
    case ValueForm::kNone:
      return 0;
  }
  record[0] = traits.width;
  StoreLittleEndian(record + 1, bits, traits.width);
  return traits.width + 1;
}

// to_chars writes a point whatever the locale is, and the result is then tidied: at precision 5,
// 2.5 goes from "2.50000" to "2.5".
std::string FormatDoubleText(double value, std::uint16_t precision) {
  // More digits than a double holds only add noise (and length).
  precision = std::min(precision, kMaxFormatPrecision);
  // Fixed notation needs at most 309 integer digits, sign and point.
  std::string text(std::size_t{precision} + 320, '\0');
  auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                              std::chars_format::fixed, precision);
  text.resize(result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - text.data()) : 0);
  if (precision >= 5) {
    std::size_t removed = 0;
    // At most precision zeros come off, so stripping ends at the point: "100.00000" becomes "100"
    // and keeps its integer zeros.
    while (removed < precision && !text.empty() && text.back() == '0') {
      text.pop_back();
      ++removed;
    }
    if (removed > 0 && !text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.size() > 3 && text.compare(0, 3, "-0.") == 0 &&
      text.find_first_not_of('0', 3) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

// The caller must provide the bytes to be read: the type's full width, or for String and Binary
// the length byte at value[-1] and as many bytes as it counts. No bound is checked here.
std::size_t AppendValueText(std::string& out, std::uint16_t type, const std::uint8_t* value,
                            bool rawString) {
  const ValueTypeTraits& traits = TraitsOf(type);
  switch (traits.form) {
    case ValueForm::kBool:
      out += value[0] ? "true" : "false";
      return 1;
    case ValueForm::kInteger:
      AppendFormat(out, "%lld", LoadInteger(traits, value));
      return traits.width;
    case ValueForm::kFloat:
      AppendDouble(out, LoadFloat(traits, value));
      return traits.width;
    case ValueForm::kText: {
      std::size_t length = value[-1];
      std::size_t kept = 0;
      if (rawString) {
        kept = length;
      } else {
        while (kept < length && value[kept] >= 0x20) ++kept;
      }
      out.append(reinterpret_cast<const char*>(value), kept);
      // The stored length is returned, not the number of characters kept, so a caller stepping
      // through consecutive values passes the whole String even when its text was cut.
      return length;
    }
    case ValueForm::kBytes: {
      std::size_t length = value[-1];
      for (std::size_t i = 0; i < length; ++i) {
        // The high digit goes first, matching the order in which ParseValueText reads each pair.
        out += HexDigitOf(value[i] >> 4);
        out += HexDigitOf(value[i]);
      }
      return length;
    }
    case ValueForm::kNone:
      break;
  }
  return 0;
}

std::size_t FormatValueText(char* text, std::size_t capacity, std::uint16_t type,
                            const std::uint8_t* record) {
  // Work on a zero-padded copy, so that a short record of a fixed-width type
  // never makes the formatter read past the record.
  std::uint8_t padded[kValueRecordCapacity + 8] = {};
  // Copies the length byte and the bytes it counts. A null record leaves zeros, so a number reads
  // as 0 and a String as empty.
  if (record) std::memcpy(padded, record, std::size_t{record[0]} + 1);
  std::string out;
  AppendValueText(out, type, padded + 1, false);
  if (text && capacity > 0) {
    // One byte is reserved for the terminator: "12345" with capacity 4 leaves "123". The return
    // value is still 5, which lets the caller notice the cut.
    std::size_t kept = out.size() < capacity ? out.size() : capacity - 1;
    std::memcpy(text, out.data(), kept);
    text[kept] = '\0';
  }
  return out.size();
}

std::int32_t VariableText(std::uint16_t id, char* text, std::size_t capacity, std::uint16_t* type) {
  VariableEntry entry;
  if (!GetEntryById(id, &entry) || entry.status != kStatusValid) {
    // The fallback "0" needs two bytes; with one byte there is room for the terminator only.
    if (text && capacity > 1) {
      text[0] = '0';
      text[1] = '\0';
    } else if (text && capacity == 1) {
      text[0] = '\0';
    }
    if (type) *type = 0;
    return 0;
  }
  FormatValueText(text, capacity, entry.type, entry.record);
  if (type) *type = entry.type;
  return 1;
}

double RecordToDouble(std::uint16_t type, const std::uint8_t* record) {
  if (!record) return 0;
  std::uint8_t padded[kValueRecordCapacity + 8] = {};
  // The zero padding completes a record that is shorter than its type's width, so the loads below
  // do not read stray memory.
  std::memcpy(padded, record, std::size_t{record[0]} + 1);
  const std::uint8_t* value = padded + 1;
  const ValueTypeTraits& traits = TraitsOf(type);
  switch (traits.form) {
    case ValueForm::kBool:
      return value[0] ? 1.0 : 0.0;
    case ValueForm::kInteger:
      // Integer types have at most 4 bytes, so the conversion to double is exact.
      return static_cast<double>(LoadInteger(traits, value));
    case ValueForm::kFloat:
      return LoadFloat(traits, value);
    case ValueForm::kText: {
      char text[kValueRecordCapacity] = {};
      // The length is at most 255, so the zeroed buffer still ends in a terminator, which
      // ParseDecimalDouble needs.
      std::memcpy(text, value, padded[0]);
      return ParseDecimalDouble(text);
    }
    case ValueForm::kBytes:
    case ValueForm::kNone:
      break;
  }
  return 0;
}

bool VariableAsDouble(std::uint16_t id, double* value, std::uint16_t* type) {
  VariableEntry entry;
  bool valid = GetEntryById(id, &entry) && entry.status == kStatusValid;
  // A String without a number also gives 0 here, so only the return value tells a missing variable
  // from a zero.
  if (value) *value = valid ? RecordToDouble(entry.type, entry.record) : 0.0;
  if (type) *type = valid ? entry.type : 0;
  return valid;
}

std::int32_t RunTableCommand(std::uint16_t id) {
  if (id != 0 && id != 1) return 1;  // nothing to do, nothing to lock
  // Before start-up there is no lock and no exchange that could interleave.
  const bool locked = TransactionLockExists();
  if (locked && !AcquireTransactionLock()) {
    LogLine(kLogError, "variable table command %u refused: transaction lock not obtained", id);
    return 0;
  }
  if (id == 0) {
    ClearVariableTable();
  } else {
    LogTableSize();
  }
  // Uses the answer taken at the start, so a lock that came into being during the call is not
  // released without having been acquired.
  if (locked) ReleaseTransactionLock();
  return 1;
}

std::int32_t SetVariableFromText(std::uint16_t id, std::uint16_t type, const char* text,
                                 std::int32_t sizeHint) {
  if (type == 0) return RunTableCommand(id);
  // This must come before ParseValueText, which would find no such type in a status code and end
  // the call with nothing stored.
  if (type & kStatusException) return StoreValue(id, type, nullptr, sizeHint);
  std::uint8_t record[kValueRecordCapacity] = {};
  if (ParseValueText(type, text, record) == 0) return 0;  // no such type
  return StoreValue(id, type, record, sizeHint);
}

double ConvertTextToDouble(const char* text) {
  char work[kConvertWorkArea];
  CopyTextCut(work, sizeof work, text ? text : "");  // cut to 63 characters
  // Only the first comma changes, and only in the local copy: "1,234.5" becomes "1.234.5" and
  // reads as 1.234.
  if (char* comma = std::strchr(work, ',')) *comma = '.';
  return ParseDecimalDouble(work);
}

}  // namespace qmx
