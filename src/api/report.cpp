// The entry, the refusals and the reports shared by every export, and the two
// exports that read what the last call left: QMX_GetLastError and
// QMX_GetErrorText.
#include "api/report.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_text.h"
#include "core/settings.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "qmxlib.h"
#include "vars/value_types.h"
#include "worker/job.h"

namespace qmx {
namespace {

// The library's own codes are the published ones.
static_assert(kStatusOk == QMX_STATUS_OK && kStatusException == QMX_STATUS_EXCEPTION &&
              kStatusBadDate == QMX_STATUS_BAD_DATE &&
              kStatusRequestTooLong == QMX_STATUS_REQUEST_TOO_LONG &&
              kStatusLockTimeout == QMX_STATUS_LOCK_TIMEOUT &&
              kStatusPortClosed == QMX_STATUS_PORT_CLOSED &&
              kStatusNoAnswer == QMX_STATUS_NO_ANSWER);

#define QMX_CODE_OF(code, name, words) code,
// The macro keeps just the code of each entry in the published list, and the array takes its
// length from that list. An entry added there without its internal twin gives arrays of different
// lengths, which do not compare and so stop the build.
constexpr std::array kPublishedTypes{QMX_VALUE_TYPES(QMX_CODE_OF)};
constexpr std::array<int, 13> kInternalTypes{
    kTypeBool,    kTypeInt8,    kTypeUInt8, kTypeInt16,  kTypeUInt16, kTypeInt32,   kTypeUInt32,
    kTypeFloat32, kTypeFloat64, kTypeEnum,  kTypeString, kTypeBinary, kTypeFunction};
static_assert(kPublishedTypes == kInternalTypes && kLastValueType == QMX_TYPE_FUNCTION);

// The same check for job states: order counts as well as value, so both lists must change
// together.
constexpr std::array kPublishedJobStates{QMX_JOB_STATES(QMX_CODE_OF)};
constexpr std::array<int, 17> kInternalJobStates{
    kJobIdle,         kJobComplete,      kJobError,         kJobAborted,  kJobTransferPosted,
    kJobTransferOpen, kJobTransferBlock, kJobTransferClose, kJobBulkRead, kJobBulkWrite,
    kJobBulkReadList, kJobFunctionStart, kJobFunctionPoll,  kJobDataSet,  kJobDelayStart,
    kJobDelayWait,    kJobSupervision};
static_assert(kPublishedJobStates == kInternalJobStates);
#undef QMX_CODE_OF

// One status for all threads, not one each: the last exchange reported by any of them is what
// QMX_GetLastError reads.
std::atomic<std::uint16_t> g_lastStatus{0};

// The names of the Modbus exception codes.
const char* ExceptionName(unsigned code) {
  // Codes without a name here, such as 0x07, give null, and the caller then prints the number
  // alone.
  switch (code) {
    case 0x01:
      return "illegal function";
    case 0x02:
      return "illegal data address";
    case 0x03:
      return "illegal data value";
    case 0x04:
      return "server device failure";
    case 0x05:
      return "acknowledge";
    case 0x06:
      return "server device busy";
    case 0x08:
      return "memory parity error";
    case 0x0A:
      return "gateway path unavailable";
    case 0x0B:
      return "gateway target device failed to respond";
    default:
      return nullptr;
  }
}

}  // namespace

// The clearing comes last, so the call starts with an empty reason even if applying the defaults
// left one. Report relies on that. The last status is not touched.
void BeginExport() {
  ApplyDefaults();
  ClearErrorText();
}

void BeginExportWithoutDefaults() {
  ClearErrorText();
}

// Returns 0 so that an export can refuse in one return statement. The text is formatted here first
// and handed on through "%s", so a percent sign inside an argument is not read as a format again.
// Text over the capacity is cut, and the last status stays as it was.
std::int32_t Refuse(const char* pattern, ...) {
  char text[kErrorTextCapacity];
  va_list arguments;
  va_start(arguments, pattern);
  if (std::vsnprintf(text, sizeof text, pattern, arguments) < 0) text[0] = '\0';
  va_end(arguments);
  SetErrorText("%s", text);
  return 0;
}

std::int32_t RefuseNullPointer(const char* exportName) {
  return Refuse("%s: null pointer", exportName);
}

std::atomic<std::uint16_t>& LastStatus() {
  return g_lastStatus;
}

// Turns a status into words in three steps: the exact codes first, then the exception range by its
// high byte, then a plain hexadecimal number for whatever is left.
std::string DescribeExchange(const ExchangeOutcome& outcome) {
  char text[kErrorTextCapacity];
  const unsigned status = outcome.status;
  switch (outcome.status) {
    case kStatusOk:
      return "";
    case kStatusNoAnswer:
      // The same status covers a lost line and a silent controller; lineLost tells them apart. A
      // system error of 0 has no text to look up, so fixed words stand in for it.
      if (outcome.lineLost) {
        std::snprintf(text, sizeof text, "COM%u: line lost (%s)", outcome.port,
                      outcome.lineError != 0 ? platform::SystemErrorText(outcome.lineError).c_str()
                                             : "the line is gone");
      } else {
        std::snprintf(text, sizeof text, "no answer from address %u after %u attempt%s",
                      outcome.address, outcome.attempts, outcome.attempts == 1 ? "" : "s");
      }
      return text;
    case kStatusPortClosed:
      return "port not open";
    case kStatusLockTimeout:
      std::snprintf(text, sizeof text,
                    "line busy: another exchange held it for %u ms, nothing sent",
                    TransactionLockWaitMs());
      return text;
    case kStatusRequestTooLong:
      std::snprintf(text, sizeof text,
                    "request 0x%04X too long for a frame of %u bytes, nothing sent", outcome.code,
                    static_cast<unsigned>(kFrameCapacity));
      return text;
    case kStatusBadDate:
      return "not a whole date and time, nothing sent";
    default:
      break;
  }
  // The low byte carries the exception code: 0x02 gives "exception 2, illegal data address", while
  // 0x07 gives "exception 7".
  if ((status & 0xFF00u) == kStatusException) {
    const char* name = ExceptionName(status & 0xFFu);
    if (name) {
      std::snprintf(text, sizeof text, "exception %u, %s", status & 0xFFu, name);
    } else {
      std::snprintf(text, sizeof text, "exception %u", status & 0xFFu);
    }
    return text;
  }
  std::snprintf(text, sizeof text, "status 0x%04X", status);
  return text;
}

// Passes the value through unchanged and records how the last exchange went. An outcome without an
// exchange leaves both the status and the error text alone, so an earlier link error can still be
// read.
std::int32_t Report(const Outcome& outcome, bool describeAlways) {
  if (!outcome.exchanged) return outcome.value;
  LastStatus().store(outcome.last.status);
  const bool failed = outcome.value == 0 || describeAlways;
  // A reason already set during this call is kept, as it may be more exact than the status. With
  // describeAlways, a result of 7 whose last exchange failed still gets its reason.
  if (failed && !outcome.last.ok() && ErrorText()[0] == '\0') {
    SetErrorText("%s", DescribeExchange(outcome.last).c_str());
  }
  return outcome.value;
}

}  // namespace qmx

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_GetLastError(uint16_t* status) {
  // Only reads what the last call left (and clears the status): the reason
  // in QMX_GetErrorText stays.
  ApplyDefaults();
  // Read and cleared in one atomic step, so a status stored by another thread in between is not
  // lost. It is cleared even when the pointer is null.
  const std::uint16_t last = LastStatus().exchange(0);
  if (status) *status = last;
  return 1;
}

// Does not call BeginExport, which would clear the very text asked for. A text of 25 characters
// with capacity 10 is cut to 9 and a closing zero, and 9 is returned; 0 means no text or unusable
// arguments.
extern "C" int32_t QMX_CALL QMX_GetErrorText(char* text, int32_t capacity) {
  if (!text || capacity < 1) return 0;
  const std::size_t length =
      std::min(std::strlen(ErrorText()), static_cast<std::size_t>(capacity) - 1);
  std::memcpy(text, ErrorText(), length);
  text[length] = '\0';
  return static_cast<int32_t>(length);
}
