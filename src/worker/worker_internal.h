// What the worker's rooms (the loop, the waits, posting, cancelling, the
// write gap, the line watch and the delay) share among themselves. Nothing
// outside src/worker includes this.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/settings.h"
#include "core/state.h"
#include "core/wake.h"
#include "platform/platform.h"
#include "worker/job.h"

namespace qmx::worker {

// A wait looks at its flags at least this often, also when nobody wakes it.
inline constexpr unsigned kWaitSliceMs = 100;
// A host thread waiting for the worker looks again at least this often (an
// event set for one waiter can be taken by another).
inline constexpr unsigned kHostWaitSliceMs = 20;

// What host threads wait for: the ticks the worker has begun and ended, and
// an event the worker sets at the end of a tick while someone waits.
struct TickProgress {
  std::atomic<std::uint64_t> begun{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint32_t> waiters{0};
  // Set by a poster that replaces a shown end state: the hold ends now.
  std::atomic<bool> endHold{false};
};
TickProgress& Ticks();
platform::Event* TickEvent();

// Waits until the worker has ended tick number tick (the one under way when
// the caller changed the state); false after timeoutMs.
bool WaitForTickEnd(std::uint64_t tick, unsigned timeoutMs);

// Returns once no cancel or stop (cancel.cpp) is waiting for the worker to
// leave a tick (at most as long as that tick can last): a poster calls it
// before it writes the job's fields.
void WaitForStopsToEnd();

// Worker only: the line watch and the idle tick (line_watch.cpp).
void WatchLine();
void IdleTick();

inline bool Terminating() {
  return Library().terminateFlag.load() != 0;
}

inline std::uint16_t CurrentState() {
  return Job().state.load(std::memory_order_acquire);
}

inline bool IsEndState(std::uint16_t state) {
  return state == kJobComplete || state == kJobError || state == kJobAborted;
}

// Whether a worker thread runs that host threads can wait for.
inline bool WorkerRuns() {
  return Library().workerThreadId.load() != 0 && !OnWorkerThread();
}

// The longest a tick of a job can last that is inside an exchange: three
// attempts with the long time-out, and a margin.
inline unsigned LongestExchangeMs() {
  return 3u * Settings().longResponseTimeout.load() + 1000u;
}

// The monotonic clock reads whole milliseconds: a deadline one beyond makes
// a wait last at least ms, however far into its millisecond it began.
inline std::uint64_t DeadlineIn(std::uint64_t ms) {
  return platform::MonotonicMs() + ms + 1;
}

}  // namespace qmx::worker
