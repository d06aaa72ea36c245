#include "worker/supervision.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "records/recording.h"
#include "vars/value_types.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/worker.h"

namespace qmx {
namespace {

// The list is shared with the worker without a lock: each entry is one word
// (id in the high half, expected length in the low half).
struct SupervisionState {
  std::array<std::atomic<std::uint32_t>, kSupervisionCapacity> entries{};
  std::atomic<std::uint32_t> count{0};
  // -1: the worker begins a new cycle at its next step; 0: a cycle runs.
  std::atomic<std::int32_t> cursor{-1};
  std::atomic<std::uint16_t> multiReadSupported{0};
};

SupervisionState g_list;

std::uint32_t Pack(SupervisionEntry entry) {
  return (static_cast<std::uint32_t>(entry.id) << 16) | entry.expectedLength;
}

SupervisionEntry Unpack(std::uint32_t word) {
  return SupervisionEntry{static_cast<std::uint16_t>(word >> 16),
                          static_cast<std::uint16_t>(word & 0xFFFF)};
}

void StoreEntry(std::uint32_t index, std::uint16_t id) {
  g_list.entries[index].store(Pack(SupervisionEntry{id, ExpectedLengthOf(id)}));
}

bool Terminating() {
  return Library().terminateFlag.load() != 0;
}

bool Polling() {
  return Job().state.load(std::memory_order_acquire) == kJobSupervision && !Terminating();
}

// Whether the cycle may send its next batch: polling still on, the data
// coming from the controller, and the controller able to read lists.
bool MayPoll() {
  return Polling() && DataSource().load() == 0 && g_list.multiReadSupported.load() != 0;
}

// The pause between cycles ends early when polling stops (a suspend, a
// posted job, the shut-down wakes the worker).
void PauseWhilePolling(unsigned ms) {
  WaitUntil(platform::MonotonicMs() + ms, kJobSupervision);
}

// Polling is switched back on after a list change unless another job was
// posted meanwhile.
void ResumePolling() {
  Settings().enableLog.store(0);
  if (!ResumeJob(kJobSupervision)) {
    Settings().enableLog.store(1);  // polling stays stopped, and so logging stays on
  }
}

void LogRefused(std::size_t refused) {
  if (refused == 0) return;
  LogLine(kLogWarning, "Supervision list full (%u entries): %u ids not added",
          static_cast<unsigned>(kSupervisionCapacity), static_cast<unsigned>(refused));
}

}  // namespace

void PausePolling() {
  StopJob();
  Settings().enableLog.store(1);
}

Outcome ReadSupervisionData(const char* text) {
  const std::vector<std::uint16_t> ids = ParseIdList(text);
  const auto count =
      static_cast<std::uint32_t>(std::min<std::size_t>(ids.size(), kSupervisionCapacity));
  for (std::uint32_t k = 0; k < count; ++k) StoreEntry(k, ids[k]);
  g_list.count.store(count);
  g_list.cursor.store(-1);
  LogRefused(ids.size() - count);
  const std::uint16_t first = ids.empty() ? 0 : ids[0];
  std::uint8_t probe[2];
  StoreBigEndian16(probe, first);
  std::uint32_t unreadable = 0;
  const TransactResult probed =
      ReadVariableList(DeviceFrameContext(HostResponseTimeout()), nullptr, probe, 2, &unreadable);
  Job().transferErrorCount.fetch_add(unreadable);
  const std::uint16_t answered = probed.ok() ? 1 : 0;
  g_list.multiReadSupported.store(answered);
  WakeWorker();  // a paused cycle may go on now
  return Outcome::Of(answered, probed);
}

std::int32_t StartSupervision() {
  if (!WorkerTakesJobs()) return 0;
  if (Job().state.load(std::memory_order_acquire) == kJobSupervision) return 1;
  bool logSwitchedOff = false;
  const bool posted = PostJob(PostRule::kWhenIdle, kJobSupervision, [&](JobRecord&) {
    g_list.cursor.store(-1);
    Settings().enableLog.store(0);
    logSwitchedOff = true;
  });
  if (posted) return 1;
  // A job was posted in between; only a start made elsewhere counts.
  if (Job().state.load(std::memory_order_acquire) == kJobSupervision) return 1;
  // A refused start leaves the log as it was.
  if (logSwitchedOff) Settings().enableLog.store(1);
  SetErrorText("a job runs (state %u)",
               static_cast<unsigned>(Job().state.load(std::memory_order_acquire)));
  return 0;
}

std::int32_t AddToSupervision(const char* text) {
  if (Job().state.load(std::memory_order_acquire) != kJobSupervision) return 0;
  PausePolling();
  const std::uint32_t before = g_list.count.load();
  std::uint32_t next = before;
  std::size_t refused = 0;
  for (std::uint16_t id : ParseIdList(text)) {
    bool listed = false;
    for (std::uint32_t i = 0; i < before && !listed; ++i) {
      listed = Unpack(g_list.entries[i].load()).id == id;
    }
    if (listed) continue;
    if (next >= kSupervisionCapacity) {
      ++refused;
      continue;
    }
    StoreEntry(next++, id);
  }
  g_list.count.store(next);
  g_list.cursor.store(-1);
  LogRefused(refused);
  ResumePolling();
  return static_cast<std::int32_t>(before);
}

std::int32_t DeleteFromSupervision(const char* text, std::int32_t start) {
  if (Job().state.load(std::memory_order_acquire) != kJobSupervision) return 0;
  PausePolling();
  const std::uint32_t count = g_list.count.load();
  const std::uint32_t from = start < 0 ? 0 : static_cast<std::uint32_t>(start);
  std::uint32_t removed = 0;
  for (std::uint16_t id : ParseIdList(text)) {
    for (std::uint32_t i = from; i < count; ++i) {
      if (Unpack(g_list.entries[i].load()).id == id) {
        g_list.entries[i].store(0);
        ++removed;
        break;
      }
    }
  }
  g_list.count.store(count - removed);
  g_list.cursor.store(-1);
  ResumePolling();
  return 1;
}

std::atomic<std::uint16_t>& MultiReadSupported() {
  return g_list.multiReadSupported;
}

std::vector<std::uint16_t> ParseIdList(const char* text) {
  std::vector<std::uint16_t> ids;
  if (!text) return ids;
  std::string copy(text, strnlen(text, kIdListTextLimit));
  if (text[copy.size()] != '\0') {
    // The text goes on: an item cut at the limit is not an id, and neither
    // is anything after it.
    std::size_t keep = copy.size() + 1;  // the limit falls on a "|"
    if (text[copy.size()] != '|') {
      const std::size_t cut = copy.find_last_of('|');
      keep = cut == std::string::npos ? 0 : cut + 1;
      copy.resize(keep);
    }
    std::size_t notTaken = 0;
    const char* rest = text + keep;
    if (*rest != '\0') {
      notTaken = 1;
      for (const char* p = rest; *p; ++p) notTaken += *p == '|' ? 1 : 0;
      if (rest[std::strlen(rest) - 1] == '|') --notTaken;  // a trailing "|" ends the last item
    }
    if (notTaken > 0) {
      LogLine(kLogWarning, "Id list over %u characters: %u ids not taken",
              static_cast<unsigned>(kIdListTextLimit), static_cast<unsigned>(notTaken));
      SetErrorText("Id list: over %u characters, %u ids not taken",
                   static_cast<unsigned>(kIdListTextLimit), static_cast<unsigned>(notTaken));
    }
  }
  std::size_t start = 0;
  while (start < copy.size()) {
    std::size_t bar = copy.find('|', start);
    if (bar == std::string::npos) bar = copy.size();
    if (bar < copy.size()) copy[bar] = '\0';  // the item ends here for ParseUnsigned
    ids.push_back(static_cast<std::uint16_t>(ParseUnsigned(copy.c_str() + start) & 0xFFFF));
    start = bar + 1;
  }
  // The loop ends at the end of the text: after a trailing "|" there is no
  // further item, and the empty text has none at all.
  return ids;
}

std::uint16_t ExpectedLengthOfType(std::uint16_t type) {
  const ValueTypeTraits& traits = TraitsOf(type);
  // A type that holds no value (0: an entry made by a status) may come back
  // as any number.
  return traits.form == ValueForm::kNone ? kLargestNumericWidth : traits.expectedLength;
}

std::uint16_t ExpectedLengthOf(std::uint16_t id) {
  VariableEntry entry;
  if (!GetEntryById(id, &entry)) return kLargestNumericWidth;
  const std::uint16_t length = ExpectedLengthOfType(entry.type);
  // A Binary answer carries as many bytes as the value now stored.
  if (TraitsOf(entry.type).form == ValueForm::kBytes && entry.status == kStatusValid) {
    return std::min<std::uint16_t>(entry.record[0], length);
  }
  return length;
}

std::uint32_t BatchLength(std::span<const SupervisionEntry> candidates) {
  std::uint32_t bytes = 0;
  std::uint32_t taken = 0;
  for (const SupervisionEntry& entry : candidates) {
    const std::uint32_t more = std::uint32_t{entry.expectedLength} + kBatchEntryHeader;
    if (bytes + more >= kBatchAnswerLimit) break;
    bytes += more;
    ++taken;
  }
  return taken;
}

std::uint32_t SupervisionCount() {
  return g_list.count.load();
}

SupervisionEntry SupervisionEntryAt(std::uint32_t index) {
  if (index >= kSupervisionCapacity) return SupervisionEntry{};
  return Unpack(g_list.entries[index].load());
}

// One poll cycle: the batches one after another, then the rest of the 500 ms.
// The cycle is left as soon as polling stops, and it starts over from the
// first entry when the list has changed under it.
void TickSupervision() {
  JobRecord& job = Job();
  if (!MayPoll()) {
    PauseTick();
    return;
  }
  std::uint64_t t0 = 0;
  std::uint32_t next = 0;
  bool begun = false;
  std::uint8_t request[2 * kMaxBatchEntries];
  std::array<SupervisionEntry, kMaxBatchEntries> candidates;
  while (true) {
    if (!MayPoll()) {
      job.foregroundWriteAllowed.store(1);
      PollEnded();
      return;
    }
    // Between two batches host writes and exchanges waiting for the line go
    // first; the cycle then goes on where it was (it may end late, it never
    // skips entries).
    if (begun) YieldLineToHosts();
    if (!begun || g_list.cursor.load() == -1) {
      next = 0;
      t0 = platform::MonotonicMs();
      job.foregroundWriteAllowed.store(0);
      g_list.cursor.store(0);
      begun = true;
    }
    const std::uint32_t count = std::min(g_list.count.load(), kSupervisionCapacity);
    const std::uint32_t left = next < count ? std::min(count - next, kMaxBatchEntries) : 0;
    for (std::uint32_t i = 0; i < left; ++i) {
      candidates[i] = Unpack(g_list.entries[next + i].load());
    }
    const std::uint32_t taken = BatchLength(std::span(candidates.data(), left));
    PackIdList(request, taken, [&](std::size_t i) { return candidates[i].id; });
    next += taken;
    std::uint32_t unreadable = 0;
    const TransactResult read =
        ReadVariableList(DeviceFrameContext(ResponseTimeout::kLong), nullptr, request,
                         static_cast<std::uint16_t>(2 * taken), &unreadable);
    job.transferErrorCount.fetch_add(unreadable);
    if (!read.ok()) {
      // The link counts as lost at once; the next cycle tries again.
      Library().linkHoldTicks.store(0);
      Library().linkUp.store(0);
      break;
    }
    if (next >= std::min(g_list.count.load(), kSupervisionCapacity)) break;
  }
  job.foregroundWriteAllowed.store(1);
  PollEnded();
  // The pause makes up the rest of the cycle. The cycle's own time is
  // measured on the monotonic clock: the sub-second field of the wall clock
  // reads 0 for an exchange under a millisecond, and the cycles would then
  // follow one another without any pause.
  const std::uint64_t elapsed = platform::MonotonicMs() - t0;
  if (elapsed < kSupervisionCycleMs) {
    PauseWhilePolling(kSupervisionCycleMs - static_cast<unsigned>(elapsed));
  }
  g_list.cursor.store(-1);
}

}  // namespace qmx
