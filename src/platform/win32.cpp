// Win32 implementation of the platform interface.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace qmx::platform {

// ---- serial ---------------------------------------------------------------------
namespace {

// A port handle points to this record: the system handle and the read wait
// currently set on it, so that time-outs are changed only when they differ.
struct WinPort {
  HANDLE handle;
  DWORD readWait;
  bool holdsTimerPeriod;  // released at close
};

WinPort* AsPort(PortHandle port) {
  return port == kInvalidPort ? nullptr : reinterpret_cast<WinPort*>(port);
}

// The longest single wait of a read; SerialRead waits longer in slices.
constexpr DWORD kReadSliceMs = 5;

// The system timer at a 1 ms period while a port is open: read time-outs and
// sleeps otherwise end on the 15.6 ms tick, far beyond the line's 1.75 ms
// gap. winmm is loaded when first needed, so the DLL imports only kernel32.
using TimePeriodCall = UINT(WINAPI*)(UINT);
struct TimePeriodCalls {
  TimePeriodCall begin = nullptr;
  TimePeriodCall end = nullptr;
};
TimePeriodCalls LoadTimePeriodCalls() {
  TimePeriodCalls calls;
  if (HMODULE winmm = LoadLibraryA("winmm.dll")) {
    calls.begin = reinterpret_cast<TimePeriodCall>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
    calls.end = reinterpret_cast<TimePeriodCall>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")));
  }
  return calls;
}
const TimePeriodCalls& TimePeriod() {
  static const TimePeriodCalls calls = LoadTimePeriodCalls();
  return calls;
}
volatile LONG g_timerPeriodHolds = 0;

// True when the period was granted (TIMERR_NOERROR); each grant is ended once.
bool HoldTimerPeriod() {
  if (!TimePeriod().begin || TimePeriod().begin(1) != 0) return false;
  InterlockedIncrement(&g_timerPeriodHolds);
  return true;
}

void ReleaseTimerPeriod() {
  if (TimePeriod().end) TimePeriod().end(1);
  InterlockedDecrement(&g_timerPeriodHolds);
}

// ReadFile returns at once with what is buffered, or waits up to waitMs for
// the first byte when nothing is (MAXDWORD interval and multiplier).
void SetReadWait(WinPort* port, DWORD waitMs) {
  COMMTIMEOUTS timeouts{};
  if (waitMs == 0) {
    timeouts.ReadIntervalTimeout = MAXDWORD;
  } else {
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = waitMs;
  }
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  SetCommTimeouts(port->handle, &timeouts);
  port->readWait = waitMs;
}

}  // namespace

SerialOpenResult SerialOpen(unsigned comNumber, std::uint32_t baud) {
  std::string name = SerialDeviceName(comNumber);
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return {kInvalidPort, static_cast<std::uint32_t>(GetLastError())};
  }
  // A handle without a serial state is no serial port (a device or file
  // behind the name, or a COM name without a line): it does not count as open.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return {kInvalidPort, static_cast<std::uint32_t>(error)};
  }
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(handle, &dcb)) {
    // A line that cannot carry parity (a pseudo-terminal behind Wine) still
    // works without it; a port that refuses the baud rate or the rest of the
    // settings does not.
    const DWORD error = GetLastError();
    dcb.Parity = NOPARITY;
    dcb.fParity = FALSE;
    if (!SetCommState(handle, &dcb)) {
      CloseHandle(handle);
      return {kInvalidPort, static_cast<std::uint32_t>(error)};
    }
  }
  SetupComm(handle, 512, 512);
  auto* port = new WinPort{handle, MAXDWORD, false};
  SetReadWait(port, 0);
  port->holdsTimerPeriod = HoldTimerPeriod();
  return {reinterpret_cast<PortHandle>(port), 0};
}

namespace {

// Whether a failed ReadFile or WriteFile means the port is gone for good:
// a USB adapter that is unplugged fails its handle with ERROR_BAD_COMMAND or
// ERROR_ACCESS_DENIED (ERROR_DEVICE_REMOVED and ERROR_GEN_FAILURE on some
// drivers). ERROR_OPERATION_ABORTED is also what a purge of a pending
// transfer gives; it counts only when the port no longer answers
// ClearCommError, as after a removal.
bool IsPortGone(WinPort* port, DWORD error) {
  switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
      return true;
    case ERROR_OPERATION_ABORTED: {
      DWORD errors = 0;
      COMSTAT status{};
      return ClearCommError(port->handle, &errors, &status) == 0;
    }
    default:
      return false;
  }
}

// Records a failed transfer's error as the line's when it is final.
bool FailedForGood(WinPort* port, std::uint32_t* lineError) {
  const DWORD error = GetLastError();
  if (!IsPortGone(port, error)) {
    // With the default abort-on-error off this is rare; the flags are
    // cleared so that the next transfer is not refused.
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(port->handle, &errors, &status);
    return false;
  }
  if (lineError) *lineError = error == 0 ? ERROR_GEN_FAILURE : error;
  return true;
}

}  // namespace

long SerialWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count,
                 std::uint32_t* lineError) {
  WinPort* p = AsPort(port);
  if (!p) return -1;
  DWORD written = 0;
  if (!WriteFile(p->handle, bytes, static_cast<DWORD>(count), &written, nullptr)) {
    FailedForGood(p, lineError);
    return -1;
  }
  return static_cast<long>(written);
}

std::size_t SerialRead(PortHandle port, std::uint8_t* buffer, std::size_t capacity, unsigned waitMs,
                       std::uint32_t* lineError) {
  return SerialReadMicroseconds(port, buffer, capacity, static_cast<std::uint64_t>(waitMs) * 1000u,
                                lineError);
}

std::size_t SerialReadMicroseconds(PortHandle port, std::uint8_t* buffer, std::size_t capacity,
                                   std::uint64_t waitUs, std::uint32_t* lineError) {
  WinPort* p = AsPort(port);
  if (!p) return 0;
  if (capacity == 0) {
    if (SerialLineDead(port, lineError)) return 0;
    SleepMicroseconds(waitUs);
    return 0;
  }
  // The wait goes in slices: not every serial driver (Wine's among them)
  // ends a read with a long total time-out when the first bytes come, and an
  // answer must not wait for the end of its time-out. Slices are whole
  // milliseconds, the last one rounded up.
  const std::uint64_t end = MonotonicMicroseconds() + waitUs;
  for (;;) {
    const std::uint64_t now = MonotonicMicroseconds();
    const std::uint64_t leftUs = now >= end ? 0 : end - now;
    const DWORD left = static_cast<DWORD>((leftUs + 999u) / 1000u);
    const DWORD slice = left < kReadSliceMs ? left : kReadSliceMs;
    if (p->readWait != slice) SetReadWait(p, slice);
    DWORD got = 0;
    if (!ReadFile(p->handle, buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
      if (FailedForGood(p, lineError)) return 0;
      Sleep(slice);  // a failing port must not make the caller's loop spin
      return 0;
    }
    if (got > 0 || left == 0) return got;
  }
}

bool SerialLineDead(PortHandle port, std::uint32_t* lineError) {
  WinPort* p = AsPort(port);
  if (!p) return false;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(p->handle, &errors, &status)) return false;
  const DWORD error = GetLastError();
  if (lineError) *lineError = error == 0 ? ERROR_GEN_FAILURE : error;
  return true;
}

void SerialPurge(PortHandle port) {
  if (WinPort* p = AsPort(port)) {
    PurgeComm(p->handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  }
}

void SerialDiscardInput(PortHandle port) {
  if (WinPort* p = AsPort(port)) PurgeComm(p->handle, PURGE_RXCLEAR);
}

void SerialClearErrors(PortHandle port) {
  if (WinPort* p = AsPort(port)) {
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(p->handle, &errors, &status);
  }
}

void SerialClose(PortHandle port) {
  if (WinPort* p = AsPort(port)) {
    CloseHandle(p->handle);
    if (p->holdsTimerPeriod) ReleaseTimerPeriod();
    delete p;
  }
}

unsigned TimerPeriodHolds() {
  return static_cast<unsigned>(InterlockedCompareExchange(&g_timerPeriodHolds, 0, 0));
}

std::uint32_t SerialBusyError() {
  return ERROR_ACCESS_DENIED;
}

std::string SerialDeviceName(unsigned comNumber) {
  return "\\\\.\\COM" + std::to_string(comNumber);
}

// ---- threads ------------------------------------------------------------------------
struct Thread {
  HANDLE handle;
  void (*fn)(void*);
  void* arg;
  HMODULE module;  // the reference on this library that the thread holds
};

// The thread holds a reference on the module its code lives in and drops it
// as it leaves: a host that unloads the library while the thread still runs
// (without QMX_Terminate) then leaves the code in place until the thread is
// gone, instead of pulling it from under the thread.
static DWORD WINAPI ThreadTrampoline(LPVOID raw) {
  auto* thread = static_cast<Thread*>(raw);
  thread->fn(thread->arg);
  HMODULE module = thread->module;
  if (module) FreeLibraryAndExitThread(module, 0);
  return 0;
}

Thread* ThreadStart(void (*fn)(void*), void* arg) {
  auto* thread = new Thread{nullptr, fn, arg, nullptr};
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&ThreadTrampoline), &thread->module)) {
    thread->module = nullptr;
  }
  thread->handle = CreateThread(nullptr, 0, ThreadTrampoline, thread, 0, nullptr);
  if (!thread->handle) {
    if (thread->module) FreeLibrary(thread->module);
    delete thread;
    return nullptr;
  }
  return thread;
}

void ThreadJoin(Thread* thread) {
  if (!thread) return;
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(GetCurrentThreadId());
}

// ---- mutex ----------------------------------------------------------------------
struct Mutex {
  HANDLE handle;
};

Mutex* MutexCreate() {
  HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (!handle) return nullptr;
  return new Mutex{handle};
}

static_assert(kWaitForever == INFINITE);

bool MutexLock(Mutex* mutex, unsigned timeoutMs) {
  if (!mutex) return false;
  DWORD result = WaitForSingleObject(mutex->handle, timeoutMs);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void MutexUnlock(Mutex* mutex) {
  if (mutex) ReleaseMutex(mutex->handle);
}

void MutexDestroy(Mutex* mutex) {
  if (!mutex) return;
  CloseHandle(mutex->handle);
  delete mutex;
}

// ---- event ---------------------------------------------------------------------
struct Event {
  HANDLE handle;
};

Event* EventCreate() {
  HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset, not set
  if (!handle) return nullptr;
  return new Event{handle};
}

void EventSet(Event* event) {
  if (event) SetEvent(event->handle);
}

bool EventWait(Event* event, unsigned timeoutMs) {
  if (!event) return false;
  return WaitForSingleObject(event->handle, timeoutMs) == WAIT_OBJECT_0;
}

void EventDestroy(Event* event) {
  if (!event) return;
  CloseHandle(event->handle);
  delete event;
}

// ---- time -------------------------------------------------------------------------
void SleepMs(unsigned ms) {
  Sleep(ms);
}

// The performance counter, not GetTickCount64: the tick count moves in steps
// of about 16 ms, which would coarsen every time-out and the data-set cycle.
std::uint64_t MonotonicMs() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);  // never fails from Windows XP on
    return static_cast<std::uint64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto count = static_cast<std::uint64_t>(now.QuadPart);
  // In two parts, so that count * 1000 cannot overflow.
  return count / frequency * 1000 + count % frequency * 1000 / frequency;
}

std::uint64_t MonotonicMicroseconds() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto count = static_cast<std::uint64_t>(now.QuadPart);
  return count / frequency * 1000000u + count % frequency * 1000000u / frequency;
}

void SleepMicroseconds(std::uint64_t us) {
  Sleep(static_cast<DWORD>((us + 999u) / 1000u));
}

CalendarTime LocalNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

unsigned UtcMillisecond() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return now.wMilliseconds;
}

std::int64_t UnixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

static bool ToTm(std::int64_t unixSeconds, bool local, std::tm& out) {
  __time64_t instant = static_cast<__time64_t>(unixSeconds);
  return (local ? _localtime64_s(&out, &instant) : _gmtime64_s(&out, &instant)) == 0;
}

std::int32_t LocalMinusUtcSeconds(std::int64_t unixSeconds) {
  std::tm local{}, utc{};
  if (!ToTm(unixSeconds, true, local) || !ToTm(unixSeconds, false, utc)) return 0;
  // Re-read the UTC fields as if they were UTC again: the difference is the offset.
  __time64_t localAsUtc = _mkgmtime64(&local);
  __time64_t utcAsUtc = _mkgmtime64(&utc);
  return static_cast<std::int32_t>(localAsUtc - utcAsUtc);
}

CalendarTime BreakDownUtc(std::int64_t unixSeconds) {
  std::tm fields{};
  ToTm(unixSeconds, false, fields);
  return {static_cast<unsigned>(fields.tm_year + 1900),
          static_cast<unsigned>(fields.tm_mon + 1),
          static_cast<unsigned>(fields.tm_mday),
          static_cast<unsigned>(fields.tm_hour),
          static_cast<unsigned>(fields.tm_min),
          static_cast<unsigned>(fields.tm_sec),
          0};
}

std::int64_t MakeLocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(_mktime64(&fields));
}

// ---- files ----------------------------------------------------------------------------
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  if (last == '\\' || last == '/') return directory + name;
  return directory + kPathSeparator + name;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::uint64_t FileSizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool TruncateFile(const std::string& path, std::uint64_t size) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(size);
  const bool cut = SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return cut;
}

bool MakeDirectory(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

bool CopyFileReplace(const std::string& source, const std::string& target) {
  return CopyFileA(source.c_str(), target.c_str(), FALSE) != 0;
}

bool RenameReplace(const std::string& source, const std::string& target) {
  return MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool DeleteFileAt(const std::string& path) {
  return DeleteFileA(path.c_str()) != 0;
}

static bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return ok;
}

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  if (!FileIdentity(a, first) || !FileIdentity(b, second)) return false;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

const char* DefaultFilesDirectory() {
  return "c:\\temp";
}

std::uint32_t LastSystemError() {
  return static_cast<std::uint32_t>(GetLastError());
}

std::string SystemErrorText(std::uint32_t code) {
  char buffer[256] = {};
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  if (length == 0) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            code, 0, buffer, sizeof buffer, nullptr);
  }
  std::string words(buffer, length);
  // The system's texts end in ".\r\n".
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                            words.back() == ' ')) {
    words.pop_back();
  }
  if (words.empty()) words = "error " + std::to_string(code);
  if (words[0] >= 'A' && words[0] <= 'Z' &&
      (words.size() < 2 || (words[1] >= 'a' && words[1] <= 'z')))
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return words;
}

std::string FileErrorText() {
  const int code = errno;
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, code) != 0 || buffer[0] == '\0') {
    return "error " + std::to_string(code);
  }
  std::string words = buffer;
  if (words[0] >= 'A' && words[0] <= 'Z' &&
      (words.size() < 2 || (words[1] >= 'a' && words[1] <= 'z')))
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return words;
}

std::string GetEnv(const char* name) {
  char buffer[1024];
  DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return std::string();
  return std::string(buffer, length);
}

}  // namespace qmx::platform
