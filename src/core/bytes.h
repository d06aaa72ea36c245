// Bytes in frames and texts: numbers low or high byte first, lists of
// identifiers, hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {

// width bytes (at most 8), low byte first.
constexpr std::uint64_t LoadLittleEndian(const std::uint8_t* bytes, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

constexpr void StoreLittleEndian(std::uint8_t* bytes, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint16_t LoadBigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

constexpr void StoreBigEndian16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Writes count ids as a request's id list (two bytes each, high byte first)
// and returns its length in bytes. idAt(i) gives the i-th id.
template <class IdAt>
std::uint16_t PackIdList(std::uint8_t* out, std::size_t count, IdAt idAt) {
  for (std::size_t i = 0; i < count; ++i) {
    StoreBigEndian16(out + 2 * i, static_cast<std::uint16_t>(idAt(i)));
  }
  return static_cast<std::uint16_t>(2 * count);
}

// The value of a hexadecimal digit (either letter case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The upper-case digit of the low four bits of value.
constexpr char HexDigitOf(unsigned value) {
  return "0123456789ABCDEF"[value & 0x0F];
}

}  // namespace qmx
