// The line's timing as a slave sees it: the silence the library keeps before
// every request (measured by a byte-logging relay), a slave that drops
// requests which come too soon, and the settle after a request whose every
// attempt went unanswered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "byte_relay.h"
#include "link/serial_driver.h"
#include "pty_endpoint.h"
#include "qmxlib.h"
#include "qmxlib_protocol.h"
#include "scripted_responder.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

std::uint64_t Statistic(const std::string& key) {
  char text[1024];
  QMX_GetLinkStatistics(text, sizeof text);
  const std::string all = std::string(";") + text;
  const std::size_t at = all.find(";" + key + "=");
  return at == std::string::npos ? 0 : std::stoull(all.substr(at + key.size() + 2));
}

struct GapCase {
  const char* name;
  std::uint32_t baud;
  bool pace;
};

class InterFrameGap : public ::testing::TestWithParam<GapCase> {
 protected:
  void TearDown() override { QMX_Terminate(); }
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxsim::Simulator sim;
};

// 1000 reads through the relay: every request starts at least 3.5 characters
// after the answer before it ended (the relay's clock, not the library's).
TEST_P(InterFrameGap, EveryRequestWaitsThreePointFiveCharactersAfterTheAnswer) {
  const GapCase& c = GetParam();
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "0");
  QMX_SetIniVar("Max Response Timeout", "400");
  qmxsim::Scenario scenario = qmxsim::DefaultScenario();
  scenario.controller.baud = c.baud;
  scenario.pace = c.pace;
  scenario.checkHostBaud = false;  // the relay's terminal carries no baud rate
  ASSERT_TRUE(sim.Start(com.path(), 9, scenario)) << sim.Error();
  qmxtest::ByteRelay relay(com.path(), 3, sim.SlavePath());
  ASSERT_TRUE(relay.ok());
  const std::string port = "COM3:" + std::to_string(c.baud) + ",E,8,1";
  ASSERT_EQ(QMX_Open(port.c_str()), 1);
  constexpr int kExchanges = 1000;
  for (int i = 0; i < kExchanges; ++i) {
    char text[64];
    std::uint16_t type = 0;
    ASSERT_EQ(QMX_ReadValue(0x1104, &type, text), 1) << i;
  }
  const std::vector<std::int64_t> gaps = relay.GapsBeforeRequests();
  ASSERT_GE(gaps.size(), static_cast<std::size_t>(kExchanges - 1));
  const std::int64_t t35 = qmx_t35_us(c.baud, 11);
  const auto shorter = std::count_if(gaps.begin(), gaps.end(), [&](auto g) { return g < t35; });
  EXPECT_EQ(shorter, 0) << "of " << gaps.size() << " gaps, shortest "
                        << *std::min_element(gaps.begin(), gaps.end()) << " us";
}

INSTANTIATE_TEST_SUITE_P(Lines, InterFrameGap,
                         ::testing::Values(GapCase{"At115200Paced", 115200, true},
                                           GapCase{"At9600", 9600, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class StrictSlave : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Poll Period", "0");
    QMX_SetIniVar("Max Response Timeout", "100");
    qmxsim::Scenario scenario = qmxsim::DefaultScenario();
    scenario.line.strict = true;
    ASSERT_TRUE(sim.Start(com.path(), 3, scenario)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
  }
  void TearDown() override {
    qmx::SetInterFrameGapForTests(-1);
    QMX_Terminate();
  }
  int Reads(int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
      char text[64];
      std::uint16_t type = 0;
      done += QMX_ReadValue(0x1104, &type, text);
    }
    return done;
  }
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxsim::Simulator sim;
};

// Back to back (no gap), a slave that frames by silence drops requests; with
// the gap it takes them all.
TEST_F(StrictSlave, DropsRequestsSentBackToBackAndNoneWithTheGap) {
  EXPECT_EQ(Reads(50), 50);
  EXPECT_EQ(sim.StrictDrops(), 0u);
  qmx::SetInterFrameGapForTests(0);
  Reads(50);
  EXPECT_GT(sim.StrictDrops(), 10u);
  std::size_t logged = 0;
  for (const auto& record : sim.FrameLog())
    logged += record.kind == qmxsim::FrameRecord::Kind::Ignored &&
              record.note.rfind("strict: gap", 0) == 0;
  EXPECT_EQ(logged, sim.StrictDrops());
}

// A longer "Inter Frame Gap" lengthens the silence; one below 3.5 characters
// leaves it at 3.5.
TEST_F(StrictSlave, InterFrameGapSettingLengthensTheSilence) {
  const auto timed = [&](int count) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Reads(count), count);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           count;
  };
  ASSERT_EQ(QMX_SetIniVar("Inter Frame Gap", "100"), 1);
  const double usual = timed(40);
  ASSERT_EQ(QMX_SetIniVar("Inter Frame Gap", "20000"), 1);
  const double slow = timed(20);
  EXPECT_GT(slow, usual + 15000) << usual << " us a read, with a 20 ms gap " << slow;
  EXPECT_EQ(sim.StrictDrops(), 0u);
}

// A peer whose answers to one write all come after the library gave up on
// it (3 x the time-out late), and that loses every request of a second write
// to the same id. A 0x4201 answer is the header and the id alone, so a late
// answer to the first write looks like the second's.
class LateWritePeer {
 public:
  LateWritePeer(const std::string& comDir, unsigned port) : endpoint_(comDir, port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LateWritePeer() {
    stop_ = true;
    thread_.join();
  }
  int secondWrites() const { return secondWrites_.load(); }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, qmxtest::Bytes>> due;
    qmxtest::Bytes first;
    while (!stop_.load()) {
      std::uint8_t buffer[300];
      const std::size_t got = endpoint_.Read(buffer, sizeof buffer, 2);
      if (got > 0) {
        const qmxtest::Bytes request(buffer, buffer + got);
        if (first.empty()) first = request;
        if (request == first) {
          // Header and id, 320 ms late: after all three 100 ms attempts.
          due.emplace_back(Clock::now() + std::chrono::milliseconds(320),
                           qmxtest::WithCrc(qmxtest::Bytes(request.begin(), request.begin() + 6)));
        } else {
          ++secondWrites_;  // lost
        }
      }
      for (auto it = due.begin(); it != due.end();) {
        if (Clock::now() < it->first) {
          ++it;
          continue;
        }
        endpoint_.Write(it->second.data(), it->second.size());
        it = due.erase(it);
      }
    }
  }
  qmxsim::PtyEndpoint endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<int> secondWrites_{0};
  std::thread thread_;
};

TEST(SettleAfterFailedRequest, ALateAnswerToAnEarlierWriteNeverConfirmsALostOne) {
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Poll Period", "0");
  QMX_SetIniVar("Max Response Timeout", "100");
  int falselyDone = 0;
  constexpr int kRounds = 3;
  std::uint64_t late = 0;
  for (int round = 0; round < kRounds; ++round) {
    LateWritePeer peer(com.path(), 3);
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
    QMX_ResetLinkStatistics();
    EXPECT_EQ(QMX_WriteValue(0x1104, 5, "301"), 0) << "every answer late";
    const int written = QMX_WriteValue(0x1104, 5, "302");
    if (written == 1) ++falselyDone;  // the peer never answered it
    EXPECT_GT(peer.secondWrites(), 0);
    late += Statistic("late");
    QMX_Terminate();
  }
  EXPECT_EQ(falselyDone, 0) << "of " << kRounds;
  EXPECT_GE(late, static_cast<std::uint64_t>(kRounds)) << "late answers counted";
}

}  // namespace
