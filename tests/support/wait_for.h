// Waiting in tests for something another thread does: a condition polled
// until it holds or a generous time-out passes.
#pragma once

#include <chrono>
#include <thread>

namespace qmxtest {

// Polls condition every pollMs until it is true; false when timeoutMs passed
// without it (the condition is asked once more at the end).
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs, int pollMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

}  // namespace qmxtest
