// The simulator's --port: the COM name a host then opens, written as qmx's
// --port takes it ("COM3:19200@247"), or the bare number ("3").
#pragma once

#include <cstdint>
#include <string>

namespace qmxsim {

struct PortOption {
  unsigned number = 1;     // COM<number>, 1..255
  std::uint32_t baud = 0;  // 0: the scenario's
  unsigned address = 0;    // 0: the scenario's
};

// False with the reason in error for anything else (a device path included:
// the simulator makes its own pseudo-terminal).
bool ParsePortOption(const std::string& text, PortOption* port, std::string* error);

}  // namespace qmxsim
