// Every exchange with the controller is one call of Transact.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace qmx {

// Request codes: Modbus function code in the high byte, sub-function in the low byte.
enum RequestCode : std::uint16_t {
  kReadDeviceIdentification = 0x2B0E,
  kReadVariable = 0x4101,
  kReadVariableList = 0x4104,
  kWriteVariable = 0x4201,
  kExecuteFunction = 0x4401,
  kFileWriteBlock = 0x4802,
  kFileControl = 0x4804,
  kReboot = 0x6406,
  kAcknowledgeAlarm = 0x6407,
  kAcknowledgeAllAlarms = 0x6409,
  kDeleteAllAlarms = 0x640A,
  kReadClock = 0x640B,
  kWriteClock = 0x640C,
  kReadPendingAlarms = 0x6503,
  kReadHistoricalAlarms = 0x6504,
  kTunnelFileOpen = 0xFF01,
  kTunnelFileBlock = 0xFF02,
  kTunnelFileClose = 0xFF03,
  kTunnelWriteRegisters = 0xFF04,
};

enum Status : std::uint16_t {
  kStatusOk = 0,
  kStatusNoAnswer = 0x80FF,     // nothing valid within the time-out (after the retries)
  kStatusPortClosed = 0x80FE,   // no port is open; nothing was sent
  kStatusLockTimeout = 0x80FD,  // TransactionLock not obtained within 10 000 ms; nothing sent
  // The request was refused before sending: it would not fit the 256-byte
  // frame (or a 0x640C text is not a whole date and time).
  kStatusRequestTooLong = 0x80FC,
  kStatusBadDate = 0x80FB,  // a clock text without all six numbers; nothing was sent
  kStatusException = 0x8000,  // plus the exception code
};

inline constexpr std::size_t kFrameCapacity = 256;

struct AnswerFrame {
  std::array<std::uint8_t, kFrameCapacity> bytes{};
  std::uint16_t length = 0;
};

// Sends one request and waits for its answer (with retries), applies the
// answer's effects and returns 1 for a valid, non-exception answer; the
// outcome is in LastStatus. 0x2B0E is sent once, every other code up to three
// times. The response time-out is "Long Response Timeout" while a job runs,
// else "Max Response Timeout". For 0x640B data receives the clock text (20
// bytes); for 0x4101/0x4104/0x4201 ApplyVariableAnswer runs under the lock.
// When answerCopy is given, it receives this transaction's answer, copied
// under the lock, so that later transactions of other threads cannot change
// it (the exception answer for an exception, length 0 for no answer).
std::int32_t Transact(const char* logText, std::uint16_t code, std::uint16_t param,
                      std::uint16_t count, void* data, AnswerFrame* answerCopy = nullptr);

// The status of the last transaction (read and cleared by QMX_GetLastError).
std::atomic<std::uint16_t>& LastStatus();

// The answer of the last successful transaction of any thread (copied under
// the lock; do not call while holding it). A caller that needs its own
// answer passes answerCopy to Transact instead.
AnswerFrame LastAnswerCopy();

// TransactionLock, for the few operations outside Transact that must not
// interleave with an exchange (table commands, closing the port). Waits at
// most timeoutMs; false when the lock was not obtained or does not exist yet.
bool AcquireTransactionLock(unsigned timeoutMs = 10000);
void ReleaseTransactionLock();
// Whether start-up has created the lock (and QMX_Terminate not yet destroyed it).
bool TransactionLockExists();
// Start-up makes the lock (again, after QMX_Terminate); QMX_Terminate destroys
// it once it has obtained it, so no exchange is under way at that moment.
void CreateTransactionLock();
void DestroyTransactionLock();

}  // namespace qmx
