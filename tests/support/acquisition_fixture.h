// Shared set-up of the supervision and data-set device tests: the simulator
// on COM1, short time-outs, no ping ("Poll Period" 0, so that every frame
// counted is one of the job's), and helpers to read the frames it received.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "library_fixture.h"
#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"
#include "wait_for.h"
#include "worker/job.h"

namespace acqtest {

using Clock = std::chrono::steady_clock;
using qmxtest::WaitFor;

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline std::uint16_t JobState() {
  return qmx::Job().state.load();
}

// The ids a 0x4104 request asks for.
inline std::vector<std::uint16_t> RequestIds(const qmxsim::Bytes& frame) {
  std::vector<std::uint16_t> ids;
  for (std::size_t at = 4; at + 2 < frame.size(); at += 2) {
    ids.push_back(static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]));
  }
  return ids;
}

inline qmxsim::Variable Float32Variable(std::uint16_t id, float value) {
  qmxsim::Variable v;
  v.id = id;
  v.type = 8;
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) v.value.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return v;
}

// The recording and the log lie side by side in logs.
class AcquisitionTest : public qmxtest::LibraryTest {
 protected:
  AcquisitionTest() : LibraryTest({.pollPeriod = "0", .tempInLogs = true}) {}

  // The simulator on COM1 with the built-in scenario, and the port opened.
  void OpenSimulator() {
    ASSERT_TRUE(sim.Start(dir.path(), 1)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM1:115200,E,8,1"), 1);
  }

  // Makes the simulator refuse every list read (0x4104) with exception 1,
  // like a controller that cannot read lists.
  void RefuseListReads() {
    qmxsim::FaultRule refuse;
    refuse.action = qmxsim::FaultRule::Action::Exception;
    refuse.requestCode = 0x4104;
    refuse.exception = 1;
    sim.AddFault(refuse);
  }

  qmxsim::Simulator sim;
};

}  // namespace acqtest
