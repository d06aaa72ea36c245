// Modbus RTU framing as a slave sees it: the CRC-16/MODBUS checksum, and a
// framer that cuts the received byte stream into frames addressed to this
// slave. Anything else (a bad checksum, another address, stray bytes) is
// dropped and counted, never answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qmxsim {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final xor.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);
// Appends the checksum of all bytes in the frame, low byte first.
void AppendCrc(Bytes& frame);
// Whether the last two bytes are the checksum of the ones before them.
bool CrcValid(std::span<const std::uint8_t> frame);

// The length a request must have, judged from its first bytes, or 0 while it
// cannot be told yet (or never can: then only the checksum ends the frame).
std::size_t ExpectedRequestLength(std::span<const std::uint8_t> prefix);

class Framer {
 public:
  explicit Framer(std::uint8_t address) : address_(address) {}
  void SetAddress(std::uint8_t address) { address_ = address; }

  // Adds received bytes. A frame is complete as soon as it has the length its
  // header asks for (or, for requests without a length, any even length) and
  // a valid checksum; complete frames addressed to us are returned.
  std::vector<Bytes> Feed(std::span<const std::uint8_t> bytes);
  // The line was silent for longer than the inter-frame gap: whatever is
  // pending is a frame now, or noise.
  std::vector<Bytes> Gap();

  bool pending() const { return !buffer_.empty(); }
  // Bytes dropped as noise (bad checksum, other address, overlong) so far.
  std::size_t discarded() const { return discarded_; }
  // The bytes dropped by the last Feed/Gap call (for the frame log).
  const Bytes& lastDiscarded() const { return lastDiscarded_; }

 private:
  void TakeFrames(std::vector<Bytes>& out, bool atGap);
  void Discard(std::size_t count);

  std::uint8_t address_;
  Bytes buffer_;
  Bytes lastDiscarded_;
  std::size_t discarded_ = 0;
};

}  // namespace qmxsim
