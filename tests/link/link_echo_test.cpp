// The echo of a request (a two-wire RS-485 line hands the host its own bytes
// back) seen as an answer: an exact copy of a request is never taken as its
// answer unless the controller's answer to that request may be the very same
// bytes, and which requests those are is checked against the controller model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/frames.h"
#include "sim_model.h"
#include "sim_scenario.h"

namespace {

using qmx::AnswerScan;
using qmxsim::Bytes;

struct RequestCase {
  const char* name;
  std::uint16_t code;
  std::uint16_t param;
  std::uint16_t count;
  Bytes data;
  bool answerRepeatsRequest;  // how the controller answers it
};

// One request of every layout, in an order the controller answers each of
// them without an exception (a file opened before its block, the tunnel
// unit's boot-mode write after its transfer, the reboot last).
std::vector<RequestCase> Requests() {
  const Bytes uint16Record{2, 0x2D, 0x01};  // 301
  const Bytes twoIds{0x11, 0x04, 0x11, 0x03};
  const Bytes block{1, 2, 3, 4};
  const std::string clock = "2024-02-29 12:00:00";
  return {
      {"identification", 0x2B0E, 0, 0, {}, false},
      {"read", 0x4101, 0x1104, 0, {}, false},
      {"list of two", 0x4104, 0, 4, twoIds, false},
      {"list of none", 0x4104, 0, 0, {}, true},
      {"write", 0x4201, 0x1104, 5, uint16Record, false},
      {"function", 0x4401, 0x3000, 1, {}, true},
      {"file open", 0x4804, 0, 0, {}, true},
      {"file block", 0x4802, 0, 4, block, false},
      {"file readiness", 0x4804, 0, 2, {}, true},
      {"tunnel open", 0xFF01, 0, 0, {}, false},
      {"tunnel block", 0xFF02, 0, 4, block, false},
      {"tunnel close", 0xFF03, 0, 0, {}, false},
      {"tunnel registers", 0xFF04, 0, 0, {}, false},
      {"acknowledge alarm", 0x6407, 42, 0, {}, true},
      {"acknowledge all", 0x6409, 0, 0, {}, true},
      {"delete alarms", 0x640A, 0, 0, {}, true},
      {"read clock", 0x640B, 0, 0, {}, false},
      {"write clock", 0x640C, 0, 0, Bytes(clock.begin(), clock.end() + 1), false},
      {"pending alarms", 0x6503, 0, 0, {}, false},
      {"historical alarms", 0x6504, 0, 0, {}, false},
      {"reboot", 0x6406, 0, 0, {}, true},
  };
}

Bytes Build(const RequestCase& c) {
  qmx::FrameContext context;
  context.fileId = 7;
  context.blockCounter = 1;
  context.bytesSent = 0;
  context.totalSize = 4;
  context.remoteName = "a.bin";
  context.now = 1700000000;
  qmx::RequestFrame frame;
  EXPECT_EQ(qmx::BuildRequest(context, c.code, c.param, c.count,
                              c.data.empty() ? nullptr : c.data.data(), frame),
            qmx::BuildResult::kOk)
      << c.name;
  return Bytes(frame.bytes.begin(), frame.bytes.begin() + frame.length);
}

TEST(LocalEcho, TheAnswersThatMayRepeatTheirRequestAreThoseTheControllerRepeats) {
  qmxsim::ControllerState state = qmxsim::DefaultScenario().controller;
  std::int64_t nowMs = 0;
  for (const RequestCase& c : Requests()) {
    const Bytes request = Build(c);
    const qmxsim::Reply reply = qmxsim::HandleRequest(state, request, nowMs += 10);
    ASSERT_FALSE(reply.silent) << c.name;
    Bytes answer = reply.frame;
    qmxsim::AppendCrc(answer);
    ASSERT_EQ(answer[1] & 0x80, 0) << c.name << ": " << reply.note;
    EXPECT_EQ(answer == request, c.answerRepeatsRequest) << c.name;
    EXPECT_EQ(qmx::AnswerMayRepeatRequest(request), c.answerRepeatsRequest) << c.name;
  }
}

TEST(LocalEcho, AnExactCopyOfARequestIsTakenOnlyWhereTheAnswerMayRepeatIt) {
  for (const RequestCase& c : Requests()) {
    const Bytes request = Build(c);
    for (bool matchIds : {true, false}) {
      const qmx::AnswerScanResult scan = qmx::ScanAnswer(request, request, true, matchIds);
      if (c.answerRepeatsRequest) {
        EXPECT_EQ(scan.scan, AnswerScan::kTake) << c.name;
      } else {
        EXPECT_NE(scan.scan, AnswerScan::kTake) << c.name;
      }
      if (scan.scan != AnswerScan::kMore) {
        EXPECT_EQ(scan.length, request.size()) << c.name;
      }
    }
  }
}

TEST(LocalEcho, CodesTheControllerDoesNotKnowMayBeAnsweredByTheirOwnBytes) {
  qmx::FrameContext context;
  for (std::uint16_t code : {0x4105, 0x4300, 0x6401}) {
    qmx::RequestFrame frame;
    ASSERT_EQ(qmx::BuildRequest(context, code, 0, 0, nullptr, frame), qmx::BuildResult::kOk);
    EXPECT_TRUE(qmx::AnswerMayRepeatRequest(frame.view())) << std::hex << code;
  }
}

}  // namespace
