// Text forms of every value type, both ways, and the exported number conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qmxlib.h"
#include "vars/values.h"
#include "vars/var_table.h"

using qmx::ParseValueText;

namespace {

// Returns just the bytes that ParseValueText reports as written, so comparing vectors checks the
// length and the content at once. An unknown type gives an empty vector.
std::vector<std::uint8_t> Parse(std::uint16_t type, const char* text) {
  std::uint8_t record[qmx::kValueRecordCapacity] = {};
  int n = ParseValueText(type, text, record);
  return std::vector<std::uint8_t>(record, record + n);
}

// Builds the expected record from the bits of the float: the length 4, then the lowest byte first.
// 1.25f has the bits 0x3FA00000 and gives 4, 00, 00, A0, 3F.
std::vector<std::uint8_t> FloatRecord(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  return {4, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

std::vector<std::uint8_t> DoubleRecord(double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  // The braces make one element of value 8, the length byte; parentheses would make eight zero
  // bytes.
  std::vector<std::uint8_t> record{8};
  for (int i = 0; i < 8; ++i) record.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return record;
}

// Formats a record into a buffer filled with X, so the closing NUL must come from FormatValueText.
// The length check holds only while the text fits, because a cut text still reports its full
// length.
std::string Format(std::uint16_t type, const std::vector<std::uint8_t>& record) {
  char text[qmx::kValueTextCapacity];
  std::memset(text, 'X', sizeof text);
  std::size_t n = qmx::FormatValueText(text, sizeof text, type, record.data());
  EXPECT_EQ(n, std::strlen(text));
  return text;
}

// The expected record is the length byte followed by the value bytes, numbers lowest byte first.
struct ParseCase {
  std::uint16_t type;
  const char* text;
  std::vector<std::uint8_t> record;
};

// This reading never refuses a text of a known type; it bends the value to the type, and the rows
// pin how for each one. QMX_CheckValue is the strict counterpart.
TEST(VarsParseValueText, GivesTheRecordOfEachType) {
  // Narrow types do not all bend alike. Int8 "300" is 0x12C and keeps the low byte 0x2C, and Enum
  // "65537" wraps to 1, but UInt8 "-5" becomes 0. The 32-bit types saturate at their limits.
  // Binary drops an odd last digit, so "0a1B2" gives two bytes, and a pair that is not hexadecimal
  // gives 0.
  const ParseCase cases[] = {
      {qmx::kTypeUInt16, "0x1234", {2, 0x34, 0x12}},
      {qmx::kTypeInt16, "-2", {2, 0xFE, 0xFF}},
      {qmx::kTypeInt32, "70000", {4, 0x70, 0x11, 0x01, 0x00}},
      {qmx::kTypeInt8, "300", {1, 0x2C}},
      {qmx::kTypeUInt8, "-5", {1, 0x00}},
      {qmx::kTypeUInt32, "4294967295", {4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {qmx::kTypeUInt32, "4000000000", {4, 0x00, 0x28, 0x6B, 0xEE}},
      {qmx::kTypeUInt32, "99999999999", {4, 0xFF, 0xFF, 0xFF, 0xFF}},  // saturates
      {qmx::kTypeInt32, "4000000000", {4, 0xFF, 0xFF, 0xFF, 0x7F}},    // signed as before
      {qmx::kTypeUInt32, "0xFFFFFFFF", {4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {qmx::kTypeInt32, "-2147483649", {4, 0x00, 0x00, 0x00, 0x80}},
      {qmx::kTypeEnum, "65537", {2, 0x01, 0x00}},
      {qmx::kTypeFunction, "-1", {1, 0xFF}},
      {qmx::kTypeBool, "TRUE", {1, 1}},
      {qmx::kTypeBool, "t", {1, 1}},
      {qmx::kTypeBool, "7", {1, 1}},
      {qmx::kTypeBool, "F", {1, 0}},
      {qmx::kTypeBool, "no", {1, 0}},
      {qmx::kTypeBool, "0", {1, 0}},
      {qmx::kTypeBool, "", {1, 0}},
      {qmx::kTypeBinary, "0a1B2", {2, 0x0A, 0x1B}},
      {qmx::kTypeBinary, "", {0}},
      {qmx::kTypeBinary, "zz1", {1, 0x00}},
      {qmx::kTypeString, "abc", {3, 0x61, 0x62, 0x63}},
      {qmx::kTypeString, "", {0}},
      {qmx::kTypeFloat32, "1,5", FloatRecord(1.0f)},
      {qmx::kTypeFloat32, "x", FloatRecord(0.0f)},
      {qmx::kTypeFloat32, "1e39", FloatRecord(std::numeric_limits<float>::infinity())},
      {qmx::kTypeFloat32, "-0.1", FloatRecord(-0.1f)},
      {qmx::kTypeFloat64, " +3.25E+1xyz", DoubleRecord(32.5)},
      {qmx::kTypeFloat64, "-2.5", DoubleRecord(-2.5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.type, c.text), c.record)
        << qmx::TypeName(c.type) << " from \"" << c.text << "\"";
  }
}

TEST(VarsParseValueText, UnknownTypesWriteNothing) {
  // Codes above the last type and codes with the top bit set must not be used as an index into the
  // type table.
  for (std::uint16_t type : {0, 14, 0x7FFF, 0x8010}) {
    std::uint8_t record[qmx::kValueRecordCapacity];
    // The fill differs from 0, so even a zero length byte written by mistake would show.
    std::memset(record, 0xAA, sizeof record);
    EXPECT_EQ(ParseValueText(type, "12", record), 0) << type;
    EXPECT_EQ(record[0], 0xAA) << type;
  }
}

TEST(VarsParseValueText, OverlongTextsAreCutToTheRecordArea) {
  // Exactly 256 bytes on the heap, so that AddressSanitizer sees any overrun.
  auto record = std::make_unique<std::uint8_t[]>(qmx::kValueRecordCapacity);
  std::string letters(300, 'q');
  // The length byte can count no further than 255, so 300 letters are cut to 255; with the length
  // byte that is 256, the whole record.
  EXPECT_EQ(ParseValueText(qmx::kTypeString, letters.c_str(), record.get()), 256);
  EXPECT_EQ(record[0], 255);
  EXPECT_EQ(record[255], 'q');

  // 600 digits stand for 300 bytes, which are cut to 255 as well.
  std::string digits(600, 'F');
  EXPECT_EQ(ParseValueText(qmx::kTypeBinary, digits.c_str(), record.get()), 256);
  EXPECT_EQ(record[0], 255);
  EXPECT_EQ(record[255], 0xFF);

  // 510 digits are exactly 255 bytes: the largest value that fits with nothing cut, so the last
  // pair must still arrive in record[255].
  std::string exactly(510, '1');
  EXPECT_EQ(ParseValueText(qmx::kTypeBinary, exactly.c_str(), record.get()), 256);
  EXPECT_EQ(record[255], 0x11);
}

TEST(VarsParseValueText, NullTextReadsAsEmpty) {
  EXPECT_EQ(Parse(qmx::kTypeString, nullptr), (std::vector<std::uint8_t>{0}));
  // An empty number still has the full width of its type, with zero bytes, while an empty String
  // has only its length byte.
  EXPECT_EQ(Parse(qmx::kTypeInt16, nullptr), (std::vector<std::uint8_t>{2, 0, 0}));
}

// True is the word "true" or "t" in any letter case, or a number other than 0, hexadecimal
// included. Anything else is false without an error, so "yes" and "truex" both give 0.
TEST(VarsParseBool, Texts) {
  const std::pair<const char*, int> cases[] = {
      {"true", 1}, {"TrUe", 1}, {"T", 1},    {"false", 0}, {"FALSE", 0}, {"f", 0},
      {"yes", 0},  {"-3", 1},   {"0x10", 1}, {"00", 0},    {" 5", 1},    {"truex", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(qmx::ParseBool(text), expected) << text;
}

// Reading stops after two digits or at the first character that is not one: "abc" gives 0xAB and
// "1g" gives 0x01. With no digit at the start the result is 0.
TEST(VarsParseHexByte, ReadsAtMostTwoDigits) {
  const std::pair<const char*, int> cases[] = {
      {"ff", 0xFF}, {"0A", 0x0A}, {"abc", 0xAB}, {" 1", 0x01}, {"7", 0x07},
      {"zz", 0x00}, {"g1", 0x00}, {"", 0x00},    {"1g", 0x01},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(qmx::ParseHexByte(text), expected) << text;
}

// Unlike strtod, this takes no inf, nan or hexadecimal form: all three give 0, the last because
// reading stops at the x. An exponent without digits is ignored, so "1e+" is 1.
TEST(VarsParseDecimalDouble, DecimalFormOnly) {
  const std::pair<const char*, double> cases[] = {
      {"1.5", 1.5},    {"1,5", 1.0},   {".5", 0.5},         {"5.", 5.0},  {"  -7.25", -7.25},
      {"1e3", 1000.0}, {"1e", 1.0},    {"1e+", 1.0},        {"e5", 0.0},  {"", 0.0},
      {"+", 0.0},      {"-.", 0.0},    {"inf", 0.0},        {"nan", 0.0}, {"0x10", 0.0},
      {"1e-999", 0.0}, {"2E-2", 0.02}, {"0.000e5000", 0.0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_DOUBLE_EQ(qmx::ParseDecimalDouble(text), expected) << text;
  }
  // Overflow gives infinity with the sign of the text, while the underflow of "1e-999" above gives
  // 0.
  EXPECT_EQ(qmx::ParseDecimalDouble("1e999"), HUGE_VAL);
  EXPECT_EQ(qmx::ParseDecimalDouble("-1e999"), -HUGE_VAL);
  // An exponent past 308 is not an overflow by itself. The digits count too: 0.0001e310 is 1e306,
  // so the exponent must not be judged or cut alone.
  EXPECT_EQ(qmx::ParseDecimalDouble("0.0001e310"), 1e306);
}

// The record includes its length byte, as FormatValueText expects it.
struct FormatCase {
  std::uint16_t type;
  std::vector<std::uint8_t> record;
  const char* text;
};

TEST(VarsFormatValueText, GivesTheTextOfEachType) {
  const FormatCase cases[] = {
      {qmx::kTypeBool, {1, 0x02}, "true"},
      {qmx::kTypeBool, {1, 0x00}, "false"},
      {qmx::kTypeInt8, {1, 0x80}, "-128"},
      {qmx::kTypeUInt8, {1, 0xFF}, "255"},
      {qmx::kTypeInt16, {2, 0xFF, 0xFF}, "-1"},
      {qmx::kTypeUInt16, {2, 0xFF, 0xFF}, "65535"},
      {qmx::kTypeEnum, {2, 0x02, 0x01}, "258"},
      {qmx::kTypeInt32, {4, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {qmx::kTypeUInt32, {4, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {qmx::kTypeFunction, {1, 0xFE}, "-2"},
      {qmx::kTypeFloat32, FloatRecord(2.0f), "2"},
      {qmx::kTypeFloat32, FloatRecord(1.25f), "1.25"},
      {qmx::kTypeFloat32, FloatRecord(std::nanf("")), "#nan#"},
      {qmx::kTypeFloat32, FloatRecord(-0.1f), "-0.1"},
      {qmx::kTypeFloat64, DoubleRecord(-0.000001), "-0"},
      {qmx::kTypeFloat64, DoubleRecord(std::nan("")), "#nan#"},
      {qmx::kTypeFloat64, DoubleRecord(1234.567891), "1234.56789"},
      {qmx::kTypeString, {4, 0x41, 0x42, 0x0D, 0x43}, "AB"},
      {qmx::kTypeString,
       {3, 0x61, 0xE4, 0x62},
       "a\xE4"
       "b"},
      {qmx::kTypeBinary, {3, 0x00, 0xFF, 0x10}, "00FF10"},
      {qmx::kTypeBinary, {0}, ""},
      {14, {1, 0x05}, ""},
      {0, {0}, ""},
      // A record shorter than its type reads the missing bytes as 0.
      {qmx::kTypeInt32, {1, 0x05}, "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.type, c.record), c.text) << qmx::TypeName(c.type);
  }
}

TEST(VarsFormatValueText, CutsToTheCapacityAndReportsTheFullLength) {
  std::vector<std::uint8_t> record{3, 0xAB, 0xCD, 0xEF};
  char text[5];
  // Five bytes hold four digits and the NUL, yet the result is 6, the length of the full text. A
  // caller sees a cut by a result not smaller than the capacity.
  EXPECT_EQ(qmx::FormatValueText(text, sizeof text, qmx::kTypeBinary, record.data()), 6u);
  EXPECT_STREQ(text, "ABCD");
  auto large = DoubleRecord(-1e308);
  char big[qmx::kValueTextCapacity];
  std::size_t n = qmx::FormatValueText(big, sizeof big, qmx::kTypeFloat64, large.data());
  // This text needs 311 bytes with its NUL, so kValueTextCapacity must not shrink below that.
  EXPECT_EQ(n, 310u);  // sign and 309 digits, the zero decimals stripped
  EXPECT_EQ(std::strlen(big), n);
}

// The texts are already in the form that FormatValueText writes. Others would not come back the
// same: "0x10" would return as 16, and lower-case Binary digits as upper case.
TEST(VarsFormatValueText, TextsReadBackToTheSameRecord) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {qmx::kTypeBool, "true"},        {qmx::kTypeInt8, "-100"},
      {qmx::kTypeUInt8, "200"},        {qmx::kTypeInt16, "-30000"},
      {qmx::kTypeUInt16, "60000"},     {qmx::kTypeInt32, "-2000000000"},
      {qmx::kTypeUInt32, "123456789"}, {qmx::kTypeFloat32, "0.5"},
      {qmx::kTypeFloat64, "-12.375"},  {qmx::kTypeEnum, "7"},
      {qmx::kTypeString, "Hello"},     {qmx::kTypeBinary, "DEADBEEF"},
      {qmx::kTypeFunction, "-5"},
  };
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(Format(type, Parse(type, text)), text) << qmx::TypeName(type);
  }
}

TEST(VarsTypeNames, NamesByCode) {
  EXPECT_STREQ(qmx::TypeNames[0], "");
  EXPECT_STREQ(qmx::TypeNames[qmx::kTypeUInt16], "UInt16");
  EXPECT_STREQ(qmx::TypeNames[qmx::kTypeFunction], "Function");
  // TypeName takes any code and gives an empty name for an unknown one, whereas TypeNames is a
  // plain table to be indexed with known codes only.
  EXPECT_STREQ(qmx::TypeName(14), "");
  EXPECT_STREQ(qmx::TypeName(0x8010), "");
}

struct DoubleCase {
  double value;
  std::int32_t precision;
  const char* text;
};

// Zeros at the end are stripped from precision 5 up: 100.0 gives "100" at 5 but "100.0000" at 4.
// The sign of a value that rounds to zero also depends on the precision: it is lost at 2 and 4,
// but kept at 0 and 5, where the text is "-0".
TEST(VarsFormatDouble, FixedPointWithStripping) {
  const DoubleCase cases[] = {
      {3.14159265, 2, "3.14"},
      {3.14159265, 6, "3.141593"},
      {2.5, 5, "2.5"},
      {-0.001, 2, "0.00"},
      {-0.000001, 5, "-0"},
      {-0.4, 0, "-0"},
      {0.0, 5, "0"},
      {100.0, 5, "100"},
      {100.0, 4, "100.0000"},
      {-0.00004, 4, "0.0000"},
      {-0.5, 5, "-0.5"},
      {1.000001, 5, "1"},
      {123.456, 0x10005, "123.456"},  // only the low 16 bits count
      {2.0, 20, "2"},
  };
  for (const auto& c : cases) {
    char text[64];
    std::memset(text, 'X', sizeof text);
    // FormatDouble takes no buffer size, so the caller must provide the room; 64 bytes are plenty
    // for these rows. The result leaves out the NUL.
    EXPECT_EQ(FormatDouble(text, c.value, c.precision), static_cast<int32_t>(std::strlen(c.text)))
        << c.value << " p=" << c.precision;
    EXPECT_STREQ(text, c.text) << c.value << " p=" << c.precision;
  }
}

TEST(VarsFormatDouble, LongTextsFitTheirLength) {
  std::string text(400, 'X');
  int32_t n = FormatDouble(text.data(), 1e308, 5);
  // 1e308 has 309 digits before the point, and at precision 5 the zeros after it are stripped
  // together with the point.
  EXPECT_EQ(n, 309);
  EXPECT_EQ(text[309], '\0');
  // A large precision is bound to 17 digits after the point; the digits
  // agree with printf's.
  for (int32_t precision : {17, 18, 1000, 0xFFFF, -1}) {
    // Only the low 16 bits of the precision count, so -1 means 65535 and is bound to 17 like the
    // others.
    std::string wide(1200, 'X');
    n = FormatDouble(wide.data(), 1.0 / 3.0, precision);
    char reference[64];
    std::snprintf(reference, sizeof reference, "%.*f", 17, 1.0 / 3.0);
    // 19 is the leading "0." and 17 digits.
    EXPECT_EQ(n, 19) << precision;
    // Twenty characters are compared so that the NUL after the text is checked too.
    EXPECT_EQ(wide.substr(0, 20), std::string(reference, 19) + '\0') << precision;
  }
  // Large doubles are whole numbers: their zeros after the point are stripped.
  n = FormatDouble(text.data(), -1.5e308, 1000);
  // The sign and 309 digits.
  EXPECT_EQ(n, 310);
  EXPECT_EQ(text[310], '\0');
  n = FormatDouble(text.data(), -1.5e308, 4);
  // Precision 4 strips nothing, so the point and four zeros follow the 310 characters: 315 in all.
  EXPECT_EQ(n, 315);
  // Callers can size buffers by kMaxFormatDoubleLength, so it must not fall below a length that
  // really occurs.
  EXPECT_LE(static_cast<std::size_t>(n), qmx::kMaxFormatDoubleLength);
}

// Here a comma counts as the decimal point, so "1,5" is 1.5, while ParseDecimalDouble stops at the
// comma and gives 1. A second separator ends the number: "1,5,7" is 1.5 as well.
TEST(VarsConvertToDouble, CommaAndWorkArea) {
  const std::pair<const char*, double> cases[] = {
      {"1,5", 1.5}, {"x", 0.0},       {"1,5,7", 1.5}, {"  -2.75", -2.75},
      {"", 0.0},    {"3.5e2", 350.0}, {"1.5,2", 1.5},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_DOUBLE_EQ(ConvertToDouble(text), expected) << text;
  EXPECT_EQ(ConvertToDouble(nullptr), 0.0);

  // Only the first 63 characters are read.
  std::string ones(100, '1');
  // The expected value comes from a text of exactly 63 ones; reading one more would make it about
  // ten times larger.
  double expected = qmx::ParseDecimalDouble(std::string(63, '1').c_str());
  EXPECT_DOUBLE_EQ(ConvertToDouble(ones.c_str()), expected);
  std::string late = std::string(62, '0') + "1,5";  // the comma lies past the work area
  // The 62 zeros and the 1 fill the 63 characters, so the ",5" is not seen.
  EXPECT_DOUBLE_EQ(ConvertToDouble(late.c_str()), 1.0);
}

// The type decides how the same bytes read: four 0xFF bytes of a UInt32 are 4294967295, not -1. A
// String gives the number at its start, so "12.5kg" is 12.5, and Binary has no numeric value and
// gives 0.
TEST(VarsRecordToDouble, NumericValues) {
  EXPECT_EQ(qmx::RecordToDouble(qmx::kTypeBool, Parse(qmx::kTypeBool, "t").data()), 1.0);
  EXPECT_EQ(qmx::RecordToDouble(qmx::kTypeInt16, Parse(qmx::kTypeInt16, "-2").data()), -2.0);
  EXPECT_EQ(qmx::RecordToDouble(qmx::kTypeUInt32, Parse(qmx::kTypeUInt32, "0xFFFFFFFF").data()),
            4294967295.0);
  EXPECT_EQ(qmx::RecordToDouble(qmx::kTypeFloat32, FloatRecord(1.25f).data()), 1.25);
  EXPECT_EQ(qmx::RecordToDouble(qmx::kTypeString, Parse(qmx::kTypeString, "12.5kg").data()), 12.5);
  EXPECT_EQ(qmx::RecordToDouble(qmx::kTypeBinary, Parse(qmx::kTypeBinary, "12").data()), 0.0);
}

// The top bit of each signed width makes a negative number, of each unsigned
// width a large one; nothing past the width is read.
TEST(VarsValueTypes, IntegersAreReadAtTheirWidthAndSign) {
  struct Case {
    std::uint16_t type;
    std::vector<std::uint8_t> bytes;  // value bytes, one spare 0xEE past the width
    std::int64_t number;
  };
  // The last row has four different bytes, so a wrong byte order would show: 01 02 03 04 must read
  // as 0x04030201.
  const Case cases[] = {
      {qmx::kTypeInt8, {0x80, 0xEE}, -128},
      {qmx::kTypeUInt8, {0x80, 0xEE}, 128},
      {qmx::kTypeFunction, {0xFF, 0xEE}, -1},
      {qmx::kTypeInt16, {0x00, 0x80, 0xEE}, -32768},
      {qmx::kTypeUInt16, {0x00, 0x80, 0xEE}, 32768},
      {qmx::kTypeEnum, {0xFF, 0xFF, 0xEE}, 65535},
      {qmx::kTypeInt32, {0xFF, 0xFF, 0xFF, 0xFF, 0xEE}, -1},
      {qmx::kTypeUInt32, {0xFF, 0xFF, 0xFF, 0xFF, 0xEE}, 4294967295LL},
      {qmx::kTypeInt32, {0x01, 0x02, 0x03, 0x04, 0xEE}, 0x04030201},
  };
  for (const Case& c : cases) {
    const qmx::ValueTypeTraits& traits = qmx::TraitsOf(c.type);
    ASSERT_EQ(traits.form, qmx::ValueForm::kInteger) << qmx::TypeName(c.type);
    // LoadInteger starts at the value bytes, without a length byte, while RecordToDouble below
    // needs the whole record. Passing one in place of the other would shift the value by a byte.
    EXPECT_EQ(qmx::LoadInteger(traits, c.bytes.data()), c.number) << qmx::TypeName(c.type);
    // The record of a fixed-width value is its length byte and width bytes.
    std::vector<std::uint8_t> record{traits.width};
    // Copies just the width bytes; the spare 0xEE stays out, since the record's length would not
    // cover it.
    record.insert(record.end(), c.bytes.begin(), c.bytes.begin() + traits.width);
    EXPECT_EQ(qmx::RecordToDouble(c.type, record.data()), static_cast<double>(c.number))
        << qmx::TypeName(c.type);
  }
  // Unknown codes get traits of form kNone, so a caller can look up any code first and test the
  // form afterwards.
  EXPECT_EQ(qmx::TraitsOf(0).form, qmx::ValueForm::kNone);
  EXPECT_EQ(qmx::TraitsOf(14).form, qmx::ValueForm::kNone);
  EXPECT_EQ(qmx::TraitsOf(0x8010).form, qmx::ValueForm::kNone);
}

// Every fixed-width type writes a record of its width, and a table slot holds it.
TEST(VarsValueTypes, RecordsAndSlotsFollowTheWidth) {
  for (std::uint16_t type = 1; type <= qmx::kLastValueType; ++type) {
    const qmx::ValueTypeTraits& traits = qmx::TraitsOf(type);
    // Width 0 marks the types whose length depends on the value, so they have no fixed record size
    // to compare.
    if (traits.width == 0) continue;
    // One byte more than the width, for the length byte in front.
    EXPECT_EQ(Parse(type, "1").size(), traits.width + 1u) << qmx::TypeName(type);
    if (type != qmx::kTypeFunction) {
      // A slot may be larger than the width but never smaller, or a stored value would not fit.
      // Function is left out of this rule.
      EXPECT_GE(qmx::SlotCapacity(type, 0), traits.width) << qmx::TypeName(type);
    }
  }
}

}  // namespace
