/*
 * Turns what a user types for a value and its type into the text and type code the library takes,
 * or into the reason for a refusal. One table built from QMX_VALUE_TYPES answers both directions,
 * from code to name and from name or number to code. A check by type text finds the code first and
 * then goes through the check by code, so the library alone decides whether a value fits its type.
 */
#include "values/value_check.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace qmxcli {

namespace {

std::string Lower(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

struct TypeEntry {
  int code;
  const char* name;
};
#define QMX_TYPE_ENTRY(code, NAME, name) {code, name},
constexpr TypeEntry kTypes[] = {QMX_VALUE_TYPES(QMX_TYPE_ENTRY)};
#undef QMX_TYPE_ENTRY

}  // namespace

const char* ValueTypeName(int code) {
  if (code == 0) return "";
  for (const TypeEntry& type : kTypes) {
    if (type.code == code) return type.name;
  }
  return "?";
}

int ValueTypeCode(const std::string& text) {
  const std::string lower = Lower(text);
  for (const TypeEntry& type : kTypes) {
    if (lower == Lower(type.name)) return type.code;
  }
  long long number = 0;
  // A number counts only when the table holds it: "0x5" gives 5, while "99" gives 0.
  if (ParseWholeInteger(text, &number)) {
    for (const TypeEntry& type : kTypes) {
      if (type.code == number) return type.code;
    }
  }
  return 0;
}

std::string ValueTypeNameList() {
  std::string list;
  for (const TypeEntry& type : kTypes) {
    if (!list.empty()) list += ' ';
    list += type.name;
  }
  return list;
}

bool ParseWholeInteger(const std::string& text, long long* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  // More than two characters must be left, so a bare "0x" stays decimal and is refused at its x.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // from_chars takes no sign of an unsigned number, no prefix and no spaces:
  // what is left must be digits only, all of them.
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(first, last, magnitude, base);
  if (first == last || error != std::errc{} || end != last) return false;
  // Magnitudes up to 2^63 - 1 pass for either sign, so the negation below cannot overflow.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    return false;
  }
  *value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

CheckedValue CheckValue(int type, const std::string& value) {
  CheckedValue result;
  // The canonical text is never longer than the value's own text or a number's.
  std::string canonical(value.size() + 64, '\0');
  if (QMX_CheckValue(type, value.c_str(), canonical.data(),
                     static_cast<int32_t>(canonical.size())) == 1) {
    result.ok = true;
    // Assigning from c_str() ends at the first null and drops the unused rest of the buffer.
    result.text = canonical.c_str();
    return result;
  }
  char reason[512] = {};
  QMX_GetErrorText(reason, sizeof reason);
  result.error = reason;
  return result;
}

CheckedValue CheckValue(const std::string& type, const std::string& value) {
  int code = ValueTypeCode(type);
  if (code == 0) {
    CheckedValue result;
    result.error = "\"" + type + "\" is not a value type (" + ValueTypeNameList() + ", or 1..13)";
    return result;
  }
  return CheckValue(code, value);
}

}  // namespace qmxcli
