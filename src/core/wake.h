// Waking the worker. The worker never sleeps through new work: posting a job,
// a cancel, closing the port, the shut-down and anything else that gives it
// work signal one event, and the worker waits on that event with the
// deadline of its next periodic duty (a ping, a cycle, a hold). Lives in
// core so that every layer can signal it.
#pragma once

#include <cstdint>

namespace qmx {

// Wakes the worker from whatever wait it is in; it then looks at the job
// state again. Harmless when no worker runs.
void WakeWorker();
// The worker's wait: returns when woken (true) or once timeoutMs have passed
// (false). A wake given while the worker was busy ends its next wait at once.
bool WaitForWake(unsigned timeoutMs);

// The worker thread marks itself, so that code shared by host threads and
// the worker (the transaction lock) can tell which side calls it.
void MarkWorkerThread();
bool OnWorkerThread();

// Host exchanges waiting for the line: a host thread counts itself in while
// it waits for the transaction lock, and the worker lets it go first at its
// next batch boundary (YieldLineToHosts in the worker).
void HostLineWaitBegins();
void HostLineWaitEnds();
std::uint32_t HostLineWaiters();

}  // namespace qmx
