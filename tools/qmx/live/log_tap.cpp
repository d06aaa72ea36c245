#include "live/log_tap.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qmxlib.h"

namespace qmxcli {

namespace {

struct Tap {
  std::mutex mutex;
  std::vector<std::string> all;
  std::size_t handedOut = 0;  // lines already returned by TakeNewLogLines
  std::size_t limit = 0;      // lines kept at most (0: every line)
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
    if (tap.limit && tap.all.size() > tap.limit + tap.limit / 4) {
      // Drop the oldest quarter at once rather than one line at a time.
      std::size_t drop = tap.all.size() - tap.limit;
      tap.all.erase(tap.all.begin(), tap.all.begin() + static_cast<long>(drop));
      tap.handedOut = tap.handedOut > drop ? tap.handedOut - drop : 0;
    }
  }
}

}  // namespace

std::vector<std::string> TakeNewLogLines() {
  Tap& tap = TheTap();
  std::lock_guard<std::mutex> lock(tap.mutex);
  DrainLocked(tap);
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

void LimitLogHistory(std::size_t lines) {
  Tap& tap = TheTap();
  std::lock_guard<std::mutex> lock(tap.mutex);
  tap.limit = lines;
}

}  // namespace qmxcli
