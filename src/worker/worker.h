// The worker thread that performs long jobs and the periodic ping.
#pragma once

#include <cstdint>

namespace qmx {

// Starts the worker thread (WorkerMain) and stores its id; false when it could not.
bool StartWorker();
// Waits until the worker thread has left its loop (after TerminateFlag is set).
void JoinWorker();
// Stops whatever job runs (see the job record's posting rule).
void CancelJob();
// The worker's interruptible wait: 1 when the whole wait elapsed, 0 when it ended early.
int WaitTicks(std::uint32_t ms);

}  // namespace qmx
