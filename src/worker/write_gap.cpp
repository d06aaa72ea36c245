// Host writes during periodic polls: a write that finds the worker inside a
// poll waits for the gap the worker leaves between two batches.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/wake.h"
#include "platform/platform.h"
#include "worker/job.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace qmx {

using namespace worker;

namespace {

// Host writes waiting for the gap between two batches of a periodic poll.
std::atomic<std::uint32_t> g_gapWaiters{0};

platform::Event* GapEvent() {
  static platform::Event* const event = platform::EventCreate();
  return event;
}

}  // namespace

bool EnterWriteGap(unsigned timeoutMs) {
  JobRecord& job = Job();
  const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs;
  g_gapWaiters.fetch_add(1);
  for (;;) {
    if (job.foregroundWriteAllowed.load() != 0) return true;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) break;
    platform::EventWait(GapEvent(), static_cast<unsigned>(
                                        std::min<std::uint64_t>(deadline - now, kHostWaitSliceMs)));
  }
  LeaveWriteGap();
  return false;
}

void LeaveWriteGap() {
  g_gapWaiters.fetch_sub(1);
  WakeWorker();
}

void PollEnded() {
  if (g_gapWaiters.load() != 0) platform::EventSet(GapEvent());
}

void YieldLineToHosts() {
  if (g_gapWaiters.load() == 0 && HostLineWaiters() == 0) return;
  JobRecord& job = Job();
  const std::uint16_t state = CurrentState();
  const std::uint32_t allowed = job.foregroundWriteAllowed.exchange(1);
  // Held until the waiting writes are done (each holds the lock for its
  // exchange) and the host exchanges waiting for the lock have it, at most
  // as long as their exchanges can last.
  const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
  while ((g_gapWaiters.load() != 0 || HostLineWaiters() != 0) && !Terminating() &&
         CurrentState() == state) {
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) break;
    platform::EventSet(GapEvent());
    WaitForWake(static_cast<unsigned>(std::min<std::uint64_t>(deadline - now, kHostWaitSliceMs)));
  }
  job.foregroundWriteAllowed.store(allowed);
}

}  // namespace qmx
