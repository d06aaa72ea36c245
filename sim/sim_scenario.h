// Scenarios: the controller a simulator starts as, read from JSON. The
// format is described in scenarios/default.json and in simulator.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_faults.h"
#include "sim_line.h"
#include "sim_model.h"

namespace qmxsim {

struct Scenario {
  ControllerState controller;  // times in it count from the simulator's start (0 ms)
  bool clockFromHost = true;   // the clock starts at the host's local time
  bool checkHostBaud = true;   // silent while the host's baud rate differs
  bool pace = false;           // answers go out at wire speed
  int gapMs = 0;               // silence that ends a frame which is not complete; 0: t3.5
  std::uint32_t faultSeed = 1;
  std::vector<FaultRule> faults;
  LineModel line;  // the adapter: echo, USB latency and chunks, dropouts
};

// Reads a scenario; false with a message for anything it cannot use.
bool ParseScenario(const std::string& json, Scenario* out, std::string* error);
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// The built-in controller (the same as sim/scenarios/default.json).
Scenario DefaultScenario();
const char* DefaultScenarioJson();

// "YYYY-MM-DD hh:mm:ss" as device seconds (the calendar taken as is, no zone).
bool ParseDeviceTime(const std::string& text, std::uint32_t* seconds);
// The host's local wall-clock time as device seconds.
std::uint32_t HostLocalSeconds();

}  // namespace qmxsim
