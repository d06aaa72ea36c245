// Counters of the link, fed by Transact and read by QMX_GetLinkStatistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmx {

// How one attempt (one request written, one answer awaited) ended.
enum class AttemptEnd {
  kAnswer,        // a valid answer to this request (an exception included)
  kTimeout,       // nothing came
  kBadFrame,      // bytes came but no frame with a valid checksum
  kWrongAddress,  // a valid frame from another address
};

void CountExchange();
void CountAttempt(AttemptEnd end, std::uint16_t discarded);
void CountException(std::uint8_t code);
// Copies of the request the line handed back before the answer.
void CountEchoes(std::uint16_t echoes);
// Bytes that came after their exchange had ended, dropped before the next
// request while the line settled (one count per burst).
void CountLateAnswer();
// The round trip of an answered exchange, request written to answer taken.
void CountRoundTrip(std::uint64_t microseconds);

// The statistics text, "exchanges=N;attempts=N;...;rtt_max_us=N".
std::string LinkStatisticsText();

}  // namespace qmx
