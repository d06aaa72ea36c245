/*
 * Moves lines from the library's log ring into one process-wide history and answers queries from
 * it. The query functions drain the ring under the lock first, so a line that came in just before
 * the call is already found. While live tracing runs, a thread drains every 5 ms too, and
 * whichever caller drains a line also decodes it to stderr.
 */
#include "log_tap.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "frame_decode.h"
#include "qmxlib.h"

namespace qmxcli {

namespace {

struct Tap {
  std::mutex mutex;
  std::vector<std::string> all;
  std::size_t handedOut = 0;  // lines already returned by TakeNewLogLines
  std::thread thread;
  std::atomic<bool> running{false};
  bool json = false;
  TraceReader reader;
};

Tap& TheTap() {
  static Tap tap;
  return tap;
}

// Under the tap's lock: moves waiting ring lines into the history.
void DrainLocked(Tap& tap) {
  char line[1024] = {};
  while (QMX_GetLogData(line) == 1) {
    tap.all.emplace_back(line);
    if (tap.running) {
      for (const FrameEvent& event : tap.reader.Feed(line)) {
        if (tap.json) {
          std::cerr << EventJson(event).dump() << '\n';
        } else {
          std::cerr << EventText(event) << '\n';
        }
      }
      std::cerr << std::flush;
    }
  }
}

}  // namespace

void StartLiveTrace(bool json) {
  Tap& tap = TheTap();
  if (tap.running) return;
  tap.json = json;
  tap.running = true;
  tap.thread = std::thread([&tap] {
    while (tap.running) {
      {
        std::lock_guard<std::mutex> lock(tap.mutex);
        DrainLocked(tap);
      }
      // The ring holds 128 lines; a few ms between looks keeps up with any link.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

void StopLiveTrace() {
  Tap& tap = TheTap();
  if (!tap.running) return;
  {
    // This last drain runs while running is still true, so the remaining lines are still decoded
    // and printed. The join must come after the lock is released, because the thread takes the
    // same lock on each pass.
    std::lock_guard<std::mutex> lock(tap.mutex);
    DrainLocked(tap);
  }
  tap.running = false;
  tap.thread.join();
}

std::vector<std::string> TakeNewLogLines() {
  Tap& tap = TheTap();
  std::lock_guard<std::mutex> lock(tap.mutex);
  DrainLocked(tap);
  // With 5 lines held and handedOut at 3, this returns the lines at index 3 and 4, and handedOut
  // becomes 5.
  std::vector<std::string> lines(tap.all.begin() + static_cast<long>(tap.handedOut), tap.all.end());
  tap.handedOut = tap.all.size();
  return lines;
}

std::vector<std::string> AllLogLines() {
  Tap& tap = TheTap();
  std::lock_guard<std::mutex> lock(tap.mutex);
  DrainLocked(tap);
  return tap.all;
}

std::string FindLogLine(const std::string& text) {
  Tap& tap = TheTap();
  std::lock_guard<std::mutex> lock(tap.mutex);
  DrainLocked(tap);
  for (auto line = tap.all.rbegin(); line != tap.all.rend(); ++line) {
    if (line->find(text) != std::string::npos) return *line;
  }
  return "";
}

}  // namespace qmxcli
