// QMX_EvalExprOnline over a pseudo-terminal, against a controller that reads
// single variables only: it refuses the first list request (0x4104) with
// exception 1, and from then on each variable is read from the controller
// (request 0x4101) at the moment it is tokenised.
#include <atomic>
#include <string>
#include <thread>

#include "api/report.h"
#include "core/state.h"
#include "link/transact.h"
#include "link_fixture.h"
#include "qmxlib.h"
#include "vars/values.h"

namespace {

using linktest::CountLines;
using linktest::DrainLog;
using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::WithCrc;

Bytes ReadRequest(std::uint16_t id) {
  const auto high = static_cast<std::uint8_t>(id >> 8);
  const auto low = static_cast<std::uint8_t>(id & 0xFF);
  return WithCrc({0xF7, 0x41, 0x01, 0x00, high, low});
}

// An answer carrying one value: three unexamined bytes, type, length, value.
Bytes ReadAnswer(std::uint16_t id, std::uint8_t type, const Bytes& value) {
  const auto high = static_cast<std::uint8_t>(id >> 8);
  const auto low = static_cast<std::uint8_t>(id & 0xFF);
  Bytes frame{0xF7, 0x41, 0x01, 0x00, high, low, type, static_cast<std::uint8_t>(value.size())};
  frame.insert(frame.end(), value.begin(), value.end());
  return WithCrc(frame);
}

Bytes Int32(std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// The controller's answer to a list read: illegal function.
const Bytes kListRefused = qmxtest::ExceptionAnswer(0xF7, 0x41, 0x01);

bool IsListRead(const Bytes& request) {
  return request.size() >= 3 && request[1] == 0x41 && request[2] == 0x04;
}

class ExprOnline : public linktest::LinkTest {
 protected:
  // The first request of the first online evaluation tries a list read.
  void SetUp() override {
    linktest::LinkTest::SetUp();
    // The cases count every request the peer receives: no pings among them,
    // and a response time-out long enough that a peer slowed by a loaded
    // machine answers the first attempt (a late answer would meet a repeat).
    QMX_SetIniVar("Poll Period", "0");
    QMX_SetIniVar("Max Response Timeout", "400");
    Peer().Add(qmxtest::Reply({}, kListRefused));
  }
  void Open() {
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1@0xF7"), 1);
    DrainLog();
  }
  void Answer(std::uint16_t id, std::uint8_t type, const Bytes& value) {
    Peer().Add(qmxtest::Reply(ReadRequest(id), ReadAnswer(id, type, value)));
  }
};

TEST_F(ExprOnline, ReadsEachReferenceWhenItIsTokenised) {
  Answer(1, qmx::kTypeInt32, Int32(5));
  Answer(1, qmx::kTypeInt32, Int32(5));
  Open();
  EXPECT_EQ(QMX_EvalExprOnline("V1==V1"), 1);
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(Peer().Received().size(), 3u);  // the refused list read, then two reads
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Read var 0x0001"), 2u);
  EXPECT_EQ(QMX_EvalExpr("V1==5"), 1);  // the reads stored the value

  // A value that changes between the two reads.
  Answer(1, qmx::kTypeInt32, Int32(5));
  Answer(1, qmx::kTypeInt32, Int32(6));
  EXPECT_EQ(QMX_EvalExprOnline("V1==V1"), 0);
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(Peer().Received().size(), 5u);  // no list read tried again
}

TEST_F(ExprOnline, NothingAfterTheEndIsRead) {
  Answer(0x1234, qmx::kTypeUInt8, {42});
  Open();
  EXPECT_EQ(QMX_EvalExprOnline("V4660 ==V2"), 42);
  EXPECT_TRUE(Peer().Met());
  // The list read asked for 0x1234 alone.
  EXPECT_EQ(Peer().Received().at(0), WithCrc(Hex("F7 41 04 00 12 34")));
  EXPECT_FALSE(Peer().WaitReceived(3, 100));
  EXPECT_EQ(QMX_EvalExprOnline("abc"), 0);
  EXPECT_EQ(QMX_EvalExprOnline(""), 1);
  EXPECT_EQ(Peer().Received().size(), 2u);
}

TEST_F(ExprOnline, FailedReadCountsAsZeroAndTheEvaluationGoesOn) {
  ASSERT_EQ(QMX_SetVarValue(2, qmx::kTypeInt32, "9", 0), 1);
  Peer().Add(qmxtest::Reply(ReadRequest(2), qmxtest::ExceptionAnswer(0xF7, 0x41, 0x02)));
  Answer(3, qmx::kTypeInt32, Int32(4));
  for (int attempt = 0; attempt < 3; ++attempt) Peer().Add(qmxtest::Silent(ReadRequest(7)));
  Open();
  EXPECT_EQ(QMX_EvalExprOnline("V2==0&&V3==4"), 1);
  EXPECT_EQ(qmx::LastStatus().load(), 0);  // the last read succeeded
  EXPECT_EQ(QMX_EvalExprOnline("V7"), 0);  // no answer at all
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusNoAnswer);
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(QMX_EvalExpr("V2"), 9);  // a failed read leaves the table alone
}

TEST_F(ExprOnline, LongValueTextsFromTheControllerAreReadWhole) {
  // 200 bytes of 0x99: a Binary text of 400 nines, beyond the double range.
  Answer(5, qmx::kTypeBinary, Bytes(200, 0x99));
  // A String of 240 digits, read twice.
  Answer(6, qmx::kTypeString, Bytes(240, '8'));
  Answer(6, qmx::kTypeString, Bytes(240, '8'));
  Open();
  EXPECT_EQ(QMX_EvalExprOnline("V5>1e308"), 1);
  EXPECT_EQ(QMX_EvalExprOnline("V6>8e238&&V6<9e239"), 1);
  EXPECT_TRUE(Peer().Met());
}

TEST_F(ExprOnline, ClosedPortReadsTheTable) {
  ASSERT_EQ(QMX_SetVarValue(1, qmx::kTypeInt32, "3", 0), 1);
  auto& peer = Peer();
  Open();
  ASSERT_EQ(QMX_Close(), 1);
  EXPECT_EQ(qmx::Library().currentPort.load(), 0);
  EXPECT_EQ(QMX_EvalExprOnline("V1==3"), 1);
  EXPECT_FALSE(peer.WaitReceived(1, 100));
}

}  // namespace

TEST_F(ExprOnline, TwoThreadsEvaluateOnlineAtOnce) {
  // The controller answers every read with the variable's own number.
  Peer().SetFallback([](const Bytes& request) -> Bytes {
    if (IsListRead(request)) return kListRefused;
    if (request.size() != 8 || request[1] != 0x41 || request[2] != 0x01) return {};
    const auto id = static_cast<std::uint16_t>((request[4] << 8) | request[5]);
    return ReadAnswer(id, qmx::kTypeInt32, Int32(id));
  });
  Open();
  std::atomic<int> wrong{0};
  auto evaluate = [&](const char* text) {
    for (int i = 0; i < 40; ++i)
      if (QMX_EvalExprOnline(text) != 1) ++wrong;
  };
  std::thread first(evaluate, "V1==1&&V3==3");
  std::thread second(evaluate, "V2==2&&(V4<5)");
  first.join();
  second.join();
  EXPECT_EQ(wrong.load(), 0);
  std::size_t reads = 0;
  for (const Bytes& request : Peer().Received()) reads += IsListRead(request) ? 0 : 1;
  EXPECT_EQ(reads, 160u);
  EXPECT_TRUE(Peer().Mismatches().empty());
}
