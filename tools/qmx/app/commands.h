// The command families of qmx, each in a file of its own. A family adds its
// subcommands to the application and registers what runs for each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/common.h"
#include "app/device_reads.h"
#include "app/session.h"

namespace CLI {
class App;
}

namespace qmxcli {

struct Command {
  CLI::App* app = nullptr;
  Connect connect = Connect::Open;
  std::function<void(Session&, Output&)> run;
  // Checks that need no connection, run before it is made (UsageError); they
  // may fill in global options the command's own configuration gives.
  std::function<void(GlobalOptions&)> check = {};
  // When the connection depends on the command's own options.
  std::function<Connect()> decide = {};
};

using Registry = std::vector<Command>;

void AddDeviceCommands(CLI::App& app, Registry& registry);  // scan id clock reboot
void AddVariableCommands(CLI::App& app,
                         Registry& registry);  // read write read-all write-list exec eval
void AddAlarmCommands(CLI::App& app, Registry& registry);       // alarms
void AddWatchCommands(CLI::App& app, Registry& registry);       // watch
void AddRecordCommands(CLI::App& app, Registry& registry);      // record export
void AddFlashCommands(CLI::App& app, Registry& registry);       // flash
void AddLogCommands(CLI::App& app, Registry& registry);         // log
void AddTraceCommands(CLI::App& app, Registry& registry);       // trace stats
void AddSimCommands(CLI::App& app, Registry& registry);         // sim
void AddCompletionCommands(CLI::App& app, Registry& registry);  // completion
void AddDemoCommands(CLI::App& app, Registry& registry);        // demo
void AddSnapshotCommands(CLI::App& app, Registry& registry);    // snapshot
void AddSniffCommands(CLI::App& app, Registry& registry);       // sniff
void AddBridgeCommands(CLI::App& app, Registry& registry);      // bridge (bridge/)
void AddServeCommands(CLI::App& app, Registry& registry);       // serve (serve/)
void AddGatewayCommands(CLI::App& app, Registry& registry);     // gateway (gateway/)

}  // namespace qmxcli
