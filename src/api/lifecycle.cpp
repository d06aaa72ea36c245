// Connection lifecycle: the one-time start-up, opening and closing the port,
// the final shut-down, and the computer's clock.
#include "api/lifecycle.h"

#include <cstdio>
#include <cstring>

#include "api/report.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"
#include "qmxlib.h"
#include "vars/var_requests.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace qmx {
namespace {

// Two host threads opening at once start up once.
platform::Mutex* StartMutex() {
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}
std::atomic<bool> g_started{false};  // cleared by QMX_Terminate
char g_localTimeText[20] = {};

// A failed QMX_Open: no port is current, and QMX_GetLastError and
// QMX_GetErrorText tell why (the driver has told the reason of a port that
// would not open).
std::int32_t OpenFailed() {
  Library().currentPort = 0;
  LastStatus() = kStatusPortClosed;
  return 0;
}

// QMX_Open. A null port text is refused after the reset, as a bad one is:
// whatever ran is stopped either way.
std::int32_t OpenConnection(const char* spec) {
  LibraryState& library = Library();
  JobRecord& job = Job();
  // A job still running is cancelled as QMX_AbortFileTransfer does it: the
  // recording closed, the ring emptied, the log (which supervision and data
  // sets switch off) back on. Merely storing state 0 would leave all three.
  if (job.state.load(std::memory_order_acquire) != kJobIdle) AbortJob();
  library.linkUp = 0;
  ResetJob();
  EnsureStarted();
  ResetLinkStatistics();    // counted since this open
  ForgetListReadSupport();  // the controller on this port shows it anew

  if (!spec) {
    SetErrorText("QMX_Open: null pointer");
    return OpenFailed();
  }
  // The port text becomes setting "Serial Port"; one that does not fit
  // it is refused rather than stored cut.
  if (std::strlen(spec) >= kSerialPortCapacity) {
    LogLine(kLogError, "Port text longer than %u characters refused",
            static_cast<unsigned>(kSerialPortCapacity - 1));
    SetErrorText("Port text: over %u characters", static_cast<unsigned>(kSerialPortCapacity - 1));
    return OpenFailed();
  }
  std::uint16_t port = OpenPort(spec);  // says why in the error text when it fails
  library.currentPort = port;
  if (port == 0) return OpenFailed();
  library.pingTicks = 7;
  library.linkHoldTicks = 0;
  SetSerialPortText(spec);
  if (const char* at = std::strchr(spec, '@')) {
    Settings().deviceAddr = static_cast<std::uint16_t>(ParseUnsigned(at + 1) & 0xFFFF);
  }
  return 1;
}

// QMX_Terminate: the worker stopped, the port closed, the lock and the log
// file gone; the next QMX_Open starts afresh.
void ShutDown() {
  LibraryState& library = Library();
  platform::TimedLock guard(StartMutex(), platform::kWaitForever);
  library.terminateFlag = 1;
  // The worker must be out of its loop (and any exchange) before the lock
  // goes: the join wakes it and returns as soon as it has left, which is at
  // most the end of the exchange it is in.
  JoinWorker();
  CloseCurrentPort();
  DestroyTransactionLock();
  g_started = false;
  // Last, so that no line written above leaves the file open.
  CloseLogFile();
}

// QMX_Close. No pause: the close waits for an exchange under way (the lock),
// and the worker, woken, sees the port gone at once.
void CloseConnection() {
  CloseCurrentPort();
  WakeWorker();
}

void FormatLocalTime(char* out) {
  platform::CalendarTime now = platform::LocalNow();
  std::snprintf(out, sizeof g_localTimeText, "%04u-%02u-%02u %02u:%02u:%02u", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
}

}  // namespace

void EnsureStarted() {
  platform::TimedLock guard(StartMutex(), platform::kWaitForever);
  LibraryState& library = Library();
  // Start-up runs once until QMX_Terminate, also when the worker could not start.
  if (library.workerThreadId.load() != 0 || g_started.load()) return;
  // After QMX_Terminate the library starts afresh: the new worker must run.
  library.terminateFlag = 0;

  std::int32_t offset = platform::LocalMinusUtcSeconds(platform::UnixNow());
  library.timeOffset = offset;
  LogLine(kLogInfo, "Date/Time Offset=%d", offset);
  ApplyDefaults();
  CreateTransactionLock();
  SetJobActiveProbe(&JobActive);
  const std::string temp = TempDirectory();
  if (!temp.empty() && !platform::PathExists(temp)) platform::MakeDirectory(temp);
  StartWorker();  // a worker that cannot start leaves the library without one
  g_started = true;
}

}  // namespace qmx

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_Open(const char* spec) {
  BeginExport();
  return OpenConnection(spec);
}

extern "C" int32_t QMX_CALL QMX_Close(void) {
  BeginExport();
  CloseConnection();
  return 1;
}

extern "C" int32_t QMX_CALL QMX_Terminate(void) {
  BeginExport();
  ShutDown();
  return 1;
}

extern "C" int32_t QMX_CALL QMX_GetLocalTime(char* text) {
  BeginExport();
  // The one export that takes a null pointer: it then writes nothing of use.
  FormatLocalTime(text ? text : g_localTimeText);
  return 1;
}

extern "C" int32_t QMX_CALL QMX_GetUtcTime(int32_t) {
  BeginExportWithoutDefaults();
  return 0;
}
