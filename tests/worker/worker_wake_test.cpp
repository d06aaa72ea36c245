// The worker starts posted work at once instead of at its next tick, gives
// a shown end state up to a new job, lets host writes in between the batches
// of a supervision cycle, and ends cancels and the shut-down without pauses.
// Idle ticks are counted with the ping countdown: with "Poll Period" 0 no
// ping is sent, but every idle tick still counts PingTicks down by one.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "acquisition_fixture.h"
#include "core/state.h"
#include "job_watch.h"
#include "log_lines.h"
#include "records/recording.h"
#include "worker/worker.h"

namespace {

using namespace acqtest;

constexpr std::uint16_t kTicksAhead = 10000;

class WorkerWake : public AcquisitionTest {
 protected:
  void SetUp() override {
    AcquisitionTest::SetUp();
    OpenSimulator();
    qmxsim::DeviceFunction function;
    function.id = 0x5000;
    function.durationMs = 50;
    sim.SetFunction(function);
    for (int i = 0; i < 5; ++i) {
      sim.SetVariable(Float32Variable(static_cast<std::uint16_t>(0x6000 + i), 1.5f));
      QMX_SetVarValue(0x6000 + i, 8, "0", 0);
    }
    qmx::Library().pingTicks = kTicksAhead;
  }
  // Idle ticks counted so far.
  static int IdleTicks() { return kTicksAhead - qmx::Library().pingTicks.load(); }
};

struct Poster {
  const char* name;
  std::function<int()> post;
};

// Whatever the job, the worker takes it up without waiting for its next idle
// tick: no idle tick is counted between the post and the job's end (the job's
// own ticks and its end state's hold count none). Before, every post waited
// for the tick under way, and each job counted one.
TEST_F(WorkerWake, AJobPostedWhileIdleStartsBeforeTheNextIdleTick) {
  const std::vector<Poster> posters = {
      {"delay 0", [] { return QMX_Delay(0); }},
      {"bulk read", [] { return QMX_ReadValues(); }},
      {"bulk write", [] { return QMX_WriteValues("0x6000;8;2.5|0x6001;8;3.5"); }},
      {"function", [] { return QMX_WriteValue(0x5000, 13, "1"); }},
  };
  int ticksBetween = 0;
  for (const Poster& poster : posters) {
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(WaitFor([] { return JobState() == 0; }, 5000)) << poster.name;
      SleepMs(250 + 40 * round);  // an idle tick or more, and into the next one
      const int before = IdleTicks();
      ASSERT_EQ(poster.post(), 1) << poster.name;
      ASSERT_TRUE(WaitFor([] { return JobState() == 1; }, 5000)) << poster.name;
      ticksBetween += IdleTicks() - before;
      QMX_AbortFileTransfer();  // no need to wait out the end state's hold
    }
  }
  // Eight posts; a tick that fell due at the very moment of a post may count.
  EXPECT_LE(ticksBetween, 1);
  EXPECT_GE(IdleTicks(), 8) << "the idle ticks in between kept their cadence";
}

// A new job posted while the previous one's end state is shown replaces it at
// once: the end state's hold of about a second is cut short, its terminal
// pass still runs (one "Data Transfer" line per job), and the new job's first
// request follows the post well within the hold.
TEST_F(WorkerWake, PostingOverAnEndStateReplacesItAtOnce) {
  QMX_SetIniVar("Enable Log", "1");
  qmxtest::DrainLog();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(QMX_ReadValues(), 1);
    ASSERT_TRUE(WaitFor([] { return JobState() == 1; }, 5000));
    sim.ClearFrameLog();
    const std::int64_t postedUs = sim.NowUs();
    ASSERT_EQ(QMX_ReadValues(), 1) << "an end state is no running job";
    ASSERT_TRUE(sim.WaitForRequests(1, 0x4104, 5000));
    const std::int64_t firstUs = sim.FrameLog().front().timeUs;
    EXPECT_LT(firstUs - postedUs, 1000 * 1000 / 2) << "well within the one-second hold";
    ASSERT_TRUE(WaitFor([] { return JobState() == 1; }, 5000));
    ASSERT_TRUE(WaitFor([] { return JobState() == 0; }, 5000));
  }
  EXPECT_EQ(qmxtest::CountContaining(qmxtest::DrainLog(), "DBG: Data Transfer Complete"), 6);
}

// Ten cancels of a long delay together take less than one terminal hold: a
// cancel no longer sleeps in steps of 200 ms but returns once the worker has
// left the job's tick.
TEST_F(WorkerWake, CancelReturnsOnceTheWorkerHasLeftTheJob) {
  const auto start = Clock::now();
  long long cancelMs = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(QMX_Delay(60000), 1);
    ASSERT_TRUE(WaitFor([] { return JobState() == qmx::kJobDelayWait; }, 3000));
    const auto cancel = Clock::now();
    ASSERT_EQ(QMX_AbortFileTransfer(), 1);
    cancelMs +=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancel).count();
    EXPECT_EQ(JobState(), 0);
  }
  EXPECT_LT(cancelMs, 1000) << "ten cancels";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            10 * 1000);
}

// QMX_Close and QMX_Terminate no longer pause: five closes and reopens and
// the shut-down together take less than the shut-down's old pauses alone
// (400 ms).
TEST_F(WorkerWake, CloseAndTerminateDoNotPause) {
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(QMX_Close(), 1);
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  }
  ASSERT_EQ(QMX_Terminate(), 1);
  EXPECT_EQ(qmx::Library().workerThreadId.load(), 0u) << "the worker has left";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            400);
}

// ---- paused supervision ----------------------------------------------------------

std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(std::stoi(entry->d_name));
    }
    closedir(dir);
  }
  return ids;
}

// The times a thread has given up the processor so far.
long ContextSwitches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long switches = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

// Supervision paused by the data source wakes the worker about as often as
// idle does (five 200 ms ticks a second), not every 10 ms as before; and the
// source set back to the controller resumes it at once.
TEST(PausedSupervision, WakesTheWorkerAsRarelyAsIdle) {
  qmxtest::ComDir com;
  qmxtest::TempDir temp;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 1)) << sim.Error();
  QMX_SetIniVar("Log Directory", temp.path().c_str());
  QMX_SetIniVar("Poll Period", "0");
  const std::set<int> before = ThreadIds();
  ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  std::vector<int> started;
  for (int tid : ThreadIds()) {
    if (!before.count(tid)) started.push_back(tid);
  }
  ASSERT_EQ(started.size(), 1u) << "the worker";
  const int worker = started.front();
  sim.SetVariable(Float32Variable(0x6000, 1.0f));
  ASSERT_EQ(QMX_ReadSupervisionData("0x6000"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(3, 0x4104, 3000));
  QMX_SetDataSource(1);
  SleepMs(300);
  const long switches = ContextSwitches(worker);
  SleepMs(1000);  // measures a period: the worker's wakes over one second
  EXPECT_LE(ContextSwitches(worker) - switches, 20) << "over one second";
  const std::size_t polls = sim.RequestCount(0x4104);
  QMX_SetDataSource(0);
  ASSERT_TRUE(sim.WaitForRequests(polls + 1, 0x4104, 3000));
  QMX_Terminate();
}

// ---- host writes during supervision ------------------------------------------

class WriteGap : public AcquisitionTest {
 protected:
  // 500 Float32 supervised with wire pacing, and 0x7000 for the host.
  void SuperviseFiveHundred() {
    OpenSimulator();
    sim.SetPacing(true);
    std::string list;
    for (int i = 0; i < 500; ++i) {
      const auto id = static_cast<std::uint16_t>(0x6000 + i);
      sim.SetVariable(Float32Variable(id, 1.0f));
      QMX_SetVarValue(id, 8, "0", 0);
      list += (i ? "|" : "") + std::to_string(id);
    }
    sim.SetVariable(Float32Variable(0x7000, 0.0f));
    ASSERT_EQ(QMX_ReadSupervisionData(list.c_str()), 1);
    ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
    ASSERT_TRUE(sim.WaitForRequests(3, 0x4104, 5000));
  }
};

// A host read that has to wait for the line gets it at the worker's next
// batch boundary: between the call and its request the controller sees at
// most the one poll request that was about to go out. Before, the worker
// took the lock again most of the time and a read waited several batches.
TEST_F(WriteGap, HostReadGetsTheLineAtTheNextBatchBoundary) {
  SuperviseFiveHundred();
  for (int i = 0; i < 10; ++i) {
    SleepMs(23 + 7 * i);
    const std::int64_t calledUs = sim.NowUs();
    std::uint16_t type = 0;
    char text[64];
    ASSERT_EQ(QMX_ReadValue(0x7000, &type, text), 1);
    int pollsBetween = 0;
    for (const auto& r : sim.FrameLog()) {
      if (r.kind != qmxsim::FrameRecord::Kind::Rx || r.timeUs < calledUs) continue;
      if (r.bytes[1] == 0x41 && r.bytes[2] == 0x01) break;
      if (r.bytes[1] == 0x41 && r.bytes[2] == 0x04) ++pollsBetween;
    }
    EXPECT_LE(pollsBetween, 1) << "read " << i;
  }
  QMX_SuspendSupervisionCommunication();
}

// 500 Float32 fill the line: at 115200 baud a cycle (17 batches) takes longer
// than its 500 ms, so polling is busy all the time and, before, every write
// was refused with 2. Now each write is accepted, goes out between two
// batches of a cycle, and the cycle goes on where it was: no entry skipped.
TEST_F(WriteGap, WriteDuringAFullCycleIsAcceptedBetweenItsBatches) {
  SuperviseFiveHundred();
  for (int i = 1; i <= 4; ++i) {
    SleepMs(37 * i);
    EXPECT_EQ(QMX_WriteValue(0x7000, 8, std::to_string(i).c_str()), 1) << i;
    EXPECT_EQ(sim.Number(0x7000), i) << "the controller has the value";
  }
  // Two more cycles begin: the one with the writes has ended.
  const auto cycleStartsSeen = [this] {
    int starts = 0;
    for (const auto& frame : sim.Requests(0x4104)) {
      if (frame.size() > 8 && RequestIds(frame).front() == 0x6000) ++starts;
    }
    return starts;
  };
  const int seen = cycleStartsSeen();
  ASSERT_TRUE(WaitFor([&] { return cycleStartsSeen() >= seen + 2; }, 5000));
  QMX_SuspendSupervisionCommunication();
  SleepMs(300);

  // Each write lies between two poll requests of one cycle (a cycle begins
  // with the request for the first id).
  std::vector<std::int64_t> cycleStarts, writes;
  std::vector<std::pair<std::int64_t, std::vector<std::uint16_t>>> polls;
  for (const auto& r : sim.FrameLog()) {
    if (r.kind != qmxsim::FrameRecord::Kind::Rx || r.bytes.size() < 4) continue;
    if (r.bytes[1] == 0x42) writes.push_back(r.timeUs);
    if (r.bytes[1] == 0x41 && r.bytes[2] == 0x04 && r.bytes.size() > 8) {
      polls.emplace_back(r.timeUs, RequestIds(r.bytes));
      if (polls.back().second.front() == 0x6000) cycleStarts.push_back(r.timeUs);
    }
  }
  ASSERT_EQ(writes.size(), 4u);
  for (std::int64_t w : writes) {
    const auto before =
        std::find_if(polls.rbegin(), polls.rend(), [&](const auto& p) { return p.first < w; });
    const auto after =
        std::find_if(polls.begin(), polls.end(), [&](const auto& p) { return p.first > w; });
    ASSERT_NE(before, polls.rend());
    ASSERT_NE(after, polls.end());
    EXPECT_NE(after->second.front(), 0x6000) << "the next batch goes on in the same cycle";
  }
  // Every complete cycle asked for all 500 ids, in order, once.
  std::size_t complete = 0;
  for (std::size_t c = 0; c + 1 < cycleStarts.size(); ++c) {
    std::vector<std::uint16_t> asked;
    for (const auto& [t, ids] : polls) {
      if (t >= cycleStarts[c] && t < cycleStarts[c + 1])
        asked.insert(asked.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(asked.size(), 500u) << "cycle " << c;
    for (int i = 0; i < 500; ++i) EXPECT_EQ(asked[i], 0x6000 + i);
    ++complete;
  }
  EXPECT_GE(complete, 1u);
}

}  // namespace
