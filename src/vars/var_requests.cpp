// Placeholder until the variable store lands.
#include "vars/var_requests.h"

namespace qmx {

int BuildWriteRecord(std::uint16_t, const char*, std::uint8_t* out, std::size_t capacity) {
  if (capacity < 1) return -1;
  out[0] = 0;
  return 1;
}

void ApplyVariableAnswer(std::uint16_t, std::uint16_t, std::uint16_t, void*,
                         std::span<const std::uint8_t>, std::span<const std::uint8_t>) {}

}  // namespace qmx
