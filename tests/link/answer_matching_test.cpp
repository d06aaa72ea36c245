// An answer belongs to its request, and it ends where its layout says:
// stale answers of other requests are passed over, prefixes that happen to
// carry a valid checksum are not taken for the whole answer.
#include <cstring>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "link/frames.h"
#include "link/transact.h"
#include "link_fixture.h"
#include "qmxlib.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"

namespace {

using linktest::CountLines;
using linktest::DrainLog;
using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::ToHex;
using qmxtest::WithCrc;

// A tunnel answer: the outer header and an inner frame of unit 1.
Bytes TunnelAnswer(std::uint8_t command) {
  Bytes inner = WithCrc({0x01, command, 0x00, 0x01, 0x00});
  Bytes outer = {0xF7, 0x6E, 0x01};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return WithCrc(outer);
}

Bytes RegisterEcho() {
  Bytes inner = WithCrc({0x01, 0x10, 0x08, 0x00, 0x00, 0x02});
  Bytes outer = {0xF7, 0x6E, 0x01};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return WithCrc(outer);
}

// One request and two answers: its own, and that of another request (an
// earlier one that came late, or one of another id).
struct Case {
  const char* name;
  std::uint16_t code;
  std::uint16_t param;
  std::uint16_t count;
  Bytes data;  // payload, ValueRecord or clock text
  Bytes real;
  Bytes stale;
};

std::vector<Case> Cases() {
  const Bytes alarmEntry(28, 0x00);
  auto page = [&](std::uint8_t sub, std::uint8_t more, std::uint16_t next, int entries) {
    Bytes frame = {0xF7,
                   0x65,
                   sub,
                   0x00,
                   more,
                   static_cast<std::uint8_t>(next >> 8),
                   static_cast<std::uint8_t>(next),
                   static_cast<std::uint8_t>(entries)};
    for (int k = 0; k < entries; ++k) {
      Bytes entry = alarmEntry;
      entry[0] = static_cast<std::uint8_t>(k + 1);
      frame.insert(frame.end(), entry.begin(), entry.end());
    }
    return WithCrc(frame);
  };
  const Bytes clock = WithCrc(Hex("F7 64 0B 00 C0 71 E0 65"));
  return {
      {"identification: objects from the one asked for",
       0x2B0E,
       3,
       0,
       {},
       WithCrc(Hex("F7 2B 0E 03 83 00 00 01 03 01 31")),
       WithCrc(Hex("F7 2B 0E 03 83 00 00 01 00 03 51 4D 58"))},
      {"read: the id at bytes 4-5",
       0x4101,
       0x1234,
       0,
       {},
       WithCrc(Hex("F7 41 01 00 12 34 05 02 2C 01")),
       WithCrc(Hex("F7 41 01 00 11 04 05 02 07 00"))},
      {"list: the ids asked for, in order", 0x4104, 0, 4, Hex("10 01 10 02"),
       WithCrc(Hex("F7 41 04 00 10 01 05 02 2C 01 10 02 03 01 09")),
       WithCrc(Hex("F7 41 04 00 10 03 05 02 07 00"))},
      {"list: the same ids in another order", 0x4104, 0, 4, Hex("10 01 10 02"),
       WithCrc(Hex("F7 41 04 00 10 01 05 02 2C 01 10 02 03 01 09")),
       WithCrc(Hex("F7 41 04 00 10 02 03 01 09 10 01 05 02 2C 01"))},
      {"write: the id", 0x4201, 0x0010, 6, Hex("04 F9 FF FF FF"), WithCrc(Hex("F7 42 01 00 00 10")),
       WithCrc(Hex("F7 42 01 00 00 11"))},
      {"function: the id",
       0x4401,
       0x0020,
       1,
       {},
       WithCrc(Hex("F7 44 01 00 00 20 01")),
       WithCrc(Hex("F7 44 01 00 00 21 01"))},
      {"file block: the file and the offset", 0x4802, 0, 2, Hex("AA BB"),
       WithCrc(Hex("F7 48 02 00 00 05 00 00 00 00")),
       WithCrc(Hex("F7 48 02 00 00 05 00 00 00 80"))},
      {"file control: the file",
       0x4804,
       0,
       2,
       {},
       WithCrc(Hex("F7 48 04 00 00 05 02")),
       WithCrc(Hex("F7 48 04 00 00 06 02"))},
      {"reboot: another request's answer", 0x6406, 0, 0, {}, WithCrc(Hex("F7 64 06 00")), clock},
      {"acknowledge: the alarm number",
       0x6407,
       17,
       0,
       {},
       WithCrc(Hex("F7 64 07 00 00 11")),
       WithCrc(Hex("F7 64 07 00 00 12"))},
      {"acknowledge all: the sub-code",
       0x6409,
       0,
       0,
       {},
       WithCrc(Hex("F7 64 09 00")),
       WithCrc(Hex("F7 64 0A 00"))},
      {"delete all: the sub-code",
       0x640A,
       0,
       0,
       {},
       WithCrc(Hex("F7 64 0A 00")),
       WithCrc(Hex("F7 64 09 00"))},
      {"read clock: the sub-code", 0x640B, 0, 0, {}, clock, WithCrc(Hex("F7 64 0C 00"))},
      {"pending alarms: the sub-code",
       0x6503,
       0,
       0,
       {},
       page(0x03, 0x00, 0xFFFF, 1),
       page(0x04, 0x00, 0xFFFF, 2)},
      {"historical alarms: a next index beyond the one asked for",
       0x6504,
       8,
       0,
       {},
       page(0x04, 0x00, 0xFFFF, 1),
       page(0x04, 0xFF, 0x0008, 8)},
      {"tunnel open: the inner command", 0xFF01, 0, 0, {}, TunnelAnswer(0x42), TunnelAnswer(0x43)},
      {"tunnel block: the inner command", 0xFF02, 0, 2, Hex("AA BB"), TunnelAnswer(0x43),
       TunnelAnswer(0x42)},
      {"tunnel close: the inner command", 0xFF03, 0, 0, {}, TunnelAnswer(0x44), TunnelAnswer(0x43)},
      {"tunnel registers: the inner command", 0xFF04, 0, 0, {}, RegisterEcho(), TunnelAnswer(0x44)},
      {"identification answered by a read",
       0x2B0E,
       0,
       0,
       {},
       WithCrc(Hex("F7 2B 0E 03 83 00 00 01 00 03 51 4D 58")),
       WithCrc(Hex("F7 41 01 00 12 34 05 02 2C 01"))},
  };
}

class AnswerMatching : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    QMX_SetIniVar("Poll Period", "0");  // no ping in between
  }

  qmx::FrameContext Context() const {
    qmx::FrameContext context = qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal);
    context.fileId = 5;
    context.totalSize = 100;
    context.remoteName = "a.bin";
    return context;
  }

  Bytes Request(const Case& c) const {
    qmx::RequestFrame frame;
    EXPECT_EQ(qmx::BuildRequest(Context(), c.code, c.param, c.count,
                                c.data.empty() ? nullptr : c.data.data(), frame),
              qmx::BuildResult::kOk);
    return Bytes(frame.bytes.begin(), frame.bytes.begin() + frame.length);
  }

  qmx::TransactResult Run(const Case& c) {
    const void* data = c.data.empty() ? nullptr : c.data.data();
    if (c.code == qmx::kReadVariable)
      return qmx::ReadVariable(Context(), nullptr, c.param, nullptr);
    if (c.code == qmx::kReadVariableList) {
      return qmx::ReadVariableList(Context(), nullptr, c.data.data(), c.count);
    }
    return qmx::Transact(Context(), nullptr, c.code, c.param, c.count, data);
  }

  static int Attempts(const Case& c) { return c.code == qmx::kReadDeviceIdentification ? 1 : 3; }
};

TEST_F(AnswerMatching, StaleAnswerBeforeTheRealOneIsPassedOver) {
  auto& peer = Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes request = Request(c);
    // Apart, and in one write: both must leave the real answer.
    peer.Add(qmxtest::Pieces(request, {c.stale, c.real}, 10));
    Bytes both = c.stale;
    both.insert(both.end(), c.real.begin(), c.real.end());
    peer.Add(qmxtest::Reply(request, both));
    for (int round = 0; round < 2; ++round) {
      DrainLog();
      const qmx::TransactResult result = Run(c);
      EXPECT_TRUE(result.ok()) << std::hex << result.status;
      EXPECT_EQ(ToHex(Bytes(result.answer.bytes.begin(),
                            result.answer.bytes.begin() + result.answer.length)),
                ToHex(c.real));
      EXPECT_EQ(CountLines(DrainLog(), "WRN: discarded an answer to another request"), 1u);
    }
    EXPECT_TRUE(peer.WaitDone());
    EXPECT_TRUE(peer.Met());
  }
}

TEST_F(AnswerMatching, OnlyAStaleAnswerIsNoAnswerAndStoresNothing) {
  UseShortResponseTimeouts();
  auto& peer = Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes request = Request(c);
    for (int attempt = 0; attempt < Attempts(c); ++attempt) {
      peer.Add(qmxtest::Reply(request, c.stale));
    }
    DrainLog();
    const qmx::TransactResult result = Run(c);
    EXPECT_EQ(result.status, qmx::kStatusNoAnswer);
    EXPECT_EQ(result.answer.length, 0u);
    // One warning for the whole exchange, not one per attempt.
    EXPECT_EQ(CountLines(DrainLog(), "WRN: discarded an answer to another request"), 1u);
    EXPECT_TRUE(peer.WaitDone());
    EXPECT_TRUE(peer.Met());
  }
  // None of the stale values reached the table.
  for (std::uint16_t id : {0x1234, 0x1104, 0x1001, 0x1002, 0x1003, 0x0010}) {
    EXPECT_EQ(qmx::FindEntry(id), -1) << std::hex << id;
  }
  // Every stale frame was counted as discarded, none as a broken frame.
  std::size_t stale = 0;
  for (const Case& c : Cases()) stale += static_cast<std::size_t>(Attempts(c));
  char text[512];
  ASSERT_GT(QMX_GetLinkStatistics(text, sizeof text), 0);
  const std::string statistics = text;
  EXPECT_NE(statistics.find(";discarded=" + std::to_string(stale) + ";"), std::string::npos)
      << statistics;
  EXPECT_NE(statistics.find(";timeouts=" + std::to_string(stale) + ";"), std::string::npos)
      << statistics;
  EXPECT_NE(statistics.find(";answers=0;"), std::string::npos) << statistics;
  EXPECT_NE(statistics.find(";crc_errors=0;"), std::string::npos) << statistics;
}

TEST_F(AnswerMatching, WithoutMatchingTheIdsOnlyFunctionAndSubCodeCount) {
  UseShortResponseTimeouts();
  QMX_SetIniVar("Match Answers", "0");
  auto& peer = Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  // Another id is taken (the controller may not repeat it)...
  const Bytes read = WithCrc(Hex("F7 41 01 00 12 34"));
  const Bytes otherId = WithCrc(Hex("F7 41 01 00 11 04 05 02 07 00"));
  peer.Add(qmxtest::Reply(read, otherId));
  char text[32] = {};
  EXPECT_EQ(QMX_ReadValue(0x1234, nullptr, text), 1);
  EXPECT_STREQ(text, "7");
  // ...another sub-code is not.
  const Bytes listAnswer = WithCrc(Hex("F7 41 04 00 12 34 05 02 07 00"));
  for (int attempt = 0; attempt < 3; ++attempt) peer.Add(qmxtest::Reply(read, listAnswer));
  EXPECT_EQ(QMX_ReadValue(0x1234, nullptr, text), 0);
  std::uint16_t status = 0;
  QMX_GetLastError(&status);
  EXPECT_EQ(status, qmx::kStatusNoAnswer);
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Met());
}

// ---- completeness by layout ----------------------------------------------------

// Sets the two bytes before `prefix` so that bytes [0, prefix) carry a valid
// checksum, then closes the frame with its own checksum.
Bytes WithValidPrefix(Bytes body, std::size_t prefix) {
  const std::uint16_t crc = qmx::Crc16Modbus(body.data(), prefix - 2);
  body[prefix - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  body[prefix - 1] = static_cast<std::uint8_t>(crc >> 8);
  return WithCrc(body);
}

struct SplitCase {
  const char* name;
  Bytes answer;        // a frame whose first `prefix` bytes carry a valid checksum
  std::size_t prefix;  // the split
};

std::vector<SplitCase> SplitCases() {
  std::vector<SplitCase> cases;
  // 0x4101, a Binary of 8 bytes; the prefix ends inside the value.
  cases.push_back(
      {"read", WithValidPrefix(Hex("F7 41 01 00 12 34 0C 08 01 02 03 04 00 00 07 08"), 14), 14});
  // 0x4104 of two ids; the prefix ends exactly after the first record.
  cases.push_back(
      {"list", WithValidPrefix(Hex("F7 41 04 00 10 01 0C 04 AA BB 00 00 10 02 05 02 2C 01"), 12),
       12});
  // Identification, three objects; the prefix ends after the second.
  cases.push_back(
      {"identification",
       WithValidPrefix(
           Hex("F7 2B 0E 03 83 00 00 03 00 03 51 4D 58 01 04 50 31 00 00 02 03 31 2E 30"), 19),
       19});
  // An alarm page of two entries; the prefix ends after the first.
  Bytes page = Hex("F7 65 03 00 00 FF FF 02");
  Bytes entry(28, 0x00);
  entry[0] = 5;
  entry[2] = 1;
  entry[3] = 1;
  page.insert(page.end(), entry.begin(), entry.end());
  entry[0] = 6;
  page.insert(page.end(), entry.begin(), entry.end());
  cases.push_back({"alarm page", WithValidPrefix(page, 8 + 28), 8 + 28});
  return cases;
}

class AnswerLayout : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    QMX_SetIniVar("Poll Period", "0");
  }
};

TEST_F(AnswerLayout, CraftedPrefixesAreCheckedAgainstTheLayout) {
  // The frames are what the test says they are: the prefix alone is a frame.
  for (const SplitCase& c : SplitCases()) {
    EXPECT_EQ(qmx::Crc16Modbus(c.answer.data(), c.prefix), 0) << c.name;
    EXPECT_EQ(qmx::Crc16Modbus(c.answer.data(), c.answer.size()), 0) << c.name;
  }
}

TEST_F(AnswerLayout, AnswerSplitAtAPrefixWithAValidChecksumIsTakenWhole) {
  auto& peer = Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  const std::vector<SplitCase> cases = SplitCases();
  auto split = [](const SplitCase& c) {
    return std::vector<Bytes>{Bytes(c.answer.begin(), c.answer.begin() + c.prefix),
                              Bytes(c.answer.begin() + c.prefix, c.answer.end())};
  };
  // The pause between the pieces is far beyond 3.5 characters, well within the time-out.
  peer.Add(qmxtest::Pieces(WithCrc(Hex("F7 41 01 00 12 34")), split(cases[0]), 20));
  char text[64] = {};
  std::uint16_t type = 0;
  ASSERT_EQ(QMX_ReadValue(0x1234, &type, text), 1);
  std::string value;
  for (std::size_t at = 8; at < 16; ++at) value += qmxtest::ToHex({cases[0].answer[at]});
  EXPECT_EQ(text, value) << "all 8 bytes, also those after the prefix";
  EXPECT_EQ(type, 12);

  peer.Add(qmxtest::Pieces(WithCrc(Hex("F7 41 04 00 10 01 10 02")), split(cases[1]), 20));
  const Bytes ids = Hex("10 01 10 02");
  ASSERT_TRUE(qmx::ReadVariableList(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr,
                                    ids.data(), 4)
                  .ok());
  EXPECT_EQ(QMX_GetVarValue(0x1002, &type, text), 1);
  EXPECT_STREQ(text, "300") << "the record after the prefix is stored";

  peer.Add(qmxtest::Pieces(WithCrc(Hex("F7 2B 0E 03 00")), split(cases[2]), 20));
  char ident[256] = {};
  ASSERT_EQ(QMX_ReadDeviceId(ident), 1);
  EXPECT_EQ(std::string(ident).substr(0, 12), "0x00;QMX|0x0");
  EXPECT_NE(std::string(ident).find("|0x02;1.0"), std::string::npos) << ident;

  peer.Add(qmxtest::Pieces(WithCrc(Hex("F7 65 03 00 00 00")), split(cases[3]), 20));
  char alarms[82 * 4] = {};
  ASSERT_EQ(QMX_ReadPendingAlarmList(alarms), 1);
  EXPECT_EQ(std::string(alarms).substr(0, 2), "5;");
  EXPECT_NE(std::string(alarms).find("|6;"), std::string::npos) << alarms;
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Met());
}

TEST_F(AnswerLayout, LongerThanItsLayoutAValidChecksumEndsTheAnswerAfterSilence) {
  auto& peer = Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  // A write confirmation longer than the controller's 8 bytes (a device that
  // sends more): the checksum fails at the layout's length, so the checksum
  // and the line's silence decide. A prefix with a valid checksum that more
  // bytes follow at once is not its end...
  Bytes confirm = WithValidPrefix(Hex("F7 42 01 00 00 10 77 00 00 00 99"), 9);
  ASSERT_NE(qmx::Crc16Modbus(confirm.data(), 8), 0);
  const Bytes request = WithCrc(Hex("F7 42 01 00 00 10 06 04 F9 FF FF FF"));
  peer.Add(qmxtest::Reply(request, confirm));
  ASSERT_EQ(QMX_WriteValue(0x10, 6, "-7"), 1);
  // ...but the same prefix followed by silence is.
  EXPECT_EQ(qmx::LastAnswerCopy().length, confirm.size());
  peer.Add(qmxtest::Pieces(
      request,
      {Bytes(confirm.begin(), confirm.begin() + 9), Bytes(confirm.begin() + 9, confirm.end())},
      30));
  ASSERT_EQ(QMX_WriteValue(0x10, 6, "-7"), 1);
  EXPECT_EQ(qmx::LastAnswerCopy().length, 9u);
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Met());
}

// The silence rule where it matters: at 300 baud 3.5 characters of silence
// last about 128 ms. The rest of the write answer 40 ms after a prefix with a
// valid checksum is part of it; after 500 ms of silence the prefix was the
// answer.
TEST_F(AnswerLayout, LayoutlessAnswerInTwoPiecesEndsOnlyWhereTheLineFallsSilent) {
  auto& peer = Peer(1);
  QMX_SetIniVar("Max Response Timeout", "1500");
  ASSERT_EQ(QMX_Open("COM1:300"), 1);
  // A confirm longer than its 8-byte layout, whose checksum fails at byte 8:
  // only the checksum and the silence after it can end it. Its first 10
  // bytes carry a valid checksum too.
  const Bytes confirm = WithValidPrefix(Hex("F7 42 01 00 00 10 00 AA 00 00 99"), 10);
  ASSERT_NE(qmx::Crc16Modbus(confirm.data(), 8), 0) << "the layout's length must not end it";
  const Bytes request = WithCrc(Hex("F7 42 01 00 00 10 06 04 F9 FF FF FF"));
  const std::vector<Bytes> pieces{Bytes(confirm.begin(), confirm.begin() + 10),
                                  Bytes(confirm.begin() + 10, confirm.end())};
  struct Case {
    int gapMs;
    std::size_t length;
  } cases[] = {{40, confirm.size()}, {500, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gapMs);
    peer.Add(qmxtest::Pieces(request, pieces, c.gapMs));
    ASSERT_EQ(QMX_WriteValue(0x10, 6, "-7"), 1);
    EXPECT_EQ(qmx::LastAnswerCopy().length, c.length);
    EXPECT_TRUE(peer.WaitDone());
  }
  EXPECT_TRUE(peer.Met());
  EXPECT_EQ(peer.Received().size(), 2u) << "each answered at its first attempt";
}

}  // namespace
