// The published layouts (qmxlib_protocol.h) against the controller as the
// simulator models it: for every request kind, the request's length and its
// answer's length, built as C++ and as C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/frames.h"
#include "protocol_layouts_c.h"
#include "qmxlib_protocol.h"
#include "scripted_responder.h"
#include "sim_frame.h"
#include "sim_model.h"
#include "sim_scenario.h"

namespace {

using qmxtest::Bytes;
using qmxtest::ToHex;

struct Step {
  const char* name;
  std::uint16_t code;
  std::uint16_t param;
  std::uint16_t count;
  const void* data;
  qmx::FrameContext context;
};

qmx::FrameContext Transfer(std::uint16_t fileId, std::uint32_t totalSize) {
  qmx::FrameContext context;
  context.fileId = fileId;
  context.totalSize = totalSize;
  context.remoteName = "a.bin";
  return context;
}

TEST(ProtocolLayouts, EveryRequestAndAnswerOfTheSimulatedControllerHasItsLength) {
  qmxsim::ControllerState state = qmxsim::DefaultScenario().controller;
  const std::uint8_t setpoint[] = {2, 0x01, 0x2C};  // ValueRecord: UInt16 300
  const std::uint8_t text[] = {3, 'a', 'b', 'c'};   // String "abc"
  const std::uint8_t ids[] = {0x11, 0x04, 0x11, 0x0A, 0x11, 0x07};
  const std::uint8_t unknownIds[] = {0x11, 0x04, 0x77, 0x77};
  const std::uint8_t block[] = {1, 2, 3, 4};
  const qmx::FrameContext direct = Transfer(7, 8);
  const qmx::FrameContext tunnel = Transfer(0, 4);
  const Step steps[] = {
      {"0x2B0E identification from object 0", qmx::kReadDeviceIdentification, 0, 0, nullptr, {}},
      {"0x2B0E identification from object 4", qmx::kReadDeviceIdentification, 4, 0, nullptr, {}},
      {"0x4101 UInt16", qmx::kReadVariable, 0x1104, 0, nullptr, {}},
      {"0x4101 String", qmx::kReadVariable, 0x110A, 0, nullptr, {}},
      {"0x4101 unknown id: exception", qmx::kReadVariable, 0x7777, 0, nullptr, {}},
      {"0x4104 three records", qmx::kReadVariableList, 0, sizeof ids, ids, {}},
      {"0x4104 an unknown id", qmx::kReadVariableList, 0, sizeof unknownIds, unknownIds, {}},
      {"0x4104 no ids", qmx::kReadVariableList, 0, 0, nullptr, {}},
      {"0x4201 UInt16", qmx::kWriteVariable, 0x1104, 6, setpoint, {}},
      {"0x4201 String", qmx::kWriteVariable, 0x110A, 11, text, {}},
      {"0x4401 function", qmx::kExecuteFunction, 0x3000, 1, nullptr, {}},
      {"0x4804 open", qmx::kFileControl, 0, 0, nullptr, direct},
      {"0x4802 block", qmx::kFileWriteBlock, 0, 4, block, direct},
      {"0x4804 readiness", qmx::kFileControl, 0, 2, nullptr, direct},
      {"0x6E register write", qmx::kTunnelWriteRegisters, 0, 0, nullptr, tunnel},
      {"0x6E open", qmx::kTunnelFileOpen, 0, 0, nullptr, tunnel},
      {"0x6E block", qmx::kTunnelFileBlock, 0, 4, block, tunnel},
      {"0x6E close", qmx::kTunnelFileClose, 0, 0, nullptr, tunnel},
      {"0x6E refused (closed already)", qmx::kTunnelFileClose, 0, 0, nullptr, tunnel},
      {"0x6503 pending alarms", qmx::kReadPendingAlarms, 0, 0, nullptr, {}},
      {"0x6504 historical alarms", qmx::kReadHistoricalAlarms, 0, 0, nullptr, {}},
      {"0x6407 acknowledge", qmx::kAcknowledgeAlarm, 42, 0, nullptr, {}},
      {"0x6409 acknowledge all", qmx::kAcknowledgeAllAlarms, 0, 0, nullptr, {}},
      {"0x640A delete", qmx::kDeleteAllAlarms, 0, 0, nullptr, {}},
      {"0x640B read clock", qmx::kReadClock, 0, 0, nullptr, {}},
      {"0x640C write clock", qmx::kWriteClock, 0, 0, nullptr, {}},
      {"0x6406 reboot", qmx::kReboot, 0, 0, nullptr, {}},
  };
  bool sawException = false;
  bool sawAlarmEntry = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    qmx::RequestFrame built;
    ASSERT_EQ(qmx::BuildRequest(step.context, step.code, step.param, step.count, step.data, built),
              qmx::BuildResult::kOk);
    const Bytes request(built.bytes.begin(), built.bytes.begin() + built.length);
    // A list is as long as its ids: nothing in it says how many.
    const int requestLength =
        step.code == qmx::kReadVariableList ? QMX_LAYOUT_NONE : static_cast<int>(request.size());
    EXPECT_EQ(qmx_request_length(request.data(), request.size()), requestLength) << ToHex(request);
    EXPECT_EQ(qmxtest_c_request_length(request.data(), request.size()), requestLength);
    // The simulator frames requests by a reading of its own (0 where it has none).
    EXPECT_EQ(qmxsim::ExpectedRequestLength(request),
              requestLength > 0 ? static_cast<std::size_t>(requestLength) : 0u);
    for (std::size_t cut = 0; requestLength > 0 && cut < 3; ++cut) {
      EXPECT_EQ(qmx_request_length(request.data(), cut), QMX_LAYOUT_NEED_MORE) << cut;
    }

    qmxsim::Reply reply = qmxsim::HandleRequest(state, request, 0);
    ASSERT_FALSE(reply.silent);
    Bytes answer = reply.frame;
    qmxsim::AppendCrc(answer);
    sawException |= (answer[1] & 0x80) != 0 || (answer[1] == 0x6E && (answer[4] & 0x80) != 0);
    sawAlarmEntry |= answer[1] == 0x65 && answer[7] > 0;
    std::size_t atLeast = 0;
    std::size_t atLeastC = 0;
    EXPECT_EQ(
        qmx_answer_length(request.data(), request.size(), answer.data(), answer.size(), &atLeast),
        static_cast<int>(answer.size()))
        << ToHex(answer);
    EXPECT_EQ(qmxtest_c_answer_length(request.data(), request.size(), answer.data(), answer.size(),
                                      &atLeastC),
              static_cast<int>(answer.size()));
    EXPECT_EQ(atLeast, answer.size());
    EXPECT_EQ(atLeastC, answer.size());
    // Every part before the end gives the same length or asks for more, and
    // never promises more bytes than the answer has (but for a list's estimate).
    for (std::size_t cut = 0; cut < answer.size(); ++cut) {
      std::size_t least = 0;
      const int part =
          qmx_answer_length(request.data(), request.size(), answer.data(), cut, &least);
      EXPECT_TRUE(part == QMX_LAYOUT_NEED_MORE || part == static_cast<int>(answer.size()))
          << "cut at " << cut << ": " << part;
      EXPECT_EQ(
          qmxtest_c_answer_length(request.data(), request.size(), answer.data(), cut, nullptr),
          part);
      if (step.code != qmx::kReadVariableList) {
        EXPECT_LE(least, answer.size()) << cut;
      }
    }
  }
  EXPECT_TRUE(sawException);
  EXPECT_TRUE(sawAlarmEntry) << "the default scenario has no alarm to page";
}

// What no layout can tell, and frames that would not fit the line.
TEST(ProtocolLayouts, NoLayoutWhereNothingTellsTheLength) {
  const Bytes list = qmxtest::WithCrc(qmxtest::Hex("F7 41 04 00 10 01"));
  const Bytes read = qmxtest::WithCrc(qmxtest::Hex("F7 41 01 00 10 01"));
  const Bytes none;
  struct Case {
    const char* name;
    const Bytes& request;
    Bytes bytes;
    int length;
  };
  const Case cases[] = {
      {"a code nobody here knows", read, qmxtest::Hex("F7 66 01 00 07"), QMX_LAYOUT_NONE},
      {"a list answer judged without its request", none, qmxtest::Hex("F7 41 04 00 10 01 05 02"),
       QMX_LAYOUT_NONE},
      {"a list record of another id", list, qmxtest::Hex("F7 41 04 00 10 02 05 02"),
       QMX_LAYOUT_NONE},
      {"2B/0D", read, qmxtest::Hex("F7 2B 0D 00 00"), QMX_LAYOUT_NONE},
      {"a tunnel to another unit", read, qmxtest::Hex("F7 6E 02 02 42 00"), QMX_LAYOUT_NONE},
      {"a value longer than the frame", read, qmxtest::Hex("F7 41 01 00 10 01 05 F7"),
       QMX_LAYOUT_NONE},
      {"an alarm page of ten entries", read, qmxtest::Hex("F7 65 03 00 00 FF FF 0A"),
       QMX_LAYOUT_NONE},
      {"two bytes", read, qmxtest::Hex("F7 41"), QMX_LAYOUT_NEED_MORE},
      {"an exception of any function", read, qmxtest::Hex("F7 83 02"), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_answer_length(c.request.data(), c.request.size(), c.bytes.data(), c.bytes.size(),
                                nullptr),
              c.length)
        << c.name;
  }
  // A write whose length byte makes it longer than 256 bytes, and the largest that fits.
  Bytes write = qmxtest::Hex("F7 42 01 00 10 01 0B F7");
  EXPECT_EQ(qmx_request_length(write.data(), write.size()), QMX_LAYOUT_NONE);
  write[7] = 246;
  EXPECT_EQ(qmx_request_length(write.data(), write.size()), 256);
  EXPECT_EQ(qmx_request_length(write.data(), 7), QMX_LAYOUT_NEED_MORE);
}

}  // namespace
