// qmx sniff end to end: traffic of the library and the simulator, taken
// from the simulator's frame log, played into a pseudo-terminal at its own
// pace while qmx listens on the other side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli_fixture.h"
#include "frame_decode.h"
#include "qmxlib.h"
#include "saved_log.h"
#include "simulator.h"

namespace qmxtest {
namespace {

using nlohmann::json;
using qmxcli::Bytes;

// A pseudo-terminal whose master side the test writes to; qmx opens the slave.
class Line {
 public:
  Line() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::ptsname(master_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // qmx must not inherit the master: closing it is how the line goes away.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  }
  ~Line() { Close(); }
  const std::string& slave() const { return slave_; }
  void Write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  // What the listening side wrote onto the line.
  std::size_t Received() {
    std::size_t total = 0;
    std::uint8_t buffer[256];
    for (;;) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

struct Expected {
  std::string kind;  // request, answer, exception, timeout, noise
  std::string bytes;
  std::size_t count = 0;  // noise
};

// The events a listener must report for what went over the line.
std::vector<Expected> ExpectedEvents(const std::vector<qmxsim::FrameRecord>& log) {
  std::vector<Expected> events;
  bool waiting = false;
  for (const auto& record : log) {
    const std::string hex = qmxcli::BytesHex(record.bytes);
    switch (record.kind) {
      case qmxsim::FrameRecord::Kind::Rx:
      case qmxsim::FrameRecord::Kind::Ignored:
        if (waiting) events.push_back({"timeout", "", 0});
        events.push_back({"request", hex, 0});
        waiting = true;
        break;
      case qmxsim::FrameRecord::Kind::Tx:
        if (qmxcli::Crc16(record.bytes.data(), record.bytes.size()) != 0) {
          events.push_back({"noise", "", record.bytes.size()});
        } else {
          events.push_back({(record.bytes[1] & 0x80) ? "exception" : "answer", hex, 0});
          waiting = false;
        }
        break;
      case qmxsim::FrameRecord::Kind::Noise:
        events.push_back({"noise", "", record.bytes.size()});
        break;
    }
  }
  if (waiting) events.push_back({"timeout", "", 0});
  return events;
}

qmxsim::FaultRule Rule(qmxsim::FaultRule::Action action, int code, int count, int id = -1) {
  qmxsim::FaultRule rule;
  rule.action = action;
  rule.requestCode = code;
  rule.count = count;
  rule.id = id;
  return rule;
}

// A host session against the simulator, with the faults the listener must
// see through: a split answer, a corrupted answer, an exception and
// requests nobody answers.
std::vector<qmxsim::FrameRecord> RecordTraffic() {
  ComDir com;
  qmxsim::Simulator sim;
  EXPECT_TRUE(sim.Start(com.path(), 1));
  sim.SetPacing(true);
  auto split = Rule(qmxsim::FaultRule::Action::Split, 0x640B, 1);
  split.pieces = 2;
  split.pauseMs = 20;
  sim.AddFault(split);
  sim.AddFault(Rule(qmxsim::FaultRule::Action::CorruptCrc, 0x4101, 1, 0x1104));
  sim.AddFault(Rule(qmxsim::FaultRule::Action::Ignore, 0x6503, 3));
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "0");
  QMX_SetIniVar("Max Response Timeout", "100");
  EXPECT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  char text[8192];
  std::uint16_t type = 0;
  EXPECT_EQ(QMX_ReadDeviceId(text), 1);
  EXPECT_EQ(QMX_ReadValue(0x1104, &type, text), 1);  // corrupted once, then answered
  EXPECT_EQ(QMX_ReadValue(0x7777, &type, text), 0);  // exception 2
  EXPECT_EQ(QMX_ReadDateTime(text), 1);              // in two pieces
  EXPECT_EQ(QMX_ReadPendingAlarmList(text), 0);      // three requests, no answer
  EXPECT_EQ(QMX_ReadValue(0x110A, &type, text), 1);
  QMX_Close();
  QMX_Terminate();
  auto log = sim.FrameLog();
  sim.Stop();
  return log;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.contains("kind")) lines.push_back(event);
  }
  return lines;
}

// Plays the recorded frames into the line at the pace they were recorded;
// split answers go in their two pieces.
void Replay(Line& line, const std::vector<qmxsim::FrameRecord>& log) {
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t first = log.front().timeUs;
  for (const auto& record : log) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(record.timeUs - first));
    if (record.kind == qmxsim::FrameRecord::Kind::Tx &&
        record.note.find("split") != std::string::npos) {
      const std::size_t half = record.bytes.size() / 2;
      line.Write(Bytes(record.bytes.begin(), record.bytes.begin() + static_cast<long>(half)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      line.Write(Bytes(record.bytes.begin() + static_cast<long>(half), record.bytes.end()));
    } else {
      line.Write(record.bytes);
    }
  }
}

TEST_F(QmxCli, SniffDecodesRecordedTrafficOneForOneAndNeverWrites) {
  const auto log = RecordTraffic();
  const auto expected = ExpectedEvents(log);
  ASSERT_GE(expected.size(), 14u);

  Line line;
  ASSERT_FALSE(line.slave().empty());
  const std::string saved = dir_.File("line.log");
  std::vector<std::string> args = RealGlobals();
  for (std::string arg : {"--json", "sniff", "--port"}) args.push_back(arg);
  args.push_back(line.slave() + ":115200");
  for (std::string arg : {"--seconds", "30", "--save"}) args.push_back(arg);
  args.push_back(saved);
  BackgroundQmx qmx(args);
  ASSERT_TRUE(qmx.WaitForOutput("listening"));
  Replay(line, log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(line.Received(), 0u) << "the listener wrote onto the line";
  line.Close();  // the device goes away: the listener ends
  QmxResult result = qmx.Wait(10000);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);

  const std::vector<json> events = JsonLines(result.out);
  ASSERT_EQ(events.size(), expected.size()) << result.out;
  int exceptions = 0, timeouts = 0, noise = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + ": " + events[i].dump());
    EXPECT_EQ(events[i]["kind"], expected[i].kind);
    if (expected[i].kind == "noise") {
      EXPECT_EQ(events[i]["count"], expected[i].count);
      ++noise;
    } else if (expected[i].kind != "timeout") {
      EXPECT_EQ(events[i]["bytes"], expected[i].bytes);
    } else {
      ++timeouts;
    }
    if (expected[i].kind == "exception") {
      ++exceptions;
      EXPECT_EQ(events[i]["exception_name"], "illegal data address");
    }
  }
  EXPECT_EQ(exceptions, 1);
  EXPECT_EQ(noise, 1);
  EXPECT_EQ(timeouts, 4);  // the corrupted answer's request and the three alarm requests
  // A split answer is one answer, with its delay.
  for (const json& event : events) {
    if (event.value("code", "") == "0x640B" && event["kind"] == "answer") {
      EXPECT_GT(event["rtt_ms"].get<double>(), 15.0);
      EXPECT_NE(event["meaning"].get<std::string>().find("clock "), std::string::npos);
    }
  }

  // The saved file reads back as the same frames.
  qmxcli::TraceReader reader;
  std::vector<qmxcli::FrameEvent> frames;
  std::istringstream in(ReadWholeFile(saved));
  std::string text;
  while (std::getline(in, text)) {
    for (auto& frame : reader.Feed(text)) frames.push_back(frame);
  }
  std::size_t framesExpected = 0;
  for (const Expected& e : expected) framesExpected += e.kind != "noise";
  ASSERT_EQ(frames.size(), framesExpected);
  std::size_t at = 0;
  for (const Expected& e : expected) {
    if (e.kind == "noise") continue;
    EXPECT_EQ(qmxcli::EventJson(frames[at])["kind"], e.kind) << at;
    ++at;
  }
  // ... and qmx trace decodes it as it decodes a saved log.
  QmxResult trace = QmxReal({"--json", "trace", saved});
  ASSERT_EQ(trace.exitCode, 0) << Describe(trace);
  const std::vector<json> traced = JsonLines(trace.out);
  ASSERT_EQ(traced.size(), framesExpected) << trace.out;
  at = 0;
  for (const Expected& e : expected) {
    if (e.kind == "noise") continue;
    EXPECT_EQ(traced[at]["kind"], e.kind) << at;
    if (!e.bytes.empty()) {
      EXPECT_EQ(traced[at]["bytes"], e.bytes) << at;
    }
    ++at;
  }
}

TEST_F(QmxCli, SniffPrintsDecodedLinesWithRawBytes) {
  Line line;
  ASSERT_FALSE(line.slave().empty());
  std::vector<std::string> args = RealGlobals();
  for (std::string arg : {"--json", "sniff", "--raw", "--port"}) args.push_back(arg);
  args.push_back(line.slave() + ":9600");
  BackgroundQmx listening(args);
  ASSERT_TRUE(listening.WaitForOutput("listening"));
  line.Close();
  listening.Wait(10000);

  // Text mode: the same decoder as the trace, plus the bytes in hex.
  Line text;
  args = RealGlobals();
  for (std::string arg : {"sniff", "--raw", "--seconds", "5", "--port"}) args.push_back(arg);
  args.push_back(text.slave() + ":9600");
  BackgroundQmx qmx(args);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Bytes request = {0xF7, 0x41, 0x01, 0x00, 0x11, 0x04, 0x25, 0x3C};
  ASSERT_EQ(qmxcli::Crc16(request.data(), request.size()), 0);
  text.Write(request);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  text.Write({0x01, 0x02, 0x03});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  text.Close();
  QmxResult result = qmx.Wait(10000);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_NE(result.out.find("tx 0x4101 read 0x1104  [F7 41 01 00 11 04 25 3C]"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("noise, 3 bytes  [01 02 03]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("rx 0x4101 timeout"), std::string::npos) << result.out;
}

TEST_F(QmxCli, SniffRefusesWhatItCannotListenTo) {
  const std::vector<std::vector<std::string>> usage = {
      {"sniff"},                            // no port
      {"--port", "COM1:1234567", "sniff"},  // no such baud rate
  };
  for (const auto& args : usage) {
    QmxResult result = QmxReal(args);
    EXPECT_EQ(result.exitCode, 2) << Describe(result);
  }
  QmxResult missing = QmxReal({"--port", dir_.File("no-such-device") + ":115200", "sniff"});
  EXPECT_EQ(missing.exitCode, 1) << Describe(missing);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace qmxtest
