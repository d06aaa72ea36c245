// The file transfer job's hooks for the rest of the worker and for the
// poster. The transfer keeps its open local file and the path of the copy it
// sends in worker scratch of its own; these calls release them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qmx {

// Terminal pass, before its wait: closes the open local file of a transfer.
// A copy of an earlier, abandoned transfer that job.localPath no longer names is
// deleted here; the terminal pass itself deletes the file named by job.localPath.
void CloseTransferFile();

// Every idle tick: when a transfer was stopped by CancelJob or replaced by
// another job, closes its local file and deletes its copy (and empties
// job.localPath), so that no temporary copy stays behind. Does nothing while a
// download is being prepared, and costs one uncontended lock otherwise.
void CleanupAfterCancelledTransfer();

// End of the worker (terminateFlag seen): closes the local file and deletes
// the copy of a transfer that can no longer finish.
void CleanupTransferAtWorkerEnd();

// The pause between two readiness polls of a direct transfer: 2000 ms. Only
// tests change it (to see the polls in a fraction of a second).
std::uint32_t ReadinessPauseMs();
void SetReadinessPauseForTests(std::uint32_t ms);

// Held by the poster from preparing the copy until the job state is written, so
// that the idle cleanup never deletes a copy that is about to be posted.
platform::Mutex* TransferPostingMutex();

}  // namespace qmx
