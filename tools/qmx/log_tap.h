// The one reader of the library's log ring: the ring is drained by a single
// owner, which keeps every line of the run (for the commands that look for a
// line) and, with --trace, decodes the frames live onto stderr.
#pragma once

#include <string>
#include <vector>

namespace qmxcli {

// Starts the live decoding of frames onto stderr (JSON lines when json).
void StartLiveTrace(bool json);
void StopLiveTrace();

// Lines that came into the ring since the last call (all of them once).
std::vector<std::string> TakeNewLogLines();
// Every line of this run so far.
std::vector<std::string> AllLogLines();
// The newest line of this run that holds text ("" when none).
std::string FindLogLine(const std::string& text);

}  // namespace qmxcli
