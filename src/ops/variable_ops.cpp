// Single reads and writes of device variables (with a port open they are one
// exchange in the host's thread; without one they act on the variable table),
// and the posting of the bulk jobs and of a device function's execution.
#include "ops/variable_ops.h"

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"
#include "worker/bulk_jobs.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace qmx {
namespace {

// 0x4101 answer: the type byte follows the id; the value's length byte and
// the checksum follow it.
constexpr std::size_t kReadTypeByte = 6;
constexpr std::size_t kReadAnswerMinimum = 10;
// How long a write that finds the worker inside a periodic poll waits for
// the gap after the poll's current batch before it gives up with 2.
unsigned WriteGapWaitMs() {
  return 2u * Settings().maxResponseTimeout.load();
}

bool PortOpen() {
  return Library().currentPort.load() != 0;
}

std::uint32_t CountItems(const char* text) {
  if (text[0] == '\0') return 0;
  std::uint32_t items = 1;
  for (const char* at = text; *at; ++at) items += *at == '|';
  return items;
}

Outcome WriteValue(std::uint16_t variable, std::uint16_t valueType, const char* text) {
  if (valueType == kTypeFunction) {
    if (!WorkerTakesJobs()) return Outcome::Of(0);
    PostJob(PostRule::kCancelFirst, kJobFunctionStart, BulkJob(),
            [&](JobRecord&, BulkJobParams& function) {
              function.functionId.store(variable);
              function.functionStage.store(static_cast<std::uint16_t>(ParseDecimal(text)));
            });
    return Outcome::Of(1);
  }
  if (PortOpen()) {
    // Codes without a name (above 13, or a status) are shown as numbers.
    char typeText[16];
    const char* typeName = TypeName(valueType);
    if (valueType > kLastValueType) {
      std::snprintf(typeText, sizeof typeText, "%u", valueType);
      typeName = typeText;
    }
    char logText[120];
    std::snprintf(logText, sizeof logText, "Write var=0x%04X type=%s value=%.40s", variable,
                  typeName, text);
    const TransactResult written = WriteVariable(DeviceFrameContext(HostResponseTimeout()), logText,
                                                 variable, valueType, text);
    return Outcome::Of(written.ok() ? 1 : 0, written);
  }
  // Offline: the table alone, as QMX_SetVarValue does it (type 0 runs the
  // table commands; a code that is neither a type nor a status stores nothing).
  return Outcome::Of(SetVariableFromText(variable, valueType, text, 0));
}

}  // namespace

Outcome ReadValueNow(std::uint16_t variable, std::uint16_t* type, char* text) {
  // The host's buffer has no stated size; a value text is at most 511 characters.
  if (!PortOpen()) return Outcome::Of(VariableText(variable, text, kValueTextCapacity, type));
  char logText[32];
  std::snprintf(logText, sizeof logText, "Read var 0x%04X", variable);
  if (type) *type = 0;
  const TransactResult read =
      ReadVariable(DeviceFrameContext(HostResponseTimeout()), logText, variable, text);
  if (!read.ok()) return Outcome::Of(0, read);
  const AnswerFrame& answer = read.answer;
  if (answer.length < kReadAnswerMinimum) return Outcome::Of(0, read);  // no value in it
  if (type) *type = answer.bytes[kReadTypeByte];
  return Outcome::Of(1, read);
}

Outcome WriteValueNow(std::uint16_t variable, std::uint16_t valueType, const char* text) {
  // The worker is inside a periodic poll (a ping, a data-set read, a
  // supervision cycle): the write waits for the gap after the poll's current
  // batch, and the host is to try again when none came in time.
  if (Job().foregroundWriteAllowed.load() != 0) return WriteValue(variable, valueType, text);
  if (!EnterWriteGap(WriteGapWaitMs())) {
    SetErrorText("the worker's poll left no gap within %u ms: call again", WriteGapWaitMs());
    return Outcome::Of(2);
  }
  if (valueType == kTypeFunction) {
    // Not an exchange: the gap is left before the cancel waits for the worker.
    LeaveWriteGap();
    return WriteValue(variable, valueType, text);
  }
  const Outcome result = WriteValue(variable, valueType, text);
  LeaveWriteGap();
  return result;
}

Outcome PostBulkRead() {
  if (!WorkerTakesJobs()) return Outcome::Of(0);
  // Refused while a job runs; a previous job's end state still shown gives way.
  if (!WorkerFree()) {
    SetErrorText("a job runs (state %u)", static_cast<unsigned>(Job().state.load()));
    return Outcome::Of(0);
  }
  const std::uint32_t count = VariableCount();
  std::uint16_t state = kJobBulkRead;
  VariableEntry first;
  Outcome outcome;
  // With an empty table there is nothing to read, and a probe would only put
  // an entry for identifier 0 into it.
  if (count != 0 && GetEntry(0, &first)) {
    std::uint8_t ids[2];
    StoreBigEndian16(ids, first.id);
    // An unreadable first variable is not counted here: the job reads it again.
    const TransactResult probe = ReadVariableList(DeviceFrameContext(HostResponseTimeout()),
                                                  "Multiple Vars Read (0x4104) support?", ids, 2);
    outcome = Outcome::Of(0, probe);
    if (probe.ok()) state = kJobBulkReadList;
  }
  const bool posted =
      PostJob(PostRule::kWhenIdle, state, BulkJob(), [count](JobRecord& job, BulkJobParams& bulk) {
        bulk.itemCount.store(count);
        job.progress.store(0);
        bulk.itemIndex.store(-1);
        job.transferErrorCount.store(0);
        bulk.listRead = ListReadCursor{};  // the list read starts afresh
      });
  if (!posted && ErrorText()[0] == '\0') SetErrorText("another job was posted meanwhile");
  outcome.value = posted ? 1 : 0;
  return outcome;
}

std::int32_t PostBulkWrite(const char* text) {
  if (!WorkerTakesJobs()) return 0;
  // A list that the job's itemList cannot hold is refused whole.
  if (strnlen(text, kItemListCapacity) >= kItemListCapacity) {
    SetErrorText("Write list: over %u characters", static_cast<unsigned>(kItemListCapacity - 1));
    return 0;
  }
  // A previous job's end state still shown gives way at once.
  const bool posted = PostJob(PostRule::kWhenIdle, kJobBulkWrite, BulkJob(),
                              [text](JobRecord& job, BulkJobParams& bulk) {
                                std::memcpy(bulk.itemList, text, std::strlen(text) + 1);
                                bulk.itemCount.store(CountItems(text));
                                bulk.itemIndex.store(-1);
                                job.progress.store(0);
                                job.transferErrorCount.store(0);
                              });
  if (!posted) {
    SetErrorText("a job runs (state %u)", static_cast<unsigned>(Job().state.load()));
    return 0;
  }
  return 1;
}

}  // namespace qmx
