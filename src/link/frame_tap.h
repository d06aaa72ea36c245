// The frame tap: every request, answer, dropped frame, echo and time-out on
// the line, with its exact bytes and a microsecond time stamp, kept in a ring
// whether the log is on or off. The driver records (one call per event); one
// host reader takes the entries oldest first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {

inline constexpr std::size_t kTapEntries = 1024;
inline constexpr std::size_t kTapBytes = 256;

enum TapKind : std::uint16_t {
  kTapRequest = 1,
  kTapAnswer = 2,
  kTapDropped = 3,
  kTapEcho = 4,
  kTapTimeout = 5,
};
enum TapDropped : std::uint16_t {
  kDroppedCrc = 1,
  kDroppedWrongAddress = 2,
  kDroppedOtherRequest = 3,
  kDroppedNoise = 4,
};

// The layout of the published entry (checked against it where it is exported).
struct TapEntry {
  std::uint64_t timeUs = 0;
  std::uint32_t sequence = 0;
  std::uint16_t kind = 0;
  std::uint16_t port = 0;
  std::uint16_t attempt = 0;
  std::uint16_t length = 0;
  std::uint16_t detail = 0;
  std::uint16_t reserved = 0;
  std::uint8_t bytes[kTapBytes] = {};
};

// Records one entry (bytes cut to 256) stamped timeUs (0: now) and signals a new frame.
void TapFrame(std::uint16_t kind, std::uint16_t port, std::uint16_t attempt, std::uint16_t detail,
              const std::uint8_t* bytes, std::size_t length, std::uint64_t timeUs = 0);

// The end of one attempt as the driver saw it: the answer it took (length
// bytes, stamped answerUs), or, when none, the bytes that came and made none
// (got bytes) followed by the time-out. A taken frame from another address
// or one that reads as no answer is recorded as dropped.
void TapAttemptEnd(std::uint16_t port, std::uint16_t attempt, const std::uint8_t* request,
                   std::uint16_t requestLength, const std::uint8_t* answer, std::uint16_t length,
                   std::uint16_t got, std::uint64_t answerUs);

// Copies up to capacity of the oldest unread entries to out and returns how
// many; lost receives how many the ring overwrote unread since the last call.
std::size_t ReadTapEntries(TapEntry* out, std::size_t capacity, std::uint32_t* lost);

}  // namespace qmx
