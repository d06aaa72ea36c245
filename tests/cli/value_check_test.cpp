// The strict value check of the tool: what it refuses, what it sends.
#include "value_check.h"

#include <gtest/gtest.h>

namespace qmxcli {
namespace {

// Each refusal must explain itself: the error has to hold the problem, the accepted range and the
// type name. For UInt8 with 300 that means "out of range", "0..255" and "UInt8" in one message.
TEST(ValueCheck, RefusesValuesTheLibraryWouldQuietlyBend) {
  struct Case {
    const char* type;
    std::string value;
    const char* problem;  // part of the error
    // Also only a part of the error. For types without a numeric range it is a piece of the
    // accepted forms, such as "on, off" for Bool.
    const char* range;
  };
  // Many numeric rows sit one step past a limit, such as 128 for Function or 65536 for Enum. An
  // integer of 23 digits is reported as "not a whole number", not as out of range.
  const Case refusals[] = {
      {"UInt8", "300", "out of range", "0..255"},
      {"UInt8", "-1", "out of range", "0..255"},
      {"Int8", "200", "out of range", "-128..127"},
      {"Int8", "-129", "out of range", "-128..127"},
      {"UInt16", "70000", "out of range", "0..65535"},
      {"UInt16", "-1", "out of range", "0..65535"},
      {"Int16", "32768", "out of range", "-32768..32767"},
      {"Enum", "65536", "out of range", "0..65535"},
      {"Int32", "2147483648", "out of range", "-2147483648..2147483647"},
      {"UInt32", "4294967296", "out of range", "0..4294967295"},
      {"Function", "128", "out of range", "-128..127"},
      {"UInt16", "12abc", "not a whole number", "0..65535"},
      {"UInt16", "abc", "not a whole number", "0..65535"},
      {"UInt16", "", "not a whole number", "0..65535"},
      {"UInt16", " 12", "not a whole number", "0..65535"},
      {"UInt16", "1.5", "not a whole number", "0..65535"},
      {"UInt16", "0x", "not a whole number", "0..65535"},
      {"Int32", "99999999999999999999999", "not a whole number", "-2147483648"},
      {"Bool", "yes", "not a truth value", "true, false, 1, 0, on, off"},
      {"Bool", "2", "not a truth value", "on, off"},
      {"Binary", "ABC", "odd number of digits", "even number of hexadecimal digits"},
      {"Binary", "0G", "not hexadecimal", "hexadecimal"},
      {"Float32", "1e39", "out of range", "3.4028235e38"},
      {"Float32", "nan", "not a decimal number", "finite"},
      {"Float32", "inf", "not a decimal number", "finite"},
      {"Float32", "1,5", "not a decimal number", "finite"},
      {"Float32", "0x1p3", "not a decimal number", "finite"},
      {"Float64", "1e400", "out of range", "1.7976931348623157e308"},
      {"Float64", "2.5x", "not a decimal number", "finite"},
      {"String", std::string(256, 'a'), "too long", "at most 255"},
  };
  for (const Case& c : refusals) {
    std::string value = c.value;
    CheckedValue checked = CheckValue(c.type, value);
    EXPECT_FALSE(checked.ok) << c.type << " " << value;
    EXPECT_NE(checked.error.find(c.problem), std::string::npos) << checked.error;
    EXPECT_NE(checked.error.find(c.range), std::string::npos) << checked.error;
    EXPECT_NE(checked.error.find(c.type), std::string::npos) << checked.error;
    // Short values must also be quoted in the error; the 256-character string is left out of this
    // check.
    if (value.size() < 40) {
      EXPECT_NE(checked.error.find("\"" + value + "\""), std::string::npos) << checked.error;
    }
  }
}

// Acceptance covers the text handed on as well as the verdict: 0x1234 for a UInt16 must come out
// as the decimal 4660.
TEST(ValueCheck, AcceptsEveryFormAndSendsTheLibraryTheSameValue) {
  struct Case {
    const char* type;
    std::string value;
    // nullptr stands for "the same text as value", which spares the row with 255 characters a
    // second copy.
    const char* sent;
  };
  // Integers and truth values are rewritten in one form, so "+5" becomes "5" and "ON" becomes
  // "true". Binary and Float32 texts pass as typed, while Float64 is written with 17 significant
  // digits, which turns 0.1 into 0.10000000000000001.
  const Case accepted[] = {
      {"UInt8", "255", "255"},
      {"UInt8", "0xFF", "255"},
      {"Int8", "-128", "-128"},
      {"Int8", "+5", "5"},
      {"UInt16", "0x1234", "4660"},
      {"Int16", "-32768", "-32768"},
      {"Int32", "-2147483648", "-2147483648"},
      {"Int32", "2147483647", "2147483647"},
      // The library's decimal reading saturates at 2^31 - 1: larger go in hex.
      {"UInt32", "4294967295", "0xFFFFFFFF"},
      {"UInt32", "2147483648", "0x80000000"},
      {"Enum", "7", "7"},
      {"Function", "-1", "-1"},
      {"Bool", "true", "true"},
      {"Bool", "ON", "true"},
      {"Bool", "1", "true"},
      {"Bool", "False", "false"},
      {"Bool", "off", "false"},
      {"Bool", "0", "false"},
      {"Binary", "0a1B", "0a1B"},
      {"Binary", "", ""},
      {"String", "QMX-200 a;b|c", "QMX-200 a;b|c"},
      {"String", std::string(255, 'x'), nullptr},
      {"Float32", "2.5", "2.5"},
      {"Float32", "-3.4e38", "-3.4e38"},
      {"Float32", ".5", ".5"},
      {"Float64", "1e300", "1.0000000000000001e+300"},
      {"Float64", "0.1", "0.10000000000000001"},
  };
  for (const Case& c : accepted) {
    CheckedValue checked = CheckValue(c.type, c.value);
    ASSERT_TRUE(checked.ok) << c.type << " " << c.value << ": " << checked.error;
    EXPECT_EQ(checked.text, c.sent ? std::string(c.sent) : c.value) << c.type << " " << c.value;
  }
}

// Names match without regard to case, and the numbers 1 to 13 work as text. Code 0 means "no such
// type", so 0, 14 and an unknown name all give it.
TEST(ValueCheck, TypesByNameOrNumber) {
  EXPECT_EQ(TypeCodeOf("UInt16"), kTypeUInt16);
  EXPECT_EQ(TypeCodeOf("uint16"), kTypeUInt16);
  EXPECT_EQ(TypeCodeOf("5"), kTypeUInt16);
  EXPECT_EQ(TypeCodeOf("13"), kTypeFunction);
  EXPECT_EQ(TypeCodeOf("0"), 0);
  EXPECT_EQ(TypeCodeOf("14"), 0);
  EXPECT_EQ(TypeCodeOf("Word"), 0);
  // Name and code must convert back and forth without loss for the whole range of valid codes.
  for (int code = 1; code <= 13; ++code) EXPECT_EQ(TypeCodeOf(TypeNameOf(code)), code);
  EXPECT_STREQ(TypeNameOf(0), "");
  EXPECT_STREQ(TypeNameOf(14), "?");

  CheckedValue unknown = CheckValue("Word", "1");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.error.find("\"Word\" is not a value type"), std::string::npos);
  EXPECT_NE(unknown.error.find("UInt16"), std::string::npos);
  // A type number is accepted here as well as a name; type 8 has to be one that takes a fraction,
  // as 2.5 would be refused for a UInt16.
  EXPECT_TRUE(CheckValue("8", "2.5").ok);
}

}  // namespace
}  // namespace qmxcli
