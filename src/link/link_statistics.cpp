// Link statistics. Interim: the counters are filled in by the exchange code.
#include <cstdio>

#include "qmxlib.h"

extern "C" int32_t QMX_CALL QMX_GetLinkStatistics(char* text, int32_t capacity) {
  if (!text || capacity < 1) return 0;
  int written = std::snprintf(text, static_cast<std::size_t>(capacity),
                              "exchanges=0;attempts=0;answers=0;timeouts=0;crc_errors=0;"
                              "wrong_address=0;discarded=0;echoes=0;exceptions=0;"
                              "reopen_attempts=0;reopens=0;rtt_p50_us=0;rtt_p90_us=0;rtt_max_us=0");
  if (written < 0) return 0;
  return written < capacity ? written : capacity - 1;
}

extern "C" int32_t QMX_CALL QMX_ResetLinkStatistics(void) {
  return 1;
}
