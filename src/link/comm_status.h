// The link's state and the activity of the line, as a host's status lamps
// show them (QMX_GetCommStatus).
#pragma once

#include <cstdint>

namespace qmx {

// link: 2 without supervision ("Poll Period" 0 or no port), else 1 up / 0
// down; transmit and receive: the activity indicators, each counted down by
// this call. Any pointer may be null.
std::int32_t GetCommStatus(std::uint16_t* link, std::uint16_t* transmit, std::uint16_t* receive);

}  // namespace qmx
