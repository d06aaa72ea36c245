// The simulator behind a field adapter, seen from a raw host on its
// pseudo-terminal: the host's bytes echoed before the answer, answers handed
// over in USB chunks after a latency (with and without wire-time pacing), and
// the adapter vanishing and coming back, under its name or another.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "sim_host_line.h"
#include "simulator.h"
#include "test_dirs.h"
#include "wait_for.h"

namespace {

using qmxsim::Bytes;
using qmxsim::LineModel;
using simtest::HostLine;

const Bytes kReadUInt16{0xF7, 0x41, 0x01, 0x00, 0x11, 0x04};  // 0x1104 = 300

Bytes WithCrc(Bytes frame) {
  qmxsim::AppendCrc(frame);
  return frame;
}

const Bytes kUInt16Answer = WithCrc({0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 5, 2, 0x2C, 0x01});

// A list read whose answer spans several 64-byte chunks.
Bytes LongListRead() {
  Bytes request{0xF7, 0x41, 0x04, 0x00};
  for (int round = 0; round < 2; ++round)
    for (std::uint8_t low = 0x00; low <= 0x0B; ++low) {
      request.push_back(0x11);
      request.push_back(low);
    }
  return request;
}

bool PathExists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Waits (at most a few seconds) until the path is there or gone.
bool WaitForPath(const std::string& path, bool there, int timeoutMs = 3000) {
  return qmxtest::WaitFor([&] { return PathExists(path) == there; }, timeoutMs);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class SimAdapter : public ::testing::Test {
 protected:
  void Start(const LineModel& line, bool pace = false, std::uint32_t baud = 115200) {
    qmxsim::Scenario s = qmxsim::DefaultScenario();
    s.line = line;
    s.pace = pace;
    s.controller.baud = baud;
    ASSERT_TRUE(sim.Start(dir.path(), 3, s)) << sim.Error();
    host = std::make_unique<HostLine>(dir.File("COM3"), baud);
    ASSERT_TRUE(host->ok());
  }
  // Sends body with its checksum and collects count bytes, noting the reads.
  Bytes Ask(const Bytes& body, std::size_t count, std::vector<HostLine::Read>* reads = nullptr,
            int timeoutMs = 3000) {
    if (!host->Send(body)) return {};
    return host->Collect(count, timeoutMs, reads);
  }
  // The answer the controller gives without any adapter in between.
  Bytes PlainAnswer(const Bytes& body) {
    qmxsim::Simulator plain;
    EXPECT_TRUE(plain.StartInTempDir(9));
    HostLine line(plain.ComDir() + "/COM9");
    return line.Exchange(body);
  }
  qmxtest::TempDir dir;
  qmxsim::Simulator sim;
  std::unique_ptr<HostLine> host;
};

LineModel Echo() {
  LineModel line;
  line.echo = true;
  return line;
}

LineModel Usb(int latencyMs, int chunk, bool echo = false) {
  LineModel line;
  line.usbLatencyMs = latencyMs;
  line.usbChunk = chunk;
  line.echo = echo;
  return line;
}

TEST_F(SimAdapter, EchoComesBeforeTheAnswer) {
  Start(Echo());
  const Bytes request = WithCrc(kReadUInt16);
  Bytes got = Ask(kReadUInt16, request.size() + kUInt16Answer.size());
  Bytes expected = request;
  expected.insert(expected.end(), kUInt16Answer.begin(), kUInt16Answer.end());
  EXPECT_EQ(got, expected);
  // Nothing more follows, and the controller saw one request, not its echo.
  EXPECT_TRUE(host->Collect(1, 100).empty());
  EXPECT_EQ(sim.RequestCount(), 1u);
  EXPECT_EQ(sim.FrameLog().size(), 2u);
}

TEST_F(SimAdapter, EchoWhateverTheControllerMakesOfTheBytes) {
  Start(Echo());
  struct Case {
    const char* what;
    Bytes sent;  // as written, checksum included
    std::function<void()> before;
    bool answered;
  } cases[] = {
      {"noise", {0x00, 0x13, 0x37}, [] {}, false},
      {"another address", WithCrc({0x05, 0x64, 0x0B, 0x00}), [] {}, false},
      {"controller switched off", WithCrc(kReadUInt16), [this] { sim.SetSilent(true); }, false},
      {"controller on again", WithCrc(kReadUInt16), [this] { sim.SetSilent(false); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    ASSERT_TRUE(host->WriteRaw(c.sent));
    EXPECT_EQ(host->Collect(c.sent.size(), 1000), c.sent);
    if (c.answered)
      EXPECT_EQ(host->Collect(kUInt16Answer.size(), 1000), kUInt16Answer);
    else
      EXPECT_TRUE(host->Collect(1, 150).empty());
  }
}

TEST_F(SimAdapter, PacedEchoAndAnswerTakeBothWireTimes) {
  Start(Echo(), true, 9600);
  const Bytes request = WithCrc(kReadUInt16);
  const auto start = std::chrono::steady_clock::now();
  Bytes got = Ask(kReadUInt16, request.size() + kUInt16Answer.size());
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(got.size(), request.size() + kUInt16Answer.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(request.size())), request);
  EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(request.size()), got.end()),
            kUInt16Answer);
  // The echo runs alongside the request, so both frames' wire times, not three.
  const double wireMs = sim.Wire().wireMs;
  EXPECT_NEAR(wireMs, (8.0 + 12.0) * 11 * 1000 / 9600, 0.01);
  EXPECT_GE(elapsedMs, wireMs * 0.95);
}

TEST_F(SimAdapter, UsbChunksEndAtChunkBoundaries) {
  const Bytes request = LongListRead();
  const Bytes plain = PlainAnswer(request);
  ASSERT_TRUE(qmxsim::CrcValid(plain));
  ASSERT_GT(plain.size(), 2u * 64);
  struct Case {
    const char* what;
    int latencyMs, chunk;
    bool pace;
  } cases[] = {
      {"64-byte chunks", 40, 64, false},
      {"16-byte chunks", 40, 16, false},
      {"paced at 115200: chunks fill before the latency", 40, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.Stop();
    Start(Usb(c.latencyMs, c.chunk), c.pace);
    std::vector<HostLine::Read> reads;
    Bytes got = Ask(request, plain.size(), &reads);
    EXPECT_EQ(got, plain);
    // Reads may join chunks but never split one: every read but the last
    // ends on a chunk boundary. The tail that fills no chunk comes after the
    // latency, so the host sees at least two reads.
    std::size_t sum = 0;
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
      sum += reads[i].bytes;
      EXPECT_EQ(sum % static_cast<std::size_t>(c.chunk), 0u) << "read " << i << " ends at " << sum;
    }
    EXPECT_GE(reads.size(), 2u);
    ASSERT_FALSE(reads.empty());
    EXPECT_GE(reads.back().atMs, c.latencyMs * 0.9);
  }
}

TEST_F(SimAdapter, SlowLineOutrunsTheLatencyInManySmallPieces) {
  // At 9600 baud a 64-byte chunk takes 73 ms to fill; a 10 ms latency sends
  // what came so far long before that.
  Start(Usb(10, 64), true, 9600);
  const Bytes request = LongListRead();
  std::vector<HostLine::Read> reads;
  Bytes got = Ask(request, 150, &reads, 5000);
  ASSERT_GE(got.size(), 150u);
  EXPECT_GE(reads.size(), 4u);
  std::size_t smallest = 1000;
  for (const auto& r : reads) smallest = std::min(smallest, r.bytes);
  EXPECT_LT(smallest, 64u);
}

TEST_F(SimAdapter, EchoAndAShortAnswerShareOneChunk) {
  Start(Usb(30, 64, true));
  const Bytes request = WithCrc(kReadUInt16);
  std::vector<HostLine::Read> reads;
  Bytes got = Ask(kReadUInt16, request.size() + kUInt16Answer.size(), &reads);
  Bytes expected = request;
  expected.insert(expected.end(), kUInt16Answer.begin(), kUInt16Answer.end());
  EXPECT_EQ(got, expected);
  ASSERT_EQ(reads.size(), 1u);  // one chunk: echo and answer together
  EXPECT_GE(reads[0].atMs, 30 * 0.9);
}

TEST_F(SimAdapter, LatencyDelaysEveryShortExchange) {
  // Round trips of short exchanges: with a 30 ms latency every one of them
  // takes at least that long, and the middle one clearly longer than without.
  auto roundTrips = [this](const LineModel& line) {
    sim.Stop();
    Start(line);
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) {
      std::vector<HostLine::Read> reads;
      EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size(), &reads), kUInt16Answer);
      ms.push_back(reads.empty() ? 0 : reads.back().atMs);
    }
    return ms;
  };
  const std::vector<double> direct = roundTrips(LineModel{});
  const std::vector<double> usb = roundTrips(Usb(30, 64));
  EXPECT_GE(*std::min_element(usb.begin(), usb.end()), 30 * 0.9);
  EXPECT_GT(Median(usb), Median(direct) + 20);
}

TEST_F(SimAdapter, SettingsChangeWhileRunning) {
  Start(LineModel{});
  EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
  sim.SetLine(Usb(20, 64, true));
  EXPECT_TRUE(sim.Line().echo);
  const Bytes request = WithCrc(kReadUInt16);
  Bytes got = Ask(kReadUInt16, request.size() + kUInt16Answer.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(request.size())), request);
  sim.SetLine(LineModel{});
  EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
}

TEST_F(SimAdapter, DropoutTakesTheDeviceAwayAndBringsItBack) {
  struct Case {
    const char* what;
    qmxsim::Dropout dropout;  // in the scenario (port 0: by call)
    bool byCall;
    unsigned backAs;
  } cases[] = {
      {"after two requests, back under another name", {-1, 2, 300, 5}, false, 5},
      {"at a time, back under the same name", {150, -1, 800, 0}, false, 3},
      {"by call, back under another name", {}, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.Stop();
    LineModel line;
    if (!c.byCall) line.dropouts.push_back(c.dropout);
    Start(line);
    const std::string before = dir.File("COM3");
    const std::string after = dir.File("COM" + std::to_string(c.backAs));
    if (c.dropout.afterRequests > 0) {
      EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
      EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
      EXPECT_TRUE(PathExists(before));
      // The next request finds the adapter gone.
      EXPECT_TRUE(host->Exchange(kReadUInt16, 100).empty());
    }
    if (c.byCall) {
      EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
      sim.DropOut(300, c.backAs);
      EXPECT_FALSE(PathExists(before));
    }
    ASSERT_TRUE(WaitForPath(before, false));
    // The host's handle is dead: nothing it sends is answered.
    EXPECT_TRUE(host->Exchange(kReadUInt16, 100).empty());
    ASSERT_TRUE(WaitForPath(after, true));
    if (after != before) {
      EXPECT_FALSE(PathExists(before));
    }
    EXPECT_EQ(sim.Port(), c.backAs);
    EXPECT_EQ(sim.LinkPath(), after);
    EXPECT_EQ(sim.Dropouts(), 1u);
    host = std::make_unique<HostLine>(after);
    ASSERT_TRUE(host->ok());
    EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
    // A dropout strikes once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Ask(kReadUInt16, kUInt16Answer.size()), kUInt16Answer);
    EXPECT_EQ(sim.Dropouts(), 1u);
    host.reset();
  }
}

}  // namespace
