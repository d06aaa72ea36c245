#include "link/transact.h"

#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/wake.h"
#include "link/frames.h"
#include "link/serial_driver.h"
#include "platform/platform.h"
#include "vars/var_requests.h"
#include "worker/job.h"

namespace qmx {
namespace {

constexpr unsigned kLockWaitMs = 10000;

// The frame buffers and LastAnswer belong to whoever holds TransactionLock.
struct TransactionBuffers {
  RequestFrame request;
  AnswerFrame answer;
  AnswerFrame lastAnswer;
  char clockText[kClockTextSize] = {};  // 0x640B text when the caller passes no buffer
};

TransactionBuffers g_buffers;
std::atomic<std::uint16_t> g_lastStatus{0};

// TransactionLock. The mutex object, once made, lives as long as the
// process: "destroying" the lock only marks it absent, so a thread still
// waiting for it when QMX_Terminate runs never touches freed memory.
std::atomic<platform::Mutex*> g_mutex{nullptr};
std::atomic<bool> g_lockExists{false};

FrameContext ContextNow() {
  SettingsRecord& settings = Settings();
  JobRecord& job = Job();
  FrameContext context;
  context.deviceAddr = static_cast<std::uint8_t>(settings.deviceAddr.load() & 0xFF);
  context.deviceId = static_cast<std::uint8_t>(settings.deviceId.load() & 0xFF);
  context.timeOffset = Library().timeOffset.load();
  context.now = platform::UnixNow();
  context.fileId = job.fileId.load();
  context.blockCounter = job.blockCounter.load();
  context.bytesSent = job.bytesSent.load();
  context.totalSize = job.totalSize.load();
  context.remoteName = job.remoteName;
  return context;
}

// Holds TransactionLock for a scope.
class LockHold {
 public:
  LockHold() : held_(AcquireTransactionLock(kLockWaitMs)) {}
  ~LockHold() {
    if (held_) ReleaseTransactionLock();
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

std::atomic<std::uint16_t>& LastStatus() {
  return g_lastStatus;
}

void CreateTransactionLock() {
  if (!g_mutex.load()) {
    platform::Mutex* made = platform::MutexCreate();
    platform::Mutex* expected = nullptr;
    if (made && !g_mutex.compare_exchange_strong(expected, made)) platform::MutexDestroy(made);
  }
  g_lockExists = g_mutex.load() != nullptr;
}

void DestroyTransactionLock() {
  // Taken first, so that no exchange is under way when the lock goes.
  bool held = AcquireTransactionLock(kLockWaitMs);
  g_lockExists = false;
  if (held) platform::MutexUnlock(g_mutex.load());
}

bool AcquireTransactionLock(unsigned timeoutMs) {
  platform::Mutex* mutex = g_mutex.load();
  if (!mutex || !g_lockExists.load()) return false;
  // A host thread that has to wait is counted, so that the worker lets it go
  // first at its next batch boundary instead of taking the lock again.
  bool got = platform::MutexLock(mutex, 0);
  if (!got && timeoutMs > 0) {
    const bool host = !OnWorkerThread();
    if (host) HostLineWaitBegins();
    got = platform::MutexLock(mutex, timeoutMs);
    if (host) HostLineWaitEnds();
  }
  if (!got) return false;
  if (!g_lockExists.load()) {  // destroyed while this thread waited
    platform::MutexUnlock(mutex);
    return false;
  }
  return true;
}

bool TransactionLockExists() {
  return g_mutex.load() && g_lockExists.load();
}

void ReleaseTransactionLock() {
  platform::MutexUnlock(g_mutex.load());
}

AnswerFrame LastAnswerCopy() {
  LockHold lock;
  if (!lock.held()) return {};
  return g_buffers.lastAnswer;
}

std::int32_t Transact(const char* logText, std::uint16_t code, std::uint16_t param,
                      std::uint16_t count, void* data, AnswerFrame* answerCopy) {
  LibraryState& library = Library();
  if (library.currentPort.load() == 0) {
    g_lastStatus = kStatusPortClosed;
    return 0;
  }
  LockHold lock;
  if (!lock.held()) {
    g_lastStatus = kStatusLockTimeout;
    LogLine(kLogError, "Request 0x%04X: transaction lock not obtained within %u ms",
            static_cast<unsigned>(code), kLockWaitMs);
    return 0;
  }
  // The port may have been closed while this call waited for the lock.
  std::uint16_t port = library.currentPort.load();
  if (port == 0) {
    g_lastStatus = kStatusPortClosed;
    return 0;
  }
  if (logText) LogLine(kLogDebug, "%s", logText);

  SettingsRecord& settings = Settings();
  TransactionBuffers& buffers = g_buffers;
  std::uint16_t status = kStatusNoAnswer;
  g_lastStatus = status;
  const int attempts = code == kReadDeviceIdentification ? 1 : 3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Built anew for every attempt: 0x640C carries the time of its attempt.
    BuildResult built = BuildRequest(ContextNow(), code, param, count, data, buffers.request);
    if (built != BuildResult::kOk) {
      LogLine(kLogError, "Request 0x%04X refused: %s", static_cast<unsigned>(code),
              built == BuildResult::kTooLong ? "it does not fit the 256-byte frame"
                                             : "the date and time text is not complete");
      g_lastStatus = kStatusRequestTooLong;
      return 0;
    }
    std::uint16_t timeout = Job().state.load(std::memory_order_acquire) != kJobIdle
                                ? settings.longResponseTimeout.load()
                                : settings.maxResponseTimeout.load();
    ExchangeFrame(port, buffers.request.bytes.data(), buffers.request.length,
                  buffers.answer.bytes.data(), &buffers.answer.length, kFrameCapacity, timeout);
    status =
        AnswerStatus(buffers.request.view(), {buffers.answer.bytes.data(), buffers.answer.length});
    g_lastStatus = status;
    if (status != kStatusNoAnswer) break;  // an exception is not retried
  }

  if (answerCopy) {
    *answerCopy = buffers.answer;
    if (status == kStatusNoAnswer) *answerCopy = AnswerFrame{};
  }
  if (status != kStatusOk) return 0;

  buffers.lastAnswer = buffers.answer;
  std::span<const std::uint8_t> answer{buffers.answer.bytes.data(), buffers.answer.length};
  switch (code) {
    case kReadVariable:
    case kReadVariableList:
    case kWriteVariable:
      ApplyVariableAnswer(code, param, count, data, buffers.request.view(), answer);
      break;
    case kReadClock: {
      // Read from the zero-filled 256-byte buffer, so a short answer reads zeros.
      std::uint32_t value = ClockValueOfAnswer(buffers.answer.bytes);
      FormatClockText(value, data ? static_cast<char*>(data) : buffers.clockText);
      break;
    }
    default:
      break;
  }
  library.linkUp = 1;
  library.linkHoldTicks =
      static_cast<std::uint16_t>((2u * settings.pollPeriod.load() + 1000u) / 200u);
  return 1;
}

}  // namespace qmx
