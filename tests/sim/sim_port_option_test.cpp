// The simulator's --port text.
#include "sim_port_option.h"

#include <gtest/gtest.h>

namespace {

TEST(SimPortOption, TakesTheFormsQmxTakes) {
  // A baud rate or address of 0 in the results means that the text gave none, which is why an
  // explicit baud rate of 0 is refused. Ports run from 1 to 255, and the address may be decimal or
  // hex.
  struct Case {
    const char* text;
    bool ok;
    unsigned number;
    unsigned baud;
    unsigned address;
  };
  const Case cases[] = {
      {"1", true, 1, 0, 0},
      {"COM3", true, 3, 0, 0},
      {"com12", true, 12, 0, 0},
      {"COM3:19200", true, 3, 19200, 0},
      {"COM3:19200,E,8,1@247", true, 3, 19200, 247},
      {"COM3@0xF7", true, 3, 0, 247},
      {"255", true, 255, 0, 0},
      {"0", false, 0, 0, 0},
      {"256", false, 0, 0, 0},
      {"COM", false, 0, 0, 0},
      {"/dev/ttyUSB0", false, 0, 0, 0},
      {"COM3:", false, 0, 0, 0},
      {"COM3:0", false, 0, 0, 0},
      {"COM3@248", false, 0, 0, 0},
      {"COM3@0x100", false, 0, 0, 0},
      {"COM99999999999", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    qmxsim::PortOption port;
    std::string error;
    EXPECT_EQ(qmxsim::ParsePortOption(c.text, &port, &error), c.ok) << c.text;
    // A refusal has to quote the text it was given. The port's fields aren't compared then, as
    // they mean nothing after a failure.
    if (!c.ok) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(port.number, c.number) << c.text;
    EXPECT_EQ(port.baud, c.baud) << c.text;
    EXPECT_EQ(port.address, c.address) << c.text;
  }
}

}  // namespace
