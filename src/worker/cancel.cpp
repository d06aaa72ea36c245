// Stopping and cancelling the job: the host thread changes the state and
// waits until the worker has left the tick under way, so that whatever the
// caller changes next is not changed under a batch being built or sent.
#include <atomic>
#include <cstdint>

#include "core/changes.h"
#include "core/settings.h"
#include "core/wake.h"
#include "link/serial_driver.h"
#include "platform/platform.h"
#include "records/recording.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace qmx {

using namespace worker;

namespace {

// Without a worker thread (ticks run by hand), a cancel looks again this often.
constexpr unsigned kCancelStepMs = 200;

// Host threads inside CancelJob or StopJob: the state already reads 0 while
// the worker may still be in the stopped job's tick, so a poster waits for
// them before it writes the job's fields.
std::atomic<std::uint32_t> g_stopping{0};

struct StopInProgress {
  StopInProgress() { g_stopping.fetch_add(1); }
  ~StopInProgress() { g_stopping.fetch_sub(1); }
  StopInProgress(const StopInProgress&) = delete;
  StopInProgress& operator=(const StopInProgress&) = delete;
};

}  // namespace

namespace worker {

void WaitForStopsToEnd() {
  if (g_stopping.load() == 0 || !WorkerRuns()) return;
  const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
  while (g_stopping.load() != 0 && platform::MonotonicMs() < deadline && !Terminating()) {
    WaitForTickEnd(Ticks().begun.load(), kHostWaitSliceMs);
  }
}

}  // namespace worker

void StopJob() {
  StopInProgress stopping;
  Job().state.store(kJobIdle, std::memory_order_release);
  SignalChange(kChangeJob);
  WakeWorker();
  // Back once the worker has left the tick under way: a caller that changes
  // what the job reads (the supervision list) does not change it under a
  // batch that is being built or sent.
  if (WorkerRuns()) WaitForTickEnd(Ticks().begun.load(), LongestExchangeMs());
}

void ResetJob() {
  TransferJob().fileId.store(0);
  Job().abortRequest.store(0);
  StopJob();
}

void CancelJob() {
  StopInProgress stopping;
  // No lock: an exchange in progress ends early on a purged line.
  PurgePort(Library().currentPort.load());
  JobRecord& job = Job();
  if (!Terminating()) {
    // The worker ends the tick it is in (its waits end at the new state);
    // a state of its own written at that tick's end is cleared again.
    const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
    while (job.state.load(std::memory_order_acquire) != kJobIdle) {
      job.abortRequest.store(1);
      job.state.store(kJobIdle, std::memory_order_release);
      WakeWorker();
      if (WorkerRuns()) {
        const std::uint64_t now = platform::MonotonicMs();
        if (now >= deadline) break;
        WaitForTickEnd(Ticks().begun.load(), static_cast<unsigned>(deadline - now));
      } else {
        platform::SleepMs(kCancelStepMs);
      }
      if (Terminating()) break;
    }
  }
  CloseRecording();
  EmptyDataSetRing();
}

void AbortJob() {
  // Data-set acquisition and supervision switch the log off; this turns it on.
  Settings().enableLog.store(1);
  CancelJob();
}

}  // namespace qmx
