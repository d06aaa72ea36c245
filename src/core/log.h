// The library's log: a file "qmx.log" in "Log Directory" and a ring of the
// latest 128 lines that the host drains with QMX_GetLogData.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

enum LogLevel : std::uint16_t {
  kLogRx = 0,
  kLogTx = 1,
  kLogDebug = 2,
  kLogInfo = 3,
  kLogWarning = 4,
  kLogError = 5,
  kLogFatal = 6,
};

inline constexpr std::size_t kLogRingSlots = 128;
inline constexpr std::size_t kLogSlotSize = 800;  // 799 characters and the NUL
inline constexpr std::uint64_t kLogRotateSize = 0x400000;

// Writes one line (may be called from any thread; takes only the log's lock).
void LogLine(std::uint16_t level, const char* pattern, ...) __attribute__((format(printf, 2, 3)));
// The same, written also while "Enable Log" is 0 (which acquisition and
// supervision set): for the few failures that lose the host's data.
void LogLineEvenWhenOff(std::uint16_t level, const char* pattern, ...)
    __attribute__((format(printf, 2, 3)));
// Takes the oldest line of the ring not yet taken into out (at most
// kLogSlotSize bytes); 0 when there is none.
int TakeLogLine(char* out);
// Flushes and closes the log file; the next line opens it again.
void CloseLogFile();

// QMX_SetIniVar: SetSetting, with a refused value logged as a warning. It
// lives here rather than with the settings, which the log itself reads.
int SetSettingLogged(const char* name, const char* value);

}  // namespace qmx
