// trace: a saved log decoded into frames; stats: the link's statistics.
#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/commands.h"
#include "live/frame_feed.h"
#include "qmxlib.h"
#include "wire/frame_decode.h"
#include "wire/port_setup.h"
#include "wire/saved_log.h"

namespace qmxcli {

namespace {

// Decodes a saved log line by line and writes the frames straight to standard output, as JSON or
// as text. The input is a file, or standard input when the path is empty or "-".
void RunTrace(Output& out, const std::string& path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (!path.empty() && path != "-") {
    file.open(path);
    if (!file) throw UsageError("trace: cannot read " + path);
    in = &file;
  }
  // One reader takes the whole input in file order, so it can carry what it knows from line to
  // line. A line may yield several events or none.
  TraceReader reader;
  std::string line;
  int frames = 0;
  while (std::getline(*in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const FrameEvent& event : reader.Feed(line)) {
      ++frames;
      if (out.json()) {
        std::cout << EventJson(event).dump() << '\n';
      } else {
        std::cout << EventText(event) << '\n';
      }
    }
  }
  // Flushed before the note on standard error, so that the two streams appear in the right order
  // on a terminal.
  std::cout << std::flush;
  // An input without frames is not a failure, only a note. It goes to standard error so that the
  // JSON lines on standard output stay free of other text.
  if (frames == 0 && !out.quiet())
    std::cerr << "trace: no frames in " << (path.empty() ? "the input" : path) << '\n';
}

// Retries are a part of requests, not an addition to them: each attempt counts as a request, and
// those after the first also as a retry.
struct TraceCounts {
  int requests = 0, retries = 0, answers = 0, timeouts = 0, exceptions = 0, invalid = 0;
};

// What the frame tap showed since frames were last taken, counted
// independently of the library's statistics.
TraceCounts CountTrace() {
  // The decoder is kept over the whole loop, since not every entry gives an event by itself. The
  // frames are taken from the tap in the process, so a second call would count only newer ones.
  TapDecoder decoder;
  TraceCounts counts;
  for (const QMX_FRAME& entry : TakeNewFrames()) {
    if (std::optional<FrameEvent> event = decoder.Feed(entry)) {
      switch (event->kind) {
        case FrameEvent::Kind::Request:
          ++counts.requests;
          // A request sent three times arrives with attempts 1, 2 and 3 and adds 3 to requests and
          // 2 to retries.
          if (event->attempt > 1) ++counts.retries;
          break;
        case FrameEvent::Kind::Answer:
          ++counts.answers;
          break;
        case FrameEvent::Kind::Exception:
          ++counts.exceptions;
          break;
        case FrameEvent::Kind::Timeout:
          ++counts.timeouts;
          break;
        case FrameEvent::Kind::Invalid:
          ++counts.invalid;
          break;
      }
    }
  }
  return counts;
}

// Turns microseconds into milliseconds with one decimal: 1234 becomes "1.2 ms".
std::string Ms(long long us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
  return text;
}

// Pings the controller, then shows the library's statistics next to the count from the frame tap.
// Both are set back at the start, so that they cover the same pings and can be compared.
void RunStats(Output& out, double seconds) {
  QMX_ResetLinkStatistics();
  TakeNewFrames();  // the frames before these pings count no more
  // Pings: the identification the worker also uses to watch the link.
  auto ping = [] {
    char ident[16384] = {};
    // The result is ignored on purpose of the measurement: a ping that fails does not end the
    // command but shows up in the counters. The status is taken afterwards so that it is not left
    // for a later call.
    QMX_ReadDeviceId(ident);
    TakeStatus();
  };
  const auto start = std::chrono::steady_clock::now();
  int pings = 0;
  // Runs at least once. Without --seconds the loop ends after that ping and before the pause, so a
  // single ping returns at once.
  do {
    ping();
    ++pings;
    if (seconds <= 0) break;
    Pause(100);
  } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
           seconds);

  LinkStatistics s = ReadLinkStatistics();
  struct Row {
    const char* label;
    std::string value;
  };
  // The table is for the screen only; retries come from a method of the statistics because they
  // are derived, while the others are looked up by key.
  const Row rows[] = {
      {"exchanges", std::to_string(s.Get("exchanges"))},
      {"attempts", std::to_string(s.Get("attempts"))},
      {"retries", std::to_string(s.retries())},
      {"answers", std::to_string(s.Get("answers"))},
      {"time-outs", std::to_string(s.Get("timeouts"))},
      {"checksum errors", std::to_string(s.Get("crc_errors"))},
      {"wrong address", std::to_string(s.Get("wrong_address"))},
      {"discarded", std::to_string(s.Get("discarded"))},
      {"echoes", std::to_string(s.Get("echoes"))},
      {"exceptions", std::to_string(s.Get("exceptions"))},
      {"reopens", std::to_string(s.Get("reopens")) + " of " +
                      std::to_string(s.Get("reopen_attempts")) + " attempts"},
      {"round trip median", Ms(s.Get("rtt_p50_us"))},
      {"round trip p90", Ms(s.Get("rtt_p90_us"))},
      {"round trip max", Ms(s.Get("rtt_max_us"))},
  };
  out.Text("link statistics after " + std::to_string(pings) + " ping" + (pings == 1 ? "" : "s") +
           ":");
  for (const Row& row : rows) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-18s %s", row.label, row.value.c_str());
    out.Text(line);
  }
  // Adds one line for each exception code that was counted, so nothing is printed here when there
  // were none.
  for (const auto& [code, count] : s.exceptions) {
    out.Text("  exception " + std::to_string(code) + " (" + ExceptionName(code) +
             "): " + std::to_string(count));
  }
  // Covers the frames since the tap was emptied at the start of this function.
  TraceCounts trace = CountTrace();
  out.Text("  frames on the line: " + std::to_string(trace.requests) + " requests (" +
           std::to_string(trace.retries) + " retries), " + std::to_string(trace.answers) +
           " answers, " + std::to_string(trace.timeouts) + " time-outs, " +
           std::to_string(trace.exceptions) + " exceptions");
  Json statistics = Json::object();
  // The JSON carries every value under its own key, including those the table does not show. The
  // retries are not taken from that map and are added separately.
  for (const auto& [key, value] : s.values) statistics[key] = value;
  statistics["retries"] = s.retries();
  out.result()["pings"] = pings;
  out.result()["statistics"] = statistics;
  out.result()["trace"] = {{"requests", trace.requests},     {"retries", trace.retries},
                           {"answers", trace.answers},       {"timeouts", trace.timeouts},
                           {"exceptions", trace.exceptions}, {"invalid", trace.invalid}};
}

}  // namespace

void AddTraceCommands(CLI::App& app, Registry& registry) {
  auto* trace = app.add_subcommand(
      "trace",
      "Decode the frames of a saved log (qmx.log, or standard input) as -v shows\n"
      "  them live; --json gives one event per line (no port needed)\n"
      "  examples: qmx trace qmx.log   qmx trace --json - < qmx.log");
  auto path = std::make_shared<std::string>();
  trace->add_option("FILE", *path, "the log file; - or nothing for standard input");
  // Needs no port. An empty path, when FILE is not given, makes RunTrace read standard input.
  registry.push_back(
      {trace, Connect::None, [path](Session&, Output& out) { RunTrace(out, *path); }});

  auto* stats = app.add_subcommand(
      "stats",
      "Ping the controller (once, or for --seconds N) and print the link statistics:\n"
      "  exchanges, retries, time-outs, checksum errors, discarded answers, exceptions,\n"
      "  round trip median/p90/max\n"
      "  examples: qmx --port COM3 stats   qmx --port /dev/ttyUSB0:19200 stats --seconds 10");
  // Starts at 0, which RunStats takes as a single ping when --seconds is not given.
  auto seconds = std::make_shared<double>(0);
  stats->add_option("--seconds", *seconds, "keep pinging for this many seconds")
      ->check(CLI::NonNegativeNumber);
  registry.push_back(
      {stats, Connect::Open, [seconds](Session&, Output& out) { RunStats(out, *seconds); }});
}

}  // namespace qmxcli
