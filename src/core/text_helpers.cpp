/*
 * Reads 32-bit integers from C strings, and splits, copies and compares texts. ParseUnsigned goes
 * through ParseSigned, which hands text without a hexadecimal prefix to ParseDecimal;
 * ParseUnsigned32 scans decimals itself to reach past INT_MAX. Bad input raises no error: null or
 * digitless text reads as 0, and whatever follows the digits is ignored.
 */
#include "core/text_helpers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace qmx {

std::int32_t ParseDecimal(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  long long value = 0;
  bool saturated = false;
  while (*p >= '0' && *p <= '9') {
    if (!saturated) {
      value = value * 10 + (*p - '0');
      // INT_MAX + 1 still passes, because -2147483648 needs that magnitude; later digits are then
      // skipped, so value cannot overflow.
      if (value > static_cast<long long>(INT_MAX) + 1) saturated = true;
    }
    ++p;
  }
  if (negative) value = -value;
  if (saturated || value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

std::int32_t ParseSigned(const char* text) {
  if (!text) return 0;
  // The prefix counts only at the very start: " 0x10" goes to ParseDecimal and gives 0.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t value = 0;
    for (const char* p = text + 2; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
      unsigned digit = std::isdigit(static_cast<unsigned char>(*p))
                           ? static_cast<unsigned>(*p - '0')
                           : static_cast<unsigned>(std::tolower(*p) - 'a' + 10);
      value = (value << 4) | digit;
      if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;  // too many digits saturate
    }
    // Keeps the bit pattern: "0xFFFFFFFF" returns -1, which ParseUnsigned casts back to
    // 4294967295.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return ParseDecimal(text);
}

std::uint32_t ParseUnsigned(const char* text) {
  if (!text || text[0] == '-') return 0;
  return static_cast<std::uint32_t>(ParseSigned(text));
}

std::uint32_t ParseUnsigned32(const char* text) {
  if (!text || text[0] == '-') return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseUnsigned(text);
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // One above the 32-bit maximum marks overflow; a further digit multiplies it without
    // overflowing and lands here again.
    if (value > 0xFFFFFFFFll) value = 0x100000000ll;  // saturates below
    ++p;
  }
  if (negative) {
    // A blank before the sign: the signed reading, as ParseUnsigned gives it.
    return static_cast<std::uint32_t>(value > 0x80000000ll ? INT_MIN
                                                           : static_cast<std::int32_t>(-value));
  }
  return static_cast<std::uint32_t>(std::min<long long>(value, 0xFFFFFFFFll));
}

// The pieces are views into text, so its characters must outlive them.
std::vector<std::string_view> SplitText(std::string_view text, char separator,
                                        std::size_t maxCount) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    // Tested before each push: "a,b,c" with maxCount 2 fails on reaching "c".
    if (pieces.size() == maxCount) return {};
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    // After a trailing separator start equals text.size(), which find and substr accept, giving a
    // last empty piece.
    start = end + 1;
  }
}

std::size_t CopyTextCut(char* target, std::size_t capacity, const char* text) {
  if (!target || capacity == 0) return 0;
  std::size_t length = text ? std::strlen(text) : 0;
  // Capacity 4 keeps "abc" of "abcdef"; the zero check above stops capacity - 1 from wrapping.
  if (length > capacity - 1) length = capacity - 1;
  if (length) std::memcpy(target, text, length);
  target[length] = '\0';
  return length;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace qmx
