#include "core/wake.h"

#include <atomic>

#include "platform/platform.h"

namespace qmx {
namespace {

// Made once and kept for the life of the process, like the transaction
// lock's mutex: a host thread may signal while a worker ends or starts.
platform::Event* WakeEvent() {
  static platform::Event* const event = platform::EventCreate();
  return event;
}

thread_local bool t_onWorker = false;
std::atomic<std::uint32_t> g_hostLineWaiters{0};

}  // namespace

void WakeWorker() {
  platform::EventSet(WakeEvent());
}

bool WaitForWake(unsigned timeoutMs) {
  platform::Event* event = WakeEvent();
  if (!event) {
    platform::SleepMs(timeoutMs);
    return false;
  }
  return platform::EventWait(event, timeoutMs);
}

void MarkWorkerThread() {
  t_onWorker = true;
}

bool OnWorkerThread() {
  return t_onWorker;
}

void HostLineWaitBegins() {
  g_hostLineWaiters.fetch_add(1);
}

void HostLineWaitEnds() {
  g_hostLineWaiters.fetch_sub(1);
  WakeWorker();
}

std::uint32_t HostLineWaiters() {
  return g_hostLineWaiters.load();
}

}  // namespace qmx
