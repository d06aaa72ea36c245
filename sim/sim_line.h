// The adapter between the host and the controller, as found in the field: a
// USB-serial converter, often onto a two-wire RS-485 bus. It may hand the host
// its own bytes back (a two-wire converter without echo suppression), it
// delivers received bytes in chunks after a latency timer (as USB adapters
// do), and it may vanish for a while and come back, possibly under another
// COM name (unplugged and plugged in again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim_frame.h"

namespace qmxsim {

// The adapter goes away once and comes back downMs later.
struct Dropout {
  std::int64_t atMs = -1;  // this long after the simulator started; -1: not by time
  // When the host sends again after this many requests were handled in all
  // (those bytes are lost); -1: not by count.
  int afterRequests = -1;
  std::int64_t downMs = 1000;
  unsigned port = 0;  // the COM number it comes back under; 0: the one it had
  bool done = false;  // struck already
};

struct LineModel {
  bool echo = false;  // every byte the host sends comes back to it first
  // As a real RTU slave: a request that starts less than 3.5 characters after
  // the previous frame on the line ended, or with a gap over 1.5 characters
  // inside it, is discarded (logged as Ignored, "strict: ...").
  bool strict = false;
  int usbLatencyMs = 0;  // 0: bytes reach the host as they come (no USB adapter)
  int usbChunk = 64;     // bytes a USB transfer to the host holds at most
  std::vector<Dropout> dropouts;

  bool usb() const { return usbLatencyMs > 0; }
};

// The receive side of a USB-serial adapter: bytes from the line collect in a
// chunk that goes to the host when it is full, or latencyMs after its first
// byte came when it fills no further. With latency 0 it passes bytes on as
// they come. Used only by the simulator's thread.
class UsbReceiver {
 public:
  // Applies new settings; bytes still held are kept.
  void Configure(int latencyMs, int chunk);
  bool passThrough() const { return latencyUs_ <= 0; }

  // Bytes that reached the adapter at nowUs; returns what goes to the host at
  // once, in order (full chunks; everything when passing through). A partial
  // chunk that fell due before nowUs goes first.
  std::vector<Bytes> Arrive(std::int64_t nowUs, std::span<const std::uint8_t> bytes);
  // When the partial chunk falls due, or -1 when nothing is held.
  std::int64_t dueUs() const { return held_.empty() ? -1 : firstUs_ + latencyUs_; }
  // The partial chunk when it is due by nowUs, otherwise nothing.
  Bytes TakeDue(std::int64_t nowUs);
  // Forgets what it holds (the adapter was unplugged).
  void Reset() { held_.clear(); }

 private:
  std::int64_t latencyUs_ = 0;
  std::size_t chunk_ = 64;
  Bytes held_;
  std::int64_t firstUs_ = 0;
};

}  // namespace qmxsim
