// What every caller of the link needs: request codes, exchange statuses, the
// frame capacity, and the counters that code outside the exchange feeds.
#pragma once

#include <cstddef>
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
  kStatusBadDate = 0x80FB,    // a clock text without all six numbers; nothing was sent
  kStatusException = 0x8000,  // plus the exception code
};

inline constexpr std::size_t kFrameCapacity = 256;

// How an exchange ended, with what it takes to say so in words: the request,
// the unit asked, how many requests went out, and the line it went over.
struct ExchangeOutcome {
  std::uint16_t status = kStatusNoAnswer;
  std::uint16_t code = 0;       // the request code
  std::uint16_t port = 0;       // the COM number, 0 when none was open
  std::uint8_t address = 0;     // "Device Addr" of the request
  std::uint8_t attempts = 0;    // requests written
  std::uint32_t lineError = 0;  // the system's reason when the line was lost, else 0
  bool lineLost = false;        // the line died under the port (the exchange met it dead)
  bool ok() const { return status == kStatusOk; }
};

// What an operation gives back to the export that called it: its result and,
// when it exchanged (or refused before sending with a status), how the last
// exchange ended, which QMX_GetLastError then reports.
struct Outcome {
  std::int32_t value = 0;
  bool exchanged = false;
  ExchangeOutcome last;
  static Outcome Of(std::int32_t value) { return Outcome{value, false, {}}; }
  static Outcome Of(std::int32_t value, const ExchangeOutcome& last) {
    return Outcome{value, true, last};
  }
};

// Link statistics (QMX_GetLinkStatistics): a try to reopen a dead port, and
// whether it succeeded. Counted since QMX_Open.
void CountReopenAttempt(bool success);
// Back to zero; QMX_Open does it, and QMX_ResetLinkStatistics.
void ResetLinkStatistics();

}  // namespace qmx
