#include "worker/data_set.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/changes.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text_helpers.h"
#include "link/transact.h"
#include "platform/platform.h"
#include "records/recording.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "worker/job.h"
#include "worker/job_steps.h"
#include "worker/supervision.h"
#include "worker/worker.h"

namespace qmx {
namespace {

constexpr std::size_t kChecksumBytes = 2;
constexpr std::size_t kFirstRecord = 4;   // answer: address, function, sub-function, device id
constexpr std::size_t kRecordHeader = 4;  // id (2), type, length

// The ring is a single-writer, single-reader queue: the worker fills a
// record before it advances the write index, the host copies one before it
// advances the read index. Values are kept as their bits in atomic words, so
// a record overwritten while the host copies it is never a torn read.
struct DataSetState {
  std::array<std::atomic<std::uint16_t>, kDataSetMaxItems> itemIds{};
  std::array<std::array<std::atomic<std::uint32_t>, kDataSetMaxChannels>, kDataSetRingRecords>
      ring{};
  std::atomic<std::uint32_t> writeIndex{0};
  std::atomic<std::uint32_t> readIndex{0};
  std::atomic<std::uint64_t> lastCounter{0};  // never reset
  // Worker only.
  std::uint16_t lastDataSource = 0;
  float currentRecord[kDataSetMaxChannels] = {};
};

DataSetState g_set;

bool Acquiring() {
  return Job().state.load(std::memory_order_acquire) == kJobDataSet && DataSource().load() == 0;
}

std::uint32_t ItemCount() {
  return std::min(DataSetJob().itemCount.load(), kDataSetMaxItems);
}

void LoadSlot(std::uint32_t index, float* record) {
  for (std::uint32_t k = 0; k < kDataSetMaxChannels; ++k) {
    record[k] = std::bit_cast<float>(g_set.ring[index][k].load(std::memory_order_relaxed));
  }
}

void StoreSlot(std::uint32_t index, const float* record) {
  for (std::uint32_t k = 0; k < kDataSetMaxChannels; ++k) {
    g_set.ring[index][k].store(std::bit_cast<std::uint32_t>(record[k]), std::memory_order_relaxed);
  }
}

// Publishes the slot at the write index; a ring emptied meanwhile (cancel,
// a new data set) stays empty.
void AdvanceWriteIndex(std::uint32_t filled) {
  if (g_set.writeIndex.compare_exchange_strong(
          filled, static_cast<std::uint32_t>((filled + 1) % kDataSetRingRecords),
          std::memory_order_release)) {
    SignalChange(kChangeDataSet);
  }
}

// The value bytes a data set can read as a number of type; 0 for any other type.
unsigned NumericWidth(std::uint8_t type) {
  const ValueTypeTraits& traits = TraitsOf(type);
  return traits.dataSetNumber ? traits.width : 0;
}

// A float's whole part as a counter: beyond the 64-bit range it saturates.
std::uint64_t CounterOfFloat(double value) {
  if (std::isnan(value)) return 0;
  if (value < 0) {
    if (value <= -9223372036854775808.0) return std::uint64_t{1} << 63;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  }
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t CounterOf(std::uint8_t type, std::uint8_t length, const std::uint8_t* value) {
  if (NumericWidth(type) == 0 || length < NumericWidth(type)) return 0;
  const ValueTypeTraits& traits = TraitsOf(type);
  if (traits.isFloat()) return CounterOfFloat(LoadFloat(traits, value));
  return static_cast<std::uint64_t>(LoadInteger(traits, value));
}

bool ChannelOf(std::uint8_t type, std::uint8_t length, const std::uint8_t* value, float* out) {
  if (NumericWidth(type) == 0 || length < NumericWidth(type)) return false;
  const ValueTypeTraits& traits = TraitsOf(type);
  if (!traits.isFloat()) {
    *out = static_cast<float>(LoadInteger(traits, value));
  } else if (traits.width == 4) {
    *out = LoadFloat32(value);  // bit for bit
  } else {
    *out = static_cast<float>(LoadFloat64(value));
  }
  return true;
}

// Where the records of an answer end (before its checksum).
std::size_t RecordsEnd(std::span<const std::uint8_t> answer) {
  return answer.size() < kChecksumBytes ? 0 : answer.size() - kChecksumBytes;
}

// Whether a whole record (header and value) starts at offset.
bool WholeRecordAt(std::span<const std::uint8_t> answer, std::size_t offset) {
  const std::size_t end = RecordsEnd(answer);
  return offset + kRecordHeader <= end && offset + kRecordHeader + answer[offset + 3] <= end;
}

// The payload of the data set's 0x4104 request: the ids of its items, high
// byte first; returns its length in bytes.
std::uint16_t BuildItemIdList(std::uint8_t* data, std::uint32_t items) {
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint16_t id = g_set.itemIds[i].load();
    data[2 * i] = static_cast<std::uint8_t>(id >> 8);
    data[2 * i + 1] = static_cast<std::uint8_t>(id & 0xFF);
  }
  return static_cast<std::uint16_t>(2 * items);
}

void ListModeStep() {
  JobRecord& job = Job();
  std::uint8_t data[2 * kDataSetMaxItems];
  const std::uint16_t count = BuildItemIdList(data, ItemCount());
  const std::uint64_t t0 = platform::MonotonicMs();
  job.foregroundWriteAllowed.store(0);
  std::uint32_t unreadable = 0;
  const TransactResult read = ReadVariableList(DeviceFrameContext(ResponseTimeout::kLong), nullptr,
                                               data, count, &unreadable);
  job.transferErrorCount.fetch_add(unreadable);
  const AnswerFrame& answer = read.answer;
  if (!read.ok()) {
    Library().linkHoldTicks.store(0);
    Library().linkUp.store(0);
  } else {
    const std::span<const std::uint8_t> frame(answer.bytes.data(), answer.length);
    std::uint64_t counter = 0;
    // A cancel or a change of source during the exchange takes no record, so
    // that a closed recording file is not opened again behind it.
    if (CounterFromAnswer(frame, &counter) && counter != g_set.lastCounter.load() &&
        counter % 2 == 0 && Acquiring()) {
      g_set.lastCounter.store(counter);
      const std::uint32_t slot = g_set.writeIndex.load();
      float record[kDataSetMaxChannels];
      LoadSlot(slot, record);
      ChannelsFromAnswer(frame, record);
      StoreSlot(slot, record);
      const std::uint32_t channels = std::min(ChannelCount().load(), kDataSetMaxChannels);
      AppendRecord(std::span<const float>(record, channels));
      AdvanceWriteIndex(slot);
    }
  }
  job.foregroundWriteAllowed.store(1);
  PollEnded();
  // The pause subtracts the exchange's own time from the 50 ms; it ends
  // early when the acquisition is replaced.
  WaitUntil(t0 + kDataSetCycleMs, kJobDataSet);
}

// One read per item; a pass over all items makes one record, counter first.
void PerVariableStep() {
  DataSetJobParams& set = DataSetJob();
  const std::uint32_t items = ItemCount();
  if (items == 0) {
    PauseTick();
    return;
  }
  std::int32_t index = set.itemIndex.load() + 1;
  if (index < 0 || static_cast<std::uint32_t>(index) >= items) {
    if (index > 0 && Acquiring()) {
      const std::uint32_t slot = g_set.writeIndex.load();
      StoreSlot(slot, g_set.currentRecord);
      AdvanceWriteIndex(slot);
    }
    index = 0;
    if (items < 10) WaitUntil(platform::MonotonicMs() + (10 - items) * 10, kJobDataSet);
  }
  set.itemIndex.store(index);
  char text[kValueTextCapacity] = {};
  const bool ok = ReadVariable(DeviceFrameContext(ResponseTimeout::kLong), nullptr,
                               g_set.itemIds[static_cast<std::uint32_t>(index)].load(), text)
                      .ok();
  // A record holds 8 values: the counter and the first 7 channels, which are
  // all that QMX_GetDataSet delivers of it; a ninth item is read but not kept.
  if (static_cast<std::uint32_t>(index) < kDataSetMaxChannels) {
    g_set.currentRecord[index] = ok ? static_cast<float>(ParseDecimalDouble(text)) : 0.0f;
  }
}

}  // namespace

DataSetJobParams& DataSetJob() {
  static DataSetJobParams params;
  return params;
}

Outcome ReadDataSet(const char* list, std::int32_t counterId) {
  if (!WorkerTakesJobs()) return Outcome::Of(0);
  char text[kDataSetItemTextLimit + 1];
  const int length = std::snprintf(text, sizeof text, "%d|%s", counterId, list ? list : "");
  if (length < 0 || static_cast<std::size_t>(length) > kDataSetItemTextLimit) {
    LogLine(kLogError, "Data set refused: item text of %d characters (at most %u)", length,
            static_cast<unsigned>(kDataSetItemTextLimit));
    SetErrorText("Data set: the counter and channel list make %d characters (at most %u)", length,
                 static_cast<unsigned>(kDataSetItemTextLimit));
    return Outcome::Of(0);
  }
  const auto items = static_cast<std::uint32_t>(1 + std::count(text, text + length, '|'));
  if (items > kDataSetMaxItems) {
    LogLine(kLogError, "Data set refused: %u channels (at most %u)",
            static_cast<unsigned>(items - 1), static_cast<unsigned>(kDataSetMaxChannels));
    SetErrorText("Data set: %u channels (at most %u)", static_cast<unsigned>(items - 1),
                 static_cast<unsigned>(kDataSetMaxChannels));
    return Outcome::Of(0);
  }
  Settings().enableLog.store(0);
  // Every item becomes an id, an empty one 0; the text ends each item for
  // ParseUnsigned.
  char* item = text;
  for (std::uint32_t i = 0; i < items; ++i) {
    char* bar = std::strchr(item, '|');
    if (bar) *bar = '\0';
    g_set.itemIds[i].store(static_cast<std::uint16_t>(ParseUnsigned(item) & 0xFFFF));
    item = bar ? bar + 1 : item + std::strlen(item);
  }
  // The probe decides the mode; the job takes over whatever runs.
  const auto counter = static_cast<std::uint16_t>(counterId);
  std::uint8_t probe[2] = {static_cast<std::uint8_t>(counter >> 8),
                           static_cast<std::uint8_t>(counter & 0xFF)};
  Outcome outcome = Outcome::Of(1);
  PostJob(PostRule::kTakeOver, kJobDataSet, DataSetJob(),
          [&](JobRecord& job, DataSetJobParams& set) {
            set.itemCount.store(items);
            ChannelCount().store(items - 1);
            set.itemIndex.store(-1);
            job.transferErrorCount.store(0);
            job.progress.store(0);
            EmptyDataSetRing();
            std::uint32_t unreadable = 0;
            const TransactResult probed = ReadVariableList(
                DeviceFrameContext(HostResponseTimeout()), nullptr, probe, 2, &unreadable);
            job.transferErrorCount.fetch_add(unreadable);
            outcome = Outcome::Of(1, probed);  // what QMX_ReadDataSet reports
            MultiReadSupported().store(probed.ok() ? 1 : 0);
          });
  return outcome;
}

std::int32_t GetDataSet(float* values) {
  std::uint32_t read = g_set.readIndex.load();
  if (read == g_set.writeIndex.load(std::memory_order_acquire)) return 0;
  const std::uint32_t channels = std::min(ChannelCount().load(), kDataSetMaxChannels);
  for (std::uint32_t k = 0; k < channels; ++k) {
    values[k] = std::bit_cast<float>(g_set.ring[read][k].load(std::memory_order_relaxed));
  }
  // An emptied ring keeps its read index at 0.
  g_set.readIndex.compare_exchange_strong(
      read, static_cast<std::uint32_t>((read + 1) % kDataSetRingRecords));
  return 1;
}

bool CounterFromAnswer(std::span<const std::uint8_t> answer, std::uint64_t* counter) {
  if (!WholeRecordAt(answer, kFirstRecord)) return false;
  *counter = CounterOf(answer[kFirstRecord + 2], answer[kFirstRecord + 3],
                       answer.data() + kFirstRecord + kRecordHeader);
  return true;
}

void ChannelsFromAnswer(std::span<const std::uint8_t> answer, float* record) {
  if (!WholeRecordAt(answer, kFirstRecord)) return;
  std::size_t offset = kFirstRecord + kRecordHeader + answer[kFirstRecord + 3];
  for (std::uint32_t k = 0; k < kDataSetMaxChannels && WholeRecordAt(answer, offset); ++k) {
    const std::uint8_t length = answer[offset + 3];
    ChannelOf(answer[offset + 2], length, answer.data() + offset + kRecordHeader, &record[k]);
    offset += kRecordHeader + length;
  }
}

std::uint64_t LastDataSetCounter() {
  return g_set.lastCounter.load();
}

void EmptyDataSetRing() {
  g_set.readIndex.store(0);
  g_set.writeIndex.store(0);
}

void TickDataSet() {
  const std::uint16_t source = DataSource().load();
  if (source != g_set.lastDataSource) {
    CloseRecording();
    EmptyDataSetRing();
    g_set.lastDataSource = source;
  }
  if (source != 0) {
    PauseTick();  // paused while the host reads the recording
    return;
  }
  if (MultiReadSupported().load() == 1) {
    ListModeStep();
  } else {
    PerVariableStep();
  }
}

}  // namespace qmx
