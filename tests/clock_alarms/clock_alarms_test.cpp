// Clock, reboot and alarm operations. First the pure parts without a port:
// alarm entry texts, pages, paging and date texts. Then the exports against a
// scripted peer, byte for byte, one hour east of UTC; then against the
// simulator, whose clock and alarm lists are the fixture.
#include "ops/clock_alarms.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/report.h"
#include "core/crc16.h"
#include "library_fixture.h"
#include "link/transact.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "scripted_responder.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

using qmx::AlarmEntry;
using qmx::AnswerFrame;

// Seconds since 1970 with no zone applied: day 18779 times 86400 plus 29100 seconds for 08:05
// gives 1622534700. The next two constants lie 600 and 930 seconds later.
constexpr std::uint32_t k20210601_080500 = 1622534700;  // the calendar read as UTC
constexpr std::uint32_t k20210601_081500 = 1622535300;
constexpr std::uint32_t k20210601_082030 = 1622535630;
constexpr std::uint32_t k20240229_120000 = 1709208000;

// ==== without a port =============================================================================

// ---- alarm entry texts ----------------------------------------------------------

std::string Format(const AlarmEntry& entry) {
  char text[qmx::kAlarmEntryScratchSize];
  // The filler makes a missing terminator visible, since stray x characters would then follow the
  // expected text.
  std::memset(text, 'x', sizeof text);
  qmx::FormatAlarmEntry(text, entry);
  return text;
}

// Number, state, class with a 0 behind it, a field that stays empty, then three stamps, parted by
// semicolons. In the first row class 1 gives W0 and state 2 gives Ack'ed. A stamp of 0 prints as
// nothing, so its semicolons stand side by side.
TEST(AlarmEntryText, Table) {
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

// The length adds up from 5 digits, "Not Pending" with 11 characters, "I0" with 2, three stamps of
// 19 and 6 semicolons: 5 + 11 + 2 + 57 + 6 = 81. Callers size their buffers by it, so a longer
// state name or another field would break them.
TEST(AlarmEntryText, LongestEntryIs81CharactersAndStaysInItsBuffer) {
  AlarmEntry entry{65535, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  // Room for the longest text and its terminator, followed by 8 guard bytes that must keep their
  // filler.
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
  // The wire layout of one entry: number at offset 0 with its low byte first, class at 2, state at
  // 3, reserved bytes from 4 to 15, and stamps at 16, 20 and 24.
  std::uint8_t record[qmx::kAlarmEntrySize] = {};
  record[0] = static_cast<std::uint8_t>(entry.number);
  record[1] = static_cast<std::uint8_t>(entry.number >> 8);
  record[2] = entry.alarmClass;
  record[3] = entry.state;
  // Non-zero filler, so a parser that took a stamp from the reserved bytes would give a wrong time
  // and not a harmless 0.
  for (int reserved = 4; reserved < 16; ++reserved) record[reserved] = 0xEE;
  std::uint32_t stamps[3] = {entry.time1, entry.time2, entry.time3};
  for (int stamp = 0; stamp < 3; ++stamp) {
    for (int byte = 0; byte < 4; ++byte) {
      record[16 + 4 * stamp + byte] = static_cast<std::uint8_t>(stamps[stamp] >> (8 * byte));
    }
  }
  bytes.insert(bytes.end(), record, record + sizeof record);
}

// An answer frame as the controller sends it: header, page, checksum. count
// is what the page claims; entries are what it really carries.
AnswerFrame MakePage(std::uint8_t more, std::uint16_t nextIndex,
                     const std::vector<AlarmEntry>& entries, int claimedCount = -1) {
  // The header takes 8 bytes: four of frame start, then the more flag, the next index in two bytes
  // and the entry count. Entries therefore begin at offset 8.
  std::vector<std::uint8_t> bytes = {0xF7,
                                     0x65,
                                     0x03,
                                     0x00,
                                     more,
                                     static_cast<std::uint8_t>(nextIndex >> 8),
                                     static_cast<std::uint8_t>(nextIndex & 0xFF)};
  // A negative claimedCount states the true number of entries; any other value goes out as given,
  // which lets a test build a page whose count is false.
  bytes.push_back(static_cast<std::uint8_t>(claimedCount < 0 ? entries.size() : claimedCount));
  for (const AlarmEntry& entry : entries) PutEntry(bytes, entry);
  std::uint16_t crc = qmx::Crc16Modbus(bytes.data(), bytes.size());
  // The checksum goes low byte first, and it is taken over everything before it, so it has to be
  // added last.
  bytes.push_back(static_cast<std::uint8_t>(crc));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  AnswerFrame frame;
  // The copy does not compare the size with frame.bytes, so the caller must pass no more entries
  // than a frame holds; the tests here stop at eight.
  std::memcpy(frame.bytes.data(), bytes.data(), bytes.size());
  frame.length = static_cast<std::uint16_t>(bytes.size());
  return frame;
}

TEST(AlarmPage, ReadsHeaderAndEntries) {
  // 0x0102 and 0x1234 have unequal bytes, so a swap of the byte order would show up as 0x0201 or
  // 0x3412.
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
  // The claim is kept as sent, next to the number of entries really read; paging must go by the
  // latter.
  EXPECT_EQ(page.claimedCount, 5);
  EXPECT_EQ(page.count, 2);
  // A full page claiming 255 entries still yields the 8 a frame can hold.
  std::vector<AlarmEntry> eight(8);
  page = qmx::ParseAlarmPage(MakePage(0, 0xFFFF, eight, 255));
  EXPECT_EQ(page.count, 8);
  // A valid answer too short for a page header is an empty last page.
  AnswerFrame shortAnswer = MakePage(0xFF, 0, {});
  // One byte less than the 8-byte header. The buffer still holds 0xFF as its more flag, so the
  // parser has to go by the length, or paging would carry on from a page that was never complete.
  shortAnswer.length = 7;
  page = qmx::ParseAlarmPage(shortAnswer);
  EXPECT_EQ(page.count, 0);
  EXPECT_NE(page.more, 0xFF);
  // A length beyond the buffer is not trusted.
  AnswerFrame overLong = MakePage(0, 0xFFFF, eight, 255);
  overLong.length = 1000;
  EXPECT_LE(qmx::ParseAlarmPage(overLong).count, 8);
}

// ---- paging ------------------------------------------------------------------

struct ScriptedPage {
  // False makes the exchange report failure and leave the caller's answer untouched.
  bool ok;
  AnswerFrame answer;
};

// One request as ReadAlarmList handed it to its exchange function.
struct Call {
  std::string label;  // "<null>" when none was given
  std::uint16_t code;
  std::uint16_t index;
};

// Runs ReadAlarmList without a port: a lambda takes the place of the exchange, plays the pages of
// script in order and records each request in calls. Tests check both the joined text and the
// requests that led to it.
class AlarmPaging : public ::testing::Test {
 protected:
  // Refills the buffer but does not clear calls. As calls also serves as the position in script, a
  // test that reads a second time with a new script must clear it first.
  std::int32_t Read(int historical = 0) {
    std::memset(text, '#', sizeof text);
    return qmx::ReadAlarmList(
        text, historical,
        [this](const char* label, std::uint16_t code, std::uint16_t index, AnswerFrame* answer) {
          calls.push_back({label ? label : "<null>", code, index});
          // A request beyond the script fails but has already been recorded, so a list that does
          // not end shows up in the number of calls.
          if (calls.size() > script.size()) return 0;
          const ScriptedPage& page = script[calls.size() - 1];
          if (page.ok) *answer = page.answer;
          return page.ok ? 1 : 0;
        });
  }
  std::vector<ScriptedPage> script;
  std::vector<Call> calls;
  // Room for 20 entries of up to 81 characters, each followed by a bar or, after the last one, the
  // terminator.
  char text[82 * 20];
};

// The first request asks for index 0, and the second one for the index the first page named,
// 0x0010. The bar between pages is the same as the one within a page, so a reader of the text
// cannot tell where a page ended.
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
  EXPECT_EQ(calls[1].index, 0x0010);
}

// An empty page that asks for more does not end the list. Index 0 brings nothing and names 5,
// index 5 brings entry 5 and names 9, and index 9 brings entry 6 and names 0xFFFF. The label stays
// until the first entry is in, so the first two requests carry it.
TEST_F(AlarmPaging, EmptyFirstPagesRepeatTheLabelUntilAnEntryArrives) {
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

// Paging goes on only while the next index is greater than the one just asked for. In the second
// script the requests are 0 and then 7; the page at 7 names 3, so the list ends there with its
// entry kept and the third page unread. Ending this way counts as success.
TEST_F(AlarmPaging, NextIndexThatDoesNotMoveOnEndsTheList) {
  // The same page again, or a page further back, would be read forever.
  script = {{true, MakePage(0xFF, 0, {{1}})}, {true, MakePage(0xFF, 0, {{1}})}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;");
  EXPECT_EQ(calls.size(), 1u);

  calls.clear();
  script = {{true, MakePage(0xFF, 7, {{1}})},
            {true, MakePage(0xFF, 3, {{2}})},
            {true, MakePage(0x00, 0xFFFF, {{3}})}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;|2;Not Pending;I0;;;;");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].index, 7);
}

// An empty list is a success: the return value of 1 sets it apart from a failed first page, which
// leaves the same text.
TEST_F(AlarmPaging, EmptyListIsTheEmptyText) {
  script = {{true, MakePage(0x00, 0x0003, {})}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(calls.size(), 1u);  // "more" not 0xFF ends it whatever nextIndex says
}

// The return value covers the whole list, so a 0 can come with usable entries in the buffer.
// Callers that need the complete list must check it before they use the text.
TEST_F(AlarmPaging, FailingPages) {
  // A failing second page keeps the first page's entries.
  script = {{true, MakePage(0xFF, 2, {{1}, {2}})}, {false, {}}};
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;|2;Not Pending;I0;;;;");
  // A failing first page leaves the empty text.
  calls.clear();
  script = {{false, {}}};
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(calls.size(), 1u);
}

// At this level the entries that are present count, not the claim: pages claiming 4 and 200 give
// one entry each. The exported functions are stricter, as the peer test of the same name shows.
TEST_F(AlarmPaging, PageThatLiesAboutItsCount) {
  script = {{true, MakePage(0xFF, 1, {{1}}, 4)}, {true, MakePage(0x00, 0xFFFF, {{2}}, 200)}};
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(std::string(text), "1;Not Pending;I0;;;;|2;Not Pending;I0;;;;");
}

TEST_F(AlarmPaging, WritesExactlyTheTextAndItsTerminator) {
  std::vector<AlarmEntry> eight;
  // Counting down from 65535 to 65528 keeps the numbers at five digits, so each entry has the full
  // length of 81.
  for (std::uint16_t number = 0; number < 8; ++number) {
    eight.push_back(
        {static_cast<std::uint16_t>(65535 - number), 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
  }
  script = {{true, MakePage(0xFF, 8, eight)}, {true, MakePage(0, 0xFFFF, eight)}};
  EXPECT_EQ(Read(), 1);
  // 16 entries of 81 characters, 15 bars, then the terminator: 82 per entry.
  EXPECT_EQ(std::strlen(text), 16u * 82 - 1);
  // The text takes 1311 characters and the terminator sits at index 1311, so index 1312 is the
  // first byte that must be untouched.
  EXPECT_EQ(text[16 * 82], '#');
}

// A null buffer drops the text but not the requests: the first page asks for index 1, the second
// one ends the list, and the result is still success.
TEST(AlarmPagingNull, AbsentBufferStillPages) {
  int calls = 0;
  EXPECT_EQ(qmx::ReadAlarmList(nullptr, 0,
                               [&](const char*, std::uint16_t, std::uint16_t, AnswerFrame* answer) {
                                 *answer = MakePage(calls == 0 ? 0xFF : 0, 1, {{1}});
                                 // Counted after the page has been built, so the first request
                                 // sees 0 and gets the page that asks for more.
                                 ++calls;
                                 return 1;
                               }),
            1);
  EXPECT_EQ(calls, 2);
}

// ---- date texts ----------------------------------------------------------------

TEST(DateText, SixNumbersWithinTheClocksRangeOrNone) {
  // Each field is checked against the calendar, leap years included: 2000 has a 29 February, 1900
  // and 2100 have none. Years run from 1970 to 2105, the last one that fits whole into 32 bits of
  // seconds, as those end in February 2106. The null text passes here, yet QMX_WriteDateTime still
  // returns 0 for it.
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

// Pins the order of the checks in QMX_WriteDateTime: the text is judged before the port is looked
// at.
TEST(DateText, RefusedBeforeAnythingIsSent) {
  // Without a port an exchange would fail with 0x80FE; 0x80FB shows that
  // the refusal came first.
  EXPECT_EQ(QMX_WriteDateTime("2021-06-01"), 0);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusBadDate);
  // A complete date passes the text check and gets as far as the closed port, hence the other
  // status.
  EXPECT_EQ(QMX_WriteDateTime("2021-06-01 08:05:00"), 0);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusPortClosed);
}

// ==== against a scripted peer: exact frames ======================================================

using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::Reply;
using qmxtest::Silent;
using qmxtest::WithCrc;

using qmxtest::CountLines;
using qmxtest::DrainLog;

// Reads four bytes, low byte first. The top byte is cast before the shift because a byte promotes
// to int, and shifting it by 24 there could reach the sign bit.
inline std::uint32_t Le32At(const Bytes& frame, std::size_t offset) {
  return static_cast<std::uint32_t>(frame[offset]) | (frame[offset + 1] << 8) |
         (frame[offset + 2] << 16) | (static_cast<std::uint32_t>(frame[offset + 3]) << 24);
}

// The counterpart of Le32At: 1622534700 is 0x60B5EA2C and goes out as 2C EA B5 60.
inline void PutLe32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The value follows a header of four bytes, which is why the simulator tests read it back at
// offset 4.
inline Bytes WriteClockRequest(std::uint32_t value) {
  Bytes frame = Hex("F7 64 0C 00");
  PutLe32(frame, value);
  return WithCrc(frame);
}

inline Bytes ClockAnswer(std::uint32_t value) {
  Bytes frame = Hex("F7 64 0B 00");
  PutLe32(frame, value);
  return WithCrc(frame);
}

// Code and index both go high byte first: code 0x6503 with index 4 becomes F7 65 03 00 00 04,
// followed by the checksum.
inline Bytes PageRequest(std::uint16_t code, std::uint16_t index) {
  return WithCrc({0xF7, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0x00,
                  static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
}

// Class comes before state here and on the wire, while the printed text has the state first.
// Stamps left out are 0 and print as nothing.
struct Entry {
  std::uint16_t number;
  std::uint8_t alarmClass;
  std::uint8_t state;
  std::uint32_t time1 = 0, time2 = 0, time3 = 0;
};

// A page answer; claimed is the count the page states (default: the truth).
inline Bytes PageAnswer(std::uint16_t code, std::uint8_t more, std::uint16_t nextIndex,
                        const std::vector<Entry>& entries, int claimed = -1) {
  Bytes frame = {0xF7,
                 static_cast<std::uint8_t>(code >> 8),
                 static_cast<std::uint8_t>(code),
                 0x00,
                 more,
                 static_cast<std::uint8_t>(nextIndex >> 8),
                 static_cast<std::uint8_t>(nextIndex),
                 static_cast<std::uint8_t>(claimed < 0 ? entries.size() : claimed)};
  // Writes the same 28 bytes per entry as PutEntry, here straight into the frame: 4 for number,
  // class and state, 12 reserved and 12 of stamps.
  for (const Entry& entry : entries) {
    frame.push_back(static_cast<std::uint8_t>(entry.number));
    frame.push_back(static_cast<std::uint8_t>(entry.number >> 8));
    frame.push_back(entry.alarmClass);
    frame.push_back(entry.state);
    frame.insert(frame.end(), 12, 0x5A);  // reserved
    PutLe32(frame, entry.time1);
    PutLe32(frame, entry.time2);
    PutLe32(frame, entry.time3);
  }
  return WithCrc(frame);
}

// Runs the exports with a clock zone that differs from UTC, so a conversion applied by mistake in
// either direction would move a time by an hour. The tests share the log as well: they drain it
// once the port is open and count only the lines their own calls write.
class ClockAlarmTest : public qmxtest::LibraryTest {
 protected:
  // A response time-out long enough that a peer slowed by a loaded machine
  // still answers the first attempt: a late answer would meet the repeat and
  // shift every scripted answer by one.
  ClockAlarmTest() : LibraryTest({.maxResponseTimeout = "400", .pollPeriod = "60000"}) {}
  void SetUp() override {
    // One hour east of UTC, no daylight saving; read by the library's start-up.
    setenv("TZ", "QMX-1", 1);
    // In a TZ text the sign counts westwards, so QMX-1 means one hour east. The zone has to be
    // loaded before the base set-up starts the library.
    tzset();
    LibraryTest::SetUp();
  }

  // A scripted peer on COM1, opened.
  qmxtest::ScriptedResponder& OpenPeer() {
    qmxtest::ScriptedResponder& peer = Peer(1);
    EXPECT_TRUE(peer.ok());
    EXPECT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
    // Throws away the lines written while opening, so that later counts cover the test's own
    // calls.
    DrainLog();
    return peer;
  }
};

// ---- clock ------------------------------------------------------------------

TEST_F(ClockAlarmTest, DateTextsSendTheirLocalCalendarValue) {
  // The wall-clock reading is sent as if it were UTC. With the zone applied, 08:05 would go out as
  // 07:05, which is 1622531100 and not the expected 1622534700.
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
  // A clock value of 0 is a real date here, unlike an alarm stamp of 0, which prints as nothing.
  EXPECT_STREQ(text, "1970-01-01 00:00:00");
  ASSERT_EQ(QMX_ReadDateTime(text), 1);
  EXPECT_STREQ(text, "2024-02-29 12:00:00");  // no zone applied on the way back
  // A failed read leaves the buffer as it was.
  EXPECT_EQ(QMX_ReadDateTime(text), 0);
  // An exception answer reaches the status as its code with 0x8000 added, so code 4 reads as
  // 0x8004.
  EXPECT_EQ(qmx::LastStatus().load(), 0x8004);
  EXPECT_STREQ(text, "2024-02-29 12:00:00");
  // Without a buffer nothing is read (the line has no further step).
  EXPECT_EQ(QMX_ReadDateTime(nullptr), 0);
  EXPECT_TRUE(line.Met());
}

// ---- reboot and acknowledgement -------------------------------------------------

TEST_F(ClockAlarmTest, AcknowledgeOneOrAll) {
  // Only the low 16 bits of the argument count. 65535 and -1 both give 0xFFFF, which selects the
  // command for all alarms, 0x6409, without a number. Other values use 0x6407 with the number high
  // byte first, so 5 + 65536 is sent as 00 05.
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
  // The log shows the 16-bit number, so -1 appears as 65535 as well. The spelling "Acknowlege" is
  // part of the logged text and has to stay as it is for the lines to match.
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
  // Unlike the clock read above, a list read empties the buffer even when its first request fails,
  // so the earlier "kept" is gone afterwards.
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
  // This request asks for index 4 because the empty page before it named 4; its two entries must
  // reach the text although 0xFFFF ends the list.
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
  // An unanswered request is sent three times before the read gives up with kStatusNoAnswer, so
  // the script needs a silent step for each attempt.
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
  // The exchange turns the page down before the page parser sees it and repeats the request, hence
  // three identical steps. This is the difference from the paging tests, which hand their pages
  // straight to ReadAlarmList.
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

// ==== against the simulator ======================================================================

class ClockAlarmSimTest : public ClockAlarmTest {
 protected:
  // The simulator on COM3, opened.
  void OpenSimulator() {
    // The ASSERT macros return from the function they stand in, so this helper has to return void.
    ASSERT_TRUE(sim.Start(dir.path(), 3)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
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
  EXPECT_EQ(Le32At(sim.Requests(0x640C)[0], 4), k20210601_080500);
  char text[64];
  std::memset(text, '#', sizeof text);
  ASSERT_EQ(QMX_ReadDateTime(text), 1);
  ASSERT_EQ(std::strlen(text), 19u) << text;
  // The simulator's clock runs on after the write, so only the text up to the minutes is compared
  // exactly; the seconds are checked separately with some leeway.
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
    // Cleared in each round, so that exactly one write request can be expected and the first one
    // is the one just sent.
    sim.ClearFrameLog();
    std::int64_t before = time(nullptr);
    ASSERT_EQ(QMX_WriteDateTime(text), 1);
    std::int64_t after = time(nullptr);
    ASSERT_EQ(sim.Requests(0x640C).size(), 1u);
    std::int64_t sent = Le32At(sim.Requests(0x640C)[0], 4);
    // The sent value has to lie between the two clock readings taken around the call, each moved
    // by the 3600 seconds of the test zone.
    EXPECT_GE(sent, before + 3600);
    EXPECT_LE(sent, after + 3600);
  }
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Write Date/Time "), 2u);
}

TEST_F(ClockAlarmSimTest, IncompleteDateTextIsRefusedAndNothingSent) {
  OpenSimulator();
  for (const char* text : {"2021-06-01", "2021-06-01 08:05", "tomorrow", "2021/06/01 08:05:00"}) {
    // Reset before each call, or the status left by the previous refusal would make this check
    // pass.
    qmx::LastStatus() = 0;
    EXPECT_EQ(QMX_WriteDateTime(text), 0) << text;
    EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusBadDate) << text;
  }
  // Counted once after the loop: none of the refused texts may have reached the line.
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
  // The label keeps 79 characters, which are 16 of "Write Date/Time ", 19 of the date and 44 of
  // the filler. The cut affects the log only; the date is read from the full text, where
  // characters after the seconds are allowed.
  std::string label = ("Write Date/Time " + text).substr(0, 79);
  EXPECT_EQ(CountLines(DrainLog(), "DBG: " + label), 1u);
}

// ---- reboot and acknowledgement -------------------------------------------------

TEST_F(ClockAlarmSimTest, AcknowledgeRebootAndDeleteOnTheController) {
  OpenSimulator();
  // The first list holds the pending alarms and the second one the historical alarms. All three
  // pending ones start in state 1, so a change to 2 shows which of them a call acknowledged.
  sim.SetAlarms({{5, 0, 1, k20210601_081500}, {6, 2, 1, k20210601_081500}, {7, 1, 1, 1}},
                {{1, 0, 3, 1, 2, 3}});
  ASSERT_EQ(QMX_AcknowledgePendingAlarm(6), 1);
  std::vector<qmxsim::Alarm> pending = sim.PendingAlarms();
  // Only number 6 may change: its neighbour, number 5, must still be in state 1.
  EXPECT_EQ(pending[0].state, 1);
  EXPECT_EQ(pending[1].state, 2);
  // An unknown alarm is the controller's exception, reported as it came.
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(99), 0);
  EXPECT_EQ(qmx::LastStatus().load(), 0x8002);
  ASSERT_EQ(QMX_AcknowledgePendingAlarm(-1), 1);
  for (const qmxsim::Alarm& alarm : sim.PendingAlarms()) EXPECT_EQ(alarm.state, 2);

  // Deleting clears the history alone; the three pending alarms must survive it.
  ASSERT_EQ(QMX_DeleteAllHistoricalAlarms(), 1);
  EXPECT_TRUE(sim.HistoricalAlarms().empty());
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
  // Two entries per page force a second request for the third alarm. That request asks for index
  // 2, the first entry not yet delivered.
  sim.SetAlarmPageSize(2);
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
  EXPECT_STREQ(text.data(), "");
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Read Pending Alarms List"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Read Historical Alarms List"), 1u);
}

TEST_F(ClockAlarmSimTest, FullHistoricalListOverPages) {
  OpenSimulator();
  // Classes cycle through 0, 1 and 2 by number % 3, and the third stamp grows by a second per
  // alarm, so entries can be told apart. Number 20 gets class 2, printed as A0, and the stamp
  // 08:15:20.
  std::vector<qmxsim::Alarm> historical;
  for (std::uint16_t number = 1; number <= 20; ++number) {
    historical.push_back({number, static_cast<std::uint8_t>(number % 3), 3, k20210601_080500,
                          k20210601_081500, k20210601_081500 + number});
  }
  sim.SetAlarms({}, historical);
  // Exactly enough for the longest case: 20 entries of 81 characters, 19 bars and the terminator
  // make 1640 bytes.
  std::vector<char> text(82 * 20, '#');
  ASSERT_EQ(QMX_ReadHistoricalAlarmList(text.data()), 1);
  std::string list = text.data();
  EXPECT_EQ(std::count(list.begin(), list.end(), '|'), 19);
  EXPECT_EQ(list.substr(0, 2), "1;");
  // Looking for the last entry with its leading bar proves that it was joined on after the page
  // changes, with all its fields whole.
  EXPECT_NE(
      list.find("|20;Cleared;A0;;2021-06-01 08:05:00;2021-06-01 08:15:00;2021-06-01 08:15:20"),
      std::string::npos);
  EXPECT_EQ(sim.RequestCount(0x6504), 3u);  // 8 + 8 + 4
}

}  // namespace
