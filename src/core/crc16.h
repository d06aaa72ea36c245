// CRC-16/MODBUS, the checksum of every frame: byte by byte with a 256-entry
// table that follows from the polynomial. The public qmx_crc16_modbus
// (qmxlib_protocol.h) computes the same bit by bit; a unit test holds the two
// equal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qmx {

namespace detail {
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    std::uint16_t crc = static_cast<std::uint16_t>(value);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                       : static_cast<std::uint16_t>(crc >> 1);
    }
    table[value] = crc;
  }
  return table;
}
inline constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();
}  // namespace detail

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final xor.
// Over a whole frame including its checksum (low byte first) the result is 0.
constexpr std::uint16_t Crc16Modbus(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrcTable[(crc ^ bytes[i]) & 0xFFu]);
  }
  return crc;
}
inline std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes) {
  return Crc16Modbus(bytes.data(), bytes.size());
}

namespace detail {
inline constexpr std::uint8_t kCrcCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(Crc16Modbus(kCrcCheckInput, sizeof kCrcCheckInput) == 0x4B37);
}  // namespace detail

}  // namespace qmx
