// The tool's side of the value check: type names from the public header and
// the library's check behind CheckValue (the rules themselves are tested
// against QMX_CheckValue in the unit tests).
#include "values/value_check.h"

#include <gtest/gtest.h>

namespace qmxcli {
namespace {

TEST(ValueCheck, TypesByNameOrNumber) {
  EXPECT_EQ(ValueTypeCode("UInt16"), QMX_TYPE_UINT16);
  EXPECT_EQ(ValueTypeCode("uint16"), QMX_TYPE_UINT16);
  EXPECT_EQ(ValueTypeCode("5"), QMX_TYPE_UINT16);
  EXPECT_EQ(ValueTypeCode("13"), QMX_TYPE_FUNCTION);
  EXPECT_EQ(ValueTypeCode("0"), 0);
  EXPECT_EQ(ValueTypeCode("14"), 0);
  EXPECT_EQ(ValueTypeCode("Word"), 0);
  for (int code = 1; code <= 13; ++code) EXPECT_EQ(ValueTypeCode(ValueTypeName(code)), code);
  EXPECT_STREQ(ValueTypeName(0), "");
  EXPECT_STREQ(ValueTypeName(14), "?");
  EXPECT_EQ(ValueTypeNameList(),
            "Bool Int8 UInt8 Int16 UInt16 Int32 UInt32 Float32 Float64 Enum String Binary "
            "Function");

  CheckedValue unknown = CheckValue("Word", "1");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.error.find("\"Word\" is not a value type"), std::string::npos);
  EXPECT_NE(unknown.error.find("UInt16"), std::string::npos);
  EXPECT_TRUE(CheckValue("8", "2.5").ok);
}

TEST(ValueCheck, TheLibrarysReasonAndCanonicalText) {
  CheckedValue refused = CheckValue("UInt8", "300");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "value \"300\" is out of range for UInt8 (0..255)");
  CheckedValue accepted = CheckValue("UInt32", "4294967295");
  ASSERT_TRUE(accepted.ok) << accepted.error;
  EXPECT_EQ(accepted.text, "0xFFFFFFFF");
  // A value text longer than any number still gets its canonical text whole.
  CheckedValue text = CheckValue("String", std::string(246, 'x'));
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_EQ(text.text, std::string(246, 'x'));
}

}  // namespace
}  // namespace qmxcli

// Arguments such as ids, ports and counts: a sign, decimal or 0x digits, the
// whole text and nothing beyond 64 bits.
TEST(ValueCheck, WholeIntegerArguments) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  const Case cases[] = {
      {"4356", true, 4356},
      {"0x1104", true, 0x1104},
      {"0XfF", true, 255},
      {"-0x10", true, -16},
      {"+7", true, 7},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"-9223372036854775807", true, -9223372036854775807LL},
      {"9223372036854775808", false, 0},
      {"0xFFFFFFFFFFFFFFFF", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"0x-1", false, 0},
      {"+-5", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12a", false, 0},
  };
  for (const Case& c : cases) {
    long long value = 0;
    EXPECT_EQ(qmxcli::ParseWholeInteger(c.text, &value), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
  }
}
