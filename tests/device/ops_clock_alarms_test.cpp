// Clock, reboot and alarm operations against a scripted peer: exact frames.
#include "clock_alarm_fixture.h"

namespace {

using namespace clocktest;

// ---- clock ------------------------------------------------------------------

TEST_F(ClockAlarmTest, DateTextsSendTheirLocalCalendarValue) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"2021-06-01 08:05:00", k20210601_080500},
      {"2021-6-1 8:5:0", k20210601_080500},
      {"2021-06-0108:05:00", k20210601_080500},
      {"2024-02-29 12:00:00", k20240229_120000},
  };
  qmxtest::ScriptedResponder& line = OpenPeer();
  for (const Case& c : cases) {
    line.Add(Reply(WriteClockRequest(c.value), WithCrc(Hex("F7 64 0C 00"))));
    EXPECT_EQ(QMX_WriteDateTime(c.text), 1) << c.text;
  }
  EXPECT_TRUE(line.Met());
}

TEST_F(ClockAlarmTest, ReadClockTexts) {
  qmxtest::ScriptedResponder& line = OpenPeer();
  Bytes request = Hex("F7 64 0B 00 74 BF");
  line.Add(Reply(request, ClockAnswer(0)));
  line.Add(Reply(request, ClockAnswer(k20240229_120000)));
  line.Add(Reply(request, qmxtest::ExceptionAnswer(0xF7, 0x64, 0x04)));
  char text[32];
  ASSERT_EQ(QMX_ReadDateTime(text), 1);
  EXPECT_STREQ(text, "1970-01-01 00:00:00");
  ASSERT_EQ(QMX_ReadDateTime(text), 1);
  EXPECT_STREQ(text, "2024-02-29 12:00:00");  // no zone applied on the way back
  // A failed read leaves the buffer as it was.
  EXPECT_EQ(QMX_ReadDateTime(text), 0);
  EXPECT_EQ(qmx::LastStatus().load(), 0x8004);
  EXPECT_STREQ(text, "2024-02-29 12:00:00");
  // Without a buffer nothing is read (the line has no further step).
  EXPECT_EQ(QMX_ReadDateTime(nullptr), 0);
  EXPECT_TRUE(line.Met());
}

// ---- reboot and acknowledgement -------------------------------------------------

TEST_F(ClockAlarmTest, AcknowledgeOneOrAll) {
  qmxtest::ScriptedResponder& line = OpenPeer();
  Bytes all = WithCrc(Hex("F7 64 09 00"));
  line.Add(Reply(all, WithCrc(Hex("F7 64 09 00"))));
  line.Add(Reply(all, WithCrc(Hex("F7 64 09 00"))));
  line.Add(Reply(WithCrc(Hex("F7 64 07 00 00 05")), WithCrc(Hex("F7 64 07 00 00 05"))));
  line.Add(Reply(WithCrc(Hex("F7 64 07 00 12 34")), WithCrc(Hex("F7 64 07 00 12 34"))));
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(65535), 1);
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(-1), 1);
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(5 + 65536), 1);
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(0x1234), 1);
  EXPECT_TRUE(line.Met());
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Acknowlege Alarm 65535"), 2u);
  EXPECT_EQ(CountLines(log, "DBG: Acknowlege Alarm 5"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Acknowlege Alarm 4660"), 1u);
}

TEST_F(ClockAlarmTest, OperationsWithoutAPortSendNothing) {
  // No QMX_Open: every exchange fails with "port closed".
  char text[32] = "kept";
  EXPECT_EQ(QMX_ReadDateTime(text), 0);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(QMX_Reboot(), 0);
  EXPECT_EQ(QMX_ReadPendingAlarmList(text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusPortClosed);
}

// ---- alarm lists ----------------------------------------------------------------

TEST_F(ClockAlarmTest, PagingRules) {
  qmxtest::ScriptedResponder& line = OpenPeer();
  constexpr std::uint16_t kPending = 0x6503;
  // An empty first page that asks for more, then "more" 0xFF with
  // "nextIndex" 0xFFFF, which ends the list after its entries.
  line.Add(Reply(PageRequest(kPending, 0), PageAnswer(kPending, 0xFF, 0x0004, {})));
  line.Add(Reply(PageRequest(kPending, 4),
                 PageAnswer(kPending, 0xFF, 0xFFFF, {{5, 0, 0}, {6, 1, 1, k20210601_080500}})));
  char text[82 * 4];
  ASSERT_EQ(QMX_ReadPendingAlarmList(text), 1);
  EXPECT_STREQ(text, "5;Not Pending;I0;;;;|6;Occurred;W0;;2021-06-01 08:05:00;;");
  EXPECT_TRUE(line.Met());
  // The label goes with each exchange until an entry has been collected.
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Read Pending Alarms List"), 2u);
}

TEST_F(ClockAlarmTest, FailingSecondPageKeepsTheFirstPage) {
  qmxtest::ScriptedResponder& line = OpenPeer();
  constexpr std::uint16_t kHistorical = 0x6504;
  line.Add(Reply(PageRequest(kHistorical, 0),
                 PageAnswer(kHistorical, 0xFF, 0x0002, {{1, 0, 3}, {2, 2, 3}})));
  for (int attempt = 0; attempt < 3; ++attempt) line.Add(Silent(PageRequest(kHistorical, 2)));
  char text[82 * 4];
  EXPECT_EQ(QMX_ReadHistoricalAlarmList(text), 0);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusNoAnswer);
  EXPECT_STREQ(text, "1;Cleared;I0;;;;|2;Cleared;A0;;;;");
  EXPECT_TRUE(line.Met());
}

TEST_F(ClockAlarmTest, PageThatLiesAboutItsCount) {
  qmxtest::ScriptedResponder& line = OpenPeer();
  constexpr std::uint16_t kPending = 0x6503;
  // Claims 6 entries and carries one: the page its count describes never
  // ends, so it is no answer, and no entry of it is taken.
  const Bytes lying = PageAnswer(kPending, 0x00, 0xFFFF, {{8, 7, 9}}, 6);
  for (int attempt = 0; attempt < 3; ++attempt) line.Add(Reply(PageRequest(kPending, 0), lying));
  char text[82 * 8];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(QMX_ReadPendingAlarmList(text), 0);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusNoAnswer);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(line.Met());
  // A page that tells the truth about its entry reads, unknown class and state as "?".
  line.Add(Reply(PageRequest(kPending, 0), PageAnswer(kPending, 0x00, 0xFFFF, {{8, 7, 9}})));
  ASSERT_EQ(QMX_ReadPendingAlarmList(text), 1);
  EXPECT_STREQ(text, "8;?;?0;;;;");
  EXPECT_TRUE(line.Met());
}

}  // namespace
