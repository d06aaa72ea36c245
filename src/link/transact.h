// Every exchange with the controller is one call of Transact.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "link/frames.h"
#include "link/link.h"

namespace qmx {

struct AnswerFrame {
  std::array<std::uint8_t, kFrameCapacity> bytes{};
  std::uint16_t length = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

// The outcome of one Transact: its status and, for a valid answer (an
// exception included), the answer; length 0 when none came.
struct TransactResult : ExchangeOutcome {
  AnswerFrame answer;
};

// Work on a successful answer that must happen before the next exchange
// (storing variable values): called under TransactionLock with the request
// and the answer, both whole frames. Refers to a callable that outlives the call.
class AnswerHandler {
 public:
  AnswerHandler() = default;
  template <class F>
  AnswerHandler(F&& handler)  // NOLINT: made from any callable
      : self_(const_cast<void*>(static_cast<const void*>(&handler))),
        call_([](void* self, std::span<const std::uint8_t> request,
                 std::span<const std::uint8_t> answer) {
          (*static_cast<std::remove_reference_t<F>*>(self))(request, answer);
        }) {}
  explicit operator bool() const { return call_ != nullptr; }
  void operator()(std::span<const std::uint8_t> request,
                  std::span<const std::uint8_t> answer) const {
    call_(self_, request, answer);
  }

 private:
  void* self_ = nullptr;
  void (*call_)(void*, std::span<const std::uint8_t>, std::span<const std::uint8_t>) = nullptr;
};

// The frame context of the device as the settings name it ("Device Addr",
// "Device Id"), the library's time offset and the time-out choice; the
// file-transfer fields are left empty for the caller to fill in.
FrameContext DeviceFrameContext(ResponseTimeout timeout);
// The time-out a host thread's exchange uses: long while the worker runs a
// job (the worker tells through SetJobActiveProbe), else the normal one.
ResponseTimeout HostResponseTimeout();
void SetJobActiveProbe(bool (*probe)());

// Sends one request and waits for its answer, with retries: 0x2B0E is sent
// once, every other code up to three times; an exception is not retried.
// context gives the frame's addresses, clock offset, transfer fields and the
// time-out ("Long Response Timeout" or "Max Response Timeout"). data is, by
// code, the payload bytes, the encoded ValueRecord of 0x4201 or the clock
// text of 0x640C. An answer is taken only when it answers this request (see
// AnswerMatches; setting "Match Answers"); frames answering another request
// are discarded without ending the wait. onAnswer runs for a successful
// answer before the lock is released. Statuses are returned, never stored.
TransactResult Transact(const FrameContext& context, const char* logText, std::uint16_t code,
                        std::uint16_t param, std::uint16_t count, const void* data,
                        AnswerHandler onAnswer = {});

// The answer of the last successful transaction of any thread (copied under
// the lock; do not call while holding it).
AnswerFrame LastAnswerCopy();

// How long an exchange waits for TransactionLock: 10 000 ms. Only tests
// change it (they shorten it to see a lock time-out in a fraction of a second).
unsigned TransactionLockWaitMs();
void SetTransactionLockWaitForTests(unsigned ms);

// TransactionLock, for the few operations outside Transact that must not
// interleave with an exchange (table commands, closing the port). Waits at
// most timeoutMs; false when the lock was not obtained or does not exist yet.
// While a closing or shut-down thread waits for it (AcquireTransactionLockFirst),
// other callers hold back, so that it gets the line at the next exchange's end.
bool AcquireTransactionLock(unsigned timeoutMs = TransactionLockWaitMs());
// The same ahead of every other waiting thread: closing the port and the
// shut-down take the line at the next exchange boundary instead of waiting
// behind threads that exchange back to back.
bool AcquireTransactionLockFirst(unsigned timeoutMs = TransactionLockWaitMs());
void ReleaseTransactionLock();
// Whether start-up has created the lock (and QMX_Terminate not yet destroyed it).
bool TransactionLockExists();
// Start-up makes the lock (again, after QMX_Terminate); QMX_Terminate destroys
// it once it has obtained it, so no exchange is under way at that moment.
void CreateTransactionLock();
void DestroyTransactionLock();

// Closes the current port (if any) under TransactionLock, taken ahead of
// other waiting threads, so that no exchange loses its port half-way. When the lock is not obtained
// in time the port is closed anyway, with a warning: the host asked for it and must get it back.
void CloseCurrentPort();

}  // namespace qmx
