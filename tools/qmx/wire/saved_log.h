// The reader of saved logs (qmx.log): what `qmx trace FILE` decodes. Live
// frames come from the library's frame tap instead (frame_feed.h); this is
// the one place in the tool that reads the library's log lines as text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wire/frame_decode.h"

namespace qmxcli {

// One line of the library's log: "05-Mar-24 14:03:07.123 tx: (008) F7 41 ...".
struct LogLine {
  std::string stamp;    // "05-Mar-24 14:03:07.123"
  double dayMs = 0;     // the stamp's time of day in ms
  std::string tag;      // "tx", "rx", "DBG", "INF", ...
  std::string message;  // the text after "tag: "
};
std::optional<LogLine> ParseLogLine(const std::string& line);

// The bytes of a frame trace message "(003) F7 41 01"; nullopt for any other
// text (an answer's "timeout" is not a frame).
std::optional<Bytes> ParseTraceBytes(const std::string& message);

// Turns log lines into frame events, in order; other lines give none.
// Times count from the first traced frame (millisecond stamps).
class TraceReader {
 public:
  std::vector<FrameEvent> Feed(const std::string& line);

 private:
  double Elapsed(double dayMs);
  FrameDecoder decoder_;
  double startMs_ = -1;
  double lastMs_ = 0;
  double wrapMs_ = 0;
};

}  // namespace qmxcli
