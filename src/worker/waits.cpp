// The worker's waits inside a job's tick: each ends early when the library
// terminates or the job's state changes, so that a cancel or a new job never
// waits for a pause to run out.
#include <algorithm>
#include <cstdint>

#include "core/wake.h"
#include "platform/platform.h"
#include "worker/job.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace qmx {

using namespace worker;

namespace {

constexpr unsigned kWaitStepMs = 100;
// Long enough that a do-nothing state costs a negligible share of a core,
// short enough that a newly posted job starts without a noticeable delay.
constexpr unsigned kYieldMs = 10;

}  // namespace

bool WaitUntil(std::uint64_t deadlineMs, std::uint16_t inState) {
  for (;;) {
    if (Terminating() || CurrentState() != inState) return false;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadlineMs) return true;
    WaitForWake(static_cast<unsigned>(std::min<std::uint64_t>(deadlineMs - now, kWaitSliceMs)));
  }
}

void YieldTick() {
  WaitForWake(kYieldMs);
}

void PauseTick() {
  WaitForWake(kIdleTickMs);
}

int WaitTicks(std::uint32_t ms) {
  JobRecord& job = Job();
  const std::uint32_t steps = ms / kWaitStepMs;
  if (steps == 0) return 1;
  const std::uint16_t state = CurrentState();
  const std::uint64_t deadline = DeadlineIn(std::uint64_t{steps} * kWaitStepMs);
  for (;;) {
    if (Terminating()) return 0;
    if (job.abortRequest.load() != 0) {
      job.abortRequest.store(0);
      return 0;
    }
    if (CurrentState() != state || (IsEndState(state) && Ticks().endHold.load())) return 0;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return 1;
    WaitForWake(static_cast<unsigned>(std::min<std::uint64_t>(deadline - now, kWaitSliceMs)));
  }
}

}  // namespace qmx
