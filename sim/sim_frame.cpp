#include "sim_frame.h"

#include <array>

namespace qmxsim {

namespace {

constexpr std::size_t kMaxFrame = 256;

// The simulator keeps a checksum of its own on purpose: it stands for the
// controller, a peer written apart from the library, so a fault in the
// library's or the published checksum shows up as frames the peer refuses
// instead of going unseen on both sides.
constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) crc = (crc >> 8) ^ kTable[(crc ^ b) & 0xFF];
  return crc;
}

void AppendCrc(Bytes& frame) {
  std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool CrcValid(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return false;
  std::uint16_t crc = Crc16(frame.first(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::size_t ExpectedRequestLength(std::span<const std::uint8_t> p) {
  if (p.size() < 3) return 0;
  const unsigned code = (p[1] << 8) | p[2];
  switch (code) {
    case 0x2B0E:
      return 7;
    case 0x4101:
    case 0x6407:
    case 0x6503:
    case 0x6504:
      return 8;
    case 0x4401:
    case 0x4804:
      return 9;
    case 0x640C:
      return 10;
    case 0x6406:
    case 0x6409:
    case 0x640A:
    case 0x640B:
      return 6;
    case 0x4201:
      return p.size() > 7 ? p[7] + 10u : 0;
    case 0x4802:
      return p.size() > 11 ? p[11] + 14u : 0;
    case 0x6E01:
      // A file frame carries its payload length; the register write is a
      // plain Modbus frame for unit 1 with function 0x10.
      if (p.size() > 4 && p[4] == 0x10) return 18;
      return p.size() > 6 ? ((p[5] << 8) | p[6]) + 11u : 0;
    default:
      return 0;
  }
}

std::vector<Bytes> Framer::Feed(std::span<const std::uint8_t> bytes) {
  lastDiscarded_.clear();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<Bytes> out;
  TakeFrames(out, false);
  return out;
}

std::vector<Bytes> Framer::Gap() {
  lastDiscarded_.clear();
  std::vector<Bytes> out;
  TakeFrames(out, true);
  if (!buffer_.empty()) Discard(buffer_.size());
  return out;
}

void Framer::Discard(std::size_t count) {
  lastDiscarded_.insert(lastDiscarded_.end(), buffer_.begin(), buffer_.begin() + count);
  buffer_.erase(buffer_.begin(), buffer_.begin() + count);
  discarded_ += count;
}

void Framer::TakeFrames(std::vector<Bytes>& out, bool atGap) {
  while (!buffer_.empty()) {
    std::span<const std::uint8_t> view(buffer_);
    std::size_t expected = ExpectedRequestLength(view);
    std::size_t take = 0;
    if (expected >= 4 && expected <= kMaxFrame) {
      // Back-to-back frames are split where the header says; a frame that
      // fails its checksum at that length may still be a valid frame of
      // another shape once the line falls silent.
      if (view.size() >= expected && CrcValid(view.first(expected))) take = expected;
    } else if (view.size() >= 4 && (view.size() % 2 == 0 || atGap) && CrcValid(view)) {
      take = view.size();
    }
    if (take == 0 && atGap && CrcValid(view)) take = view.size();
    if (take == 0) {
      if (buffer_.size() > kMaxFrame) {
        Discard(buffer_.size());  // no frame is this long: resynchronise
      }
      return;
    }
    if (buffer_[0] == address_) {
      out.emplace_back(buffer_.begin(), buffer_.begin() + take);
      buffer_.erase(buffer_.begin(), buffer_.begin() + take);
    } else {
      Discard(take);
    }
  }
}

}  // namespace qmxsim
