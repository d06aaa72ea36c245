// The frame tap family: how a host watches the line (every frame, the log on
// or off) and sleeps until there is news.
#include "link/frame_tap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/report.h"
#include "core/changes.h"
#include "qmxlib.h"

namespace {

// The entry is copied as it is: the internal layout must be the published one.
using qmx::TapEntry;
// QMX_ReadFrames copies each entry whole with one memcpy, so equal sizes are not enough: a field
// moved on one side alone must stop the build. The fields before bytes fill 24 of the 280 bytes,
// which leaves 256 from there on.
static_assert(sizeof(QMX_FRAME) == 280 && sizeof(TapEntry) == sizeof(QMX_FRAME));
static_assert(offsetof(QMX_FRAME, timeUs) == 0 && offsetof(TapEntry, timeUs) == 0);
static_assert(offsetof(QMX_FRAME, sequence) == 8 && offsetof(TapEntry, sequence) == 8);
static_assert(offsetof(QMX_FRAME, kind) == 12 && offsetof(TapEntry, kind) == 12);
static_assert(offsetof(QMX_FRAME, port) == 14 && offsetof(TapEntry, port) == 14);
static_assert(offsetof(QMX_FRAME, attempt) == 16 && offsetof(TapEntry, attempt) == 16);
static_assert(offsetof(QMX_FRAME, length) == 18 && offsetof(TapEntry, length) == 18);
static_assert(offsetof(QMX_FRAME, detail) == 20 && offsetof(TapEntry, detail) == 20);
static_assert(offsetof(QMX_FRAME, reserved) == 22 && offsetof(TapEntry, reserved) == 22);
static_assert(offsetof(QMX_FRAME, bytes) == 24 && offsetof(TapEntry, bytes) == 24);
static_assert(QMX_FRAME_TAP_ENTRIES == qmx::kTapEntries && QMX_FRAME_CAPACITY == qmx::kTapBytes);
// Entries reach the host without any translation of their codes, so a number changed on one side
// only would be misread by the host.
static_assert(QMX_FRAME_REQUEST == qmx::kTapRequest && QMX_FRAME_ANSWER == qmx::kTapAnswer &&
              QMX_FRAME_DROPPED == qmx::kTapDropped && QMX_FRAME_ECHO == qmx::kTapEcho &&
              QMX_FRAME_TIMEOUT == qmx::kTapTimeout);
static_assert(QMX_DROPPED_CRC == qmx::kDroppedCrc &&
              QMX_DROPPED_WRONG_ADDRESS == qmx::kDroppedWrongAddress &&
              QMX_DROPPED_OTHER_REQUEST == qmx::kDroppedOtherRequest &&
              QMX_DROPPED_NOISE == qmx::kDroppedNoise);
// QMX_WaitForChange hands the host's mask on and its result back bit for bit, which holds only
// while both sets of bits agree.
static_assert(QMX_CHANGE_VALUE == qmx::kChangeValue && QMX_CHANGE_LINK == qmx::kChangeLink &&
              QMX_CHANGE_JOB == qmx::kChangeJob && QMX_CHANGE_FRAME == qmx::kChangeFrame &&
              QMX_CHANGE_LOG == qmx::kChangeLog && QMX_CHANGE_DATA_SET == qmx::kChangeDataSet &&
              QMX_CHANGE_ALL == qmx::kChangeAll);

}  // namespace

extern "C" {

// Returns how many entries were copied. Capacity 0 is accepted, even with a null array: the loop
// body then runs once with a request for 0 entries, and lost still receives what that call
// reports.
int32_t QMX_CALL QMX_ReadFrames(QMX_FRAME* entries, int32_t capacity, uint32_t* lost) {
  qmx::BeginExportWithoutDefaults();
  if (lost) *lost = 0;
  if (capacity < 0) return qmx::Refuse("QMX_ReadFrames: capacity %d is negative", capacity);
  if (!entries && capacity > 0) return qmx::RefuseNullPointer("QMX_ReadFrames");
  // Entries are copied one at a time into the host's array, which may be
  // aligned only as its 32-bit compiler aligns uint64_t.
  std::size_t taken = 0;
  std::uint32_t lostNow = 0;
  TapEntry batch[16];
  do {
    // Capacity was checked as not negative, so the cast cannot wrap, and taken never passes it. A
    // capacity of 40 asks for 16, 16 and then 8.
    const std::size_t want = std::min<std::size_t>(16, static_cast<std::size_t>(capacity) - taken);
    std::uint32_t lostHere = 0;
    const std::size_t got = qmx::ReadTapEntries(batch, want, &lostHere);
    // Each batch reports its own loss, so the counts are added up over the whole call.
    lostNow += lostHere;
    for (std::size_t index = 0; index < got; ++index) {
      std::memcpy(&entries[taken + index], &batch[index], sizeof(QMX_FRAME));
    }
    taken += got;
    // A batch shorter than asked ends the call with what there is, instead of asking again for
    // entries that may arrive later.
    if (got < want || want == 0) break;
  } while (taken < static_cast<std::size_t>(capacity));
  if (lost) *lost = lostNow;
  return static_cast<int32_t>(taken);
}

// One known bit in the mask is enough; unknown bits beside it are passed on and not refused. A
// refusal returns 0 and leaves its reason in the error text.
int32_t QMX_CALL QMX_WaitForChange(int32_t mask, int32_t timeoutMs) {
  qmx::BeginExportWithoutDefaults();
  if ((mask & QMX_CHANGE_ALL) == 0) {
    return qmx::Refuse("QMX_WaitForChange: mask 0x%X names no change", static_cast<unsigned>(mask));
  }
  if (timeoutMs < 0) return qmx::Refuse("QMX_WaitForChange: time-out %d is negative", timeoutMs);
  return static_cast<int32_t>(
      qmx::WaitForChanges(static_cast<std::uint32_t>(mask), static_cast<unsigned>(timeoutMs)));
}
}
