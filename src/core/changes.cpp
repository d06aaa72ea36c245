#include "core/changes.h"

#include <atomic>

#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

constexpr unsigned kKinds = 6;

// One generation counter per kind; a thread remembers the generations it saw.
std::atomic<std::uint64_t> g_generation[kKinds] = {};

// A thread in WaitForChanges, listed while it waits. Each has its own
// auto-reset event, so one signal wakes every waiter that wants the kind.
struct Waiter {
  platform::Event* event = nullptr;
  std::uint32_t mask = 0;
  Waiter* next = nullptr;
};

std::atomic<std::uint32_t> g_waiterCount{0};
Waiter* g_waiters = nullptr;  // guarded by WaitersLock

platform::Mutex* WaitersLock() {
  static platform::Mutex* const mutex = platform::MutexCreate();
  return mutex;
}

struct ThreadView {
  std::uint64_t seen[kKinds] = {};
  platform::Event* event = nullptr;
  ~ThreadView() {
    if (event) platform::EventDestroy(event);
  }
};
thread_local ThreadView t_view;

// The kinds of mask whose generation moved since seen; fills now with the generations read.
std::uint32_t Moved(std::uint32_t mask, const std::uint64_t* seen, std::uint64_t* now) {
  std::uint32_t moved = 0;
  for (unsigned kind = 0; kind < kKinds; ++kind) {
    now[kind] = g_generation[kind].load();
    if ((mask & (1u << kind)) && now[kind] != seen[kind]) moved |= 1u << kind;
  }
  return moved;
}

void Register(Waiter& waiter) {
  platform::TimedLock guard(WaitersLock(), platform::kWaitForever);
  waiter.next = g_waiters;
  g_waiters = &waiter;
  g_waiterCount.fetch_add(1);
}

void Unregister(Waiter& waiter) {
  platform::TimedLock guard(WaitersLock(), platform::kWaitForever);
  for (Waiter** link = &g_waiters; *link; link = &(*link)->next) {
    if (*link == &waiter) {
      *link = waiter.next;
      break;
    }
  }
  g_waiterCount.fetch_sub(1);
}

}  // namespace

void SignalChange(std::uint32_t kinds) {
  for (unsigned kind = 0; kind < kKinds; ++kind) {
    if (kinds & (1u << kind)) g_generation[kind].fetch_add(1);
  }
  // Read after the increments (both sequentially consistent): a waiter that
  // registered too late to be woken here sees the new generation instead.
  if (g_waiterCount.load() == 0) return;
  platform::TimedLock guard(WaitersLock(), platform::kWaitForever);
  for (Waiter* waiter = g_waiters; waiter; waiter = waiter->next) {
    if (waiter->mask & kinds) platform::EventSet(waiter->event);
  }
}

std::uint32_t WaitForChanges(std::uint32_t mask, unsigned timeoutMs) {
  ThreadView& view = t_view;
  mask &= kChangeAll;
  std::uint64_t now[kKinds];
  std::uint32_t moved = Moved(mask, view.seen, now);
  if (moved == 0 && timeoutMs > 0 && mask != 0) {
    if (!view.event) view.event = platform::EventCreate();
    if (view.event) {
      const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs;
      Waiter waiter{view.event, mask, nullptr};
      Register(waiter);
      for (;;) {
        moved = Moved(mask, view.seen, now);
        if (moved != 0) break;
        const std::uint64_t at = platform::MonotonicMs();
        if (at >= deadline) break;
        platform::EventWait(view.event, static_cast<unsigned>(deadline - at));
      }
      Unregister(waiter);
    } else {
      platform::SleepMs(timeoutMs);
      moved = Moved(mask, view.seen, now);
    }
  }
  for (unsigned kind = 0; kind < kKinds; ++kind) view.seen[kind] = now[kind];
  return moved;
}

}  // namespace qmx
