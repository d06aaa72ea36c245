// The strict check of a value text against a type, as front ends make it
// before they write: ParseValueText converts any text (300 becomes 44 for a
// UInt8, "abc" becomes 0); this check refuses such texts instead, naming the
// value, the type and what the type takes, and gives the text that
// ParseValueText turns into exactly the value meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

// The most value bytes a String may have: a write request of a String is
// address, code, id, type, length, value and checksum in one 256-byte frame.
inline constexpr std::size_t kCheckedStringMax = 246;
// The most value bytes a Binary may have: what its table slot holds.
inline constexpr std::size_t kCheckedBinaryMax = 128;

struct CheckedValue {
  bool ok = false;
  // The text ParseValueText turns into exactly the value checked (for example
  // "0x80000000" for a UInt32 above 2^31 - 1, which a decimal text cannot reach).
  std::string canonical;
  // Why the text was refused: "value \"300\" is out of range for UInt8 (0..255)".
  std::string reason;
};

// type is a value type code 1..13; anything else is refused.
CheckedValue CheckValueText(std::int32_t type, std::string_view text);

// What a type takes, in words: "0..255", "true, false, 1, 0, on, off".
std::string AllowedValues(std::int32_t type);

// A whole integer text: an optional sign, then decimal digits or "0x" and
// hexadecimal digits, nothing else; false for anything else or beyond 64 bits.
bool ParseWholeInteger(std::string_view text, long long* value);

}  // namespace qmx
