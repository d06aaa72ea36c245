#include "link/transact.h"

#include <algorithm>
#include <chrono>

#include "core/changes.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/wake.h"
#include "link/frames.h"
#include "link/link_statistics.h"
#include "link/serial_driver.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

constexpr unsigned kLockWaitMs = 10000;
// The wait actually used: kLockWaitMs unless a test has shortened it.
std::atomic<unsigned> g_lockWaitMs{kLockWaitMs};

// The frame buffers and LastAnswer belong to whoever holds TransactionLock.
struct TransactionBuffers {
  RequestFrame request;
  AnswerFrame answer;
  AnswerFrame lastAnswer;
};

TransactionBuffers g_buffers;

// TransactionLock. The mutex object, once made, lives as long as the
// process: "destroying" the lock only marks it absent, so a thread still
// waiting for it when QMX_Terminate runs never touches freed memory.
std::atomic<platform::Mutex*> g_mutex{nullptr};
std::atomic<bool> g_lockExists{false};

std::atomic<bool (*)()> g_jobActive{nullptr};

// Threads waiting for the lock ahead of the others (closing, shutting down).
std::atomic<std::uint32_t> g_firstWaiters{0};
// How often a held-back caller looks whether the line is still claimed.
constexpr unsigned kHoldBackSliceMs = 1;

platform::Event* LineClaimedEvent() {
  static platform::Event* const event = platform::EventCreate();
  return event;
}

// An ordinary caller waits while a thread claims the line first; false when
// timeoutMs passed meanwhile (the claim never lasts longer than one exchange
// and the claimant's own short hold).
bool HoldBackForFirstWaiters(unsigned timeoutMs) {
  if (g_firstWaiters.load() == 0) return true;
  const std::uint64_t deadline = platform::MonotonicMs() + timeoutMs;
  while (g_firstWaiters.load() != 0) {
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return false;
    platform::EventWait(LineClaimedEvent(), static_cast<unsigned>(std::min<std::uint64_t>(
                                                deadline - now, kHoldBackSliceMs)));
  }
  return true;
}

// Threads waiting for the lock, and which thread held it last: the mutex is
// not fair, so a thread that exchanges back to back would take it again at
// once, and another one (the worker between its batches, which a list edit
// waits for) could wait for as long as that goes on.
// Long enough for a waiting thread to wake and take the lock.
constexpr std::uint64_t kTurnPauseUs = 500;
std::atomic<int> g_lockWaiters{0};
std::atomic<const void*> g_lastHolder{nullptr};

const void* ThisThread() {
  static thread_local const char token = 0;
  return &token;
}

bool LockMutex(platform::Mutex* mutex, unsigned timeoutMs) {
  // The last holder lets a waiting thread go first, once.
  if (timeoutMs > 0 && g_lockWaiters.load() > 0 && g_lastHolder.load() == ThisThread()) {
    platform::SleepMicroseconds(kTurnPauseUs);
  }
  // A host thread that has to wait is counted, so that the worker lets it go
  // first at its next batch boundary instead of taking the lock again.
  bool got = platform::MutexLock(mutex, 0);
  if (!got && timeoutMs > 0) {
    const bool host = !OnWorkerThread();
    if (host) HostLineWaitBegins();
    g_lockWaiters.fetch_add(1);
    got = platform::MutexLock(mutex, timeoutMs);
    g_lockWaiters.fetch_sub(1);
    if (host) HostLineWaitEnds();
  }
  if (!got) return false;
  g_lastHolder.store(ThisThread());
  if (!g_lockExists.load()) {  // destroyed while this thread waited
    platform::MutexUnlock(mutex);
    return false;
  }
  return true;
}

// What the driver's judge needs: the request awaited and whether ids count.
struct JudgeContext {
  std::span<const std::uint8_t> request;
  bool matchIds = true;
};

AnswerScanResult JudgeAnswer(const void* context, std::span<const std::uint8_t> bytes,
                             bool lineSilent) {
  const auto* judge = static_cast<const JudgeContext*>(context);
  return ScanAnswer(judge->request, bytes, lineSilent, judge->matchIds);
}

// Holds TransactionLock for a scope.
platform::TimedLock HoldTransactionLock() {
  const bool held = AcquireTransactionLock(g_lockWaitMs.load());
  return platform::TimedLock::Adopt(g_mutex.load(), held);
}

}  // namespace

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
  bool held = AcquireTransactionLockFirst(g_lockWaitMs.load());
  g_lockExists = false;
  if (held) platform::MutexUnlock(g_mutex.load());
}

bool AcquireTransactionLock(unsigned timeoutMs) {
  platform::Mutex* mutex = g_mutex.load();
  if (!mutex || !g_lockExists.load()) return false;
  if (!HoldBackForFirstWaiters(timeoutMs)) return false;
  return LockMutex(mutex, timeoutMs);
}

bool AcquireTransactionLockFirst(unsigned timeoutMs) {
  platform::Mutex* mutex = g_mutex.load();
  if (!mutex || !g_lockExists.load()) return false;
  g_firstWaiters.fetch_add(1);
  const bool got = LockMutex(mutex, timeoutMs);
  g_firstWaiters.fetch_sub(1);
  platform::EventSet(LineClaimedEvent());
  return got;
}

bool TransactionLockExists() {
  return g_mutex.load() && g_lockExists.load();
}

unsigned TransactionLockWaitMs() {
  return g_lockWaitMs.load();
}

void SetTransactionLockWaitForTests(unsigned ms) {
  g_lockWaitMs.store(ms);
}

void ReleaseTransactionLock() {
  platform::MutexUnlock(g_mutex.load());
}

void CloseCurrentPort() {
  std::atomic<std::uint16_t>& current = Library().currentPort;
  const std::uint16_t port = current.load();
  if (port == 0) return;
  const bool held = AcquireTransactionLockFirst(g_lockWaitMs.load());
  if (!held) LogLine(kLogWarning, "COM%u: closed without the transaction lock", port);
  current.store(0);
  ClosePort(port);
  if (held) ReleaseTransactionLock();
}

AnswerFrame LastAnswerCopy() {
  auto lock = HoldTransactionLock();
  if (!lock.held()) return {};
  return g_buffers.lastAnswer;
}

FrameContext DeviceFrameContext(ResponseTimeout timeout) {
  SettingsRecord& settings = Settings();
  FrameContext context;
  context.timeout = timeout;
  context.deviceAddr = static_cast<std::uint8_t>(settings.deviceAddr.load() & 0xFF);
  context.deviceId = static_cast<std::uint8_t>(settings.deviceId.load() & 0xFF);
  context.timeOffset = Library().timeOffset.load();
  context.now = platform::UnixNow();
  return context;
}

void SetJobActiveProbe(bool (*probe)()) {
  g_jobActive.store(probe);
}

ResponseTimeout HostResponseTimeout() {
  bool (*probe)() = g_jobActive.load();
  return probe && probe() ? ResponseTimeout::kLong : ResponseTimeout::kNormal;
}

TransactResult Transact(const FrameContext& context, const char* logText, std::uint16_t code,
                        std::uint16_t param, std::uint16_t count, const void* data,
                        AnswerHandler onAnswer) {
  TransactResult result;
  result.code = code;
  result.address = context.deviceAddr;
  LibraryState& library = Library();
  // Once the shut-down has begun no exchange starts: the worker and the
  // port are about to go.
  if (library.currentPort.load() == 0 || library.terminateFlag.load() != 0) {
    result.status = kStatusPortClosed;
    return result;
  }
  auto lock = HoldTransactionLock();
  if (!lock.held()) {
    result.status = kStatusLockTimeout;
    LogLine(kLogError, "Request 0x%04X: transaction lock not obtained within %u ms",
            static_cast<unsigned>(code), g_lockWaitMs.load());
    return result;
  }
  // The port may have been closed while this call waited for the lock.
  std::uint16_t port = library.currentPort.load();
  if (port == 0) {
    result.status = kStatusPortClosed;
    return result;
  }
  result.port = port;
  if (logText) LogLine(kLogDebug, "%s", logText);

  SettingsRecord& settings = Settings();
  TransactionBuffers& buffers = g_buffers;
  std::uint16_t status = kStatusNoAnswer;
  std::uint16_t discarded = 0;
  std::uint64_t roundTripUs = 0;
  FrameContext frameContext = context;
  const int attempts = code == kReadDeviceIdentification ? 1 : 3;
  CountExchange();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Built anew for every attempt: 0x640C carries the time of its attempt.
    frameContext.now = platform::UnixNow();
    BuildResult built = BuildRequest(frameContext, code, param, count, data, buffers.request);
    if (built != BuildResult::kOk) {
      LogLine(kLogError, "Request 0x%04X refused: %s", static_cast<unsigned>(code),
              built == BuildResult::kTooLong ? "it does not fit the 256-byte frame"
                                             : "the date and time text is not complete");
      result.status = kStatusRequestTooLong;
      return result;
    }
    ++result.attempts;
    std::uint16_t timeout = context.timeout == ResponseTimeout::kLong
                                ? settings.longResponseTimeout.load()
                                : settings.maxResponseTimeout.load();
    JudgeContext judgeContext{buffers.request.view(), settings.matchAnswers.load() != 0};
    AnswerJudge judge;
    judge.scan = JudgeAnswer;
    judge.context = &judgeContext;
    judge.localEcho = settings.localEcho.load() != 0;
    judge.answerMayRepeatRequest = AnswerMayRepeatRequest(buffers.request.view());
    judge.attempt = static_cast<std::uint16_t>(attempt + 1);
    judge.repeatsLastRequest = attempt > 0;
    const auto sent = std::chrono::steady_clock::now();
    ExchangeFrame(port, buffers.request.bytes.data(), buffers.request.length,
                  buffers.answer.bytes.data(), &buffers.answer.length, kFrameCapacity, timeout,
                  &judge);
    roundTripUs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - sent)
                                                 .count());
    discarded = static_cast<std::uint16_t>(discarded + judge.discarded);
    status = AnswerStatus(buffers.request.view(), buffers.answer.view());
    AttemptEnd end = AttemptEnd::kAnswer;
    if (buffers.answer.length == 0) {
      end = judge.bytesCame ? AttemptEnd::kBadFrame : AttemptEnd::kTimeout;
    } else if (buffers.answer.bytes[0] != buffers.request.bytes[0]) {
      end = AttemptEnd::kWrongAddress;
    } else if (status == kStatusNoAnswer) {
      end = AttemptEnd::kBadFrame;  // the exception code 0xFF counts as no answer
    }
    CountAttempt(end, judge.discarded);
    CountEchoes(static_cast<std::uint16_t>(judge.echoes + judge.lateEchoes));
    if (status != kStatusNoAnswer) break;  // an exception is not retried
  }
  if (discarded > 0) LogLine(kLogWarning, "discarded an answer to another request");

  result.status = status;
  if (status == kStatusNoAnswer) {
    result.lineLost = PortLineDead(port);
    result.lineError = PortLineDeadError(port);
    return result;
  }
  result.answer = buffers.answer;
  CountRoundTrip(roundTripUs);
  if (status != kStatusOk) {
    CountException(static_cast<std::uint8_t>(status & 0xFF));
    return result;
  }
  buffers.lastAnswer = buffers.answer;
  if (onAnswer) onAnswer(buffers.request.view(), buffers.answer.view());
  if (library.linkUp.exchange(1) != 1) SignalChange(kChangeLink);
  library.linkHoldTicks =
      static_cast<std::uint16_t>((2u * settings.pollPeriod.load() + 1000u) / 200u);
  return result;
}

}  // namespace qmx
