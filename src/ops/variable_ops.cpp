// Single reads and writes of device variables (with a port open they are one
// exchange in the host's thread; without one they act on the variable table),
// and the posting of the bulk jobs and of a device function's execution.
#include <cstdio>
#include <cstring>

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
// How long QMX_WriteValues waits for the previous job's terminal state (shown
// for about a second) to give way to idle.
constexpr unsigned kTerminalWaitMs = 2000;
constexpr unsigned kTerminalPollMs = 10;

bool PortOpen() {
  return Library().currentPort.load() != 0;
}

// What QMX_GetLastError reports for this call; 1 on success, else 0.
std::int32_t Report(const TransactResult& result) {
  LastStatus().store(result.status);
  return result.ok() ? 1 : 0;
}

// Waits while the previous job's Complete is still shown; true once the worker
// is idle. False after kTerminalWaitMs, or when another job took its place.
bool WaitForIdleAfterComplete() {
  JobRecord& job = Job();
  for (unsigned waited = 0; waited <= kTerminalWaitMs; waited += kTerminalPollMs) {
    const std::uint16_t state = job.state.load(std::memory_order_acquire);
    if (state == kJobIdle) return true;
    if (state != kJobComplete) return false;
    platform::SleepMs(kTerminalPollMs);
  }
  return false;
}

std::uint32_t CountItems(const char* text) {
  if (text[0] == '\0') return 0;
  std::uint32_t items = 1;
  for (const char* at = text; *at; ++at) items += *at == '|';
  return items;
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
  qmx::JobRecord& job = qmx::Job();
  // The worker is inside a periodic poll (a ping, a data-set read, a
  // supervision cycle): the host is to try again.
  if (job.foregroundWriteAllowed.load() == 0) return 2;
  const auto variable = static_cast<std::uint16_t>(id);
  const auto valueType = static_cast<std::uint16_t>(type);
  if (valueType == qmx::kTypeFunction) {
    if (!qmx::WorkerTakesJobs()) return 0;
    qmx::CancelJob();
    job.functionId.store(variable);
    job.functionStage.store(static_cast<std::uint16_t>(qmx::ParseDecimal(text ? text : "")));
    job.abortRequest.store(0);
    job.state.store(qmx::kJobFunctionStart, std::memory_order_release);
    return 1;
  }
  if (qmx::PortOpen()) {
    // Codes without a name (above 13, or a status) are shown as numbers.
    char typeText[16];
    const char* typeName = qmx::TypeName(valueType);
    if (valueType > qmx::kLastValueType) {
      std::snprintf(typeText, sizeof typeText, "%u", valueType);
      typeName = typeText;
    }
    char logText[120];
    std::snprintf(logText, sizeof logText, "Write var=0x%04X type=%s value=%.40s", variable,
                  typeName, text ? text : "");
    return qmx::Report(qmx::WriteVariable(qmx::DeviceFrameContext(qmx::HostResponseTimeout()),
                                          logText, variable, valueType, text ? text : ""));
  }
  // Offline: the table alone, as QMX_SetVarValue does it (type 0 runs the
  // table commands; a code that is neither a type nor a status stores nothing).
  return QMX_SetVarValue(variable, valueType, text, 0);
}

int32_t QMX_CALL QMX_ReadValues(void) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  qmx::JobRecord& job = qmx::Job();
  if (!qmx::WorkerTakesJobs()) return 0;
  if (job.state.load(std::memory_order_acquire) != qmx::kJobIdle) return 0;
  const std::uint32_t count = qmx::VariableCount();
  job.itemCount.store(count);
  job.progress.store(0);
  job.abortRequest.store(0);
  job.itemIndex.store(-1);
  job.transferErrorCount.store(0);
  std::uint16_t state = qmx::kJobBulkRead;
  qmx::VariableEntry first;
  // With an empty table there is nothing to read, and a probe would only put
  // an entry for identifier 0 into it.
  if (count != 0 && qmx::GetEntry(0, &first)) {
    std::uint8_t ids[2] = {static_cast<std::uint8_t>(first.id >> 8),
                           static_cast<std::uint8_t>(first.id & 0xFF)};
    // An unreadable first variable is not counted here: the job reads it again.
    const qmx::TransactResult probe =
        qmx::ReadVariableList(qmx::DeviceFrameContext(qmx::HostResponseTimeout()),
                              "Multiple Vars Read (0x4104) support?", ids, 2);
    qmx::LastStatus().store(probe.status);
    if (probe.ok()) state = qmx::kJobBulkReadList;
  }
  job.state.store(state, std::memory_order_release);
  return 1;
}

int32_t QMX_CALL QMX_WriteValues(const char* text) {
  qmx::ApplyDefaults();  // the first call of any export applies them
  if (!text) {
    qmx::SetErrorText("QMX_WriteValues: no list");
    return 0;
  }
  if (!qmx::WorkerTakesJobs()) return 0;
  qmx::JobRecord& job = qmx::Job();
  // A list that ItemList cannot hold is refused whole.
  if (strnlen(text, qmx::kItemListCapacity) >= qmx::kItemListCapacity) {
    qmx::SetErrorText("Write list: over %u characters",
                      static_cast<unsigned>(qmx::kItemListCapacity - 1));
    return 0;
  }
  std::uint16_t state = job.state.load(std::memory_order_acquire);
  if (state == qmx::kJobComplete && !qmx::WaitForIdleAfterComplete()) return 0;
  state = job.state.load(std::memory_order_acquire);
  if (state != qmx::kJobIdle) return 0;
  std::memcpy(job.itemList, text, std::strlen(text) + 1);
  job.itemCount.store(qmx::CountItems(text));
  job.itemIndex.store(-1);
  job.progress.store(0);
  job.abortRequest.store(0);
  job.transferErrorCount.store(0);
  job.state.store(qmx::kJobBulkWrite, std::memory_order_release);
  return 1;
}

}  // extern "C"
