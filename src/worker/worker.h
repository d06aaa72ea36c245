// The worker thread that performs long jobs and the periodic ping.
#pragma once

#include <cstdint>

namespace qmx {

// Starts the worker thread (WorkerMain) and stores its id in
// Library().workerThreadId; true when a worker runs afterwards.
bool StartWorker();
// Waits until the worker thread has ended. The caller sets TerminateFlag
// first; the worker then leaves its loop at the end of its current tick.
void JoinWorker();
// False after QMX_Terminate until the next start-up: no worker would take a
// posted job, so posters refuse it (the reason goes into the error text).
bool WorkerTakesJobs();
// Stops whatever job runs (see the job record's posting rule).
void CancelJob();
// The worker's interruptible wait: 1 when the whole wait elapsed, 0 when it
// ended early (TerminateFlag, or AbortRequest, which it then clears).
int WaitTicks(std::uint32_t ms);
// What a tick that has nothing to do calls, so that an idle or paused job
// does not spin on the processor.
void YieldTick();

// Worker ticks, exposed for the tests; the worker loop calls them.
void RunWorkerTick();

}  // namespace qmx
