// The one reader of the library's frame tap in this process. The live trace
// (-v, --trace) decodes every entry onto stderr as it comes, the log on or
// off; the commands that look at frames (snapshot, serve's frame list, the
// bridge's statistics, stats) take the entries that came since their last look.
#pragma once

#include <cstdint>
#include <vector>

#include "qmxlib.h"

namespace qmxcli {

// Starts the live decoding of frames onto stderr (JSON lines when json).
void StartLiveFrames(bool json);
// Decodes what is still in the tap, then stops.
void StopLiveFrames();

// Entries that came since the last call, oldest first (each once); the
// first call gives what the library's ring still holds. At most
// the newest 8192 wait between calls; older ones count in FramesLost.
std::vector<QMX_FRAME> TakeNewFrames();
// Entries overwritten before anyone took them, since the start.
std::uint64_t FramesLost();

}  // namespace qmxcli
