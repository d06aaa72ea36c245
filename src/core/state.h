// Library-wide state of the connection, shared between host threads and the worker.
#pragma once

#include <atomic>
#include <cstdint>

namespace qmx {

struct LibraryState {
  std::atomic<std::uint16_t> currentPort{0};  // number of the open COM port, 0 = none
  std::atomic<std::uint16_t> terminateFlag{0};
  std::atomic<std::uint32_t> workerThreadId{0};  // 0 = no worker runs
  std::atomic<std::int32_t> timeOffset{0};       // local time minus UTC, seconds
  std::atomic<std::uint16_t> linkUp{0};
  std::atomic<std::uint16_t> linkHoldTicks{0};
  std::atomic<std::uint16_t> pingTicks{0};
};

LibraryState& Library();

}  // namespace qmx
