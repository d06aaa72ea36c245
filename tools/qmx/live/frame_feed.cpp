/*
 * Moves entries from the library's frame tap into one process-wide feed, which serves two
 * consumers: live printing onto stderr and a waiting list for callers. Either the live thread or a
 * caller of TakeNewFrames does the draining, under the feed's mutex, and DrainLocked gives an
 * entry to both consumers when both are on. Entries drained before the first TakeNewFrames are
 * printed but not kept.
 */
#include "live/frame_feed.h"

#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "wire/frame_decode.h"

namespace qmxcli {

namespace {

constexpr std::size_t kWaitingLimit = 8192;
constexpr int kLiveWaitMs = 500;  // how soon a stopped live trace notices

struct Feed {
  std::mutex mutex;
  std::deque<QMX_FRAME> waiting;  // taken from the library, not yet handed out
  std::uint64_t lost = 0;
  std::thread thread;
  std::atomic<bool> running{false};
  bool json = false;
  bool collecting = false;  // someone takes entries: keep them for it
  TapDecoder decoder;
};

Feed& TheFeed() {
  static Feed feed;
  return feed;
}

void Print(Feed& feed, const QMX_FRAME& entry) {
  std::optional<FrameEvent> event = feed.decoder.Feed(entry);
  if (!event) return;
  if (feed.json) {
    std::cerr << EventJson(*event).dump() << '\n';
  } else {
    std::cerr << EventText(*event) << '\n';
  }
}

// Under the feed's lock: moves the tap's new entries into the waiting list.
void DrainLocked(Feed& feed) {
  // One static buffer is enough because callers hold the feed's lock. A full batch means more may
  // wait: 130 entries come as 64, 64 and 2, and the short batch ends the loop.
  static QMX_FRAME batch[64];
  for (;;) {
    std::uint32_t lost = 0;
    const std::int32_t count = QMX_ReadFrames(batch, 64, &lost);
    feed.lost += lost;
    for (std::int32_t index = 0; index < count; ++index) {
      if (feed.running) Print(feed, batch[index]);
      if (!feed.collecting) continue;
      feed.waiting.push_back(batch[index]);
      if (feed.waiting.size() > kWaitingLimit) {
        feed.waiting.pop_front();
        ++feed.lost;
      }
    }
    if (count < 64) break;
  }
  if (feed.running) std::cerr << std::flush;
}

}  // namespace

void StartLiveFrames(bool json) {
  Feed& feed = TheFeed();
  if (feed.running) return;
  feed.json = json;
  feed.running = true;
  feed.thread = std::thread([&feed] {
    while (feed.running) {
      // Sleeps until the library has a new frame.
      QMX_WaitForChange(QMX_CHANGE_FRAME, kLiveWaitMs);
      std::lock_guard<std::mutex> lock(feed.mutex);
      DrainLocked(feed);
    }
  });
}

void StopLiveFrames() {
  Feed& feed = TheFeed();
  if (!feed.running) return;
  {
    // Drains while running is still true, since DrainLocked prints only then. The lock must be
    // released before the join, as the thread needs it to finish its last pass.
    std::lock_guard<std::mutex> lock(feed.mutex);
    DrainLocked(feed);
  }
  feed.running = false;
  feed.thread.join();
}

std::vector<QMX_FRAME> TakeNewFrames() {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> lock(feed.mutex);
  feed.collecting = true;
  DrainLocked(feed);
  std::vector<QMX_FRAME> taken(feed.waiting.begin(), feed.waiting.end());
  feed.waiting.clear();
  return taken;
}

std::uint64_t FramesLost() {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> lock(feed.mutex);
  return feed.lost;
}

}  // namespace qmxcli
