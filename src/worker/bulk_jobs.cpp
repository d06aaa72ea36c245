// Worker states 9 to 13: the bulk read (one request per variable), the bulk
// write of a list, the list read in batches, and the start and poll of a
// device function; and the error list of the last bulk read.
#include "worker/bulk_jobs.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "link/transact.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/worker.h"
#include "worker/write_errors.h"

namespace qmx {
namespace {

constexpr unsigned kFunctionPollMs = 200;
constexpr std::size_t kLogTextCapacity = 120;
constexpr std::size_t kItemCapacity = kBulkItemMaxLength + 1;

// The worker's own state for these jobs, kept from tick to tick.
struct BulkScratch {
  char logText[kLogTextCapacity] = {};  // goes with a job's first request
  char text[kValueTextCapacity] = {};   // the value text of a read
  char item[kItemCapacity] = {};        // the current item of a bulk write
  std::size_t itemCursor = 0;           // offset of the next item in itemList
  std::uint32_t tickCounter = 0;        // polls of a function
  std::uint32_t tickLimit = 0;
};
BulkScratch g_scratch;

enum ListPhase : std::uint16_t {
  kPhaseStart = 0,
  kPhaseNumeric = 1,
  kPhaseStrings = 3,
  kPhaseDone = 4,
};

bool StillIn(std::uint16_t state) {
  return Job().state.load(std::memory_order_acquire) == state;
}

// Ends an item job successfully: Progress 100, then Complete.
void FinishItems(std::uint16_t state) {
  if (!StillIn(state)) return;
  Job().progress.store(100);
  AdvanceState(state, kJobComplete);
}

void SetProgress(std::uint16_t state, std::uint16_t value) {
  if (StillIn(state)) Job().progress.store(value);
}

// The job's exchanges wait the long time-out.
FrameContext JobContext() {
  return DeviceFrameContext(ResponseTimeout::kLong);
}

std::uint16_t Percent(std::uint32_t part, std::uint32_t whole) {
  if (whole == 0) return 100;
  std::uint64_t value = std::uint64_t{part} * 100u / whole;
  return static_cast<std::uint16_t>(value > 100 ? 100 : value);
}

// ---- state 9: one request 0x4101 per variable --------------------------------

void BulkReadTick() {
  JobRecord& job = Job();
  BulkJobParams& bulk = BulkJob();
  const std::int32_t index = bulk.itemIndex.fetch_add(1) + 1;
  const std::uint32_t count = bulk.itemCount.load();
  if (index < 0 || static_cast<std::uint32_t>(index) >= count) {
    FinishItems(kJobBulkRead);
    return;
  }
  const char* logText = nullptr;
  if (index == 0) {
    std::snprintf(g_scratch.logText, sizeof g_scratch.logText, "Read %u vars (Bulk Transfer)",
                  count);
    logText = g_scratch.logText;
  }
  SetProgress(kJobBulkRead, Percent(static_cast<std::uint32_t>(index), count));
  VariableEntry entry;
  // The table may have been cleared since the job was posted: nothing to read.
  if (!GetEntry(static_cast<std::uint32_t>(index), &entry)) return;
  const TransactResult outcome = ReadVariable(JobContext(), logText, entry.id, g_scratch.text);
  if (outcome.ok()) return;
  if (outcome.status == kStatusNoAnswer) {
    AdvanceState(kJobBulkRead, kJobError);
    return;
  }
  LogLine(kLogDebug, "Error reading var 0x%04X", entry.id);
  job.transferErrorCount.fetch_add(1);
  StoreValue(entry.id, outcome.status, nullptr, 0);
}

// ---- state 10: one request 0x4201 per item of the list ---------------------------

void BulkWriteTick() {
  JobRecord& job = Job();
  BulkJobParams& bulk = BulkJob();
  const std::int32_t index = bulk.itemIndex.fetch_add(1) + 1;
  const std::uint32_t count = bulk.itemCount.load();
  if (index < 0 || static_cast<std::uint32_t>(index) >= count) {
    FinishItems(kJobBulkWrite);
    return;
  }
  const char* logText = nullptr;
  if (index == 0) {
    ClearWriteErrors();
    g_scratch.itemCursor = 0;
    std::snprintf(g_scratch.logText, sizeof g_scratch.logText, "Write %u vars (Bulk Transfer)",
                  count);
    logText = g_scratch.logText;
  }
  SetProgress(kJobBulkWrite, Percent(static_cast<std::uint32_t>(index), count));
  BulkWriteItem item;
  if (!TakeBulkItem(bulk.itemList, sizeof bulk.itemList, &g_scratch.itemCursor, g_scratch.item) ||
      !ParseBulkItem(g_scratch.item, &item)) {
    return;  // a malformed item is skipped without counting
  }
  const TransactResult outcome =
      WriteVariable(JobContext(), logText, item.id, item.type, item.value);
  if (outcome.ok()) return;
  RecordWriteError(item.id, outcome.status);
  if (outcome.status == kStatusNoAnswer) {
    AdvanceState(kJobBulkWrite, kJobError);
    return;
  }
  job.transferErrorCount.fetch_add(1);
}

// ---- state 11: request 0x4104 in batches --------------------------------------------

void BulkReadListTick() {
  const std::int32_t index = BulkJob().itemIndex.fetch_add(1) + 1;
  std::uint16_t progress = Job().progress.load();
  const int result = ListReadStep(static_cast<std::uint16_t>(index & 0xFFFF), &progress);
  if (result == kListReadFailed) {
    AdvanceState(kJobBulkReadList, kJobError);
  } else if (result == kListReadFinished) {
    FinishItems(kJobBulkReadList);
  } else {
    SetProgress(kJobBulkReadList, progress);
  }
}

// ---- states 12 and 13: a device function ----------------------------------------

void FunctionStartTick() {
  const BulkJobParams& bulk = BulkJob();
  const std::uint16_t id = bulk.functionId.load();
  const std::uint16_t stage = bulk.functionStage.load();
  char logText[kLogTextCapacity];
  std::snprintf(logText, sizeof logText, "Exec Func 0x%04X stage %u", id, stage);
  if (!Transact(JobContext(), logText, kExecuteFunction, id, stage, nullptr).ok()) {
    AdvanceState(kJobFunctionStart, kJobError);
    return;
  }
  std::snprintf(g_scratch.logText, sizeof g_scratch.logText, "Read Func 0x%04X", id);
  g_scratch.tickLimit = Settings().functionTimeout.load() / kFunctionPollMs;
  g_scratch.tickCounter = 0;
  AdvanceState(kJobFunctionStart, kJobFunctionPoll);
}

void FunctionPollTick() {
  if (!WaitTicks(kFunctionPollMs)) {
    AdvanceState(kJobFunctionPoll, kJobAborted);
    return;
  }
  ++g_scratch.tickCounter;
  if (g_scratch.tickCounter >= g_scratch.tickLimit) {
    LogLine(kLogDebug, "Function 0x%04X still running after %u ms", BulkJob().functionId.load(),
            Settings().functionTimeout.load());
    AdvanceState(kJobFunctionPoll, kJobError);
    return;
  }
  const char* logText = g_scratch.tickCounter == 1 ? g_scratch.logText : nullptr;
  g_scratch.text[0] = '\0';
  if (!ReadVariable(JobContext(), logText, BulkJob().functionId.load(), g_scratch.text).ok()) {
    AdvanceState(kJobFunctionPoll, kJobError);
    return;
  }
  // The function variable reads 0 once the device has finished.
  if (std::strcmp(g_scratch.text, "0") == 0) AdvanceState(kJobFunctionPoll, kJobComplete);
}

// ---- ListReadStep's batches ---------------------------------------------------------

// Room for the records of one 0x4104 answer: the frame less its 4 header
// bytes and its checksum. 31 values of up to 4 bytes fill it exactly.
constexpr std::size_t kListAnswerRoom = kFrameCapacity - 6;

// Collects the next batch of entries that are (strings true) or are not
// String variables, going on from the cursor. A batch also ends before the
// entry whose answer record (id, type, length and its slot's bytes) would
// no longer fit one answer, so that tables of Float64 or Binary values are
// read in smaller batches instead of failing; a batch holds at least one id.
void CollectBatch(bool strings, std::uint16_t limit) {
  ListReadCursor& list = BulkJob().listRead;
  list.batchCount = 0;
  const std::uint32_t count = VariableCount();
  std::size_t answerBytes = 0;
  VariableEntry entry;
  while (list.cursor < count && list.batchCount < limit) {
    if (GetEntry(list.cursor, &entry) && (entry.type == kTypeString) == strings) {
      const std::size_t record = 4u + entry.capacity;
      if (list.batchCount != 0 && answerBytes + record > kListAnswerRoom) break;
      answerBytes += record;
      StoreBigEndian16(list.batch + 2 * list.batchCount, entry.id);
      ++list.batchCount;
    }
    ++list.cursor;
  }
}

}  // namespace

BulkJobParams& BulkJob() {
  static BulkJobParams params;
  return params;
}

int ListReadStep(std::uint16_t first, std::uint16_t* progress) {
  ListReadCursor& list = BulkJob().listRead;
  if (first == 0) {
    list.phase = kPhaseStart;
    list.total = 0;
  }
  switch (list.phase) {
    case kPhaseStart:
      list.cursor = 0;
      list.phase = kPhaseNumeric;
      [[fallthrough]];
    case kPhaseNumeric:
      CollectBatch(false, kNumericBatchSize);
      if (list.batchCount != 0) break;
      list.cursor = 0;
      list.phase = kPhaseStrings;
      [[fallthrough]];
    case kPhaseStrings:
      CollectBatch(true, kStringBatchSize);
      if (list.batchCount != 0) break;
      list.phase = kPhaseDone;
      return kListReadFinished;
    default:
      list.batchCount = 0;
      return kListReadFinished;
  }
  const char* logText = first == 0 ? "Read vars (Bulk)" : nullptr;
  std::uint32_t unreadable = 0;
  if (!ReadVariableList(JobContext(), logText, list.batch,
                        static_cast<std::uint16_t>(2 * list.batchCount), &unreadable)
           .ok()) {
    return kListReadFailed;
  }
  Job().transferErrorCount.fetch_add(unreadable);
  list.total = static_cast<std::uint16_t>(list.total + list.batchCount);
  if (progress) *progress = Percent(list.total, VariableCount());
  return kListReadBatch;
}

bool TakeBulkItem(const char* list, std::size_t listCapacity, std::size_t* cursor, char* item) {
  item[0] = '\0';
  const std::size_t end = strnlen(list, listCapacity);
  std::size_t start = *cursor < end ? *cursor : end;
  const void* bar = std::memchr(list + start, '|', end - start);
  std::size_t stop = bar ? static_cast<std::size_t>(static_cast<const char*>(bar) - list) : end;
  *cursor = bar ? stop + 1 : end;
  const std::size_t length = stop - start;
  if (length > kBulkItemMaxLength) return false;
  std::memcpy(item, list + start, length);
  item[length] = '\0';
  return true;
}

bool ParseBulkItem(char* item, BulkWriteItem* out) {
  // SplitText refuses a fourth field, so three views are all it ever keeps.
  const auto fields = SplitText(item, ';', 3);
  if (fields.size() != 3) return false;
  item[fields[0].size()] = '\0';
  item[fields[0].size() + 1 + fields[1].size()] = '\0';
  out->id = static_cast<std::uint16_t>(ParseUnsigned(item));
  out->type = static_cast<std::uint16_t>(ParseDecimal(item + fields[0].size() + 1));
  out->value = item + fields[0].size() + 1 + fields[1].size() + 1;
  return true;
}

void TickBulkJob(std::uint16_t state) {
  switch (state) {
    case kJobBulkRead:
      BulkReadTick();
      break;
    case kJobBulkWrite:
      BulkWriteTick();
      break;
    case kJobBulkReadList:
      BulkReadListTick();
      break;
    case kJobFunctionStart:
      FunctionStartTick();
      break;
    case kJobFunctionPoll:
      FunctionPollTick();
      break;
    default:
      YieldTick();
      break;
  }
}

std::int32_t TransferErrorList(char* text) {
  // One entry is at most 21 characters: the whole table fits 63 001 bytes.
  std::string list;
  std::int32_t listed = 0;
  const std::uint32_t count = VariableCount();
  VariableEntry entry;
  char piece[32];
  for (std::uint32_t index = 0; index < count && index < kMaxVariables; ++index) {
    if (!GetEntry(index, &entry) || entry.status == kStatusValid) continue;
    std::snprintf(piece, sizeof piece, "%s0x%04X;%s;0x%02X", listed == 0 ? "" : "|", entry.id,
                  TypeName(entry.type), entry.status & 0xFFu);
    list += piece;
    ++listed;
  }
  std::memcpy(text, list.c_str(), list.size() + 1);
  return listed;
}

}  // namespace qmx
