// The worker thread: one loop of ticks, each performing one step of the
// current job state; the idle state pings the controller and counts the
// link's hold time down (line_watch.cpp). Posting and cancelling, the waits,
// the write gap and the delay job live in rooms of their own beside this.
#include "worker/worker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/changes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/platform.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/worker_internal.h"

namespace qmx {

using namespace worker;

namespace {

constexpr unsigned kTerminalHoldMs = 1000;

std::atomic<platform::Thread*> g_thread{nullptr};
std::atomic<std::uint32_t> g_nextWorkerId{1};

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
  TickProgress& ticks = Ticks();
  if (!ticks.endHold.exchange(false)) WaitTicks(kTerminalHoldMs);
  ticks.endHold.store(false);
  JobRecord& job = Job();
  const std::uint16_t now = job.state.load(std::memory_order_acquire);
  // A job posted during the wait owns the fields now.
  if (now != state && now != kJobIdle) return;
  job.progress.store(0);
  ClearTransferJob();
  AdvanceState(state, kJobIdle);
}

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

void RunJobStep(std::uint16_t state) {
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
    case kJobDelayWait:
      TickDelay(state);
      break;
    case kJobSupervision:
      TickSupervision();
      break;
    default:  // 8 and anything above 17 mean nothing
      YieldTick();
      break;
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

namespace worker {

TickProgress& Ticks() {
  static TickProgress ticks;
  return ticks;
}

platform::Event* TickEvent() {
  static platform::Event* const event = platform::EventCreate();
  return event;
}

bool WaitForTickEnd(std::uint64_t tick, unsigned timeoutMs) {
  TickProgress& ticks = Ticks();
  const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs;
  ticks.waiters.fetch_add(1);
  bool ended = false;
  while (!(ended = ticks.ended.load() >= tick)) {
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline || Terminating()) break;
    WakeWorker();
    platform::EventWait(TickEvent(), static_cast<unsigned>(std::min<std::uint64_t>(
                                         deadline - now, kHostWaitSliceMs)));
  }
  ticks.waiters.fetch_sub(1);
  return ended;
}

}  // namespace worker

bool WorkerTakesJobs() {
  if (!Terminating()) return true;
  SetErrorText("the library has been terminated; QMX_Open starts it again");
  return false;
}

void RunWorkerTick() {
  TickProgress& ticks = Ticks();
  ticks.begun.fetch_add(1);
  WatchLine();
  const std::uint16_t state = CurrentState();
  // Every job tick is a batch boundary: host exchanges waiting go first.
  if (state != kJobIdle) YieldLineToHosts();
  RunJobStep(state);
  SignalWorkerChanges();
  ticks.ended.fetch_add(1);
  if (ticks.waiters.load() != 0) platform::EventSet(TickEvent());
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

}  // namespace qmx
