// Supervision polling against the simulator: the list operations, the poll
// batches and cycles, the dirty flag, and the communication status.
#include "worker/supervision.h"

#include <algorithm>
#include <string>
#include <vector>

#include "acquisition_fixture.h"
#include "core/state.h"
#include "link/serial_driver.h"
#include "records/recording.h"

namespace {

using namespace acqtest;
using Ids = std::vector<std::uint16_t>;

Ids ListedIds() {
  Ids ids;
  for (std::uint32_t i = 0; i < qmx::SupervisionCount(); ++i) {
    ids.push_back(qmx::SupervisionEntryAt(i).id);
  }
  return ids;
}

class SupervisionTest : public AcquisitionTest {
 protected:
  // The id lists of the poll requests after the probe.
  std::vector<Ids> PollRequests() {
    std::vector<Ids> polls;
    auto frames = sim.Requests(0x4104);
    for (std::size_t i = 1; i < frames.size(); ++i) polls.push_back(RequestIds(frames[i]));
    return polls;
  }
};

TEST_F(SupervisionTest, AddAndDeleteFollowTheListRules) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x10|0x11"), 1);
  EXPECT_EQ(RequestIds(sim.Requests(0x4104).at(0)), Ids{0x10});  // the probe: the first id
  EXPECT_EQ(QMX_AddToSupervisionCommunication("0x12"), 0) << "polling is off";
  EXPECT_EQ(QMX_DeleteFromSupervisionCommunication("0x10", 0), 0);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11}));

  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  EXPECT_EQ(QMX_StartSupervisionCommunication(), 1);
  EXPECT_EQ(JobState(), qmx::kJobSupervision);

  // The duplicate 0x11 does not stop the ids after it.
  EXPECT_EQ(QMX_AddToSupervisionCommunication("0x11|0x12|0x13"), 2);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11, 0x12, 0x13}));
  EXPECT_EQ(QMX_AddToSupervisionCommunication("0x10"), 4);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11, 0x12, 0x13}));
  // The group added at index 2 is removed with that index.
  EXPECT_EQ(QMX_DeleteFromSupervisionCommunication("0x12|0x13", 2), 1);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11}));
  // 0x10 is not listed at or after index 1: nothing changes.
  EXPECT_EQ(QMX_DeleteFromSupervisionCommunication("0x10", 1), 1);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11}));
  EXPECT_EQ(QMX_AddToSupervisionCommunication(""), 2);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11}));
  EXPECT_EQ(QMX_AddToSupervisionCommunication("0x12|"), 2);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11, 0x12}));
  // An id given twice in one text is added twice.
  EXPECT_EQ(QMX_AddToSupervisionCommunication("0x20|0x20"), 3);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0x11, 0x12, 0x20, 0x20}));
  // Deleting from the middle empties the entry where it stands; the last
  // entry drops out of the polled range.
  EXPECT_EQ(QMX_DeleteFromSupervisionCommunication("0x11", 0), 1);
  EXPECT_EQ(ListedIds(), (Ids{0x10, 0, 0x12, 0x20}));

  // Every change leaves polling on, and the worker polls the list as it is now.
  EXPECT_EQ(JobState(), qmx::kJobSupervision);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 0);
  const std::size_t before = sim.RequestCount(0x4104);
  ASSERT_TRUE(sim.WaitForRequests(before + 1, 0x4104, 3000));
  EXPECT_EQ(RequestIds(sim.Requests(0x4104).back()), (Ids{0x10, 0, 0x12, 0x20}));
}

TEST_F(SupervisionTest, StartRefusedWhileAnotherJobRunsAndSuspendStopsAnyJob) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  ASSERT_EQ(QMX_Delay(5000), 1);
  ASSERT_TRUE(WaitFor([] { return JobState() == qmx::kJobDelayWait; }, 2000));
  EXPECT_EQ(QMX_StartSupervisionCommunication(), 0);
  EXPECT_EQ(JobState(), qmx::kJobDelayWait);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 1) << "a refused start leaves logging on";
  // Suspend ends whatever runs, without a terminal state.
  EXPECT_EQ(QMX_SuspendSupervisionCommunication(), 1);
  EXPECT_EQ(JobState(), qmx::kJobIdle);
  SleepMs(300);
  EXPECT_EQ(JobState(), qmx::kJobIdle);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 0) << "polling switches logging off";
  EXPECT_EQ(QMX_SuspendSupervisionCommunication(), 1);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 1);
}

struct BatchCase {
  const char* name;
  int entries;
  bool float32;  // known to the table (and the controller) as Float32
  Ids batchSizes;
  friend void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
};

class SupervisionBatches : public SupervisionTest,
                           public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SupervisionBatches, OneCycleSendsItsBatchesBackToBack) {
  const BatchCase& c = GetParam();
  OpenSimulator();
  std::string list;
  for (int i = 0; i < c.entries; ++i) {
    const auto id = static_cast<std::uint16_t>(0x5000 + i);
    if (c.float32) {
      ASSERT_EQ(QMX_SetVarValue(id, 8, "0", 0), 1);
      sim.SetVariable(Float32Variable(id, 0.5f * static_cast<float>(i)));
    }
    list += (i ? "|" : "") + std::to_string(id);
  }
  ASSERT_EQ(QMX_ReadSupervisionData(list.c_str()), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  const std::size_t perCycle = c.batchSizes.size();
  ASSERT_TRUE(sim.WaitForRequests(1 + 2 * perCycle, 0x4104, 5000));
  std::vector<Ids> polls = PollRequests();
  Ids sizes;
  for (std::size_t i = 0; i < 2 * perCycle; ++i)
    sizes.push_back(static_cast<std::uint16_t>(polls[i].size()));
  Ids expected = c.batchSizes;
  expected.insert(expected.end(), c.batchSizes.begin(), c.batchSizes.end());
  EXPECT_EQ(sizes, expected);
  // The batches of a cycle cover the list once, in order.
  Ids covered;
  for (std::size_t i = 0; i < perCycle; ++i)
    covered.insert(covered.end(), polls[i].begin(), polls[i].end());
  ASSERT_EQ(covered.size(), static_cast<std::size_t>(c.entries));
  for (int i = 0; i < c.entries; ++i) EXPECT_EQ(covered[i], 0x5000 + i);
  if (c.float32) {
    char text[64];
    std::uint16_t type = 0;
    ASSERT_EQ(QMX_GetVarValue(0x5000 + c.entries - 1, &type, text), 1);
    EXPECT_EQ(type, 8);
    EXPECT_EQ(std::stod(text), 0.5 * (c.entries - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, SupervisionBatches,
                         ::testing::Values(BatchCase{"TenFloat32", 10, true, {10}},
                                           BatchCase{"FortyFloat32", 40, true, {30, 10}},
                                           BatchCase{"SeventyUnknown", 70, false, {61, 9}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisionTest, CyclesStartAboutHalfASecondApart) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104|0x1107"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(5, 0x4104, 5000));
  std::vector<std::int64_t> starts;
  for (const auto& record : sim.FrameLog()) {
    if (record.kind == qmxsim::FrameRecord::Kind::Rx && record.bytes.size() > 2 &&
        record.bytes[1] == 0x41 && record.bytes[2] == 0x04) {
      starts.push_back(record.timeUs);
    }
  }
  ASSERT_GE(starts.size(), 5u);
  // After the probe, each request starts a cycle of one batch: the pause
  // makes up the rest of 500 ms (a lower bound; the upper one is the host's).
  for (std::size_t i = 2; i < 5; ++i) EXPECT_GE(starts[i] - starts[i - 1], 450000) << i;
}

TEST_F(SupervisionTest, DirtyFlagRisesWhenAPolledValueChanges) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(3, 0x4104, 3000));
  ASSERT_EQ(QMX_ResetDirtyFlag(), 1);
  EXPECT_EQ(QMX_GetDirtyFlag(), 0);
  // Two more polls of an unchanged value leave it down.
  ASSERT_TRUE(sim.WaitForRequests(5, 0x4104, 3000));
  EXPECT_EQ(QMX_GetDirtyFlag(), 0);
  sim.SetNumber(0x1104, 301);
  ASSERT_TRUE(WaitFor([] { return QMX_GetDirtyFlag() == 1; }, 3000));
  char text[64];
  std::uint16_t type = 0;
  ASSERT_EQ(QMX_GetVarValue(0x1104, &type, text), 1);
  EXPECT_STREQ(text, "301");
  // A live counter added while polling keeps raising it.
  ASSERT_EQ(QMX_AddToSupervisionCommunication("0x1000"), 1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(QMX_ResetDirtyFlag(), 1);
    EXPECT_TRUE(WaitFor([] { return QMX_GetDirtyFlag() == 1; }, 3000)) << round;
  }
}

TEST_F(SupervisionTest, FailedPollClearsTheLinkAtOnce) {
  QMX_SetIniVar("Poll Period", "3000");  // link supervision on
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  std::uint16_t link = 9, tx = 9, rx = 9;
  QMX_GetCommStatus(&link, &tx, &rx);
  EXPECT_EQ(link, 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4104, 3000));
  sim.SetSilent(true);
  // Polling never runs idle ticks, so only the failed poll can clear it.
  ASSERT_TRUE(WaitFor([] { return qmx::Library().linkUp.load() == 0; }, 5000));
  QMX_GetCommStatus(&link, &tx, &rx);
  EXPECT_EQ(link, 0);
  EXPECT_EQ(JobState(), qmx::kJobSupervision);
  // The controller back: the next cycle raises the link again.
  sim.SetSilent(false);
  EXPECT_TRUE(WaitFor([] { return qmx::Library().linkUp.load() == 1; }, 5000));
}

TEST_F(SupervisionTest, UnansweredProbeLeavesPollingIdleUntilAProbeSucceeds) {
  OpenSimulator();
  RefuseListReads();
  EXPECT_EQ(QMX_ReadSupervisionData("0x1104"), 0);
  EXPECT_EQ(qmx::MultiReadSupported().load(), 0);
  EXPECT_EQ(qmx::SupervisionCount(), 1u) << "the list stays in place";
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  SleepMs(700);
  EXPECT_EQ(sim.RequestCount(0x4104), 1u);
  sim.ClearFaults();
  // The list can be replaced while polling runs; the probe switches it on.
  ASSERT_EQ(QMX_ReadSupervisionData("0x1107"), 1);
  ASSERT_TRUE(sim.WaitForRequests(3, 0x4104, 3000));
  EXPECT_EQ(RequestIds(sim.Requests(0x4104).back()), Ids{0x1107});
}

TEST_F(SupervisionTest, PausedWhileTheDataSourceIsTheRecording) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4104, 3000));
  ASSERT_EQ(QMX_SetDataSource(1), 1);
  SleepMs(600);  // a cycle under way ends
  const std::size_t paused = sim.RequestCount(0x4104);
  SleepMs(1100);
  EXPECT_EQ(sim.RequestCount(0x4104), paused);
  EXPECT_EQ(JobState(), qmx::kJobSupervision);
  ASSERT_EQ(QMX_SetDataSource(0), 1);
  EXPECT_TRUE(sim.WaitForRequests(paused + 1, 0x4104, 3000));
}

TEST_F(SupervisionTest, ListHoldsAtMost3000Entries) {
  OpenSimulator();
  std::string list = "7";
  for (int i = 1; i < 3005; ++i) list += "|7";
  ASSERT_EQ(QMX_ReadSupervisionData(list.c_str()), 1);
  EXPECT_EQ(qmx::SupervisionCount(), 3000u);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  EXPECT_EQ(QMX_AddToSupervisionCommunication("8|9"), 3000);
  EXPECT_EQ(qmx::SupervisionCount(), 3000u);
  EXPECT_EQ(qmx::SupervisionEntryAt(2999).id, 7);
  // A cycle of 3000 entries: 49 batches of 61 and one of 11. The first
  // cycle may have begun before the add paused it (polling starts at once)
  // and then begun anew: the whole cycle after the first batch of 11 is
  // looked at.
  ASSERT_TRUE(sim.WaitForRequests(1 + 100, 0x4104, 10000));
  auto polls = PollRequests();
  std::size_t end = 0;
  while (end < polls.size() && polls[end].size() != 11u) ++end;
  ASSERT_LT(end + 50, polls.size());
  std::size_t polled = 0;
  for (std::size_t i = end + 1; i <= end + 50; ++i) {
    polled += polls[i].size();
    EXPECT_EQ(polls[i].size(), i == end + 50 ? 11u : 61u) << i;
  }
  EXPECT_EQ(polled, 3000u);
}

TEST_F(SupervisionTest, SuspendInsideACycleAllowsForegroundWritesAgain) {
  OpenSimulator();
  qmxsim::FaultRule slow;
  slow.action = qmxsim::FaultRule::Action::Delay;
  slow.requestCode = 0x4104;
  slow.delayMs = 40;
  sim.AddFault(slow);
  std::string list = "7";
  for (int i = 1; i < 1000; ++i) list += "|7";  // 17 batches
  ASSERT_EQ(QMX_ReadSupervisionData(list.c_str()), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(4, 0x4104, 3000));
  EXPECT_EQ(qmx::Job().foregroundWriteAllowed.load(), 0u) << "inside a cycle";
  ASSERT_EQ(QMX_SuspendSupervisionCommunication(), 1);
  SleepMs(400);
  EXPECT_EQ(qmx::Job().foregroundWriteAllowed.load(), 1u);
  const std::size_t stopped = sim.RequestCount(0x4104);
  SleepMs(300);
  EXPECT_EQ(sim.RequestCount(0x4104), stopped) << "the cycle was left";
}

TEST_F(SupervisionTest, CommStatusLinkIsTwoWithoutLinkSupervision) {
  std::uint16_t link = 9, tx = 9, rx = 9;
  QMX_SetIniVar("Poll Period", "3000");
  ASSERT_EQ(QMX_GetCommStatus(&link, &tx, &rx), 1);
  EXPECT_EQ(link, 2) << "no port open";
  QMX_SetIniVar("Poll Period", "0");
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  ASSERT_EQ(qmx::Library().linkUp.load(), 1);
  QMX_GetCommStatus(&link, &tx, &rx);
  EXPECT_EQ(link, 2);
  qmx::Library().linkUp = 0;
  QMX_GetCommStatus(&link, &tx, &rx);
  EXPECT_EQ(link, 2);
  QMX_SetIniVar("Poll Period", "3000");
  QMX_GetCommStatus(&link, &tx, &rx);
  EXPECT_EQ(link, 0);
}

struct Indicators {
  std::uint16_t tx, rx;
  bool operator==(const Indicators&) const = default;
};

std::vector<Indicators> FourCalls() {
  std::vector<Indicators> seen;
  for (int i = 0; i < 4; ++i) {
    std::uint16_t link = 0, tx = 9, rx = 9;
    QMX_GetCommStatus(&link, &tx, &rx);
    seen.push_back({tx, rx});
    SleepMs(i == 1 ? 300 : 0);  // time between the calls does not matter
  }
  return seen;
}

TEST_F(SupervisionTest, CommStatusShowsEachExchangeForThreeCalls) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  EXPECT_EQ(FourCalls(), (std::vector<Indicators>{{1, 1}, {1, 1}, {1, 1}, {0, 0}}));
  sim.SetSilent(true);
  EXPECT_EQ(QMX_ReadSupervisionData("0x1104"), 0);  // timed out, with its retries
  EXPECT_EQ(FourCalls(), (std::vector<Indicators>{{1, 2}, {1, 2}, {1, 2}, {0, 0}}));
}

}  // namespace
