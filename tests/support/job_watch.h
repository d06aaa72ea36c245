// Helpers for tests that follow a job through QMX_GetTransferStatus, and a
// meter for the processor time the library's own threads use.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace qmxtest {

struct JobSample {
  std::uint16_t state = 0;
  std::uint16_t progress = 0;
  bool operator==(const JobSample&) const = default;
};

JobSample CurrentJob();

// Polls until the job state equals state; false after timeoutMs.
bool WaitForJobState(std::uint16_t state, int timeoutMs);

// Polls every pollMs until stop(sample) is true or timeoutMs passed, and
// returns each distinct (state, progress) pair in the order seen.
template <typename Stop>
std::vector<JobSample> RecordJob(Stop stop, int timeoutMs, int pollMs = 10) {
  std::vector<JobSample> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    const JobSample now = CurrentJob();
    if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
    if (stop(now)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return seen;
}

// Processor time of every thread of the process except the calling one
// (the worker, when the test thread only sleeps), in microseconds.
class OtherThreadsCpu {
 public:
  OtherThreadsCpu();
  // Microseconds used by the other threads since construction.
  double ElapsedMicros() const;

 private:
  double processStart_;
  double selfStart_;
};

}  // namespace qmxtest
