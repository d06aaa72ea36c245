// Fault rules: which requests they pick and what they do to an answer.
#include "sim_faults.h"

#include <gtest/gtest.h>

#include "sim_model.h"

namespace {

using qmxsim::Bytes;
using qmxsim::FaultPlan;
using qmxsim::FaultRule;

// Builds a checksummed request: address 0xF7, then the code and the id, each high byte first
// around a zero byte. Request(0x4101, 0x1234) gives F7 41 01 00 12 34 plus two checksum bytes, so
// a plan sees the high byte of the code as the function.
Bytes Request(std::uint16_t code, std::uint16_t id) {
  Bytes f{0xF7, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
          0x00, static_cast<std::uint8_t>(id >> 8),   static_cast<std::uint8_t>(id)};
  qmxsim::AppendCrc(f);
  return f;
}

FaultRule Rule(FaultRule::Action action) {
  FaultRule r;
  r.action = action;
  return r;
}

TEST(SimFaults, TargetsByCodeFunctionAndId) {
  FaultRule byCode = Rule(FaultRule::Action::NoAnswer);
  byCode.requestCode = 0x4101;
  FaultRule byFunction = Rule(FaultRule::Action::CorruptCrc);
  byFunction.functionCode = 0x64;
  FaultRule byId = Rule(FaultRule::Action::Exception);
  byId.id = 0x1234;
  byId.exception = 2;
  FaultPlan plan;
  plan.Add(byCode);
  plan.Add(byFunction);
  plan.Add(byId);

  auto d1 = plan.Decide(Request(0x4101, 0x1000));
  EXPECT_TRUE(d1.noAnswer);
  EXPECT_FALSE(d1.corruptCrc);
  EXPECT_EQ(d1.exception, -1);
  // 0x640B matches through its high byte 0x64 alone; neither the code rule nor the id rule fits
  // it.
  auto d2 = plan.Decide(Request(0x640B, 0));
  EXPECT_TRUE(d2.corruptCrc);
  EXPECT_FALSE(d2.noAnswer);
  auto d3 = plan.Decide(Request(0x4201, 0x1234));
  EXPECT_EQ(d3.exception, 2);
  EXPECT_EQ(d3.note, "exception");
  // Two rules fit this request. Their effects must merge into one decision instead of the first
  // match winning, and the note names both, joined by a comma.
  auto both = plan.Decide(Request(0x4101, 0x1234));
  EXPECT_TRUE(both.noAnswer);
  EXPECT_EQ(both.exception, 2);
  EXPECT_EQ(both.note, "noAnswer,exception");
  EXPECT_FALSE(plan.Decide(Request(0x4401, 0x3000)).any());
}

TEST(SimFaults, EveryNthAndCount) {
  FaultRule r = Rule(FaultRule::Action::Delay);
  r.everyNth = 3;
  r.count = 2;
  r.delayMs = 40;
  FaultPlan plan;
  plan.Add(r);
  // Requests 9 and 12 are multiples of three as well, but the count of 2 is used up at request 6.
  std::vector<int> struck;
  for (int i = 1; i <= 12; ++i)
    if (plan.Decide(Request(0x4101, 1)).delayMs == 40) struck.push_back(i);
  EXPECT_EQ(struck, (std::vector<int>{3, 6}));  // every third, twice only
}

TEST(SimFaults, RandomFaultsRepeatWithTheSeed) {
  auto run = [](std::uint32_t seed) {
    FaultRule r = Rule(FaultRule::Action::NoAnswer);
    r.probability = 0.3;
    FaultPlan plan(seed);
    plan.Add(r);
    std::vector<bool> hits;
    for (int i = 0; i < 400; ++i) hits.push_back(plan.Decide(Request(0x4101, 1)).noAnswer);
    return hits;
  };
  auto a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The expected number is 0.3 * 400 = 120. The limits lie 60 to either side, more than six
  // standard deviations of about 9, so they test the rate and not the exact sequence.
  long hits = std::count(a.begin(), a.end(), true);
  EXPECT_GT(hits, 60);  // about 120 of 400
  EXPECT_LT(hits, 180);
}

TEST(SimFaults, SpoilingAnAnswer) {
  Bytes answer{0xF7, 0x64, 0x0B, 0x00, 1, 2, 3, 4};
  qmxsim::AppendCrc(answer);
  qmxsim::FaultDecision wrong;
  wrong.wrongAddress = true;
  Bytes fromOther = answer;
  // The address byte changes from 0xF7 to 0xF8, so the checksum has to be computed anew afterwards
  // for the frame to stay valid.
  qmxsim::SpoilAnswer(wrong, fromOther);
  EXPECT_EQ(fromOther[0], 0xF8);
  EXPECT_TRUE(qmxsim::CrcValid(fromOther));  // a valid frame, just not from us
  qmxsim::FaultDecision corrupt;
  corrupt.corruptCrc = true;
  Bytes broken = answer;
  qmxsim::SpoilAnswer(corrupt, broken);
  EXPECT_FALSE(qmxsim::CrcValid(broken));
  // Only the two checksum bytes may differ; the payload has to survive unchanged.
  EXPECT_EQ(Bytes(broken.begin(), broken.end() - 2), Bytes(answer.begin(), answer.end() - 2));
}

TEST(SimFaults, ActionNamesRoundTrip) {
  for (auto a :
       {FaultRule::Action::Ignore, FaultRule::Action::NoAnswer, FaultRule::Action::CorruptCrc,
        FaultRule::Action::WrongAddress, FaultRule::Action::Split, FaultRule::Action::Delay,
        FaultRule::Action::Exception, FaultRule::Action::LineDown}) {
    FaultRule::Action back;
    // The assertion ends the test on an unknown name, so back is read only after it has been
    // filled in.
    ASSERT_TRUE(qmxsim::ActionFromName(qmxsim::ActionName(a), &back));
    EXPECT_EQ(back, a);
  }
  FaultRule::Action none;
  EXPECT_FALSE(qmxsim::ActionFromName("explode", &none));
}

}  // namespace
