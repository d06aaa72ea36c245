// The library behind the adapters found in the field, against the simulator:
// a two-wire RS-485 line that hands every request back before its answer,
// with and without "Local Echo", and a USB-serial adapter that delivers the
// answer late and in chunks. A tour of the library's work (identification,
// reads, refused reads and writes, writes, clock, alarms, a bulk read,
// supervision, a direct and a tunnelled firmware transfer) must give every
// value right: an echo taken for an answer shows as a refused request that
// seems to succeed, or as a value that is not the controller's.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "job_watch.h"
#include "log_lines.h"
#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"

namespace {

using qmxtest::CountContaining;

constexpr const char* kSuggestEcho = "set \"Local Echo\" to 1";
constexpr const char* kSuggestNoEcho = "set \"Local Echo\" to 0";

// The time-outs doc/field-notes.md recommends behind a USB adapter.
constexpr const char* kUsbMaxResponseTimeout = "100";
constexpr const char* kUsbLongResponseTimeout = "2000";

struct AdapterCase {
  const char* name;
  bool echo;
  int usbLatencyMs;
  const char* localEcho;
  const char* maxResponseTimeout;
  const char* longResponseTimeout;
  int echoSuggestions;  // WRN lines suggesting "Local Echo" 1
  // A slave that frames by silence and drops requests that come too soon.
  bool strict = false;
  std::uint32_t baud = 115200;
};

void PrintTo(const AdapterCase& c, std::ostream* out) {
  *out << c.name;
}

const AdapterCase kAdapters[] = {
    {"EchoWithLocalEcho", true, 0, "1", "200", "2000", 0},
    {"EchoWithoutLocalEcho", true, 0, "0", "200", "2000", 1},
    {"Usb16ms", false, 16, "0", kUsbMaxResponseTimeout, kUsbLongResponseTimeout, 0},
    {"Usb16msWithEchoAndLocalEcho", true, 16, "1", kUsbMaxResponseTimeout, kUsbLongResponseTimeout,
     0},
    {"StrictAt115200", false, 0, "0", "200", "2000", 0, true, 115200},
    {"StrictAt9600", false, 0, "0", "400", "3000", 0, true, 9600},
};

std::uint16_t LastError() {
  std::uint16_t status = 0;
  QMX_GetLastError(&status);
  return status;
}

std::map<std::string, std::uint64_t> Statistics() {
  char text[1024];
  QMX_GetLinkStatistics(text, sizeof text);
  std::map<std::string, std::uint64_t> values;
  std::string all = text;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos)
      values[pair.substr(0, equals)] = std::stoull(pair.substr(equals + 1));
    at = end + 1;
  }
  return values;
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return out;
}

// The plain values of the built-in scenario, read one by one.
const std::uint16_t kPlainIds[] = {0x1100, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105,
                                   0x1106, 0x1107, 0x1108, 0x1109, 0x110A, 0x110B};

class RealAdapter : public ::testing::TestWithParam<AdapterCase> {
 protected:
  void SetUp() override {
    const AdapterCase& c = GetParam();
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Max Response Timeout", c.maxResponseTimeout);
    QMX_SetIniVar("Long Response Timeout", c.longResponseTimeout);
    QMX_SetIniVar("Poll Period", "0");
    QMX_SetIniVar("Local Echo", c.localEcho);
    qmxsim::Scenario scenario = qmxsim::DefaultScenario();
    scenario.pace = true;  // bytes at wire speed, answers after the request's wire time
    scenario.line.echo = c.echo;
    scenario.line.usbLatencyMs = c.usbLatencyMs;
    scenario.line.usbChunk = 64;
    scenario.line.strict = c.strict;
    scenario.controller.baud = c.baud;
    ASSERT_TRUE(sim.Start(com.path(), 3, scenario)) << sim.Error();
    const std::string port = "COM3:" + std::to_string(c.baud) + ",E,8,1";
    ASSERT_EQ(QMX_Open(port.c_str()), 1);
  }
  void TearDown() override { QMX_Terminate(); }

  // The log ring holds 128 lines: each step's lines are kept as it goes.
  void KeepLog() {
    for (std::string& line : qmxtest::DrainLog()) log.push_back(std::move(line));
  }

  // What the table (or a read) says of a variable, against the controller.
  void ExpectControllerValue(std::uint16_t id, const std::string& text, const char* step) {
    const qmxsim::Variable variable = *sim.FindVariable(id);
    if (variable.type == 8 || variable.type == 9) {
      EXPECT_NEAR(ConvertToDouble(text.c_str()), *sim.Number(id), 1e-5)
          << step << " " << std::hex << id;
    } else {
      EXPECT_EQ(text, *sim.Text(id)) << step << " " << std::hex << id;
    }
  }

  bool FollowJob(int timeoutMs = 30000) {
    auto seen = qmxtest::RecordJob(
        [](const qmxtest::JobSample& s) { return s.state >= 1 && s.state <= 3; }, timeoutMs, 2);
    const bool complete = !seen.empty() && seen.back().state == 1;
    EXPECT_TRUE(qmxtest::WaitForJobState(0, 5000));
    return complete;
  }

  void Tour();

  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxtest::TempDir temp;
  qmxtest::TempDir source;
  qmxsim::Simulator sim;
  std::vector<std::string> log;
};

void RealAdapter::Tour() {
  // Identification: every object of the controller.
  char ident[4096] = {};
  ASSERT_EQ(QMX_ReadDeviceId(ident), 1) << LastError();
  for (const qmxsim::IdentObject& object : sim.Snapshot().identification) {
    char item[128];
    std::snprintf(item, sizeof item, "0x%02X;%s", object.id, object.value.c_str());
    EXPECT_NE(std::string(ident).find(item), std::string::npos) << item << " in " << ident;
  }
  KeepLog();

  // Reads, and reads the controller refuses (an echo would read as a value).
  for (std::uint16_t id : kPlainIds) {
    char text[600] = {};
    std::uint16_t type = 0;
    ASSERT_EQ(QMX_ReadValue(id, &type, text), 1) << std::hex << id << " " << LastError();
    EXPECT_EQ(type, sim.FindVariable(id)->type) << std::hex << id;
    ExpectControllerValue(id, text, "read");
  }
  for (std::uint16_t id : {0x1201, 0x7777}) {
    char text[600] = "untouched";
    std::uint16_t type = 0;
    EXPECT_EQ(QMX_ReadValue(id, &type, text), 0) << std::hex << id;
    EXPECT_EQ(LastError(), 0x8002) << std::hex << id;
  }
  KeepLog();

  // Writes; a refused write must not pass for done.
  ASSERT_EQ(QMX_WriteValue(0x1104, 5, "301"), 1) << LastError();
  EXPECT_EQ(sim.Number(0x1104), 301);
  ASSERT_EQ(QMX_WriteValue(0x1105, 6, "-123456"), 1) << LastError();
  EXPECT_EQ(sim.Number(0x1105), -123456);
  EXPECT_EQ(QMX_WriteValue(0x1200, 5, "7"), 0);  // read-only
  EXPECT_EQ(LastError(), 0x8004);
  EXPECT_EQ(sim.Number(0x1200), 1234);
  EXPECT_EQ(QMX_WriteValue(0x1104, 4, "5"), 0);  // of another type
  EXPECT_EQ(LastError(), 0x8003);
  EXPECT_EQ(sim.Number(0x1104), 301);
  KeepLog();

  // A function: its start (0x4401) and the polls of its state to the end.
  ASSERT_EQ(QMX_WriteValue(0x3001, 13, "1"), 1) << LastError();
  EXPECT_TRUE(qmxtest::WaitForJobState(0, 5000));
  EXPECT_EQ(sim.FunctionStages(0x3001), (std::vector<std::uint8_t>{1}));
  KeepLog();

  // Clock and alarms; an acknowledgement is answered by its own bytes, so
  // only the order on the line tells the echo from the answer.
  ASSERT_EQ(QMX_WriteDateTime("2024-02-29 12:00:00"), 1) << LastError();
  char clock[32] = {};
  ASSERT_EQ(QMX_ReadDateTime(clock), 1) << LastError();
  EXPECT_EQ(std::string(clock).substr(0, 18), "2024-02-29 12:00:0") << clock;
  ASSERT_EQ(QMX_AcknowledgePendingAlarm(42), 1) << LastError();
  EXPECT_EQ(QMX_AcknowledgePendingAlarm(99), 0);  // no such alarm
  EXPECT_EQ(LastError(), 0x8002);
  char alarms[82 * 16] = {};
  ASSERT_EQ(QMX_ReadPendingAlarmList(alarms), 1) << LastError();
  EXPECT_NE(std::string(alarms).find("42;Ack'ed;"), std::string::npos) << alarms;
  EXPECT_NE(std::string(alarms).find("17;Ack'ed;"), std::string::npos) << alarms;
  KeepLog();

  // A bulk read of the whole table after the controller's values changed.
  QMX_SetVarValue(0, 0, "", 0);
  for (std::uint16_t id : kPlainIds) {
    const std::uint16_t type = sim.FindVariable(id)->type;
    ASSERT_EQ(QMX_SetVarValue(id, type, "0", type == 11 ? 64 : 0), 1);
  }
  sim.SetNumber(0x1103, -2222);
  sim.SetNumber(0x1107, 6.5);
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_TRUE(FollowJob());
  EXPECT_EQ(QMX_GetTransferErrorCount(), 0);
  for (std::uint16_t id : kPlainIds) {
    char text[600] = {};
    std::uint16_t type = 0;
    ASSERT_EQ(QMX_GetVarValue(id, &type, text), 1);
    ExpectControllerValue(id, text, "bulk read");
  }
  KeepLog();

  // Supervision follows a value the controller changes.
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104|0x1109"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  sim.SetNumber(0x1104, 777);
  std::string seen;
  for (int waited = 0; waited < 5000 && seen != "777"; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    char text[600] = {};
    std::uint16_t type = 0;
    QMX_GetVarValue(0x1104, &type, text);
    seen = text;
  }
  EXPECT_EQ(seen, "777");
  EXPECT_EQ(QMX_SuspendSupervisionCommunication(), 1);
  EXPECT_TRUE(qmxtest::WaitForJobState(0, 5000));
  QMX_SetIniVar("Enable Log", "1");
  KeepLog();

  // A data set of two channels, until a record with the controller's values.
  sim.SetNumber(0x1104, 302);
  sim.SetNumber(0x1107, -2.5);
  ASSERT_EQ(QMX_ReadDataSet("0x1104|0x1107", 0x1000), 1) << LastError();
  bool record = false;
  for (int waited = 0; waited < 5000 && !record; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    float values[8] = {};
    while (QMX_GetDataSet(values) == 1) record = record || (values[0] == 302 && values[1] == -2.5f);
  }
  EXPECT_TRUE(record);
  EXPECT_EQ(QMX_AbortFileTransfer(), 1);
  EXPECT_TRUE(qmxtest::WaitForJobState(0, 5000));
  QMX_SetIniVar("Enable Log", "1");
  KeepLog();

  // Firmware: a raw image directly and one through the tunnel; the direct
  // transfer's file control is answered by its own bytes as well.
  sim.ClearReceivedFiles();
  const std::string direct = Pattern(700, 1);
  const std::string tunnelled = Pattern(300, 2);
  const std::string directPath = source.File("image.bin");
  const std::string tunnelPath = source.File("unit.bin");
  qmxtest::WriteWholeFile(directPath, direct);
  qmxtest::WriteWholeFile(tunnelPath, tunnelled);
  ASSERT_EQ(QMX_DownloadFirmware(directPath.c_str(), 0, "", "", 3), 1);
  EXPECT_TRUE(FollowJob());
  KeepLog();
  ASSERT_EQ(QMX_DownloadFirmware(tunnelPath.c_str(), 0, "", "", 4), 1);
  EXPECT_TRUE(FollowJob());
  KeepLog();
  const auto files = sim.ReceivedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].complete);
  EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), direct);
  EXPECT_TRUE(files[1].complete);
  EXPECT_EQ(std::string(files[1].data.begin(), files[1].data.end()), tunnelled);
}

TEST_P(RealAdapter, TourGivesEveryValueRight) {
  const AdapterCase& c = GetParam();
  QMX_ResetLinkStatistics();
  Tour();
  KeepLog();
  const auto stats = Statistics();
  if (c.echo) {
    // Every answered attempt had its echo dropped first, and no attempt more than one.
    EXPECT_GE(stats.at("echoes"), stats.at("answers"));
    EXPECT_LE(stats.at("echoes"), stats.at("attempts"));
  } else {
    EXPECT_EQ(stats.at("echoes"), 0u);
  }
  EXPECT_GT(stats.at("answers"), 30u);
  // A slave that frames by silence took every request (none came too soon).
  EXPECT_EQ(sim.StrictDrops(), 0u);
  EXPECT_EQ(CountContaining(log, kSuggestEcho), c.echoSuggestions);
  EXPECT_EQ(CountContaining(log, kSuggestNoEcho), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapters, RealAdapter, ::testing::ValuesIn(kAdapters),
                         [](const auto& info) { return std::string(info.param.name); });

// "Local Echo" set on a line that does not echo: the answers still come, and
// the log says once that the setting does not fit the line.
class WrongLocalEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Temp Directory", logs.File("temp").c_str());
    QMX_SetIniVar("Max Response Timeout", "100");
    QMX_SetIniVar("Poll Period", "0");
    QMX_SetIniVar("Local Echo", "1");
    ASSERT_TRUE(sim.Start(com.path(), 3)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
  }
  void TearDown() override { QMX_Terminate(); }
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxsim::Simulator sim;
};

TEST_F(WrongLocalEcho, ReadsStillWorkAndTheLogSaysSoOnce) {
  for (int round = 0; round < 5; ++round) {
    char text[600] = {};
    std::uint16_t type = 0;
    ASSERT_EQ(QMX_ReadValue(0x1104, &type, text), 1) << LastError();
    EXPECT_STREQ(text, "300");
  }
  const auto lines = qmxtest::DrainLog();
  EXPECT_EQ(CountContaining(lines, kSuggestNoEcho), 1);
  EXPECT_EQ(Statistics().at("echoes"), 0u);
}

// The echo is known from the first exchange on; after a reopen of the same
// port the library says it again once.
TEST(LocalEchoWarning, OncePerOpening) {
  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  QMX_SetIniVar("Log Directory", logs.path().c_str());
  QMX_SetIniVar("Temp Directory", logs.File("temp").c_str());
  QMX_SetIniVar("Max Response Timeout", "100");
  QMX_SetIniVar("Poll Period", "0");
  qmxsim::Scenario scenario = qmxsim::DefaultScenario();
  scenario.line.echo = true;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(com.path(), 3, scenario)) << sim.Error();
  std::vector<std::string> lines;
  for (int opening = 0; opening < 2; ++opening) {
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
    for (int round = 0; round < 3; ++round) {
      char text[600] = {};
      std::uint16_t type = 0;
      ASSERT_EQ(QMX_ReadValue(0x1104, &type, text), 1) << LastError();
      EXPECT_STREQ(text, "300");
    }
    QMX_Close();
    for (std::string& line : qmxtest::DrainLog()) lines.push_back(std::move(line));
  }
  EXPECT_EQ(CountContaining(lines, kSuggestEcho), 2);
  EXPECT_EQ(CountContaining(lines, "COM3: the request came back before its answer"), 2);
  QMX_Terminate();
}

}  // namespace
