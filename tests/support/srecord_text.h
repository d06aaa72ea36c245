// Builds Motorola S-record lines and files for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qmxtest {

// One record line (without line end) with a correct byte count and checksum;
// checksumDelta spoils the checksum by that amount.
inline std::string SRecordLine(int type, std::uint32_t address,
                               const std::vector<std::uint8_t>& data, int checksumDelta = 0) {
  static const int kAddressLength[10] = {2, 2, 3, 4, 2, 2, 2, 4, 3, 2};
  const int addressLength = kAddressLength[type];
  std::vector<std::uint8_t> bytes;
  bytes.push_back(static_cast<std::uint8_t>(addressLength + data.size() + 1));
  for (int i = addressLength - 1; i >= 0; --i) bytes.push_back((address >> (8 * i)) & 0xFF);
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  bytes.push_back(static_cast<std::uint8_t>(~sum + checksumDelta));
  std::string line = "S" + std::to_string(type);
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  return line;
}

// count bytes first, first+1, ... (mod 256).
inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// An S-record file for an image: S0 header, S1 records of at most 32 bytes
// from address 0, S9 end; lines end in CR LF.
inline std::string SRecordFileFor(const std::string& image) {
  std::string text = SRecordLine(0, 0, {'h', 'd', 'r'}) + "\r\n";
  for (std::size_t at = 0; at < image.size(); at += 32) {
    const std::size_t n = image.size() - at < 32 ? image.size() - at : 32;
    std::vector<std::uint8_t> data(image.begin() + at, image.begin() + at + n);
    text += SRecordLine(at > 0xFFFF ? 2 : 1, static_cast<std::uint32_t>(at), data) + "\r\n";
  }
  return text + SRecordLine(9, 0, {}) + "\r\n";
}

}  // namespace qmxtest
