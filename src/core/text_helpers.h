// Small helpers shared by the whole library: number parsing, splitting and
// copying texts. The frame checksum is in core/crc16.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

// "0x"/"0X" + hex digits as unsigned 32-bit; otherwise a decimal integer
// (leading white space, optional sign) saturating at the signed 32-bit range.
std::int32_t ParseSigned(const char* text);
// 0 for a text that starts with "-", otherwise ParseSigned taken as unsigned.
std::uint32_t ParseUnsigned(const char* text);
// As ParseUnsigned, but a decimal text reaches up to 4294967295 (saturating
// there): the conversion of UInt32 value texts, so that every UInt32 the
// library writes as text can be written back.
std::uint32_t ParseUnsigned32(const char* text);
// The standard text-to-integer conversion (decimal only, saturating).
std::int32_t ParseDecimal(const char* text);

// Cuts text at every separator. The empty text is one empty piece. Returns
// an empty vector when the text holds more than maxCount pieces.
std::vector<std::string_view> SplitText(std::string_view text, char separator,
                                        std::size_t maxCount);

// Copies text into a fixed buffer of capacity bytes (NUL included), cutting
// what does not fit. Returns the number of characters kept.
std::size_t CopyTextCut(char* target, std::size_t capacity, const char* text);

// Case-insensitive comparison of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qmx
