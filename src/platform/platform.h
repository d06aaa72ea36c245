// The one interface between the library and the operating system. Everything
// that needs a system call goes through here; posix.cpp and win32.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmx::platform {

// ---- serial ports, named by COM number --------------------------------------
// An opaque handle; kInvalidPort means "no port".
using PortHandle = std::intptr_t;
inline constexpr PortHandle kInvalidPort = -1;

struct SerialOpenResult {
  PortHandle handle = kInvalidPort;
  std::uint32_t systemError = 0;  // errno on POSIX, GetLastError() on Windows
};

// Opens COM<number> for exclusive use: raw 8 bits, even parity, one stop bit,
// DTR and RTS raised, no flow control, at any baud rate the system accepts.
// Refusals of individual line settings are ignored (pseudo-terminals refuse
// parity and modem lines). On Windows, where the settings are taken or refused
// as a whole, a handle without a serial state or one that refuses the
// settings also without parity is no usable port: the open fails. On POSIX, COMn is
// $QMX_COM_DIR/COMn when the variable is set, otherwise /dev/ttyS<n-1>.
SerialOpenResult SerialOpen(unsigned comNumber, std::uint32_t baud);
// Writes all bytes in one call; returns the count written or -1. When the
// line is dead (see SerialLineDead) and lineError is given, it receives the
// system's error code (never 0); otherwise it is left alone.
long SerialWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count,
                 std::uint32_t* lineError = nullptr);
// Reads up to capacity bytes, waiting at most waitMs for the first one (each
// read sets its own wait: 0 returns at once with what has been received).
// Returns the number of bytes read (0 when none came). A dead line returns
// at once, with its error code in lineError as for SerialWrite.
std::size_t SerialRead(PortHandle port, std::uint8_t* buffer, std::size_t capacity, unsigned waitMs,
                       std::uint32_t* lineError = nullptr);
// The same with a deadline in microseconds (the line's timing: 3.5 characters
// are 1.75 ms at 115200). Windows waits in whole milliseconds, at the 1 ms
// timer period an open port holds.
std::size_t SerialReadMicroseconds(PortHandle port, std::uint8_t* buffer, std::size_t capacity,
                                   std::uint64_t waitUs, std::uint32_t* lineError = nullptr);
// Whether the line behind an open handle has died for good: hung up, an I/O
// error, the device gone (an adapter unplugged, a pseudo-terminal's other
// side closed). Only a new open can bring such a line back. Does not wait.
// On true, *lineError (when given) holds the system's error code.
bool SerialLineDead(PortHandle port, std::uint32_t* lineError = nullptr);
// Aborts pending transfers and discards both queues.
void SerialPurge(PortHandle port);
// Discards whatever has been received and not yet read.
void SerialDiscardInput(PortHandle port);
// Reads and drops the port's error flags.
void SerialClearErrors(PortHandle port);
void SerialClose(PortHandle port);
// Windows: how many open ports hold the system timer at a 1 ms period
// (timeBeginPeriod at open, timeEndPeriod at close), so that the line's waits
// do not follow the 15.6 ms tick. Always 0 elsewhere. For tests of the pairing.
unsigned TimerPeriodHolds();
// The system error code for "the port is in use" (EBUSY, ERROR_ACCESS_DENIED),
// for a port that this process already holds.
std::uint32_t SerialBusyError();
// The system path behind COM<number> (for messages and tests).
std::string SerialDeviceName(unsigned comNumber);

// ---- threads and mutexes --------------------------------------------------------
struct Thread;
// Starts fn(arg) on a new thread with the default stack size; nullptr on failure.
Thread* ThreadStart(void (*fn)(void*), void* arg);
// Waits until the thread has ended, then releases it.
void ThreadJoin(Thread* thread);
std::uint32_t CurrentThreadId();

struct Mutex;
Mutex* MutexCreate();
// A wait without a time limit.
inline constexpr unsigned kWaitForever = 0xFFFFFFFFu;
// Returns true when the mutex was obtained within timeoutMs (0: only when it
// is free now; kWaitForever: as long as it takes). TimedLock (timed_lock.h)
// holds one for a scope.
bool MutexLock(Mutex* mutex, unsigned timeoutMs);
void MutexUnlock(Mutex* mutex);
void MutexDestroy(Mutex* mutex);

// An auto-reset event: EventSet leaves it set until one wait takes it (and
// wakes a waiter); EventWait returns true when it found the event set
// within timeoutMs, and clears it. A set that nobody has waited for yet is
// kept, so a signal given just before the wait begins is not lost.
struct Event;
Event* EventCreate();
void EventSet(Event* event);
bool EventWait(Event* event, unsigned timeoutMs);
void EventDestroy(Event* event);

// ---- time ---------------------------------------------------------------------
void SleepMs(unsigned ms);
// Milliseconds on a clock that never jumps.
std::uint64_t MonotonicMs();
// Microseconds on the same clock.
std::uint64_t MonotonicMicroseconds();
// Sleeps at least us microseconds, without spinning (Windows: in whole
// milliseconds, rounded up).
void SleepMicroseconds(std::uint64_t us);

struct CalendarTime {
  unsigned year = 0;   // full year, e.g. 2024
  unsigned month = 0;  // 1..12
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millisecond = 0;
};
// Now, in the computer's local time, with milliseconds.
CalendarTime LocalNow();
// The millisecond field of the current UTC time.
unsigned UtcMillisecond();
// Seconds since 1970 (the system clock).
std::int64_t UnixNow();
// Local time minus UTC of the same instant, in seconds.
std::int32_t LocalMinusUtcSeconds(std::int64_t unixSeconds);
// Breaks a count of seconds since 1970 down with the UTC calendar (no zone).
CalendarTime BreakDownUtc(std::int64_t unixSeconds);
// Local calendar fields to seconds since 1970 by the host's local time rules;
// out-of-range fields are normalised (month 13 is January of the next year).
std::int64_t MakeLocalTime(int year, int month, int day, int hour, int minute, int second);

// ---- files and directories --------------------------------------------------------
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
// Joins a directory and a name with the system separator.
std::string JoinPath(const std::string& directory, const std::string& name);
bool PathExists(const std::string& path);
// True for a path that names a plain file (not a directory or a device).
bool IsRegularFile(const std::string& path);
// Size in bytes; 0 when the path does not exist.
std::uint64_t FileSizeOf(const std::string& path);
// Creates one directory level; false when it could not (it may exist already).
bool MakeDirectory(const std::string& path);
// Copies source to target, replacing target.
bool CopyFileReplace(const std::string& source, const std::string& target);
// Renames source to target in one step, replacing target.
bool RenameReplace(const std::string& source, const std::string& target);
bool DeleteFileAt(const std::string& path);
// Cuts a file to size bytes; false when it could not.
bool TruncateFile(const std::string& path, std::uint64_t size);
// True when both paths exist and name the same file (links and other
// spellings of a path included).
bool SameFile(const std::string& a, const std::string& b);
// Where the library's own files go until the host names a directory
// ("Temp Directory", "Log Directory"): c:\temp on Windows, /tmp elsewhere.
const char* DefaultFilesDirectory();
// ---- error words ------------------------------------------------------------------
// The error code of the last failed system call of this thread (errno on
// POSIX, GetLastError() on Windows).
std::uint32_t LastSystemError();
// A system error code in words ("no such device"), for messages.
std::string SystemErrorText(std::uint32_t code);
// The reason of the last failed C library file call (fopen, fwrite, ...) of
// this thread in words.
std::string FileErrorText();

// An environment variable, or empty.
std::string GetEnv(const char* name);

}  // namespace qmx::platform
