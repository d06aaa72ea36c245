// log: the library's log ring, drained once or followed.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

#include "app/commands.h"
#include "live/log_tap.h"
#include "qmxlib.h"

namespace qmxcli {

namespace {

// Zero stands for "no limit" in both numbers: seconds = 0 follows until Ctrl-C, and lines = 0
// prints the whole file.
struct LogOptions {
  bool follow = false;
  double seconds = 0;
  bool file = false;
  int lines = 0;
};

// Takes the lines that have come since the last call, prints each and sends it as an event, and
// returns their number. The lines are also collected when a list is given; a null pointer skips
// that, so a long --follow does not pile them up in memory.
int Drain(Output& out, Json* lines) {
  int count = 0;
  for (const std::string& line : TakeNewLogLines()) {
    out.Text(line);
    out.Event({{"event", "log"}, {"line", line}});
    if (lines) lines->push_back(line);
    ++count;
  }
  return count;
}

// The persistent log file of the library, "qmx.log" in its log folder.
void RunLogFile(Session& session, Output& out, int lastLines) {
  // The default folder holds unless a setting named "log directory" replaces it. Names are
  // compared in lower case, so "Log Directory=/tmp/logs" counts too, and if the setting is given
  // twice the last one wins.
  std::string folder = DefaultTempDir();
  for (const std::string& item : session.options().settings) {
    std::size_t equals = item.find('=');
    std::string name = item.substr(0, equals);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (equals != std::string::npos && name == "log directory") folder = item.substr(equals + 1);
  }
  std::string path = folder + "/qmx.log";
  std::ifstream file(path);
  if (!file) throw Failure("log: no log file " + path);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lastLines > 0 && lines.size() > static_cast<std::size_t>(lastLines)) lines.pop_front();
  }
  Json all = Json::array();
  for (const std::string& text : lines) {
    out.Text(text);
    all.push_back(text);
  }
  out.result()["file"] = path;
  out.result()["lines"] = all;
}

// Prints what is waiting, then goes on polling if asked to. The result field "lines" is the list
// of lines without --follow, but only their number with it.
void RunLog(Session&, Output& out, const LogOptions& options) {
  Json lines = Json::array();
  int count = Drain(out, options.follow ? nullptr : &lines);
  if (options.follow) {
    const auto start = std::chrono::steady_clock::now();
    try {
      for (;;) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The time is tested before each pause, and the first drain has already been done above,
        // so even a very short limit prints the waiting lines.
        if (options.seconds > 0 && elapsed >= options.seconds) break;
        Pause(100);
        count += Drain(out, nullptr);
      }
    } catch (const Interrupted&) {
      // Ctrl-C is the usual end of a follow, so the count is stored before the exception is passed
      // on to the caller.
      out.result()["lines"] = count;
      throw;
    }
    out.result()["lines"] = count;
  } else {
    out.result()["lines"] = lines;
  }
}

}  // namespace

void AddLogCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<LogOptions>();
  auto* log = app.add_subcommand(
      "log",
      "Print the library's log lines since the port was opened; --follow keeps\n"
      "  printing (the worker's pings, ...) until Ctrl-C; --file prints the log file\n"
      "  qmx.log that earlier runs left (no port needed)\n"
      "  examples: qmx --sim log   qmx --sim log --follow   qmx log --file --lines 50");
  log->add_flag("--follow", options->follow, "keep printing new lines");
  log->add_option("--seconds", options->seconds, "with --follow: end after this many seconds")
      ->check(CLI::NonNegativeNumber);
  log->add_flag("--file", options->file, "print the log file of earlier runs instead");
  log->add_option("--lines", options->lines, "with --file: only the last N lines")
      ->check(CLI::PositiveNumber);
  // The file branch comes first and ignores --follow and --seconds, which apply only to the live
  // log.
  Command command{log, Connect::Open, [options](Session& session, Output& out) {
                    if (options->file) return RunLogFile(session, out, options->lines);
                    RunLog(session, out, *options);
                  }};
  // The log file needs no port.
  command.decide = [options] { return options->file ? Connect::None : Connect::Open; };
  // Must come after decide is set, since the registry receives the command as it stands at this
  // point.
  registry.push_back(command);
}

}  // namespace qmxcli
