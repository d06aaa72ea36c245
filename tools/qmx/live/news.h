// Sleeping a front end's loop until there is news. A thread of its own waits
// in QMX_WaitForChange for the library's changes; other threads (the MQTT
// client, the web server) tell theirs with Notify. The loop then wakes only
// for news and for its own deadlines, not on a fixed tick.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qmxcli {

class NewsWaiter {
 public:
  // mask: the QMX_CHANGE_* kinds that count as news. onLibraryNews (when
  // given) is called on the watching thread instead of waking Wait.
  explicit NewsWaiter(int mask, std::function<void()> onLibraryNews = {});
  ~NewsWaiter();
  NewsWaiter(const NewsWaiter&) = delete;
  NewsWaiter& operator=(const NewsWaiter&) = delete;

  void Notify();
  // Waits at most ms for news (also news that came since the last Wait);
  // true when there was some.
  bool Wait(int ms);

 private:
  void Watch(int mask);

  std::function<void()> onLibraryNews_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool news_ = false;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace qmxcli
