// The gateway's own parts without a controller: the map's checks, values
// into registers and back in every order, --make-map's packing, the answers
// byte for byte against a cache and a backend of the test's, and the TCP
// server with clients that send garbage or stall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cache.h"
#include "gateway/map.h"
#include "gateway/server.h"
#include "qmxlib.h"
#include "values/value_check.h"

namespace {

using namespace qmxgateway;
using Bytes = std::vector<std::uint8_t>;

// The map most tests here share, and their requests depend on its addresses. Holding registers 0,
// 1..2, 3 and 4..7 are taken and 8 is the first hole; the UInt32 fills input 0..1. The alarm block
// takes 2 registers plus 10 for each slot, so input 100..121. The position in the list matters
// too, as problems are named by index.
const char* const kMap = R"({
  "unit": 1,
  "alarms": {"address": 100, "slots": 2},
  "variables": [
    {"id": "0x1100", "type": "Bool", "table": "coil", "address": 0},
    {"id": "0x1200", "type": "Bool", "table": "discrete", "address": 0},
    {"id": "0x1104", "name": "Setpoint", "type": "UInt16", "table": "holding", "address": 0},
    {"id": "0x1107", "type": "Float32", "table": "holding", "address": 1},
    {"id": "0x1101", "type": "Int8", "table": "holding", "address": 3},
    {"id": "0x110A", "type": "String", "table": "holding", "address": 4, "registers": 4},
    {"id": "0x1000", "type": "UInt32", "table": "input", "address": 0}
  ]
})";

// Turns the parser's exception into text so that tests can search it; an empty result means the
// map was accepted.
std::string Problems(const std::string& text) {
  try {
    ParseMap(text);
  } catch (const MapError& error) {
    return error.what();
  }
  return "";
}

// Each row holds one or more entries that are wrapped into a minimal map, and the message must
// contain the given text. Two rows rest on arithmetic: a Float64 at 65534 needs four registers and
// would end at 65537, and an Int32 at 0 covers 0..1 and so meets the UInt16 at 1.
TEST(GatewayMap, ProblemsNameTheEntry) {
  struct Case {
    const char* variables;
    const char* problem;
  } cases[] = {
      {R"({"id": "0x1104", "type": "UInt16", "table": "coil", "address": 0})",
       "variables[0] (0x1104): a UInt16 does not fit the coil table"},
      {R"({"id": "0x1100", "type": "Bool", "table": "holding", "address": 0})",
       "variables[0] (0x1100): a Bool does not fit the holding table"},
      {R"({"id": "0x3000", "type": "Function", "table": "holding", "address": 0})",
       "variables[0] (0x3000): a Function has no value to map"},
      {R"({"id": "0x110A", "type": "String", "table": "holding", "address": 0})",
       "variables[0] (0x110A): a String needs \"registers\" 1..123"},
      {R"({"id": "0x1108", "type": "Float64", "table": "input", "address": 65534})",
       "variables[0] (0x1108): runs past address 65535"},
      {R"({"id": "0x1108", "type": "Float64", "table": "input", "address": 0, "registers": 2})",
       "variables[0] (0x1108): a Float64 takes 4 registers"},
      {R"({"id": "0x1104", "type": "UInt17", "table": "input", "address": 0})",
       "variables[0] (0x1104): \"type\" is one of"},
      {R"({"id": "0x1104", "type": "UInt16", "table": "input", "adress": 0})",
       "variables[0] (0x1104): unknown key \"adress\""},
      {R"({"id": 70000, "type": "UInt16", "table": "input", "address": 0})",
       "variables[0]: \"id\" 0..0xFFFF is needed"},
      {R"({"id": "0x1104", "name": "Setpoint", "type": "UInt16", "table": "input", "address": 1},
          {"id": "0x1105", "type": "Int32", "table": "input", "address": 0})",
       "variables[0] (0x1104 \"Setpoint\") at input 1 overlaps variables[1] (0x1105) at input "
       "0..1"},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"variables": [)") + c.variables + "]}";
    EXPECT_NE(Problems(text).find(c.problem), std::string::npos)
        << c.variables << "\n got: " << Problems(text);
  }
  // The alarm block counts among the input registers.
  EXPECT_NE(Problems(R"({"alarms": {"address": 10, "slots": 1}, "variables": [
                {"id": "0x1000", "type": "UInt32", "table": "input", "address": 21}]})")
                .find("overlaps alarms at input 10..21"),
            std::string::npos);
  // Every problem is listed, not only the first.
  std::string two = Problems(R"({"variables": [
      {"id": 1, "type": "UInt16", "table": "coil", "address": 0},
      {"id": 2, "type": "Bool", "table": "input", "address": 0}]})");
  // Both entries have a table that does not fit their type, and one exception must carry both
  // complaints.
  EXPECT_NE(two.find("variables[0]"), std::string::npos) << two;
  EXPECT_NE(two.find("variables[1]"), std::string::npos) << two;
  // The shared map must be free of problems, or the fixture below could not be built.
  EXPECT_EQ(Problems(kMap), "");
}

TEST(GatewayMap, ControllerCheckNamesUnknownIdsAndOtherTypes) {
  Map map = ParseMap(kMap);
  // The callback stands in for asking the controller about one id. It gives back a type and an
  // empty reason, or a reason why the variable can't be read.
  auto problems = CheckAgainstController(map, [&](std::uint16_t id) {
    if (id == 0x1107) return ControllerVariable{QMX_TYPE_UINT32, ""};
    if (id == 0x1000) return ControllerVariable{0, "exception 2, illegal data address (0x8002)"};
    // Ids not singled out above answer with the type the map gives them, so they must cause no
    // problem.
    for (const Entry& entry : map.entries) {
      if (entry.id == id) return ControllerVariable{entry.type, ""};
    }
    return ControllerVariable{};
  });
  // Exactly two: a false complaint about one of the five matching entries would fail here.
  ASSERT_EQ(problems.size(), 2u);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_NE(all.find("variables[3] (0x1107): the map says Float32, the controller has a UInt32"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("variables[6] (0x1000): the controller cannot read it: exception 2"),
            std::string::npos)
      << all;
}

// Builds an entry for Encode and Decode alone, without a map. Id and address keep their defaults;
// width is in registers.
Entry MakeEntry(int type, std::uint16_t width, Order words = Order::Big, Order bytes = Order::Big) {
  Entry entry;
  entry.type = type;
  entry.table = type == QMX_TYPE_BOOL ? Table::Coil : Table::Holding;
  entry.width = width;
  entry.wordOrder = words;
  entry.byteOrder = bytes;
  return entry;
}

TEST(GatewayMap, ValuesIntoRegistersAndBackInEveryOrder) {
  using W = std::vector<std::uint16_t>;
  // The order of words and the order of bytes within a word are independent. 1.25 as a Float32 is
  // 3FA0 0000; little words make it 0000 3FA0, and little bytes on top make it 0000 A03F. -300 is
  // FED4, which little bytes turn into D4FE.
  struct Case {
    int type;
    std::uint16_t width;
    Order words, bytes;
    std::string text;
    W registers;
    // It can differ from the text put in. 0.1 comes back with 17 significant digits, and the three
    // bytes 00FF10 come back as four, because registers hold whole pairs and the padding can't be
    // told from data.
    std::string back;  // the text a write of these registers gives
  } cases[] = {
      {QMX_TYPE_BOOL, 1, Order::Big, Order::Big, "true", {1}, "1"},
      {QMX_TYPE_INT8, 1, Order::Big, Order::Big, "-5", {0xFFFB}, "-5"},
      {QMX_TYPE_UINT8, 1, Order::Big, Order::Big, "200", {200}, "200"},
      {QMX_TYPE_INT16, 1, Order::Big, Order::Little, "-300", {0xD4FE}, "-300"},
      {QMX_TYPE_INT32, 2, Order::Big, Order::Big, "-70000", {0xFFFE, 0xEE90}, "-70000"},
      {QMX_TYPE_INT32, 2, Order::Little, Order::Big, "-70000", {0xEE90, 0xFFFE}, "-70000"},
      {QMX_TYPE_UINT32, 2, Order::Big, Order::Big, "4000000000", {0xEE6B, 0x2800}, "4000000000"},
      {QMX_TYPE_FLOAT32, 2, Order::Big, Order::Big, "1.25", {0x3FA0, 0x0000}, "1.25"},
      {QMX_TYPE_FLOAT32, 2, Order::Little, Order::Little, "1.25", {0x0000, 0xA03F}, "1.25"},
      {QMX_TYPE_FLOAT64,
       4,
       Order::Big,
       Order::Big,
       "0.1",
       {0x3FB9, 0x9999, 0x9999, 0x999A},
       "0.10000000000000001"},
      {QMX_TYPE_FLOAT64,
       4,
       Order::Little,
       Order::Big,
       "0.1",
       {0x999A, 0x9999, 0x9999, 0x3FB9},
       "0.10000000000000001"},
      {QMX_TYPE_ENUM, 1, Order::Big, Order::Big, "3", {3}, "3"},
      // Texts keep their natural order of registers; the byte order applies.
      {QMX_TYPE_STRING, 3, Order::Little, Order::Big, "QMX-2", {0x514D, 0x582D, 0x3200}, "QMX-2"},
      {QMX_TYPE_STRING, 2, Order::Big, Order::Little, "AB", {0x4241, 0}, "AB"},
      {QMX_TYPE_BINARY, 2, Order::Big, Order::Big, "00FF10", {0x00FF, 0x1000}, "00FF1000"},
  };
  for (const Case& c : cases) {
    Entry entry = MakeEntry(c.type, c.width, c.words, c.bytes);
    auto registers = Encode(entry, c.text);
    // Stops on a refused value, since the next line dereferences the result.
    ASSERT_TRUE(registers) << c.text;
    EXPECT_EQ(*registers, c.registers) << qmxcli::ValueTypeName(c.type) << " " << c.text;
    std::string why;
    // The placeholder makes a refused decode show up as a plain mismatch. Decode is given the
    // expected registers, not those from Encode, so an error made alike in both directions can't
    // cancel out.
    EXPECT_EQ(Decode(entry, c.registers, &why).value_or("?"), c.back) << c.text;
  }
  // A register a signed type cannot hold reaches the strict check, which refuses it.
  std::string why;
  // 0x0100 is neither a small positive number nor a sign-extended negative one such as 0xFFFB for
  // -5. Decode still gives a text, and the range check is left to CheckValue.
  auto tooBig = Decode(MakeEntry(QMX_TYPE_INT8, 1), {0x0100}, &why);
  ASSERT_TRUE(tooBig);
  EXPECT_FALSE(qmxcli::CheckValue(QMX_TYPE_INT8, *tooBig).ok);
  // A Bool differs: Decode itself refuses a register that is neither 0 nor 1.
  EXPECT_FALSE(Decode(MakeEntry(QMX_TYPE_BOOL, 1), {2}, &why));
  EXPECT_FALSE(Encode(MakeEntry(QMX_TYPE_UINT16, 1), "abc"));
}

TEST(GatewayMap, MakeMapPacksWithoutOverlapAndTheMapParses) {
  std::vector<MapSource> sources = {
      {0x1100, "Pump", QMX_TYPE_BOOL, true, 0},       {0x1101, "", QMX_TYPE_BOOL, false, 0},
      {0x1000, "Counter", QMX_TYPE_UINT32, false, 0}, {0x1104, "", QMX_TYPE_UINT16, true, 0},
      {0x1108, "", QMX_TYPE_FLOAT64, true, 0},        {0x110A, "", QMX_TYPE_STRING, true, 0},
      {0x110B, "", QMX_TYPE_BINARY, true, 3},         {0x3000, "", QMX_TYPE_FUNCTION, true, 0},
      {0x1200, "", QMX_TYPE_UINT16, false, 0},
  };
  // Every table is packed from address 0 on its own, in the order of the sources. Holding gets the
  // UInt16 at 0, the Float64 at 1..4, the String at 5..36 and the Binary at 37..38. The flag in a
  // source picks the table: true gives coil or holding, false gives discrete or input.
  Json made = MakeMap(sources, 4);
  Map map = ParseMap(made.dump());  // throws on any overlap
  // Stops on another count, because the loop below uses the same index for the expected array of
  // eight.
  ASSERT_EQ(map.entries.size(), 8u) << "the function is left out";
  struct Where {
    std::uint16_t id;
    Table table;
    std::uint16_t address, width;
  } expected[] = {
      {0x1100, Table::Coil, 0, 1},     {0x1101, Table::Discrete, 0, 1},
      {0x1000, Table::Input, 0, 2},    {0x1104, Table::Holding, 0, 1},
      {0x1108, Table::Holding, 1, 4},  {0x110A, Table::Holding, 5, 32},
      {0x110B, Table::Holding, 37, 2}, {0x1200, Table::Input, 2, 1},
  };
  for (std::size_t i = 0; i < map.entries.size(); ++i) {
    EXPECT_EQ(map.entries[i].id, expected[i].id);
    EXPECT_EQ(map.entries[i].table, expected[i].table) << i;
    EXPECT_EQ(map.entries[i].address, expected[i].address) << i;
    EXPECT_EQ(map.entries[i].width, expected[i].width) << i;
  }
  EXPECT_TRUE(map.alarms.enabled);
  // Well clear of the input registers in use, which end at 2.
  EXPECT_EQ(map.alarms.address, 100);
  EXPECT_EQ(map.entries[0].name, "Pump");
}

// ---- the answers ----------------------------------------------------------

struct FakeController {
  // The controller's side as the tests set it. The backend reads these fields at the time of a
  // call, so a test can change them between two requests.
  bool fresh = true;
  // 0 accepts a write; another value is the exception code the client gets.
  std::uint8_t writeAnswer = 0;
  // Writes that reached the backend, in order, as id and text. A write that writeAnswer turns down
  // is recorded as well.
  std::vector<std::pair<std::uint16_t, std::string>> writes;
  std::vector<qmxcli::IdentificationObject> objects = {
      {0x00, "QMX Controls"}, {0x01, "QMX-200"}, {0x02, "2.4.1"}, {0x80, "SN 1"}};
};

class GatewayAnswers : public ::testing::Test {
 protected:
  // Connects the real map, cache and responder to the fake controller. The value check is the real
  // one, so refusals for range are tested as they occur in use, and the cache starts with a value
  // for each mapped entry.
  GatewayAnswers() : map_(ParseMap(kMap)), cache_(map_) {
    Backend backend;
    backend.fresh = [this] { return fake_.fresh; };
    backend.check = [](int type, const std::string& text) {
      return qmxcli::CheckValue(type, text).ok;
    };
    backend.identification = [this] { return fake_.objects; };
    backend.write = [this](const Entry& entry, const std::string& text) {
      fake_.writes.push_back({entry.id, text});
      return fake_.writeAnswer;
    };
    responder_ = std::make_unique<Responder>(cache_, backend, options_);
    cache_.Update({{0x1100, QMX_TYPE_BOOL, "true", ""},
                   {0x1200, QMX_TYPE_BOOL, "false", ""},
                   {0x1104, QMX_TYPE_UINT16, "300", ""},
                   {0x1107, QMX_TYPE_FLOAT32, "1.25", ""},
                   {0x1101, QMX_TYPE_INT8, "-5", ""},
                   {0x110A, QMX_TYPE_STRING, "QMX-200", ""},
                   {0x1000, QMX_TYPE_UINT32, "70000", ""}});
  }
  // The answer's PDU to a request's PDU, through the whole ADU.
  Bytes Ask(const Bytes& pdu, std::uint8_t unit = 1) {
    // The header of a Modbus TCP frame: transaction, protocol 0, a length that counts the unit
    // byte and the PDU, then the unit. A read request of 5 bytes therefore has length 6. The high
    // byte of the length is fixed at 0, which is enough for the short requests here.
    Bytes adu = {0x12, 0x34, 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), unit};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    Bytes answer = responder_->Answer(adu);
    // Transaction and unit must come back unchanged, and the answer's own length must count
    // everything after the first six bytes. This runs on every request, so the tests compare PDUs
    // only.
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[1], 0x34);
    EXPECT_EQ(answer[6], unit);
    EXPECT_EQ(answer[4] << 8 | answer[5], static_cast<int>(answer.size() - 6));
    return Bytes(answer.begin() + 7, answer.end());
  }

  // The order of these members matters. They are built in the order of declaration, and cache_ is
  // built from map_.
  ServerOptions options_;
  Map map_;
  RegisterCache cache_;
  FakeController fake_;
  std::unique_ptr<Responder> responder_;
};

TEST_F(GatewayAnswers, ReadsOfEveryTable) {
  EXPECT_EQ(Ask({0x01, 0, 0, 0, 1}), (Bytes{0x01, 1, 0x01}));
  EXPECT_EQ(Ask({0x02, 0, 0, 0, 1}), (Bytes{0x02, 1, 0x00}));
  // Four registers span three entries: 300 is 012C, 1.25 is 3FA0 0000 and -5 is FFFB.
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 4}),
            (Bytes{0x03, 8, 0x01, 0x2C, 0x3F, 0xA0, 0x00, 0x00, 0xFF, 0xFB}));
  // "QMX-200" has seven characters, and the eighth byte is zero padding.
  EXPECT_EQ(Ask({0x03, 0, 4, 0, 4}), (Bytes{0x03, 8, 'Q', 'M', 'X', '-', '2', '0', '0', 0}));
  EXPECT_EQ(Ask({0x04, 0, 0, 0, 2}), (Bytes{0x04, 4, 0x00, 0x01, 0x11, 0x70}));
  // Part of a multi-register value may be read.
  EXPECT_EQ(Ask({0x03, 0, 2, 0, 1}), (Bytes{0x03, 2, 0x00, 0x00}));
}

TEST_F(GatewayAnswers, RefusalsByteForByte) {
  struct Case {
    const char* what;
    Bytes request;
    // A refusal is two bytes, the function code with 0x80 added and the exception code: 1 for the
    // function, 2 for the address, 3 for the value or the form of the request. Registers 6..8 get
    // 2 because 8 is a hole, though 6 and 7 are mapped. Writing register 1 or 2 alone gets 3,
    // because each is half of the Float32.
    Bytes answer;
  } cases[] = {
      {"unknown function", {0x07}, {0x87, 0x01}},
      {"unmapped holding register", {0x03, 0, 8, 0, 1}, {0x83, 0x02}},
      {"a range that runs into a hole", {0x03, 0, 6, 0, 3}, {0x83, 0x02}},
      {"past the address space", {0x03, 0xFF, 0xFF, 0, 2}, {0x83, 0x02}},
      {"no registers", {0x03, 0, 0, 0, 0}, {0x83, 0x03}},
      {"126 registers", {0x03, 0, 0, 0, 126}, {0x83, 0x03}},
      {"a short request", {0x03, 0, 0, 0}, {0x83, 0x03}},
      {"half a Float32", {0x06, 0, 1, 0x3F, 0x80}, {0x86, 0x03}},
      {"the other half", {0x10, 0, 2, 0, 1, 2, 0, 0}, {0x90, 0x03}},
      {"a value the type cannot hold", {0x06, 0, 3, 0x01, 0x00}, {0x86, 0x03}},
      {"a coil value other than FF00/0000", {0x05, 0, 0, 0x12, 0x34}, {0x85, 0x03}},
      {"a wrong byte count", {0x10, 0, 0, 0, 1, 3, 0, 0, 0}, {0x90, 0x03}},
      {"the alarm block is in the input table", {0x10, 0, 100, 0, 1, 2, 0, 0}, {0x90, 0x02}},
      {"an identification code 5", {0x2B, 0x0E, 5, 0}, {0xAB, 0x03}},
      {"an individual object that is not there", {0x2B, 0x0E, 4, 0x05}, {0xAB, 0x02}},
      {"MEI type 0x0D", {0x2B, 0x0D, 1, 0}, {0xAB, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.answer) << c.what;
  EXPECT_TRUE(fake_.writes.empty()) << "nothing refused reached the controller";
  // The map sets unit 1, so a request for unit 2 is refused even though its address is mapped.
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}, 2), (Bytes{0x83, 0x0A})) << "another unit";
}

TEST_F(GatewayAnswers, WritesReachTheControllerWholeAndAnswerItsOutcome) {
  // A single write is answered with an echo of the request; 0x012D is 301.
  EXPECT_EQ(Ask({0x06, 0, 0, 0x01, 0x2D}), (Bytes{0x06, 0, 0, 0x01, 0x2D}));
  EXPECT_EQ(Ask({0x05, 0, 0, 0x00, 0x00}), (Bytes{0x05, 0, 0, 0x00, 0x00}));
  // One request over three entries: each written whole, in order.
  EXPECT_EQ(Ask({0x10, 0, 0, 0, 4, 8, 0x00, 0x07, 0x40, 0x20, 0x00, 0x00, 0xFF, 0xFF}),
            (Bytes{0x10, 0, 0, 0, 4}));
  // Writing several coils packs them into bytes with the lowest address in bit 0, so 0x01 switches
  // coil 0 on.
  EXPECT_EQ(Ask({0x0F, 0, 0, 0, 1, 1, 0x01}), (Bytes{0x0F, 0, 0, 0, 1}));
  EXPECT_EQ(Ask({0x10, 0, 4, 0, 4, 8, 'o', 'k', 0, 0, 0, 0, 0, 0}), (Bytes{0x10, 0, 4, 0, 4}));
  using W = std::vector<std::pair<std::uint16_t, std::string>>;
  // Values arrive as text: 4020 0000 becomes "2.5", FFFF in the Int8 becomes "-1", and the zero
  // padding after "ok" is gone. The comparison stands before the last two requests because those
  // add writes of their own.
  EXPECT_EQ(fake_.writes, (W{{0x1104, "301"},
                             {0x1100, "0"},
                             {0x1104, "7"},
                             {0x1107, "2.5"},
                             {0x1101, "-1"},
                             {0x1100, "1"},
                             {0x110A, "ok"}}));
  // The cache holds what was written until supervision brings it back.
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}), (Bytes{0x03, 2, 0x00, 0x07}));
  // FC 0x17: the write first, then the read sees it.
  EXPECT_EQ(Ask({0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0x00, 0x09}), (Bytes{0x17, 2, 0x00, 0x09}));
  // The controller's refusal.
  fake_.writeAnswer = kDeviceFailure;
  EXPECT_EQ(Ask({0x06, 0, 0, 0, 1}), (Bytes{0x86, 0x04}));
}

TEST_F(GatewayAnswers, StaleValuesAndReadOnlyAndTheUnmappedChoice) {
  fake_.fresh = false;
  // Values that are no longer fresh are refused with 0x0B, not answered from the cache, and writes
  // are held back in the same way.
  EXPECT_EQ(Ask({0x03, 0, 0, 0, 1}), (Bytes{0x83, 0x0B}));
  EXPECT_EQ(Ask({0x01, 0, 0, 0, 1}), (Bytes{0x81, 0x0B}));
  EXPECT_EQ(Ask({0x06, 0, 0, 0, 1}), (Bytes{0x86, 0x0B}));
  EXPECT_EQ(Ask({0x03, 0, 9, 0, 1}), (Bytes{0x83, 0x02})) << "the address is checked first";
  EXPECT_TRUE(fake_.writes.empty());
  fake_.fresh = true;

  ServerOptions options;
  options.readOnly = true;
  options.unmappedException = kPathUnavailable;
  Backend backend;
  backend.fresh = [] { return true; };
  // Accepts everything, so that the refusals below can't come from the value check.
  backend.check = [](int, const std::string&) { return true; };
  // Records into the same list as the fixture's backend, which lets the last line of the test show
  // that nothing got through.
  backend.write = [this](const Entry& e, const std::string& t) {
    fake_.writes.push_back({e.id, t});
    return std::uint8_t{0};
  };
  backend.identification = [] { return std::vector<qmxcli::IdentificationObject>{}; };
  Responder strict(cache_, backend, options);
  // Calls the responder below the frame level, so no header and no unit take part.
  auto ask = [&](Bytes pdu) { return strict.AnswerPdu(pdu.data(), pdu.size()); };
  EXPECT_EQ(ask({0x06, 0, 0, 0, 1}), (Bytes{0x86, 0x01}));
  EXPECT_EQ(ask({0x05, 0, 0, 0xFF, 0}), (Bytes{0x85, 0x01}));
  // Function 0x17 reads as well as writes, and read-only mode refuses it whole, without answering
  // the read half.
  EXPECT_EQ(ask({0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 1}), (Bytes{0x97, 0x01}));
  // The same hole in the map gave 0x02 above; unmappedException replaces that code with the one
  // from the options.
  EXPECT_EQ(ask({0x03, 0, 9, 0, 1}), (Bytes{0x83, 0x0A}));
  EXPECT_EQ(ask({0x03, 0, 0, 0, 1}), (Bytes{0x03, 2, 0x01, 0x2C})) << "reads still answered";
  EXPECT_EQ(ask({0x2B, 0x0E, 1, 0}), (Bytes{0xAB, 0x0B})) << "no identification read yet";
  EXPECT_TRUE(fake_.writes.empty());
}

TEST_F(GatewayAnswers, IdentificationStreamsAndIndividualObjects) {
  Bytes basic = Ask({0x2B, 0x0E, 1, 0});
  // After the function, MEI type and code come the conformity level 0x83, "more follows" 0, next
  // object 0 and the number of objects.
  Bytes expected = {0x2B, 0x0E, 1, 0x83, 0, 0, 3};
  for (const auto& o : fake_.objects) {
    // The basic stream ends at object 0x02, so the private object 0x80 has to be asked for
    // individually, as is done below.
    if (o.id > 2) continue;
    expected.push_back(o.id);
    expected.push_back(static_cast<std::uint8_t>(o.value.size()));
    expected.insert(expected.end(), o.value.begin(), o.value.end());
  }
  EXPECT_EQ(basic, expected);
  EXPECT_EQ(Ask({0x2B, 0x0E, 4, 0x80}),
            (Bytes{0x2B, 0x0E, 4, 0x83, 0, 0, 1, 0x80, 4, 'S', 'N', ' ', '1'}));
  // Objects that do not fit one answer continue with "more follows".
  fake_.objects = {
      {0x00, std::string(120, 'a')}, {0x01, std::string(120, 'b')}, {0x02, std::string(120, 'c')}};
  // Seven header bytes plus two objects of 122 bytes each make 251, and a third would go past the
  // 253 bytes a PDU may have. The answer stops after two and names object 0x02 as the next.
  Bytes first = Ask({0x2B, 0x0E, 1, 0});
  ASSERT_GE(first.size(), 7u);
  EXPECT_EQ(first[4], 0xFF);
  EXPECT_EQ(first[5], 0x02);
  EXPECT_EQ(first[6], 2);
  EXPECT_LE(first.size(), 253u);
  // The client continues by asking for the object named in the first answer, and the stream then
  // ends with "more follows" at 0.
  Bytes rest = Ask({0x2B, 0x0E, 1, 0x02});
  EXPECT_EQ(rest[4], 0x00);
  EXPECT_EQ(rest[6], 1);
  EXPECT_EQ(rest[7], 0x02);
}

TEST_F(GatewayAnswers, AlarmBlockLayout) {
  // The list is passed in neither ascending nor descending order, and it holds one alarm more than
  // the map has slots.
  cache_.SetAlarms({{17, 1, 2, "2021-06-01 08:15:00", "2021-06-01 08:20:30", ""},
                    {42, 2, 1, "2021-06-02 10:00:00", "", ""},
                    {5, 0, 1, "2021-05-01 00:00:00", "", ""}},
                   false);
  Bytes answer = Ask({0x04, 0, 100, 0, 22});
  ASSERT_EQ(answer.size(), 2u + 44u);
  // Skips the function code and the byte count, so i counts registers from the start of the block.
  // The slots begin at registers 2 and 12.
  auto reg = [&](std::size_t i) { return answer[2 + 2 * i] << 8 | answer[3 + 2 * i]; };
  auto reg32 = [&](std::size_t i) {
    // The cast comes before the shift because a high word of 0x8000 or more would overflow an int.
    return static_cast<std::uint32_t>(reg(i)) << 16 | static_cast<std::uint32_t>(reg(i + 1));
  };
  EXPECT_EQ(reg(0), 3) << "pending count";
  EXPECT_EQ(reg(1), 0) << "read fine";
  // The newest first: 42, then 17; the third does not fit two slots.
  EXPECT_EQ(reg(2), 42);
  EXPECT_EQ(reg(3), 2);
  EXPECT_EQ(reg(4), 1);
  EXPECT_EQ(reg32(6), 1622628000u);  // 2021-06-02 10:00:00
  // An empty time text becomes 0, and here the alarm's second time is empty. The times are seconds
  // since 1970, high word first, with the texts taken as UTC.
  EXPECT_EQ(reg32(8), 0u);
  EXPECT_EQ(reg(12), 17);
  EXPECT_EQ(reg32(18), 1622535630u);  // 2021-06-01 08:20:30
  // A failed read passes an empty list and true. The block then keeps count 3 and alarm 42 and
  // sets register 1, so a client can tell an old list from an empty one.
  cache_.SetAlarms({}, true);
  answer = Ask({0x04, 0, 100, 0, 3});
  EXPECT_EQ(answer, (Bytes{0x04, 6, 0, 3, 0, 1, 0, 42})) << "the last list kept, flagged";
}

// ---- the TCP server ---------------------------------------------------------

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // Without a timeout a missing answer would hang the test. Three seconds are well above the 300
  // ms frame timeout set below, so a stalled connection is dropped before the client gives up.
  timeval timeout{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends a read of holding register 0 and returns the answer (empty on none).
Bytes Roundtrip(int fd, std::uint16_t transaction) {
  Bytes request = {static_cast<std::uint8_t>(transaction >> 8),
                   static_cast<std::uint8_t>(transaction),
                   0,
                   0,
                   0,
                   6,
                   1,
                   0x03,
                   0,
                   0,
                   0,
                   1};
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test program.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != 12) return {};
  // Seven header bytes, function, byte count and one register. An exception answer has 9 bytes, so
  // the loop runs into the timeout or the close and the result is empty.
  Bytes answer(11);
  std::size_t got = 0;
  // TCP may deliver an answer in pieces, so reading goes on until all 11 bytes are there.
  while (got < answer.size()) {
    ssize_t n = recv(fd, answer.data() + got, answer.size() - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return answer;
}

bool Closed(int fd) {
  char byte;
  // recv gives 0 when the peer has closed in an orderly way. A timeout or an error gives -1 and
  // counts as not closed.
  return recv(fd, &byte, 1, 0) == 0;
}

TEST_F(GatewayAnswers, ServerDropsGarbageAndStallsAndKeepsTheOthers) {
  ServerOptions options;
  // Port 0 lets the system choose a free port, which the clients get from server.port().
  options.port = 0;
  options.maxClients = 3;
  options.frameTimeoutMs = 300;
  TcpServer server(*responder_, options);
  std::string error;
  // Listening begins before the thread starts, so a client can connect even if Run has not begun.
  ASSERT_TRUE(server.Listen(&error)) << error;
  std::atomic<bool> run{true};
  // Run asks the callback whether to go on. The flag is atomic because this thread clears it while
  // the server thread reads it.
  std::thread thread([&] { server.Run([&] { return run.load(); }); });

  int good = Connect(server.port());
  ASSERT_GE(good, 0);
  EXPECT_EQ(Roundtrip(good, 1), (Bytes{0, 1, 0, 0, 0, 5, 1, 0x03, 2, 0x01, 0x2C}));
  // Two requests in one segment, and one in two pieces: each framed by its length.
  Bytes two = {0, 2, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 0, 3, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  // 17 bytes are the first request of 12 and the first 5 of the second. The pause lets them arrive
  // apart from the remaining 7 and stays below the frame timeout, so the half request is not
  // dropped.
  ASSERT_EQ(send(good, two.data(), 17, 0), 17);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(send(good, two.data() + 17, 7, 0), 7);
  Bytes answers(22);
  std::size_t got = 0;
  while (got < answers.size()) {
    ssize_t n = recv(good, answers.data() + got, answers.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(answers[1], 2);
  // Byte 12 is the low transaction byte of the second answer, which starts at byte 11. The answers
  // must come in the order of the requests.
  EXPECT_EQ(answers[12], 3);

  int garbage = Connect(server.port());
  // The third and fourth bytes are the protocol field. Here they are "T" and a blank, which is not
  // 0.
  const char junk[] = "GET / HTTP/1.1\r\n\r\n";
  send(garbage, junk, sizeof junk - 1, 0);
  EXPECT_TRUE(Closed(garbage)) << "a protocol other than 0 is dropped";
  int staller = Connect(server.port());
  // The length announces six bytes after the header's first six, but only two follow, so the
  // server waits for the rest until the frame timeout.
  Bytes half = {0, 9, 0, 0, 0, 6, 1, 3};
  send(staller, half.data(), half.size(), 0);
  // While the staller waits to be dropped, the good client is answered.
  EXPECT_EQ(Roundtrip(good, 4)[1], 4);
  EXPECT_TRUE(Closed(staller)) << "a request begun and never finished is dropped";
  EXPECT_EQ(Roundtrip(good, 5)[1], 5);

  // The limit: three at once; a fourth is closed at once.
  int second = Connect(server.port());
  int third = Connect(server.port());
  // An answer proves that the server has taken the connection in. connect alone succeeds as soon
  // as the system queues it, so without these two requests the fourth client might not meet a full
  // server.
  EXPECT_EQ(Roundtrip(second, 6)[1], 6);
  EXPECT_EQ(Roundtrip(third, 7)[1], 7);
  int fourth = Connect(server.port());
  EXPECT_TRUE(Closed(fourth));
  // The garbage and the stalled client count as dropped; the client over the limit counts as
  // refused.
  EXPECT_GE(server.counters().dropped.load(), 2u);
  EXPECT_GE(server.counters().refused.load(), 1u);
  for (int fd : {good, garbage, staller, second, third, fourth}) close(fd);
  // Must come before the join, which would otherwise wait for a server that never stops.
  run = false;
  thread.join();
}

TEST(GatewayAccess, LoopbackAlwaysOthersByRule) {
  auto peer = [](const char* text) {
    qmxcli::os::IpAddress address{};
    EXPECT_TRUE(qmxcli::os::ParseIpAddress(text, &address)) << text;
    return address;
  };
  std::vector<Cidr> none;
  EXPECT_TRUE(PeerAllowed(peer("127.0.0.1"), none));
  EXPECT_TRUE(PeerAllowed(peer("127.8.9.1"), none));
  EXPECT_TRUE(PeerAllowed(peer("::1"), none));
  EXPECT_FALSE(PeerAllowed(peer("10.1.2.3"), none));
  std::vector<Cidr> rules = {*ParseCidr("10.1.0.0/16"), *ParseCidr("192.168.5.7"),
                             *ParseCidr("fd00::/8")};
  EXPECT_TRUE(PeerAllowed(peer("10.1.200.3"), rules));
  EXPECT_FALSE(PeerAllowed(peer("10.2.0.1"), rules));
  EXPECT_TRUE(PeerAllowed(peer("192.168.5.7"), rules));
  EXPECT_FALSE(PeerAllowed(peer("192.168.5.8"), rules));
  EXPECT_TRUE(PeerAllowed(peer("fd12::1"), rules));
  EXPECT_FALSE(PeerAllowed(peer("fe80::1"), rules));
  // Prefix lengths end at 32 for IPv4 and 128 for IPv6. An empty or non-numeric length is refused,
  // and so is an address with too few parts.
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "host", "10.0.0.0/", "::/129", "1.2.3.4/x"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

}  // namespace

namespace {

// The schema in doc/ names what the parser takes: the types, the tables and
// every key of an entry.
TEST(GatewayMap, TheSchemaNamesWhatTheParserTakes) {
  std::ifstream in(std::string(QMX_SOURCE_DIR) + "/doc/gateway-map.schema.json");
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off, so bad JSON gives a discarded value. A missing file
  // leaves the text empty and is caught by the same check.
  Json schema = Json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(schema.is_discarded());
  const Json& item = schema["properties"]["variables"]["items"];
  std::vector<std::string> types;
  // Relies on the type codes from Bool to Binary being consecutive. The comparison below is one of
  // lists, so the schema must name the types in the order of their codes.
  for (int code = QMX_TYPE_BOOL; code <= QMX_TYPE_BINARY; ++code) {
    types.push_back(qmxcli::ValueTypeName(code));
  }
  EXPECT_EQ(item["properties"]["type"]["enum"].get<std::vector<std::string>>(), types);
  EXPECT_EQ(item["properties"]["table"]["enum"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"coil", "discrete", "holding", "input"}));
  // An entry with every key of the schema parses.
  Json entry = {{"id", "0x110A"}, {"name", "Tag"},  {"type", "String"},   {"table", "holding"},
                {"address", 0},   {"registers", 4}, {"wordOrder", "big"}, {"byteOrder", "little"}};
  // Forces the entry above to carry each key the schema lists. As the parser reports unknown keys,
  // the clean parse at the end then shows that it takes them all; a key added to the schema fails
  // here until the test has it too.
  for (const auto& [key, value] : item["properties"].items()) {
    (void)value;
    EXPECT_TRUE(entry.contains(key)) << "the test lacks the schema's key " << key;
  }
  Json map = {{"$schema", "gateway-map.schema.json"},
              {"unit", 2},
              {"wordOrder", "little"},
              {"byteOrder", "big"},
              {"alarms", {{"address", 10}, {"slots", 1}}},
              {"variables", Json::array({entry})}};
  // The same for the keys at the top of the map, "$schema" among them.
  for (const auto& [key, value] : schema["properties"].items()) {
    (void)value;
    EXPECT_TRUE(map.contains(key)) << "the test lacks the schema's key " << key;
  }
  EXPECT_EQ(Problems(map.dump()), "");
  EXPECT_EQ(ParseMap(map.dump()).unit, 2);
}

}  // namespace
