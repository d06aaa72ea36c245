// The serial port driver: a table of open ports by COM number, one-frame
// exchanges with a response time-out, and the frame trace in the log.
#pragma once

#include <atomic>
#include <cstdint>

namespace qmx {

inline constexpr unsigned kPortSlots = 4;

// Opens the port named by a specification such as "COM3:57600,E,8,1@247".
// Returns the port number, or 0 on failure.
std::uint16_t OpenPort(const char* spec);
// Purges, pauses 100 ms, closes and logs; closing a port that is not open is fine.
int ClosePort(std::uint16_t port);
// Aborts pending transfers and clears both queues; 0 when no slot holds the port.
int PurgePort(std::uint16_t port);
// Writes one request and collects one answer (complete when at least 5 bytes
// carry a valid checksum). Returns the answer length, 0 for no answer.
std::uint16_t ExchangeFrame(std::uint16_t port, const std::uint8_t* request,
                            std::uint16_t requestLength, std::uint8_t* answer,
                            std::uint16_t* answerLength, std::uint16_t capacity,
                            std::uint16_t timeoutMs);

// Activity indicators, set by the frame trace and counted down by the
// communication status query.
struct ActivityIndicators {
  std::atomic<std::uint32_t> tx{0};
  std::atomic<std::uint32_t> rx{0};
  std::atomic<std::uint32_t> rxResult{0};  // 1 answer received, 2 none
};
ActivityIndicators& Activity();

}  // namespace qmx
