// The serial port driver: a table of open ports by COM number, one-frame
// exchanges with a response time-out, and the frame trace in the log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/frames.h"

namespace qmx {

inline constexpr unsigned kPortSlots = 4;

// Ports are named by their COM number (1 for COM1). On POSIX COMn is the
// entry COMn of the folder $QMX_COM_DIR when that is set, else /dev/ttyS<n-1>.

// Opens the port named by a specification such as "COM3:57600,E,8,1@247".
// Returns the port number, or 0 on failure: a text without
// "COM%u:%lu", no free slot of the 4 (not logged), or a port the system
// refuses or this process holds already (logged "COMn: cannot open (code)").
std::uint16_t OpenPort(const char* spec);
// Purges, closes and logs; closing a port that is not open is fine.
int ClosePort(std::uint16_t port);
// Aborts pending transfers and clears both queues; 0 when no slot holds the port.
int PurgePort(std::uint16_t port);
// Tells the driver where an answer ends and whether it is the one awaited
// (ScanAnswer with the request bound in). It reports what it saw.
struct AnswerJudge {
  AnswerScanResult (*scan)(const void* context, std::span<const std::uint8_t> bytes,
                           bool lineSilent) = nullptr;
  const void* context = nullptr;
  // The line hands the request back before the answer (setting "Local Echo").
  bool localEcho = false;
  // An answer to this request may be its exact bytes (AnswerMayRepeatRequest).
  bool answerMayRepeatRequest = true;
  // Which try of the request this is (the frame tap records it).
  std::uint16_t attempt = 1;
  // Another attempt of the request of the port's last exchange: it goes
  // after the inter-frame gap alone, without the settle of a failed request.
  bool repeatsLastRequest = false;
  // Filled in by ExchangeFrame:
  std::uint16_t discarded = 0;  // whole frames dropped as answers to another request
  std::uint16_t echoes = 0;     // copies of the request dropped as its echo
  // Copies of the request written before, waiting when this one was written
  // (an earlier attempt's echo that came after its time-out), discarded.
  std::uint16_t lateEchoes = 0;
  bool bytesCame = false;  // bytes came that made no frame (a broken answer)
};

// The line's silences at a baud rate in microseconds, for the library's
// 11-bit characters (8E1): t1.5 the longest gap inside a frame, t3.5 the
// least gap between frames (750 us and 1750 us above 19200 baud).
struct LineTiming {
  std::uint32_t baud = 0;
  std::uint32_t t15Us = 0;
  std::uint32_t t35Us = 0;
  // The wire time of count characters.
  std::uint64_t WireUs(std::size_t count) const;
};
LineTiming LineTimingFor(std::uint32_t baud);
inline constexpr std::uint32_t kBitsPerCharacter = 11;

// The silence the master keeps before each request: t3.5, or "Inter Frame
// Gap" when that is longer.
std::uint64_t InterFrameGapUs(const LineTiming& timing);
// Tests only: the gap in microseconds whatever the baud rate and the
// setting (0: none, to show what a slave that frames by silence does with
// back-to-back requests); -1 restores the rule.
void SetInterFrameGapForTests(std::int64_t us);

// Writes one request and collects one answer. Returns the answer length, 0
// for no answer. Without a judge an answer is complete when at least 5 bytes
// carry a valid checksum; with one, the judge decides, and frames it
// discards do not end the wait (the time-out stays that of the exchange).
// With a judge, an exact copy of the request at the head of the collected
// bytes is the line's echo and is dropped before the judge sees it: always
// when the answer cannot repeat the request, and for one that may, when
// localEcho is set or an echo was seen on this port since it was opened
// (otherwise the copy is the answer). An echo seen while localEcho is not
// set is logged once per opening at WRN, suggesting "Local Echo"; with
// localEcho set, an answer that comes without the echo before it is logged
// once likewise. Every echo dropped is counted in judge->echoes: also a
// second copy (an earlier attempt's late echo) when the answer cannot repeat
// the request, the head of an echo that the time-out cut off, and copies of
// the previous request that come while the line settles.
// Before the request goes, the line must have been silent since the last
// byte sent or received for the inter-frame gap; after an exchange that ended
// without its answer, a different request (not judge->repeatsLastRequest,
// not the same bytes) waits instead until the line has been silent since that
// exchange ended for 1.5 x its time-out, at most 2 x "Max Response Timeout"
// (the late answers of its attempts come a time-out and a little apart): a late
// answer to it would otherwise pass for the next one's (a 0x4201 answer
// carries only the header and the id). Bytes that come meanwhile are
// discarded, logged and counted as late. The waits sleep in the system's
// reads, they do not spin.
// Input pending before the request is written is discarded. The answer
// buffer is zero-filled first; a time-out of 0 sends and reads nothing.
// A frame whose layout is known but not yet whole is waited for by about the
// wire time of the bytes still due, rather than a wake-up per chunk.
std::uint16_t ExchangeFrame(std::uint16_t port, const std::uint8_t* request,
                            std::uint16_t requestLength, std::uint8_t* answer,
                            std::uint16_t* answerLength, std::uint16_t capacity,
                            std::uint16_t timeoutMs, AnswerJudge* judge = nullptr);

// A line that dies under an open port (the terminal hangs up, an I/O error,
// the device vanishes) is marked dead in its slot: the exchange that meets it
// ends at once without an answer, the link shows down, one line at level WRN
// names the port and the system's reason ("COM3: line lost (Input/output
// error)"), and later exchanges on it end at once, sending nothing, until the
// port is reopened. The port stays in the table and current meanwhile.
bool PortLineDead(std::uint16_t port);
// The system's error code that a dead line died with (0 when it is not dead).
std::uint32_t PortLineDeadError(std::uint16_t port);
// Looks at an open port's line without exchanging anything and marks it dead
// as above when the system reports it gone. True when the line is dead.
// Call it holding TransactionLock.
bool CheckPortLine(std::uint16_t port);
// Releases a dead port's handle (at the first call) and opens the same COM
// number at the same baud rate again, in the same slot. True when the line
// is back (logged "COMn @ rate reopened"); a failed try logs nothing, so that
// a caller can try every few seconds. Call it holding TransactionLock.
bool ReopenDeadPort(std::uint16_t port);

// Logs one frame ("(%03u)" and " %02X" per byte) at "tx" (direction 1) or
// "rx" (direction 0), an empty answer as "timeout", and sets the activity
// indicators. Called by ExchangeFrame.
void TraceFrame(int direction, const std::uint8_t* bytes, std::uint16_t count);
// The longest trace text (256 bytes: 773 characters) and its NUL.
inline constexpr std::size_t kTraceTextCapacity = 774;

// Activity indicators, set by the frame trace and counted down by the
// communication status query.
struct ActivityIndicators {
  std::atomic<std::uint32_t> tx{0};
  std::atomic<std::uint32_t> rx{0};
  std::atomic<std::uint32_t> rxResult{0};  // 1 answer received, 2 none
};
ActivityIndicators& Activity();

}  // namespace qmx
