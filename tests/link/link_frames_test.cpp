// Request frames byte by byte, answer checks and the clock value, without a port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "link/frames.h"
#include "scripted_responder.h"
#include "sim_model.h"
#include "sim_scenario.h"

namespace {

using qmx::BuildRequest;
using qmx::BuildResult;
using qmx::FrameContext;
using qmx::RequestFrame;
using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::ToHex;

// Copies only the first frame.length bytes, since the frame's buffer is larger than most requests.
// A refused build is reported with EXPECT because ASSERT needs a function returning void; the
// caller then still gets a result, and its own comparison fails as well.
Bytes Build(const FrameContext& context, std::uint16_t code, std::uint16_t param,
            std::uint16_t count, const void* data) {
  RequestFrame frame;
  EXPECT_EQ(BuildRequest(context, code, param, count, data, frame), BuildResult::kOk)
      << std::hex << code;
  return Bytes(frame.bytes.begin(), frame.bytes.begin() + frame.length);
}

// A transfer in progress: file 0x0105 of 0x12345 bytes named "a.bin",
// block counter 0x85 (only its low 7 bits travel).
FrameContext Transfer(std::uint32_t bytesSent, std::uint32_t totalSize) {
  FrameContext context;
  context.fileId = 0x0105;
  // The low 7 bits of 0x85 are 5, the value seen in the tunnel frames. The top bit is set here on
  // purpose: in a tunnel block that bit marks the last block, so it must come from the sizes and
  // not leak in from the counter.
  context.blockCounter = 0x85;
  context.bytesSent = bytesSent;
  context.totalSize = totalSize;
  context.remoteName = "a.bin";
  return context;
}

struct FrameCase {
  const char* name;
  std::uint16_t code;
  std::uint16_t param;
  std::uint16_t count;
  // For lists and blocks the case's count gives the length, not a terminator, so a payload may
  // hold zero bytes, as the id list below does.
  const char* data;  // payload bytes or text
  FrameContext context;
  const char* expected;  // whole frame, checksum included
};

TEST(RequestFrames, EveryLayoutByteForByte) {
  // The default context supplies address F7 and device id 00, which open the plain frames. The
  // addressed one changes both to 10 and 02, so a layout that left out either would show.
  FrameContext plain;
  FrameContext addressed;
  addressed.deviceAddr = 0x10;
  addressed.deviceId = 0x02;
  const char block[] = "\xAA\xBB\xCC";
  const char ids[] = "\x12\x34\x00\x05";
  // Several cases feed in values that must not travel whole. Identification sends only the low
  // byte of 0x0105, a function's count 0x0102 goes out as 02, and acknowledge all drops both its
  // sevens. The flag in a file block compares bytes sent plus count with the total: 0x10 + 3 is
  // below 0x12345 and gives FF, while 10 + 3 reaches 13 and gives 00. The tunnel block says the
  // same through the counter's top bit, 85 for the last and 05 otherwise.
  const FrameCase cases[] = {
      {"read variable", 0x4101, 0x1234, 0, nullptr, plain, "F7 41 01 00 12 34 25 D8"},
      {"identification object 0", 0x2B0E, 0, 0, nullptr, plain, "F7 2B 0E 03 00 B9 02"},
      {"read clock", 0x640B, 0, 0, nullptr, plain, "F7 64 0B 00 74 BF"},
      {"identification ignores Device Id", 0x2B0E, 0x0105, 0, nullptr, addressed,
       "10 2B 0E 03 05 @"},
      {"read variable list", 0x4104, 0, 4, ids, plain, "F7 41 04 00 12 34 00 05 @"},
      {"execute function stage 2", 0x4401, 0xABCD, 0x0102, nullptr, addressed,
       "10 44 01 02 AB CD 02 @"},
      {"file control", 0x4804, 0, 2, nullptr, Transfer(0, 0), "F7 48 04 00 01 05 02 @"},
      {"reboot", 0x6406, 0, 0, nullptr, plain, "F7 64 06 00 @"},
      {"acknowledge alarm", 0x6407, 0x0203, 0, nullptr, plain, "F7 64 07 00 02 03 @"},
      {"acknowledge all", 0x6409, 7, 7, nullptr, plain, "F7 64 09 00 @"},
      {"delete all", 0x640A, 0, 0, nullptr, addressed, "10 64 0A 02 @"},
      {"pending alarms", 0x6503, 0x0010, 0, nullptr, plain, "F7 65 03 00 00 10 @"},
      {"historical alarms", 0x6504, 0x0100, 0, nullptr, plain, "F7 65 04 00 01 00 @"},
      {"unknown code: header only", 0x7788, 1, 2, nullptr, plain, "F7 77 88 00 @"},
      {"file block, more follow", 0x4802, 0, 3, block, Transfer(0x10, 0x12345),
       "F7 48 02 00 01 05 FF 00 00 00 10 03 AA BB CC @"},
      {"file block ending at the total", 0x4802, 0, 3, block, Transfer(10, 13),
       "F7 48 02 00 01 05 00 00 00 00 0A 03 AA BB CC @"},
      {"tunnel open", 0xFF01, 0, 0, nullptr, Transfer(0, 0x12345),
       "F7 6E 01 01 42 00 0B 05 00 01 23 45 61 2E 62 69 6E 00 6F 00 10 24"},
      {"tunnel block, last", 0xFF02, 0, 3, block, Transfer(10, 13),
       "F7 6E 01 01 43 00 04 85 AA BB CC 79 4A 55 F1"},
      {"tunnel block, more follow", 0xFF02, 0, 3, block, Transfer(9, 13),
       "F7 6E 01 01 43 00 04 05 AA BB CC 50 8A 55 F1"},
      {"tunnel close", 0xFF03, 0, 0, nullptr, Transfer(0, 0),
       "F7 6E 01 01 44 00 01 05 CC A3 FA B0"},
      {"tunnel registers", 0xFF04, 0, 0, nullptr, plain,
       "F7 6E 01 01 10 08 00 00 02 04 00 01 00 00 C5 AF 55 80"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.expected;
    bool appendCrc = text.ends_with("@");  // "@": the checksum as computed
    // The mark is not cut off before the text is converted, so Hex must yield no byte for it.
    // Cases with a literal checksum also pin the checksum routine itself; marked ones rely on
    // WithCrc.
    Bytes expected = Hex(text);
    if (appendCrc) expected = qmxtest::WithCrc(expected);
    EXPECT_EQ(ToHex(Build(c.context, c.code, c.param, c.count, c.data)), ToHex(expected));
  }
}

TEST(RequestFrames, WriteVariableCarriesHeaderTypeAndValueRecord) {
  // The ValueRecord comes encoded (Int16 12: length 2, 0C 00).
  const std::uint8_t record[] = {0x02, 0x0C, 0x00};
  Bytes frame = Build(FrameContext{}, 0x4201, 0x1234, 4, record);
  // Guards the fixed index and the end() - 2 below, which would run outside a frame that failed to
  // build.
  ASSERT_GE(frame.size(), 10u);
  EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.end() - 2)), "F7 42 01 00 12 34 04 02 0C 00");
  EXPECT_EQ(frame.size(), frame[7] + 10u);  // length byte L, L value bytes, CRC
  // A Modbus checksum stored low byte first makes the sum over the whole frame, checksum included,
  // come out as zero. The other tests use the same property.
  EXPECT_EQ(qmx::Crc16Modbus(frame.data(), frame.size()), 0);
  // The largest record fits the frame, one value byte more does not.
  std::vector<std::uint8_t> largest(247, 0x11);
  // The record's first byte is its value length. Seven bytes of header, id and type, this length
  // byte, 246 value bytes and 2 of checksum make exactly 256.
  largest[0] = 246;
  RequestFrame built;
  EXPECT_EQ(BuildRequest(FrameContext{}, 0x4201, 0x1234, 12, largest.data(), built),
            BuildResult::kOk);
  EXPECT_EQ(built.length, 256);
  // The buffer grows along with the length byte, so the record never claims a byte it does not
  // hold. The frame would now need 7 + 1 + 247 + 2 = 257 bytes.
  largest.push_back(0x11);
  largest[0] = 247;
  EXPECT_EQ(BuildRequest(FrameContext{}, 0x4201, 0x1234, 12, largest.data(), built),
            BuildResult::kTooLong);
}

// A tunnel request wraps a complete inner frame in an outer one, and each has its own checksum. In
// the 12-byte close frame, 3 bytes lead, 7 belong to the inner frame and 2 are the outer checksum,
// which is why the inner length is the size less 5.
TEST(RequestFrames, TunnelInnerFramesCarryTheirOwnChecksum) {
  for (std::uint16_t code : {0xFF01, 0xFF02, 0xFF03, 0xFF04}) {
    const char block[] = "\x01\x02";
    // Offset 0 plus 2 bytes reaches the total of 2, so the block request is built as the last one.
    // The codes that carry no block are handed the same arguments.
    Bytes frame = Build(Transfer(0, 2), code, 0, 2, block);
    SCOPED_TRACE(ToHex(frame));
    // Inner frame: from byte 3 to two bytes before the outer checksum.
    EXPECT_EQ(qmx::Crc16Modbus(frame.data() + 3, frame.size() - 5), 0);
    // The outer checksum also covers the inner one, so the inner frame has to be finished first.
    EXPECT_EQ(qmx::Crc16Modbus(frame.data(), frame.size()), 0);
  }
}

TEST(RequestFrames, PayloadsUpToTheFrameFitAndOneMoreIsRefused) {
  // Longer than any count that fits, but far shorter than the 0xFFFF tried below: the builder has
  // to refuse that count before it copies.
  std::vector<char> payload(300, 'x');
  std::string longName(239, 'n');
  struct Limit {
    std::uint16_t code;
    std::uint16_t fitting;  // largest count that fits 256 bytes
  };
  // Each limit is 256 less the fixed bytes of its layout. A list has 4 of header and 2 of
  // checksum, leaving 250; a file block has 12 and 2, leaving 242; a tunnel block has 8 and two
  // checksums of 2, leaving 244.
  for (Limit limit : {Limit{0x4104, 250}, Limit{0x4802, 242}, Limit{0xFF02, 244}}) {
    SCOPED_TRACE(limit.code);
    RequestFrame frame;
    FrameContext context = Transfer(0, 100000);
    ASSERT_EQ(BuildRequest(context, limit.code, 0, limit.fitting, payload.data(), frame),
              BuildResult::kOk);
    EXPECT_EQ(frame.length, 256);
    EXPECT_EQ(BuildRequest(context, limit.code, 0, limit.fitting + 1, payload.data(), frame),
              BuildResult::kTooLong);
    // The same frame object held 256 bytes a moment ago, so a refusal must reset the length rather
    // than leave the previous request looking ready to send.
    EXPECT_EQ(frame.length, 0);
    // The extreme count catches a size worked out in 16 bits: for a file block 65535 + 14 would
    // wrap to 13 and seem to fit.
    EXPECT_EQ(BuildRequest(context, limit.code, 0, 0xFFFF, payload.data(), frame),
              BuildResult::kTooLong);
  }
  FrameContext context = Transfer(0, 1);
  // The open request spends 12 bytes before the name, then a terminator and two checksums of 2, 17
  // in all, so a name of 239 characters fills the 256 exactly.
  context.remoteName = longName.c_str();
  RequestFrame frame;
  ASSERT_EQ(BuildRequest(context, 0xFF01, 0, 0, nullptr, frame), BuildResult::kOk);
  EXPECT_EQ(frame.length, 256);
  longName += 'n';
  // Appending may move the string's storage, so the pointer has to be fetched again.
  context.remoteName = longName.c_str();
  EXPECT_EQ(BuildRequest(context, 0xFF01, 0, 0, nullptr, frame), BuildResult::kTooLong);
}

// Converting a clock text depends on the process's time zone, so tests that do it run in a fixed
// one; otherwise the expected seconds would vary with the machine.
class LocalZone : public ::testing::Test {
 protected:
  // One hour east of UTC, without daylight saving.
  void SetUp() override {
    // POSIX counts the offset as hours west of UTC, so -1 means one hour east. The part in angle
    // brackets is only the zone's name.
    setenv("TZ", "<+01>-1", 1);
    // Makes the C library take up the changed variable before any conversion.
    tzset();
  }
};

TEST_F(LocalZone, WriteClockSendsLocalNoonAsIfItWereUtc) {
  FrameContext context;
  // Noon in this zone is 11:00 UTC, or 1709204400. Adding the 3600 seconds gives 1709208000, which
  // is noon when read as UTC.
  context.timeOffset = 3600;
  Bytes frame = Build(context, 0x640C, 0, 0, "2024-02-29 12:00:00");
  EXPECT_EQ(ToHex(frame), "F7 64 0C 00 C0 71 E0 65 CE 53");  // 1709208000, low byte first
  std::uint32_t value = 0;
  // The current time is passed as 0, so a conversion that fell back on it instead of the text
  // would give 3600 and be noticed.
  ASSERT_TRUE(qmx::ClockValueFromText("2024-02-29 12:00:00", 0, 3600, &value));
  EXPECT_EQ(value, 1709208000u);
}

TEST_F(LocalZone, ClockTextsAreReadLikeTheScanPattern) {
  struct ClockCase {
    const char* text;
    std::uint32_t value;
  };
  // Every accepted form must give the same second: fields may lack leading zeros, blanks between
  // date and time may be many or none, and text after the seconds is ignored.
  const ClockCase cases[] = {
      {"2024-02-29 12:00:00", 1709208000u},
      {"2024-2-29   12:0:0", 1709208000u},  // short fields, a run of blanks
      {"2024-02-2912:00:00", 1709208000u},  // no blank at all
      {"2024-02-29 12:00:00 and more", 1709208000u},
  };
  for (const ClockCase& c : cases) {
    std::uint32_t value = 0;
    EXPECT_TRUE(qmx::ClockValueFromText(c.text, 0, 3600, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  std::uint32_t value = 0;
  // All six fields are required; a date alone is refused rather than completed with midnight.
  EXPECT_FALSE(qmx::ClockValueFromText("2024-02-29", 0, 3600, &value));
  EXPECT_FALSE(qmx::ClockValueFromText("noon", 0, 3600, &value));
  EXPECT_FALSE(qmx::ClockValueFromText("2023-13-29 12:00:00", 0, 3600, &value));  // no wrapping
  RequestFrame frame;
  // Here only the seconds are missing. The builder must pass the failed conversion on as its own
  // result instead of sending a clock request.
  EXPECT_EQ(BuildRequest(FrameContext{}, 0x640C, 0, 0, "2024-02-29 12:00", frame),
            BuildResult::kBadClockText);
}

// No text is parsed on this path, so no zone conversion enters and the fixture is not needed. The
// offset is signed: 1000000 - 7200 gives 992800.
TEST(ClockValue, WithoutTextTakesNowPlusOffset) {
  std::uint32_t value = 0;
  ASSERT_TRUE(qmx::ClockValueFromText(nullptr, 1000000, -7200, &value));
  EXPECT_EQ(value, 1000000u - 7200u);
  ASSERT_TRUE(qmx::ClockValueFromText("", 1000000, 3600, &value));
  EXPECT_EQ(value, 1003600u);
}

TEST(ClockValue, AnswerValueBecomesTextWithoutZone) {
  Bytes answer = qmxtest::WithCrc(Hex("F7 64 0B 00 C0 71 E0 65"));
  // The value is in the four bytes after the header, low byte first: C0 71 E0 65 is 0x65E071C0, or
  // 1709208000.
  std::uint32_t value = qmx::ClockValueOfAnswer(answer);
  EXPECT_EQ(value, 1709208000u);
  char text[qmx::kClockTextSize];
  qmx::FormatClockText(value, text);
  EXPECT_STREQ(text, "2024-02-29 12:00:00");
  // Zero is formatted like any other value, as the start of the Unix epoch, and is not treated as
  // a missing time.
  qmx::FormatClockText(0, text);
  EXPECT_STREQ(text, "1970-01-01 00:00:00");
}

// The status is 0 for an accepted answer, 0x8000 plus the code for an exception, and 0x80FF for no
// usable answer. An exception with code 0xFF therefore coincides with that last value. Five bytes
// is the shortest frame checked at all, so four are refused even with a valid checksum.
TEST(AnswerCheck, StatusOfEachKindOfAnswer) {
  const Bytes request = Hex("F7 41 01 00 12 34 25 D8");
  const Bytes good = qmxtest::WithCrc(Hex("F7 41 01 00 12 34 03 01 2A"));
  struct AnswerCase {
    const char* name;
    Bytes answer;
    std::uint16_t status;
  };
  // The last case shows the split of work: this check looks at address, length, checksum and
  // exception, while whether the function belongs to the request is decided by AnswerMatches.
  const AnswerCase cases[] = {
      {"valid", good, 0},
      {"five bytes", qmxtest::WithCrc(Hex("F7 41 00")), 0},
      {"four bytes with a valid checksum", qmxtest::WithCrc(Hex("F7 41")), 0x80FF},
      {"empty", {}, 0x80FF},
      {"another address", qmxtest::FromAddress(good, 0x01), 0x80FF},
      {"wrong checksum", qmxtest::Corrupted(good), 0x80FF},
      {"exception 2", qmxtest::ExceptionAnswer(0xF7, 0x41, 0x02), 0x8002},
      {"exception 0xFF is no answer", qmxtest::ExceptionAnswer(0xF7, 0x41, 0xFF), 0x80FF},
      {"other function byte is not compared", qmxtest::WithCrc(Hex("F7 13 00 00")), 0},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(qmx::AnswerStatus(request, c.answer), c.status) << c.name;
  }
}

}  // namespace

namespace {

using qmx::AnswerScan;
using qmx::ScanAnswer;

// Where the driver ends an answer, for the bytes collected so far.
TEST(LinkFrames, ScanAnswerEndsAnAnswerWhereItsLayoutSays) {
  const Bytes read = qmxtest::WithCrc(Hex("F7 41 01 00 12 34"));
  const Bytes list = qmxtest::WithCrc(Hex("F7 41 04 00 10 01 10 02"));
  const Bytes write = qmxtest::WithCrc(Hex("F7 42 01 00 00 10 06 04 F9 FF FF FF"));
  const Bytes answer = qmxtest::WithCrc(Hex("F7 41 01 00 12 34 05 02 2C 01"));
  // A 0x4101 answer whose first 10 bytes carry a valid checksum by themselves.
  Bytes prefixed = Hex("F7 41 01 00 12 34 0C 04 00 00 AA BB");
  // The length byte at index 7 announces four value bytes, at 8 to 11. The checksum of the first 8
  // bytes goes into the first two of them, so after 10 bytes the data looks like a finished frame
  // although 4 more belong to it.
  const std::uint16_t crc = qmx::Crc16Modbus(prefixed.data(), 8);
  prefixed[8] = static_cast<std::uint8_t>(crc);
  prefixed[9] = static_cast<std::uint8_t>(crc >> 8);
  // The real checksum must be added after the patch, since it covers the patched bytes.
  prefixed = qmxtest::WithCrc(prefixed);
  ASSERT_EQ(qmx::Crc16Modbus(prefixed.data(), 10), 0);
  const Bytes otherId = qmxtest::WithCrc(Hex("F7 41 01 00 11 04 05 02 07 00"));
  // Two whole frames in one buffer, 12 bytes each: an answer to another id, then the wanted one.
  Bytes staleThenReal = otherId;
  staleThenReal.insert(staleThenReal.end(), answer.begin(), answer.end());
  // The records differ in size, 6 and 5 bytes, so the scan must step from one to the next by each
  // record's own length byte.
  const Bytes listAnswer = qmxtest::WithCrc(Hex("F7 41 04 00 10 01 05 02 2C 01 10 02 03 01 09"));
  const Bytes confirm = qmxtest::WithCrc(Hex("F7 42 01 00 00 10"));
  // A code without a layout (the controller's answer to it is unknown).
  const Bytes unknown = qmxtest::WithCrc(Hex("F7 66 01 00"));
  const Bytes unknownAnswer = qmxtest::WithCrc(Hex("F7 66 01 00 07"));
  // A device that confirms a write with more than the id: the layout's length
  // fails the checksum, the silence ends it.
  const Bytes longConfirm = qmxtest::WithCrc(Hex("F7 42 01 00 00 10 06"));
  struct Case {
    const char* name;
    // A reference is enough, as the requests are locals that outlive the table; the bytes are held
    // by value because many cases build them in place.
    const Bytes& request;
    Bytes bytes;
    // Whether the line has gone quiet after these bytes. It can settle an answer whose layout does
    // not, but it never completes one that its layout shows to be short.
    bool silent;
    AnswerScan scan;
    std::size_t length;
  };
  // A discard reports only the frame to drop, 12 of the 24 bytes in the stale case, so the real
  // answer behind it survives. An answer from another address is taken, not discarded;
  // AnswerStatus is what turns it into 0x80FF. The cut list answer has a valid checksum but one
  // record for two requested ids, so it still counts as incomplete.
  const Case cases[] = {
      {"fewer than 5 bytes", read, Bytes(answer.begin(), answer.begin() + 4), false,
       AnswerScan::kMore, 0},
      {"the whole answer", read, answer, false, AnswerScan::kTake, answer.size()},
      {"part of it", read, Bytes(answer.begin(), answer.end() - 1), true, AnswerScan::kMore, 0},
      {"a prefix with a valid checksum, even after silence", read,
       Bytes(prefixed.begin(), prefixed.begin() + 10), true, AnswerScan::kMore, 0},
      {"the answer with that prefix", read, prefixed, false, AnswerScan::kTake, prefixed.size()},
      {"an exception", read, qmxtest::ExceptionAnswer(0xF7, 0x41, 0x02), false, AnswerScan::kTake,
       5},
      {"another id's answer", read, otherId, false, AnswerScan::kDiscard, otherId.size()},
      {"another id's answer with this one behind it", read, staleThenReal, false,
       AnswerScan::kDiscard, otherId.size()},
      {"another address", read, qmxtest::FromAddress(answer, 0x01), false, AnswerScan::kTake,
       answer.size()},
      {"a list answer", list, listAnswer, false, AnswerScan::kTake, listAnswer.size()},
      {"a list answer cut after its first record", list,
       qmxtest::WithCrc(Hex("F7 41 04 00 10 01 05 02 2C 01")), true, AnswerScan::kMore, 0},
      {"a list of other ids", list, qmxtest::WithCrc(Hex("F7 41 04 00 10 03 05 02 2C 01")), true,
       AnswerScan::kDiscard, 12},
      {"no layout: a valid checksum waits for silence", unknown, unknownAnswer, false,
       AnswerScan::kWaitSilence, unknownAnswer.size()},
      {"no layout, silent", unknown, unknownAnswer, true, AnswerScan::kTake, unknownAnswer.size()},
      {"a write's confirmation ends at its last byte", write, confirm, false, AnswerScan::kTake,
       confirm.size()},
      {"a longer confirmation than the layout waits for silence", write, longConfirm, false,
       AnswerScan::kWaitSilence, longConfirm.size()},
      {"a longer confirmation, silent", write, longConfirm, true, AnswerScan::kTake,
       longConfirm.size()},
      {"a read's answer to a write", write, answer, false, AnswerScan::kDiscard, answer.size()},
      {"a bad checksum", read, qmxtest::Corrupted(answer), true, AnswerScan::kMore, 0},
  };
  for (const Case& c : cases) {
    const qmx::AnswerScanResult result = ScanAnswer(c.request, c.bytes, c.silent, true);
    EXPECT_EQ(result.scan, c.scan) << c.name;
    if (c.scan != AnswerScan::kMore) {
      EXPECT_EQ(result.length, c.length) << c.name;
    }
  }
}

// With ids compared, an answer for 0x1104 does not fit a read of 0x1234; without them it does, but
// a list answer still fails on sub-code 04 against 01. An exception carries neither sub-code nor
// id, so it is matched by its function alone.
TEST(LinkFrames, MatchingWithoutIdsComparesFunctionAndSubCode) {
  const Bytes read = qmxtest::WithCrc(Hex("F7 41 01 00 12 34"));
  const Bytes otherId = qmxtest::WithCrc(Hex("F7 41 01 00 11 04 05 02 07 00"));
  const Bytes list = qmxtest::WithCrc(Hex("F7 41 04 00 11 04 05 02 07 00"));
  EXPECT_FALSE(qmx::AnswerMatches(read, otherId, true));
  EXPECT_TRUE(qmx::AnswerMatches(read, otherId, false));
  EXPECT_FALSE(qmx::AnswerMatches(read, list, false));
  EXPECT_TRUE(qmx::AnswerMatches(read, qmxtest::ExceptionAnswer(0xF7, 0x41, 0x02), true));
  EXPECT_FALSE(qmx::AnswerMatches(read, qmxtest::ExceptionAnswer(0xF7, 0x42, 0x02), true));
}

}  // namespace

// The controller's answers as the simulator makes them: each ends at its last
// byte by its layout (no wait for silence), and every part of it before that
// is more to come, with the bytes still due told.
TEST(LinkFrames, FixedAnswersOfTheSimulatedControllerEndAtTheirLastByte) {
  // One controller state serves all the steps, so each answer depends on the requests before it.
  qmxsim::ControllerState state = qmxsim::DefaultScenario().controller;
  const std::uint8_t setpoint[] = {2, 0x01, 0x2C};  // ValueRecord: UInt16 300
  const std::uint8_t block[] = {1, 2, 3, 4};
  // The direct file has 8 bytes, so its 4-byte block leaves more to follow; the tunnel's total of
  // 4 makes its only block the last one before the close.
  FrameContext direct = Transfer(0, 8);
  direct.fileId = 7;
  FrameContext tunnel = Transfer(0, 4);
  struct Step {
    const char* name;
    std::uint16_t code;
    std::uint16_t param;
    std::uint16_t count;
    const void* data;
    FrameContext context;
  };
  // The order matters: each file is opened before its block, the tunnel is closed twice so that
  // the second close is refused, and the reboot comes last.
  const Step steps[] = {
      {"0x4201 write", qmx::kWriteVariable, 0x1104, 6, setpoint, {}},
      {"0x4401 function", qmx::kExecuteFunction, 0x3000, 1, nullptr, {}},
      {"0x4804 open", qmx::kFileControl, 0, 0, nullptr, direct},
      {"0x4802 block", qmx::kFileWriteBlock, 0, 4, block, direct},
      {"0x4804 readiness", qmx::kFileControl, 0, 2, nullptr, direct},
      {"0x6E register write", qmx::kTunnelWriteRegisters, 0, 0, nullptr, tunnel},
      {"0x6E open", qmx::kTunnelFileOpen, 0, 0, nullptr, tunnel},
      {"0x6E block", qmx::kTunnelFileBlock, 0, 4, block, tunnel},
      {"0x6E close", qmx::kTunnelFileClose, 0, 0, nullptr, tunnel},
      {"0x6E refused (closed already)", qmx::kTunnelFileClose, 0, 0, nullptr, tunnel},
      {"0x6407 acknowledge", qmx::kAcknowledgeAlarm, 42, 0, nullptr, {}},
      {"0x6409 acknowledge all", qmx::kAcknowledgeAllAlarms, 0, 0, nullptr, {}},
      {"0x640A delete", qmx::kDeleteAllAlarms, 0, 0, nullptr, {}},
      {"0x640C clock", qmx::kWriteClock, 0, 0, nullptr, {}},
      {"0x6406 reboot", qmx::kReboot, 0, 0, nullptr, {}},
  };
  for (const Step& step : steps) {
    const Bytes request = Build(step.context, step.code, step.param, step.count, step.data);
    qmxsim::Reply reply = qmxsim::HandleRequest(state, request, 0);
    ASSERT_FALSE(reply.silent) << step.name;
    Bytes answer = reply.frame;
    // The simulator's reply comes without a checksum, which has to be added before the scan can
    // accept it.
    qmxsim::AppendCrc(answer);
    // Silence is passed as false here, so the answer must be recognised from its layout alone; the
    // cut answers below get true, to show that silence does not end them early.
    const qmx::AnswerScanResult whole = ScanAnswer(request, answer, false, true);
    EXPECT_EQ(whole.scan, qmx::AnswerScan::kTake) << step.name << ": " << ToHex(answer);
    EXPECT_EQ(whole.length, answer.size()) << step.name;
    // Starts at 5 because shorter input is below the smallest frame. An 8-byte answer cut there
    // must report 3 bytes due.
    for (std::size_t cut = 5; cut < answer.size(); ++cut) {
      const qmx::AnswerScanResult part =
          ScanAnswer(request, Bytes(answer.begin(), answer.begin() + cut), true, true);
      EXPECT_EQ(part.scan, qmx::AnswerScan::kMore) << step.name << " cut at " << cut;
      EXPECT_EQ(part.due, answer.size() - cut) << step.name << " cut at " << cut;
    }
  }
}

// A list answer still coming: the records due are estimated from those so
// far, never beyond the frame.
TEST(LinkFrames, ListAnswerDueBytesFollowTheRecordsSoFar) {
  const Bytes list = qmxtest::WithCrc(Hex("F7 41 04 00 10 01 10 02 10 03"));
  // Three records of 6 bytes, with 4 of header and 2 of checksum, make 24 bytes. The 12 given to
  // the scan hold the header, the first record and the second one's id.
  const Bytes answer =
      qmxtest::WithCrc(Hex("F7 41 04 00 10 01 05 02 2C 01 10 02 05 02 2D 01 10 03 05 02 2E 01"));
  // After the first record (6 bytes), two more of 6 and the checksum.
  const qmx::AnswerScanResult part =
      ScanAnswer(list, Bytes(answer.begin(), answer.begin() + 12), false, true);
  EXPECT_EQ(part.scan, qmx::AnswerScan::kMore);
  // The estimate is exact here because the records are equally long; with mixed lengths the bytes
  // due could differ from what really arrives.
  EXPECT_EQ(part.due, answer.size() - 12);
}
