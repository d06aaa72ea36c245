/*
 * Checks the low-level helpers against fixed inputs with known answers: the Modbus CRC, lenient
 * number parsing, text splitting, bounded copying, loads and stores in both byte orders, and hex
 * digits. The tests share no state, so their order does not matter. The copy and store tests put
 * known bytes in the buffer first, so a write past the given width would show as a changed byte.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "core/bytes.h"
#include "core/crc16.h"
#include "core/text_helpers.h"

namespace {

TEST(Crc16Modbus, CheckValueAndWholeFrameGivesZero) {
  const char* check = "123456789";
  EXPECT_EQ(qmx::Crc16Modbus(reinterpret_cast<const std::uint8_t*>(check), 9), 0x4B37);
  // F7 41 01 00 12 34 carries 25 D8 (low byte first).
  std::uint8_t frame[] = {0xF7, 0x41, 0x01, 0x00, 0x12, 0x34, 0x25, 0xD8};
  EXPECT_EQ(qmx::Crc16Modbus(frame, 6), 0xD825);
  // Running the CRC over the data and its own CRC bytes, low byte first, leaves 0, so a whole
  // frame can be tested without splitting it.
  EXPECT_EQ(qmx::Crc16Modbus(frame, sizeof frame), 0);
  EXPECT_EQ(qmx::Crc16Modbus(frame, 0), 0xFFFF);
}

struct ParseCase {
  const char* text;
  std::int32_t signedValue;
  std::uint32_t unsignedValue;
};

TEST(ParseNumbers, DecimalHexSaturationAndSign) {
  // Decimal input stops at the signed 32-bit limits, even in the unsigned parser, which turns
  // negatives into 0. Hex uses all 32 bits, so 0xFFFFFFFF reads as -1 when signed. A leading zero
  // does not mean octal.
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
  // Two separators make three empty pieces, which just meets the limit of 3.
  EXPECT_EQ(qmx::SplitText(";;", ';', 3).size(), 3u);
  EXPECT_TRUE(qmx::SplitText("a;b;c;d", ';', 3).empty());  // more pieces than allowed
}

TEST(CopyTextCut, NeverWritesPastTheBuffer) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // The size 5 includes the terminator: four letters fill bytes 0 to 3, the zero goes to byte 4,
  // and byte 5 must keep its X.
  EXPECT_EQ(qmx::CopyTextCut(buffer, 5, "abcdefgh"), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], 'X');
  EXPECT_EQ(qmx::CopyTextCut(buffer, 5, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
}

}  // namespace

// Values low byte first, identifiers high byte first, both at every width used.
TEST(CoreBytes, LoadsAndStoresInBothOrders) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(qmx::LoadLittleEndian(bytes, 1), 0x01u);
  EXPECT_EQ(qmx::LoadLittleEndian(bytes, 2), 0x0201u);
  EXPECT_EQ(qmx::LoadLittleEndian(bytes, 4), 0x04030201u);
  EXPECT_EQ(qmx::LoadLittleEndian(bytes, 8), 0x8807060504030201u);
  EXPECT_EQ(qmx::LoadBigEndian16(bytes), 0x0102u);
  std::uint8_t out[8] = {};
  qmx::StoreLittleEndian(out, 0x8807060504030201u, 8);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
  qmx::StoreLittleEndian(out, 0xAABBCCDDu, 2);  // only the width is written
  EXPECT_EQ(out[0], 0xDD);
  EXPECT_EQ(out[1], 0xCC);
  // Still the byte left by the eight-byte store above.
  EXPECT_EQ(out[2], 0x03);
  const std::uint16_t ids[] = {0x1234, 0x00FF, 0xA000};
  std::uint8_t list[6] = {};
  // The result counts bytes, two for each id.
  EXPECT_EQ(qmx::PackIdList(list, 3, [&](std::size_t i) { return ids[i]; }), 6);
  const std::uint8_t expected[] = {0x12, 0x34, 0x00, 0xFF, 0xA0, 0x00};
  EXPECT_EQ(std::memcmp(list, expected, 6), 0);
}

TEST(CoreBytes, HexDigitsEitherCaseOneWayUpperCaseTheOther) {
  // The refused characters include the ASCII neighbours of the valid ranges: '/' and ':' around
  // the digits, '@' and 'G' around A to F, '`' and 'g' around a to f.
  const struct {
    char digit;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'f', 15}, {'g', -1}, {'G', -1},
               {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& c : cases) EXPECT_EQ(qmx::HexDigitValue(c.digit), c.value) << c.digit;
  for (unsigned v = 0; v < 16; ++v) EXPECT_EQ(qmx::HexDigitValue(qmx::HexDigitOf(v)), int(v));
  EXPECT_EQ(qmx::HexDigitOf(0xAB), 'B');  // the low four bits
}
