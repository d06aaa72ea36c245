// Supervision polling against the simulator: the list operations, the poll
// batches and cycles, the dirty flag, and the communication status.
#include "worker/supervision.h"

#include <algorithm>
#include <string>
#include <vector>

#include "acquisition_fixture.h"
#include "core/state.h"
#include "link/link_statistics.h"
#include "link/serial_driver.h"
#include "records/recording.h"
#include "vars/value_types.h"
#include "vars/var_table.h"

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
                                           BatchCase{
                                               "SeventyUnknown", 70, false, {20, 20, 20, 10}}),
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
  UseShortResponseTimeouts();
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
  SleepMs(1100);  // measures a period: no poll over a second of pause
  EXPECT_EQ(sim.RequestCount(0x4104), paused);
  EXPECT_EQ(JobState(), qmx::kJobSupervision);
  ASSERT_EQ(QMX_SetDataSource(0), 1);
  EXPECT_TRUE(sim.WaitForRequests(paused + 1, 0x4104, 3000));
}

TEST_F(SupervisionTest, ListHoldsAtMost3000Entries) {
  OpenSimulator();
  ASSERT_EQ(QMX_SetVarValue(7, 5, "0", 0), 1);  // UInt16: 6 bytes an entry
  std::string list = "7";
  for (int i = 1; i < 3005; ++i) list += "|7";
  ASSERT_EQ(QMX_ReadSupervisionData(list.c_str()), 1);
  EXPECT_EQ(qmx::SupervisionCount(), 3000u);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  EXPECT_EQ(QMX_AddToSupervisionCommunication("8|9"), 3000);
  EXPECT_EQ(qmx::SupervisionCount(), 3000u);
  EXPECT_EQ(qmx::SupervisionEntryAt(2999).id, 7);
  // A cycle of 3000 entries: 73 batches of 41 and one of 7. The first
  // cycle may have begun before the add paused it (polling starts at once)
  // and then begun anew: the whole cycle after the first batch of 7 is
  // looked at.
  ASSERT_TRUE(sim.WaitForRequests(1 + 2 * 74, 0x4104, 20000));
  auto polls = PollRequests();
  std::size_t end = 0;
  while (end < polls.size() && polls[end].size() != 7u) ++end;
  ASSERT_LT(end, polls.size());
  // Batches of a cycle cut short by the add come before it: wait for the
  // whole cycle after the first batch of 7 however many they were.
  ASSERT_TRUE(WaitFor(
      [&] {
        polls = PollRequests();
        return polls.size() > end + 74;
      },
      20000));
  std::size_t polled = 0;
  for (std::size_t i = end + 1; i <= end + 74; ++i) {
    polled += polls[i].size();
    EXPECT_EQ(polls[i].size(), i == end + 74 ? 7u : 41u) << i;
  }
  EXPECT_EQ(polled, 3000u);
}

// 500 variables of one type, every one known to the table: each cycle's
// answers fit the answer buffer, so every value follows the controller.
struct TypeCase {
  const char* name;
  std::uint8_t type;
  std::uint16_t perBatch;  // ids a full batch takes (0: they vary, Binary)
  int entries = 500;
  friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }
};

class SupervisionOfOneType : public SupervisionTest,
                             public ::testing::WithParamInterface<TypeCase> {
 protected:
  const int entries_ = GetParam().entries;
  static std::uint16_t IdAt(int i) { return static_cast<std::uint16_t>(0x6000 + i); }

  // The value bytes of entry i in generation g, different in every
  // generation; a Binary keeps its length (1 to 128 bytes) throughout.
  static qmxsim::Bytes ValueAt(std::uint8_t type, int i, int g) {
    const auto seed = static_cast<std::uint8_t>(i * 7 + g * 31);
    std::size_t width = qmx::TraitsOf(type).width;
    if (type == qmx::kTypeBool) return {static_cast<std::uint8_t>((i + g) % 2)};
    if (type == qmx::kTypeString) {
      qmxsim::Bytes text(64, static_cast<std::uint8_t>('a' + g % 26));
      const std::string number = std::to_string(i);
      std::copy(number.begin(), number.end(), text.begin());
      return text;
    }
    if (type == qmx::kTypeBinary) width = 1 + static_cast<std::size_t>(i % 128);
    qmxsim::Bytes bytes(width);
    for (std::size_t k = 0; k < width; ++k) bytes[k] = static_cast<std::uint8_t>(seed + k);
    if (qmx::TraitsOf(type).isFloat()) bytes.back() = 0x3F;  // a finite number
    return bytes;
  }

  void SetGeneration(std::uint8_t type, int g) {
    sim.Modify([&](qmxsim::ControllerState& state, std::int64_t) {
      for (int i = 0; i < entries_; ++i) {
        qmxsim::Variable& v = state.variables[IdAt(i)];
        v.id = IdAt(i);
        v.type = type;
        v.value = ValueAt(type, i, g);
      }
    });
  }

  // How many of the table's values are those of generation g.
  int ValuesOfGeneration(std::uint8_t type, int g) {
    int matching = 0;
    for (int i = 0; i < entries_; ++i) {
      qmx::VariableEntry entry;
      if (!qmx::GetEntryById(IdAt(i), &entry) || entry.status != qmx::kStatusValid) continue;
      const qmxsim::Bytes want = ValueAt(type, i, g);
      if (entry.record[0] == want.size() &&
          std::equal(want.begin(), want.end(), entry.record + 1)) {
        ++matching;
      }
    }
    return matching;
  }
};

TEST_P(SupervisionOfOneType, EveryValueIsRefreshedEachCycle) {
  const TypeCase& c = GetParam();
  OpenSimulator();
  std::string list;
  for (int i = 0; i < entries_; ++i) {
    qmxsim::Bytes record = ValueAt(c.type, i, 0);
    record.insert(record.begin(), static_cast<std::uint8_t>(record.size()));
    ASSERT_EQ(qmx::StoreValue(IdAt(i), c.type, record.data(), 0), 1);
    list += (i ? "|" : "") + std::to_string(IdAt(i));
  }
  SetGeneration(c.type, 1);
  ASSERT_EQ(QMX_ReadSupervisionData(list.c_str()), 1);
  const std::size_t probes = sim.RequestCount(0x4104);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(WaitFor([&] { return ValuesOfGeneration(c.type, 1) == entries_; }, 20000))
      << ValuesOfGeneration(c.type, 1) << " of " << entries_;
  // Each new generation is in the table after at most two cycles.
  for (int g = 2; g <= 3; ++g) {
    const std::size_t before = sim.RequestCount(0x4104);
    SetGeneration(c.type, g);
    ASSERT_TRUE(WaitFor([&] { return ValuesOfGeneration(c.type, g) == entries_; }, 20000))
        << "generation " << g << ": " << ValuesOfGeneration(c.type, g) << " of " << entries_;
    EXPECT_GT(sim.RequestCount(0x4104), before);
  }
  ASSERT_EQ(QMX_SuspendSupervisionCommunication(), 1);
  const std::vector<Ids> polls = PollRequests();
  ASSERT_GT(polls.size(), probes);
  // The batches are as full as the width allows, and none failed.
  if (c.perBatch != 0) {
    EXPECT_EQ(polls.front().size(), c.perBatch);
  }
  const std::string stats = qmx::LinkStatisticsText();
  EXPECT_NE(stats.find(";timeouts=0;crc_errors=0;"), std::string::npos) << stats;
  EXPECT_EQ(qmx::Library().linkUp.load(), 1u) << stats;
}

INSTANTIATE_TEST_SUITE_P(Types, SupervisionOfOneType,
                         ::testing::Values(TypeCase{"Bool", 1, 49}, TypeCase{"Int8", 2, 49},
                                           TypeCase{"UInt8", 3, 49}, TypeCase{"Int16", 4, 41},
                                           TypeCase{"UInt16", 5, 41}, TypeCase{"Int32", 6, 30},
                                           TypeCase{"UInt32", 7, 30}, TypeCase{"Float32", 8, 30},
                                           TypeCase{"Float64", 9, 20}, TypeCase{"Enum", 10, 41},
                                           TypeCase{"String", 11, 3},
                                           // The table's pool (61440 bytes) holds 476 Binary slots
                                           // of 128 bytes and their length bytes.
                                           TypeCase{"Binary", 12, 0, 450}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisionTest, SuspendInsideACycleAllowsForegroundWritesAgain) {
  OpenSimulator();
  qmxsim::FaultRule slow;
  slow.action = qmxsim::FaultRule::Action::Delay;
  slow.requestCode = 0x4104;
  slow.delayMs = 40;
  sim.AddFault(slow);
  std::string list = "7";
  for (int i = 1; i < 1000; ++i) list += "|7";  // 50 batches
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
  UseShortResponseTimeouts();
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  EXPECT_EQ(FourCalls(), (std::vector<Indicators>{{1, 1}, {1, 1}, {1, 1}, {0, 0}}));
  sim.SetSilent(true);
  EXPECT_EQ(QMX_ReadSupervisionData("0x1104"), 0);  // timed out, with its retries
  EXPECT_EQ(FourCalls(), (std::vector<Indicators>{{1, 2}, {1, 2}, {1, 2}, {0, 0}}));
}

}  // namespace
