// The worker thread: one loop of ticks, each performing one step of the
// current job state; the idle state pings the controller and counts the
// link's hold time down.
#include "worker/worker.h"

#include <atomic>
#include <cstdint>

#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "qmxlib.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/job_steps.h"

namespace qmx {
namespace {

constexpr unsigned kIdleSleepMs = 200;
constexpr unsigned kDelayTickMs = 100;
constexpr unsigned kWaitStepMs = 100;
constexpr unsigned kCancelStepMs = 200;
constexpr unsigned kTerminalHoldMs = 1000;
// A line is looked at this often for a loss that no exchange has met.
constexpr unsigned kLineCheckMs = 200;
// A dead line is tried every "Poll Period" ms, or this often when it is 0.
constexpr unsigned kReopenPeriodWithoutPollMs = 1000;
// How long a reopen waits for an exchange under way (on a dead line they end at once).
constexpr unsigned kReopenLockMs = 1000;
// Long enough that a do-nothing state costs a negligible share of a core,
// short enough that a newly posted job starts without a noticeable delay.
constexpr unsigned kYieldMs = 10;

// The worker's own state that lives from tick to tick.
struct WorkerScratch {
  std::uint32_t tickCounter = 0;
  std::uint32_t tickLimit = 0;
};
WorkerScratch g_scratch;

// The watch over the current port's line, worker only.
struct LineWatch {
  std::uint64_t nextMs = 0;  // when to look (or try to reopen) next
  bool reopening = false;    // the line is dead and reopen tries are due
};
LineWatch g_line;

std::atomic<platform::Thread*> g_thread{nullptr};
std::atomic<std::uint32_t> g_nextWorkerId{1};

bool Terminating() {
  return Library().terminateFlag.load() != 0;
}

// Moves the job on from the state this tick started in, unless a host thread
// has replaced that state meanwhile (a cancel or a new job must not be undone).
bool AdvanceState(std::uint16_t from, std::uint16_t to) {
  return Job().state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// Counts a tick counter down by one; true when this call brought it to 0.
// A compare-exchange, because host threads (Transact, QMX_Open) set the same
// counters at any time and a plain read-modify-write would lose their value.
bool CountDown(std::atomic<std::uint16_t>& ticks) {
  std::uint16_t value = ticks.load();
  while (value != 0) {
    if (ticks.compare_exchange_weak(value, static_cast<std::uint16_t>(value - 1))) {
      return value == 1;
    }
  }
  return false;
}

unsigned ReopenPeriodMs() {
  const unsigned period = Settings().pollPeriod.load();
  return period == 0 ? kReopenPeriodWithoutPollMs : period;
}

// Reopens the current port while its line is dead, one try a period, so that
// supervision and data-set acquisition go on where they were once the device
// is back, without a call of the host. The first try waits one period: a
// device that is being unplugged may still be listed for a moment. The
// driver logs the loss and the return, not the tries.
void WatchLine() {
  const std::uint64_t now = platform::MonotonicMs();
  if (now < g_line.nextMs) return;
  const std::uint16_t port = Library().currentPort.load();
  if (port == 0 || Terminating()) {
    g_line.reopening = false;
    g_line.nextMs = now + kLineCheckMs;
    return;
  }
  if (!PortLineDead(port)) {
    g_line.reopening = false;
    g_line.nextMs = now + kLineCheckMs;
    // Also a line that nothing is exchanged on: its loss shows at once. An
    // exchange under way holds the lock and meets a loss itself.
    if (!AcquireTransactionLock(0)) return;
    const bool dead = Library().currentPort.load() == port && CheckPortLine(port);
    ReleaseTransactionLock();
    if (!dead) return;
  }
  g_line.nextMs = now + ReopenPeriodMs();
  if (!g_line.reopening) {
    g_line.reopening = true;
    return;
  }
  if (!AcquireTransactionLock(kReopenLockMs)) return;
  // QMX_Close, QMX_Open or a scan may have changed the port meanwhile.
  const bool due = Library().currentPort.load() == port && PortLineDead(port);
  const bool reopened = due && ReopenDeadPort(port);
  ReleaseTransactionLock();
  if (due) CountReopenAttempt(reopened);
  if (reopened) g_line.reopening = false;
}

void IdleTick() {
  platform::SleepMs(kIdleSleepMs);
  // A transfer stopped by CancelJob or replaced by another job leaves no copy.
  CleanupAfterCancelledTransfer();
  LibraryState& library = Library();
  if (CountDown(library.pingTicks)) {
    const std::uint16_t period = Settings().pollPeriod.load();
    const std::uint16_t port = library.currentPort.load();
    // A dead line is not pinged: nothing would be sent, and the reopen
    // (WatchLine) is what brings it back.
    if (period != 0 && port != 0 && !PortLineDead(port) && !Terminating()) {
      Job().foregroundWriteAllowed.store(0);
      Transact(DeviceFrameContext(ResponseTimeout::kNormal), "Ping (Read Device Id)",
               kReadDeviceIdentification, 0, 0, nullptr);
      Job().foregroundWriteAllowed.store(1);
    }
    // A QMX_Open during the ping has set its own first countdown; keep it.
    std::uint16_t expected = 0;
    library.pingTicks.compare_exchange_strong(expected, static_cast<std::uint16_t>(period / 200));
  }
  if (CountDown(library.linkHoldTicks)) {
    library.linkUp.store(0);
    // A valid answer that arrived just now has restarted the hold time.
    if (library.linkHoldTicks.load() != 0) library.linkUp.store(1);
  }
}

const char* TerminalName(std::uint16_t state) {
  switch (state) {
    case kJobComplete:
      return "Complete";
    case kJobError:
      return "Error";
    default:
      return "Aborted";
  }
}

// The end of every job: the terminal state stays visible for about a second,
// then the job's leftovers are cleared and the worker is idle again.
void TerminalPass(std::uint16_t state) {
  LogLine(kLogDebug, "Data Transfer %s", TerminalName(state));
  CloseTransferFile();
  WaitTicks(kTerminalHoldMs);
  JobRecord& job = Job();
  const std::uint16_t now = job.state.load(std::memory_order_acquire);
  // A job posted during the wait owns the fields now.
  if (now != state && now != kJobIdle) return;
  job.progress.store(0);
  job.fileSelect.store(0);
  job.fileId.store(0);
  if (job.localPath[0] != '\0') {
    platform::DeleteFileAt(job.localPath);
    job.localPath[0] = '\0';
  }
  AdvanceState(state, kJobIdle);
}

void DelayStart() {
  JobRecord& job = Job();
  const std::uint32_t limit = job.delayMs.load() / kDelayTickMs;
  g_scratch.tickLimit = limit == 0 ? 1 : limit;
  g_scratch.tickCounter = 0;
  job.progress.store(0);
  AdvanceState(kJobDelayStart, kJobDelayWait);
}

void DelayWait() {
  // A plain sleep: the delay's ticks are short and need no early end.
  platform::SleepMs(kDelayTickMs);
  JobRecord& job = Job();
  ++g_scratch.tickCounter;
  if (g_scratch.tickCounter >= g_scratch.tickLimit) {
    if (job.state.load(std::memory_order_acquire) != kJobDelayWait) return;
    job.progress.store(100);
    AdvanceState(kJobDelayWait, kJobComplete);
  } else if (job.state.load(std::memory_order_acquire) == kJobDelayWait) {
    job.progress.store(static_cast<std::uint16_t>(std::uint64_t{g_scratch.tickCounter} * 100u /
                                                  g_scratch.tickLimit));
  }
}

void WorkerMain(void* arg) {
  const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
  while (!Terminating()) RunWorkerTick();
  CloseRecording();
  CleanupTransferAtWorkerEnd();
  // Only this worker's id is cleared; a later start-up may have stored its own.
  std::uint32_t expected = id;
  Library().workerThreadId.compare_exchange_strong(expected, 0);
}

}  // namespace

bool WorkerTakesJobs() {
  if (!Terminating()) return true;
  SetErrorText("the library has been terminated; QMX_Open starts it again");
  return false;
}

void YieldTick() {
  platform::SleepMs(kYieldMs);
}

void RunWorkerTick() {
  WatchLine();
  const std::uint16_t state = Job().state.load(std::memory_order_acquire);
  switch (state) {
    case kJobIdle:
      IdleTick();
      break;
    case kJobComplete:
    case kJobError:
    case kJobAborted:
      TerminalPass(state);
      break;
    case kJobTransferPosted:
    case kJobTransferOpen:
    case kJobTransferBlock:
    case kJobTransferClose:
      TickFileTransfer(state);
      break;
    case kJobBulkRead:
    case kJobBulkWrite:
    case kJobBulkReadList:
    case kJobFunctionStart:
    case kJobFunctionPoll:
      TickBulkJob(state);
      break;
    case kJobDataSet:
      TickDataSet();
      break;
    case kJobDelayStart:
      DelayStart();
      break;
    case kJobDelayWait:
      DelayWait();
      break;
    case kJobSupervision:
      TickSupervision();
      break;
    default:  // 8 and anything above 17 mean nothing
      YieldTick();
      break;
  }
}

bool StartWorker() {
  LibraryState& library = Library();
  std::uint32_t id = g_nextWorkerId.fetch_add(1);
  if (id == 0) id = g_nextWorkerId.fetch_add(1);
  // The id is stored before the thread runs, so that a second start-up sees
  // a worker (also one racing this call), and a worker that ends at once can
  // clear it.
  std::uint32_t none = 0;
  if (!library.workerThreadId.compare_exchange_strong(none, id)) return true;
  // A worker that has ended (it cleared its id) is still to be joined.
  platform::ThreadJoin(g_thread.exchange(nullptr));
  platform::Thread* thread =
      platform::ThreadStart(WorkerMain, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  if (thread == nullptr) {
    library.workerThreadId.store(0);
    return false;
  }
  // After QMX_Terminate the new worker leaves its loop at once; it is joined
  // here rather than left ended and unjoined until some later start-up.
  if (Terminating()) {
    platform::ThreadJoin(thread);
    return true;
  }
  g_thread.store(thread);
  return true;
}

void JoinWorker() {
  platform::ThreadJoin(g_thread.exchange(nullptr));
}

int WaitTicks(std::uint32_t ms) {
  JobRecord& job = Job();
  for (std::uint32_t step = 0; step < ms / kWaitStepMs; ++step) {
    if (Terminating()) return 0;
    if (job.abortRequest.load() != 0) {
      job.abortRequest.store(0);
      return 0;
    }
    platform::SleepMs(kWaitStepMs);
  }
  return 1;
}

void CancelJob() {
  // No lock: an exchange in progress ends early on a purged line.
  PurgePort(Library().currentPort.load());
  JobRecord& job = Job();
  if (!Terminating()) {
    // The worker may write a state of its own at the end of the tick it is
    // in, so the state is cleared until it stays cleared.
    while (job.state.load(std::memory_order_acquire) != kJobIdle) {
      job.abortRequest.store(1);
      job.state.store(kJobIdle, std::memory_order_release);
      platform::SleepMs(kCancelStepMs);
      if (Terminating()) break;
    }
  }
  CloseRecording();
  EmptyDataSetRing();
}

}  // namespace qmx

extern "C" {

int32_t QMX_CALL QMX_GetTransferStatus(uint16_t* state, uint16_t* progress) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (state) *state = qmx::Job().state.load(std::memory_order_acquire);
  if (progress) *progress = qmx::Job().progress.load();
  return 1;
}

int32_t QMX_CALL QMX_GetTransferErrorCount(void) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  return static_cast<int32_t>(qmx::Job().transferErrorCount.load());
}

int32_t QMX_CALL QMX_AbortFileTransfer(void) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  // Data-set acquisition and supervision switch the log off; this turns it on.
  qmx::Settings().enableLog.store(1);
  qmx::CancelJob();
  return 1;
}

int32_t QMX_CALL QMX_Delay(int32_t ms) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (!qmx::WorkerTakesJobs()) return 0;
  qmx::CancelJob();
  qmx::JobRecord& job = qmx::Job();
  job.delayMs.store(static_cast<std::uint32_t>(ms));
  job.abortRequest.store(0);
  job.progress.store(0);
  job.state.store(qmx::kJobDelayStart, std::memory_order_release);
  return 1;
}

}  // extern "C"
