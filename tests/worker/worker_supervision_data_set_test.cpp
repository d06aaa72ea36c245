// The pure parts of supervision and data-set acquisition: id lists, poll
// batches, and the counter and channel values read from a 0x4104 answer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "qmxlib.h"
#include "vars/value_types.h"
#include "vars/var_table.h"
#include "worker/data_set.h"
#include "worker/supervision.h"

namespace {

using Ids = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

struct IdListCase {
  const char* text;
  Ids ids;
};

TEST(SupervisionIdList, ItemsBecomeIdsExceptAnEmptyTextAndAnEmptyLastItem) {
  const IdListCase cases[] = {
      {"0x1001|0x1002|4099", {0x1001, 0x1002, 0x1003}},
      {"", {}},
      {"0x12|", {0x12}},
      {"|", {0}},
      {"0x10||0x11", {0x10, 0, 0x11}},
      {"0x10||", {0x10, 0}},
      {"-5|0X1F|abc| 7", {0, 0x1F, 0, 7}},
      {"0x12345|70000", {0x2345, 70000 & 0xFFFF}},  // the low 16 bits
  };
  for (const auto& c : cases) EXPECT_EQ(qmx::ParseIdList(c.text), c.ids) << c.text;
  EXPECT_TRUE(qmx::ParseIdList(nullptr).empty());
}

std::string Repeat(const std::string& item, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += item;
  return text;
}

TEST(SupervisionIdList, TakesWhat3000IdsNeedAndNeverMakesAnIdOfACutItem) {
  QMX_SetIniVar("Log Directory", "");
  struct Case {
    const char* what;
    std::string text;
    std::size_t ids;
    std::uint16_t last;
    unsigned notTaken;  // logged at level WRN; 0: nothing logged
  };
  const Case cases[] = {
      {"3000 hexadecimal ids", Repeat("0xFFFF|", 3000), 3000, 0xFFFF, 0},
      {"3000 five-digit ids", Repeat("65534|", 3000), 3000, 65534, 0},
      {"exactly the limit", Repeat("1|", 10500), 10500, 1, 0},
      {"the item at the limit is cut", std::string(20999, '|') + "12", 20999, 0, 1},
      {"the limit falls behind a bar", Repeat("1|", 10500) + "7|8|", 10500, 1, 2},
      {"the limit falls on a bar", Repeat("1|", 10499) + "12" + "|5|6", 10500, 12, 2},
  };
  for (const Case& c : cases) {
    char line[800];
    while (QMX_GetLogData(line)) {
    }
    const Ids ids = qmx::ParseIdList(c.text.c_str());
    ASSERT_EQ(ids.size(), c.ids) << c.what;
    EXPECT_EQ(ids.back(), c.last) << c.what;
    std::string warning;
    while (QMX_GetLogData(line)) warning += line;
    if (c.notTaken == 0) {
      EXPECT_EQ(warning, "") << c.what;
    } else {
      EXPECT_NE(warning.find("WRN: Id list over 21000 characters: " + std::to_string(c.notTaken) +
                             " ids not taken"),
                std::string::npos)
          << c.what << ": " << warning;
    }
  }
}

TEST(SupervisionBatch, AnswerStaysBelow248Bytes) {
  using qmx::SupervisionEntry;
  struct Case {
    std::vector<std::uint16_t> lengths;
    std::uint32_t taken;
  };
  const Case cases[] = {
      {std::vector<std::uint16_t>(10, 4), 10},  // ten Float32: 80 bytes
      {std::vector<std::uint16_t>(40, 4), 30},  // 240; a 31st makes 248
      {std::vector<std::uint16_t>(70, 1), 49},  // Bool: 245; a 50th makes 250
      {std::vector<std::uint16_t>(70, 2), 41},  // UInt16: 246; a 42nd makes 252
      {std::vector<std::uint16_t>(70, 8), 20},  // Float64 or unknown: 240; a 21st 252
      {std::vector<std::uint16_t>(5, 64), 3},   // Strings: 204, a fourth 272
      {{64, 64, 64, 40}, 3},                    // 204 + 44 = 248: too many
      {{64, 64, 64, 39}, 4},                    // 247
      {{128, 128}, 1},                          // the longest Binary goes alone
      {{128, 112}, 1},                          // 132 + 116 = 248: too many
      {{128, 111}, 2},                          // 247
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<SupervisionEntry> entries;
    for (std::uint16_t length : c.lengths) {
      entries.push_back({static_cast<std::uint16_t>(entries.size() + 1), length});
    }
    EXPECT_EQ(qmx::BatchLength(entries), c.taken) << c.lengths.size() << " entries";
  }
}

// The width of the value type: a full batch's answer then fits the answer
// buffer whatever the types; a code that is no value type may come back as
// any number.
TEST(SupervisionBatch, ExpectedLengthByType) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {1, 1}, {2, 1},  {3, 1},   {4, 2},    {5, 2},  {6, 4}, {7, 4},  {8, 4},
      {9, 8}, {10, 2}, {11, 64}, {12, 128}, {13, 8}, {0, 8}, {99, 8}, {0x7FFF, 8}};
  for (auto [type, length] : cases) EXPECT_EQ(qmx::ExpectedLengthOfType(type), length) << type;
}

TEST(SupervisionBatch, ExpectedLengthOfAnIdFollowsTheTable) {
  qmx::ApplyDefaults();  // "Save Read Vars" 1
  EXPECT_EQ(qmx::ExpectedLengthOf(0x100), 8) << "not in the table";
  const Bytes uint16{2, 0x34, 0x12};
  ASSERT_EQ(qmx::StoreValue(0x101, qmx::kTypeUInt16, uint16.data(), 0), 1);
  EXPECT_EQ(qmx::ExpectedLengthOf(0x101), 2);
  const Bytes binary{5, 1, 2, 3, 4, 5};
  ASSERT_EQ(qmx::StoreValue(0x102, qmx::kTypeBinary, binary.data(), 0), 1);
  EXPECT_EQ(qmx::ExpectedLengthOf(0x102), 5) << "a Binary counts its stored length";
  Bytes longBinary(1 + 200, 0xAB);
  longBinary[0] = 200;
  ASSERT_EQ(qmx::StoreValue(0x103, qmx::kTypeBinary, longBinary.data(), 0), 1);
  EXPECT_EQ(qmx::ExpectedLengthOf(0x103), 128) << "at most 128";
  const Bytes text{3, 'a', 'b', 'c'};
  ASSERT_EQ(qmx::StoreValue(0x104, qmx::kTypeString, text.data(), 0), 1);
  EXPECT_EQ(qmx::ExpectedLengthOf(0x104), 64);
}

// ---- data set ---------------------------------------------------------------

void PutLe(Bytes& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An answer to 0x4104: header, the records, and two checksum bytes (their
// value is not looked at).
struct Record {
  std::uint8_t type;
  Bytes value;
};
Bytes Answer(const std::vector<Record>& records) {
  Bytes out = {0xF7, 0x41, 0x04, 0x00};
  std::uint16_t id = 0x1000;
  for (const Record& r : records) {
    out.push_back(static_cast<std::uint8_t>(id >> 8));
    out.push_back(static_cast<std::uint8_t>(id++));
    out.push_back(r.type);
    out.push_back(static_cast<std::uint8_t>(r.value.size()));
    out.insert(out.end(), r.value.begin(), r.value.end());
  }
  out.push_back(0xAA);
  out.push_back(0xBB);
  return out;
}
Bytes Le(std::uint64_t value, unsigned width) {
  Bytes out;
  PutLe(out, value, width);
  return out;
}
Bytes F32(float value) {
  return Le(std::bit_cast<std::uint32_t>(value), 4);
}
Bytes F64(double value) {
  return Le(std::bit_cast<std::uint64_t>(value), 8);
}

TEST(DataSetCounter, ValueByType) {
  struct Case {
    Record counter;
    std::uint64_t value;
  };
  const Case cases[] = {
      {{4, Le(0xFFFE, 2)}, 0xFFFFFFFFFFFFFFFEull},  // Int16 -2, sign-extended
      {{5, Le(0xFFFE, 2)}, 0xFFFE},
      {{6, Le(0xFFFFFFFC, 4)}, 0xFFFFFFFFFFFFFFFCull},
      {{7, Le(4000000000u, 4)}, 4000000000u},
      {{8, F32(6.75f)}, 6},
      {{9, F64(1e12 + 0.5)}, 1000000000000ull},
      {{9, F64(-3.5)}, 0xFFFFFFFFFFFFFFFDull},  // -3, like an integer
      {{9, F64(NAN)}, 0},
      {{9, F64(1e30)}, UINT64_MAX},
      {{3, Le(8, 1)}, 0},  // UInt8 is not a counter type
      {{0, {}}, 0},        // unreadable
      {{6, Le(8, 2)}, 0},  // too short for an Int32
  };
  for (const auto& c : cases) {
    std::uint64_t counter = 12345;
    ASSERT_TRUE(qmx::CounterFromAnswer(Answer({c.counter}), &counter));
    EXPECT_EQ(counter, c.value) << "type " << int(c.counter.type);
  }
}

TEST(DataSetCounter, NoWholeFirstRecordReadsNothing) {
  std::uint64_t counter = 7;
  Bytes cut = Answer({{7, Le(8, 4)}});
  cut.erase(cut.end() - 3);  // the value now runs into the checksum
  EXPECT_FALSE(qmx::CounterFromAnswer(cut, &counter));
  EXPECT_FALSE(qmx::CounterFromAnswer(Answer({}), &counter));
  EXPECT_FALSE(qmx::CounterFromAnswer(Bytes{0xF7, 0x41}, &counter));
  EXPECT_EQ(counter, 7u);
}

TEST(DataSetChannels, ConvertedByTypeOthersLeftAsTheyWere) {
  float record[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  const Bytes answer = Answer({
      {5, Le(2, 2)},            // the counter
      {4, Le(0xFF38, 2)},       // Int16 -200
      {5, Le(65535, 2)},        // UInt16
      {6, Le(0xFFFFFFFF, 4)},   // Int32 -1
      {7, Le(4000000000u, 4)},  // UInt32
      {8, F32(0.1f)},           // Float32, bit for bit
      {9, F64(2.5e-3)},         // Float64, rounded
      {0, {}},                  // unreadable: unchanged
      {11, {'a', 'b'}},         // String: unchanged
      {8, F32(9.0f)},           // a ninth channel: no room
  });
  qmx::ChannelsFromAnswer(answer, record);
  EXPECT_EQ(record[0], -200.0f);
  EXPECT_EQ(record[1], 65535.0f);
  EXPECT_EQ(record[2], -1.0f);
  EXPECT_EQ(record[3], 4000000000.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(record[4]), std::bit_cast<std::uint32_t>(0.1f));
  EXPECT_EQ(record[5], static_cast<float>(2.5e-3));
  EXPECT_EQ(record[6], -1.0f);
  EXPECT_EQ(record[7], -1.0f);
}

TEST(DataSetChannels, StopsAtARecordThatRunsPastTheAnswer) {
  float record[8] = {};
  Bytes answer = Answer({{5, Le(2, 2)}, {8, F32(1.5f)}, {8, F32(2.5f)}});
  answer.erase(answer.end() - 4);  // the last value is cut
  qmx::ChannelsFromAnswer(answer, record);
  EXPECT_EQ(record[0], 1.5f);
  EXPECT_EQ(record[1], 0.0f);
}

}  // namespace
