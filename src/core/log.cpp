#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/changes.h"
#include "core/error_text.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

constexpr const char* kTags[] = {"rx", "tx", "DBG", "INF", "WRN", "ERR", "FTL"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::uint16_t kCloseEvery = 100;
constexpr std::size_t kLineBuffer = 1024;

struct LogState {
  std::string path;  // built at the first line with a non-empty "Log Directory"
  std::FILE* file = nullptr;
  std::uint16_t linesSinceClose = kCloseEvery;  // the very first line closes and checks the size
  char ring[kLogRingSlots][kLogSlotSize] = {};
  std::uint16_t writeIndex = 0;
  std::uint16_t readIndex = 0;
};

LogState& State() {
  static LogState state;
  return state;
}

platform::Mutex* Lock() {
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}

// Logging must never wait forever for its lock.
constexpr unsigned kLockWaitMs = 10000;

// Moves a log that has reached the limit to its backup. The file is only
// removed once the backup holds it; otherwise it stays and is tried again
// at the next check.
void RotateIfLarge(LogState& state) {
  if (state.path.empty() || platform::FileSizeOf(state.path) < kLogRotateSize) return;
  std::string backup = state.path.size() >= 4 ? state.path.substr(0, state.path.size() - 4) + ".bak"
                                              : state.path + ".bak";
  platform::RenameReplace(state.path, backup);
}

// Formats and writes one line: the file and the ring.
void WriteLogLine(std::uint16_t level, const char* pattern, va_list arguments) {
  char line[kLineBuffer];
  platform::CalendarTime now = platform::LocalNow();
  const char* month = (now.month >= 1 && now.month <= 12) ? kMonths[now.month - 1] : "???";
  const char* tag = level < std::size(kTags) ? kTags[level] : "???";
  int prefix =
      std::snprintf(line, sizeof line, "%02u-%s-%02u %02u:%02u:%02u.%03u %s: ", now.day, month,
                    now.year % 100, now.hour, now.minute, now.second, now.millisecond, tag);
  if (prefix < 0) return;
  std::vsnprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix), pattern,
                 arguments);  // cut at the line buffer

  platform::TimedLock guard(Lock(), kLockWaitMs);
  if (!guard.held()) return;
  LogState& state = State();
  if (state.path.empty()) {
    const std::string directory = LogDirectory();
    if (!directory.empty()) {
      state.path = platform::JoinPath(directory, "qmx.log");
      platform::MakeDirectory(directory);
    }
  }
  if (!state.file && !state.path.empty()) state.file = std::fopen(state.path.c_str(), "a");
  if (state.file) std::fprintf(state.file, "%s\n", line);

  if (++state.linesSinceClose >= kCloseEvery) {
    if (state.file) {
      std::fclose(state.file);
      state.file = nullptr;
    }
    state.linesSinceClose = 0;
  }

  CopyTextCut(state.ring[state.writeIndex], kLogSlotSize, line);  // cut to the slot
  state.writeIndex = static_cast<std::uint16_t>((state.writeIndex + 1) % kLogRingSlots);

  if (state.linesSinceClose == 0) RotateIfLarge(state);
  SignalChange(kChangeLog);
}

}  // namespace

void LogLine(std::uint16_t level, const char* pattern, ...) {
  if (Settings().enableLog.load() == 0 || !pattern) return;
  va_list arguments;
  va_start(arguments, pattern);
  WriteLogLine(level, pattern, arguments);
  va_end(arguments);
}

void LogLineEvenWhenOff(std::uint16_t level, const char* pattern, ...) {
  // Before the defaults there is no log at all.
  if (Settings().defaultsMarker.load() != kDefaultsApplied || !pattern) return;
  va_list arguments;
  va_start(arguments, pattern);
  WriteLogLine(level, pattern, arguments);
  va_end(arguments);
}

void CloseLogFile() {
  platform::TimedLock guard(Lock(), kLockWaitMs);
  if (!guard.held()) return;
  LogState& state = State();
  if (state.file) {
    std::fflush(state.file);
    std::fclose(state.file);
    state.file = nullptr;
  }
}

int SetSettingLogged(const char* name, const char* value) {
  const SettingChange change = ChangeSetting(name, value);
  if (change == SettingChange::kValueRefused) {
    LogLine(kLogWarning, "Setting refused: %s", ErrorText());
  }
  return change == SettingChange::kSet ? 1 : 0;
}

int TakeLogLine(char* out) {
  platform::TimedLock guard(Lock(), kLockWaitMs);
  if (!guard.held()) return 0;
  LogState& state = State();
  if (state.readIndex == state.writeIndex) return 0;
  std::memcpy(out, state.ring[state.readIndex], std::strlen(state.ring[state.readIndex]) + 1);
  state.readIndex = static_cast<std::uint16_t>((state.readIndex + 1) % kLogRingSlots);
  return 1;
}

}  // namespace qmx
