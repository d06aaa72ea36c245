// Connection lifecycle: the one-time start-up, opening and closing the port,
// the final shut-down, and three small exports.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/serial_driver.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "qmxlib.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace qmx {
namespace {

std::mutex g_startMutex;             // two host threads opening at once start up once
std::atomic<bool> g_started{false};  // cleared by QMX_Terminate
char g_localTimeText[20] = {};

// Closes the current port under TransactionLock, so that no exchange loses
// its port half-way. When the lock is not obtained in time the port is
// closed anyway: the host asked for it and must get its port back.
void CloseCurrentPort() {
  LibraryState& library = Library();
  std::uint16_t port = library.currentPort.load();
  if (port == 0) return;
  bool held = AcquireTransactionLock(10000);
  if (!held) LogLine(kLogWarning, "COM%u: closed without the transaction lock", port);
  library.currentPort = 0;
  ClosePort(port);
  if (held) ReleaseTransactionLock();
}

}  // namespace

void EnsureStarted() {
  std::lock_guard<std::mutex> guard(g_startMutex);
  LibraryState& library = Library();
  // Start-up runs once until QMX_Terminate, also when the worker could not start.
  if (library.workerThreadId.load() != 0 || g_started.load()) return;

  std::int32_t offset = platform::LocalMinusUtcSeconds(platform::UnixNow());
  library.timeOffset = offset;
  LogLine(kLogInfo, "Date/Time Offset=%d", offset);
  ApplyDefaults();
  CreateTransactionLock();
  const char* temp = Settings().tempDirectory;
  if (temp[0] != '\0' && !platform::PathExists(temp)) platform::MakeDirectory(temp);
  StartWorker();  // a worker that cannot start leaves the library without one
  g_started = true;
}

}  // namespace qmx

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_Open(const char* spec) {
  LibraryState& library = Library();
  JobRecord& job = Job();
  // A job still running is cancelled as QMX_AbortFileTransfer does it: the
  // recording closed, the ring emptied, the log (which supervision and data
  // sets switch off) back on. Merely storing state 0 would leave all three.
  if (job.state.load(std::memory_order_acquire) != kJobIdle) {
    Settings().enableLog.store(1);
    CancelJob();
  }
  library.linkUp = 0;
  ResetJob();
  EnsureStarted();

  // The port text becomes setting "Serial Port"; one that does not fit
  // it is refused rather than stored cut.
  if (!spec) {
    library.currentPort = 0;
    return 0;
  }
  if (std::strlen(spec) >= kSerialPortCapacity) {
    library.currentPort = 0;
    LogLine(kLogError, "Port text longer than %u characters refused",
            static_cast<unsigned>(kSerialPortCapacity - 1));
    return 0;
  }
  std::uint16_t port = OpenPort(spec);
  library.currentPort = port;
  if (port == 0) return 0;
  library.pingTicks = 7;
  library.linkHoldTicks = 0;
  SettingsRecord& settings = Settings();
  CopyTextCut(settings.serialPort, kSerialPortCapacity, spec);
  if (const char* at = std::strchr(spec, '@')) {
    settings.deviceAddr = static_cast<std::uint16_t>(ParseUnsigned(at + 1) & 0xFFFF);
  }
  return 1;
}

extern "C" int32_t QMX_CALL QMX_Close(void) {
  // No pause: the close waits for an exchange under way (the lock), and the
  // worker, woken, sees the port gone at once.
  CloseCurrentPort();
  WakeWorker();
  return 1;
}

extern "C" int32_t QMX_CALL QMX_Terminate(void) {
  LibraryState& library = Library();
  library.terminateFlag = 1;
  // The worker must be out of its loop (and any exchange) before the lock
  // goes: the join wakes it and returns as soon as it has left, which is at
  // most the end of the exchange it is in.
  JoinWorker();
  CloseLogFile();
  CloseCurrentPort();
  DestroyTransactionLock();
  g_started = false;
  return 1;
}

extern "C" int32_t QMX_CALL QMX_GetLastError(uint16_t* status) {
  std::uint16_t last = LastStatus().exchange(0);
  if (status) *status = last;
  return 1;
}

extern "C" int32_t QMX_CALL QMX_GetLocalTime(char* text) {
  platform::CalendarTime now = platform::LocalNow();
  char* out = text ? text : g_localTimeText;
  std::snprintf(out, sizeof g_localTimeText, "%04u-%02u-%02u %02u:%02u:%02u", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
  return 1;
}

extern "C" int32_t QMX_CALL QMX_GetUtcTime(int32_t) {
  return 0;
}
