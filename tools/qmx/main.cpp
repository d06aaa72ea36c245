// qmx: drive a QMX field controller from a shell, through the library's
// exported functions (or the built-in simulator when no port is named).
#include <CLI/CLI.hpp>
#include <iostream>

#include "commands.h"
#include "common.h"
#include "qmxlib.h"
#include "session.h"

using namespace qmxcli;

namespace {

void PrintJson(const Output& out, const std::string& command, bool ok, const std::string& error,
               std::uint16_t status) {
  Json document = {{"command", command}, {"ok", ok}};
  if (!ok) {
    document["error"] = error;
    if (status) {
      document["status"] = status;
      document["statusText"] = StatusText(status);
    }
  }
  for (auto& [key, value] : const_cast<Output&>(out).result().items()) document[key] = value;
  std::cout << document.dump() << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "qmx: operate a QMX field controller over a serial line (Modbus RTU).\n"
      "Without --port it starts the built-in simulated controller and talks to that."};
  app.name("qmx");
  GlobalOptions options;
  app.add_option("--port", options.port,
                 "port specification, e.g. \"COM3:115200,E,8,1@247\" (COMn is $QMX_COM_DIR/COMn\n"
                 "when that is set, else /dev/ttyS<n-1>)")
      ->type_name("SPEC");
  app.add_option("--set", options.settings,
                 "library setting, e.g. --set \"Max Response Timeout=500\" (repeatable)")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--scenario", options.scenario, "scenario file (JSON) for the built-in simulator")
      ->check(CLI::ExistingFile);
  app.add_flag("--scan", options.scan, "find the controller with a port scan instead of --port");
  app.add_flag("--json", options.json, "print results as JSON for scripts");
  app.require_subcommand(1);
  // Global options may also follow the command: qmx id --json.
  app.fallthrough();
  app.footer(
      "Exit status: 0 success, 1 the device or the library reported a failure, 2 usage error,\n"
      "130 interrupted (Ctrl-C cancels the running job).\n"
      "Examples:\n"
      "  qmx id                          identification of the built-in controller\n"
      "  qmx --port COM3:115200 read 0x1104\n"
      "  qmx --json clock\n"
      "  qmx demo                        a tour of every command against the simulator\n"
      "Run qmx COMMAND --help for a command's arguments.");

  Registry registry;
  AddDeviceCommands(app, registry);
  AddVariableCommands(app, registry);
  AddAlarmCommands(app, registry);
  AddWatchCommands(app, registry);
  AddRecordCommands(app, registry);
  AddFlashCommands(app, registry);
  AddLogCommands(app, registry);
  AddSimCommands(app, registry);
  AddDemoCommands(app, registry);
#ifdef QMX_WITH_SERVE
  AddServeCommands(app, registry);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }
  const Command* command = nullptr;
  for (const Command& candidate : registry) {
    if (candidate.app->parsed()) command = &candidate;
  }
  if (!command) return kExitUsage;
  const std::string name = command->app->get_name();

  InstallInterruptHandler();
  Output out(options.json);
  Session session(options);
  try {
    if (command->check) command->check(options);
    session.Start(command->connect);
    command->run(session, out);
    session.Terminate();
    if (out.json()) PrintJson(out, name, true, "", 0);
    return kExitOk;
  } catch (const UsageError& error) {
    session.Terminate();
    std::cerr << "qmx: " << error.what() << '\n';
    if (out.json()) PrintJson(out, name, false, error.what(), 0);
    return kExitUsage;
  } catch (const Failure& error) {
    session.Terminate();
    std::cerr << "qmx: " << error.what() << '\n';
    if (out.json()) PrintJson(out, name, false, error.what(), error.status);
    return kExitFailure;
  } catch (const Interrupted&) {
    session.Terminate();
    std::cerr << "qmx: interrupted; the job was cancelled\n";
    if (out.json()) PrintJson(out, name, false, "interrupted", 0);
    return kExitInterrupted;
  }
}
