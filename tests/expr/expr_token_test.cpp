// The token reader, the operator results, the result truncation and the value stack.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expr/expr.h"
#include "expr_fixture.h"
#include "qmxlib.h"

namespace {

using exprtest::ExprTest;

// One input and the token expected from it. The unused fields are compared too, so a number must
// come back with id 0 and an operator with value 0.
struct TokenCase {
  const char* text;
  qmx::TokenKind kind;
  int32_t id;
  double value;
  // Counted from the start of the text, skipped blanks included: " \t-4==" consumes 4, which is
  // blank, tab, minus and digit.
  std::size_t consumed;
};

// The returned evaluator still points into the caller's text, which must outlive it; the tests
// subtract the two pointers to get the characters consumed.
qmx::Evaluator ReadFirst(const char* text) {
  qmx::Evaluator e;
  e.position = text;
  qmx::NextToken(e);
  return e;
}

TEST_F(ExprTest, NextTokenReadsEachElement) {
  // Variable 12 is the one entry the table test relies on. "V65548" finds it because 65548 - 65536
  // = 12, yet the token keeps the id as written.
  Set(12, qmx::kTypeInt16, "-3");
  using enum qmx::TokenKind;
  // A sign joins the number after it, so "-4" is one number, while "-V1" starts with operator 15.
  // Leading blanks are passed over for a number but not for an operator or a variable: " ==" and "
  // V1" both end at once with nothing consumed.
  const TokenCase cases[] = {
      // variable references: the number read is the id, the value comes from the table
      {"V12==1", kTokenVariable, 12, -3, 3},
      {"V 12", kTokenVariable, 12, -3, 4},
      {"V65548", kTokenVariable, 65548, -3, 6},  // looked up modulo 65536
      {"V7", kTokenVariable, 7, 0, 2},           // not in the table
      {"V", kTokenEnd, 0, 0, 0},
      {"Vx", kTokenEnd, 0, 0, 0},
      {"v1", kTokenEnd, 0, 0, 0},
      {" V1", kTokenEnd, 0, 0, 0},
      // hexadecimal numbers: lower-case x and at least one digit
      {"0x1F)", kTokenNumber, 0, 31, 4},
      {"0xFFFFFFFF", kTokenNumber, 0, 4294967295.0, 10},
      {"0x000000000001", kTokenNumber, 0, 1, 14},
      {"0x1FFFFFFFF", kTokenNumber, 0, 4294967295.0, 11},  // saturates
      {"0xZ", kTokenNumber, 0, 0, 1},                      // the "0" alone
      {"0X1F", kTokenNumber, 0, 0, 1},
      // decimal numbers
      {"12.5e2x", kTokenNumber, 0, 1250, 6},
      {"1e+", kTokenNumber, 0, 1, 1},
      {"1E-2", kTokenNumber, 0, 0.01, 4},
      {" \t-4==", kTokenNumber, 0, -4, 4},
      {"+.5", kTokenNumber, 0, 0.5, 3},
      {"7.", kTokenNumber, 0, 7, 2},
      {"1,5", kTokenNumber, 0, 1, 1},
      {".", kTokenEnd, 0, 0, 0},
      {"inf", kTokenEnd, 0, 0, 0},
      {"NaN", kTokenEnd, 0, 0, 0},
      // operators, two characters first
      {"==", kTokenOperator, 1, 0, 2},
      {"!=", kTokenOperator, 2, 0, 2},
      {"<", kTokenOperator, 3, 0, 1},
      {"<=", kTokenOperator, 4, 0, 2},
      {">", kTokenOperator, 5, 0, 1},
      {">=", kTokenOperator, 6, 0, 2},
      {"&", kTokenOperator, 7, 0, 1},
      {"|", kTokenOperator, 8, 0, 1},
      {"^", kTokenOperator, 9, 0, 1},
      {"!", kTokenOperator, 10, 0, 1},
      {"&&", kTokenOperator, 11, 0, 2},
      {"||", kTokenOperator, 12, 0, 2},
      {"+", kTokenOperator, 14, 0, 1},
      {"-V1", kTokenOperator, 15, 0, 1},
      {"*", kTokenOperator, 16, 0, 1},
      {"/", kTokenOperator, 17, 0, 1},
      {"%", kTokenOperator, 18, 0, 1},
      {"(", kTokenOperator, 19, 0, 1},
      {")", kTokenOperator, 20, 0, 1},
      {"!==", kTokenOperator, 2, 0, 2},
      {"&&&", kTokenOperator, 11, 0, 2},
      {"<>", kTokenOperator, 3, 0, 1},
      {">==", kTokenOperator, 6, 0, 2},
      // the end: the position stays
      {"", kTokenEnd, 0, 0, 0},
      {"=", kTokenEnd, 0, 0, 0},
      {" ==", kTokenEnd, 0, 0, 0},
      {"abc", kTokenEnd, 0, 0, 0},
  };
  for (const TokenCase& c : cases) {
    qmx::Evaluator e = ReadFirst(c.text);
    EXPECT_EQ(e.current.kind, c.kind) << '"' << c.text << '"';
    EXPECT_EQ(e.current.id, c.id) << '"' << c.text << '"';
    EXPECT_DOUBLE_EQ(e.current.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(static_cast<std::size_t>(e.position - c.text), c.consumed) << '"' << c.text << '"';
  }
}

// Walks one evaluator through the text, the way a parser would. "-1" after "!=" is a single number
// token, so no operator is expected between them. Just the kinds are compared, so the value of V1
// does not matter here.
TEST(ExprTokens, SequenceOfAWholeExpression) {
  const char* text = "(V1>=0x10)&&2.5!=-1 x";
  qmx::Evaluator e;
  e.position = text;
  const qmx::TokenKind expected[] = {qmx::kTokenOperator, qmx::kTokenVariable, qmx::kTokenOperator,
                                     qmx::kTokenNumber,   qmx::kTokenOperator, qmx::kTokenOperator,
                                     qmx::kTokenNumber,   qmx::kTokenOperator, qmx::kTokenNumber,
                                     qmx::kTokenEnd,      qmx::kTokenEnd};
  for (qmx::TokenKind kind : expected) {
    qmx::NextToken(e);
    EXPECT_EQ(e.current.kind, kind) << (e.position - text);
  }
  // The blank before x is still there: blanks looked past while trying for a number are not
  // consumed when none follows.
  EXPECT_STREQ(e.position, " x");  // the end token does not move on
}

TEST(ExprOperators, ResultsAtTheEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int32_t op;
    double l, r, result;
  };
  // The bit operators take bits beyond 32: 1e18 is 2^18 times an odd number, so its lowest set bit
  // is 0x40000. 4294967297 is 2^32 + 1 and does not differ from 1, as the low 32 bits are equal.
  // kOpAnd and kOpOr instead truncate to int32 first, and what does not fit becomes INT32_MIN: 3e9
  // & -1 gives INT32_MIN, and -2147483648.9 | 1 gives -2147483647. Plus and the unassigned number
  // 13 yield 0.
  const Case cases[] = {
      {qmx::kOpEqual, nan, nan, 0},
      {qmx::kOpNotEqual, nan, 1, 1},
      {qmx::kOpLess, nan, 1, 0},
      {qmx::kOpLessEqual, 1, nan, 0},
      {qmx::kOpGreater, nan, -inf, 0},
      {qmx::kOpGreaterEqual, inf, inf, 1},
      {qmx::kOpBitTest, nan, -1, 0},
      {qmx::kOpBitTest, 1e18, 0x40000, 1},
      {qmx::kOpBitTest, -1.5, 1, 1},
      {qmx::kOpEitherSet, 0.9, -0.9, 0},
      {qmx::kOpDiffer, 4294967297.0, 1, 0},
      {qmx::kOpNoCommonBit, inf, -1, 1},
      {qmx::kOpAnd, nan, -1, INT32_MIN},
      {qmx::kOpAnd, 3e9, -1, INT32_MIN},
      {qmx::kOpOr, -0.5, 2.9, 2},
      {qmx::kOpOr, -2147483648.9, 1, -2147483647},
      {qmx::kOpPlus, 1, 2, 0},
      {13, 1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::ApplyOperator(c.op, c.l, c.r), c.result) << c.op << " " << c.l << " " << c.r;
  }
}

TEST(ExprOperators, TruncateToInt32) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The range is judged after the fraction is dropped: 2147483647.99 still fits, 2147483648 does
  // not. INT32_MIN is both a proper result (-2147483648.99) and the answer for NaN, infinities and
  // overflow, so a caller cannot tell them apart by it.
  const std::pair<double, int32_t> cases[] = {
      {2.9, 2},
      {-3.9, -3},
      {-0.5, 0},
      {2147483647.99, INT32_MAX},
      {2147483648, INT32_MIN},
      {-2147483648.99, INT32_MIN},
      {-2147483649, INT32_MIN},
      {nan, INT32_MIN},
      {inf, INT32_MIN},
      {-inf, INT32_MIN},
      {1e300, INT32_MIN},
  };
  for (const auto& [value, result] : cases) EXPECT_EQ(qmx::TruncateToInt32(value), result) << value;
}

TEST(ExprValueStack, HoldsThirtyTwoAndNeverPopsWhatWasNotPushed) {
  qmx::ValueStack stack;
  // Popping an empty stack gives 0 and leaves top at 0; top is unsigned, so a decrement here would
  // wrap round.
  EXPECT_EQ(stack.Pop(), 0);
  EXPECT_EQ(stack.top, 0u);
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(stack.Push(i)) << i;
  EXPECT_FALSE(stack.Push(33));
  EXPECT_EQ(stack.top, 32u);
  // Starting at 32 shows that the refused 33 neither replaced the top entry nor moved it.
  for (int i = 32; i >= 1; --i) EXPECT_EQ(stack.Pop(), i);
  EXPECT_EQ(stack.Pop(), 0);
  EXPECT_EQ(stack.top, 0u);
}

}  // namespace
