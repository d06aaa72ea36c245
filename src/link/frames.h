// Request frames and answer checks, without any I/O: every layout the
// library sends, built from a request code, its arguments and the transfer
// fields, and the test that decides whether an answer is valid.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/link.h"

namespace qmx {

// Which response time-out an exchange waits: "Max Response Timeout" or,
// while a job runs, "Long Response Timeout".
enum class ResponseTimeout : std::uint8_t { kNormal, kLong };

// Everything besides the request's own arguments that goes into a frame.
struct FrameContext {
  ResponseTimeout timeout = ResponseTimeout::kNormal;
  std::uint8_t deviceAddr = 0xF7;  // byte 0 of every frame
  std::uint8_t deviceId = 0;       // byte 3 of the common header
  std::int32_t timeOffset = 0;     // local time minus UTC, seconds (0x640C)
  std::int64_t now = 0;            // seconds since 1970, for 0x640C without a text
  // file transfer (0x4802, 0x4804, 0xFF01 to 0xFF03)
  std::uint16_t fileId = 0;
  std::uint16_t blockCounter = 0;
  std::uint32_t bytesSent = 0;
  std::uint32_t totalSize = 0;
  const char* remoteName = nullptr;  // NUL-terminated; null counts as empty
};

struct RequestFrame {
  std::array<std::uint8_t, kFrameCapacity> bytes{};
  std::uint16_t length = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

enum class BuildResult {
  kOk,
  kTooLong,       // the frame would not fit 256 bytes; nothing was built
  kBadClockText,  // a 0x640C text that is not a whole "Y-M-D h:m:s"
};

// Builds the request frame of code, checksum included, into frame.
// data is, by code: the payload bytes (count of them), the ValueRecord of a
// 0x4201 request (length byte and value bytes, count = value type), or the
// clock text of 0x640C (null or empty for the current time). Codes without a
// layout of their own get the six-byte header-only frame.
BuildResult BuildRequest(const FrameContext& context, std::uint16_t code, std::uint16_t param,
                         std::uint16_t count, const void* data, RequestFrame& frame);

// The status an answer gives to its request: 0 for a valid answer, 0x8000 +
// code for an exception, 0x80FF when it is not valid (fewer than 5 bytes,
// another address, a wrong checksum, or the exception code 0xFF).
std::uint16_t AnswerStatus(std::span<const std::uint8_t> request,
                           std::span<const std::uint8_t> answer);

// The fields of a date and time text "Y-M-D h:m:s" (read as
// "%u-%2u-%2u %2u:%2u:%2u" reads it: blanks before each number, the month to
// the second at most two digits, anything after the seconds ignored).
struct ClockFields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
enum class ClockTextCheck : std::uint8_t { kOk, kIncomplete, kOutOfRange };
// kIncomplete without all six numbers; kOutOfRange for a field outside the
// clock's range: year 1970 to 2105, month 1 to 12, a day of that month (leap
// years included), hour 0 to 23, minute and second 0 to 59. why (when given)
// receives which field is wrong.
ClockTextCheck ParseClockText(const char* text, ClockFields* fields, const char** why = nullptr);

// What the bytes collected so far are, seen as the answer to request.
enum class AnswerScan {
  kMore,         // not yet a whole frame: keep collecting
  kWaitSilence,  // a valid checksum where no layout gives the length: a frame
                 // only if the line now stays silent
  kTake,         // the answer (or a frame from another address): length bytes
  kDiscard,      // a whole frame that answers another request: drop length bytes
};
struct AnswerScanResult {
  AnswerScan scan = AnswerScan::kMore;
  std::uint16_t length = 0;
  // kMore: how many bytes at least are still due, when the layout tells
  // (0: unknown). The driver waits about their wire time before it looks.
  std::uint16_t due = 0;
};

// Decides where the answer in bytes ends and whether it belongs to request.
// An answer is whole only when its checksum is valid at the length its own
// layout gives (a 0x4101 length byte, the records of a 0x4104 list, the
// objects of an identification answer, an alarm page, 5 bytes for an
// exception, the clock answer, and the controller's fixed answers: 8 bytes
// for 0x4201 and 0x6407, 9 for 0x4401 and 0x4804, 12 for 0x4802, 6 for
// 0x6406, 0x6409, 0x640A and 0x640C, and through the tunnel 12 for a file
// command, 13 for the register write, 10 for the inner unit's exception); a
// valid checksum at a shorter length is a prefix, and where the checksum fails
// at the layout's length (a device that sends more), a valid checksum at
// another length ends it only once the line has been silent (lineSilent). A whole frame from the
// request's address belongs to it when it repeats the function code (or
// carries the exception bit) and sub-code, and, with matchIds, the ids the
// request names (see AnswerMatches). A frame that is the request's exact
// copy is discarded, never taken, unless AnswerMayRepeatRequest.
AnswerScanResult ScanAnswer(std::span<const std::uint8_t> request,
                            std::span<const std::uint8_t> bytes, bool lineSilent, bool matchIds);

// Whether an answer to request may be the request's own bytes, so that an
// echo of the request on the line cannot be told from it: the controller
// answers 0x4401, 0x4804, 0x6406, 0x6407, 0x6409 and 0x640A (and a 0x4104
// list of no ids) by repeating the request, and the answers of codes it does
// not know are unknown. Every other answer differs from its request in length
// or layout, so an exact copy of such a request is never its answer.
bool AnswerMayRepeatRequest(std::span<const std::uint8_t> request);

// Whether a whole answer frame (address and checksum already checked)
// answers request: the function code or its exception, the sub-code, and
// with matchIds the ids: a 0x4101/0x4201/0x4401/0x6407 id at bytes 4-5, a
// 0x4104 record per id asked for in order, identification objects from the
// id asked for on, the tunnel's inner unit and command, a file's id and offset.
bool AnswerMatches(std::span<const std::uint8_t> request, std::span<const std::uint8_t> answer,
                   bool matchIds);

// The 0x640C clock value: text read as local calendar time (or now when the
// text is null or empty), plus timeOffset. False when the text is not a
// complete date and time within the clock's range (ParseClockText).
bool ClockValueFromText(const char* text, std::int64_t now, std::int32_t timeOffset,
                        std::uint32_t* value);

// The device clock value as "%04u-%02u-%02u %02u:%02u:%02u" (UTC calendar,
// no zone); out holds at least kClockTextSize bytes.
inline constexpr std::size_t kClockTextSize = 20;
void FormatClockText(std::uint32_t value, char* out);

// Bytes 4 to 7 of an answer, little-endian (the clock value of 0x640B).
std::uint32_t ClockValueOfAnswer(std::span<const std::uint8_t> answer);

}  // namespace qmx
