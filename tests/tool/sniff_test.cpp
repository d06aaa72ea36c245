// qmx sniff end to end: traffic of the library and the simulator, taken
// from the simulator's frame log, played into a pseudo-terminal at its own
// pace while qmx listens on the other side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli_fixture.h"
#include "qmxlib.h"
#include "qmxlib_protocol.h"
#include "simulator.h"
#include "wait_for.h"
#include "wire/frame_decode.h"
#include "wire/saved_log.h"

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
  std::string kind;  // request, answer, exception, unanswered, crc_error, noise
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
        if (waiting) events.push_back({"unanswered", "", 0});
        events.push_back({"request", hex, 0});
        waiting = true;
        break;
      case qmxsim::FrameRecord::Kind::Tx:
        if (!qmx_frame_crc_ok(record.bytes.data(), record.bytes.size())) {
          events.push_back({"crc_error", "", record.bytes.size()});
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
  if (waiting) events.push_back({"unanswered", "", 0});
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

// The faults the listener must see through: a split answer, a corrupted
// answer, an exception and requests nobody answers.
void AddFaults(qmxsim::Simulator& sim) {
  sim.SetPacing(true);
  auto split = Rule(qmxsim::FaultRule::Action::Split, 0x640B, 1);
  split.pieces = 2;
  split.pauseMs = 20;
  sim.AddFault(split);
  sim.AddFault(Rule(qmxsim::FaultRule::Action::CorruptCrc, 0x4101, 1, 0x1104));
  sim.AddFault(Rule(qmxsim::FaultRule::Action::Ignore, 0x6503, 3));
}

// A host session of the library over the port spec. The answer time-out
// must let the longest answer (identification, 1.5 ms a byte at 9600) come
// whole: a request sent into an answer still coming collides with it.
void RunHostSession(const std::string& spec, int answerTimeoutMs = 100) {
  QMX_SetIniVar("Enable Log", "0");
  QMX_SetIniVar("Poll Period", "0");
  QMX_SetIniVar("Max Response Timeout", std::to_string(answerTimeoutMs).c_str());
  EXPECT_EQ(QMX_Open(spec.c_str()), 1);
  char text[8192];
  std::uint16_t type = 0;
  EXPECT_EQ(QMX_ReadDeviceId(text), 1);
  EXPECT_EQ(QMX_ReadValue(0x1104, &type, text), 1);  // corrupted once, then answered
  EXPECT_EQ(QMX_ReadValue(0x7777, &type, text), 0);  // exception 2
  EXPECT_EQ(QMX_ReadDateTime(text), 1);              // in two pieces
  EXPECT_EQ(QMX_ReadPendingAlarmList(text), 0);      // three requests, no answer
  EXPECT_EQ(QMX_ReadValue(0x110A, &type, text), 1);
  // Answers that repeat their request byte for byte.
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(42), 1);
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(0xFFFF), 1);  // all of them
  EXPECT_EQ(QMX_DeleteAllHistoricalAlarms(), 1);
  QMX_Close();
  QMX_Terminate();
}

// The session against the simulator, taken from the simulator's frame log.
std::vector<qmxsim::FrameRecord> RecordTraffic() {
  ComDir com;
  qmxsim::Simulator sim;
  EXPECT_TRUE(sim.Start(com.path(), 1));
  AddFaults(sim);
  RunHostSession("COM1:115200,E,8,1");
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
  int exceptions = 0, timeouts = 0, crcErrors = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + ": " + events[i].dump());
    EXPECT_EQ(events[i]["kind"], expected[i].kind);
    if (expected[i].kind == "crc_error") {
      EXPECT_EQ(events[i]["count"], expected[i].count);
      ++crcErrors;
    } else if (expected[i].kind != "unanswered") {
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
  EXPECT_EQ(crcErrors, 1);
  EXPECT_EQ(timeouts, 4);  // the corrupted answer's request and the three alarm requests
  // Identification by its standard name; the echoes are answers.
  std::map<std::string, std::string> answers;
  for (const json& event : events) {
    if (event["kind"] == "answer") answers[event["function"]] = event["name"];
  }
  EXPECT_EQ(answers["FC2B/0E"], "read device identification");
  EXPECT_EQ(answers["0x6407"], "acknowledge alarm");
  EXPECT_EQ(answers["0x6409"], "acknowledge all alarms");
  EXPECT_EQ(answers["0x640A"], "delete all alarms");
  // A split answer is one answer, with its delay.
  for (const json& event : events) {
    if (event.value("function", "") == "0x640B" && event["kind"] == "answer") {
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
  for (const Expected& e : expected) framesExpected += e.kind != "crc_error";
  ASSERT_EQ(frames.size(), framesExpected);
  std::size_t at = 0;
  // The saved log says "timeout" where sniff says "unanswered", as the library's log does.
  auto traceKind = [](const std::string& kind) {
    return kind == "unanswered" ? std::string("timeout") : kind;
  };
  for (const Expected& e : expected) {
    if (e.kind == "crc_error") continue;
    EXPECT_EQ(qmxcli::EventJson(frames[at])["kind"], traceKind(e.kind)) << at;
    ++at;
  }
  // ... and qmx trace decodes it as it decodes a saved log.
  QmxResult trace = QmxReal({"--json", "trace", saved});
  ASSERT_EQ(trace.exitCode, 0) << Describe(trace);
  const std::vector<json> traced = JsonLines(trace.out);
  ASSERT_EQ(traced.size(), framesExpected) << trace.out;
  at = 0;
  for (const Expected& e : expected) {
    if (e.kind == "crc_error") continue;
    EXPECT_EQ(traced[at]["kind"], traceKind(e.kind)) << at;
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
  ASSERT_TRUE(qmx_frame_crc_ok(request.data(), request.size()));
  text.Write(request);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  text.Write({0x01, 0x02, 0x03});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  text.Close();
  QmxResult result = qmx.Wait(10000);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_NE(result.out.find("tx 247 0x4101 read 0x1104  [F7 41 01 00 11 04 25 3C]"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("noise, 3 bytes  [01 02 03]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("rx 247 0x4101 no answer"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("1 requests, 0 answers, 0 exceptions, 1 unanswered, 0 CRC errors"),
            std::string::npos)
      << result.err;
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

#if defined(QMX_BYTE_RELAY) && defined(QMX_MODBUS_MASTER) && defined(QMX_MODBUS_SLAVE)

// What went over the line by the relay's log ("TIME_US > HEX ..." from the
// master, "<" from the slave, one line a read): reads in one direction close
// together are one frame; a valid frame from the master is a request, from
// the slave an answer or exception (the simulator's split answers come in
// pieces 20 ms apart: joinMs); a frame that fails its checksum is a CRC
// error (4 bytes and more) or noise. A request is unanswered when the next
// frame is not an answer.
std::vector<Expected> GroundTruth(const std::string& log, double joinMs = 20) {
  struct Piece {
    double atMs;
    char from;
    Bytes bytes;
  };
  std::vector<Piece> frames;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double us = 0;
    std::string from, hex;
    if (!(fields >> us >> from)) continue;
    Bytes bytes;
    while (fields >> hex) bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    const double at = us / 1000;
    if (!frames.empty() && frames.back().from == from[0] && at - frames.back().atMs < joinMs) {
      frames.back().bytes.insert(frames.back().bytes.end(), bytes.begin(), bytes.end());
    } else {
      frames.push_back({at, from[0], bytes});
    }
    frames.back().atMs = at;
  }
  std::vector<Expected> events;
  std::string waiting;
  for (const Piece& frame : frames) {
    const std::string hex = qmxcli::BytesHex(frame.bytes);
    if (!qmx_frame_crc_ok(frame.bytes.data(), frame.bytes.size())) {
      events.push_back({frame.bytes.size() >= 4 ? "crc_error" : "noise", hex, 0});
    } else if (frame.from == '>') {
      if (!waiting.empty()) events.push_back({"unanswered", waiting, 0});
      events.push_back({"request", hex, 0});
      waiting = frame.bytes[0] == 0 ? "" : hex;
    } else {
      events.push_back({(frame.bytes[1] & 0x80) ? "exception" : "answer", hex, 0});
      waiting.clear();
    }
  }
  if (!waiting.empty()) events.push_back({"unanswered", waiting, 0});
  return events;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The events sniff printed must be the ground truth, one for one.
void ExpectOneForOne(const std::vector<json>& events, const std::vector<Expected>& truth,
                     const std::string& out) {
  ASSERT_EQ(events.size(), truth.size()) << out;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + ": " + events[i].dump());
    EXPECT_EQ(events[i]["kind"], truth[i].kind);
    EXPECT_EQ(events[i]["bytes"], truth[i].bytes);
  }
}

class SniffLibmodbus : public QmxCli, public ::testing::WithParamInterface<unsigned> {};

// A libmodbus master and slave talk through the relay; qmx sniff listens on
// the relay's tap, live, and then replays the relay's own log.
TEST_P(SniffLibmodbus, MatchesTheRelaysGroundTruthOneForOne) {
  const std::string baud = std::to_string(GetParam());
  const std::string log = dir_.File("relay.log");
  BackgroundQmx relay({dir_.path(), log}, {}, -1, QMX_BYTE_RELAY);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_.File("tap")); }, 10000));
  BackgroundQmx slave({dir_.File("slave"), baud}, {}, -1, QMX_MODBUS_SLAVE);
  std::vector<std::string> args = RealGlobals();
  for (std::string arg : {"--json", "sniff", "--framing", "8N1", "--seconds", "60", "--port"}) {
    args.push_back(arg);
  }
  args.push_back(dir_.File("tap") + ":" + baud);
  BackgroundQmx qmx(args);
  ASSERT_TRUE(qmx.WaitForOutput("listening"));
  BackgroundQmx master({dir_.File("master"), baud}, {}, -1, QMX_MODBUS_MASTER);
  QmxResult mastered = master.Wait(30000);
  ASSERT_EQ(mastered.exitCode, 0) << Describe(mastered);
  // The master's last request, then the line goes away and sniff ends.
  ASSERT_TRUE(qmx.WaitForOutput("01 03 00 5B 00 01 F5 D9"));
  relay.Signal(SIGTERM);
  relay.Wait(10000);
  QmxResult result = qmx.Wait(10000);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);

  const std::vector<Expected> truth = GroundTruth(ReadWholeFile(log));
  const std::vector<json> events = JsonLines(result.out);
  ExpectOneForOne(events, truth, result.out);
  std::map<std::string, int> kinds;
  for (const Expected& e : truth) ++kinds[e.kind];
  EXPECT_GE(kinds["request"], 20);
  EXPECT_GE(kinds["exception"], 1);
  EXPECT_GE(kinds["unanswered"], 4);
  EXPECT_EQ(kinds["crc_error"], 1);
  EXPECT_EQ(kinds["noise"], 1);
  // The standard functions by name, the echoes as answers.
  std::map<std::string, std::string> names;
  std::set<std::string> echoes;
  for (const json& event : events) {
    if (!event.contains("function")) continue;
    names[event["function"]] = event["name"];
    if (event["kind"] == "answer" && event["meaning"].get<std::string>().rfind("done: ", 0) == 0) {
      echoes.insert(event["function"]);
    }
  }
  EXPECT_EQ(names["FC03"], "read holding registers");
  EXPECT_EQ(names["FC06"], "write single register");
  EXPECT_EQ(names["FC10"], "write multiple registers");
  EXPECT_EQ(names["FC07"], "read exception status");
  EXPECT_EQ(echoes, (std::set<std::string>{"FC05", "FC06", "FC16"}));
  const json summary = LastJson(result);
  EXPECT_EQ(summary["requests"], kinds["request"]);
  EXPECT_EQ(summary["unanswered"], kinds["unanswered"]);
  EXPECT_EQ(summary["crcErrors"], 1);
  EXPECT_EQ(summary["noiseBytes"], 3);

  // The relay's log is a time-stamped byte file: replayed, the same events.
  QmxResult replay =
      QmxReal({"--json", "--baud", baud, "sniff", "--framing", "8N1", "--replay", log});
  ASSERT_EQ(replay.exitCode, 0) << Describe(replay);
  ExpectOneForOne(JsonLines(replay.out), truth, replay.out);
}

INSTANTIATE_TEST_SUITE_P(Baud, SniffLibmodbus, ::testing::Values(9600u, 115200u));

class SniffLibrary : public QmxCli, public ::testing::WithParamInterface<unsigned> {};

// The library against the simulator with faults, through the relay: qmx
// sniff on the tap gives the relay's events one for one.
TEST_P(SniffLibrary, AgainstTheSimulatorWithFaultsMatchesTheRelay) {
  const std::string baud = std::to_string(GetParam());
  ComDir com;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 2));
  sim.SetBaud(GetParam());
  sim.SetCheckHostBaud(false);  // the host sets its rate on the relay's terminal
  AddFaults(sim);
  const std::string log = dir_.File("relay.log");
  BackgroundQmx relay({dir_.path(), log, sim.SlavePath()}, {}, -1, QMX_BYTE_RELAY);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_.File("tap")); }, 10000));
  ASSERT_EQ(::symlink(dir_.File("master").c_str(), com.File("COM1").c_str()), 0);
  std::vector<std::string> args = RealGlobals();
  for (std::string arg : {"--json", "sniff", "--seconds", "60", "--port"}) args.push_back(arg);
  args.push_back(dir_.File("tap") + ":" + baud);
  BackgroundQmx qmx(args);
  ASSERT_TRUE(qmx.WaitForOutput("listening"));
  RunHostSession("COM1:" + baud + ",E,8,1", GetParam() < 19200 ? 400 : 100);
  // The last answer, then the line goes away and sniff ends.
  ASSERT_TRUE(
      qmx.WaitForOutput("\"kind\":\"answer\",\"dir\":\"rx\",\"unit\":247,\"function\":\"0x640A\""));
  relay.Signal(SIGTERM);
  relay.Wait(10000);
  QmxResult result = qmx.Wait(10000);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  sim.Stop();

  const std::vector<Expected> truth = GroundTruth(ReadWholeFile(log), 50);
  ExpectOneForOne(JsonLines(result.out), truth, result.out);
  std::map<std::string, int> kinds;
  for (const Expected& e : truth) ++kinds[e.kind];
  EXPECT_EQ(kinds["exception"], 1);
  EXPECT_EQ(kinds["crc_error"], 1);
  EXPECT_GE(kinds["unanswered"], 4);  // the corrupted answer's request, the alarm requests
  // Identification by its standard name; the controller's echoes are answers.
  std::map<std::string, std::string> answers;
  for (const json& event : JsonLines(result.out)) {
    if (event["kind"] == "answer") answers[event["function"]] = event["name"];
  }
  EXPECT_EQ(answers["FC2B/0E"], "read device identification");
  EXPECT_EQ(answers["0x6407"], "acknowledge alarm");
  EXPECT_EQ(answers["0x6409"], "acknowledge all alarms");
  EXPECT_EQ(answers["0x640A"], "delete all alarms");
}

INSTANTIATE_TEST_SUITE_P(Baud, SniffLibrary, ::testing::Values(9600u, 115200u));

#endif

// The timing rules on a replayed file, where the stamps are exact: an answer
// 0.4 ms after its request and a pause inside a frame are flagged, the rest
// is clean; the file's format is the one documented.
TEST_F(QmxCli, SniffReplayFlagsSilencesOffTheRules) {
  const std::string file = dir_.File("line.txt");
  {
    std::ofstream out(file);
    // At 115200 8N1 a byte takes 86.8 us; t1.5 is 750 us, t3.5 1750 us.
    out << "# request, answer 0.4 ms after it, then a request 5 ms later\n";
    double at = 1000;
    auto put = [&](const std::string& hex, double silenceUs) {
      at += silenceUs;
      std::istringstream bytes(hex);
      std::string byte;
      while (bytes >> byte) {
        at += 86.8;
        out << static_cast<long long>(at) << " " << byte << "\n";
      }
    };
    put("01 03 00 6B 00 03 74 17", 0);
    put("01 03 06 02 2B", 400);
    put("00 00 00 64 05 7A", 1000);  // a 1 ms pause inside the answer
    put("01 06 00 01 00 03 98 0B", 5000);
    put("01 06 00 01 00 03 98 0B", 2000);
  }
  QmxResult result = QmxReal({"--baud", "115200", "sniff", "--framing", "8N1", "--replay", file});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_NE(result.out.find("tx 1 FC03 read holding registers 107, quantity 3\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(" ms)  ! gap 0.4 ms < t3.5, inner gap 1.0 ms > t1.5\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("tx 1 FC06 write single register 1 = 3\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("rx 1 FC06 done: write single register 1 = 3 (2.7 ms)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("2 requests, 2 answers, 0 exceptions, 0 unanswered, 0 CRC errors, "
                            "noise 0 bytes in 0 bursts, 1 off timing"),
            std::string::npos)
      << result.err;

  std::ofstream(dir_.File("bad.txt")) << "100 01 03\nnot a line\n";
  QmxResult bad = QmxReal({"sniff", "--replay", dir_.File("bad.txt")});
  EXPECT_EQ(bad.exitCode, 2) << Describe(bad);
  EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
  QmxResult framing = QmxReal({"sniff", "--framing", "7E1", "--replay", file});
  EXPECT_EQ(framing.exitCode, 2) << Describe(framing);
}

}  // namespace
}  // namespace qmxtest
