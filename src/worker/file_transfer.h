// The file transfer job's parameters and its hooks for the rest of the
// worker and for the poster. The transfer keeps its open local file and the
// path of the copy it sends in worker scratch of its own; these calls release
// them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "worker/job.h"

namespace qmx {

inline constexpr std::size_t kRemoteNameCapacity = 64;
inline constexpr std::size_t kLocalPathCapacity = 160;

// The parameters of a file transfer (states 4 to 7): the poster
// (firmware) fills the first part, the steps keep the block count.
struct TransferJobParams : JobFamily<kJobTransferPosted, kJobTransferClose> {
  std::atomic<std::uint16_t> fileId{0};
  std::atomic<std::uint16_t> fileSelect{0};
  std::atomic<std::uint16_t> tunnelled{0};
  std::atomic<std::uint16_t> maxChunk{0};
  char localPath[kLocalPathCapacity] = {};
  char remoteName[kRemoteNameCapacity] = {};
  // Moved on by the steps.
  std::atomic<std::uint16_t> blockCounter{0};
  std::atomic<std::uint32_t> bytesSent{0};
  std::atomic<std::uint32_t> totalSize{0};
};

TransferJobParams& TransferJob();

// The terminal pass, once its hold is over and no new job owns the record:
// the transfer's file id and selection cleared, its local copy deleted.
void ClearTransferJob();

// Terminal pass, before its wait: closes the open local file of a transfer.
// A copy of an earlier, abandoned transfer that localPath no longer names is
// deleted here; ClearTransferJob deletes the file localPath names.
void CloseTransferFile();

// Every idle tick: when a transfer was stopped by CancelJob or replaced by
// another job, closes its local file and deletes its copy (and empties
// localPath), so that no temporary copy stays behind. Does nothing while a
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
