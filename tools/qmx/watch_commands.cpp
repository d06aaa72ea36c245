// watch: supervision polling, a live table of variables.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "commands.h"
#include "qmxlib.h"

namespace qmxcli {

namespace {

// The call that fills a buffer of this size is not told the size, so it must cover the longest
// text the library writes.
constexpr std::size_t kValueCapacity = 1024;

struct WatchOptions {
  std::vector<std::string> ids;
  bool once = false;
  // 0 sets no limit: the watch then runs until it is interrupted.
  double seconds = 0;
};

const char* LinkText(std::uint16_t link) {
  return link == 1 ? "up" : link == 0 ? "lost" : "not supervised";
}

// Builds the same state twice, as text rows and as the returned JSON. Row 0 is the link, then
// comes one row per id in the order given; RunWatch relies on this when it joins or redraws the
// rows.
Json Snapshot(const std::vector<std::uint16_t>& ids, std::vector<std::string>* lines) {
  std::uint16_t link = 0, tx = 0, rx = 0;
  QMX_GetCommStatus(&link, &tx, &rx);
  Json values = Json::array();
  char head[128];
  std::snprintf(head, sizeof head, "link %-14s tx %s  rx %s", LinkText(link), tx ? "*" : ".",
                rx == 1   ? "*"
                : rx == 2 ? "!"
                          : ".");
  lines->push_back(head);
  for (std::uint16_t id : ids) {
    ValueRead value;
    value.id = id;
    std::uint16_t type = 0;
    char text[kValueCapacity] = {};
    // A failed read leaves the defaults in value, so the variable keeps its row and the table its
    // height.
    if (QMX_GetVarValue(id, &type, text) == 1) {
      value.type = type;
      value.value = text;
    }
    lines->push_back("  " + ValueLine(value));
    values.push_back(ValueJson(value));
  }
  return {{"link", link}, {"linkText", LinkText(link)}, {"tx", tx}, {"rx", rx}, {"values", values}};
}

void RunWatch(Session& session, Output& out, const WatchOptions& options) {
  std::vector<std::uint16_t> ids;
  std::string list;
  for (const std::string& text : options.ids) {
    ids.push_back(ParseId(text));
    list += (list.empty() ? "" : "|") + std::to_string(ids.back());
  }
  // One read each first: the supervision list sizes its requests from the
  // types the table holds.
  for (std::uint16_t id : ids) ReadOne(id);
  if (QMX_ReadSupervisionData(list.c_str()) != 1) {
    FailWithStatus("watch: the controller does not answer list reads");
  }
  if (QMX_StartSupervisionCommunication() != 1) {
    throw Failure("watch: supervision cannot start while another job runs");
  }
  // Changes flagged up to here are dropped; the first pass below takes a snapshot whatever the
  // flag says.
  QMX_ResetDirtyFlag();
  const bool redraw = !out.json() && isatty(STDOUT_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  // With --once the seconds are ignored: the loop runs for 0.7 s and prints only at its end.
  const double limit = options.once ? 0.7 : options.seconds;
  int updates = 0;
  std::size_t drawn = 0;
  Json last;
  bool interrupted = false;
  try {
    for (bool first = true;; first = false) {
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bool over = limit > 0 && elapsed >= limit;
      bool dirty = QMX_GetDirtyFlag() != 0;
      // Cleared before the snapshot is taken, so that a change arriving meanwhile raises the flag
      // again and is shown on the next pass.
      if (dirty) QMX_ResetDirtyFlag();
      if ((dirty && !options.once) || over || first) {
        std::vector<std::string> lines;
        // With --once the first snapshot is kept but not printed, so an early interrupt still has
        // one for the result.
        last = Snapshot(ids, &lines);
        if (!options.once || over) {
          ++updates;
          if (redraw) {
            // Goes back up over the rows drawn last time, which are then cleared and rewritten in
            // place.
            if (drawn) std::printf("\033[%zuA", drawn);
            for (const std::string& line : lines) std::printf("\r\033[K%s\n", line.c_str());
            std::fflush(stdout);
            drawn = lines.size();
          } else if (!out.json()) {
            std::string row = lines[0];
            // Rows start with two spaces; dropping one makes the separator " | ".
            for (std::size_t i = 1; i < lines.size(); ++i) row += " |" + lines[i].substr(1);
            if (options.once) {
              for (const std::string& line : lines) out.Text(line);
            } else {
              out.Text(row);
            }
          }
          if (!options.once) out.Event({{"event", "update"}, {"snapshot", last}});
        }
      }
      if (over) break;
      Pause(100);
    }
  } catch (const Interrupted&) {
    // Held back until supervision is suspended and the result is filled in, then thrown again
    // below.
    interrupted = true;
  }
  QMX_SuspendSupervisionCommunication();
  out.result()["updates"] = updates;
  out.result()["snapshot"] = last;
  if (interrupted) throw Interrupted();
  (void)session;
}

}  // namespace

void AddWatchCommands(CLI::App& app, Registry& registry) {
  // Shared with the callback below, because the options are filled in and used after this function
  // has returned.
  auto options = std::make_shared<WatchOptions>();
  auto* watch = app.add_subcommand(
      "watch",
      "Supervise variables: a live table that redraws when a value changes, with\n"
      "  the link and activity indicators (Ctrl-C ends it)\n"
      "  examples: qmx watch 0x1000 0x1001   qmx watch 0x1104 --once   "
      "qmx watch 0x1001 --seconds 5");
  watch->add_option("ID", options->ids, "variable identifiers")->required();
  watch->add_flag("--once", options->once, "print one snapshot after the first poll and end");
  watch->add_option("--seconds", options->seconds, "end after this many seconds")
      ->check(CLI::NonNegativeNumber);
  registry.push_back({watch, Connect::Open, [options](Session& session, Output& out) {
                        RunWatch(session, out, *options);
                      }});
}

}  // namespace qmxcli
