/*
 * Reads saved log text line by line and turns the tx and rx lines into frame events. Feed splits a
 * line with ParseLogLine, gets the bytes with ParseTraceBytes and hands them to the decoder with a
 * time from Elapsed. The decoder and the clock keep state between calls, so feed one log's lines
 * to one reader in their order.
 */
#include "wire/saved_log.h"

#include <cstdio>

namespace qmxcli {

std::optional<LogLine> ParseLogLine(const std::string& line) {
  // "05-Mar-24 14:03:07.123 tx: message"
  unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0;
  char month[4] = {};
  int used = 0;
  // The %n is not counted among the seven conversions; it leaves used at the start of the tag,
  // past any blanks.
  if (std::sscanf(line.c_str(), "%2u-%3[A-Za-z]-%2u %2u:%2u:%2u.%3u %n", &day, month, &year, &hour,
                  &minute, &second, &ms, &used) != 7 ||
      used == 0) {
    return std::nullopt;
  }
  std::size_t colon = line.find(": ", static_cast<std::size_t>(used));
  std::size_t tagEnd = line.find(':', static_cast<std::size_t>(used));
  if (tagEnd == std::string::npos) return std::nullopt;
  LogLine parsed;
  parsed.stamp = line.substr(0, 22);
  // 14:03:07.123 becomes 50587123 ms.
  parsed.dayMs = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms;
  parsed.tag = line.substr(static_cast<std::size_t>(used), tagEnd - static_cast<std::size_t>(used));
  // Drops the blank after the tag's colon if there is one; a later ": " belongs to the message.
  parsed.message = colon == tagEnd ? line.substr(colon + 2) : line.substr(tagEnd + 1);
  while (!parsed.message.empty() &&
         (parsed.message.back() == '\r' || parsed.message.back() == '\n')) {
    parsed.message.pop_back();
  }
  return parsed;
}

std::optional<Bytes> ParseTraceBytes(const std::string& message) {
  unsigned count = 0;
  int used = 0;
  // Demands exactly five characters, as in "(008)". A missing bracket leaves used at 0 and is
  // refused too.
  if (std::sscanf(message.c_str(), "(%3u)%n", &count, &used) != 1 || used != 5) {
    return std::nullopt;
  }
  Bytes bytes;
  std::size_t at = static_cast<std::size_t>(used);
  while (at < message.size()) {
    unsigned byte = 0;
    int width = 0;
    if (std::sscanf(message.c_str() + at, " %2x%n", &byte, &width) != 1) break;
    bytes.push_back(static_cast<std::uint8_t>(byte));
    at += static_cast<std::size_t>(width);
  }
  // A line cut at the end of the log's slot holds fewer bytes than counted.
  if (bytes.size() != count) return std::nullopt;
  return bytes;
}

double TraceReader::Elapsed(double dayMs) {
  if (startMs_ < 0) startMs_ = dayMs;
  // A backward jump of over 12 hours means a new day: 23:59:59.900 followed by 00:00:00.050 gives
  // 150 ms more, while smaller steps back add no day.
  if (dayMs + wrapMs_ < lastMs_ - 12 * 3600 * 1000.0) wrapMs_ += 24 * 3600 * 1000.0;  // midnight
  lastMs_ = dayMs + wrapMs_;
  return lastMs_ - startMs_;
}

std::vector<FrameEvent> TraceReader::Feed(const std::string& text) {
  std::vector<FrameEvent> events;
  std::optional<LogLine> line = ParseLogLine(text);
  if (!line || (line->tag != "tx" && line->tag != "rx")) return events;
  if (line->tag == "rx" && line->message == "timeout") {
    // A time-out is passed on as an answer with no bytes.
    events.push_back(decoder_.Answer({}, Elapsed(line->dayMs)));
    return events;
  }
  std::optional<Bytes> bytes = ParseTraceBytes(line->message);
  if (!bytes) return events;
  // Taken only after the bytes parse, so a damaged line cannot start or move the clock.
  double at = Elapsed(line->dayMs);
  events.push_back(line->tag == "tx" ? decoder_.Request(*bytes, at) : decoder_.Answer(*bytes, at));
  return events;
}

}  // namespace qmxcli
