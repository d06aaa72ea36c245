// A serial line that dies under the library (the simulator takes its
// pseudo-terminal away, as an unplugged adapter would) and comes back under
// the same COM name: what ends, what the host sees, and that polling and
// recording go on by themselves once the worker has reopened the port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "acquisition_fixture.h"
#include "core/state.h"
#include "job_watch.h"
#include "link/link_statistics.h"
#include "link/serial_driver.h"
#include "log_lines.h"
#include "platform/platform.h"
#include "records/recording.h"
#include "test_dirs.h"
#include "worker/data_set.h"

namespace {

using namespace acqtest;

const char* const kLineLost = "WRN: COM1: line lost (input/output error)";
const char* const kReopened = "INF: COM1 @ 115200 reopened";

// Descriptors this process holds, the simulator's included (it swaps its
// two for two fresh ones when its line comes back).
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::uint16_t LinkStatus() {
  std::uint16_t link = 9, tx = 9, rx = 9;
  QMX_GetCommStatus(&link, &tx, &rx);
  return link;
}

// The value the library's table holds for id, as text ("" when absent).
// The link statistics' reopen tries so far (the worker's tries to open a
// lost line again).
unsigned long long ReopenAttempts() {
  const std::string stats = qmx::LinkStatisticsText();
  const std::string key = ";reopen_attempts=";
  const std::size_t at = stats.find(key);
  return at == std::string::npos ? 0ull : std::stoull(stats.substr(at + key.size()));
}

std::string TableText(std::uint16_t id) {
  std::uint16_t type = 0;
  char text[300] = {};
  if (QMX_GetVarValue(id, &type, text) != 1) return "";
  return text;
}

// Records of one channel in the recording file.
std::vector<float> RecordedValues(const std::string& path) {
  const std::string bytes = qmxtest::ReadWholeFile(path);
  std::vector<float> values;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    values.push_back(
        qmx::DecodeRecordValue(reinterpret_cast<const std::uint8_t*>(bytes.data() + at)));
  }
  return values;
}

class LineLossTest : public AcquisitionTest {
 public:
  // A file to download, outside "Temp Directory" (where its copy goes).
  std::string ImageFile() {
    const std::string folder = logs.File("source");
    qmx::platform::MakeDirectory(folder);
    const std::string path = folder + "/image.bin";
    qmxtest::WriteWholeFile(path, std::string(60000, '\x5A'));
    return path;
  }

 protected:
  // Takes the line away and waits until the library has met the loss.
  void PullCable() {
    sim.SetLineUp(false);
    ASSERT_TRUE(WaitFor([] { return qmx::PortLineDead(1); }, 3000));
  }
};

// ---- polling and recording go on after a reopen ----------------------------

TEST_F(LineLossTest, SupervisionPollsTheSameListAgainOnANewTerminal) {
  QMX_SetIniVar("Poll Period", "200");  // link supervision on; a reopen try every 200 ms
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104|0x1107"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4104, 3000));  // the probe and a first poll
  ASSERT_EQ(TableText(0x1104), "300");
  const std::size_t descriptors = OpenDescriptors();
  // Several losses in a row: a descriptor kept per loss or per failed try
  // would show as a growing count.
  for (int round = 1; round <= 3; ++round) {
    PullCable();
    EXPECT_EQ(LinkStatus(), 0) << round;
    const std::string value = std::to_string(300 + round);
    sim.SetNumber(0x1104, 300 + round);
    SleepMs(450);  // reopen tries that find no device
    EXPECT_EQ(TableText(0x1104), std::to_string(300 + round - 1)) << "nothing read while down";
    sim.SetLineUp(true);
    // No call of the host: the worker reopens and polling reads the new value.
    ASSERT_TRUE(WaitFor([&] { return TableText(0x1104) == value; }, 5000)) << round;
    EXPECT_FALSE(qmx::PortLineDead(1));
    EXPECT_EQ(JobState(), qmx::kJobSupervision);
    EXPECT_TRUE(WaitFor([] { return LinkStatus() == 1; }, 3000)) << round;
    EXPECT_EQ(OpenDescriptors(), descriptors) << round;
  }
  // Supervision has the log off, yet each loss and each reopen is logged.
  const auto lines = qmxtest::DrainLog();
  EXPECT_EQ(qmxtest::CountLines(lines, kLineLost), 3u);
  EXPECT_EQ(qmxtest::CountLines(lines, kReopened), 3u);
  // The same list after the reopens: every poll asks for both ids.
  const auto frames = sim.Requests(0x4104);
  ASSERT_GE(frames.size(), 5u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(RequestIds(frames[i]), (std::vector<std::uint16_t>{0x1104, 0x1107})) << i;
  }
}

TEST_F(LineLossTest, DataSetRecordsIntoTheSameRecordingBeforeAndAfter) {
  QMX_SetIniVar("Poll Period", "200");
  OpenSimulator();
  sim.SetVariable(Float32Variable(0x2001, 1.0f));
  // Counter 0x1000 steps every 100 ms: a record about every 200 ms.
  ASSERT_EQ(QMX_ReadDataSet("0x2001", 0x1000), 1);
  float value = 0;
  ASSERT_TRUE(WaitFor([&] { return QMX_GetDataSet(&value) == 1; }, 3000));
  EXPECT_EQ(value, 1.0f);
  const std::size_t descriptors = OpenDescriptors();  // the recording file is open now
  PullCable();
  EXPECT_EQ(LinkStatus(), 0);
  sim.SetNumber(0x2001, 2.0);
  SleepMs(450);
  while (QMX_GetDataSet(&value) == 1) EXPECT_EQ(value, 1.0f) << "taken before the loss";
  sim.SetLineUp(true);
  ASSERT_TRUE(WaitFor([&] { return QMX_GetDataSet(&value) == 1 && value == 2.0f; }, 5000));
  EXPECT_EQ(JobState(), qmx::kJobDataSet);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(WaitFor([] { return LinkStatus() == 1; }, 3000));

  ASSERT_EQ(QMX_AbortFileTransfer(), 1);  // closes the recording
  const std::vector<float> recorded = RecordedValues(logs.File("vantdm.dat"));
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded.front(), 1.0f);
  EXPECT_EQ(recorded.back(), 2.0f);
  // One file, the records in the order taken: those from before, then after.
  const auto firstAfter = std::find(recorded.begin(), recorded.end(), 2.0f);
  EXPECT_EQ(std::count(recorded.begin(), firstAfter, 1.0f), firstAfter - recorded.begin());
  EXPECT_EQ(std::count(firstAfter, recorded.end(), 2.0f), recorded.end() - firstAfter);
}

// ---- what the host sees ---------------------------------------------------------

TEST_F(LineLossTest, IdleLinkShowsDownAtOnceAndLogsEachChangeOnce) {
  // The link's hold time is 2 x 1000 + 1000 ms; the loss must show well before.
  QMX_SetIniVar("Poll Period", "1000");
  OpenSimulator();
  ASSERT_TRUE(WaitFor([] { return LinkStatus() == 1; }, 5000));  // the first ping
  qmxtest::DrainLog();
  sim.SetLineUp(false);
  const auto lost = Clock::now();
  ASSERT_TRUE(WaitFor([] { return LinkStatus() == 0; }, 5000));
  const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost);
  EXPECT_LT(shown.count(), 1500) << "not the hold time of 3000 ms";
  std::vector<std::string> lines = qmxtest::DrainLog();
  // Two reopen tries find no device (a ping would have been due meanwhile).
  const unsigned long long tries = ReopenAttempts();
  ASSERT_TRUE(WaitFor([&] { return ReopenAttempts() >= tries + 2; }, 6000));
  std::vector<std::string> dead = qmxtest::DrainLog();
  EXPECT_EQ(qmxtest::CountContaining(dead, "Ping"), 0) << "a dead line is not pinged";
  lines.insert(lines.end(), dead.begin(), dead.end());
  sim.SetLineUp(true);
  ASSERT_TRUE(WaitFor([] { return LinkStatus() == 1; }, 5000)) << "up after the first answer";
  dead = qmxtest::DrainLog();
  lines.insert(lines.end(), dead.begin(), dead.end());
  EXPECT_EQ(qmxtest::CountLines(lines, kLineLost), 1u);
  EXPECT_EQ(qmxtest::CountLines(lines, kReopened), 1u);
  EXPECT_EQ(qmxtest::CountContaining(lines, "cannot open"), 0) << "a failed try is not logged";
  EXPECT_EQ(qmxtest::CountContaining(lines, "WRN"), 1);
}

TEST_F(LineLossTest, CloseOnADeadLineFreesThePortForTheNextOpen) {
  const std::size_t descriptors = OpenDescriptors();
  OpenSimulator();
  PullCable();
  // The first reopen try (after 1000 ms with "Poll Period" 0) has failed.
  ASSERT_TRUE(WaitFor([] { return ReopenAttempts() >= 1; }, 4000));
  ASSERT_EQ(QMX_Close(), 1);
  sim.SetLineUp(true);
  EXPECT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  ASSERT_EQ(QMX_WriteValue(0x1104, 5, "777"), 1);
  EXPECT_EQ(sim.Number(0x1104), 777);
  ASSERT_EQ(QMX_Close(), 1);
  sim.Stop();
  QMX_Terminate();
  EXPECT_EQ(OpenDescriptors(), descriptors) << "nothing left open";
}

// ---- jobs that need answers end with Error ----------------------------------------

struct JobCase {
  const char* name;
  // Posts the job; the line goes down once started(state, progress) is true.
  std::function<void(LineLossTest&)> post;
  std::function<bool(std::uint16_t state, std::uint16_t progress)> started;
};

void PrintTo(const JobCase& c, std::ostream* out) {
  *out << c.name;
}

class JobOnADeadLine : public LineLossTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(JobOnADeadLine, EndsWithErrorWithinOneTimeout) {
  const JobCase& c = GetParam();
  // Three attempts of 3000 ms each are what an unnoticed loss would cost.
  QMX_SetIniVar("Long Response Timeout", "3000");
  OpenSimulator();
  sim.SetPacing(true);  // exchanges at wire speed, so that the job is under way for a while
  QMX_SetIniVar("Enable Log", "1");
  c.post(*this);
  ASSERT_TRUE(WaitFor(
      [&] {
        const qmxtest::JobSample now = qmxtest::CurrentJob();
        return c.started(now.state, now.progress);
      },
      5000))
      << c.name;
  sim.SetLineUp(false);
  const auto lost = Clock::now();
  ASSERT_TRUE(qmxtest::WaitForJobState(qmx::kJobError, 10000)) << c.name;
  const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost);
  EXPECT_LT(ended.count(), 3000) << c.name;
  EXPECT_EQ(qmxtest::CountLines(qmxtest::DrainLog(), kLineLost), 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    LineLoss, JobOnADeadLine,
    ::testing::Values(JobCase{"bulk read",
                              [](LineLossTest&) {
                                // Ids the controller does not know: each batch is answered
                                // with empty records, and the read goes on.
                                for (int id = 0x5000; id < 0x5000 + 2000; ++id) {
                                  QMX_SetVarValue(id, 5, "0", 0);
                                }
                                ASSERT_EQ(QMX_ReadValues(), 1);
                              },
                              [](std::uint16_t state, std::uint16_t progress) {
                                return (state == 9 || state == 11) && progress > 0;
                              }},
                      JobCase{"bulk write",
                              [](LineLossTest&) {
                                std::string items;
                                for (int i = 0; i < 500; ++i)
                                  items += "0x1104;5;" + std::to_string(i) + "|";
                                ASSERT_EQ(QMX_WriteValues(items.c_str()), 1);
                              },
                              [](std::uint16_t state, std::uint16_t progress) {
                                return state == 10 && progress > 0;
                              }},
                      JobCase{"function",
                              [](LineLossTest&) { ASSERT_EQ(QMX_WriteValue(0x3000, 13, "1"), 1); },
                              [](std::uint16_t state, std::uint16_t) { return state == 13; }},
                      JobCase{"file transfer",
                              [](LineLossTest& test) {
                                const std::string path = test.ImageFile();
                                ASSERT_EQ(QMX_DownloadFirmware(path.c_str(), 0, "", "", 3), 1);
                              },
                              [](std::uint16_t state, std::uint16_t progress) {
                                return state == 6 && progress > 0;
                              }}),
    [](const ::testing::TestParamInfo<JobCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// ---- QMX_Open while a job runs ------------------------------------------------------

TEST_F(LineLossTest, OpenDuringADataSetCancelsItAsAnAbortWould) {
  OpenSimulator();
  sim.SetVariable(Float32Variable(0x2001, 4.0f));
  ASSERT_EQ(QMX_ReadDataSet("0x2001", 0x1000), 1);
  ASSERT_TRUE(WaitFor([] { return qmx::LastDataSetCounter() != 0; }, 3000));
  SleepMs(300);  // a few records, still in the recording's buffer
  ASSERT_EQ(qmx::Settings().enableLog.load(), 0);
  ASSERT_EQ(QMX_Close(), 1);
  ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  EXPECT_EQ(JobState(), qmx::kJobIdle);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 1);
  float value = 0;
  EXPECT_EQ(QMX_GetDataSet(&value), 0) << "the ring is emptied";
  // The recording is closed: what was taken is in the file now, and nothing
  // is appended after the open.
  const std::uint64_t size = qmx::platform::FileSizeOf(logs.File("vantdm.dat"));
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 4, 0u);
  SleepMs(500);
  EXPECT_EQ(qmx::platform::FileSizeOf(logs.File("vantdm.dat")), size);
  EXPECT_EQ(JobState(), qmx::kJobIdle);
}

TEST_F(LineLossTest, OpenDuringSupervisionStopsPollingAndTurnsTheLogOn) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(3, 0x4104, 3000));
  ASSERT_EQ(QMX_Close(), 1);
  ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 1);
  EXPECT_EQ(JobState(), qmx::kJobIdle);
  SleepMs(200);  // a cycle under way may still end
  const std::size_t polls = sim.RequestCount(0x4104);
  SleepMs(700);
  EXPECT_EQ(sim.RequestCount(0x4104), polls) << "no polling after the open";
  EXPECT_EQ(JobState(), qmx::kJobIdle);
}

// A dead line is tried again every "Poll Period": a device back just after a
// failed try is reopened by the next one, one period later, not two.
TEST_F(LineLossTest, ReopenComesWithinOnePollPeriodOfTheLastFailedTry) {
  constexpr int kPeriodMs = 1000;
  QMX_SetIniVar("Poll Period", std::to_string(kPeriodMs).c_str());
  OpenSimulator();
  PullCable();
  auto statistic = [](const std::string& name) {
    const std::string stats = qmx::LinkStatisticsText();
    const std::size_t at = stats.find(";" + name + "=");
    return at == std::string::npos ? 0ull : std::stoull(stats.substr(at + name.size() + 2));
  };
  // Wait for a failed try, then bring the device back at once.
  const auto tries = statistic("reopen_attempts");
  ASSERT_TRUE(WaitFor([&] { return statistic("reopen_attempts") > tries; }, 4 * kPeriodMs));
  const auto failed = Clock::now();
  ASSERT_EQ(statistic("reopens"), 0u);
  sim.SetLineUp(true);
  ASSERT_TRUE(WaitFor([&] { return statistic("reopens") == 1; }, 4 * kPeriodMs));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failed).count();
  EXPECT_LT(waited, kPeriodMs * 3 / 2) << "the next try, not the one after";
  EXPECT_GT(waited, kPeriodMs / 2) << "tries come a period apart";
  EXPECT_EQ(statistic("reopen_attempts"), tries + 2) << "the failed try and the one that reopened";
}

}  // namespace
