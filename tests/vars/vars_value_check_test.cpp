// The strict value check (QMX_CheckValue): what it refuses and why, and that
// the text it gives back is written as exactly the value checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "qmxlib.h"
#include "vars/value_types.h"
#include "vars/values.h"
#include "vars/var_table.h"

namespace {

// The outcome of one check. The texts are copied into strings, so a test can compare them after
// the buffers in Check are gone and after later library calls.
struct Checked {
  int result = 0;
  std::string canonical;
  std::string reason;
};

// Runs one check and reads the error text straight after it, before another library call can
// replace the reason. Both buffers start zeroed, so a text that was not written reads as empty.
Checked Check(int type, const std::string& text) {
  Checked checked;
  // Larger than the longest canonical text in these tables, 256 hexadecimal digits and a NUL, so
  // no row is refused for want of room.
  char canonical[600] = {};
  checked.result = QMX_CheckValue(type, text.c_str(), canonical, sizeof canonical);
  checked.canonical = canonical;
  char reason[300] = {};
  QMX_GetErrorText(reason, sizeof reason);
  checked.reason = reason;
  return checked;
}

// Finds a type code by its name, so the tables can use the names that the reasons print. A
// misspelt name records a failure and gives 0, which QMX_CheckValue refuses as a type.
int TypeCode(const char* name) {
  // Codes start at 1; the name of code 0 is the empty string.
  for (std::uint16_t code = 1; code <= qmx::kLastValueType; ++code) {
    if (std::strcmp(qmx::TypeName(code), name) == 0) return code;
  }
  ADD_FAILURE() << name;
  return 0;
}

// The range rows step just past each limit, such as 256 and -1 for 0..255. ParseValueText is
// lenient with the same texts: it turns an Int8 "300" into the byte 0x2C, where the check must
// refuse.
TEST(CheckValue, RefusesValuesTheLibraryWouldQuietlyBend) {
  struct Case {
    const char* type;
    std::string value;
    const char* problem;  // part of the reason
    const char* range;
  };
  // Some rows fix which problem is named first. 257 Binary digits are both odd in number and above
  // the limit, and the odd count is reported; 258 digits make 129 bytes and are too long. An
  // integer text too large even for 64 bits counts as not a whole number, not as out of range.
  const Case refusals[] = {
      {"UInt8", "300", "out of range", "0..255"},
      {"UInt8", "256", "out of range", "0..255"},
      {"UInt8", "-1", "out of range", "0..255"},
      {"Int8", "200", "out of range", "-128..127"},
      {"Int8", "128", "out of range", "-128..127"},
      {"Int8", "-129", "out of range", "-128..127"},
      {"UInt16", "70000", "out of range", "0..65535"},
      {"UInt16", "65536", "out of range", "0..65535"},
      {"UInt16", "-1", "out of range", "0..65535"},
      {"Int16", "32768", "out of range", "-32768..32767"},
      {"Int16", "-32769", "out of range", "-32768..32767"},
      {"Enum", "65536", "out of range", "0..65535"},
      {"Enum", "-1", "out of range", "0..65535"},
      {"Int32", "2147483648", "out of range", "-2147483648..2147483647"},
      {"Int32", "-2147483649", "out of range", "-2147483648..2147483647"},
      {"UInt32", "4294967296", "out of range", "0..4294967295"},
      {"UInt32", "-1", "out of range", "0..4294967295"},
      {"Function", "128", "out of range", "-128..127"},
      {"Function", "-129", "out of range", "-128..127"},
      {"UInt16", "12abc", "not a whole number", "0..65535"},
      {"UInt16", "abc", "not a whole number", "0..65535"},
      {"Int16", "abc", "not a whole number", "-32768..32767"},
      {"UInt16", "", "not a whole number", "0..65535"},
      {"UInt16", " 12", "not a whole number", "0..65535"},
      {"UInt16", "12 ", "not a whole number", "0..65535"},
      {"UInt16", "1.5", "not a whole number", "0..65535"},
      {"Int32", "1.7", "not a whole number", "-2147483648..2147483647"},
      {"UInt16", "0x", "not a whole number", "0..65535"},
      {"UInt16", "1e3", "not a whole number", "0..65535"},
      {"Int32", "99999999999999999999999", "not a whole number", "-2147483648"},
      {"Int32", "nan", "not a whole number", "-2147483648"},
      {"Int32", "inf", "not a whole number", "-2147483648"},
      {"UInt8", "-inf", "not a whole number", "0..255"},
      {"Bool", "yes", "not a truth value", "true, false, 1, 0, on, off"},
      {"Bool", "2", "not a truth value", "on, off"},
      {"Bool", "true ", "not a truth value", "on, off"},
      {"Binary", "ABC", "odd number of digits", "even number of hexadecimal digits"},
      {"Binary", "0G", "not hexadecimal", "hexadecimal"},
      {"Binary", "0x12", "not hexadecimal", "hexadecimal"},
      {"Binary", std::string(257, 'A'), "odd number of digits", "at most 128 bytes"},
      {"Binary", std::string(258, 'A'), "too long", "at most 128 bytes"},
      {"Float32", "1e39", "out of range", "3.4028235e38"},
      {"Float32", "-3.5e38", "out of range", "3.4028235e38"},
      {"Float32", "nanx", "not a decimal number", "nan, inf, -inf"},
      {"Float32", "infinity", "not a decimal number", "nan, inf, -inf"},
      {"Float32", "1,5", "not a decimal number", "3.4028235e38"},
      {"Float32", "0x1p3", "not a decimal number", "3.4028235e38"},
      {"Float32", "", "not a decimal number", "3.4028235e38"},
      {"Float32", "1e", "not a decimal number", "3.4028235e38"},
      {"Float64", "1e400", "out of range", "1.7976931348623157e308"},
      {"Float64", "-1e400", "out of range", "1.7976931348623157e308"},
      {"Float64", "2.5x", "not a decimal number", "1.7976931348623157e308"},
      {"String", std::string(247, 'a'), "too long", "at most 246 bytes"},
      {"String", std::string(256, 'a'), "too long", "at most 246 bytes"},
  };
  for (const Case& c : refusals) {
    // Cut to 20 characters so that the rows of 246 characters and more keep the trace readable.
    SCOPED_TRACE(std::string(c.type) + " " + c.value.substr(0, 20));
    const Checked checked = Check(TypeCode(c.type), c.value);
    EXPECT_EQ(checked.result, 0);
    // A refusal must leave the buffer empty, so that a caller who ignores the result finds no
    // usable text.
    EXPECT_EQ(checked.canonical, "");
    EXPECT_NE(checked.reason.find(c.problem), std::string::npos) << checked.reason;
    EXPECT_NE(checked.reason.find(c.range), std::string::npos) << checked.reason;
    // The blank before the name and the parenthesis after it make the match exact: a reason for
    // UInt8 cannot pass for one about Int8.
    EXPECT_NE(checked.reason.find(std::string(" for ") + c.type + " ("), std::string::npos)
        << checked.reason;
    // Check reads the reason into 300 bytes, so a text of 256 characters or more would show here
    // and not be hidden by the buffer.
    EXPECT_LT(checked.reason.size(), 256u);
    // A short value is quoted whole at the start of the reason, while a long one is described by
    // its length, such as "257 characters". No row has a length near 40, so the exact switch is
    // not pinned here.
    if (c.value.size() <= 40) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(checked.reason.rfind("value \"" + c.value + "\" ", 0), 0u) << checked.reason;
    } else {
      EXPECT_NE(checked.reason.find(std::to_string(c.value.size()) + " characters"),
                std::string::npos)
          << checked.reason;
    }
  }
  // The table looks at fragments only; this one full sentence fixes their order and the
  // punctuation between them.
  const Checked words = Check(QMX_TYPE_UINT8, "300");
  EXPECT_EQ(words.reason, "value \"300\" is out of range for UInt8 (0..255)");
}

// The record ParseValueText makes of the canonical text holds exactly the
// value the check accepted.
TEST(CheckValue, AcceptsEveryFormAndTheCanonicalTextWritesThatValue) {
  struct Case {
    const char* type;
    std::string value;
    const char* canonical;  // nullptr: the value itself
  };
  // Integers come back in decimal, so "0x1234" gives 4660 and "+5" gives 5. Float32 texts stay as
  // given except for the letter case of nan and inf. Float64 is written anew with up to 17
  // significant digits, which is why 0.1 becomes 0.10000000000000001. Binary and String texts stay
  // unchanged.
  const Case accepted[] = {
      {"UInt8", "255", "255"},
      {"UInt8", "0", "0"},
      {"UInt8", "0xFF", "255"},
      {"Int8", "-128", "-128"},
      {"Int8", "127", "127"},
      {"Int8", "+5", "5"},
      {"UInt16", "0x1234", "4660"},
      {"UInt16", "65535", "65535"},
      {"Int16", "-32768", "-32768"},
      {"Int16", "32767", "32767"},
      {"Int16", "-0x10", "-16"},
      {"Int32", "-2147483648", "-2147483648"},
      {"Int32", "2147483647", "2147483647"},
      // A decimal text saturates at 2^31 - 1 in the library's reading: larger go in hex.
      {"UInt32", "4294967295", "0xFFFFFFFF"},
      {"UInt32", "2147483648", "0x80000000"},
      {"UInt32", "2147483647", "2147483647"},
      {"Enum", "7", "7"},
      {"Enum", "65535", "65535"},
      {"Function", "-1", "-1"},
      {"Function", "-128", "-128"},
      {"Function", "127", "127"},
      {"Bool", "true", "true"},
      {"Bool", "ON", "true"},
      {"Bool", "1", "true"},
      {"Bool", "False", "false"},
      {"Bool", "off", "false"},
      {"Bool", "0", "false"},
      {"Binary", "0a1B", "0a1B"},
      {"Binary", "", ""},
      {"Binary", std::string(256, 'F'), nullptr},
      {"String", "QMX-200 a;b|c", "QMX-200 a;b|c"},
      {"String", "", ""},
      {"String", std::string(246, 'x'), nullptr},
      {"Float32", "2.5", "2.5"},
      {"Float32", "-3.4e38", "-3.4e38"},
      {"Float32", "3.4028235e38", "3.4028235e38"},
      {"Float32", ".5", ".5"},
      {"Float32", "1e-50", "1e-50"},
      {"Float32", "nan", "nan"},
      {"Float32", "NaN", "nan"},
      {"Float32", "inf", "inf"},
      {"Float32", "-INF", "-inf"},
      {"Float64", "1e300", "1.0000000000000001e+300"},
      {"Float64", "0.1", "0.10000000000000001"},
      {"Float64", "-0", "-0"},
      {"Float64", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"Float64", "nan", "nan"},
      {"Float64", "-inf", "-inf"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.substr(0, 20));
    const int type = TypeCode(c.type);
    const Checked checked = Check(type, c.value);
    // The steps below parse the canonical text, which a refusal leaves empty. A failed ASSERT ends
    // the whole test, so later rows do not run.
    ASSERT_EQ(checked.result, 1) << checked.reason;
    EXPECT_EQ(checked.reason, "");
    EXPECT_EQ(checked.canonical, c.canonical ? std::string(c.canonical) : c.value);

    // The record starts with a length byte and the value bytes follow, hence the reads from record
    // + 1 below.
    std::uint8_t record[qmx::kValueRecordCapacity] = {};
    ASSERT_GT(
        qmx::ParseValueText(static_cast<std::uint16_t>(type), checked.canonical.c_str(), record),
        0);
    const qmx::ValueTypeTraits& traits = qmx::TraitsOf(static_cast<std::uint16_t>(type));
    if (traits.form == qmx::ValueForm::kInteger) {
      // Base 0 takes decimal and 0x texts with a sign, so "-0x10" gives -16. It would read a
      // leading zero as octal, so a row such as "010" would need another way to get its expected
      // number.
      const long long meant = std::strtoll(c.value.c_str(), nullptr, 0);
      EXPECT_EQ(qmx::LoadInteger(traits, record + 1), meant);
    } else if (traits.form == qmx::ValueForm::kFloat) {
      const std::string lower = checked.canonical;
      // The special words are taken from the canonical text, where "NaN" and "-INF" are already in
      // lower case. Ordinary numbers are read from the original text, so an error in the canonical
      // one cannot hide.
      const double meant = lower == "nan"    ? std::numeric_limits<double>::quiet_NaN()
                           : lower == "inf"  ? INFINITY
                           : lower == "-inf" ? -INFINITY
                                             : std::strtod(c.value.c_str(), nullptr);
      const double written = qmx::LoadFloat(traits, record + 1);
      // NaN is unequal even to itself, so it needs its own test.
      if (std::isnan(meant)) {
        EXPECT_TRUE(std::isnan(written));
      } else if (traits.width == 4) {
        // The expected number is rounded to float as the record is: "1e-50" lies below the
        // smallest float and is expected as 0.
        EXPECT_EQ(written, static_cast<double>(static_cast<float>(meant)));
      } else {
        // Comparing bytes tells -0 from 0, which == would not, and shows that the canonical digits
        // restore the double to the last bit.
        EXPECT_EQ(std::memcmp(&written, &meant, sizeof meant), 0) << written << " " << meant;
      }
    } else if (traits.form == qmx::ValueForm::kBool) {
      EXPECT_EQ(record[1], checked.canonical == "true" ? 1 : 0);
    } else if (traits.form == qmx::ValueForm::kText) {
      // Must hold before the next line uses the length byte to build the text.
      ASSERT_EQ(record[0], c.value.size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 1), record[0]), c.value);
    } else {
      // Binary is the form left over. Two digits make one byte, so 256 digits give a length of
      // 128; the bytes themselves are not compared here.
      EXPECT_EQ(record[0], c.value.size() / 2);
    }
  }
}

TEST(CheckValue, TypesBuffersAndNullPointers) {
  // The type is a plain int in the call, so negative codes and codes above the last type must be
  // refused, not looked up.
  for (int type : {0, 14, -1, 0x8000}) {
    const Checked checked = Check(type, "1");
    EXPECT_EQ(checked.result, 0) << type;
    EXPECT_NE(checked.reason.find("is not a value type"), std::string::npos) << checked.reason;
    // The reason also lists the type names, in the order of their codes.
    EXPECT_NE(checked.reason.find("Bool Int8 UInt8"), std::string::npos) << checked.reason;
  }
  // Only checks: no buffer.
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, "255", nullptr, 0), 1);
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, "256", nullptr, 0), 0);
  // A null text is an error here, although ParseValueText reads it as an empty one.
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, nullptr, nullptr, 0), 0);
  char text[64] = {};
  const int length = QMX_GetErrorText(text, sizeof text);
  EXPECT_STREQ(text, "QMX_CheckValue: null pointer");
  EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
  // A null buffer is accepted only together with size 0; with any other size the call is refused.
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, "1", nullptr, 8), 0);
  // The canonical text and its NUL must fit; otherwise nothing is taken for it.
  char small[11] = "xxxxxxxxxx";
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT32, "4294967295", small, 10), 0);
  // The x fill shows that the refused call itself emptied the buffer.
  EXPECT_EQ(small[0], '\0');
  // "0xFFFFFFFF" has 10 characters, so 11 bytes are the least that hold it with its NUL.
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT32, "4294967295", small, 11), 1);
  EXPECT_STREQ(small, "0xFFFFFFFF");
  // A real buffer of size 0 has no room even for the NUL and does not count as a request to check
  // only.
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, "1", small, 0), 0);
  // A success leaves no reason behind.
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, "300", nullptr, 0), 0);
  EXPECT_EQ(QMX_CheckValue(QMX_TYPE_UINT8, "3", nullptr, 0), 1);
  EXPECT_EQ(QMX_GetErrorText(text, sizeof text), 0);
}

}  // namespace
