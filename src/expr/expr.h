// The expression evaluator: comparisons and bit tests over variables, such as
// V4096>5&&V4097<3, with values from the variable table or read afresh from
// the controller.
//
// clang-format off
// Grammar (no blanks, no unary operators, no arithmetic):
//   logical    := comparison { ("&&" | "||") comparison }
//   comparison := primary { relation primary }
//   relation   := "==" | "!=" | "<" | "<=" | ">" | ">=" | "&" | "|" | "^" | "!"
//   primary    := variable | number | "(" logical [")"]
// clang-format on
// Any other token after a complete operand ends the level; anything the
// reader does not know (a blank before a "V" or an operator, a letter) ends
// the expression and the rest of the text is ignored.
//
// All state of one evaluation lives in an Evaluator on the caller's stack, so
// any number of threads may evaluate at the same time. Variable lookups lock
// the table. An online evaluation first finds the references it will read
// (the parse does not depend on values) and reads them in 0x4104 list
// requests when the controller reads lists; otherwise, or when a list read
// fails, each reference is read with its own 0x4101 as it is tokenised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/link.h"

namespace qmx {

enum TokenKind : std::int32_t {
  kTokenEnd = 0,
  kTokenVariable = 1,
  kTokenNumber = 2,
  kTokenOperator = 3,
};

enum OperatorId : std::int32_t {
  kOpEqual = 1,         // ==
  kOpNotEqual = 2,      // !=
  kOpLess = 3,          // <
  kOpLessEqual = 4,     // <=
  kOpGreater = 5,       // >
  kOpGreaterEqual = 6,  // >=
  kOpBitTest = 7,       // &  common bit set
  kOpEitherSet = 8,     // |  either not 0
  kOpDiffer = 9,        // ^  integers differ
  kOpNoCommonBit = 10,  // !  no common bit set
  kOpAnd = 11,          // && bitwise AND
  kOpOr = 12,           // || bitwise OR
  kOpPlus = 14,         // + - * / % are known, but end the expression
  kOpMinus = 15,
  kOpTimes = 16,
  kOpDivide = 17,
  kOpModulo = 18,
  kOpOpen = 19,   // (
  kOpClose = 20,  // )
};

struct Token {
  double value = 0;     // the number or the variable's value; 0 otherwise
  std::int32_t id = 0;  // the variable's identifier or the operator id; 0 otherwise
  TokenKind kind = kTokenEnd;
};

// Pending operands. Pushing onto a full stack fails; popping an empty one
// gives 0, so a value that was never pushed is never read.
inline constexpr std::size_t kValueStackSize = 32;
struct ValueStack {
  double values[kValueStackSize] = {};
  std::size_t top = 0;  // number of values held
  bool Push(double value);
  double Pop();
};

// Parentheses nested deeper than this end the evaluation with 0; it bounds
// the recursion of ParsePrimary -> ParseLogical.
inline constexpr int kMaxParenDepth = 64;

// How an online evaluation gets its variables' values.
enum class OnlineReads {
  kPerReference,  // one 0x4101 as each reference is tokenised
  kCollect,       // no value yet: only note the references (values read as 0)
  kFromList,      // the texts the list reads brought
};

// Value texts by identifier, as list reads brought them.
struct ListedValue {
  std::uint16_t id = 0;
  bool readable = false;  // false: the controller marked it unreadable (the text is empty)
  std::string text;
};
using ListedTexts = std::vector<ListedValue>;

struct Evaluator {
  const char* position = "";  // read position in the text
  Token current;
  ValueStack stack;
  bool onlineMode = false;  // read each variable from the controller
  OnlineReads reads = OnlineReads::kPerReference;
  std::vector<std::uint16_t>* references = nullptr;  // kCollect: the ids, in reading order
  const ListedTexts* listed = nullptr;               // kFromList
  bool readAny = false;                              // an online read was tried
  ExchangeOutcome lastRead;                          // how the last online read ended
  int depth = 0;                                     // parentheses open at the read position
  bool aborted = false;                              // a bound was passed: the result is 0
};

// Reads the token at the read position into e.current and moves past it
// (the end token leaves the position where it is). A variable's value is
// looked up here, online or in the table.
void NextToken(Evaluator& e);

// Each returns 1 when it found its construct, 0 when it did not (nothing
// consumed). Values go through e.stack.
int ParsePrimary(Evaluator& e);
int ParseComparison(Evaluator& e);
int ParseLogical(Evaluator& e);

// l op r for the operators with ids 1..12; 0 for any other id.
double ApplyOperator(std::int32_t op, double l, double r);

// A value truncated toward zero to a signed 32-bit integer; outside that
// range, or a NaN, gives -2147483648.
std::int32_t TruncateToInt32(double value);

// The whole evaluation behind QMX_EvalExpr / QMX_EvalExprOnline: the value,
// and when it read from the controller, how the last read went.
Outcome EvaluateExpression(const char* text, bool online);

// QMX_FindVarInExpr: whether a "V" of the text names the variable (low 16
// bits compared). QMX_GetVarsInExpr: the numbers after every "V", joined by
// "|" into out (at most 6 bytes per character of text, and the NUL); returns
// how many.
bool ExpressionNamesVariable(std::int32_t id, const char* text);
std::int32_t ListExpressionVariables(const char* text, char* out);

// The references an evaluation of text reads, in reading order (a variable
// that occurs twice is listed twice; one after the expression's end is not).
std::vector<std::uint16_t> ReferencesRead(const char* text);

}  // namespace qmx
