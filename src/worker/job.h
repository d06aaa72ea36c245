// The job record that exported functions fill to post work for the worker.
#pragma once

#include <atomic>
#include <cstdint>

namespace qmx {

enum JobStateValue : std::uint16_t {
  kJobIdle = 0,
  kJobComplete = 1,
  kJobError = 2,
  kJobAborted = 3,
  kJobTransferPosted = 4,
  kJobTransferOpen = 5,
  kJobTransferBlock = 6,
  kJobTransferClose = 7,
  kJobBulkRead = 9,
  kJobBulkWrite = 10,
  kJobBulkReadList = 11,
  kJobFunctionStart = 12,
  kJobFunctionPoll = 13,
  kJobDataSet = 14,
  kJobDelayStart = 15,
  kJobDelayWait = 16,
  kJobSupervision = 17,
};

inline constexpr std::size_t kItemListCapacity = 8192;
inline constexpr std::size_t kRemoteNameCapacity = 64;
inline constexpr std::size_t kLocalPathCapacity = 160;

// Where a list read over the variable table stands (state 11, ListReadStep).
// Part of the job: the poster starts it afresh, only the worker moves it on.
struct ListReadCursor {
  std::uint16_t phase = 0;  // 0 start, 1 non-Strings, 3 Strings, 4 done
  std::uint16_t cursor = 0;
  std::uint16_t batchCount = 0;
  std::uint8_t batch[120] = {};
  std::uint16_t total = 0;
};

// Posting rule: parameters first, abortRequest next, state last (a release
// store); the worker reads the state with an acquire load before the fields.
struct JobRecord {
  std::atomic<std::uint16_t> state{kJobIdle};
  std::atomic<std::uint16_t> abortRequest{0};
  std::atomic<std::uint16_t> progress{0};
  std::atomic<std::uint32_t> itemCount{0};
  std::atomic<std::int32_t> itemIndex{-1};
  char itemList[kItemListCapacity] = {};
  std::atomic<std::uint32_t> transferErrorCount{0};
  std::atomic<std::uint16_t> functionId{0};
  std::atomic<std::uint16_t> functionStage{0};
  std::atomic<std::uint32_t> delayMs{0};
  std::atomic<std::uint32_t> foregroundWriteAllowed{1};
  ListReadCursor listRead;
  // file transfer
  std::atomic<std::uint16_t> fileId{0};
  std::atomic<std::uint16_t> fileSelect{0};
  std::atomic<std::uint16_t> tunnelled{0};
  std::atomic<std::uint16_t> maxChunk{0};
  char localPath[kLocalPathCapacity] = {};
  char remoteName[kRemoteNameCapacity] = {};
  std::atomic<std::uint16_t> blockCounter{0};
  std::atomic<std::uint32_t> bytesSent{0};
  std::atomic<std::uint32_t> totalSize{0};
};

JobRecord& Job();
// Whether the worker runs a job (Job().state not idle): exchanges then wait
// "Long Response Timeout".
bool JobActive();

}  // namespace qmx
