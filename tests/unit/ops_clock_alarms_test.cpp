/*
 * Checks alarm entries from raw answer bytes to joined text, and the date texts accepted for
 * setting the clock. MakePage builds answer frames, which some tests give straight to
 * ParseAlarmPage. The AlarmPaging fixture feeds them to ReadAlarmList through a callback, so
 * paging runs without a port. The last test goes through the public QMX_WriteDateTime and reads
 * the shared last status to see how far the call got.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/report.h"
#include "core/crc16.h"
#include "link/transact.h"
#include "ops/clock_alarms.h"
#include "qmxlib.h"

namespace {

using qmx::AlarmEntry;
using qmx::AnswerFrame;

// Both are Unix seconds in UTC; the second is 330 seconds later, which is the 5 minutes 30 between
// the two names.
constexpr std::uint32_t k20210601_081500 = 1622535300;
constexpr std::uint32_t k20210601_082030 = 1622535630;

std::string Format(const AlarmEntry& entry) {
  char text[qmx::kAlarmEntryScratchSize];
  // The filler makes a missing terminator or an unwritten gap show up in the returned string.
  std::memset(text, 'x', sizeof text);
  qmx::FormatAlarmEntry(text, entry);
  return text;
}

TEST(AlarmEntryText, Table) {
  // The text gives number, state, class letter with a 0, an empty field and three stamps, where a
  // stamp of 0 prints nothing. The struct has class before state, so {17, 1, 2, ...} is class 1
  // and state 2 and prints as "Ack'ed;W0".
  struct Case {
    AlarmEntry entry;
    const char* text;
  } cases[] = {
      {{17, 1, 2, k20210601_081500, k20210601_082030, 0},
       "17;Ack'ed;W0;;2021-06-01 08:15:00;2021-06-01 08:20:30;"},
      {{5, 0, 0, 0, 0, 0}, "5;Not Pending;I0;;;;"},
      {{1, 2, 1, 0, 0, 1}, "1;Occurred;A0;;;;1970-01-01 00:00:01"},
      {{2, 2, 3, 0, k20210601_081500, 0}, "2;Cleared;A0;;;2021-06-01 08:15:00;"},
      // Values outside the known classes and states print "?".
      {{9, 3, 4, 0, 0, 0}, "9;?;?0;;;;"},
      {{9, 0xFF, 0xFF, 0, 0, 0}, "9;?;?0;;;;"},
      // Stamps are unsigned: 2^31 and the largest value stay in the calendar.
      {{3, 0, 1, 0x80000000u, 0xFFFFFFFFu, 0},
       "3;Occurred;I0;;2038-01-19 03:14:08;2106-02-07 06:28:15;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.entry), c.text) << c.entry.number;
  }
}

TEST(AlarmEntryText, LongestEntryIs81CharactersAndStaysInItsBuffer) {
  AlarmEntry entry{65535, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  // Eight guard bytes follow the terminator, and the loop below checks that they keep their '#'.
  // The length adds up as 22 characters for "65535;Not Pending;I0;;" plus three stamps of 19 and
  // two semicolons, 81 in all.
  char text[qmx::kAlarmEntryTextMax + 1 + 8];
  std::memset(text, '#', sizeof text);
  qmx::FormatAlarmEntry(text, entry);
  EXPECT_EQ(std::strlen(text), qmx::kAlarmEntryTextMax);
  EXPECT_EQ(std::string(text),
            "65535;Not Pending;I0;;2106-02-07 06:28:15;2106-02-07 06:28:15;2106-02-07 06:28:15");
  for (std::size_t index = qmx::kAlarmEntryTextMax + 1; index < sizeof text; ++index) {
    EXPECT_EQ(text[index], '#') << index;
  }
}

// ---- pages ------------------------------------------------------------------

void PutEntry(std::vector<std::uint8_t>& bytes, const AlarmEntry& entry) {
  // Lays out one entry as the page carries it: number in bytes 0 and 1, class, state, twelve
  // reserved bytes, then three stamps from byte 16.
  std::uint8_t record[qmx::kAlarmEntrySize] = {};
  record[0] = static_cast<std::uint8_t>(entry.number);
  record[1] = static_cast<std::uint8_t>(entry.number >> 8);
  record[2] = entry.alarmClass;
  record[3] = entry.state;
  // The reserved bytes are not zero, so a parser that reads a stamp from the wrong offset gets a
  // wrong value instead of a plausible 0.
  for (int reserved = 4; reserved < 16; ++reserved) record[reserved] = 0xEE;
  std::uint32_t stamps[3] = {entry.time1, entry.time2, entry.time3};
  for (int stamp = 0; stamp < 3; ++stamp) {
    for (int byte = 0; byte < 4; ++byte) {
      // Numbers inside an entry go low byte first. The second stamp, for instance, fills bytes 20
      // to 23, with its lowest byte at 20.
      record[16 + 4 * stamp + byte] = static_cast<std::uint8_t>(stamps[stamp] >> (8 * byte));
    }
  }
  bytes.insert(bytes.end(), record, record + sizeof record);
}

// An answer frame as the controller sends it: header, page, checksum. count
// is what the page claims; entries are what it really carries.
AnswerFrame MakePage(std::uint8_t more, std::uint16_t nextIndex,
                     const std::vector<AlarmEntry>& entries, int claimedCount = -1) {
  std::vector<std::uint8_t> bytes = {0xF7,
                                     0x65,
                                     0x03,
                                     0x00,
                                     more,
                                     static_cast<std::uint8_t>(nextIndex >> 8),
                                     static_cast<std::uint8_t>(nextIndex & 0xFF)};
  // A negative claimedCount means the true number of entries; any other value goes into the page
  // as it is, which lets a test build a page whose count does not match its content.
  bytes.push_back(static_cast<std::uint8_t>(claimedCount < 0 ? entries.size() : claimedCount));
  for (const AlarmEntry& entry : entries) PutEntry(bytes, entry);
  // The checksum has to be computed after the last entry is in place, and it is appended low byte
  // first.
  std::uint16_t crc = qmx::Crc16Modbus(bytes.data(), bytes.size());
  bytes.push_back(static_cast<std::uint8_t>(crc));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  AnswerFrame frame;
  // The copy does not check the size, so the page must fit into frame.bytes. The tests stay at 8
  // entries or fewer.
  std::memcpy(frame.bytes.data(), bytes.data(), bytes.size());
  frame.length = static_cast<std::uint16_t>(bytes.size());
  return frame;
}

TEST(AlarmPage, ReadsHeaderAndEntries) {
  AnswerFrame frame = MakePage(0xFF, 0x0102, {{17, 1, 2, k20210601_081500, 0, 7}, {0x1234, 2, 3}});
  qmx::AlarmPage page = qmx::ParseAlarmPage(frame);
  EXPECT_EQ(page.more, 0xFF);
  EXPECT_EQ(page.nextIndex, 0x0102);  // high byte first, unlike the entry fields
  ASSERT_EQ(page.count, 2);
  EXPECT_EQ(page.entries[0].number, 17);
  EXPECT_EQ(page.entries[0].alarmClass, 1);
  EXPECT_EQ(page.entries[0].state, 2);
  EXPECT_EQ(page.entries[0].time1, k20210601_081500);
  EXPECT_EQ(page.entries[0].time2, 0u);
  EXPECT_EQ(page.entries[0].time3, 7u);
  EXPECT_EQ(page.entries[1].number, 0x1234);
}

TEST(AlarmPage, ReadsOnlyAsFarAsTheAnswerGoes) {
  // Claims 5, holds 2.
  qmx::AlarmPage page = qmx::ParseAlarmPage(MakePage(0, 0xFFFF, {{1}, {2}}, 5));
  // The claim is kept as sent, while count holds the entries really present. Code that walks the
  // entries must use count.
  EXPECT_EQ(page.claimedCount, 5);
  EXPECT_EQ(page.count, 2);
  // A full page claiming 255 entries still yields the 8 a frame can hold.
  std::vector<AlarmEntry> eight(8);
  page = qmx::ParseAlarmPage(MakePage(0, 0xFFFF, eight, 255));
  EXPECT_EQ(page.count, 8);
  // A valid answer too short for a page header is an empty last page.
  AnswerFrame shortAnswer = MakePage(0xFF, 0, {});
  // The page header with its count ends at byte 8, so 7 bytes are one too few.
  shortAnswer.length = 7;
  page = qmx::ParseAlarmPage(shortAnswer);
  EXPECT_EQ(page.count, 0);
  // The buffer does hold 0xFF in the "more" byte, so this shows that the value is not taken from a
  // short answer. Paging would otherwise carry on from it.
  EXPECT_NE(page.more, 0xFF);
  // A length beyond the buffer is not trusted.
  AnswerFrame overLong = MakePage(0, 0xFFFF, eight, 255);
  overLong.length = 1000;
  EXPECT_LE(qmx::ParseAlarmPage(overLong).count, 8);
}

// ---- paging ------------------------------------------------------------------

struct ScriptedPage {
  // When false, the callback returns 0 and leaves the caller's answer untouched.
  bool ok;
  AnswerFrame answer;
};

struct Call {
  std::string label;  // "<null>" when none was given
  std::uint16_t code;
  std::uint16_t index;
};

// A test fills script, calls Read and then looks at text and calls. The size of calls is also the
// position in the script, so a second Read in the same test needs calls cleared first, or it would
// start in the middle of the new script.
class AlarmPaging : public ::testing::Test {
 protected:
  std::int32_t Read(int historical = 0) {
    std::memset(text, '#', sizeof text);
    return qmx::ReadAlarmList(
        text, historical,
        [this](const char* label, std::uint16_t code, std::uint16_t index, AnswerFrame* answer) {
          calls.push_back({label ? label : "<null>", code, index});
          // A request past the end of the script fails, so paging that runs too far stops and
          // shows up as a return value of 0.
          if (calls.size() > script.size()) return 0;
          const ScriptedPage& page = script[calls.size() - 1];
          if (page.ok) *answer = page.answer;
          return page.ok ? 1 : 0;
        });
  }
  std::vector<ScriptedPage> script;
  std::vector<Call> calls;
  // Room for 20 entries of 81 characters, each with its bar or terminator. The largest list here
  // has 16.
  char text[82 * 20];
};

TEST_F(AlarmPaging, ThreeEntriesOverTwoPagesJoinedWithTwoBars) {
  script = {{true, MakePage(0xFF, 0x0010, {{1, 0, 1, k20210601_081500}, {2, 1, 2}})},
            {true, MakePage(0x00, 0xFFFF, {{3, 2, 3}})}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text),
            "1;Occurred;I0;;2021-06-01 08:15:00;;|2;Ack'ed;W0;;;;|3;Cleared;A0;;;;");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].label, "Read Pending Alarms List");
  EXPECT_EQ(calls[0].code, qmx::kReadPendingAlarms);
  EXPECT_EQ(calls[0].index, 0);
  EXPECT_EQ(calls[1].label, "<null>");  // a list logs one line
  // The second request starts where the first page's nextIndex pointed.
  EXPECT_EQ(calls[1].index, 0x0010);
}

TEST_F(AlarmPaging, EmptyFirstPagesRepeatTheLabelUntilAnEntryArrives) {
  // The label goes with each request until an entry has arrived. The first page is empty, so the
  // second request carries it again; that one brings entry 5, and the third goes without.
  script = {{true, MakePage(0xFF, 5, {})},
            {true, MakePage(0xFF, 9, {{5}})},
            {true, MakePage(0xFF, 0xFFFF, {{6}})}};
  EXPECT_EQ(Read(1), 1);
  EXPECT_EQ(std::string(text), "5;Not Pending;I0;;;;|6;Not Pending;I0;;;;");
  ASSERT_EQ(calls.size(), 3u);  // "more" 0xFF with "nextIndex" 0xFFFF ends the list
  EXPECT_EQ(calls[0].label, "Read Historical Alarms List");
  EXPECT_EQ(calls[1].label, "Read Historical Alarms List");
  EXPECT_EQ(calls[2].label, "<null>");
  EXPECT_EQ(calls[0].code, qmx::kReadHistoricalAlarms);
  EXPECT_EQ(calls[1].index, 5);
  EXPECT_EQ(calls[2].index, 9);
}

TEST_F(AlarmPaging, NextIndexThatDoesNotMoveOnEndsTheList) {
  // The same page again, or a page further back, would be read forever.
  script = {{true, MakePage(0xFF, 0, {{1}})}, {true, MakePage(0xFF, 0, {{1}})}};
  // The request was for index 0 and the page names 0 again, so one call is enough, and the list
  // still counts as read.
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;");
  EXPECT_EQ(calls.size(), 1u);

  calls.clear();
  // From 0 the list moves on to 7, but the next page points back to 3. Its own entry is kept, and
  // the third page is never asked for.
  script = {{true, MakePage(0xFF, 7, {{1}})},
            {true, MakePage(0xFF, 3, {{2}})},
            {true, MakePage(0x00, 0xFFFF, {{3}})}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;|2;Not Pending;I0;;;;");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].index, 7);
}

TEST_F(AlarmPaging, EmptyListIsTheEmptyText) {
  script = {{true, MakePage(0x00, 0x0003, {})}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(calls.size(), 1u);  // "more" not 0xFF ends it whatever nextIndex says
}

TEST_F(AlarmPaging, FailingPages) {
  // A failing second page keeps the first page's entries.
  script = {{true, MakePage(0xFF, 2, {{1}, {2}})}, {false, {}}};
  // The result is 0 although the text is not empty, so a caller cannot take a filled text as a
  // sign of a complete list.
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;|2;Not Pending;I0;;;;");
  // A failing first page leaves the empty text.
  calls.clear();
  script = {{false, {}}};
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(AlarmPaging, PageThatLiesAboutItsCount) {
  // The pages claim 4 and 200 entries but carry one each, and only the carried ones reach the
  // text.
  script = {{true, MakePage(0xFF, 1, {{1}}, 4)}, {true, MakePage(0x00, 0xFFFF, {{2}}, 200)}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;|2;Not Pending;I0;;;;");
}

TEST_F(AlarmPaging, WritesExactlyTheTextAndItsTerminator) {
  std::vector<AlarmEntry> eight;
  for (std::uint16_t number = 0; number < 8; ++number) {
    eight.push_back(
        {static_cast<std::uint16_t>(65535 - number), 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
  }
  script = {{true, MakePage(0xFF, 8, eight)}, {true, MakePage(0, 0xFFFF, eight)}};
  EXPECT_EQ(Read(), 1);
  // 16 entries of 81 characters, 15 bars, then the terminator: 82 per entry.
  EXPECT_EQ(std::strlen(text), 16u * 82 - 1);
  // 16 * 82 is 1312. The text fills 0 to 1310 and the terminator sits at 1311, so 1312 is the
  // first byte that must stay untouched.
  EXPECT_EQ(text[16 * 82], '#');
}

TEST(AlarmPagingNull, AbsentBufferStillPages) {
  int calls = 0;
  // Without a buffer there is nothing to write, but the pages are still requested and the result
  // is still 1. The first answer says there is more from index 1 and the second ends the list,
  // hence two calls.
  EXPECT_EQ(qmx::ReadAlarmList(nullptr, 0,
                               [&](const char*, std::uint16_t, std::uint16_t, AnswerFrame* answer) {
                                 *answer = MakePage(calls == 0 ? 0xFF : 0, 1, {{1}});
                                 ++calls;
                                 return 1;
                               }),
            1);
  EXPECT_EQ(calls, 2);
}

// ---- date texts ----------------------------------------------------------------

TEST(DateText, SixNumbersWithinTheClocksRangeOrNone) {
  // No text and an empty text count as usable. Otherwise six numbers in valid ranges are needed;
  // leading zeros are optional and text after the seconds is ignored. The last year is 2105,
  // because 32-bit seconds run out in February 2106. Of the century years, 2000 is a leap year and
  // 2100 is not.
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"2021-06-01 08:05:00", true},
      {"2021-6-1 8:5:0", true},
      {"2021-06-0108:05:00", true},  // the blank matches any white space, none included
      {"  2021-06-01   08:05:00", true},
      {"2021-06-01 08:05:00 and more", true},
      {"1970-01-01 00:00:00", true},
      {"2105-12-31 23:59:59", true},
      {"2024-02-29 12:00:00", true},  // leap years
      {"2000-02-29 12:00:00", true},
      {"1969-12-31 23:59:59", false},  // outside the clock's range: never wrapped
      {"2106-01-01 00:00:00", false},
      {"1960-01-01 00:00:00", false},
      {"2147483648-01-01 00:00:00", false},
      {"99999999999999999999-01-01 00:00:00", false},
      {"2024-13-45 99:99:99", false},
      {"2021-13-01 08:05:00", false},
      {"2021-00-01 08:05:00", false},
      {"2021-04-31 08:05:00", false},
      {"2021-06-00 08:05:00", false},
      {"2023-02-29 12:00:00", false},
      {"1900-02-29 12:00:00", false},
      {"2100-02-29 12:00:00", false},
      {"2021-06-01 24:00:00", false},
      {"2021-06-01 23:60:00", false},
      {"2021-06-01 23:59:60", false},
      {"2021-06-01", false},
      {"2021-06-01 08:05", false},
      {"2021/06/01 08:05:00", false},
      {"now", false},
      {" ", false},
      {"2021-06-01 08:05:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::IsUsableDateText(c.text), c.usable) << (c.text ? c.text : "<null>");
  }
}

TEST(DateText, RefusedBeforeAnythingIsSent) {
  // Without a port an exchange would fail with 0x80FE; 0x80FB shows that
  // the refusal came first.
  EXPECT_EQ(QMX_WriteDateTime("2021-06-01"), 0);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusBadDate);
  // A complete date passes the check and gets as far as the port, which is not open here. Both
  // calls return 0, so only the status tells the two failures apart.
  EXPECT_EQ(QMX_WriteDateTime("2021-06-01 08:05:00"), 0);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusPortClosed);
}

}  // namespace
