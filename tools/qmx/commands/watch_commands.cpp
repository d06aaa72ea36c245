// watch: supervision polling, a live table of variables.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "app/commands.h"
#include "live/watcher.h"
#include "os/os.h"
#include "qmxlib.h"
#include "wire/port_setup.h"

namespace qmxcli {

namespace {

// When once is set, seconds is ignored. Otherwise seconds ends the watch, and 0 means that it runs
// until it is interrupted.
struct WatchOptions {
  std::vector<std::string> ids;
  bool once = false;
  double seconds = 0;
};

// Any value other than 0 and 1 counts as not supervised.
const char* LinkText(std::uint16_t link) {
  return link == 1 ? "up" : link == 0 ? "down" : "not supervised";
}

using Clock = std::chrono::steady_clock;

// When each value last changed, so that frozen values show.
struct ValueAges {
  // For each id, the text last seen and the time at which that text first appeared.
  std::map<std::uint16_t, std::pair<std::string, Clock::time_point>> seen;
  // A first sight or a different text restarts the age at 0. The comparison is on the text, so a
  // change too small to show in it does not count. A value first seen at 10 s and unchanged at 14
  // s has age 4.
  double AgeOf(std::uint16_t id, const std::string& text, Clock::time_point now) {
    auto found = seen.find(id);
    if (found == seen.end() || found->second.first != text) {
      seen[id] = {text, now};
      return 0;
    }
    return std::chrono::duration<double>(now - found->second.second).count();
  }
};

// Builds the text lines and the JSON from the library's table without requesting a read. It also
// updates the ages, so an age runs from the snapshot that noticed the change. The first line is
// the link, then one line follows for each id; RunWatch relies on that order.
Json Snapshot(const std::vector<std::uint16_t>& ids, const LinkState& status, ValueAges* ages,
              std::vector<std::string>* lines) {
  const auto now = Clock::now();
  Json values = Json::array();
  char head[256];
  std::snprintf(head, sizeof head, "link %-14s tx %s  rx %s   %s", LinkText(status.link),
                status.tx ? "*" : ".",
                status.rx == 1   ? "*"
                : status.rx == 2 ? "!"
                                 : ".",
                LinkStatisticsSummary(ReadLinkStatistics()).c_str());
  lines->push_back(head);
  for (std::uint16_t id : ids) {
    ValueRead value = TableValue(id);
    double age = ages->AgeOf(id, value.value, now);
    char ageText[32];
    std::snprintf(ageText, sizeof ageText, "   (%.0f s)", age);
    lines->push_back("  " + ValueLine(value) + ageText);
    Json json = ValueJson(value);
    // Rounded to tenths: 4.26 becomes 42.6, then 43, then 4.3. The text line shows whole seconds.
    json["age_s"] = std::round(age * 10) / 10;
    values.push_back(json);
  }
  return {{"time", IsoNow()}, {"link", status.link}, {"linkText", LinkText(status.link)},
          {"tx", status.tx},  {"rx", status.rx},     {"values", values}};
}

// Starts supervision in the library and then looks every 100 ms whether something has changed. The
// loop ends at the time limit or by an interrupt, and both ways pass through the stop and the
// result below.
void RunWatch(Session& session, Output& out, const WatchOptions& options) {
  std::vector<std::uint16_t> ids;
  for (const std::string& text : options.ids) ids.push_back(ParseId(text));
  // One read each first: the supervision list sizes its requests from the
  // types the table holds.
  for (std::uint16_t id : ids) ReadOne(id);
  if (!SetSupervisionList(ids)) {
    FailWithStatus("watch: the controller does not answer list reads");
  }
  if (!StartSupervision()) {
    throw Failure("watch: supervision cannot start while another job runs");
  }
  // Drops changes noted so far, such as those from the first reads; the first pass takes a
  // snapshot regardless.
  TakeChanges();
  // Redrawing in place needs a terminal and would mix control codes into JSON. Otherwise each
  // update becomes one line of its own.
  const bool redraw = !out.json() && os::StdoutIsTerminal();
  const auto start = Clock::now();
  // With --once the limit is 0.7 seconds, which gives the polling time to deliver before the one
  // printed snapshot.
  const double limit = options.once ? 0.7 : options.seconds;
  int updates = 0;
  std::size_t drawn = 0;
  Json last;
  LinkState shown{0xFFFF, 0xFFFF, 0xFFFF};
  ValueAges ages;
  auto lastDraw = start;
  bool interrupted = false;
  try {
    for (bool first = true;; first = false) {
      const auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - start).count();
      bool over = limit > 0 && elapsed >= limit;
      // Asked on every pass, outside the condition below, so a change is taken even when another
      // reason already causes the update.
      const bool dirty = TakeChanges();
      const LinkState status = ReadLinkState();
      // The link always counts; the blinking activity and the ages only on
      // a terminal, where a redraw costs nothing.
      bool linkChanged = status.link != shown.link;
      bool activity = redraw && !(status == shown);
      // Redraws at least about once a second so that the ages keep counting while no value
      // changes.
      bool tick = redraw && std::chrono::duration<double>(now - lastDraw).count() >= 1.0;
      // With --once only two passes get in here: the first, which starts the ages but prints
      // nothing, and the last, which prints.
      if (((dirty || linkChanged || activity || tick) && !options.once) || over || first) {
        std::vector<std::string> lines;
        last = Snapshot(ids, status, &ages, &lines);
        shown = status;
        lastDraw = now;
        if (!options.once || over) {
          ++updates;
          if (redraw) {
            // Moves the cursor up over the previous table, here link line plus ids, so that it is
            // overwritten line by line. On the first draw nothing is there yet and drawn is 0.
            if (drawn) std::printf("\033[%zuA", drawn);
            for (const std::string& line : lines) std::printf("\r\033[K%s\n", line.c_str());
            std::fflush(stdout);
            drawn = lines.size();
          } else if (!out.json()) {
            std::string row = lines[0];
            // Value lines begin with two blanks; substr(1) drops one, so the columns are joined by
            // " | ".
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
    // Only noted here, so that supervision is stopped and the result is filled before the
    // interrupt is thrown on at the end.
    interrupted = true;
  }
  StopSupervision();
  out.result()["updates"] = updates;
  out.result()["snapshot"] = last;
  if (interrupted) throw Interrupted();
  (void)session;
}

}  // namespace

void AddWatchCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<WatchOptions>();
  auto* watch = app.add_subcommand(
      "watch",
      "Supervise variables: a live table that redraws when a value, the link or\n"
      "  the activity changes, with each value's age (seconds since it last changed)\n"
      "  and the link statistics (Ctrl-C ends it); --json events carry a time stamp\n"
      "  examples: qmx watch 0x1000 0x1001   qmx watch 0x1104 --once   "
      "qmx watch 0x1001 --seconds 5");
  watch->add_option("ID", options->ids, "variable identifiers")->required();
  watch->add_flag("--once", options->once, "print one snapshot after the first poll and end");
  // 0 is accepted and means no limit, the same as leaving the option out.
  watch->add_option("--seconds", options->seconds, "end after this many seconds")
      ->check(CLI::NonNegativeNumber);
  registry.push_back({watch, Connect::Open, [options](Session& session, Output& out) {
                        RunWatch(session, out, *options);
                      }});
}

}  // namespace qmxcli
