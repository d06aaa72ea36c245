// The idle worker's watch over the line: the reopen of a dead port, the
// periodic ping and the countdown of the link's hold time.
#include <atomic>
#include <cstdint>

#include "core/settings.h"
#include "core/state.h"
#include "core/wake.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace qmx::worker {

namespace {

// A line is looked at this often for a loss that no exchange has met.
constexpr unsigned kLineCheckMs = 200;
// A dead line is tried every "Poll Period" ms, or this often when it is 0.
constexpr unsigned kReopenPeriodWithoutPollMs = 1000;
// How long a reopen waits for an exchange under way (on a dead line they end at once).
constexpr unsigned kReopenLockMs = 1000;

// The watch over the current port's line, worker only.
struct LineWatch {
  std::uint64_t nextMs = 0;  // when to look (or try to reopen) next
  bool reopening = false;    // the line is dead and reopen tries are due
};
LineWatch g_line;

// When the idle countdowns are due next, worker only.
std::uint64_t g_nextIdleTickMs = 0;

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

}  // namespace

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
  if (g_nextIdleTickMs == 0 || now > g_nextIdleTickMs + kIdleTickMs) {
    g_nextIdleTickMs = now + kIdleTickMs;
  }
  if (now < g_nextIdleTickMs) {
    WaitForWake(static_cast<unsigned>(g_nextIdleTickMs - now));
    if (platform::MonotonicMs() < g_nextIdleTickMs) return;  // woken: look again
  }
  g_nextIdleTickMs += kIdleTickMs;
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

}  // namespace qmx::worker
