// Scenario files: the built-in controller, the example file, and refusals.
#include "sim_scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim_values.h"

namespace {

// The comparison is byte for byte, so a differing space or final newline fails too. ASSERT ends
// the test on a missing file, which would otherwise show up only as a text difference.
TEST(SimScenario, ExampleFileIsTheBuiltInScenario) {
  std::ifstream in(std::string(QMX_SOURCE_DIR) + "/sim/scenarios/default.json");
  ASSERT_TRUE(in) << "sim/scenarios/default.json missing";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), qmxsim::DefaultScenarioJson());
}

TEST(SimScenario, BuiltInControllerHasEveryType) {
  qmxsim::Scenario s = qmxsim::DefaultScenario();
  EXPECT_EQ(s.controller.address, 247);
  EXPECT_EQ(s.controller.baud, 115200u);
  EXPECT_TRUE(s.clockFromHost);
  // The set folds variables of one type together, so the loop asks for at least one variable of
  // each type number from 1 to 13 and names a missing one in the failure.
  std::set<int> types;
  for (const auto& [id, v] : s.controller.variables) types.insert(v.type);
  for (int t = 1; t <= 13; ++t) EXPECT_TRUE(types.count(t)) << qmxsim::TypeName(t);
  EXPECT_EQ(s.controller.functions.size(), 2u);
  EXPECT_EQ(s.controller.pending.size(), 2u);
  EXPECT_EQ(s.controller.pending[0].time1, 1622535300u);  // 2021-06-01 08:15:00
}

// The text mixes number forms: the address is the string "0x10", one id is the plain number 16,
// another is "0x20", and the value is the decimal string "-7". The checks expect plain integers
// from each form.
TEST(SimScenario, ReadsEveryKind) {
  const char* text = R"({
    "address": "0x10", "baud": 38400, "clock": "2024-02-29 12:00:00", "checkHostBaud": false,
    "identification": {"perAnswer": 2, "objects": [{"id": 0, "value": "V"}]},
    "variables": [{"id": 16, "type": 6, "value": "-7", "writable": false,
                   "live": {"kind": "counter", "periodMs": 50, "step": 2}}],
    "functions": [{"id": "0x20", "durationMs": 10, "stageMs": {"3": 99}}],
    "alarms": {"pageSize": 3, "historical": [{"number": 1, "time3": 12345}]},
    "files": {"busyPolls": 3, "busyCode": 4, "saveDir": "/tmp/x"},
    "tunnel": {"bootMs": 250},
    "faults": {"seed": 9, "pace": true, "rules": [
      {"action": "exception", "requestCode": "0x4101", "id": "0x10", "exception": 2, "count": 1},
      {"action": "split", "everyNth": 2, "pieces": 3, "pauseMs": 5}]}
  })";
  qmxsim::Scenario s;
  std::string error;
  ASSERT_TRUE(qmxsim::ParseScenario(text, &s, &error)) << error;
  const auto& c = s.controller;
  EXPECT_EQ(c.address, 0x10);
  EXPECT_EQ(c.baud, 38400u);
  EXPECT_FALSE(s.clockFromHost);
  // 2024-02-29 00:00:00 is 1709164800 in UTC, and twelve hours add 43200, which gives 1709208000.
  // A time given in the file also turns clockFromHost off.
  EXPECT_EQ(c.clockBase, 1709208000u);
  EXPECT_FALSE(s.checkHostBaud);
  EXPECT_EQ(c.identPerAnswer, 2);
  // -7 in 32-bit two's complement is 0xFFFFFFF9, held low byte first.
  EXPECT_EQ(c.variables.at(16).value, (qmxsim::Bytes{0xF9, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(c.variables.at(16).writable);
  EXPECT_EQ(c.variables.at(16).live.kind, qmxsim::LiveBehaviour::Kind::Counter);
  // The text lists 0x20 only under "functions", yet it must turn up among the variables as well,
  // with the function type.
  EXPECT_EQ(c.variables.at(0x20).type, qmxsim::kFunction);
  // JSON object keys are strings, so the stage "3" has to be converted to the integer key 3.
  EXPECT_EQ(c.functions.at(0x20).stageMs.at(3), 99);
  EXPECT_EQ(c.alarmPageSize, 3);
  EXPECT_EQ(c.historical.at(0).time3, 12345u);
  EXPECT_EQ(c.busyPolls, 3);
  EXPECT_EQ(c.busyCode, 4);
  EXPECT_EQ(c.unitBootMs, 250);
  EXPECT_EQ(s.faultSeed, 9u);
  EXPECT_TRUE(s.pace);
  // ASSERT rather than EXPECT, because the lines after it index both rules.
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].requestCode, 0x4101);
  EXPECT_EQ(s.faults[0].id, 0x10);
  EXPECT_EQ(s.faults[1].action, qmxsim::FaultRule::Action::Split);
  EXPECT_EQ(s.faults[1].pieces, 3);
}

TEST(SimScenario, ReadsTheLineSection) {
  qmxsim::Scenario plain = qmxsim::DefaultScenario();
  EXPECT_FALSE(plain.line.echo);
  EXPECT_FALSE(plain.line.usb());
  EXPECT_EQ(plain.line.usbChunk, 64);
  EXPECT_TRUE(plain.line.dropouts.empty());

  const char* text = R"({"line": {"echo": true, "usbLatencyMs": 16, "usbChunk": "0x40",
    "dropouts": [{"atMs": 5000, "downMs": 2000, "port": 4},
                 {"afterRequests": 10}]}})";
  qmxsim::Scenario s;
  std::string error;
  ASSERT_TRUE(qmxsim::ParseScenario(text, &s, &error)) << error;
  EXPECT_TRUE(s.line.echo);
  EXPECT_EQ(s.line.usbLatencyMs, 16);
  EXPECT_EQ(s.line.usbChunk, 64);
  ASSERT_EQ(s.line.dropouts.size(), 2u);
  EXPECT_EQ(s.line.dropouts[0].atMs, 5000);
  // -1 marks a trigger the entry does not give. The first dropout goes by time and the second by a
  // count of requests, so each leaves the other's field at -1.
  EXPECT_EQ(s.line.dropouts[0].afterRequests, -1);
  EXPECT_EQ(s.line.dropouts[0].downMs, 2000);
  EXPECT_EQ(s.line.dropouts[0].port, 4u);
  EXPECT_EQ(s.line.dropouts[1].atMs, -1);
  EXPECT_EQ(s.line.dropouts[1].afterRequests, 10);
  EXPECT_EQ(s.line.dropouts[1].downMs, 1000);  // default
  EXPECT_EQ(s.line.dropouts[1].port, 0u);      // back under the same name
  EXPECT_FALSE(s.line.dropouts[1].done);
}

TEST(SimScenario, RefusesWhatItCannotUse) {
  // Each text is well-formed JSON with one kind of mistake, except the last, which is no JSON at
  // all. The mistakes cover wrong JSON types (echo as 1), values out of range (port 256), unknown
  // names (usbLatency for usbLatencyMs), an id used twice, a sine on a String, an odd number of
  // hex digits, and a dropout with no trigger.
  const char* bad[] = {
      "[1, 2]",
      "{\"address\": 300}",
      "{\"variables\": [{\"id\": 1, \"type\": \"Int7\"}]}",
      "{\"variables\": [{\"id\": 1, \"type\": \"Int8\"}, {\"id\": 1, \"type\": \"Int8\"}]}",
      "{\"variables\": [{\"id\": 1, \"type\": \"String\", \"live\": {\"kind\": \"sine\"}}]}",
      "{\"variables\": [{\"id\": 1, \"type\": \"Binary\", \"value\": \"ABC\"}]}",
      "{\"variables\": [{\"id\": 1, \"type\": \"UInt8\", \"value\": \"many\"}]}",
      "{\"faults\": {\"rules\": [{\"action\": \"explode\"}]}}",
      "{\"clock\": \"yesterday\"}",
      "{\"alarms\": {\"pageSize\": 9}}",
      "{\"line\": {\"echo\": 1}}",
      "{\"line\": {\"usbLatency\": 16}}",
      "{\"line\": {\"usbLatencyMs\": -1}}",
      "{\"line\": {\"usbChunk\": 0}}",
      "{\"line\": {\"dropouts\": [{\"downMs\": 100}]}}",
      "{\"line\": {\"dropouts\": [{\"atMs\": 0, \"downMs\": 0}]}}",
      "{\"line\": {\"dropouts\": [{\"atMs\": 0, \"port\": 256}]}}",
      "{\"line\": {\"dropouts\": [{\"at\": 0}]}}",
      "{\"line\": true}",
      "not json",
  };
  for (const char* text : bad) {
    // Scenario and error are new for each text, so a message left by an earlier refusal cannot
    // satisfy the check for this one.
    qmxsim::Scenario s;
    std::string error;
    EXPECT_FALSE(qmxsim::ParseScenario(text, &s, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  qmxsim::Scenario s;
  EXPECT_FALSE(qmxsim::LoadScenarioFile("/nonexistent/scenario.json", &s, &error));
}

TEST(SimValues, TextAndNumberForms) {
  using qmxsim::Bytes;
  EXPECT_EQ(qmxsim::EncodeText(qmxsim::kUInt16, "0x1234"), (Bytes{0x34, 0x12}));
  // -2 in one byte is 256 - 2 = 254, which is 0xFE.
  EXPECT_EQ(qmxsim::EncodeText(qmxsim::kInt8, "-2"), (Bytes{0xFE}));
  EXPECT_EQ(qmxsim::EncodeText(qmxsim::kBool, "TRUE"), (Bytes{1}));
  EXPECT_EQ(qmxsim::EncodeText(qmxsim::kBinary, "0a1B"), (Bytes{0x0A, 0x1B}));
  EXPECT_FALSE(qmxsim::EncodeText(qmxsim::kString, std::string(256, 'x')).has_value());
  // Leading digits are not enough: the whole text must be a number, so this is refused and not
  // read as 12.
  EXPECT_FALSE(qmxsim::EncodeText(qmxsim::kInt16, "12abc").has_value());
  EXPECT_EQ(qmxsim::EncodeNumber(qmxsim::kUInt8, 257), (Bytes{1}));  // counters wrap
  EXPECT_EQ(qmxsim::EncodeNumber(qmxsim::kInt16, -1), (Bytes{0xFF, 0xFF}));
  // The sign must survive: 0xFFFF read as unsigned would give 65535.
  EXPECT_EQ(qmxsim::DecodeNumber(qmxsim::kInt16, {0xFF, 0xFF}), -1);
  // 1.25 has an exact binary form, so the text comes back without rounding digits.
  EXPECT_EQ(qmxsim::FormatValue(qmxsim::kFloat32, qmxsim::EncodeNumber(qmxsim::kFloat32, 1.25)),
            "1.25");
  EXPECT_EQ(qmxsim::FormatValue(qmxsim::kBinary, {0x00, 0xFF, 0x10}), "00FF10");
  EXPECT_EQ(qmxsim::TypeFromName("float64"), qmxsim::kFloat64);
  // A type may also be given by its number as text. 14 lies just past the highest type, 13, and
  // yields 0, the result for an unknown type.
  EXPECT_EQ(qmxsim::TypeFromName("12"), qmxsim::kBinary);
  EXPECT_EQ(qmxsim::TypeFromName("14"), 0);
}

}  // namespace
