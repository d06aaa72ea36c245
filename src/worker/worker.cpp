// The worker thread: one loop of ticks, each performing one step of the
// current job state; the idle state pings the controller and counts the
// link's hold time down.
#include "worker/worker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/changes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/job_steps.h"

namespace qmx {
namespace {

constexpr unsigned kDelayTickMs = 100;
constexpr unsigned kWaitStepMs = 100;
constexpr unsigned kTerminalHoldMs = 1000;
// A wait looks at its flags at least this often, also when nobody wakes it.
constexpr unsigned kWaitSliceMs = 100;
// A host thread waiting for the worker looks again at least this often (an
// event set for one waiter can be taken by another).
constexpr unsigned kHostWaitSliceMs = 20;
// Without a worker thread (ticks run by hand), a cancel looks again this often.
constexpr unsigned kCancelStepMs = 200;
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
  std::uint64_t delayStartMs = 0;  // when the delay began
  std::uint32_t delayLengthMs = 0;
  std::uint64_t nextIdleTickMs = 0;  // when the idle countdowns are due next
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

// What host threads wait for: the ticks the worker has begun and ended, and
// an event the worker sets at the end of a tick while someone waits.
struct TickProgress {
  std::atomic<std::uint64_t> begun{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint32_t> waiters{0};
  // Set by a poster that replaces a shown end state: the hold ends now.
  std::atomic<bool> endHold{false};
};
TickProgress g_ticks;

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

platform::Event* TickEvent() {
  static platform::Event* const event = platform::EventCreate();
  return event;
}

// Host writes waiting for the gap between two batches of a periodic poll.
struct WriteGap {
  std::atomic<std::uint32_t> waiters{0};
};
WriteGap g_gap;

platform::Event* GapEvent() {
  static platform::Event* const event = platform::EventCreate();
  return event;
}

bool Terminating() {
  return Library().terminateFlag.load() != 0;
}

// The monotonic clock reads whole milliseconds: a deadline one beyond makes
// a wait last at least ms, however far into its millisecond it began.
std::uint64_t DeadlineIn(std::uint64_t ms) {
  return platform::MonotonicMs() + ms + 1;
}

std::uint16_t CurrentState() {
  return Job().state.load(std::memory_order_acquire);
}

bool IsEndState(std::uint16_t state) {
  return state == kJobComplete || state == kJobError || state == kJobAborted;
}

// Whether a worker thread runs that host threads can wait for.
bool WorkerRuns() {
  return Library().workerThreadId.load() != 0 && !OnWorkerThread();
}

// The longest a tick of a job can last that is inside an exchange: three
// attempts with the long time-out, and a margin.
unsigned LongestExchangeMs() {
  return 3u * Settings().longResponseTimeout.load() + 1000u;
}

// Waits until the worker has ended tick number tick (the one under way when
// the caller changed the state); false after timeoutMs.
bool WaitForTickEnd(std::uint64_t tick, unsigned timeoutMs) {
  const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs;
  g_ticks.waiters.fetch_add(1);
  bool ended = false;
  while (!(ended = g_ticks.ended.load() >= tick)) {
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline || Terminating()) break;
    WakeWorker();
    platform::EventWait(TickEvent(), static_cast<unsigned>(std::min<std::uint64_t>(
                                         deadline - now, kHostWaitSliceMs)));
  }
  g_ticks.waiters.fetch_sub(1);
  return ended;
}

// Returns once no cancel or stop is waiting for the worker to leave a tick
// (at most as long as that tick can last).
void WaitForStopsToEnd() {
  if (g_stopping.load() == 0 || !WorkerRuns()) return;
  const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
  while (g_stopping.load() != 0 && platform::MonotonicMs() < deadline && !Terminating()) {
    WaitForTickEnd(g_ticks.begun.load(), kHostWaitSliceMs);
  }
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

// The idle worker waits for a wake or for its next 200 ms tick; only a tick
// that falls due counts the ping and the link's hold time down, so wakes
// (a post that came and went, a close) leave the cadence as it was.
void IdleTick() {
  // A transfer stopped by CancelJob or replaced by another job leaves no copy.
  CleanupAfterCancelledTransfer();
  std::uint64_t now = platform::MonotonicMs();
  // Back from a job (or the first tick): a whole tick before the first count.
  if (g_scratch.nextIdleTickMs == 0 || now > g_scratch.nextIdleTickMs + kIdleTickMs) {
    g_scratch.nextIdleTickMs = now + kIdleTickMs;
  }
  if (now < g_scratch.nextIdleTickMs) {
    WaitForWake(static_cast<unsigned>(g_scratch.nextIdleTickMs - now));
    if (platform::MonotonicMs() < g_scratch.nextIdleTickMs) return;  // woken: look again
  }
  g_scratch.nextIdleTickMs += kIdleTickMs;
  LibraryState& library = Library();
  if (CountDown(library.pingTicks)) {
    const std::uint16_t period = Settings().pollPeriod.load();
    const std::uint16_t port = library.currentPort.load();
    // A dead line is not pinged: nothing would be sent, and the reopen
    // (WatchLine) is what brings it back. Nor is a job that was posted
    // meanwhile made to wait for a ping.
    if (period != 0 && port != 0 && !PortLineDead(port) && !Terminating() &&
        CurrentState() == kJobIdle) {
      Job().foregroundWriteAllowed.store(0);
      Transact(DeviceFrameContext(ResponseTimeout::kNormal), "Ping (Read Device Id)",
               kReadDeviceIdentification, 0, 0, nullptr);
      Job().foregroundWriteAllowed.store(1);
      PollEnded();
    }
    // A QMX_Open during the ping has set its own first countdown; keep it.
    std::uint16_t expected = 0;
    library.pingTicks.compare_exchange_strong(expected,
                                              static_cast<std::uint16_t>(period / kIdleTickMs));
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
// then the job's leftovers are cleared and the worker is idle again. A job
// posted meanwhile ends the hold at once.
void TerminalPass(std::uint16_t state) {
  LogLine(kLogDebug, "Data Transfer %s", TerminalName(state));
  CloseTransferFile();
  if (!g_ticks.endHold.exchange(false)) WaitTicks(kTerminalHoldMs);
  g_ticks.endHold.store(false);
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

// A delay of at least 100 ms lasts its whole 100 ms ticks; a shorter one its
// own length (0 completes at once). Progress moves on tick by tick.
void DelayStart() {
  JobRecord& job = Job();
  const std::uint32_t ms = job.delayMs.load();
  const std::uint32_t limit = ms / kDelayTickMs;
  g_scratch.tickLimit = limit == 0 ? 1 : limit;
  g_scratch.tickCounter = 0;
  g_scratch.delayStartMs = platform::MonotonicMs();
  g_scratch.delayLengthMs = ms < kDelayTickMs ? ms : limit * kDelayTickMs;
  job.progress.store(0);
  AdvanceState(kJobDelayStart, kJobDelayWait);
}

void DelayWait() {
  const std::uint64_t sinceStart = std::min<std::uint64_t>(
      std::uint64_t{g_scratch.tickCounter + 1} * kDelayTickMs, g_scratch.delayLengthMs);
  // One millisecond more: the clock reads whole ones (see DeadlineIn).
  const std::uint64_t due = g_scratch.delayStartMs + sinceStart + (sinceStart != 0 ? 1 : 0);
  // Neither abortRequest nor terminateFlag ends a delay's tick; a new state does.
  while (platform::MonotonicMs() < due && CurrentState() == kJobDelayWait) {
    WaitForWake(static_cast<unsigned>(
        std::min<std::uint64_t>(due - platform::MonotonicMs(), kWaitSliceMs)));
  }
  JobRecord& job = Job();
  if (CurrentState() != kJobDelayWait) return;
  ++g_scratch.tickCounter;
  if (g_scratch.tickCounter >= g_scratch.tickLimit) {
    job.progress.store(100);
    AdvanceState(kJobDelayWait, kJobComplete);
  } else {
    job.progress.store(static_cast<std::uint16_t>(std::uint64_t{g_scratch.tickCounter} * 100u /
                                                  g_scratch.tickLimit));
  }
}

void WorkerMain(void* arg) {
  const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
  MarkWorkerThread();
  while (!Terminating()) RunWorkerTick();
  CloseRecording();
  CleanupTransferAtWorkerEnd();
  // Only this worker's id is cleared; a later start-up may have stored its own.
  std::uint32_t expected = id;
  Library().workerThreadId.compare_exchange_strong(expected, 0);
  // Host threads waiting for a tick end see the worker gone.
  platform::EventSet(TickEvent());
}

}  // namespace

bool WorkerTakesJobs() {
  if (!Terminating()) return true;
  SetErrorText("the library has been terminated; QMX_Open starts it again");
  return false;
}

// ---- posting -----------------------------------------------------------------------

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
  g_ticks.endHold.store(true);
  const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
  while (CurrentState() == state && platform::MonotonicMs() < deadline && !Terminating()) {
    WaitForTickEnd(g_ticks.begun.load(), kHostWaitSliceMs);
  }
  g_ticks.endHold.store(false);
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

void StopJob() {
  StopInProgress stopping;
  Job().state.store(kJobIdle, std::memory_order_release);
  SignalChange(kChangeJob);
  WakeWorker();
  // Back once the worker has left the tick under way: a caller that changes
  // what the job reads (the supervision list) does not change it under a
  // batch that is being built or sent.
  if (WorkerRuns()) WaitForTickEnd(g_ticks.begun.load(), LongestExchangeMs());
}

void ResetJob() {
  JobRecord& job = Job();
  job.fileId.store(0);
  job.abortRequest.store(0);
  StopJob();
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

// ---- waits -----------------------------------------------------------------------------

bool WaitUntil(std::uint64_t deadlineMs, std::uint16_t inState) {
  for (;;) {
    if (Terminating() || CurrentState() != inState) return false;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadlineMs) return true;
    WaitForWake(static_cast<unsigned>(std::min<std::uint64_t>(deadlineMs - now, kWaitSliceMs)));
  }
}

void YieldTick() {
  WaitForWake(kYieldMs);
}

void PauseTick() {
  WaitForWake(kIdleTickMs);
}

int WaitTicks(std::uint32_t ms) {
  JobRecord& job = Job();
  const std::uint32_t steps = ms / kWaitStepMs;
  if (steps == 0) return 1;
  const std::uint16_t state = CurrentState();
  const std::uint64_t deadline = DeadlineIn(std::uint64_t{steps} * kWaitStepMs);
  for (;;) {
    if (Terminating()) return 0;
    if (job.abortRequest.load() != 0) {
      job.abortRequest.store(0);
      return 0;
    }
    if (CurrentState() != state || (IsEndState(state) && g_ticks.endHold.load())) return 0;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return 1;
    WaitForWake(static_cast<unsigned>(std::min<std::uint64_t>(deadline - now, kWaitSliceMs)));
  }
}

// ---- the write gap ---------------------------------------------------------------------

bool EnterWriteGap(unsigned timeoutMs) {
  JobRecord& job = Job();
  const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs;
  g_gap.waiters.fetch_add(1);
  for (;;) {
    if (job.foregroundWriteAllowed.load() != 0) return true;
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) break;
    platform::EventWait(GapEvent(), static_cast<unsigned>(
                                        std::min<std::uint64_t>(deadline - now, kHostWaitSliceMs)));
  }
  LeaveWriteGap();
  return false;
}

void LeaveWriteGap() {
  g_gap.waiters.fetch_sub(1);
  WakeWorker();
}

void PollEnded() {
  if (g_gap.waiters.load() != 0) platform::EventSet(GapEvent());
}

void YieldLineToHosts() {
  if (g_gap.waiters.load() == 0 && HostLineWaiters() == 0) return;
  JobRecord& job = Job();
  const std::uint16_t state = CurrentState();
  const std::uint32_t allowed = job.foregroundWriteAllowed.exchange(1);
  // Held until the waiting writes are done (each holds the lock for its
  // exchange) and the host exchanges waiting for the lock have it, at most
  // as long as their exchanges can last.
  const std::uint64_t deadline = platform::MonotonicMs() + LongestExchangeMs();
  while ((g_gap.waiters.load() != 0 || HostLineWaiters() != 0) && !Terminating() &&
         CurrentState() == state) {
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) break;
    platform::EventSet(GapEvent());
    WaitForWake(static_cast<unsigned>(std::min<std::uint64_t>(deadline - now, kHostWaitSliceMs)));
  }
  job.foregroundWriteAllowed.store(allowed);
}

// ---- the loop ----------------------------------------------------------------------------

// What a host sees of the worker, as the worker last signalled it: a tick
// that moved the job's state or progress or the link tells the waiting hosts.
struct ShownState {
  std::uint16_t state = kJobIdle;
  std::uint16_t progress = 0;
  std::uint16_t linkUp = 0;
};
ShownState g_shown;  // the worker's own

void SignalWorkerChanges() {
  const std::uint16_t state = CurrentState();
  const std::uint16_t progress = Job().progress.load();
  const std::uint16_t linkUp = Library().linkUp.load();
  std::uint32_t kinds = 0;
  if (state != g_shown.state || progress != g_shown.progress) kinds |= kChangeJob;
  if (linkUp != g_shown.linkUp) kinds |= kChangeLink;
  g_shown = {state, progress, linkUp};
  if (kinds) SignalChange(kinds);
}

void RunWorkerTick() {
  g_ticks.begun.fetch_add(1);
  WatchLine();
  const std::uint16_t state = CurrentState();
  // Every job tick is a batch boundary: host exchanges waiting go first.
  if (state != kJobIdle) YieldLineToHosts();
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
  SignalWorkerChanges();
  g_ticks.ended.fetch_add(1);
  if (g_ticks.waiters.load() != 0) platform::EventSet(TickEvent());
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
  // A worker inside a wait leaves it now rather than at its deadline.
  WakeWorker();
  platform::ThreadJoin(g_thread.exchange(nullptr));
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
        WaitForTickEnd(g_ticks.begun.load(), static_cast<unsigned>(deadline - now));
      } else {
        platform::SleepMs(kCancelStepMs);
      }
      if (Terminating()) break;
    }
  }
  CloseRecording();
  EmptyDataSetRing();
}

void ReadJobState(std::uint16_t* state, std::uint16_t* progress) {
  if (state) *state = Job().state.load(std::memory_order_acquire);
  if (progress) *progress = Job().progress.load();
}

std::uint32_t TransferErrorCount() {
  return Job().transferErrorCount.load();
}

void AbortJob() {
  // Data-set acquisition and supervision switch the log off; this turns it on.
  Settings().enableLog.store(1);
  CancelJob();
}

bool PostDelay(std::int32_t ms) {
  if (!WorkerTakesJobs()) return false;
  PostJob(PostRule::kCancelFirst, kJobDelayStart, [ms](JobRecord& job) {
    job.delayMs.store(static_cast<std::uint32_t>(ms));
    job.progress.store(0);
  });
  return true;
}

}  // namespace qmx
