// The worker against a controller on a pseudo-terminal: the periodic ping,
// the link's hold time, and the shut-down while the worker is inside an
// exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "qmxlib.h"
#include "scripted_responder.h"
#include "test_dirs.h"
#include "wait_for.h"
#include "worker/job.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The ping of object 0, byte for byte.
const qmxtest::Bytes kPing = {0xF7, 0x2B, 0x0E, 0x03, 0x00, 0xB9, 0x02};
// One identification object, no more follows.
const qmxtest::Bytes kIdAnswer =
    qmxtest::WithCrc({0xF7, 0x2B, 0x0E, 0x03, 0x83, 0x00, 0x00, 0x01, 0x00, 0x01, 'Q'});

using qmxtest::WaitFor;

int CountLogLines(const std::string& text) {
  int n = 0;
  char line[800];
  while (QMX_GetLogData(line)) n += std::string(line).find(text) != std::string::npos;
  return n;
}

class WorkerLink : public testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs_.path().c_str());
    QMX_SetIniVar("Temp Directory", logs_.File("temp").c_str());
    QMX_SetIniVar("Max Response Timeout", "50");
    ASSERT_TRUE(peer_.ok());
    // A controller that answers identification until it is switched off.
    peer_.SetFallback([this](const qmxtest::Bytes& request) {
      return silent_ || request.size() < 2 || request[1] != 0x2B ? qmxtest::Bytes{} : kIdAnswer;
    });
  }
  void TearDown() override { QMX_Terminate(); }

  void Open() {
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
    opened_ = Clock::now();
  }

  qmxtest::ComDir com_;
  qmxtest::TempDir logs_;
  std::atomic<bool> silent_{false};
  qmxtest::ScriptedResponder peer_{com_.path(), 1};
  Clock::time_point opened_;
};

TEST_F(WorkerLink, PingsObjectZeroEveryPollPeriod) {
  QMX_SetIniVar("Poll Period", "400");  // two idle ticks
  Open();
  ASSERT_TRUE(peer_.WaitReceived(1, 5000));
  const auto first = Clock::now();
  const double firstDelay = static_cast<double>(MsSince(opened_));
  EXPECT_GE(firstDelay, 1200) << "the first ping follows seven idle ticks";
  ASSERT_TRUE(peer_.WaitReceived(6, 8000));
  // Five periods between the first and the sixth ping, each two 200 ms ticks.
  const double period = static_cast<double>(MsSince(first)) / 5;
  EXPECT_GT(period, 350);
  // Measured on the same ticks, seven ticks to the first ping are 3.5
  // periods of two; a ping every three or more ticks would give 2.3 or less.
  EXPECT_GT(firstDelay / period, 2.7)
      << "first ping after " << firstDelay << " ms, period " << period << " ms";

  const auto requests = peer_.Received();
  for (const auto& r : requests) EXPECT_EQ(r, kPing);
  EXPECT_GE(CountLogLines("DBG: Ping (Read Device Id)"), 6);
}

TEST_F(WorkerLink, NoPingWithPollPeriodZeroButTheHoldTimeStillRunsOut) {
  QMX_SetIniVar("Poll Period", "0");
  Open();
  // The first ping falls due after seven idle ticks; one tick more and a
  // ping, had one gone, would be on the line.
  ASSERT_TRUE(WaitFor([] { return qmx::Library().pingTicks == 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // one idle tick
  EXPECT_EQ(peer_.Received().size(), 0u);

  char text[4096];
  ASSERT_EQ(QMX_ReadDeviceId(text), 1);
  EXPECT_EQ(qmx::Library().linkUp, 1);
  // (2 * 0 + 1000) / 200 = five idle ticks.
  EXPECT_TRUE(WaitFor([] { return qmx::Library().linkUp == 0; }, 5000));
  EXPECT_EQ(peer_.Received().size(), 1u) << "only the identification, never a ping";
}

TEST_F(WorkerLink, LinkUpRisesWithAnAnswerAndFallsAfterTheHoldTime) {
  QMX_SetIniVar("Poll Period", "200");  // a ping every tick, hold (400 + 1000) / 200 = 7 ticks
  Open();
  EXPECT_EQ(qmx::Library().linkUp, 0);
  ASSERT_TRUE(WaitFor([] { return qmx::Library().linkUp == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(qmx::Library().linkUp, 1) << "kept up by the pings";

  silent_ = true;
  const auto silent = Clock::now();
  const std::size_t before = peer_.Received().size();
  ASSERT_TRUE(WaitFor([] { return qmx::Library().linkUp == 0; }, 6000));
  EXPECT_GE(MsSince(silent), 1000) << "seven ticks of hold after the last answer";
  EXPECT_GE(peer_.Received().size() - before, 3u) << "the worker went on pinging";
}

TEST_F(WorkerLink, PingRefusesForegroundWritesWhileItRuns) {
  QMX_SetIniVar("Poll Period", "200");
  QMX_SetIniVar("Max Response Timeout", "800");
  silent_ = true;
  Open();
  ASSERT_TRUE(WaitFor([&] { return !peer_.Received().empty(); }, 5000));
  EXPECT_EQ(qmx::Job().foregroundWriteAllowed, 0u);
  EXPECT_TRUE(WaitFor([] { return qmx::Job().foregroundWriteAllowed == 1; }, 3000));
}

TEST_F(WorkerLink, TerminateWaitsForTheWorkersExchangeToEnd) {
  QMX_SetIniVar("Poll Period", "200");
  QMX_SetIniVar("Max Response Timeout", "2000");
  silent_ = true;
  Open();
  ASSERT_TRUE(WaitFor([&] { return !peer_.Received().empty(); }, 5000));
  ASSERT_NE(qmx::Library().workerThreadId, 0u);

  const auto start = Clock::now();
  EXPECT_EQ(QMX_Terminate(), 1);
  EXPECT_GE(MsSince(start), 1000) << "the ping's two-second time-out was waited for";
  EXPECT_EQ(qmx::Library().workerThreadId, 0u);
  EXPECT_EQ(qmx::Library().currentPort, 0);
  EXPECT_EQ(peer_.Received().size(), 1u);
}

TEST_F(WorkerLink, DelayJobRunsWhileAPortIsOpen) {
  QMX_SetIniVar("Poll Period", "200");
  Open();
  ASSERT_TRUE(peer_.WaitReceived(1, 5000));
  ASSERT_EQ(QMX_Delay(300), 1);
  const std::size_t before = peer_.Received().size();
  uint16_t state = 0, progress = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        QMX_GetTransferStatus(&state, &progress);
        return state == 1;
      },
      3000));
  EXPECT_EQ(progress, 100);
  EXPECT_LE(peer_.Received().size(), before + 1) << "no pings while a job runs";
}

}  // namespace
