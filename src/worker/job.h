// What every job shares (its state, progress, error count, abort request and
// the write gap flag), and the frame of the per-family parameter records.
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

// Posting rule: parameters first, abortRequest next, state last (a release
// store); the worker reads the state with an acquire load before the fields.
// The parameters of a job are not here: each job family keeps a record of its
// own (TransferJob, BulkJob, DataSetJob, DelayJob), which only its poster
// fills and only its steps read.
struct JobRecord {
  std::atomic<std::uint16_t> state{kJobIdle};
  std::atomic<std::uint16_t> abortRequest{0};
  std::atomic<std::uint16_t> progress{0};
  std::atomic<std::uint32_t> transferErrorCount{0};
  // 0 while a periodic poll holds the line (see EnterWriteGap).
  std::atomic<std::uint32_t> foregroundWriteAllowed{1};
};

JobRecord& Job();
// Whether the worker runs a job (Job().state not idle): exchanges then wait
// "Long Response Timeout".
bool JobActive();

// The base of a family's parameter record: the states whose steps read it.
// PostJob refuses to post a state with another family's record.
template <std::uint16_t First, std::uint16_t Last>
struct JobFamily {
  static constexpr bool Holds(std::uint16_t state) { return state >= First && state <= Last; }
};

}  // namespace qmx
