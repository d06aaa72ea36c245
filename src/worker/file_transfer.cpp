// The file transfer job, states 4 to 7: one local file sent in blocks, either
// with the controller's own file requests or through its tunnel.
#include "worker/file_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/settings.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/worker.h"

namespace qmx {

namespace {

constexpr std::uint16_t kBootFileId = 17;
constexpr std::uint16_t kDirectChunk = 242;  // the largest block a 0x4802 frame carries
constexpr std::uint16_t kTunnelChunk = 128;
constexpr std::uint16_t kOperationEnd = 0;
constexpr std::uint16_t kOperationReady = 2;
// The pause between two readiness polls: 2000 ms. It is read at each use so
// that a test can shorten it (SetReadinessPauseForTests); nothing else does.
std::atomic<std::uint32_t> g_readinessPauseMs{2000};
constexpr std::uint8_t kExceptionBusy = 4;
constexpr std::uint8_t kExceptionBusyAck = 6;

// Worker scratch of the transfer: touched only on the worker thread.
struct TransferScratch {
  std::FILE* file = nullptr;
  // The copy this transfer sends, remembered apart from localPath because
  // a new poster may overwrite it before the worker sees the old job end.
  char ownedPath[kLocalPathCapacity] = {};
  char logText[120] = {};
  std::uint8_t block[336] = {};
};

TransferScratch g_scratch;

void CloseHeldFile() {
  if (g_scratch.file) std::fclose(g_scratch.file);
  g_scratch.file = nullptr;
}

void DeleteIfPresent(const char* path) {
  if (path[0] && platform::PathExists(path)) platform::DeleteFileAt(path);
}

// Forgets the file of an earlier transfer; its copy is deleted unless it is
// the file the current job names (the new copy then replaced it).
void ForgetEarlierTransfer() {
  CloseHeldFile();
  if (g_scratch.ownedPath[0] && std::strcmp(g_scratch.ownedPath, TransferJob().localPath) != 0) {
    DeleteIfPresent(g_scratch.ownedPath);
  }
  g_scratch.ownedPath[0] = '\0';
}

void DiscardAbandonedTransfer() {
  CloseHeldFile();
  DeleteIfPresent(g_scratch.ownedPath);
  g_scratch.ownedPath[0] = '\0';
  DeleteIfPresent(TransferJob().localPath);
  TransferJob().localPath[0] = '\0';
  TransferJob().fileSelect = 0;
}

std::uint16_t ChunkLimit() {
  const std::uint16_t ceiling = TransferJob().tunnelled ? kTunnelChunk : kDirectChunk;
  const std::uint16_t chunk = TransferJob().maxChunk;
  return (chunk == 0 || chunk > ceiling) ? ceiling : chunk;
}

bool IsBusyAnswer(std::uint16_t status) {
  if ((status & 0xFF00) != kStatusException || status == kStatusNoAnswer) return false;
  const std::uint8_t code = static_cast<std::uint8_t>(status & 0xFF);
  return code == kExceptionBusy || code == kExceptionBusyAck;
}

// The frame context of a transfer exchange: the transfer fields as they
// stand, the long time-out of a job.
FrameContext TransferContext() {
  const TransferJobParams& job = TransferJob();
  FrameContext context = DeviceFrameContext(ResponseTimeout::kLong);
  context.fileId = job.fileId.load();
  context.blockCounter = job.blockCounter.load();
  context.bytesSent = job.bytesSent.load();
  context.totalSize = job.totalSize.load();
  context.remoteName = job.remoteName;
  return context;
}

bool TransferExchange(const char* logText, std::uint16_t code, std::uint16_t count = 0,
                      const void* data = nullptr) {
  return Transact(TransferContext(), logText, code, 0, count, data).ok();
}

void TransferOpen() {
  TransferJobParams& job = TransferJob();
  ForgetEarlierTransfer();
  std::memcpy(g_scratch.ownedPath, job.localPath, kLocalPathCapacity);
  g_scratch.ownedPath[kLocalPathCapacity - 1] = '\0';

  const std::uint64_t size = platform::FileSizeOf(g_scratch.ownedPath);
  job.totalSize =
      size > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(size);
  job.bytesSent = 0;
  job.blockCounter = 0;
  Job().progress = 0;
  if (job.totalSize == 0) {
    AdvanceState(kJobTransferOpen, kJobError);
    return;
  }
  g_scratch.file = std::fopen(g_scratch.ownedPath, "rb");
  if (!g_scratch.file) {
    AdvanceState(kJobTransferOpen, kJobError);
    return;
  }
  std::snprintf(g_scratch.logText, sizeof g_scratch.logText,
                "File Transfer id=%u select=%u tunnel=%s size=%u %s", unsigned{job.fileId},
                unsigned{job.fileSelect}, job.tunnelled ? "yes" : "no", unsigned{job.totalSize},
                g_scratch.ownedPath);

  if (job.fileId == kBootFileId) {
    // The unit behind the tunnel is switched to its boot mode first.
    if (!TransferExchange(g_scratch.logText, kTunnelWriteRegisters) ||
        !WaitTicks(Settings().bootDelay)) {
      AdvanceState(kJobTransferOpen, kJobError);
      return;
    }
  }

  if (job.tunnelled) {
    const bool opened = TransferExchange(g_scratch.logText, kTunnelFileOpen);
    job.blockCounter = 1;
    AdvanceState(kJobTransferOpen, opened ? kJobTransferBlock : kJobError);
    return;
  }

  // The first end request only resets the controller's file reception.
  TransferExchange(g_scratch.logText, kFileControl, kOperationEnd);
  if (!WaitTicks(500)) {
    AdvanceState(kJobTransferOpen, kJobError);
    return;
  }
  const std::uint32_t pause = std::max<std::uint32_t>(ReadinessPauseMs(), 1);
  unsigned pollLimit = Settings().fileDelay / pause;
  if (pollLimit < 1) pollLimit = 1;
  for (unsigned polls = 0;;) {
    if (polls != 0 && !WaitTicks(pause)) {
      AdvanceState(kJobTransferOpen, kJobError);
      return;
    }
    // The status is this poll's own: busy keeps polling, anything else ends.
    const std::uint16_t status =
        Transact(TransferContext(), nullptr, kFileControl, 0, kOperationReady, nullptr).status;
    const bool ready = status == kStatusOk;
    ++polls;
    if (ready) {
      AdvanceState(kJobTransferOpen, kJobTransferBlock);
      return;
    }
    if (!IsBusyAnswer(status) || polls >= pollLimit) {
      AdvanceState(kJobTransferOpen, kJobError);
      return;
    }
  }
}

void TransferBlock() {
  TransferJobParams& job = TransferJob();
  const std::uint32_t total = job.totalSize;
  const std::uint32_t sent = job.bytesSent;
  std::uint32_t n = total > sent ? total - sent : 0;
  if (n > ChunkLimit()) n = ChunkLimit();
  if (n == 0) {
    AdvanceState(kJobTransferBlock, kJobTransferClose);
    return;
  }
  const std::size_t got = g_scratch.file ? std::fread(g_scratch.block, 1, n, g_scratch.file) : 0;
  if (got == 0) {
    AdvanceState(kJobTransferBlock, kJobError);
    return;
  }
  const std::uint16_t code = job.tunnelled ? kTunnelFileBlock : kFileWriteBlock;
  if (!TransferExchange(nullptr, code, static_cast<std::uint16_t>(got), g_scratch.block)) {
    AdvanceState(kJobTransferBlock, kJobError);
    return;
  }
  const std::uint32_t nowSent = sent + static_cast<std::uint32_t>(got);
  job.bytesSent = nowSent;
  // 64 bits: bytesSent x 100 would overflow 32 bits for files above 42 MB.
  Job().progress = static_cast<std::uint16_t>(std::uint64_t{nowSent} * 100 / total);
  job.blockCounter = static_cast<std::uint16_t>(job.blockCounter + 1);
}

void TransferClose() {
  const bool closed = TransferJob().tunnelled
                          ? TransferExchange(nullptr, kTunnelFileClose)
                          : TransferExchange(nullptr, kFileControl, kOperationEnd);
  AdvanceState(kJobTransferClose, closed ? kJobComplete : kJobError);
}

}  // namespace

void TickFileTransfer(std::uint16_t state) {
  switch (state) {
    case kJobTransferPosted:
      if (AdvanceState(kJobTransferPosted, kJobTransferOpen)) TransferOpen();
      break;
    case kJobTransferOpen:
      TransferOpen();
      break;
    case kJobTransferBlock:
      TransferBlock();
      break;
    case kJobTransferClose:
      TransferClose();
      break;
    default:
      break;
  }
}

TransferJobParams& TransferJob() {
  static TransferJobParams params;
  return params;
}

void ClearTransferJob() {
  TransferJobParams& job = TransferJob();
  job.fileSelect.store(0);
  job.fileId.store(0);
  if (job.localPath[0] != '\0') {
    platform::DeleteFileAt(job.localPath);
    job.localPath[0] = '\0';
  }
}

void CloseTransferFile() {
  CloseHeldFile();
  // The copy localPath names stays remembered: the terminal pass deletes it,
  // or, when a job posted during its wait keeps it from doing so, the next
  // idle tick does.
  if (g_scratch.ownedPath[0] && std::strcmp(g_scratch.ownedPath, TransferJob().localPath) != 0) {
    DeleteIfPresent(g_scratch.ownedPath);
    g_scratch.ownedPath[0] = '\0';
  }
}

void CleanupAfterCancelledTransfer() {
  platform::TimedLock lock(TransferPostingMutex(), 0);
  if (!lock.held()) return;  // a download is being prepared
  if (Job().state.load(std::memory_order_acquire) != kJobIdle) return;
  if (!g_scratch.file && !g_scratch.ownedPath[0] && !TransferJob().localPath[0]) return;
  DiscardAbandonedTransfer();
}

void CleanupTransferAtWorkerEnd() {
  platform::TimedLock lock(TransferPostingMutex(), 0);
  if (!lock.held()) {
    CloseHeldFile();
    return;
  }
  DiscardAbandonedTransfer();
}

std::uint32_t ReadinessPauseMs() {
  return g_readinessPauseMs.load();
}

void SetReadinessPauseForTests(std::uint32_t ms) {
  g_readinessPauseMs.store(ms);
}

platform::Mutex* TransferPostingMutex() {
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}

}  // namespace qmx
