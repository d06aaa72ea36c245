/*
 * Pins down the low-level helpers for checksums, number parsing, splitting and bounded copying
 * with fixed inputs and results. The tests share no state and can run in any order. The number
 * table feeds each text to both the signed and the unsigned parser, so their differences can be
 * read side by side.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "core/text_helpers.h"

namespace {

TEST(Crc16Modbus, CheckValueAndWholeFrameGivesZero) {
  const char* check = "123456789";
  EXPECT_EQ(qmx::Crc16Modbus(reinterpret_cast<const std::uint8_t*>(check), 9), 0x4B37);
  // F7 41 01 00 12 34 carries 25 D8 (low byte first).
  std::uint8_t frame[] = {0xF7, 0x41, 0x01, 0x00, 0x12, 0x34, 0x25, 0xD8};
  // The checksum 0xD825 travels as 25 D8. Running the CRC on over those two bytes leaves 0, so a
  // receiver can check a frame in one pass. No bytes at all give the start value 0xFFFF.
  EXPECT_EQ(qmx::Crc16Modbus(frame, 6), 0xD825);
  EXPECT_EQ(qmx::Crc16Modbus(frame, sizeof frame), 0);
  EXPECT_EQ(qmx::Crc16Modbus(frame, 0), 0xFFFF);
}

struct ParseCase {
  const char* text;
  std::int32_t signedValue;
  std::uint32_t unsignedValue;
};

TEST(ParseNumbers, DecimalHexSaturationAndSign) {
  // Decimal digits stop at the signed limits even for the unsigned parser: "2147483648" gives
  // 2147483647. Only hex reaches the upper half, where 0xFFFFFFFF reads as -1 when signed.
  // Negative texts become 0 when unsigned.
  const ParseCase cases[] = {
      {"0", 0, 0},
      {"  42abc", 42, 42},
      {"+17", 17, 17},
      {"-5", -5, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"2147483647", INT_MAX, 2147483647u},
      {"2147483648", INT_MAX, 2147483647u},
      {"99999999999999999999", INT_MAX, 2147483647u},
      {"-2147483648", INT_MIN, 0},
      {"-99999999999", INT_MIN, 0},
      {"0x10", 16, 16},
      {"0XfF", 255, 255},
      {"0xFFFFFFFF", -1, 4294967295u},
      {"0x", 0, 0},
      {"0xzz", 0, 0},
      {"0x1FFFFFFFF", -1, 4294967295u},
      {"010", 10, 10},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(qmx::ParseSigned(c.text), c.signedValue) << c.text;
    EXPECT_EQ(qmx::ParseUnsigned(c.text), c.unsignedValue) << c.text;
  }
  EXPECT_EQ(qmx::ParseDecimal("0x10"), 0);
  EXPECT_EQ(qmx::ParseSigned(nullptr), 0);
}

TEST(SplitText, PiecesAndLimit) {
  auto pieces = qmx::SplitText("1;2;abc", ';', 3);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "1");
  EXPECT_EQ(pieces[2], "abc");
  EXPECT_EQ(qmx::SplitText("", ';', 3).size(), 1u);
  EXPECT_EQ(qmx::SplitText(";;", ';', 3).size(), 3u);
  EXPECT_TRUE(qmx::SplitText("a;b;c;d", ';', 3).empty());  // more pieces than allowed
}

TEST(CopyTextCut, NeverWritesPastTheBuffer) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // The size 5 includes the terminator, which leaves room for 4 characters. buffer[5] is the first
  // byte past that limit.
  EXPECT_EQ(qmx::CopyTextCut(buffer, 5, "abcdefgh"), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], 'X');
  EXPECT_EQ(qmx::CopyTextCut(buffer, 5, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
