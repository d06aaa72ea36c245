// Data-set acquisition (job state 14): a counter variable and up to 8
// channels read together again and again; a record of the channels is taken
// whenever the counter shows a new even value, put into a ring of 16 for
// QMX_GetDataSet and appended to the recording file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/link.h"
#include "worker/job.h"

namespace qmx {

inline constexpr std::size_t kDataSetRingRecords = 16;
inline constexpr std::uint32_t kDataSetMaxChannels = 8;
// The counter and the channels.
inline constexpr std::uint32_t kDataSetMaxItems = kDataSetMaxChannels + 1;
// Longest item text ("%d|%s" of the counter and the channel list).
inline constexpr std::size_t kDataSetItemTextLimit = 51;
inline constexpr unsigned kDataSetCycleMs = 50;

// The parameters of an acquisition (state 14): how many items (the counter
// and the channels) and the one read last when they are read one by one.
struct DataSetJobParams : JobFamily<kJobDataSet, kJobDataSet> {
  std::atomic<std::uint32_t> itemCount{0};
  std::atomic<std::int32_t> itemIndex{-1};
};

DataSetJobParams& DataSetJob();

// The counter of a 0x4104 answer (its first value record): Int16 and Int32
// sign-extended, UInt16 and UInt32, Float32 and Float64 without their
// fraction (negative ones wrap like the integers, NaN gives 0), any other
// type 0. False when the answer holds no whole first record.
bool CounterFromAnswer(std::span<const std::uint8_t> answer, std::uint64_t* counter);

// Fills record (kDataSetMaxChannels values) from the value records that
// follow the counter in a 0x4104 answer: the k-th gives value k, converted to
// Float32. A record of another type, or one too short for its type, leaves
// its value as it was; the walk stops at the checksum or at a record that
// runs past it.
void ChannelsFromAnswer(std::span<const std::uint8_t> answer, float* record);

// QMX_ReadDataSet: acquisition of the counter and the "|"-separated channels
// posted over whatever runs, after one 0x4104 probe of the counter (its
// outcome is what the call reports). Value 0, nothing posted, for a counter
// and list of more than kDataSetItemTextLimit characters, more than
// kDataSetMaxChannels channels, or after QMX_Terminate.
Outcome ReadDataSet(const char* list, std::int32_t counterId);
// QMX_GetDataSet: the oldest record of the ring into values (at most 8); 0
// when the ring is empty.
std::int32_t GetDataSet(float* values);

// The counter value of the last record taken (for the tests).
std::uint64_t LastDataSetCounter();

}  // namespace qmx
