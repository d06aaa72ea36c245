// QMX_EvalExprOnline against the controller simulator (default scenario).
#include "link/transact.h"
#include "link_fixture.h"
#include "qmxlib.h"
#include "simulator.h"

namespace {

class ExprSimulator : public linktest::LinkTest {
 protected:
  void SetUp() override {
    linktest::LinkTest::SetUp();
    ASSERT_TRUE(sim.Start(dir.path(), 3)) << sim.error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
    sim.ClearFrameLog();
  }
  qmxsim::Simulator sim;
};

TEST_F(ExprSimulator, EachReferenceIsOneRead) {
  EXPECT_EQ(QMX_EvalExprOnline("V4356==V4356"), 1);  // 0x1104
  EXPECT_EQ(sim.RequestCount(0x4101), 2u);
  EXPECT_EQ(QMX_EvalExprOnline("V4356"), 300);
  EXPECT_EQ(sim.RequestCount(0x4101), 3u);
  EXPECT_EQ(QMX_EvalExpr("V4356==300"), 1);  // stored by the reads
  EXPECT_EQ(sim.RequestCount(0x4101), 3u);   // the offline evaluation sent nothing

  ASSERT_TRUE(sim.SetNumber(0x1104, 5));
  EXPECT_EQ(QMX_EvalExprOnline("V4356==5"), 1);
  EXPECT_EQ(QMX_EvalExpr("V4356==5"), 1);
}

TEST_F(ExprSimulator, ValuesOfEveryTypeFromTheController) {
  struct Case {
    const char* text;
    int32_t result;
  };
  const Case cases[] = {
      {"V4352==0", 1},                  // Bool true: the text "true"
      {"V4353", -5},                    // Int8
      {"V4354&&0xFF", 200},             // UInt8
      {"V4355==-300", 1},               // Int16
      {"V4357<0&&V4357>-70001", 1},     // Int32
      {"V4358>3999999999", 1},          // UInt32
      {"V4358", INT32_MIN},             // beyond the result's range
      {"V4359==1.25", 1},               // Float32
      {"V4360==3.14159", 1},            // Float64 at five decimals
      {"V4361==3", 1},                  // Enum
      {"V4362==0", 1},                  // String "QMX-200"
      {"V4363==0", 1},                  // Binary "00FF10"
      {"V4608==1234&&(V4356>299)", 1},  // 0x1200, 0x1104
  };
  for (const Case& c : cases) EXPECT_EQ(QMX_EvalExprOnline(c.text), c.result) << c.text;
}

TEST_F(ExprSimulator, RefusedReadsCountAsZero) {
  // 0x1201 is unreadable and 7 unknown: both answered with exception 2.
  EXPECT_EQ(QMX_EvalExprOnline("V4609==0&&V7==0&&V4356==300"), 1);
  EXPECT_EQ(sim.RequestCount(0x4101), 3u);
  EXPECT_EQ(QMX_EvalExprOnline("V4609"), 0);
  EXPECT_EQ(qmx::LastStatus().load(), 0x8002);
  // A controller that stopped answering: the value is 0 as well.
  sim.SetSilent(true);
  ASSERT_EQ(QMX_EvalExpr("V4356==300"), 1);
  EXPECT_EQ(QMX_EvalExprOnline("V4356==0"), 1);
  EXPECT_EQ(qmx::LastStatus().load(), qmx::kStatusNoAnswer);
}

}  // namespace
