// Single reads and writes of device variables (with a port open they are one
// exchange in the host's thread; without one they act on the variable table),
// and the posting of the bulk jobs and of a device function's execution.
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
#include "qmxlib.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"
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

// What QMX_GetLastError reports for this call; 1 on success, else 0.
std::int32_t Report(const TransactResult& result) {
  LastStatus().store(result.status);
  return result.ok() ? 1 : 0;
}

std::uint32_t CountItems(const char* text) {
  if (text[0] == '\0') return 0;
  std::uint32_t items = 1;
  for (const char* at = text; *at; ++at) items += *at == '|';
  return items;
}

std::int32_t WriteValue(std::uint16_t variable, std::uint16_t valueType, const char* text) {
  if (valueType == kTypeFunction) {
    if (!WorkerTakesJobs()) return 0;
    PostJob(PostRule::kCancelFirst, kJobFunctionStart, [&](JobRecord& job) {
      job.functionId.store(variable);
      job.functionStage.store(static_cast<std::uint16_t>(ParseDecimal(text)));
    });
    return 1;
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
    return Report(WriteVariable(DeviceFrameContext(HostResponseTimeout()), logText, variable,
                                valueType, text));
  }
  // Offline: the table alone, as QMX_SetVarValue does it (type 0 runs the
  // table commands; a code that is neither a type nor a status stores nothing).
  return QMX_SetVarValue(variable, valueType, text, 0);
}

}  // namespace
}  // namespace qmx

extern "C" {

int32_t QMX_CALL QMX_ReadValue(int32_t id, uint16_t* type, char* text) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (!text) return qmx::RefuseNullPointer("QMX_ReadValue");
  const auto variable = static_cast<std::uint16_t>(id);
  if (!qmx::PortOpen()) return QMX_GetVarValue(variable, type, text);
  char logText[32];
  std::snprintf(logText, sizeof logText, "Read var 0x%04X", variable);
  if (type) *type = 0;
  const qmx::TransactResult read = qmx::ReadVariable(
      qmx::DeviceFrameContext(qmx::HostResponseTimeout()), logText, variable, text);
  if (qmx::Report(read) != 1) return 0;
  const qmx::AnswerFrame& answer = read.answer;
  if (answer.length < qmx::kReadAnswerMinimum) return 0;  // no value in it
  if (type) *type = answer.bytes[qmx::kReadTypeByte];
  return 1;
}

int32_t QMX_CALL QMX_WriteValue(int32_t id, int32_t type, const char* text) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (!text) return qmx::RefuseNullPointer("QMX_WriteValue");
  const auto variable = static_cast<std::uint16_t>(id);
  const auto valueType = static_cast<std::uint16_t>(type);
  // The worker is inside a periodic poll (a ping, a data-set read, a
  // supervision cycle): the write waits for the gap after the poll's current
  // batch, and the host is to try again when none came in time.
  if (qmx::Job().foregroundWriteAllowed.load() != 0) {
    return qmx::WriteValue(variable, valueType, text);
  }
  if (!qmx::EnterWriteGap(qmx::WriteGapWaitMs())) return 2;
  if (valueType == qmx::kTypeFunction) {
    // Not an exchange: the gap is left before the cancel waits for the worker.
    qmx::LeaveWriteGap();
    return qmx::WriteValue(variable, valueType, text);
  }
  const std::int32_t result = qmx::WriteValue(variable, valueType, text);
  qmx::LeaveWriteGap();
  return result;
}

int32_t QMX_CALL QMX_ReadValues(void) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (!qmx::WorkerTakesJobs()) return 0;
  // Refused while a job runs; a previous job's end state still shown gives way.
  if (!qmx::WorkerFree()) return 0;
  const std::uint32_t count = qmx::VariableCount();
  std::uint16_t state = qmx::kJobBulkRead;
  qmx::VariableEntry first;
  // With an empty table there is nothing to read, and a probe would only put
  // an entry for identifier 0 into it.
  if (count != 0 && qmx::GetEntry(0, &first)) {
    std::uint8_t ids[2];
    qmx::StoreBigEndian16(ids, first.id);
    // An unreadable first variable is not counted here: the job reads it again.
    const qmx::TransactResult probe =
        qmx::ReadVariableList(qmx::DeviceFrameContext(qmx::HostResponseTimeout()),
                              "Multiple Vars Read (0x4104) support?", ids, 2);
    qmx::LastStatus().store(probe.status);
    if (probe.ok()) state = qmx::kJobBulkReadList;
  }
  const bool posted = qmx::PostJob(qmx::PostRule::kWhenIdle, state, [count](qmx::JobRecord& job) {
    job.itemCount.store(count);
    job.progress.store(0);
    job.itemIndex.store(-1);
    job.transferErrorCount.store(0);
    job.listRead = qmx::ListReadCursor{};  // the list read starts afresh
  });
  return posted ? 1 : 0;
}

int32_t QMX_CALL QMX_WriteValues(const char* text) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (!text) {
    qmx::SetErrorText("QMX_WriteValues: no list");
    return 0;
  }
  if (!qmx::WorkerTakesJobs()) return 0;
  // A list that job.itemList cannot hold is refused whole.
  if (strnlen(text, qmx::kItemListCapacity) >= qmx::kItemListCapacity) {
    qmx::SetErrorText("Write list: over %u characters",
                      static_cast<unsigned>(qmx::kItemListCapacity - 1));
    return 0;
  }
  // A previous job's end state still shown gives way at once.
  const bool posted =
      qmx::PostJob(qmx::PostRule::kWhenIdle, qmx::kJobBulkWrite, [text](qmx::JobRecord& job) {
        std::memcpy(job.itemList, text, std::strlen(text) + 1);
        job.itemCount.store(qmx::CountItems(text));
        job.itemIndex.store(-1);
        job.progress.store(0);
        job.transferErrorCount.store(0);
      });
  return posted ? 1 : 0;
}

}  // extern "C"
