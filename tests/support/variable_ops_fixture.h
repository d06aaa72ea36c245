// Shared set-up of the variable operation tests against the simulator: a COM
// folder, short time-outs, no pings (so frames can be counted), and helpers
// that put variables into the simulator and the library's table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "job_watch.h"
#include "library_fixture.h"
#include "link_fixture.h"
#include "qmxlib.h"
#include "simulator.h"
#include "test_dirs.h"
#include "worker/job.h"

namespace varops {

using linktest::CountLines;
using linktest::DrainLog;

// Identifiers of the ids a 0x4104 request carries (between header and checksum).
inline std::vector<std::uint16_t> ListIds(const qmxsim::Bytes& request) {
  std::vector<std::uint16_t> ids;
  for (std::size_t at = 4; at + 3 < request.size(); at += 2)
    ids.push_back(static_cast<std::uint16_t>((request[at] << 8) | request[at + 1]));
  return ids;
}

inline std::uint16_t RequestId(const qmxsim::Bytes& request) {
  return static_cast<std::uint16_t>((request[4] << 8) | request[5]);
}

class VariableSimTest : public qmxtest::LibraryTest {
 protected:
  // No pings between the counted frames.
  VariableSimTest() : LibraryTest({.pollPeriod = "0"}) {}

  // The simulator on COM3, opened.
  void Open() {
    ASSERT_TRUE(sim.Start(dir.path(), 3)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
    DrainLog();
  }

  // A variable in the simulator and (known) in the library's table.
  void AddVariable(std::uint16_t id, std::uint8_t type, const std::string& text,
                   bool known = true) {
    qmxsim::Variable variable;
    variable.id = id;
    variable.type = type;
    sim.SetVariable(variable);
    ASSERT_TRUE(sim.SetText(id, text)) << id;
    if (known) {
      ASSERT_EQ(QMX_SetVarValue(id, type, "0", type == 11 ? 64 : 0), 1) << id;
    }
  }

  std::string TableText(std::uint16_t id, std::uint16_t* type = nullptr) {
    char text[600];
    std::uint16_t ignored = 0;
    QMX_GetVarValue(id, type ? type : &ignored, text);
    return text;
  }

  // Waits for the job to end; the terminal state seen (0 when none came).
  std::uint16_t WaitForEnd(int timeoutMs = 10000) {
    auto seen = qmxtest::RecordJob(
        [](const qmxtest::JobSample& s) { return s.state >= 1 && s.state <= 3; }, timeoutMs, 2);
    return seen.empty() ? 0 : (seen.back().state <= 3 ? seen.back().state : 0);
  }

  qmxsim::Simulator sim;
};

}  // namespace varops
