// The 1 ms timer period a Windows port holds: granted at open, ended at
// close, once each (Wine's timers are exact, so the pairing is what is
// checked, not the tick). Prints "N passed, M failed" like the tour.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
  const unsigned com = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 5;
  int passed = 0, failed = 0;
  auto check = [&](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ok ? ++passed : ++failed;
  };
  using namespace qmx::platform;
  check(TimerPeriodHolds() == 0, "no period held before a port is open");
  const SerialOpenResult refused = SerialOpen(250, 115200);  // a COM name without a line
  check(refused.handle == kInvalidPort && TimerPeriodHolds() == 0,
        "a port that does not open holds nothing");
  const SerialOpenResult port = SerialOpen(com, 115200);
  check(port.handle != kInvalidPort, "the port opens");
  check(TimerPeriodHolds() == 1, "an open port holds the 1 ms period");
  std::uint8_t buffer[16];
  const auto t0 = MonotonicMicroseconds();
  SerialReadMicroseconds(port.handle, buffer, sizeof buffer, 1750);
  const auto waited = MonotonicMicroseconds() - t0;
  check(waited >= 1000 && waited < 100000, "a 1.75 ms read wait ends in about that");
  SerialClose(port.handle);
  check(TimerPeriodHolds() == 0, "the close ends the period");
  const SerialOpenResult again = SerialOpen(com, 115200);
  check(TimerPeriodHolds() == 1, "a reopen holds it again");
  SerialClose(again.handle);
  check(TimerPeriodHolds() == 0, "and its close ends it");
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
