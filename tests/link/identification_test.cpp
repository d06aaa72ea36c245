// Identification texts built from hand-made Read Device Identification answers.
#include "link/identification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc16.h"

namespace {

struct Object {
  std::uint8_t id;
  std::string value;
};

// F7 2B 0E 03 <conformity> <more> <next> <count> objects... CRC
qmx::AnswerFrame Answer(std::uint8_t more, std::uint8_t next, const std::vector<Object>& objects,
                        int countOverride = -1) {
  // The fixed part is 8 bytes, so the first object starts at index 8. A countOverride of 0 or more
  // replaces the real count and lets a frame announce objects it does not carry.
  std::vector<std::uint8_t> bytes = {
      0xF7, 0x2B,
      0x0E, 0x03,
      0x83, more,
      next, static_cast<std::uint8_t>(countOverride >= 0 ? countOverride : objects.size())};
  for (const Object& o : objects) {
    bytes.push_back(o.id);
    // The length field is one byte, so a value must stay within 255 bytes to be described
    // correctly.
    bytes.push_back(static_cast<std::uint8_t>(o.value.size()));
    bytes.insert(bytes.end(), o.value.begin(), o.value.end());
  }
  const std::uint16_t crc = qmx::Crc16Modbus(bytes.data(), bytes.size());
  // The CRC covers everything before it and goes out low byte first; frame.length below counts
  // these two bytes as well.
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  qmx::AnswerFrame frame;
  // The whole frame must fit in frame.bytes. The longest one built here takes 8 + 202 + 3 + 2 =
  // 215 bytes.
  std::memcpy(frame.bytes.data(), bytes.data(), bytes.size());
  frame.length = static_cast<std::uint16_t>(bytes.size());
  return frame;
}

TEST(IdentificationText, OneAnswerWithThreeObjects) {
  // With used at 0 the text starts at the front of the buffer, so "old" must be gone afterwards.
  char out[512] = "old";
  std::size_t used = 0;
  const auto page = qmx::AppendIdentificationObjects(
      Answer(0x00, 0x00, {{0, "V"}, {1, "P"}, {2, "1.0"}}), out, &used);
  EXPECT_STREQ(out, "0x00;V|0x01;P|0x02;1.0");
  EXPECT_EQ(used, std::strlen(out));
  EXPECT_EQ(page.objects, 3u);
  EXPECT_FALSE(page.moreFollows);
}

TEST(IdentificationText, SecondAnswerAppendsWithSeparator) {
  char out[512] = {};
  std::size_t used = 0;
  auto page =
      qmx::AppendIdentificationObjects(Answer(0xFF, 0x03, {{0, "Vendor"}, {1, "Q-7"}}), out, &used);
  EXPECT_TRUE(page.moreFollows);
  EXPECT_EQ(page.nextObjectId, 0x03);
  // Passing the same out and used continues the text, hence the "|" before 0x03. The returned
  // count covers this answer alone: 2, not 4.
  page = qmx::AppendIdentificationObjects(Answer(0x00, 0x00, {{3, "http://x"}, {0x80, ""}}), out,
                                          &used);
  EXPECT_STREQ(out, "0x00;Vendor|0x01;Q-7|0x03;http://x|0x80;");
  EXPECT_EQ(page.objects, 2u);
}

TEST(IdentificationText, ZeroObjectsLeaveTheTextEmpty) {
  char out[64] = "x";
  std::size_t used = 0;
  const auto page = qmx::AppendIdentificationObjects(Answer(0x00, 0x00, {}), out, &used);
  EXPECT_EQ(page.objects, 0u);
  EXPECT_EQ(used, 0u);
}

TEST(IdentificationText, LongValueIsCutTo63Bytes) {
  const std::string value(200, 'A');
  char out[512];
  // The filler exposes a stray write: the text is 5 + 63 + 1 + 6 = 75 bytes, its NUL sits at index
  // 75, and index 76 must still hold '#'.
  std::memset(out, '#', sizeof out);
  out[0] = '\0';
  std::size_t used = 0;
  qmx::AppendIdentificationObjects(Answer(0x00, 0x00, {{5, value}, {6, "B"}}), out, &used);
  EXPECT_EQ(std::string(out), "0x05;" + std::string(63, 'A') + "|0x06;B");
  EXPECT_EQ(out[used + 1], '#') << "nothing written past the text";
}

TEST(IdentificationText, ValueEndsAtAnEmbeddedNul) {
  char out[64] = {};
  std::size_t used = 0;
  // The explicit size 5 keeps the bytes after the NUL in the value. Object 2 is found only if the
  // reader steps over all 5 bytes, not just the 2 it shows.
  qmx::AppendIdentificationObjects(Answer(0x00, 0x00, {{1, std::string("ab\0cd", 5)}, {2, "z"}}),
                                   out, &used);
  EXPECT_STREQ(out, "0x01;ab|0x02;z");
}

TEST(IdentificationText, ObjectsBeyondTheAnswerAreNotRead) {
  struct Case {
    const char* name;
    qmx::AnswerFrame answer;
    const char* text;
    std::uint32_t objects;
  };
  // The count promises more objects than the answer carries.
  qmx::AnswerFrame overCount = Answer(0x00, 0x00, {{0, "V"}}, 4);
  // The last object's length runs into the checksum.
  qmx::AnswerFrame overLength = Answer(0x00, 0x00, {{0, "V"}, {1, "PQ"}});
  // Index 12 is the second object's length byte: 8 for the header, 3 for object 0, 1 for the id.
  // The CRC is not recomputed, so the expected "0x00;V" also relies on the parser not rejecting a
  // stale one.
  overLength.bytes[8 + 3 + 1] = 40;
  // Too short to hold even the object count.
  qmx::AnswerFrame tiny = Answer(0x00, 0x00, {});
  // The count byte is at index 7, just outside a length of 7, though it is still present in the
  // array.
  tiny.length = 7;
  for (const Case& c : {Case{"count", overCount, "0x00;V", 1},
                        Case{"length", overLength, "0x00;V", 1}, Case{"tiny", tiny, "", 0}}) {
    char out[512] = {};
    std::size_t used = 0;
    const auto page = qmx::AppendIdentificationObjects(c.answer, out, &used);
    EXPECT_STREQ(out, c.text) << c.name;
    EXPECT_EQ(page.objects, c.objects) << c.name;
  }
}

}  // namespace
