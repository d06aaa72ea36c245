// Posting a job (PostJob's two halves), resuming and advancing the state:
// the one way work reaches the worker.
#include <cstdint>

#include "core/changes.h"
#include "core/wake.h"
#include "platform/platform.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace qmx {

using namespace worker;

namespace detail {

bool PreparePost(PostRule rule) {
  WaitForStopsToEnd();
  switch (rule) {
    case PostRule::kCancelFirst:
      CancelJob();
      return true;
    case PostRule::kTakeOver:
      return true;
    case PostRule::kWhenIdle:
      break;
  }
  const std::uint16_t state = CurrentState();
  if (state == kJobIdle) return true;
  // A shown end state gives way at once: the worker cuts its hold short and
  // finishes the terminal pass (log line, clean-up) before the new job.
  if (!IsEndState(state) || !WorkerRuns()) return false;
  TickProgress& ticks = Ticks();
  ticks.endHold.store(true);
  const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
  while (CurrentState() == state && platform::MonotonicMs() < deadline && !Terminating()) {
    WaitForTickEnd(ticks.begun.load(), kHostWaitSliceMs);
  }
  ticks.endHold.store(false);
  return CurrentState() == kJobIdle;
}

bool FinishPost(PostRule rule, std::uint16_t state) {
  JobRecord& job = Job();
  job.abortRequest.store(0);
  bool posted = true;
  if (rule == PostRule::kWhenIdle) {
    std::uint16_t idle = kJobIdle;
    posted = job.state.compare_exchange_strong(idle, state, std::memory_order_acq_rel);
  } else {
    job.state.store(state, std::memory_order_release);
  }
  SignalChange(kChangeJob);
  WakeWorker();
  return posted;
}

}  // namespace detail

bool WorkerFree() {
  const std::uint16_t state = CurrentState();
  return state == kJobIdle || (IsEndState(state) && WorkerRuns());
}

bool ResumeJob(std::uint16_t state) {
  WaitForStopsToEnd();
  std::uint16_t idle = kJobIdle;
  const bool resumed = Job().state.compare_exchange_strong(idle, state, std::memory_order_acq_rel);
  if (resumed) {
    SignalChange(kChangeJob);
    WakeWorker();
  }
  return resumed;
}

bool AdvanceState(std::uint16_t from, std::uint16_t to) {
  return Job().state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void ReadJobState(std::uint16_t* state, std::uint16_t* progress) {
  if (state) *state = Job().state.load(std::memory_order_acquire);
  if (progress) *progress = Job().progress.load();
}

std::uint32_t TransferErrorCount() {
  return Job().transferErrorCount.load();
}

}  // namespace qmx
