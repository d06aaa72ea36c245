// The worker's ticks run one at a time on the test's thread: the delay job,
// the terminal pass, the do-nothing states, WaitTicks and CancelJob.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "test_dirs.h"
#include "worker/bulk_jobs.h"
#include "worker/delay.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time is cut to whole milliseconds, so 99.9 ms counts as 99. Lower bounds in the tests
// below are therefore slightly stricter than they read. The clock is steady, so a change of the
// system time cannot disturb a measurement.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using qmxtest::CountContaining;
using qmxtest::DrainLog;

// A delay runs in whole 100 ms steps with at least one tick, and the length of the list is the
// number of DelayWait ticks expected. For 250 ms that is two ticks, giving 1/2 = 50 and then 100.
// For 300 ms it is three, with thirds cut to 33 and 66.
struct DelayCase {
  std::uint32_t ms;
  std::vector<std::uint16_t> progress;  // after each DelayWait tick
};

class DelaySteps : public testing::TestWithParam<DelayCase> {};

TEST_P(DelaySteps, StatesAndProgressTickByTick) {
  const DelayCase& c = GetParam();
  qmx::JobRecord& job = qmx::Job();
  // A stale value, so that the check for 0 after the first tick proves that the start state resets
  // the progress.
  job.progress = 77;
  qmx::DelayJob().delayMs = c.ms;
  job.state = qmx::kJobDelayStart;

  qmx::RunWorkerTick();
  EXPECT_EQ(job.state, qmx::kJobDelayWait);
  EXPECT_EQ(job.progress, 0);

  for (std::size_t i = 0; i < c.progress.size(); ++i) {
    // Checked before each tick, because a delay that finished early would make the next tick run
    // the terminal pass, with its one-second hold and its own reset of the progress.
    ASSERT_EQ(job.state, qmx::kJobDelayWait) << "tick " << i;
    qmx::RunWorkerTick();
    EXPECT_EQ(job.progress, c.progress[i]) << "tick " << i;
  }
  EXPECT_EQ(job.state, qmx::kJobComplete);
  EXPECT_EQ(job.progress, 100);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DelaySteps,
                         testing::Values(DelayCase{0, {100}}, DelayCase{50, {100}},
                                         DelayCase{100, {100}}, DelayCase{199, {100}},
                                         DelayCase{250, {50, 100}},
                                         DelayCase{1000, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
                                         DelayCase{300, {33, 66, 100}}),
                         [](const testing::TestParamInfo<DelayCase>& info) {
                           // The suffix becomes part of the test name, which googletest requires
                           // to be unique and alphanumeric. Two cases with the same length would
                           // clash.
                           return "Ms" + std::to_string(info.param.ms);
                         });

// A 100 ms delay has a single wait tick, so the tick that sleeps here is also the one that would
// report completion. The host clears the state about 30 ms into it, and the tick has to look at
// the state again after its sleep before it writes an end state.
TEST(DelaySteps, CancelledWhileWaitingStaysCancelled) {
  qmx::JobRecord& job = qmx::Job();
  qmx::DelayJob().delayMs = 100;
  job.state = qmx::kJobDelayStart;
  qmx::RunWorkerTick();
  ASSERT_EQ(job.state, qmx::kJobDelayWait);
  // A host thread clears the state while the tick sleeps; the tick that
  // reaches its limit must not bring the finished delay back.
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    job.state = qmx::kJobIdle;
  });
  qmx::RunWorkerTick();
  host.join();
  EXPECT_EQ(job.state, qmx::kJobIdle);
}

TEST(TerminalPass, LogsClearsAndReturnsToIdle) {
  qmxtest::TempDir dir;
  ASSERT_EQ(QMX_SetIniVar("Log Directory", dir.path().c_str()), 1);
  // Empties the log first, so that the count of exactly one line per case does not pick up earlier
  // messages.
  DrainLog();
  const std::string local = dir.File("firmware.bin");
  qmxtest::WriteWholeFile(local, "image");

  struct Case {
    std::uint16_t state;
    const char* text;
  };
  for (const Case c : {Case{1, "DBG: Data Transfer Complete"}, Case{2, "DBG: Data Transfer Error"},
                       Case{3, "DBG: Data Transfer Aborted"}}) {
    qmx::JobRecord& job = qmx::Job();
    job.progress = 100;
    qmx::TransferJob().fileId = 7;
    qmx::TransferJob().fileSelect = 2;
    std::strcpy(qmx::TransferJob().localPath, local.c_str());
    // Written anew for each case, since the pass of the previous case deleted the file and the
    // check for its deletion would otherwise prove nothing.
    qmxtest::WriteWholeFile(local, "image");
    job.state = c.state;
    job.abortRequest = 1;  // cuts the one-second hold short

    qmx::RunWorkerTick();
    EXPECT_EQ(job.state, qmx::kJobIdle) << c.text;
    EXPECT_EQ(job.progress, 0);
    EXPECT_EQ(qmx::TransferJob().fileId, 0);
    EXPECT_EQ(qmx::TransferJob().fileSelect, 0);
    EXPECT_EQ(qmx::TransferJob().localPath[0], '\0');
    EXPECT_EQ(job.abortRequest, 0) << "the hold's wait consumed the request";
    EXPECT_FALSE(std::ifstream(local).good()) << "the temporary copy is deleted";
    const auto lines = DrainLog();
    EXPECT_EQ(CountContaining(lines, c.text), 1) << c.text;
  }
}

TEST(TerminalPass, HoldsTheStateForAboutOneSecond) {
  qmx::JobRecord& job = qmx::Job();
  job.progress = 100;
  job.state = qmx::kJobComplete;
  std::vector<std::uint16_t> seen;
  // The samples fall at roughly 100 to 600 ms, well inside the hold of one second. The vector is
  // read only after the join, so the two threads never use it at the same time.
  std::thread host([&] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen.push_back(job.state);
    }
  });
  const auto start = Clock::now();
  qmx::RunWorkerTick();
  const long long took = MsSince(start);
  host.join();
  EXPECT_GE(took, 950);
  for (std::uint16_t s : seen) EXPECT_EQ(s, qmx::kJobComplete);
  EXPECT_EQ(job.state, qmx::kJobIdle);
}

// The pass may reset the job only if the state is still the one it began with. Here the state
// moves from error to idle to a newly posted transfer during the hold, and clearing without a
// second look would lose both the new state and its file id.
TEST(TerminalPass, LeavesAJobPostedDuringTheHoldAlone) {
  qmx::JobRecord& job = qmx::Job();
  job.state = qmx::kJobError;
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // a poster: cancel, parameters, abortRequest, state last
    job.abortRequest = 1;
    job.state = qmx::kJobIdle;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qmx::TransferJob().fileId = 9;
    job.progress = 0;
    // The state is written last because it is what makes the worker act; the parameters have to be
    // in place by then.
    job.state = qmx::kJobTransferPosted;
  });
  qmx::RunWorkerTick();
  host.join();
  EXPECT_EQ(job.state, qmx::kJobTransferPosted);
  EXPECT_EQ(qmx::TransferJob().fileId, 9);
}

// Each family's parameters go with its own states only: a bulk job's record
// cannot be posted with a transfer state, nor the other way round.
TEST(PostJob, RefusesAStateOfAnotherFamily) {
  // Shared by the four refused posts, so it shows that a refusal comes before the fill callback
  // runs and the parameter record stays untouched.
  bool filled = false;
  EXPECT_FALSE(qmx::PostJob(qmx::PostRule::kWhenIdle, qmx::kJobTransferPosted, qmx::BulkJob(),
                            [&](qmx::JobRecord&, qmx::BulkJobParams&) { filled = true; }));
  EXPECT_FALSE(qmx::PostJob(qmx::PostRule::kWhenIdle, qmx::kJobBulkWrite, qmx::TransferJob(),
                            [&](qmx::JobRecord&, qmx::TransferJobParams&) { filled = true; }));
  EXPECT_FALSE(qmx::PostJob(qmx::PostRule::kCancelFirst, qmx::kJobDataSet, qmx::DelayJob(),
                            [&](qmx::JobRecord&, qmx::DelayJobParams&) { filled = true; }));
  // The overload without a parameter record must also refuse a state that belongs to a family with
  // parameters.
  EXPECT_FALSE(qmx::PostJob(qmx::PostRule::kWhenIdle, qmx::kJobDelayStart,
                            [&](qmx::JobRecord&) { filled = true; }));
  EXPECT_FALSE(filled);
  EXPECT_EQ(qmx::Job().state, qmx::kJobIdle);

  EXPECT_TRUE(qmx::PostJob(qmx::PostRule::kWhenIdle, qmx::kJobDelayWait, qmx::DelayJob(),
                           [&](qmx::JobRecord&, qmx::DelayJobParams& delay) {
                             delay.delayMs = 300;
                             filled = true;
                           }));
  EXPECT_TRUE(filled);
  EXPECT_EQ(qmx::Job().state, qmx::kJobDelayWait);
  EXPECT_EQ(qmx::DelayJob().delayMs, 300u);
}

TEST(WorkerTick, StatesWithoutMeaningChangeNothingAndYield) {
  qmx::JobRecord& job = qmx::Job();
  for (std::uint16_t state : {std::uint16_t{8}, std::uint16_t{18}, std::uint16_t{0xFFFF}}) {
    job.state = state;
    job.progress = 42;
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) qmx::RunWorkerTick();
    // Twenty ticks in 20 ms or more means an average of at least 1 ms each, so an unknown state
    // gives up the processor.
    EXPECT_GE(MsSince(start), 20) << "twenty ticks in state " << state << " must not spin";
    EXPECT_EQ(job.state, state);
    EXPECT_EQ(job.progress, 42);
  }
}

// Compared with each other, not with the clock: a busy machine stretches
// every wait, but a wait of fewer steps still ends before one of more.
TEST(WaitTicks, ShortWaitReturnsAtOnceLongerWaitSleepsWholeSteps) {
  const auto timed = [](std::uint32_t ms) {
    const auto start = Clock::now();
    EXPECT_EQ(qmx::WaitTicks(ms), 1) << ms;
    return MsSince(start);
  };
  const long long shortWait = timed(99);  // under one step: no step at all
  const long long oneStep = timed(100);
  const long long twoSteps = timed(250);  // whole steps: 250 ms are two of 100 ms
  const long long threeSteps = timed(300);
  EXPECT_GE(oneStep, 95);
  EXPECT_GE(twoSteps, 195);
  EXPECT_LT(shortWait, oneStep);
  EXPECT_LT(twoSteps, threeSteps) << "250 ms must not be rounded up to three steps";
}

TEST(WaitTicks, AbortRequestEndsTheWaitAndIsConsumed) {
  qmx::Job().abortRequest = 1;
  EXPECT_EQ(qmx::WaitTicks(5000), 0);
  EXPECT_EQ(qmx::Job().abortRequest, 0);
  // Raised by another thread in the middle of the wait.
  std::thread host([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    qmx::Job().abortRequest = 1;
  });
  const auto start = Clock::now();
  EXPECT_EQ(qmx::WaitTicks(10000), 0);
  // The request comes after 150 ms and is noticed at a following step. The limit is generous for a
  // slow machine, yet still half of the full ten seconds.
  EXPECT_LT(MsSince(start), 5000);
  host.join();
  EXPECT_EQ(qmx::Job().abortRequest, 0);
}

TEST(WaitTicks, TerminateFlagEndsTheWaitAndLeavesAbortRequest) {
  qmx::Job().abortRequest = 1;
  qmx::Library().terminateFlag = 1;
  EXPECT_EQ(qmx::WaitTicks(5000), 0);
  // The terminate flag takes precedence: with both flags set the wait ends without consuming the
  // abort request.
  EXPECT_EQ(qmx::Job().abortRequest, 1);
  EXPECT_EQ(qmx::WaitTicks(50), 1) << "a wait under one step never looks at the flags";
}

TEST(CancelJob, WhileIdleReturnsAtOnceAndLeavesAbortRequest) {
  for (std::uint16_t abort : {std::uint16_t{0}, std::uint16_t{1}}) {
    qmx::Job().abortRequest = abort;
    const auto start = Clock::now();
    qmx::CancelJob();
    EXPECT_LT(MsSince(start), 150);
    EXPECT_EQ(qmx::Job().abortRequest, abort);
    EXPECT_EQ(qmx::Job().state, qmx::kJobIdle);
  }
}

TEST(CancelJob, RepeatsUntilTheStateStaysIdle) {
  qmx::JobRecord& job = qmx::Job();
  job.state = qmx::kJobBulkRead;
  // A worker tick that was running writes its own end state after the cancel.
  std::thread worker([&] {
    while (job.abortRequest == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job.state = qmx::kJobError;
  });
  qmx::CancelJob();
  worker.join();
  EXPECT_EQ(job.state, qmx::kJobIdle);
  EXPECT_EQ(job.abortRequest, 1) << "left for the next poster to clear";
}

TEST(CancelJob, AfterTerminateDoesNotWait) {
  qmx::Library().terminateFlag = 1;
  qmx::Job().state = qmx::kJobDataSet;
  const auto start = Clock::now();
  qmx::CancelJob();
  EXPECT_LT(MsSince(start), 150);
  // With the terminate flag set, the cancel gives up without forcing the state to idle.
  EXPECT_EQ(qmx::Job().state, qmx::kJobDataSet);
}

TEST(TransferStatus, ReportsStateProgressAndErrorCount) {
  qmx::Job().state = qmx::kJobBulkWrite;
  qmx::Job().progress = 37;
  qmx::Job().transferErrorCount = 4;
  std::uint16_t state = 0, progress = 0;
  EXPECT_EQ(QMX_GetTransferStatus(&state, &progress), 1);
  // Compared with the plain number, since callers of the library function receive the state as a
  // number and renumbering the constants would change what they see.
  EXPECT_EQ(state, 10);
  EXPECT_EQ(progress, 37);
  EXPECT_EQ(QMX_GetTransferErrorCount(), 4);
  // Both output pointers may be null, and the call still reports success.
  EXPECT_EQ(QMX_GetTransferStatus(nullptr, nullptr), 1);
}

}  // namespace
