// QMX_FindVarInExpr and QMX_GetVarsInExpr: every "V" and the number after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qmxlib.h"

namespace {

// Ids match on their low 16 bits on both sides: 65548 is 65536 + 12, so it finds "V12", and id 12
// finds "V65548". A "V" with no number after it counts as variable 0.
TEST(ExprFindVar, TellsWhetherTheVariableOccurs) {
  struct Case {
    int32_t id;
    const char* text;
    int32_t found;
  };
  const Case cases[] = {
      {12, "V112==V12", 1},
      {11, "V112==V12", 0},
      {112, "V112==V12", 1},
      {5, "1==1", 0},
      {0, "", 0},
      {0, "V", 1},
      {0, "Vx", 1},
      {0, "V12", 0},
      {0, "VV12", 1},
      {12, "VV12", 0},  // the "V" right after a "V" is not searched
      {12, "Vx==V12", 1},
      {12, "V1V12", 1},
      {65548, "V12", 1},
      {12, "V65548", 1},
      {7, "v7", 0},
      {7, "V 7", 1},
      {65535, "V-1", 1},
      {3, "abc V3 x", 1},
      {1, "V1 ", 1},
      {2147483647 & 0xFFFF, "V99999999999", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QMX_FindVarInExpr(c.id, c.text), c.found) << c.id << " \"" << c.text << '"';
  EXPECT_EQ(QMX_FindVarInExpr(1, nullptr), 0);
}

// Unlike the search above, the list keeps the full 32-bit number, printed unsigned: "V-1" gives
// 4294967295 and "V65546" stays 65546. Repeats are listed again, and a number too large for int32
// stops at 2147483647.
TEST(ExprGetVars, ListsEveryReference) {
  struct Case {
    const char* text;
    const char* list;
    int32_t count;
  };
  const Case cases[] = {
      {"V1==V20&&V3", "1|20|3", 3},
      {"1==1", "", 0},
      {"", "", 0},
      {"V", "0", 1},
      {"Vx", "0", 1},
      {"VV12", "0", 1},
      {"V1V2V3", "1|2|3", 3},
      {"V1==V1", "1|1", 2},
      {"V-1", "4294967295", 1},
      {"V99999999999", "2147483647", 1},
      {"V65546", "65546", 1},
      {"abcV7x", "7", 1},
      {"(V4096>5)&&V4097<3", "4096|4097", 2},
  };
  for (const Case& c : cases) {
    // The call takes no buffer size, so the caller must provide room for the whole list and its
    // terminator.
    char out[64];
    // The filler exposes a missing terminator, even for the empty list, where out[0] must become
    // null.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(QMX_GetVarsInExpr(c.text, out), c.count) << c.text;
    EXPECT_STREQ(out, c.list) << c.text;
  }
}

TEST(ExprGetVars, LongListAndNullArguments) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    text += "V" + std::to_string(60000 + i) + "==1&&";
    expected += (i ? "|" : "") + std::to_string(60000 + i);
  }
  // Exactly enough room: 500 five-digit numbers, 499 separators and the terminator make 3000
  // characters.
  std::string out(expected.size() + 1, 'X');
  EXPECT_EQ(QMX_GetVarsInExpr(text.c_str(), out.data()), 500);
  EXPECT_EQ(std::string(out.c_str()), expected);
  // Null arguments: 0, and nothing written.
  EXPECT_EQ(QMX_GetVarsInExpr(text.c_str(), nullptr), 0);
  // Empty text would write a terminator here; null text must not.
  char untouched[4] = "XXX";
  EXPECT_EQ(QMX_GetVarsInExpr(nullptr, untouched), 0);
  EXPECT_STREQ(untouched, "XXX");
}

}  // namespace
