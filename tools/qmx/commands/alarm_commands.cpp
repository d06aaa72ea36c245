// alarms: the pending and historical lists, acknowledging and deleting.
#include <CLI/CLI.hpp>
#include <memory>

#include "app/commands.h"
#include "qmxlib.h"
#include "values/safe_json.h"

namespace qmxcli {

namespace {

// 82 characters per entry; the controller's lists are far shorter than this.
constexpr std::size_t kListCapacity = 256 * 1024;

// The library writes the list as text into a buffer this function owns; ParseAlarmList turns it
// into a JSON array that feeds both the printed table and the result. An empty list prints the
// count line alone, without column heads, and still stores an empty array under "alarms".
void PrintList(Output& out, bool historical) {
  std::string text(kListCapacity, '\0');
  int ok =
      historical ? QMX_ReadHistoricalAlarmList(text.data()) : QMX_ReadPendingAlarmList(text.data());
  if (ok != 1) FailWithStatus(historical ? "historical alarms" : "pending alarms");
  // The buffer starts as zeros, so strlen finds the end of what the library wrote; without the cut
  // the string would keep all its 262144 characters.
  text.resize(std::strlen(text.c_str()));
  Json alarms = ParseAlarmList(ControllerText(text.c_str()));
  out.Text(std::string(historical ? "historical" : "pending") +
           " alarms: " + std::to_string(alarms.size()));
  if (!alarms.empty()) {
    char head[160];
    // The widths here (5, 11, 19, 19) repeat those of the row format below; change both together
    // or the heads drift off their columns.
    std::snprintf(head, sizeof head, "  %5s  %-11s %s  %-19s  %-19s  %s", "no.", "state", "C",
                  "occurred", "acknowledged", "cleared");
    out.Text(head);
  }
  for (const Json& alarm : alarms) {
    // Fixed columns: occurred, acknowledged, cleared ("-" when not set).
    auto column = [&](const char* key) {
      // Returned by value: each temporary lives until the snprintf call ends, so the c_str()
      // pointers taken there stay valid.
      return alarm[key].is_string() ? alarm[key].get<std::string>() : std::string("-");
    };
    char line[256];
    std::snprintf(line, sizeof line, "  %5u  %-11s %s  %-19s  %-19s  %s",
                  alarm["number"].get<unsigned>(), alarm["state"].get<std::string>().c_str(),
                  alarm["class"].get<std::string>().c_str(), column("occurred").c_str(),
                  column("acknowledged").c_str(), column("cleared").c_str());
    std::string text = line;
    text.erase(text.find_last_not_of(' ') + 1);
    out.Text(text);
  }
  out.result()["list"] = historical ? "history" : "pending";
  out.result()["alarms"] = alarms;
}

}  // namespace

void AddAlarmCommands(CLI::App& app, Registry& registry) {
  auto* alarms =
      app.add_subcommand("alarms",
                         "List, acknowledge or delete the controller's alarms\n"
                         "  examples: qmx alarms   qmx alarms history   qmx alarms ack 17   "
                         "qmx alarms ack all   qmx alarms delete");
  alarms->require_subcommand(0, 1);
  auto* pending = alarms->add_subcommand("pending", "list the pending alarms (the default)");
  auto* history = alarms->add_subcommand("history", "list the historical alarms");
  auto* ack = alarms->add_subcommand("ack", "acknowledge one pending alarm, or all");
  // CLI11 fills this string at parse time, after this function has returned; the callback's copy
  // of the shared_ptr keeps it alive.
  auto number = std::make_shared<std::string>();
  ack->add_option("N", *number, "alarm number, or \"all\"")->required();
  auto* remove = alarms->add_subcommand("delete", "delete the whole alarm history");
  registry.push_back(
      {alarms, Connect::Open, [pending, history, ack, remove, number](Session&, Output& out) {
         if (history->parsed()) return PrintList(out, true);
         if (ack->parsed()) {
           bool all = *number == "all";
           // With "all", 0xFFFF is a placeholder that is neither sent nor printed: the library
           // call gets -1. A single number is unsigned and widens to int, so it cannot turn into
           // -1.
           std::uint16_t n = all ? 0xFFFF : ParseId(*number);
           if (QMX_AcknowledgePendingAlarm(all ? -1 : n) != 1) {
             FailWithStatus(all ? "acknowledge all alarms" : "acknowledge alarm " + *number);
           }
           out.Text(all ? "acknowledged all pending alarms"
                        : "acknowledged alarm " + std::to_string(n));
           out.result()["acknowledged"] = all ? Json("all") : Json(n);
           return;
         }
         if (remove->parsed()) {
           if (QMX_DeleteAllHistoricalAlarms() != 1) {
             FailWithStatus("delete the alarm history");
           }
           out.Text("deleted the alarm history");
           out.result()["deleted"] = true;
           return;
         }
         (void)pending;
         // Reached by "alarms pending" and by a bare "alarms", which require_subcommand(0, 1) lets
         // through.
         PrintList(out, false);
       }});
}

}  // namespace qmxcli
