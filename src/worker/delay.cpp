// The delay job, states 15 and 16: a wait on the worker whose progress moves
// on tick by tick, ended by a new state only.
#include "worker/delay.h"

#include <algorithm>
#include <cstdint>

#include "core/wake.h"
#include "platform/platform.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace qmx {

using namespace worker;

namespace {

constexpr unsigned kDelayTickMs = 100;

// The delay's worker scratch, kept from tick to tick.
struct DelayScratch {
  std::uint32_t tickCounter = 0;
  std::uint32_t tickLimit = 0;
  std::uint64_t startMs = 0;  // when the delay began
  std::uint32_t lengthMs = 0;
};
DelayScratch g_scratch;

// A delay of at least 100 ms lasts its whole 100 ms ticks; a shorter one its
// own length (0 completes at once). Progress moves on tick by tick.
void DelayStart() {
  const std::uint32_t ms = DelayJob().delayMs.load();
  const std::uint32_t limit = ms / kDelayTickMs;
  g_scratch.tickLimit = limit == 0 ? 1 : limit;
  g_scratch.tickCounter = 0;
  g_scratch.startMs = platform::MonotonicMs();
  g_scratch.lengthMs = ms < kDelayTickMs ? ms : limit * kDelayTickMs;
  Job().progress.store(0);
  AdvanceState(kJobDelayStart, kJobDelayWait);
}

void DelayWait() {
  const std::uint64_t sinceStart = std::min<std::uint64_t>(
      std::uint64_t{g_scratch.tickCounter + 1} * kDelayTickMs, g_scratch.lengthMs);
  // One millisecond more: the clock reads whole ones (see DeadlineIn).
  const std::uint64_t due = g_scratch.startMs + sinceStart + (sinceStart != 0 ? 1 : 0);
  // Neither abortRequest nor terminateFlag ends a delay's tick; a new state does.
  while (platform::MonotonicMs() < due && CurrentState() == kJobDelayWait) {
    WaitForWake(static_cast<unsigned>(
        std::min<std::uint64_t>(due - platform::MonotonicMs(), kWaitSliceMs)));
  }
  JobRecord& job = Job();
  if (CurrentState() != kJobDelayWait) return;
  ++g_scratch.tickCounter;
  if (g_scratch.tickCounter >= g_scratch.tickLimit) {
    job.progress.store(100);
    AdvanceState(kJobDelayWait, kJobComplete);
  } else {
    job.progress.store(static_cast<std::uint16_t>(std::uint64_t{g_scratch.tickCounter} * 100u /
                                                  g_scratch.tickLimit));
  }
}

}  // namespace

DelayJobParams& DelayJob() {
  static DelayJobParams params;
  return params;
}

void TickDelay(std::uint16_t state) {
  if (state == kJobDelayStart) {
    DelayStart();
  } else {
    DelayWait();
  }
}

bool PostDelay(std::int32_t ms) {
  if (!WorkerTakesJobs()) return false;
  PostJob(PostRule::kCancelFirst, kJobDelayStart, DelayJob(),
          [ms](JobRecord& job, DelayJobParams& delay) {
            delay.delayMs.store(static_cast<std::uint32_t>(ms));
            job.progress.store(0);
          });
  return true;
}

}  // namespace qmx
