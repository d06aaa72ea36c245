/*
 * Keeps the latest frames of the line in a fixed ring that a reader drains at its own pace.
 * TapAttemptEnd sorts the outcome of an attempt into entries and hands them to TapFrame, which
 * overwrites the oldest slot when the ring is full and then signals the change. ReadTapEntries
 * copies out what is unread and tells how many entries were overwritten first. Two growing
 * counters, guarded by one lock, link both sides.
 */
#include "link/frame_tap.h"

#include <algorithm>
#include <cstring>

#include "core/changes.h"
#include "core/crc16.h"
#include "link/frames.h"
#include "link/link.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

// The ring. Writers come one at a time (they hold the transaction lock),
// the reader from any thread: a short lock around each copy keeps both apart.
struct TapRing {
  TapEntry entries[kTapEntries];
  std::uint64_t written = 0;  // entries ever written; the next one's sequence
  std::uint64_t read = 0;     // the sequence of the oldest unread entry
};

TapRing& Ring() {
  static TapRing ring;
  return ring;
}

platform::Mutex* RingLock() {
  static platform::Mutex* const mutex = platform::MutexCreate();
  return mutex;
}

}  // namespace

void TapFrame(std::uint16_t kind, std::uint16_t port, std::uint16_t attempt, std::uint16_t detail,
              const std::uint8_t* bytes, std::size_t length, std::uint64_t timeUs) {
  // Taken before waiting for the lock, so that the wait does not shift the time.
  if (timeUs == 0) timeUs = platform::MonotonicMicroseconds();
  length = bytes ? std::min(length, kTapBytes) : 0;
  {
    platform::TimedLock guard(RingLock(), platform::kWaitForever);
    // Without the lock the frame is dropped, and no change is signalled.
    if (!guard.held()) return;
    TapRing& ring = Ring();
    TapEntry& entry = ring.entries[ring.written % kTapEntries];
    entry.timeUs = timeUs;
    // Cut to 32 bits for the entry; the slot is chosen from the full 64-bit counter.
    entry.sequence = static_cast<std::uint32_t>(ring.written);
    entry.kind = kind;
    entry.port = port;
    entry.attempt = attempt;
    entry.length = static_cast<std::uint16_t>(length);
    entry.detail = detail;
    entry.reserved = 0;
    if (length) std::memcpy(entry.bytes, bytes, length);
    // Clears what a longer, earlier frame left in this slot.
    std::memset(entry.bytes + length, 0, kTapBytes - length);
    ++ring.written;
  }
  SignalChange(kChangeFrame);
}

// An accepted answer ends the attempt with one entry. Otherwise a timeout entry closes it, after a
// dropped entry if bytes came in.
void TapAttemptEnd(std::uint16_t port, std::uint16_t attempt, const std::uint8_t* request,
                   std::uint16_t requestLength, const std::uint8_t* answer, std::uint16_t length,
                   std::uint16_t got, std::uint64_t answerUs) {
  if (length > 0) {
    const std::span<const std::uint8_t> asked{request, requestLength};
    const std::span<const std::uint8_t> frame{answer, length};
    const std::uint16_t status = AnswerStatus(asked, frame);
    if (requestLength > 0 && answer[0] != request[0]) {
      TapFrame(kTapDropped, port, attempt, kDroppedWrongAddress, answer, length, answerUs);
    } else if (status == kStatusNoAnswer) {
      TapFrame(kTapDropped, port, attempt, kDroppedNoise, answer, length, answerUs);
    } else {
      TapFrame(kTapAnswer, port, attempt, status, answer, length, answerUs);
      return;
    }
  } else if (got > 0) {
    // At least a frame's length of bytes that fail the checksum is a damaged
    // answer; anything shorter is noise.
    const bool damaged = got >= 5 && Crc16Modbus(answer, got) != 0;
    TapFrame(kTapDropped, port, attempt, damaged ? kDroppedCrc : kDroppedNoise, answer, got,
             answerUs);
  }
  TapFrame(kTapTimeout, port, attempt, 0, nullptr, 0);
}

std::size_t ReadTapEntries(TapEntry* out, std::size_t capacity, std::uint32_t* lost) {
  platform::TimedLock guard(RingLock(), platform::kWaitForever);
  TapRing& ring = Ring();
  std::uint64_t overwritten = 0;
  // With 4 slots, written 10 and read 3, the loss is 3 and reading resumes at 6. Moving read means
  // a loss is reported once.
  if (ring.written - ring.read > kTapEntries) {
    overwritten = ring.written - kTapEntries - ring.read;
    ring.read = ring.written - kTapEntries;
  }
  if (lost) *lost = static_cast<std::uint32_t>(std::min<std::uint64_t>(overwritten, 0xFFFFFFFFu));
  std::size_t count = 0;
  // A null out consumes no stored entry, but the loss above is still settled.
  if (out) {
    while (count < capacity && ring.read < ring.written) {
      out[count++] = ring.entries[ring.read % kTapEntries];
      ++ring.read;
    }
  }
  return count;
}

}  // namespace qmx
