// Transact over a pseudo-terminal against the scripted responder: attempts,
// statuses, answer handling, time-outs and the transaction lock.
#include "link/transact.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/state.h"
#include "link/link_statistics.h"
#include "link_fixture.h"
#include "worker/job.h"

namespace {

using linktest::CountLines;
using linktest::DrainLog;
using linktest::HasLine;
using qmxtest::Bytes;
using qmxtest::Hex;
using qmxtest::ToHex;

const Bytes kRead = Hex("F7 41 01 00 12 34 25 D8");
const Bytes kReadAnswer = qmxtest::WithCrc(Hex("F7 41 01 00 12 34 03 01 2A"));
const Bytes kIdent = Hex("F7 2B 0E 03 00 B9 02");
const Bytes kIdentAnswer = qmxtest::WithCrc(Hex("F7 2B 0E 03 01 00 00 01 00 03 51 4D 58"));

class Transaction : public linktest::LinkTest {
 protected:
  void Open() {
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1@0xF7"), 1);
    DrainLog();
  }
  // One Transact as a host thread makes it; its status is kept for Status().
  std::int32_t Call(const char* logText, std::uint16_t code, std::uint16_t param,
                    std::uint16_t count, const void* data, qmx::AnswerFrame* copy = nullptr) {
    const qmx::TransactResult result = qmx::Transact(
        qmx::DeviceFrameContext(qmx::HostResponseTimeout()), logText, code, param, count, data);
    status_ = result.status;
    if (copy) *copy = result.answer;
    return result.ok() ? 1 : 0;
  }
  std::int32_t ReadVariable(qmx::AnswerFrame* copy = nullptr) {
    return Call("Read var 0x1234", qmx::kReadVariable, 0x1234, 0, nullptr, copy);
  }
  std::uint16_t Status() const { return status_; }

 private:
  std::uint16_t status_ = 0;
};

TEST_F(Transaction, WithoutPortFailsAtOnceAndSendsNothing) {
  auto& peer = Peer(1);
  EXPECT_EQ(ReadVariable(), 0);
  EXPECT_EQ(Status(), 0x80FE);
  EXPECT_TRUE(DrainLog().empty());
  EXPECT_FALSE(peer.WaitReceived(1, 100));
}

TEST_F(Transaction, ValidAnswerIsKeptAndRaisesTheLink) {
  auto& peer = Peer(1);
  peer.Add(qmxtest::Reply(kRead, kReadAnswer));
  Open();
  qmx::AnswerFrame copy;
  EXPECT_EQ(ReadVariable(&copy), 1);
  EXPECT_EQ(Status(), 0);
  EXPECT_TRUE(peer.Met());
  EXPECT_EQ(ToHex(Bytes(copy.bytes.begin(), copy.bytes.begin() + copy.length)), ToHex(kReadAnswer));
  qmx::AnswerFrame last = qmx::LastAnswerCopy();
  EXPECT_EQ(ToHex(Bytes(last.bytes.begin(), last.bytes.begin() + last.length)), ToHex(kReadAnswer));
  EXPECT_EQ(qmx::Library().linkUp.load(), 1);
  EXPECT_EQ(qmx::Library().linkHoldTicks.load(), 35);  // (2 * 3000 + 1000) / 200
  std::vector<std::string> log = DrainLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "DBG: Read var 0x1234");
  EXPECT_EQ(log[1], "tx: (008) F7 41 01 00 12 34 25 D8");
}

TEST_F(Transaction, AttemptsAndStatusesForEachKindOfAnswer) {
  UseShortResponseTimeouts();
  const Bytes four = qmxtest::WithCrc(Hex("F7 41"));
  struct Case {
    const char* name;
    std::vector<qmxtest::Step> steps;  // one per attempt the library makes
    std::int32_t result;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"exception: one attempt",
       {qmxtest::Reply(kRead, qmxtest::ExceptionAnswer(0xF7, 0x41, 0x02))},
       0,
       0x8002},
      {"exception 0xFF counts as no answer",
       {qmxtest::Reply(kRead, qmxtest::ExceptionAnswer(0xF7, 0x41, 0xFF)),
        qmxtest::Reply(kRead, qmxtest::ExceptionAnswer(0xF7, 0x41, 0xFF)),
        qmxtest::Reply(kRead, qmxtest::ExceptionAnswer(0xF7, 0x41, 0xFF))},
       0,
       0x80FF},
      {"another address, three attempts",
       {qmxtest::Reply(kRead, qmxtest::FromAddress(kReadAnswer, 0x01)),
        qmxtest::Reply(kRead, qmxtest::FromAddress(kReadAnswer, 0x01)),
        qmxtest::Reply(kRead, qmxtest::FromAddress(kReadAnswer, 0x01))},
       0,
       0x80FF},
      {"no answer, three attempts",
       {qmxtest::Silent(kRead), qmxtest::Silent(kRead), qmxtest::Silent(kRead)},
       0,
       0x80FF},
      {"corrupted, then valid on the second attempt",
       {qmxtest::Reply(kRead, qmxtest::Corrupted(kReadAnswer)), qmxtest::Reply(kRead, kReadAnswer)},
       1,
       0},
      {"3 + 8 bytes",
       {qmxtest::Pieces(kRead,
                        {Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 3),
                         Bytes(kReadAnswer.begin() + 3, kReadAnswer.end())},
                        15)},
       1,
       0},
      {"4 bytes with a valid checksum",
       {qmxtest::Reply(kRead, four), qmxtest::Reply(kRead, four), qmxtest::Reply(kRead, four)},
       0,
       0x80FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmxtest::ComDir dir;
    qmxtest::ScriptedResponder peer(dir.path(), 1);
    for (const qmxtest::Step& step : c.steps) peer.Add(step);
    ASSERT_EQ(QMX_Open("COM1:115200"), 1);
    qmx::Library().linkUp = 0;
    DrainLog();
    qmx::AnswerFrame copy;
    EXPECT_EQ(ReadVariable(&copy), c.result);
    EXPECT_EQ(Status(), c.status);
    EXPECT_TRUE(peer.WaitDone());
    EXPECT_TRUE(peer.Met());
    EXPECT_EQ(peer.Received().size(), c.steps.size());
    EXPECT_EQ(qmx::Library().linkUp.load(), c.result);
    std::vector<std::string> log = DrainLog();
    EXPECT_EQ(CountLines(log, "DBG: Read var 0x1234"), 1u);  // once per call, not per attempt
    EXPECT_EQ(CountLines(log, "tx: (008) F7 41 01 00 12 34 25 D8"), c.steps.size());
    QMX_Close();
  }
}

TEST_F(Transaction, FailureLeavesTheLastAnswerAlone) {
  auto& peer = Peer(1);
  peer.Add(qmxtest::Reply(kRead, kReadAnswer));
  peer.Add(qmxtest::Reply(kRead, qmxtest::ExceptionAnswer(0xF7, 0x41, 0x03)));
  Open();
  ASSERT_EQ(ReadVariable(), 1);
  qmx::AnswerFrame copy;
  EXPECT_EQ(ReadVariable(&copy), 0);
  EXPECT_EQ(Status(), 0x8003);
  EXPECT_EQ(ToHex(Bytes(copy.bytes.begin(), copy.bytes.begin() + copy.length)),
            ToHex(qmxtest::ExceptionAnswer(0xF7, 0x41, 0x03)));
  qmx::AnswerFrame last = qmx::LastAnswerCopy();
  EXPECT_EQ(ToHex(Bytes(last.bytes.begin(), last.bytes.begin() + last.length)), ToHex(kReadAnswer));
}

TEST_F(Transaction, IdentificationIsSentOnceEvenWithoutAnswer) {
  UseShortResponseTimeouts();
  auto& peer = Peer(1);
  peer.Add(qmxtest::Silent(kIdent));
  Open();
  EXPECT_EQ(Call(nullptr, qmx::kReadDeviceIdentification, 0, 0, nullptr), 0);
  EXPECT_EQ(Status(), 0x80FF);
  EXPECT_FALSE(peer.WaitReceived(2, 200));
  EXPECT_TRUE(peer.Met());
}

TEST_F(Transaction, LateAnswerIsNotTakenForTheNextRequest) {
  UseShortResponseTimeouts();
  auto& peer = Peer(1);
  peer.Add(qmxtest::Reply(kIdent, kIdentAnswer, 200));  // after the short time-out
  peer.Add(qmxtest::Reply(kRead, kReadAnswer));
  Open();
  EXPECT_EQ(Call(nullptr, qmx::kReadDeviceIdentification, 0, 0, nullptr), 0);
  ASSERT_TRUE(peer.WaitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the late answer has arrived
  qmx::AnswerFrame copy;
  EXPECT_EQ(ReadVariable(&copy), 1);
  EXPECT_EQ(ToHex(Bytes(copy.bytes.begin(), copy.bytes.begin() + copy.length)), ToHex(kReadAnswer));
  EXPECT_TRUE(peer.Met());
}

TEST_F(Transaction, ResponseTimeoutFollowsTheJobState) {
  UseShortResponseTimeouts();
  auto& peer = Peer(1);
  // 150 ms is beyond the short "Max Response Timeout" but within "Long".
  ASSERT_LT(std::atoi(qmxtest::kShortResponseTimeout), 150);
  ASSERT_GT(std::atoi(qmxtest::kShortLongResponseTimeout), 150);
  peer.Add(qmxtest::Reply(kIdent, kIdentAnswer, 150));
  peer.Add(qmxtest::Reply(kIdent, kIdentAnswer, 150));
  Open();
  EXPECT_EQ(Call(nullptr, qmx::kReadDeviceIdentification, 0, 0, nullptr), 0);
  ASSERT_TRUE(peer.WaitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  qmx::Job().state = qmx::kJobBulkRead;  // a job runs
  EXPECT_EQ(Call(nullptr, qmx::kReadDeviceIdentification, 0, 0, nullptr), 1);
  qmx::Job().state = qmx::kJobIdle;
  EXPECT_TRUE(peer.Met());
}

TEST_F(Transaction, ClockAnswerBecomesText) {
  auto& peer = Peer(1);
  const Bytes request = Hex("F7 64 0B 00 74 BF");
  const Bytes answer = qmxtest::WithCrc(Hex("F7 64 0B 00 C0 71 E0 65"));
  peer.Add(qmxtest::Reply(request, answer));
  Open();
  char text[qmx::kFrameCapacity] = "unchanged";
  EXPECT_EQ(QMX_ReadDateTime(text), 1);
  EXPECT_STREQ(text, "2024-02-29 12:00:00");
  EXPECT_EQ(QMX_ReadDateTime(nullptr), 0);  // refused: nothing sent
  EXPECT_TRUE(peer.Met());
}

TEST_F(Transaction, ClockIsWrittenAsLocalTimeOneHourEastOfUtc) {
  setenv("TZ", "CET-1", 1);
  tzset();
  auto& peer = Peer(1);
  peer.Add(
      qmxtest::Reply(Hex("F7 64 0C 00 C0 71 E0 65 CE 53"), qmxtest::WithCrc(Hex("F7 64 0C 00"))));
  Open();  // start-up takes the offset now
  EXPECT_EQ(qmx::Library().timeOffset.load(), 3600);
  char text[] = "2024-02-29 12:00:00";
  EXPECT_EQ(Call(nullptr, qmx::kWriteClock, 0, 0, text), 1);
  EXPECT_TRUE(peer.Met());
}

TEST_F(Transaction, RequestsThatCannotBeBuiltAreRefusedUnsent) {
  auto& peer = Peer(1);
  Open();
  std::vector<std::uint8_t> ids(300, 0x11);
  EXPECT_EQ(Call("too many ids", qmx::kReadVariableList, 0, 251, ids.data()), 0);
  EXPECT_EQ(Status(), qmx::kStatusRequestTooLong);
  char badClock[] = "29.02.2024 12:00";
  EXPECT_EQ(Call(nullptr, qmx::kWriteClock, 0, 0, badClock), 0);
  EXPECT_EQ(Status(), 0x80FC);
  EXPECT_FALSE(peer.WaitReceived(1, 100));
  std::vector<std::string> log = DrainLog();
  EXPECT_TRUE(HasLine(log, "ERR: Request 0x4104 refused: it does not fit the 256-byte frame"));
  EXPECT_EQ(CountLines(log, "tx: (256)"), 0u);
  // The largest list that fits goes out. No answer to 125 ids fits a frame,
  // so the device refuses it.
  peer.Add(qmxtest::Step{{}, {qmxtest::ExceptionAnswer(0xF7, 0x41, 0x03)}, 0, 0});
  EXPECT_EQ(Call(nullptr, qmx::kReadVariableList, 0, 250, ids.data()), 0);
  EXPECT_EQ(Status(), 0x8003);
  ASSERT_EQ(peer.Received().size(), 1u);
  EXPECT_EQ(peer.Received()[0].size(), 256u);
}

TEST_F(Transaction, LogTextIsNotAFormat) {
  auto& peer = Peer(1);
  peer.Add(qmxtest::Reply(kRead, kReadAnswer));
  Open();
  EXPECT_EQ(Call("100% %s %n done", qmx::kReadVariable, 0x1234, 0, nullptr), 1);
  EXPECT_TRUE(HasLine(DrainLog(), "DBG: 100% %s %n done"));
}

TEST_F(Transaction, LastErrorIsReadOnce) {
  auto& peer = Peer(1);
  peer.Add(qmxtest::Reply(kRead, qmxtest::ExceptionAnswer(0xF7, 0x41, 0x04)));
  Open();
  char text[qmx::kFrameCapacity * 2];
  EXPECT_EQ(QMX_ReadValue(0x1234, nullptr, text), 0);
  std::uint16_t status = 0;
  EXPECT_EQ(QMX_GetLastError(&status), 1);
  EXPECT_EQ(status, 0x8004);
  EXPECT_EQ(QMX_GetLastError(&status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QMX_GetLastError(nullptr), 1);
}

TEST_F(Transaction, LockNotObtainedFailsWithoutExchange) {
  // The worker's ping waits for the lock as well and would reach the peer
  // once the lock is free; only the blocked request is under test.
  QMX_SetIniVar("Poll Period", "0");
  // The wait is 10 000 ms; shortened here, what is checked is that the call
  // waits that long, then fails without an exchange and says so.
  EXPECT_EQ(qmx::TransactionLockWaitMs(), 10000u);
  constexpr unsigned kWaitMs = 300;
  qmx::SetTransactionLockWaitForTests(kWaitMs);
  auto& peer = Peer(1);
  Open();
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    ASSERT_TRUE(qmx::AcquireTransactionLock());
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qmx::ReleaseTransactionLock();
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadVariable(), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  release = true;
  holder.join();
  EXPECT_EQ(Status(), 0x80FD);
  EXPECT_GE(waited, std::chrono::milliseconds(kWaitMs * 9 / 10));  // it waited for the lock
  EXPECT_FALSE(peer.WaitReceived(1, 50));
  std::vector<std::string> log = DrainLog();
  EXPECT_TRUE(HasLine(log, "ERR: Request 0x4101: transaction lock not obtained within 300 ms"));
  EXPECT_FALSE(HasLine(log, "DBG: Read var 0x1234"));
}

TEST_F(Transaction, ConcurrentCallersEachGetTheirOwnAnswer) {
  auto& peer = Peer(1);
  // Answers carry the requested id back, so each caller can check its own.
  peer.SetFallback([](const Bytes& request) {
    return qmxtest::WithCrc({0xF7, 0x41, 0x01, 0x00, request[4], request[5], 0x03, 0x01, 0x00});
  });
  Open();
  QMX_SetIniVar("Enable Log", "0");
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (std::uint16_t id = 1; id <= 4; ++id) {
    callers.emplace_back([&, id] {
      for (int round = 0; round < 20; ++round) {
        const qmx::TransactResult result =
            qmx::Transact(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr,
                          qmx::kReadVariable, id, 0, nullptr);
        const qmx::AnswerFrame& copy = result.answer;
        if (!result.ok() || copy.bytes[4] != 0 || copy.bytes[5] != id) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(peer.Received().size(), 80u);
}

// ---- a line that echoes --------------------------------------------------------------

// The echo's count: how many copies of requests the exchanges dropped.
std::uint64_t EchoesCounted() {
  const std::string stats = qmx::LinkStatisticsText();
  const std::size_t at = stats.find(";echoes=");
  return at == std::string::npos ? 0 : std::stoull(stats.substr(at + 8));
}

// An echo handed over in pieces (a USB adapter's latency cuts it anywhere) is
// one echo dropped and counted, wherever it is cut and whatever comes with
// its last piece.
TEST_F(Transaction, EchoInPiecesIsDroppedAndCountedOnce) {
  auto& peer = Peer(1);
  QMX_SetIniVar("Local Echo", "1");
  QMX_SetIniVar("Max Response Timeout", "400");
  Open();
  std::uint64_t exchanges = 0;
  for (std::size_t cut = 1; cut < kRead.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes head(kRead.begin(), kRead.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes tail(kRead.begin() + static_cast<std::ptrdiff_t>(cut), kRead.end());
    Bytes tailAndAnswer = tail;
    tailAndAnswer.insert(tailAndAnswer.end(), kReadAnswer.begin(), kReadAnswer.end());
    // The rest of the echo alone, then the answer; and the rest with the answer.
    peer.Add(qmxtest::Pieces(kRead, {head, tail, kReadAnswer}, 20));
    peer.Add(qmxtest::Pieces(kRead, {head, tailAndAnswer}, 20));
    for (int k = 0; k < 2; ++k) {
      qmx::AnswerFrame answer;
      ASSERT_EQ(ReadVariable(&answer), 1);
      EXPECT_EQ(Bytes(answer.bytes.begin(), answer.bytes.begin() + answer.length), kReadAnswer);
      ++exchanges;
      EXPECT_EQ(EchoesCounted(), exchanges);
    }
  }
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Met());
  EXPECT_EQ(peer.Received().size(), exchanges) << "every answer came at the first attempt";
}

std::uint64_t Statistic(const std::string& name) {
  const std::string stats = qmx::LinkStatisticsText();
  const std::size_t at = stats.find(";" + name + "=");
  return at == std::string::npos ? 0 : std::stoull(stats.substr(at + name.size() + 2));
}

// Echoes the exchange drops without their answer: the head of an echo that
// the time-out cuts off (its rest comes later and goes with the next
// attempt's discard), and an earlier attempt's echo that arrives late, before
// the next attempt's own. Each is an echo dropped, neither an answer to
// another request nor a broken frame.
TEST_F(Transaction, EchoesWithoutTheirAnswerAreCountedToo) {
  auto& peer = Peer(1);
  QMX_SetIniVar("Local Echo", "1");
  QMX_SetIniVar("Max Response Timeout", "300");
  Open();
  const Bytes head(kRead.begin(), kRead.begin() + 3);
  Bytes echoAndAnswer = kRead;
  echoAndAnswer.insert(echoAndAnswer.end(), kReadAnswer.begin(), kReadAnswer.end());
  // The first attempt sees only the head of its echo; the second all of it.
  peer.Add(qmxtest::Pieces(kRead, {head}, 0));
  peer.Add(qmxtest::Reply(kRead, echoAndAnswer));
  ASSERT_EQ(ReadVariable(), 1);
  EXPECT_EQ(Statistic("attempts"), 2u);
  EXPECT_EQ(Statistic("echoes"), 2u);
  EXPECT_EQ(Statistic("timeouts"), 1u) << "the head of an echo is no broken answer";
  EXPECT_EQ(Statistic("crc_errors"), 0u);
  // The first attempt's echo comes after its time-out, just before the
  // second attempt's echo and answer.
  peer.Add(qmxtest::Reply(kRead, kRead, 400));
  peer.Add(qmxtest::Reply(kRead, echoAndAnswer, 20));
  ASSERT_EQ(ReadVariable(), 1) << qmx::LinkStatisticsText();
  EXPECT_EQ(Statistic("attempts"), 4u);
  EXPECT_EQ(Statistic("echoes"), 4u);
  EXPECT_EQ(Statistic("discarded"), 0u);
  EXPECT_FALSE(HasLine(DrainLog(), "WRN: discarded an answer to another request"));
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Met());
}

// A list read without ids is answered by its own bytes: on a line that
// echoes ("Local Echo" 1) the first copy is the echo, dropped and counted,
// and the second the answer; the answer alone, with no echo before it, says
// that the setting is wrong for the line.
TEST_F(Transaction, AnswerThatRepeatsTheRequestFollowsItsEcho) {
  auto& peer = Peer(1);
  QMX_SetIniVar("Local Echo", "1");
  QMX_SetIniVar("Max Response Timeout", "400");
  Open();
  const Bytes listRead = qmxtest::WithCrc(Hex("F7 41 04 00"));
  // The echo, then (a moment later, as a USB adapter hands it on) the answer.
  peer.Add(qmxtest::Pieces(listRead, {listRead, listRead}, 20));
  peer.Add(qmxtest::Reply(listRead, [&] {
    Bytes both = listRead;
    both.insert(both.end(), listRead.begin(), listRead.end());
    return both;
  }()));
  for (int k = 1; k <= 2; ++k) {
    qmx::AnswerFrame answer;
    ASSERT_EQ(Call(nullptr, qmx::kReadVariableList, 0, 0, nullptr, &answer), 1) << k;
    EXPECT_EQ(Bytes(answer.bytes.begin(), answer.bytes.begin() + answer.length), listRead);
    EXPECT_EQ(Statistic("echoes"), static_cast<std::uint64_t>(k));
    EXPECT_EQ(Statistic("attempts"), static_cast<std::uint64_t>(k));
  }
  EXPECT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Met());
  EXPECT_EQ(linktest::CountLines(DrainLog(),
                                 "WRN: COM1: an answer came without the echo of its request: set "
                                 "\"Local Echo\" to 0 unless the line echoes"),
            0u);
}

// An echo that comes after its exchange has ended (the line held it back):
// waiting when the next request is written, or arriving during the next
// exchange before that one's own echo, it is a late echo, counted as an
// echo and not as an answer to another request.
TEST_F(Transaction, LateEchoOfTheRequestBeforeIsCountedAsAnEcho) {
  auto& peer = Peer(1);
  QMX_SetIniVar("Local Echo", "1");
  QMX_SetIniVar("Max Response Timeout", "400");
  Open();
  const Bytes next = qmxtest::WithCrc(Hex("F7 41 01 00 12 35"));
  const Bytes nextAnswer = qmxtest::WithCrc(Hex("F7 41 01 00 12 35 03 01 2B"));
  auto echoed = [](const Bytes& request, const Bytes& answer) {
    Bytes both = request;
    both.insert(both.end(), answer.begin(), answer.end());
    return both;
  };
  auto readNext = [&] { return Call(nullptr, qmx::kReadVariable, 0x1235, 0, nullptr); };
  struct Case {
    const char* what;
    int strayAfterMs;  // when the stray copy of the first request comes
    int pauseMs;       // between the two exchanges
    int nextDelayMs;   // before the second request's echo and answer
  } cases[] = {
      {"waiting when the next request is written", 50, 300, 0},
      {"arriving before the next request's echo", 50, 0, 150},
  };
  std::uint64_t echoes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.Add(qmxtest::Pieces(kRead, {echoed(kRead, kReadAnswer), kRead}, c.strayAfterMs));
    peer.Add(qmxtest::Reply(next, echoed(next, nextAnswer), c.nextDelayMs));
    ASSERT_EQ(ReadVariable(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    ASSERT_EQ(readNext(), 1);
    echoes += 3;
    EXPECT_EQ(Statistic("echoes"), echoes);
    EXPECT_EQ(Statistic("discarded"), 0u);
    EXPECT_TRUE(peer.WaitDone());
  }
  EXPECT_TRUE(peer.Met());
  EXPECT_FALSE(HasLine(DrainLog(), "WRN: discarded an answer to another request"));
}

}  // namespace
