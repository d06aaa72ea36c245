// Variable operations against a scripted peer, byte for byte: the write
// refused inside a ping, a function's start and polls, the probe and batch of
// a list read, and the frames of a bulk write.
#include <chrono>
#include <thread>

#include "job_watch.h"
#include "link_fixture.h"
#include "worker/job.h"

namespace {

using linktest::CountLines;
using linktest::DrainLog;
using qmxtest::Hex;
using qmxtest::Reply;
using qmxtest::WithCrc;

const qmxtest::Bytes kPing = Hex("F7 2B 0E 03 00 B9 02");
const qmxtest::Bytes kIdAnswer =
    WithCrc({0xF7, 0x2B, 0x0E, 0x03, 0x83, 0x00, 0x00, 0x01, 0x00, 0x01, 'Q'});
const qmxtest::Bytes kWrite7 = WithCrc(Hex("F7 42 01 00 12 34 05 02 07 00"));
const qmxtest::Bytes kWriteAnswer = WithCrc(Hex("F7 42 01 00 12 34"));

class VariableFrames : public linktest::LinkTest {
 protected:
  void TearDown() override { QMX_Terminate(); }
  void Open(const char* pollPeriod = "0") {
    QMX_SetIniVar("Poll Period", pollPeriod);
    ASSERT_TRUE(Peer().ok());
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
    DrainLog();
  }
};

// A write made while the ping waits for its answer is no longer refused: it
// waits for the end of the ping (its own wait is 2 x "Max Response Timeout",
// longer than a ping can last) and then goes out, after the ping's answer.
TEST_F(VariableFrames, WriteDuringAPingWaitsForItsAnswerAndThenGoesThrough) {
  QMX_SetIniVar("Max Response Timeout", "800");
  Peer().Add(Reply(kPing, kIdAnswer, 400));  // the first ping, about 1.4 s after the open
  Peer().Add(Reply(kWrite7, kWriteAnswer));
  Open("60000");
  ASSERT_TRUE(Peer().WaitReceived(1, 4000));
  // The ping's answer is still 400 ms away.
  EXPECT_EQ(qmx::Job().foregroundWriteAllowed.load(), 0u);
  EXPECT_EQ(QMX_WriteValue(0x1234, 5, "7"), 1);
  EXPECT_TRUE(Peer().Met());
  const auto received = Peer().Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], kPing);
  EXPECT_EQ(received[1], kWrite7);
  EXPECT_EQ(qmxtest::CurrentJob().state, 0);
}

TEST_F(VariableFrames, WriteDuringARunningJobBetweenItsExchangesGoesThrough) {
  Peer().Add(Reply(kWrite7, kWriteAnswer));
  Open();
  ASSERT_EQ(QMX_Delay(5000), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(16, 2000));
  EXPECT_EQ(QMX_WriteValue(0x1234, 5, "7"), 1);
  EXPECT_TRUE(Peer().Met());
  QMX_AbortFileTransfer();
}

TEST_F(VariableFrames, FunctionReadingOneOneThenZeroCompletesAfterThreePolls) {
  const qmxtest::Bytes poll = WithCrc(Hex("F7 41 01 00 30 00"));
  Peer().Add(Reply(WithCrc(Hex("F7 44 01 00 30 00 02")), WithCrc(Hex("F7 44 01 00 30 00 02"))));
  Peer().Add(Reply(poll, WithCrc(Hex("F7 41 01 00 30 00 0D 01 01"))));
  Peer().Add(Reply(poll, WithCrc(Hex("F7 41 01 00 30 00 0D 01 01"))));
  Peer().Add(Reply(poll, WithCrc(Hex("F7 41 01 00 30 00 0D 01 00"))));
  Open();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(QMX_WriteValue(0x3000, 13, "2"), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(qmx::kJobComplete, 5000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_GE(ms, 600);  // three waits of 200 ms before the polls
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(Peer().Received().size(), 4u);
  ASSERT_TRUE(qmxtest::WaitForJobState(0, 3000));
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Exec Func 0x3000 stage 2"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Read Func 0x3000"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Data Transfer Complete"), 1u);
}

TEST_F(VariableFrames, RefusedFunctionStartEndsInError) {
  Peer().Add(Reply(WithCrc(Hex("F7 44 01 00 30 00 01")), qmxtest::ExceptionAnswer(0xF7, 0x44, 2)));
  Open();
  ASSERT_EQ(QMX_WriteValue(0x3000, 13, "1"), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(qmx::kJobError, 3000));
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(Peer().Received().size(), 1u);
}

TEST_F(VariableFrames, ListReadProbesWithTheFirstIdThenReadsTheBatch) {
  QMX_SetVarValue(0x1234, 5, "0", 0);
  QMX_SetVarValue(0x0102, 3, "0", 0);
  const qmxtest::Bytes probe = WithCrc(Hex("F7 41 04 00 12 34"));
  Peer().Add(Reply(probe, WithCrc(Hex("F7 41 04 00 12 34 05 02 2C 01"))));
  Peer().Add(Reply(WithCrc(Hex("F7 41 04 00 12 34 01 02")),
                   WithCrc(Hex("F7 41 04 00 12 34 05 02 2D 01 01 02 03 01 09"))));
  Open();
  ASSERT_EQ(QMX_ReadValues(), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(qmx::kJobComplete, 3000));
  EXPECT_TRUE(Peer().Met());
  char text[64];
  std::uint16_t type = 0;
  QMX_GetVarValue(0x1234, &type, text);
  EXPECT_STREQ(text, "301");
  QMX_GetVarValue(0x0102, &type, text);
  EXPECT_STREQ(text, "9");
}

TEST_F(VariableFrames, BulkWriteSendsEachWellFormedItem) {
  // 2.5 as a Float32 is 00 00 20 40, low byte first.
  Peer().Add(Reply(WithCrc(Hex("F7 42 01 00 12 34 05 02 11 00")), kWriteAnswer));
  Peer().Add(Reply(WithCrc(Hex("F7 42 01 00 12 35 08 04 00 00 20 40")),
                   WithCrc(Hex("F7 42 01 00 12 35"))));
  Open();
  ASSERT_EQ(QMX_WriteValues("0x1234;5;17|0x1235;8;2.5|0x1236;4"), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(qmx::kJobComplete, 3000));
  EXPECT_TRUE(Peer().Met());
  EXPECT_EQ(Peer().Received().size(), 2u);
  EXPECT_EQ(QMX_GetTransferErrorCount(), 0);
}

}  // namespace
