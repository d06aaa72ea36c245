// Clock, reboot and alarm operations against the simulator, whose clock and
// alarm lists are the fixture.
#include "clock_alarm_fixture.h"
#include "simulator.h"

namespace {

using namespace clocktest;

// Pairs the library with a simulated controller, so a test can check both the frames sent and the
// state they leave behind. SetUp does not start the simulator: each test calls OpenSimulator
// before anything else.
class ClockAlarmSimTest : public ClockAlarmTest {
 protected:
  // The simulator on COM3, opened.
  void OpenSimulator() {
    // A failed ASSERT returns from this helper only, and the calling test body still goes on.
    ASSERT_TRUE(sim.Start(dir.path(), 3)) << sim.error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
    // Drops the lines logged while opening, so that later counts see only the test's own calls.
    DrainLog();
  }
  qmxsim::Simulator sim;
};

// ---- clock ------------------------------------------------------------------

TEST_F(ClockAlarmSimTest, WriteThenReadBackTheSameText) {
  OpenSimulator();
  ASSERT_EQ(QMX_WriteDateTime("2021-06-01 08:05:00"), 1);
  // The device holds the local wall-clock reading, counted as if it were UTC.
  ASSERT_EQ(sim.Requests(0x640C).size(), 1u);
  // Offset 4 skips the address, the two code bytes and the zero byte ahead of the little-endian
  // value.
  EXPECT_EQ(Le32At(sim.Requests(0x640C)[0], 4), k20210601_080500);
  char text[64];
  // The fill leaves no stray zero byte, so a length of 19 proves that the call wrote the
  // terminator itself.
  std::memset(text, '#', sizeof text);
  ASSERT_EQ(QMX_ReadDateTime(text), 1);
  ASSERT_EQ(std::strlen(text), 19u) << text;
  // The first 17 characters end after the second colon; the seconds are checked apart because the
  // simulator's clock may have moved on.
  EXPECT_EQ(std::string(text, 17), "2021-06-01 08:05:");
  EXPECT_LE(std::atoi(text + 17), 5);  // the seconds that passed
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Write Date/Time 2021-06-01 08:05:00"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Read Date/Time"), 1u);
}

TEST_F(ClockAlarmSimTest, EmptyTextSendsTheCurrentLocalTimeANullOneNothing) {
  OpenSimulator();
  EXPECT_EQ(QMX_WriteDateTime(nullptr), 0);
  EXPECT_EQ(sim.Requests(0x640C).size(), 0u);
  for (const char* text : {"", ""}) {
    // Each pass starts with an empty frame log, so request 0 is the one this pass sent.
    sim.ClearFrameLog();
    std::int64_t before = time(nullptr);
    ASSERT_EQ(QMX_WriteDateTime(text), 1);
    std::int64_t after = time(nullptr);
    ASSERT_EQ(sim.Requests(0x640C).size(), 1u);
    std::int64_t sent = Le32At(sim.Requests(0x640C)[0], 4);
    // Local time is UTC plus 3600 s in this fixture. Taking the time before and after the call
    // keeps the check valid when a second ticks over in between.
    EXPECT_GE(sent, before + 3600);
    EXPECT_LE(sent, after + 3600);
  }
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Write Date/Time "), 2u);
}

TEST_F(ClockAlarmSimTest, IncompleteDateTextIsRefusedAndNothingSent) {
  OpenSimulator();
  for (const char* text : {"2021-06-01", "2021-06-01 08:05", "tomorrow", "2021/06/01 08:05:00"}) {
    // Reset for each text, or the status of the previous refusal would satisfy the check below.
    qmx::LastStatus() = 0;
    EXPECT_EQ(QMX_WriteDateTime(text), 0) << text;
    EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusBadDate) << text;
  }
  EXPECT_EQ(sim.RequestCount(0x640C), 0u);
  // The refusal is described in the log.
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "ERR: Write Date/Time tomorrow: not a date and time, nothing sent"),
            1u);
}

TEST_F(ClockAlarmSimTest, LongDateTextLabelIsCutToItsBuffer) {
  OpenSimulator();
  std::string text = "2021-06-01 08:05:00" + std::string(200, 'x');
  ASSERT_EQ(QMX_WriteDateTime(text.c_str()), 1);
  EXPECT_EQ(Le32At(sim.Requests(0x640C).at(0), 4), k20210601_080500);
  // 16 characters of "Write Date/Time ", 19 of the date and 44 of the x's make up the 79 that are
  // kept.
  std::string label = ("Write Date/Time " + text).substr(0, 79);
  EXPECT_EQ(CountLines(DrainLog(), "DBG: " + label), 1u);
}

// ---- reboot and acknowledgement -------------------------------------------------

TEST_F(ClockAlarmSimTest, AcknowledgeRebootAndDeleteOnTheController) {
  OpenSimulator();
  // The leading fields are number, class and state. All three pending alarms start in state 1
  // (occurred), and acknowledging moves them to 2.
  sim.SetAlarms({{5, 0, 1, k20210601_081500}, {6, 2, 1, k20210601_081500}, {7, 1, 1, 1}},
                {{1, 0, 3, 1, 2, 3}});
  ASSERT_EQ(QMX_AcknowledgePendingAlarm(6), 1);
  std::vector<qmxsim::Alarm> pending = sim.PendingAlarms();
  EXPECT_EQ(pending[0].state, 1);
  EXPECT_EQ(pending[1].state, 2);
  // An unknown alarm is the controller's exception, reported as it came.
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(99), 0);
  EXPECT_EQ(qmx::LastStatus().load(), 0x8002);
  // -1 cut to 16 bits is 65535, the number that acknowledges every alarm; alarm 6, already in
  // state 2, stays there.
  ASSERT_EQ(QMX_AcknowledgePendingAlarm(-1), 1);
  for (const qmxsim::Alarm& alarm : sim.PendingAlarms()) EXPECT_EQ(alarm.state, 2);

  ASSERT_EQ(QMX_DeleteAllHistoricalAlarms(), 1);
  EXPECT_TRUE(sim.HistoricalAlarms().empty());
  // Deleting the history leaves the three pending alarms alone.
  EXPECT_EQ(sim.PendingAlarms().size(), 3u);

  ASSERT_EQ(QMX_Reboot(), 1);
  EXPECT_EQ(sim.Reboots(), 1u);
  EXPECT_EQ(sim.Requests(0x6406).at(0), WithCrc(Hex("F7 64 06 00")));
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Delete All Alarms"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Reboot"), 1u);
}

// ---- alarm lists ----------------------------------------------------------------

TEST_F(ClockAlarmSimTest, ListsFromTheController) {
  OpenSimulator();
  // Three alarms at two a page need two requests, the second one starting at index 2.
  sim.SetAlarmPageSize(2);
  // 330 s after 08:15:00 gives the 08:20:30 expected below; a time of 0 comes out as an empty
  // field.
  sim.SetAlarms({{17, 1, 2, k20210601_081500, k20210601_081500 + 330, 0},
                 {5, 0, 0},
                 {300, 2, 1, k20210601_080500}},
                {});
  std::vector<char> text(82 * 8, '#');
  ASSERT_EQ(QMX_ReadPendingAlarmList(text.data()), 1);
  EXPECT_STREQ(text.data(),
               "17;Ack'ed;W0;;2021-06-01 08:15:00;2021-06-01 08:20:30;|"
               "5;Not Pending;I0;;;;|"
               "300;Occurred;A0;;2021-06-01 08:05:00;;");
  std::vector<Bytes> requests = sim.Requests(0x6503);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], PageRequest(0x6503, 0));
  EXPECT_EQ(requests[1], PageRequest(0x6503, 2));
  // An empty list: the empty text and success.
  ASSERT_EQ(QMX_ReadHistoricalAlarmList(text.data()), 1);
  // The buffer still held the pending list, so the empty text shows that the call cleared it.
  EXPECT_STREQ(text.data(), "");
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Read Pending Alarms List"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Read Historical Alarms List"), 1u);
}

TEST_F(ClockAlarmSimTest, FullHistoricalListOverPages) {
  OpenSimulator();
  std::vector<qmxsim::Alarm> historical;
  for (std::uint16_t number = 1; number <= 20; ++number) {
    // Number 20 gets class 20 % 3 = 2, shown as A, and a third time 20 s after 08:15:00. The
    // differing third times tie each entry to its number.
    historical.push_back({number, static_cast<std::uint8_t>(number % 3), 3, k20210601_080500,
                          k20210601_081500, k20210601_081500 + number});
  }
  sim.SetAlarms({}, historical);
  std::vector<char> text(82 * 20, '#');
  ASSERT_EQ(QMX_ReadHistoricalAlarmList(text.data()), 1);
  std::string list = text.data();
  // The separator stands between entries only, so 20 entries have 19.
  EXPECT_EQ(std::count(list.begin(), list.end(), '|'), 19);
  EXPECT_EQ(list.substr(0, 2), "1;");
  EXPECT_NE(
      list.find("|20;Cleared;A0;;2021-06-01 08:05:00;2021-06-01 08:15:00;2021-06-01 08:15:20"),
      std::string::npos);
  EXPECT_EQ(sim.RequestCount(0x6504), 3u);  // 8 + 8 + 4
}

}  // namespace
