// The one reader of the library's log ring: the ring is drained by a single
// owner, which keeps every line of the run (for the commands that look for a
// line). Frames come from the frame tap (frame_feed.h), not from these lines.
#pragma once

#include <string>
#include <vector>

namespace qmxcli {

// Lines that came into the ring since the last call (all of them once).
std::vector<std::string> TakeNewLogLines();
// Every line of this run so far.
std::vector<std::string> AllLogLines();

// A command that runs for hours keeps only the newest lines (0: all of them).
void LimitLogHistory(std::size_t lines);

}  // namespace qmxcli
