// The worker thread with jobs that need no controller: the delay job seen
// through QMX_GetTransferStatus, cancelling, shutting down, processor use.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "job_watch.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "test_dirs.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace {

using Clock = std::chrono::steady_clock;
using qmxtest::JobSample;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using qmxtest::CountContaining;
using qmxtest::DrainLog;

// Each test runs as the host thread against a live worker: it posts through the QMX_ calls, then
// watches the job state that the worker changes. Tests that end the worker themselves still pass
// through TearDown, so a further JoinWorker after the worker has gone must be harmless.
class WorkerThread : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the worker starts, so that its first log lines already go to the temporary
    // directory.
    ASSERT_EQ(QMX_SetIniVar("Log Directory", logs_.path().c_str()), 1);
    ASSERT_TRUE(qmx::StartWorker());
    ASSERT_NE(qmx::Library().workerThreadId.load(), 0u);
  }
  void TearDown() override {
    // The flag is what ends the worker's loop, so it is raised before the join waits for the
    // thread.
    qmx::Library().terminateFlag = 1;
    qmx::JoinWorker();
  }
  // Being a member, it outlives TearDown, so the directory object still exists while the worker is
  // being joined.
  qmxtest::TempDir logs_;
};

// Runs a delay to its end and returns what the host saw.
std::vector<JobSample> RunDelay(int ms) {
  // EXPECT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(QMX_Delay(ms), 1);
  bool ended = false;
  auto seen = qmxtest::RecordJob(
      [&](const JobSample& s) {
        // Complete is latched: an idle sample ends the recording only after state 1 has been seen,
        // so an idle look before the job shows does not cut it short.
        ended = ended || s.state == 1;
        return ended && s.state == 0;
      },
      ms + 6000);
  return seen;
}

TEST_F(WorkerThread, ShortDelaysCompleteInOneTickThenIdleAgain) {
  for (int ms : {0, 50, 100}) {
    const auto seen = RunDelay(ms);
    ASSERT_GE(seen.size(), 2u) << ms;
    // 15 and 16 at 0 %, then Complete at 100 %, then idle at 0 %. A delay of
    // 0 completes at once: its running states may be over before the first look.
    std::size_t i = 0;
    // Leaves i at the first sample that is not running. With 15, 16, 1, 0 recorded, i is 2 and the
    // size must be 4; this relies on RecordJob keeping an unchanged sample once, however long it
    // lasts.
    while (i < seen.size() && (seen[i].state == 15 || seen[i].state == 16)) {
      EXPECT_EQ(seen[i].progress, 0) << ms;
      ++i;
    }
    if (ms != 0) {
      EXPECT_GE(i, 1u) << ms;
    }
    // Must be fatal, since the checks below index up to i + 1.
    ASSERT_EQ(seen.size(), i + 2) << ms;
    EXPECT_EQ(seen[i], (JobSample{1, 100})) << ms;
    EXPECT_EQ(seen[i + 1], (JobSample{0, 0})) << ms;
  }
}

TEST_F(WorkerThread, LongDelayReportsTenthsAndHoldsCompleteForASecond) {
  const auto seen = RunDelay(1000);
  std::vector<std::uint16_t> running;
  for (const JobSample& s : seen) {
    if (s.state == 16) running.push_back(s.progress);
  }
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running.front(), 0);
  for (std::size_t i = 1; i < running.size(); ++i) {
    EXPECT_EQ(running[i] % 10, 0) << running[i];
    EXPECT_GT(running[i], running[i - 1]);
    EXPECT_LE(running[i], 90);
  }
  // The leading 0 counts too, so six samples mean at least five of the nine tenths.
  EXPECT_GE(running.size(), 6u) << "most of 10..90 seen at a 10 ms poll";
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], (JobSample{1, 100}));
  EXPECT_EQ(seen.back(), (JobSample{0, 0}));
}

TEST_F(WorkerThread, TerminalStateStaysVisibleForAboutOneSecond) {
  ASSERT_EQ(QMX_Delay(0), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(1, 3000));
  // The clock starts only when the poll notices state 1, a little after the hold began, so the
  // lower bound is 800 and not a full 1000.
  const auto start = Clock::now();
  ASSERT_TRUE(qmxtest::WaitForJobState(0, 5000));
  const long long visible = MsSince(start);
  EXPECT_GE(visible, 800);
  EXPECT_LT(visible, 3000);
  EXPECT_EQ(CountContaining(DrainLog(), "DBG: Data Transfer Complete"), 1);
}

TEST_F(WorkerThread, SecondDelayCancelsTheFirstAndStartsOver) {
  ASSERT_EQ(QMX_Delay(10000), 1);
  // 3 % of 10000 ms is 300 ms: the first delay is visibly past 0 %, so a restart can be told from
  // a continuation.
  const auto first = qmxtest::RecordJob([](const JobSample& s) { return s.progress >= 3; }, 3000);
  ASSERT_GE(first.back().progress, 3);

  const auto start = Clock::now();
  ASSERT_EQ(QMX_Delay(500), 1);
  // Posted, and (the worker takes it up at once) maybe started: from 0 %.
  const JobSample posted = qmxtest::CurrentJob();
  EXPECT_TRUE(posted == (JobSample{15, 0}) || posted == (JobSample{16, 0}))
      << posted.state << " " << posted.progress;
  ASSERT_TRUE(qmxtest::WaitForJobState(1, 5000));
  EXPECT_LT(MsSince(start), 5000) << "the ten-second delay did not go on";
  EXPECT_EQ(qmxtest::CurrentJob(), (JobSample{1, 100}));
}

TEST_F(WorkerThread, CancelDuringADelayLeavesIdleAndAbortRequestRaised) {
  // Turned off first, so that the later check for 1 proves the cancel itself switches logging back
  // on.
  ASSERT_EQ(QMX_SetIniVar("Enable Log", "0"), 1);
  ASSERT_EQ(QMX_Delay(10000), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(16, 3000)) << "the delay is under way";

  EXPECT_EQ(QMX_AbortFileTransfer(), 1);
  const JobSample after = qmxtest::CurrentJob();
  EXPECT_EQ(after.state, 0);
  EXPECT_EQ(qmx::Job().abortRequest, 1) << "only the next poster clears it";
  EXPECT_EQ(qmx::Settings().enableLog, 1);
  // Long enough for a delay still counting to show: 500 of 10000 ms would be 5 %.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(qmxtest::CurrentJob(), after) << "the delay's ticks ended with the cancel";
  EXPECT_EQ(CountContaining(DrainLog(), "Data Transfer"), 0);
}

TEST_F(WorkerThread, StartingAgainWhileRunningKeepsTheOneWorker) {
  const std::uint32_t id = qmx::Library().workerThreadId;
  EXPECT_TRUE(qmx::StartWorker());
  EXPECT_EQ(qmx::Library().workerThreadId, id);
}

TEST_F(WorkerThread, TerminateEndsAWorkerInsideTheTerminalHold) {
  ASSERT_EQ(QMX_Delay(0), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(1, 3000));
  const auto start = Clock::now();
  // The hold lasts about a second, so a join in under 800 ms shows that it was cut short.
  qmx::Library().terminateFlag = 1;
  qmx::JoinWorker();
  EXPECT_LT(MsSince(start), 800) << "the hold's wait ends at the flag";
  EXPECT_EQ(qmx::Library().workerThreadId, 0u);

  // A start-up after the end makes a worker that ends at once.
  ASSERT_TRUE(qmx::StartWorker());
  qmx::JoinWorker();
  EXPECT_EQ(qmx::Library().workerThreadId, 0u);
}

TEST_F(WorkerThread, TerminateEndsAWorkerInsideADelay) {
  // A minute long, so the delay cannot run out by itself within the time allowed for the join.
  ASSERT_EQ(QMX_Delay(60000), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(16, 3000));
  const auto start = Clock::now();
  qmx::Library().terminateFlag = 1;
  qmx::JoinWorker();
  EXPECT_LT(MsSince(start), 800);
  EXPECT_EQ(qmx::Library().workerThreadId, 0u);
  EXPECT_EQ(CountContaining(DrainLog(), "Data Transfer"), 0);
}

// Idle and do-nothing ticks must not keep a core busy: the worker's share
// of one core over a second stays far below a spinning loop's.
TEST_F(WorkerThread, IdleAndEmptyStatesCostLittleProcessorTime) {
  struct Case {
    std::uint16_t state;
    double maxShare;
  };
  for (const Case c : {Case{0, 0.02}, Case{8, 0.05}, Case{200, 0.05}}) {
    // Stored directly instead of posted, which puts the worker in a state that no host call here
    // would give it.
    qmx::Job().state.store(c.state);
    // Lets the worker settle in the new state, so that the switch is not part of the measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const qmxtest::OtherThreadsCpu cpu;
    const auto start = Clock::now();
    // Measures a period: the worker's processor time over one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Both sides are in microseconds: over 1000 ms the divisor is 1000000, so a share of 0.02
    // allows 20000 µs of processor time. The elapsed time is measured because a sleep may overrun.
    const double share = cpu.ElapsedMicros() / (static_cast<double>(MsSince(start)) * 1000.0);
    EXPECT_LT(share, c.maxShare) << "state " << c.state;
  }
  // The job state is shared by the whole process, so it is put back to idle before the worker is
  // joined.
  qmx::Job().state.store(0);
}

}  // namespace
