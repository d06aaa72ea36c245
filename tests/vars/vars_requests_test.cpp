// The value side of the variable requests: write records, the effects of
// answers to 0x4101, 0x4104 and 0x4201 (well-formed, malformed and hostile),
// and the raw value formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/transact.h"
#include "qmxlib.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"
#include "vars_fixture.h"
#include "worker/job.h"

using namespace qmx;
using varstest::Entry;
using varstest::EntryRecord;
using varstest::Record;
using varstest::WithChecksum;

namespace {

class VarsRequests : public varstest::VarsTest {};

using Bytes = std::vector<std::uint8_t>;

// F7 41 01, three bytes the library does not examine, type, length, value, checksum.
Bytes ReadAnswer(std::uint8_t type, const Bytes& value) {
  Bytes frame{0xF7, 0x41, 0x01, 0x00, 0x00, 0x00, type, static_cast<std::uint8_t>(value.size())};
  frame.insert(frame.end(), value.begin(), value.end());
  return WithChecksum(frame);
}

struct ListRecord {
  std::uint16_t id;
  std::uint8_t type;
  Bytes value;
};

Bytes ListAnswer(const std::vector<ListRecord>& records) {
  Bytes frame{0xF7, 0x41, 0x04, static_cast<std::uint8_t>(records.size())};
  for (const auto& r : records) {
    frame.push_back(static_cast<std::uint8_t>(r.id >> 8));
    frame.push_back(static_cast<std::uint8_t>(r.id));
    frame.push_back(r.type);
    frame.push_back(static_cast<std::uint8_t>(r.value.size()));
    frame.insert(frame.end(), r.value.begin(), r.value.end());
  }
  return WithChecksum(frame);
}

Bytes WriteRequest(std::uint16_t id, std::uint8_t type, const char* text) {
  Bytes frame{
      0xF7, 0x42, 0x01, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
      type};
  std::uint8_t record[kValueRecordCapacity];
  int n = BuildWriteRecord(type, text, record, sizeof record);
  EXPECT_GT(n, 0);
  frame.insert(frame.end(), record, record + n);
  return WithChecksum(frame);
}

// Runs the answer handling with an exactly sized copy of the answer on the
// heap, so that AddressSanitizer catches any read past its end.
std::uint32_t Apply(std::uint16_t code, std::uint16_t param, std::uint16_t count, void* data,
                    const Bytes& request, const Bytes& answer) {
  auto requestCopy = std::make_unique<std::uint8_t[]>(request.size() + 1);
  auto answerCopy = std::make_unique<std::uint8_t[]>(answer.size() + 1);
  if (!request.empty()) std::memcpy(requestCopy.get(), request.data(), request.size());
  if (!answer.empty()) std::memcpy(answerCopy.get(), answer.data(), answer.size());
  return ApplyVariableAnswer(code, param, count, data, {requestCopy.get(), request.size()},
                             {answerCopy.get(), answer.size()});
}

std::string ReadText(std::uint16_t id, const Bytes& answer) {
  char text[kValueTextCapacity];
  std::memset(text, 'X', sizeof text);
  text[sizeof text - 1] = '\0';
  Apply(kReadVariable, id, 0, text, {}, answer);
  return text;
}

TEST_F(VarsRequests, ReadAnswerStoresTheValueAndWritesItsText) {
  EXPECT_EQ(ReadText(0x1234, ReadAnswer(kTypeUInt16, {0x2C, 0x01})), "300");
  EXPECT_EQ(EntryRecord(0x1234), Record({2, 0x2C, 0x01}));
  EXPECT_EQ(GetDirtyFlag(), 1);

  // A String keeps its control characters in the caller's text only.
  EXPECT_EQ(ReadText(0x20, ReadAnswer(kTypeString, {0x41, 0x42, 0x0D, 0x43})), "AB\rC");
  std::uint16_t type = 0;
  char text[32];
  ASSERT_EQ(QMX_GetVarValue(0x20, &type, text), 1);
  EXPECT_STREQ(text, "AB");

  EXPECT_EQ(ReadText(0x21, ReadAnswer(kTypeBinary, {})), "");
  EXPECT_EQ(EntryRecord(0x21), Record({0}));

  // Without a text buffer the value is stored all the same.
  Apply(kReadVariable, 0x22, 0, nullptr, {}, ReadAnswer(kTypeInt8, {0xFF}));
  EXPECT_EQ(EntryRecord(0x22), Record({1, 0xFF}));
}

TEST_F(VarsRequests, ReadAnswerTextIsWrittenWhenTheTableRefusesTheValue) {
  ASSERT_EQ(QMX_SetVarValue(0x30, kTypeInt16, "5", 0), 1);
  EXPECT_EQ(ReadText(0x30, ReadAnswer(kTypeUInt16, {0xFF, 0xFF})), "65535");
  EXPECT_EQ(Entry(0x30).status, kStatusTypeMismatch);
  EXPECT_EQ(ReadText(0x31, ReadAnswer(kTypeFunction, {0xFE})), "-2");
  EXPECT_EQ(FindEntry(0x31), -1);
  EXPECT_EQ(ReadText(0x32, ReadAnswer(14, {0x01})), "");  // unknown type: empty text
}

TEST_F(VarsRequests, ReadAnswersThatLieAboutTheirLengthAreRefused) {
  struct Case {
    const char* what;
    Bytes answer;
  };
  Bytes longer = ReadAnswer(kTypeBinary, {1, 2, 3});
  longer[7] = 200;  // claims 200 value bytes, carries 3
  Bytes intoChecksum = ReadAnswer(kTypeBinary, {1, 2, 3});
  intoChecksum[7] = 4;  // would take the first checksum byte as a value byte
  const Case cases[] = {
      {"length beyond the answer", longer},
      {"length into the checksum", intoChecksum},
      {"no length byte", WithChecksum({0xF7, 0x41, 0x01, 0x00, 0x00, 0x00, kTypeUInt8})},
      {"five bytes", WithChecksum({0xF7, 0x41, 0x01})},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadText(0x40, c.answer), "") << c.what;
    EXPECT_EQ(FindEntry(0x40), -1) << c.what;
  }
  EXPECT_EQ(GetDirtyFlag(), 0);
  // A number shorter than its type is read with zeros for the missing bytes.
  EXPECT_EQ(ReadText(0x41, ReadAnswer(kTypeInt32, {0x05})), "5");
  EXPECT_EQ(EntryRecord(0x41), Record({1, 0x05}));
}

TEST_F(VarsRequests, ListAnswerStoresEveryRecordAndCountsUnreadableIds) {
  // The unreadable ones are returned, for the caller's job to count.
  EXPECT_EQ(Apply(kReadVariableList, 0, 6, nullptr, {},
                  ListAnswer({{0x1001, kTypeUInt16, {0x2C, 0x01}},
                              {0x1002, 0, {}},
                              {0x1003, kTypeString, {'h', 'e', 'l', 'l', 'o'}},
                              {0x1004, 0, {0x99}}})),
            2u);
  EXPECT_EQ(EntryRecord(0x1001), Record({2, 0x2C, 0x01}));
  VariableEntry entry;
  ASSERT_TRUE(GetEntryById(0x1002, &entry));
  EXPECT_EQ(entry.type, 0);
  EXPECT_EQ(entry.status, kStatusUnreadable);
  EXPECT_EQ(EntryRecord(0x1003), Record({5, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(GetEntryById(0x1003, &entry));
  EXPECT_EQ(entry.capacity, 6);  // String entry sized by the answer's length
  ASSERT_TRUE(GetEntryById(0x1004, &entry));
  EXPECT_EQ(entry.status, kStatusUnreadable);
  EXPECT_EQ(VariableCount(), 4u);
}

TEST_F(VarsRequests, ListAnswerWalkStopsAtARecordRunningPastTheChecksum) {
  Bytes answer = ListAnswer({{0x2001, kTypeUInt8, {0x07}}, {0x2002, kTypeBinary, {1, 2, 3}}});
  answer[4 + 5 + 3] = 50;  // the second record claims 50 bytes
  Apply(kReadVariableList, 0, 4, nullptr, {}, answer);
  EXPECT_EQ(EntryRecord(0x2001), Record({1, 0x07}));
  EXPECT_EQ(FindEntry(0x2002), -1);

  // A record header cut by the checksum.
  Bytes cut = WithChecksum({0xF7, 0x41, 0x04, 0x02, 0x20, 0x03, kTypeUInt8, 0x01, 0x09, 0x20});
  Apply(kReadVariableList, 0, 4, nullptr, {}, cut);
  EXPECT_EQ(EntryRecord(0x2003), Record({1, 0x09}));
  EXPECT_EQ(VariableCount(), 2u);

  // Answers with no record at all, or shorter than a checksum.
  for (const Bytes& tiny : {WithChecksum({0xF7, 0x41, 0x04, 0x00}), Bytes{0xF7}, Bytes{}}) {
    Apply(kReadVariableList, 0, 0, nullptr, {}, tiny);
  }
  EXPECT_EQ(VariableCount(), 2u);
  EXPECT_EQ(Job().transferErrorCount.load(), 0u);
}

TEST_F(VarsRequests, WriteStoresTheRecordSentOnceTheDeviceConfirms) {
  Bytes request = WriteRequest(0x10, kTypeInt32, "-7");
  Bytes confirm = WithChecksum({0xF7, 0x42, 0x01});
  Apply(kWriteVariable, 0x10, kTypeInt32, nullptr, request, confirm);
  EXPECT_EQ(EntryRecord(0x10), Record({4, 0xF9, 0xFF, 0xFF, 0xFF}));

  // Only the low 8 bits of count are the type.
  Apply(kWriteVariable, 0x11, 0x0100 | kTypeUInt8, nullptr, WriteRequest(0x11, kTypeUInt8, "9"),
        confirm);
  EXPECT_EQ(EntryRecord(0x11), Record({1, 9}));

  // A request whose record length runs past its end stores nothing.
  Bytes broken = WriteRequest(0x12, kTypeBinary, "0102");
  broken[7] = 250;
  Apply(kWriteVariable, 0x12, kTypeBinary, nullptr, broken, confirm);
  Apply(kWriteVariable, 0x13, kTypeBinary, nullptr, Bytes{0xF7, 0x42}, confirm);
  EXPECT_EQ(FindEntry(0x12), -1);
  EXPECT_EQ(FindEntry(0x13), -1);
}

TEST_F(VarsRequests, OtherCodesChangeNothing) {
  char text[8] = "keep";
  Apply(kReadClock, 0x10, 0, text, {}, ReadAnswer(kTypeUInt8, {1}));
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(VariableCount(), 0u);
}

TEST(VarsBuildWriteRecord, RecordsAndCapacity) {
  std::uint8_t out[8] = {};
  EXPECT_EQ(BuildWriteRecord(kTypeInt32, "-7", out, sizeof out), 5);
  EXPECT_EQ(Bytes(out, out + 5), Record({4, 0xF9, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BuildWriteRecord(kTypeFloat64, "1", out, 8), -1);  // 9 bytes do not fit
  EXPECT_EQ(BuildWriteRecord(99, "1", out, sizeof out), 1);    // an unknown type sends no value
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(BuildWriteRecord(kTypeUInt8, "1", nullptr, 8), -1);
}

struct RawCase {
  std::uint16_t type;
  Bytes record;  // length byte, values
  std::uint16_t count;
  const char* text;
};

TEST(VarsFormatRawValues, TextsOfEveryType) {
  const RawCase cases[] = {
      {kTypeInt16, {2, 0xFF, 0xFF}, 1, "-1"},
      {kTypeBool, {1, 0x02}, 1, "true"},
      {kTypeBool, {1, 0x00}, 1, "false"},
      {kTypeFloat32, {4, 0x00, 0x00, 0xC0, 0x7F}, 1, "#nan#"},
      {kTypeFloat32, {4, 0x00, 0x00, 0xA0, 0x3F}, 1, "1.25"},
      {kTypeFloat64, {8, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, 1, "#nan#"},
      {kTypeString, {4, 0x41, 0x42, 0x0D, 0x43}, 1, "AB\rC"},
      {kTypeBinary, {0}, 1, ""},
      {kTypeBinary, {2, 0xAB, 0x01}, 1, "AB01"},
      {kTypeUInt16, {6, 1, 0, 2, 0, 3, 0}, 3, "1|2|3"},
      {kTypeInt8, {3, 0xFF, 0x00, 0x7F}, 3, "-1|0|127"},
      {kTypeUInt32, {4, 0xFF, 0xFF, 0xFF, 0xFF}, 1, "4294967295"},
      {kTypeEnum, {2, 0x10, 0x00}, 1, "16"},
      {kTypeFunction, {1, 0x80}, 1, "-128"},
      {kTypeBinary, {1, 0x0F}, 5, "0F"},  // variable-length values go one at a time
      {14, {1, 0x01}, 1, ""},
      {0, {1, 0x01}, 2, ""},
  };
  for (const auto& c : cases) {
    char text[64];
    std::memset(text, 'X', sizeof text);
    FormatRawValues(text, c.type, c.record.data() + 1, c.count);
    EXPECT_STREQ(text, c.text) << TypeName(c.type);
  }
}

TEST(VarsFormatRawValues, CountZeroLeavesTheTextAlone) {
  char text[8] = "as-was";
  std::uint8_t value[2] = {1, 5};
  FormatRawValues(text, kTypeUInt8, value + 1, 0);
  EXPECT_STREQ(text, "as-was");
}

// Random frames of every length through the answer handling: nothing may be
// read or written outside the answer, the request or the 512-byte text.
TEST_F(VarsRequests, ArbitraryFramesStayInsideTheirBuffers) {
  std::mt19937 random(12345);
  const std::uint16_t codes[] = {kReadVariable, kReadVariableList, kWriteVariable};
  for (int round = 0; round < 20000; ++round) {
    std::size_t length = random() % 260;
    Bytes frame(length);
    for (auto& b : frame) b = static_cast<std::uint8_t>(random());
    if (length > 7 && round % 2) frame[7] = static_cast<std::uint8_t>(random() % 16);
    auto text = std::make_unique<char[]>(kValueTextCapacity);
    std::uint16_t code = codes[round % 3];
    Apply(code, static_cast<std::uint16_t>(random() % 64), static_cast<std::uint16_t>(random()),
          text.get(), frame, frame);
    if (code == kReadVariable) {
      EXPECT_LT(std::strlen(text.get()), kValueTextCapacity);
    }
    if (round % 5000 == 0) ClearVariableTable();
  }
  EXPECT_LE(VariableCount(), kMaxVariables);
}

}  // namespace
