// log: the library's log ring, drained once or followed.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstring>
#include <memory>

#include "commands.h"
#include "qmxlib.h"

namespace qmxcli {

namespace {

struct LogOptions {
  bool follow = false;
  double seconds = 0;
};

// Taking a line removes it from the ring, so it goes to the text, the event and, when lines is
// given, the result in the same step.
int Drain(Output& out, Json* lines) {
  char line[1024] = {};
  int count = 0;
  while (QMX_GetLogData(line) == 1) {
    out.Text(line);
    out.Event({{"event", "log"}, {"line", line}});
    if (lines) lines->push_back(line);
    ++count;
  }
  return count;
}

void RunLog(Session&, Output& out, const LogOptions& options) {
  Json lines = Json::array();
  // The result's "lines" is the array of lines without --follow and a count with it, so a long run
  // does not pile lines up in memory.
  int count = Drain(out, options.follow ? nullptr : &lines);
  if (options.follow) {
    const auto start = std::chrono::steady_clock::now();
    try {
      for (;;) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Tested before the pause, so a run of 3 seconds that stands at 2.95 pauses and drains
        // once more and ends near 3.05.
        if (options.seconds > 0 && elapsed >= options.seconds) break;
        Pause(100);
        count += Drain(out, nullptr);
      }
    } catch (const Interrupted&) {
      // Stored before rethrowing, so that an interrupted run still has its count in the result.
      out.result()["lines"] = count;
      throw;
    }
    out.result()["lines"] = count;
  } else {
    out.result()["lines"] = lines;
  }
}

}  // namespace

// Empties the ring to find the last match: the lines passed over are gone for a later Drain. Gives
// an empty string when none matches.
std::string LastLogLine(const std::string& text) {
  char line[1024] = {};
  std::string found;
  while (QMX_GetLogData(line) == 1) {
    if (std::strstr(line, text.c_str())) found = line;
  }
  return found;
}

void AddLogCommands(CLI::App& app, Registry& registry) {
  // Shared with the action below, because the parser fills the options after this function has
  // returned.
  auto options = std::make_shared<LogOptions>();
  auto* log = app.add_subcommand(
      "log",
      "Print the library's log lines since the port was opened; --follow keeps\n"
      "  printing (the worker's pings, ...) until Ctrl-C\n"
      "  examples: qmx log   qmx log --follow   qmx --set \"Poll Period=500\" log "
      "--follow --seconds 3");
  log->add_flag("--follow", options->follow, "keep printing new lines");
  log->add_option("--seconds", options->seconds, "with --follow: end after this many seconds")
      ->check(CLI::NonNegativeNumber);
  registry.push_back({log, Connect::Open, [options](Session& session, Output& out) {
                        RunLog(session, out, *options);
                      }});
}

}  // namespace qmxcli
