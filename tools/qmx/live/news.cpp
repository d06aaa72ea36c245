/*
 * Turns library changes and Notify calls into one flag that Wait consumes, so several pieces of
 * news between two waits count as one.
 */
#include "live/news.h"

#include <chrono>

#include "qmxlib.h"

namespace qmxcli {

namespace {
// How soon the watching thread notices that it is to stop when nothing changes.
constexpr int kWatchSliceMs = 1000;
}  // namespace

// watcher_ is the last member declared, so the mutex, the condition and stop_ exist before its
// thread runs Watch.
NewsWaiter::NewsWaiter(int mask, std::function<void()> onLibraryNews)
    : onLibraryNews_(std::move(onLibraryNews)), watcher_([this, mask] { Watch(mask); }) {}

NewsWaiter::~NewsWaiter() {
  // The join below can take a whole watch slice.
  stop_ = true;
  watcher_.join();
}

void NewsWaiter::Watch(int mask) {
  while (!stop_.load()) {
    if (QMX_WaitForChange(mask, kWatchSliceMs) == 0) continue;
    if (onLibraryNews_) {
      onLibraryNews_();
    } else {
      Notify();
    }
  }
}

void NewsWaiter::Notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    news_ = true;
  }
  changed_.notify_all();
}

bool NewsWaiter::Wait(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!news_ && ms > 0) {
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return news_; });
  }
  const bool news = news_;
  news_ = false;
  return news;
}

}  // namespace qmxcli
