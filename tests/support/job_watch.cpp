/*
 * Samples the job state through the library's status call and measures processor time by
 * differences between two clocks.
 */
#include "job_watch.h"

#include <time.h>

#include "qmxlib.h"

namespace qmxtest {
namespace {

double CpuMicros(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

JobSample CurrentJob() {
  JobSample sample;
  QMX_GetTransferStatus(&sample.state, &sample.progress);
  return sample;
}

bool WaitForJobState(std::uint16_t state, int timeoutMs) {
  const auto seen =
      RecordJob([state](const JobSample& s) { return s.state == state; }, timeoutMs, 5);
  // RecordJob stores a sample before testing it, so the last one is the sample that matched. An
  // empty list, as with a time-out of 0, counts as failure.
  return !seen.empty() && seen.back().state == state;
}

OtherThreadsCpu::OtherThreadsCpu()
    : processStart_(CpuMicros(CLOCK_PROCESS_CPUTIME_ID)),
      selfStart_(CpuMicros(CLOCK_THREAD_CPUTIME_ID)) {}

double OtherThreadsCpu::ElapsedMicros() const {
  const double process = CpuMicros(CLOCK_PROCESS_CPUTIME_ID) - processStart_;
  const double self = CpuMicros(CLOCK_THREAD_CPUTIME_ID) - selfStart_;
  return process - self;
}

}  // namespace qmxtest
