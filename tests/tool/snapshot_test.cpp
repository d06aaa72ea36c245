// qmx snapshot end to end: a snapshot of the simulator, played back by a
// second simulator, answers the same requests with the same bytes.
#include <chrono>
#include <cstdlib>

#include "cli_fixture.h"
#include "sim_model.h"
#include "sim_scenario.h"
#include "simulator.h"
#include "wire/frame_decode.h"

namespace qmxtest {
namespace {

using nlohmann::json;
using qmxsim::Bytes;

// Takes a snapshot of a simulated controller with the qmx program and checks that the written file
// can stand in for it. BaseChanges supplies the contents, a Simulator serves them in a private COM
// folder, and it must be running before QmxReal reads them over that port. The file is then loaded
// as a second scenario, and ExpectSameAnswers puts the same raw requests to both controller states
// directly, with no line between. The simulator's frame log and request counts show afterwards how
// the reading was done.
Bytes Frame(Bytes bytes) {
  qmxsim::AppendCrc(bytes);
  return bytes;
}

// A single-read request to unit 247, id high byte first: Read(0x1104) is F7 41 01 00 11 04 and the
// checksum.
Bytes Read(unsigned id) {
  return Frame(
      {0xF7, 0x41, 0x01, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
}

// A controller without live values (so that two reads agree), with what a
// twin must carry exactly: floats of every bit, long Strings with control
// characters (two of them overflow a list answer, so the snapshot falls back
// to single reads), an empty Binary, functions, identification objects over
// several answers and alarms over several pages.
json BaseChanges() {
  std::string longText(200, 'x');
  longText[3] = '\r';
  // 17 variables, of which 0x100D cannot be read; the full snapshot below counts on the other 16.
  // Several values sit at the edge of their type, such as -128 for Int8.
  json variables = json::array({
      {{"id", "0x1000"}, {"type", "UInt32"}, {"value", 4000000000u}, {"writable", false}},
      {{"id", "0x1001"}, {"type", "Float32"}, {"value", 0.1}},
      {{"id", "0x1002"}, {"type", "Float64"}, {"value", 2.718281828459045}},
      {{"id", "0x1003"}, {"type", "Int16"}, {"value", -2}},
      {{"id", "0x1004"}, {"type", "Bool"}, {"value", false}},
      {{"id", "0x1005"}, {"type", "Int8"}, {"value", -128}},
      {{"id", "0x1006"}, {"type", "Enum"}, {"value", 65535}},
      {{"id", "0x1007"}, {"type", "Int32"}, {"value", -2147483647}},
      {{"id", "0x1008"}, {"type", "Float32"}, {"value", -1e-30}},
      {{"id", "0x1009"}, {"type", "String"}, {"value", longText}},
      {{"id", "0x100A"}, {"type", "String"}, {"value", longText + "y"}},
      {{"id", "0x100B"}, {"type", "Binary"}, {"value", ""}},
      {{"id", "0x100C"}, {"type", "Binary"}, {"value", "00FF10AB"}},
      {{"id", "0x100D"}, {"type", "UInt8"}, {"value", 0}, {"readable", false}},
      {{"id", "0x1200"}, {"type", "UInt16"}, {"value", 1234}, {"writable", false}},
      {{"id", "0x2000"}, {"type", "String"}, {"value", std::string(242, 'z')}},
      {{"id", "0x2002"}, {"type", "String"}, {"value", ""}},
  });
  json objects = json::array();
  const char* const values[] = {
      "QMX Controls", "QMX-200", "2.4.1",       "https://controls.example",
      "Twin test",    "FC-200",  "Pump station"};
  for (int i = 0; i < 7; ++i) objects.push_back({{"id", i}, {"value", values[i]}});
  objects.push_back({{"id", 0x80}, {"value", "SN 200-000147"}});
  json pending = json::array();
  // Five alarms at two a page make three pages, the last with one alarm. Classes run 0, 1, 2, 0,
  // 1, and alarms 10, 12 and 14 have 0 in place of a second time.
  for (int i = 0; i < 5; ++i) {
    pending.push_back({{"number", 10 + i},
                       {"class", i % 3},
                       {"state", 1 + i % 3},
                       {"time1", "2021-06-01 08:15:00"},
                       {"time2", i % 2 ? json("2021-06-01 08:20:30") : json(0)}});
  }
  return {{"variables", variables},
          {"functions", json::array({{{"id", "0x3000"}, {"durationMs", 600}}})},
          {"identification", {{"perAnswer", 3}, {"objects", objects}}},
          {"clock", "2024-02-29 12:00:00"},
          {"alarms",
           {{"pageSize", 2},
            {"pending", pending},
            {"historical", json::array({{{"number", 5},
                                         {"class", 0},
                                         {"state", 3},
                                         {"time1", "2021-05-30 12:00:00"},
                                         {"time3", "2021-05-30 12:30:00"}}})}}}};
}

// Ranges include both ends. The first starts 8 ids before the first variable and has long
// stretches without any, so ids that do not exist are asked for as well.
const char* const kIds = "0x0FF8-0x1210,0x2000-0x2003,0x3000";

// Both controllers answer every request of the list with the same bytes.
void ExpectSameAnswers(qmxsim::ControllerState base, qmxsim::ControllerState twin) {
  std::vector<Bytes> requests;
  // Ids 7 to 0x7F name no object, so how the controllers treat a missing start object is compared
  // too.
  for (unsigned object = 0; object <= 0x80; ++object) {
    requests.push_back(Frame({0xF7, 0x2B, 0x0E, 0x03, static_cast<std::uint8_t>(object)}));
  }
  // The same 542 ids as kIds spells out; a change to one needs the other.
  std::vector<unsigned> ids;
  for (unsigned id = 0x0FF8; id <= 0x1210; ++id) ids.push_back(id);
  for (unsigned id = 0x2000; id <= 0x2003; ++id) ids.push_back(id);
  ids.push_back(0x3000);
  for (unsigned id : ids) requests.push_back(Read(id));
  // Seven ids a request make 78 requests, the last with the 3 left over. The third list, 0x1006 to
  // 0x100C, holds both long Strings, so the answer to an overflowing list is compared as well.
  for (std::size_t first = 0; first < ids.size(); first += 7) {
    Bytes list = {0xF7, 0x41, 0x04, 0x00};
    for (std::size_t i = first; i < ids.size() && i < first + 7; ++i) {
      list.push_back(static_cast<std::uint8_t>(ids[i] >> 8));
      list.push_back(static_cast<std::uint8_t>(ids[i]));
    }
    requests.push_back(Frame(list));
  }
  for (std::uint8_t list : {0x03, 0x04}) {
    // Runs past the five pending alarms, so requests beyond the end are compared too.
    for (std::uint8_t index = 0; index < 8; ++index) {
      requests.push_back(Frame({0xF7, 0x65, list, 0x00, 0x00, index}));
    }
  }
  for (const Bytes& request : requests) {
    // Both states are this function's own copies, so a change made while answering does not reach
    // the caller. The same time, 0, goes to both, which keeps time out of the comparison.
    qmxsim::Reply expected = qmxsim::HandleRequest(base, request, 0);
    qmxsim::Reply got = qmxsim::HandleRequest(twin, request, 0);
    EXPECT_EQ(got.silent, expected.silent) << qmxcli::BytesHex(request);
    EXPECT_EQ(qmxcli::BytesHex(got.frame), qmxcli::BytesHex(expected.frame))
        << "request " << qmxcli::BytesHex(request);
  }
}

// Time in milliseconds at which the simulator took the first clock request, or -1 when none came;
// the log's stamps are microseconds.
std::int64_t ClockRequestMs(const std::vector<qmxsim::FrameRecord>& log) {
  for (const auto& record : log) {
    if (record.kind == qmxsim::FrameRecord::Kind::Rx && qmxsim::RequestCode(record.bytes) == 0x640B)
      return record.timeUs / 1000;
  }
  return -1;
}

TEST_F(QmxCli, SnapshotOfTheSimulatorPlaysBackTheSameAnswers) {
  const std::string basePath = Scenario("base.json", BaseChanges());
  qmxsim::Scenario base;
  std::string error;
  ASSERT_TRUE(qmxsim::LoadScenarioFile(basePath, &base, &error)) << error;
  ComDir com;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 1, base));

  const std::string site = dir_.File("site.json");
  QmxResult result =
      QmxReal({"--json", "--port", "COM1:115200", "snapshot", "-o", site, "--ids", kIds});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  const json doc = LastJson(result);
  EXPECT_EQ(doc["variables"], 16) << result.out;  // 0x100D is not readable
  EXPECT_EQ(doc["functions"], 1) << result.out;
  EXPECT_GT(doc["singleReads"].get<int>(), 0) << "the list the long Strings overflow";
  EXPECT_NE(result.err.find("% ("), std::string::npos) << "progress: " << result.err;
  // The bulk read went by list requests.
  EXPECT_GE(sim.RequestCount(0x4104), (0x1210u - 0x0FF8u) / 31);

  qmxsim::Scenario twin;
  ASSERT_TRUE(qmxsim::LoadScenarioFile(site, &twin, &error)) << error << ReadWholeFile(site);
  // The file must carry a clock time of its own; one taken from the host would differ at each
  // playback.
  EXPECT_FALSE(twin.clockFromHost);
  ExpectSameAnswers(base.controller, twin.controller);

  // The twin's clock starts where the controller's stood when it was read.
  const std::int64_t readMs = ClockRequestMs(sim.FrameLog());
  ASSERT_GE(readMs, 0);
  // The simulator's clock keeps running, so it is worked out for the moment of the request, not
  // for now; a difference of 1 either way is let through.
  const std::int64_t stood = qmxsim::ClockNow(sim.Snapshot(), readMs);
  EXPECT_LE(std::llabs(static_cast<long long>(twin.controller.clockBase) - stood), 1);
  sim.Stop();

  // qmx plays the snapshot as its built-in controller.
  QmxResult read = QmxReal({"--json", "--sim", "--scenario", site, "read", "0x1002"});
  ASSERT_EQ(read.exitCode, 0) << Describe(read);
  // The read prints six significant digits. An unrounded 2.718281828 would fail: it is about
  // 1.8e-6 off, and EXPECT_FLOAT_EQ allows 4 float steps, here just under 1e-6.
  EXPECT_FLOAT_EQ(LastJson(read)["values"][0]["value"].get<double>(), 2.71828) << read.out;
}

TEST_F(QmxCli, SnapshotTakesAListAnswerThatFillsAWholeFrame) {
  // 0x2000 and 0x2001 answer in one list of exactly 256 bytes, whose trace
  // line the library's log ring cuts short.
  const std::string basePath = Scenario("base.json", BaseChanges());
  qmxsim::Scenario base;
  std::string error;
  ASSERT_TRUE(qmxsim::LoadScenarioFile(basePath, &base, &error)) << error;
  ComDir com;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 1, base));
  const std::string site = dir_.File("site.json");
  QmxResult result =
      QmxReal({"--port", "COM1:115200", "snapshot", "-o", site, "--ids", "0x2000-0x2001"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  // The 242-character String leaves 14 bytes of the 256 for everything else in the frame. Without
  // such a frame the test would prove nothing about the limit, hence this search.
  bool full = false;
  for (const auto& record : sim.FrameLog()) {
    full = full || (record.kind == qmxsim::FrameRecord::Kind::Tx && record.bytes.size() == 256);
  }
  EXPECT_TRUE(full) << "no 256-byte list answer: the test's String needs another length";
  const json written = json::parse(ReadWholeFile(site));
  // 0x2001 was asked for but is not in the scenario, so only 0x2000 is written.
  ASSERT_EQ(written["variables"].size(), 1u) << written.dump();
  EXPECT_EQ(written["variables"][0]["value"], std::string(242, 'z'));
}

TEST_F(QmxCli, SnapshotProbeWritesMarksReadOnlyVariablesAndChangesNothing) {
  const std::string basePath = Scenario("base.json", BaseChanges());
  qmxsim::Scenario base;
  std::string error;
  ASSERT_TRUE(qmxsim::LoadScenarioFile(basePath, &base, &error)) << error;
  ComDir com;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 1, base));
  const auto before = sim.Snapshot().variables;

  const std::string site = dir_.File("site.json");
  const std::string idsFile = dir_.File("ids.txt");
  // Spaces, commas and line ends all separate entries, # starts a comment, and blank lines are
  // skipped. 0x100D cannot be read, and 0x100E and 0x100F do not exist.
  WriteWholeFile(idsFile,
                 "# the block and one more\n0x1000-0x1007 0x1008-0x100C,0x100D-0x100F\n\n"
                 "0x1200  # read-only\n");
  QmxResult result = QmxReal(
      {"--port", "COM1:115200", "snapshot", "-o", site, "--ids-file", idsFile, "--probe-writes"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  // It says so before it starts.
  const std::size_t said = result.err.find("--probe-writes");
  ASSERT_NE(said, std::string::npos) << result.err;
  EXPECT_LT(said, result.err.find("snapshot: 0%")) << result.err;

  std::vector<std::string> readOnly;
  const json written = json::parse(ReadWholeFile(site));
  for (const json& variable : written["variables"]) {
    if (variable.value("writable", true) == false) readOnly.push_back(variable["id"]);
  }
  EXPECT_EQ(readOnly, (std::vector<std::string>{"0x1000", "0x1200"})) << result.err;
  // Every value written back is the one it had.
  EXPECT_GE(sim.RequestCount(0x4201), 14u);
  const auto after = sim.Snapshot().variables;
  // Goes over every variable, also those outside the id file such as 0x2000; at() throws if one is
  // gone.
  for (const auto& [id, variable] : before) {
    EXPECT_EQ(after.at(id).value, variable.value) << std::hex << id;
  }
}

TEST_F(QmxCli, HelpListsSnapshotAndSniff) {
  QmxResult help = RunQmx({"--help"});
  ASSERT_EQ(help.exitCode, 0) << Describe(help);
  for (const char* text : {"snapshot", "sniff"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  QmxResult snapshot = RunQmx({"snapshot", "--help"});
  for (const char* text : {"--ids", "--ids-file", "--probe-writes", "-o"}) {
    EXPECT_NE(snapshot.out.find(text), std::string::npos) << text << snapshot.out;
  }
  QmxResult sniff = RunQmx({"sniff", "--help"});
  for (const char* text : {"--raw", "--save", "read only"}) {
    EXPECT_NE(sniff.out.find(text), std::string::npos) << text << sniff.out;
  }
}

TEST_F(QmxCli, SnapshotRefusesBadIdRanges) {
  const std::vector<std::vector<std::string>> cases = {
      {"snapshot", "--ids", "0x1000"},                                    // no output file
      {"snapshot", "-o", dir_.File("x.json"), "--ids", "0x2000-0x1000"},  // backwards
      {"snapshot", "-o", dir_.File("x.json"), "--ids", "0x10000"},        // beyond 16 bits
      {"snapshot", "-o", dir_.File("x.json"), "--ids", "ten"},
  };
  for (const auto& args : cases) {
    QmxResult result = Qmx(args);
    // Exit code 2 stands for wrong usage; sniff, by contrast, gives 1 when the arguments are fine
    // but the device is not there.
    EXPECT_EQ(result.exitCode, 2) << Describe(result);
  }
}

}  // namespace
}  // namespace qmxtest
