// QMX_EvalExpr and QMX_EvalExprOnline: results, precedence, missing operands,
// the bounds of one evaluation and evaluations from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "api/report.h"
#include "core/state.h"
#include "expr_fixture.h"
#include "link/transact.h"
#include "qmxlib.h"
#include "vars/values.h"

namespace {

using exprtest::ExprTest;

struct EvalCase {
  const char* text;
  int32_t result;
};

void ExpectResults(const EvalCase* begin, const EvalCase* end) {
  for (const EvalCase* c = begin; c != end; ++c) {
    EXPECT_EQ(QMX_EvalExpr(c->text), c->result) << '"' << c->text << '"';
  }
}

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(ExprEval, NumbersOperatorsAndPrecedence) {
  const EvalCase cases[] = {
      // numbers and the result's truncation
      {"1==1", 1},
      {"2.9", 2},
      {"-3.9", -3},
      {"+7", 7},
      {" 5", 5},
      {".5==0.5", 1},
      {"1.5e1", 15},
      {"1.e1", 10},
      {"1e", 1},
      {"25e-1", 2},
      {"0x10", 16},
      {"0xff==255", 1},
      {"0xFF==0xff", 1},
      {"0x7FFFFFFF", INT32_MAX},
      {"0xFFFFFFFF", INT32_MIN},
      {"0x123456789", INT32_MIN},
      {"0xFFFFFFFF==4294967295", 1},
      {"2147483647.9", INT32_MAX},
      {"2147483648", INT32_MIN},
      {"-2147483648.5", INT32_MIN},
      {"-2147483647.5", -2147483647},
      // forms that are not numbers here: capital X, bare prefix, infinities, NaN
      {"0X10", 0},
      {"0x", 0},
      {"0xg", 0},
      {"-0x10", 0},
      {"inf", 0},
      {"nan", 0},
      {"0x1p4", 1},
      {"1e999>1", 1},
      {"1e999", INT32_MIN},
      {"-1e999<0", 1},
      // comparisons, left to right on one level
      {"1!=2", 1},
      {"2!=2", 0},
      {"2<=2", 1},
      {"3<=2", 0},
      {"2>=3", 0},
      {"3>=3", 1},
      {"2>1", 1},
      {"1>2", 0},
      {"1<2", 1},
      {"2<1", 0},
      {"1<2<3", 1},
      {"3>2>1", 0},
      {"1=1", 1},
      {"1=<2", 1},
      // bit tests on the low 32 bits of the 64-bit integer
      {"5&4", 1},
      {"2&4", 0},
      {"5!4", 0},
      {"2!4", 1},
      {"6^6", 0},
      {"6^7", 1},
      {"0|0", 0},
      {"0|3", 1},
      {"4294967297&1", 1},
      {"4294967296|0", 0},
      {"4294967296^0", 0},
      {"1e18&0x40000", 1},
      {"1e999&1", 0},
      {"2.9&2", 1},
      {"-1&0x80000000", 1},
      // bitwise AND / OR of signed 32-bit integers, on the lower level
      {"1&&2", 0},
      {"1||2", 3},
      {"3&&5", 1},
      {"1==1&&2==2", 1},
      {"-1&&0x7F", 127},
      {"2147483648&&1", 0},
      {"1e999||0", INT32_MIN},
      {"1&&0||2", 2},
      {"6||1&&3", 3},
      {"1||2==2", 1},
      {"4&&6==6", 0},
      {"(1||2)==3", 1},
      {"2==(1||1)", 0},
      // parentheses
      {"(1==1", 1},
      {"(2)&&(3)", 2},
      {"((7))", 7},
      {"(1==1)==(2==2)", 1},
      {"(1 ==1)", 1},
      // where the expression ends
      {"", 1},
      {"abc", 0},
      {"!1", 0},
      {"3==3 abc", 1},
      {"3 == 3", 3},
      {"1 ==0", 1},
      {"3-1", 3},
      {"1>-1", 1},
      {"1+2", 1},
      {"1*0", 1},
      {"1/0", 1},
      {"1%0", 1},
      {"(1+2)==1", 1},
      {")1", 0},
      {"1)==0", 1},
      {"1 2", 1},
      {"==1", 0},
      {"&&1", 0},
  };
  ExpectResults(std::begin(cases), std::end(cases));
}

TEST(ExprEval, MissingOperandCountsAsZero) {
  // Each result is that of the text with 0 in place of the missing operand.
  const EvalCase cases[] = {
      {"1==", 0},    {"0==", 1},    {"1!=", 1},   {"5>", 1},      {"1&&", 0},    {"1||", 1},
      {"()", 0},     {"(", 0},      {"()==0", 1}, {"(()==0)", 1}, {"0==()", 1},  {"1==(", 0},
      {"3||()", 3},  {"2==)", 0},   {"0<=)", 1},  {"(==1)", 0},   {"(==0)", 1},  {"1==!", 1},
      {"1==&&1", 0}, {"1==||1", 1}, {"1==+1", 1}, {"1==+V1", 0},  {"0==-V1", 1}, {"(&&5)", 0},
      {"((||6)", 6}, {"7&&(", 0},
  };
  ExpectResults(std::begin(cases), std::end(cases));
}

TEST(ExprEval, PendingValuesBeyondTheStackEndTheEvaluationWithZero) {
  // n levels of "1==(" leave n+1 values pending at the innermost "1".
  const std::string fits = Repeat("1==(", 31) + "1" + Repeat(")", 31);
  const std::string tooMany = Repeat("1==(", 32) + "1" + Repeat(")", 32);
  EXPECT_EQ(QMX_EvalExpr(fits.c_str()), 1);
  EXPECT_EQ(QMX_EvalExpr(tooMany.c_str()), 0);
  EXPECT_EQ(QMX_EvalExpr((Repeat("0||(", 31) + "5").c_str()), 5);
  EXPECT_EQ(QMX_EvalExpr((Repeat("0||(", 32) + "5").c_str()), 0);
  // Many values, but never many pending at once.
  EXPECT_EQ(QMX_EvalExpr((Repeat("1==1&&", 1000) + "2==2").c_str()), 1);
  EXPECT_EQ(QMX_EvalExpr((Repeat("1==", 2000) + "1").c_str()), 1);
}

TEST(ExprEval, ParenthesesNestedPastTheDepthEndTheEvaluationWithZero) {
  EXPECT_EQ(QMX_EvalExpr((Repeat("(", 64) + "9" + Repeat(")", 64)).c_str()), 9);
  EXPECT_EQ(QMX_EvalExpr((Repeat("(", 64) + "9").c_str()), 9);
  EXPECT_EQ(QMX_EvalExpr((Repeat("(", 65) + "9" + Repeat(")", 65)).c_str()), 0);
  // Depth counts parentheses open at once, not all of them.
  EXPECT_EQ(QMX_EvalExpr(Repeat("(1)&&", 200).append("(1)").c_str()), 1);
  // No recursion without a bound, whatever the text.
  EXPECT_EQ(QMX_EvalExpr(Repeat("(", 200000).c_str()), 0);
  EXPECT_EQ(QMX_EvalExpr(Repeat("1==(", 200000).c_str()), 0);
}

TEST(ExprEval, NullTextIsRefusedWhileTheEmptyTextIsTrue) {
  EXPECT_EQ(QMX_EvalExpr(nullptr), 0);
  EXPECT_EQ(QMX_EvalExprOnline(nullptr), 0);
  EXPECT_EQ(QMX_EvalExpr(""), 1);
}

TEST_F(ExprTest, VariablesGiveTheNumberTheirTextBeginsWith) {
  StoreSampleVariables();
  const EvalCase cases[] = {
      {"V10==7", 1},
      {"V10", 7},
      {"V10+1", 7},
      {"(V10)", 7},
      {"V65546==7", 1},
      {"V 10", 7},
      {"V+10", 7},
      {"V10!8", 1},
      {"V10&4", 1},
      {"V10&&V17", 3},
      {"V10>V18&&V17==3", 1},
      {"V12==1", 0},
      {"V12==0", 1},
      {"V23==0", 1},  // Bool texts "true" / "false"
      {"V13>0.12346", 0},
      {"V13==0.12346", 1},  // Float64 at five decimals
      {"V14==42", 1},
      {"V24==-85", 1},  // String: its leading number
      {"V15==1234", 1},
      {"V16==0", 1},  // Binary: leading decimal digits
      {"V17==3", 1},
      {"V18<0", 1},
      {"V18", -5},
      {"V20", INT32_MIN},
      {"V20==0xFFFFFFFF", 1},
      {"V21", 2},
      {"V21==2.5", 1},
      {"V22", -2},
      {"V22==-2.75", 1},
      {"V19==0", 1},
      {"V99==0", 1},  // a status, no entry
      {"v10", 0},
      {" V10", 0},
      {"-V10", 0},
      {"V", 0},
      {"Vx", 0},
  };
  ExpectResults(std::begin(cases), std::end(cases));
}

TEST_F(ExprTest, SeesValuesSetWithSetVarValue) {
  Set(40, qmx::kTypeInt32, "5");
  EXPECT_EQ(QMX_EvalExpr("V40>4"), 1);
  Set(40, qmx::kTypeInt32, "4");
  EXPECT_EQ(QMX_EvalExpr("V40>4"), 0);
  ASSERT_EQ(QMX_SetVarValue(0, 0, "", 0), 1);  // clears the table
  EXPECT_EQ(QMX_EvalExpr("V40==0"), 1);
}

TEST_F(ExprTest, LongValueTextsAreReadWhole) {
  // Texts far longer than a small work area: a 301-digit Float64, a 255
  // character String, the 256 digits of a Binary (its slot holds 128 bytes).
  Set(30, qmx::kTypeFloat64, "1e300");
  Set(31, qmx::kTypeString, std::string(255, '9'), 255);
  Set(32, qmx::kTypeBinary, Repeat("11", 255));
  Set(33, qmx::kTypeString, std::string(200, 'x'), 255);
  EXPECT_EQ(QMX_EvalExpr("V30==1e300"), 1);
  EXPECT_EQ(QMX_EvalExpr("V31>1e254&&V31<1e256"), 1);
  EXPECT_EQ(QMX_EvalExpr("V32>1e255&&V32<1e256"), 1);
  EXPECT_EQ(QMX_EvalExpr("V33==0"), 1);
}

TEST_F(ExprTest, OnlineWithoutAPortReadsTheTable) {
  StoreSampleVariables();
  EXPECT_EQ(QMX_EvalExprOnline("V10==7&&V17==3"), 1);
  EXPECT_EQ(QMX_EvalExprOnline(""), 1);
  EXPECT_EQ(QMX_EvalExprOnline("abc"), 0);
}

TEST_F(ExprTest, FailedOnlineReadGivesZero) {
  StoreSampleVariables();
  // A port number without a working link: every read fails.
  qmx::Library().currentPort = 9;
  qmx::LastStatus() = 0;
  EXPECT_EQ(QMX_EvalExprOnline("V10==0"), 1);
  EXPECT_NE(qmx::LastStatus().load(), 0);
  EXPECT_EQ(QMX_EvalExprOnline("V10"), 0);
  EXPECT_EQ(QMX_EvalExprOnline("V10==V17"), 1);  // both 0
  EXPECT_EQ(QMX_EvalExpr("V10"), 7);             // offline still reads the table
  qmx::Library().currentPort = 0;
  EXPECT_EQ(QMX_EvalExprOnline("V10"), 7);
}

TEST_F(ExprTest, TwoThreadsEvaluateAtOnceWithoutSharing) {
  StoreSampleVariables();
  // Long texts with different results: a shared read position, token or
  // stack would mix them up.
  const std::string a = "((V10&&V17)==3)&&(V15>1233)||" + Repeat("(0)||", 20) + "0x20";
  const std::string b = "V18<0&&(V22==-2.75)&&" + Repeat("(1==1)&&", 20) + "V17==4";
  ASSERT_EQ(QMX_EvalExpr(a.c_str()), 33);
  ASSERT_EQ(QMX_EvalExpr(b.c_str()), 0);
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  auto evaluate = [&](const std::string& text, int32_t expected) {
    for (int i = 0; i < 3000; ++i)
      if (QMX_EvalExpr(text.c_str()) != expected) ++wrong;
  };
  // Meanwhile another thread keeps storing an unrelated variable.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) QMX_SetVarValue(50, qmx::kTypeInt32, std::to_string(i).c_str(), 0);
  });
  std::thread first(evaluate, a, 33);
  std::thread second(evaluate, b, 0);
  first.join();
  second.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
