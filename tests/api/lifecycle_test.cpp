// Start-up, QMX_Open/QMX_Close/QMX_Terminate and the small exports.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/state.h"
#include "link/transact.h"
#include "link_fixture.h"
#include "platform/platform.h"
#include "wait_for.h"

namespace {

using linktest::CountLines;
using linktest::DrainLog;
using linktest::HasLine;
using qmxtest::Bytes;
using qmxtest::Hex;

class Lifecycle : public linktest::LinkTest {};

TEST_F(Lifecycle, OpenSpecificationsSetPortAndAddress) {
  const struct {
    const char* spec;
    unsigned port;
    int result;
    std::uint16_t addr;  // "Device Addr" afterwards; it starts at 5
  } cases[] = {
      {"COM1:115200,E,8,1@0xF7", 1, 1, 247},
      {"COM3:57600", 3, 1, 5},  // no "@": the address stays
      {"COM3:57600,E,8,1@16", 3, 1, 16},
      {"COM3:57600@-5", 3, 1, 0},
      {"COM2:19200,N,8,2@0X1f", 2, 1, 31},
      {"COM3", 3, 0, 5},  // no baud rate
      {"COM3:", 3, 0, 5},
      {"COM4:9600", 4, 0, 5},  // nothing behind COM4
  };
  for (unsigned port = 1; port <= 3; ++port) Peer(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    QMX_SetIniVar("Device Addr", "5");
    QMX_SetIniVar("Serial Port", "previous");
    const std::uint64_t openedAt = qmx::platform::MonotonicMs();
    EXPECT_EQ(QMX_Open(c.spec), c.result);
    const std::uint16_t pingTicks = qmx::Library().pingTicks.load();
    const std::uint64_t elapsedMs = qmx::platform::MonotonicMs() - openedAt;
    EXPECT_EQ(qmx::Library().currentPort.load(), c.result ? c.port : 0u);
    EXPECT_EQ(qmx::Settings().deviceAddr.load(), c.addr);
    EXPECT_STREQ(qmx::Settings().serialPort, c.result ? c.spec : "previous");
    // The open sets the countdown to 7; the worker's 200 ms tick may have
    // counted it down since, at most once per tick that fell due meanwhile.
    if (c.result && elapsedMs < 1000) {
      EXPECT_LE(pingTicks, 7);
      EXPECT_GE(pingTicks, 7 - static_cast<int>(elapsedMs / 200 + 1));
    }
    if (c.result) {
      EXPECT_EQ(qmx::Library().linkHoldTicks.load(), 0);
    }
    EXPECT_EQ(QMX_Close(), 1);
    EXPECT_EQ(qmx::Library().currentPort.load(), 0);
  }
}

TEST_F(Lifecycle, SpecificationLongerThanTheSettingIsRefused) {
  Peer(1);
  QMX_SetIniVar("Serial Port", "previous");
  std::string fits = "COM1:9600,E,8,1@247";
  fits.insert(9, qmx::kSerialPortCapacity - 1 - fits.size(), ' ');  // 39 characters
  ASSERT_EQ(fits.size(), qmx::kSerialPortCapacity - 1);
  ASSERT_EQ(QMX_Open(fits.c_str()), 1);
  EXPECT_STREQ(qmx::Settings().serialPort, fits.c_str());
  QMX_Close();
  std::string tooLong = fits;
  tooLong.insert(9, " ");
  EXPECT_EQ(QMX_Open(tooLong.c_str()), 0);
  EXPECT_EQ(qmx::Library().currentPort.load(), 0);
  EXPECT_STREQ(qmx::Settings().serialPort, fits.c_str());
  EXPECT_EQ(QMX_Open(nullptr), 0);
}

TEST_F(Lifecycle, SecondOpenOfTheSamePortFails) {
  Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  EXPECT_EQ(QMX_Open("COM1:115200"), 0);
  EXPECT_EQ(qmx::Library().currentPort.load(), 0);  // the first handle stays in the table
  EXPECT_EQ(QMX_Open("COM1:9600"), 0);
}

TEST_F(Lifecycle, OpenResetsTheConnectionState) {
  Peer(1);
  qmx::Library().linkUp = 1;
  qmx::Library().linkHoldTicks = 9;
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  EXPECT_EQ(qmx::Library().linkUp.load(), 0);
  EXPECT_EQ(qmx::Library().linkHoldTicks.load(), 0);
}

TEST_F(Lifecycle, StartUpRunsOnceAndLogsTheOffset) {
  setenv("TZ", "<+01>-1", 1);
  tzset();
  Peer(1);
  ASSERT_FALSE(qmx::platform::PathExists(logs.File("temp")));
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  EXPECT_EQ(qmx::Library().timeOffset.load(), 3600);
  EXPECT_TRUE(qmx::platform::PathExists(logs.File("temp")));
  QMX_Close();
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "INF: Date/Time Offset=3600"), 1u);
  EXPECT_EQ(CountLines(log, "INF: COM1 @ 115200 opened"), 2u);
  EXPECT_EQ(CountLines(log, "INF: COM1: closed"), 1u);
}

TEST_F(Lifecycle, CloseWithoutPortAndUtcTime) {
  EXPECT_EQ(QMX_Close(), 1);
  EXPECT_TRUE(DrainLog().empty());
  EXPECT_EQ(QMX_GetUtcTime(0), 0);
  EXPECT_EQ(QMX_GetUtcTime(12345), 0);
  EXPECT_EQ(QMX_Terminate(), 1);  // before any start-up
}

TEST_F(Lifecycle, LocalTimeText) {
  char text[20];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(QMX_GetLocalTime(text), 1);
  // "YYYY-MM-DD hh:mm:ss": digits except at the separators, then the NUL.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  ASSERT_EQ(std::strlen(text), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
  EXPECT_EQ(QMX_GetLocalTime(nullptr), 1);
}

// QMX_Terminate while another thread is inside an exchange: the port is
// closed only after that exchange, and everything can start again.
TEST_F(Lifecycle, TerminateWaitsForTheExchangeUnderWay) {
  auto& peer = Peer(1);
  peer.SetFallback([](const Bytes&) { return Bytes{}; });  // never answers
  QMX_SetIniVar("Max Response Timeout", "150");            // 3 attempts: about 450 ms
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(QMX_Open("COM1:115200"), 1);
    DrainLog();
    std::atomic<bool> inside{false};
    std::int32_t result = -1;
    std::thread caller([&] {
      inside = true;
      result = qmx::Transact(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal),
                             "Read var 0x0001", qmx::kReadVariable, 1, 0, nullptr)
                   .ok();
    });
    while (!inside) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 30 * round));
    EXPECT_EQ(QMX_Terminate(), 1);
    caller.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(qmx::Library().currentPort.load(), 0);
    // Every attempt that started ran to its time-out before the port closed.
    std::vector<std::string> log = DrainLog();
    auto closed = std::find(log.begin(), log.end(), "INF: COM1: closed");
    ASSERT_NE(closed, log.end());
    std::size_t sent =
        CountLines(log, "tx: (008) " + qmxtest::ToHex(qmxtest::WithCrc(Hex("F7 41 01 00 00 01"))));
    EXPECT_EQ(sent, 3u);
    std::size_t timeouts = static_cast<std::size_t>(std::count(log.begin(), closed, "rx: timeout"));
    EXPECT_EQ(timeouts, sent);
    EXPECT_EQ(std::count(closed, log.end(), "rx: timeout"), 0);
    // After the shut-down, no exchange reaches the port.
    const qmx::TransactResult after =
        qmx::Transact(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr,
                      qmx::kReadVariable, 1, 0, nullptr);
    EXPECT_FALSE(after.ok());
    EXPECT_EQ(after.status, 0x80FE);
  }
}

TEST_F(Lifecycle, TerminateDestroysTheLockAndStartUpMakesItAgain) {
  Peer(1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  EXPECT_TRUE(qmx::AcquireTransactionLock(100));
  qmx::ReleaseTransactionLock();
  QMX_Terminate();
  EXPECT_FALSE(qmx::AcquireTransactionLock(100));
  EXPECT_EQ(qmx::Library().terminateFlag.load(), 1);
  ASSERT_EQ(QMX_Open("COM1:115200"), 1);
  EXPECT_TRUE(qmx::AcquireTransactionLock(100));
  qmx::ReleaseTransactionLock();
}

// Another host thread exchanging back to back does not keep QMX_Close or
// QMX_Terminate waiting: they take the line at the next exchange's end, so
// at most the exchange under way and one that has just begun still finish.
struct ShutdownCase {
  const char* name;
  decltype(&QMX_Close) call;
  friend void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }
};

class ClosingWhileAnotherThreadExchanges : public Lifecycle,
                                           public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ClosingWhileAnotherThreadExchanges, TakesTheLineAtTheNextExchangeBoundary) {
  auto& peer = Peer(1);
  // Every read is answered: the id, UInt8 42.
  peer.SetFallback([](const Bytes& request) {
    Bytes answer(request.begin(), request.begin() + 6);
    answer.insert(answer.end(), {0x03, 0x01, 0x2A});
    return qmxtest::WithCrc(answer);
  });
  std::vector<int> further;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(QMX_Open("COM1:115200"), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread exchanger([&] {
      while (!stop.load()) {
        if (qmx::Transact(qmx::DeviceFrameContext(qmx::ResponseTimeout::kNormal), nullptr,
                          qmx::kReadVariable, 1, 0, nullptr)
                .ok()) {
          ++answered;
        }
      }
    });
    ASSERT_TRUE(qmxtest::WaitFor([&] { return answered.load() >= 20; }, 5000));
    const int before = answered.load();
    EXPECT_EQ(GetParam().call(), 1);
    const int atReturn = answered.load();
    stop = true;
    exchanger.join();
    // Once the call has returned no exchange gets an answer.
    EXPECT_LE(answered.load() - atReturn, 1);
    further.push_back(answered.load() - before);
  }
  for (int count : further) EXPECT_LE(count, 2) << ::testing::PrintToString(further);
}

INSTANTIATE_TEST_SUITE_P(Calls, ClosingWhileAnotherThreadExchanges,
                         ::testing::Values(ShutdownCase{"Close", &QMX_Close},
                                           ShutdownCase{"Terminate", &QMX_Terminate}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
