// QMX_EvalExprOnline against the controller simulator (default scenario).
#include "api/report.h"
#include "expr/expr.h"
#include "link/transact.h"
#include "link_fixture.h"
#include "qmxlib.h"
#include "simulator.h"

namespace {

class ExprSimulator : public linktest::LinkTest {
 protected:
  void SetUp() override {
    linktest::LinkTest::SetUp();
    ASSERT_TRUE(sim.Start(dir.path(), 3)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
    sim.ClearFrameLog();
  }
  // A controller that cannot read lists: every 0x4104 gets exception 1.
  void RefuseListReads() {
    qmxsim::FaultRule refuse;
    refuse.action = qmxsim::FaultRule::Action::Exception;
    refuse.requestCode = 0x4104;
    refuse.exception = 1;
    sim.AddFault(refuse);
  }
  qmxsim::Simulator sim;
};

// Without list reads each reference is one 0x4101, read when it is tokenised.
TEST_F(ExprSimulator, EachReferenceIsOneRead) {
  RefuseListReads();
  EXPECT_EQ(QMX_EvalExprOnline("V4356==V4356"), 1);  // 0x1104
  EXPECT_EQ(sim.RequestCount(0x4101), 2u);
  EXPECT_EQ(sim.RequestCount(0x4104), 1u) << "the refused list read";
  EXPECT_EQ(QMX_EvalExprOnline("V4356"), 300);
  EXPECT_EQ(sim.RequestCount(0x4101), 3u);
  EXPECT_EQ(sim.RequestCount(0x4104), 1u) << "not tried again";
  EXPECT_EQ(QMX_EvalExpr("V4356==300"), 1);  // stored by the reads
  EXPECT_EQ(sim.RequestCount(0x4101), 3u);   // the offline evaluation sent nothing

  ASSERT_TRUE(sim.SetNumber(0x1104, 5));
  EXPECT_EQ(QMX_EvalExprOnline("V4356==5"), 1);
  EXPECT_EQ(QMX_EvalExpr("V4356==5"), 1);
}

// With list reads all references go in one request, each variable once.
TEST_F(ExprSimulator, EightReferencesAreOneListRequest) {
  const char* expression =
      "V4353<0&&V4354>0&&V4355<0&&V4356==300&&V4357<0&&V4359>1&&V4361==3&&V4356>299";
  EXPECT_EQ(QMX_EvalExprOnline(expression), 1);
  EXPECT_EQ(sim.RequestCount(0x4101), 0u);
  const auto lists = sim.Requests(0x4104);
  ASSERT_EQ(lists.size(), 1u);
  // Seven distinct ids (0x1104 occurs twice), in reading order.
  EXPECT_EQ(lists[0], qmxtest::WithCrc(
                          qmxtest::Hex("F7 41 04 00 11 01 11 02 11 03 11 04 11 05 11 07 11 09")));
  EXPECT_EQ(qmx::LastStatus().load(), 0);
  EXPECT_EQ(QMX_EvalExpr("V4356==300"), 1) << "the list read stored the values";
  // Nothing after the expression's end is read.
  sim.ClearFrameLog();
  EXPECT_EQ(QMX_EvalExprOnline("V4356 ==V4353"), 300);
  EXPECT_EQ(sim.Requests(0x4104).at(0), qmxtest::WithCrc(qmxtest::Hex("F7 41 04 00 11 04")));
}

struct ExprCase {
  const char* text;
  int32_t result;
  std::uint16_t status = 0;  // QMX_GetLastError afterwards: how the last reference's read went
};

// Every type, refused and unknown variables, and expressions whose parse
// stops early: one table, the same results through list reads and through
// one read per reference.
const ExprCase kCases[] = {
    {"V4352==0", 1},                     // Bool true: the text "true"
    {"V4353", -5},                       // Int8
    {"V4354&&0xFF", 200},                // UInt8
    {"V4355==-300", 1},                  // Int16
    {"V4357<0&&V4357>-70001", 1},        // Int32
    {"V4358>3999999999", 1},             // UInt32
    {"V4358", INT32_MIN},                // beyond the result's range
    {"V4359==1.25", 1},                  // Float32
    {"V4360==3.14159", 1},               // Float64 at five decimals
    {"V4361==3", 1},                     // Enum
    {"V4362==0", 1},                     // String "QMX-200"
    {"V4363==0", 1},                     // Binary "00FF10"
    {"V4608==1234&&(V4356>299)", 1},     // 0x1200, 0x1104
    {"V4609==0&&V7==0&&V4356==300", 1},  // unreadable and unknown count as 0
    {"V4609", 0, 0x8002},                // the last reference unreadable: its own status
    {"V4356-1", 300},                    // the "-1" ends the expression
    {"(V4356>V4355", 1},                 // a missing ")"
    {"V4356==V4356", 1},
    {"!V4356", 0},  // no operand first: nothing read
};

class ExprBothPaths : public ExprSimulator, public testing::WithParamInterface<bool> {};

TEST_P(ExprBothPaths, SameResultsForEveryExpression) {
  const bool lists = GetParam();
  if (!lists) RefuseListReads();
  for (const ExprCase& c : kCases) {
    sim.ClearFrameLog();
    qmx::LastStatus().store(0x1234);
    EXPECT_EQ(QMX_EvalExprOnline(c.text), c.result) << c.text;
    const std::size_t references = qmx::ReferencesRead(c.text).size();
    if (references != 0) {
      EXPECT_EQ(qmx::LastStatus().load(), c.status) << c.text;
    }
    if (lists && references != 0) {
      // One list request; the last reference alone again only when it was unreadable.
      EXPECT_EQ(sim.RequestCount(0x4104), 1u) << c.text;
      EXPECT_EQ(sim.RequestCount(0x4101), c.status != 0 ? 1u : 0u) << c.text;
    } else if (!lists) {
      EXPECT_EQ(sim.RequestCount(0x4101), references) << c.text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, ExprBothPaths, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ListRequests" : "OneReadEach";
                         });

TEST_F(ExprSimulator, RefusedReadsCountAsZero) {
  UseShortResponseTimeouts();
  RefuseListReads();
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

// A list read that gets no answer falls back to one read per reference,
// with the same result.
TEST_F(ExprSimulator, ListReadWithoutAnswerFallsBackToSingleReads) {
  UseShortResponseTimeouts();
  qmxsim::FaultRule drop;
  drop.action = qmxsim::FaultRule::Action::Ignore;
  drop.requestCode = 0x4104;
  sim.AddFault(drop);
  EXPECT_EQ(QMX_EvalExprOnline("V4356==300&&V4361==3"), 1);
  std::size_t lost = 0;
  for (const auto& r : sim.FrameLog()) {
    lost += r.kind == qmxsim::FrameRecord::Kind::Ignored && r.bytes.size() > 2 && r.bytes[2] == 4;
  }
  EXPECT_EQ(lost, 3u) << "three attempts of the list read";
  EXPECT_EQ(sim.RequestCount(0x4101), 2u);
}

}  // namespace
