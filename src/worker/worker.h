// The worker thread that performs long jobs and the periodic ping, and the one
// way to post a job to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/wake.h"
#include "worker/job.h"

namespace qmx {

// Starts the worker thread (WorkerMain) and stores its id in
// Library().workerThreadId; true when a worker runs afterwards.
bool StartWorker();
// Waits until the worker thread has ended. The caller sets terminateFlag
// first; the worker then leaves its loop at the end of its current tick.
void JoinWorker();
// False after QMX_Terminate until the next start-up: no worker would take a
// posted job, so posters refuse it (the reason goes into the error text).
bool WorkerTakesJobs();
// Stops whatever job runs and returns once the worker has left the job's
// tick (or at once when nothing runs).
void CancelJob();
// QMX_AbortFileTransfer: the log back on (acquisition and supervision switch
// it off), then CancelJob.
void AbortJob();
// QMX_GetTransferStatus and QMX_GetTransferErrorCount (either pointer may be null).
void ReadJobState(std::uint16_t* state, std::uint16_t* progress);
std::uint32_t TransferErrorCount();

// ---- posting --------------------------------------------------------------------

enum class PostRule {
  kCancelFirst,  // CancelJob, then post: the job replaces whatever runs
  kWhenIdle,     // post only while no job runs; a shown end state (1, 2, 3) is replaced
  kTakeOver,     // post over whatever runs, without cancelling it
};

namespace detail {
// The part of posting before the parameters: the cancel, or the check that
// the worker is free (an end state is ended first). False: refused.
bool PreparePost(PostRule rule);
// The part after them: abortRequest 0, the state last (a release store), the
// worker woken. False when another poster took the worker meanwhile.
bool FinishPost(PostRule rule, std::uint16_t state);
}  // namespace detail

// Posts a job: fill(Job(), params) writes the job's parameters into the
// shared record and into its family's own (params: TransferJob(), BulkJob(),
// DataSetJob() or DelayJob()), then the state is stored last, so the worker
// finds the job complete once it sees the state. Returns false, with nothing
// written, when the rule refuses or state is not one of params' family.
template <typename Params, typename Fill>
bool PostJob(PostRule rule, std::uint16_t state, Params& params, Fill&& fill) {
  static_assert(std::is_invocable_v<Fill&, JobRecord&, Params&>,
                "fill takes the shared record and the family's parameters");
  if (!Params::Holds(state)) return false;
  if (!detail::PreparePost(rule)) return false;
  fill(Job(), params);
  return detail::FinishPost(rule, state);
}

// The same for supervision, the one job without parameters of its own (its
// list lives with it): fill(Job()).
template <typename Fill>
bool PostJob(PostRule rule, std::uint16_t state, Fill&& fill) {
  static_assert(std::is_invocable_v<Fill&, JobRecord&>, "fill takes the shared record");
  if (state != kJobSupervision) return false;
  if (!detail::PreparePost(rule)) return false;
  fill(Job());
  return detail::FinishPost(rule, state);
}

// Whether a kWhenIdle post would be taken now (idle, or an end state shown).
bool WorkerFree();

// Stops the job where it stands (no terminal pass, no clean-up), wakes the
// worker and returns once it has left the tick under way; the supervision
// operations use it.
void StopJob();
// QMX_Open's reset: the transfer's fileId, abortRequest and the state 0, the
// worker woken.
void ResetJob();
// Sets the state from idle to state (and wakes the worker); false when
// something else was posted meanwhile.
bool ResumeJob(std::uint16_t state);

// Worker only: moves the job on from the state the tick started in, unless a
// host thread has replaced that state meanwhile (a cancel or a new job must
// not be undone).
bool AdvanceState(std::uint16_t from, std::uint16_t to);

// ---- the worker's waits ---------------------------------------------------------

// The worker's interruptible wait of whole 100 ms steps: 1 when the whole
// wait elapsed, 0 when it ended early (terminateFlag; abortRequest, which it
// then clears; or the job state changed from the one it began in).
int WaitTicks(std::uint32_t ms);
// Waits until the monotonic time deadlineMs; false when it ended early
// (terminateFlag, or the job state is no longer inState).
bool WaitUntil(std::uint64_t deadlineMs, std::uint16_t inState);
// What a tick in a state without meaning calls, so that it does not spin.
void YieldTick();
// What a paused job's tick calls (supervision or acquisition while the data
// come from the recording, or without list reads): it waits for a wake, at
// most one idle tick, so that a paused job costs what idle costs.
void PauseTick();

// ---- host writes during periodic polls ------------------------------------------

// A host write that finds the worker inside a periodic poll waits for the gap
// the worker leaves after its current batch. True once the write may go (then
// call LeaveWriteGap when its exchange is done); false after timeoutMs.
bool EnterWriteGap(unsigned timeoutMs);
void LeaveWriteGap();
// Worker only, between two batches of a poll: lets waiting host writes and
// host exchanges waiting for the line go first.
void YieldLineToHosts();
// Worker only: a periodic poll has ended (ForegroundWriteAllowed is 1 again);
// writes waiting for the gap go at once.
void PollEnded();

// Worker ticks, exposed for the tests; the worker loop calls them.
void RunWorkerTick();

// How often the idle worker counts its ping and hold times down.
inline constexpr unsigned kIdleTickMs = 200;

}  // namespace qmx
