// qmx: drive a QMX field controller from a shell, through the library's
// exported functions; the built-in simulated controller only with --sim.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/commands.h"
#include "app/common.h"
#include "app/help_text.h"
#include "app/session.h"
#include "os/os.h"
#include "qmxlib.h"
#include "qmxlib_version.h"
#include "values/safe_json.h"
#include "wire/port_setup.h"

// The tool's version comes from its build; QMXLIB_VERSION from the header of
// the library the tool was built with.
#ifndef QMX_VERSION
#define QMX_VERSION "0"
#endif

using namespace qmxcli;

namespace {

// 130 follows the shell convention of 128 plus the signal number, SIGINT being 2.
const char* const kExitRule =
    "Exit status: 0 everything asked for succeeded; 1 the device or the library failed\n"
    "something asked for (the rest is still printed); 2 usage error (unknown command or\n"
    "option, a value out of range, a wrong file extension, an unknown selection, a\n"
    "malformed port text, no port named); 130 interrupted by Ctrl-C (the job is cancelled).";

// Puts the fixed members first and the command's own results last. The error and status members
// appear only on failure, and a status of 0 means there is no code to report, so it is left out.
void PrintJson(const Output& out, const std::string& command, bool ok, const std::string& error,
               std::uint16_t status, bool simulated) {
  Json document = {{"command", command}, {"ok", ok}};
  if (simulated) document["simulated"] = true;
  if (!ok) {
    document["error"] = error;
    if (status) {
      document["status"] = status;
      document["statusText"] = StatusText(status);
    }
  }
  // Copied by assignment, so a result that uses one of the names above replaces that member
  // instead of adding a second one.
  for (auto& [key, value] : const_cast<Output&>(out).result().items()) document[key] = value;
  std::cout << SafeDump(document) << '\n' << std::flush;
}

// Levenshtein distance: the fewest insertions, deletions and replacements that turn a into b. One
// row of the table is enough, as each cell needs only its left, upper and upper-left neighbours.
// "colck" against "clock" gives 2, because swapped letters count as two edits.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the upper-left cell. The loop overwrites row[j], so the old value is saved in above
    // first and becomes the diagonal of the next column.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The first word that is neither an option nor an option's value.
std::string CommandWord(int argc, char** argv, const CLI::App& app) {
  // In "--port COM3 idd" the option expects a value, so COM3 is skipped and "idd" is returned. In
  // "--port=COM3 idd" the value is part of the word, and a flag such as --json takes none, so in
  // both cases the very next word is looked at.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("-", 0) == 0) {
      // Options with a value take the next word unless written with "=".
      std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = nullptr;
      try {
        option = app.get_option_no_throw(name);
      } catch (...) {
      }
      if (option && option->get_expected_min() > 0 && word.find('=') == std::string::npos) ++i;
      continue;
    }
    return word;
  }
  return "";
}

// Returns the closest command name, or "" when none is near enough. The limit starts at 3 and the
// comparison is strict, so at most 2 edits are accepted and the earlier command wins a tie.
std::string Suggestion(const std::string& word, const CLI::App& app) {
  std::string best;
  std::size_t bestDistance = 3;
  // With a filter, CLI11 lists the subcommands it accepts whether or not they were parsed; without
  // one it would list just the parsed ones, and a misspelt name parses none.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    std::size_t distance = EditDistance(word, sub->get_name());
    if (distance < bestDistance) {
      bestDistance = distance;
      best = sub->get_name();
    }
  }
  return best;
}

// Recurses so that nested subcommands get the footer too. It reaches only commands that exist
// already, so it has to run after the last of them is added.
void SetSubcommandFooters(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    sub->footer(kSubcommandFooter);
    SetSubcommandFooters(*sub);
  }
}

// The options every command takes, before or after the command's name.
void AddGlobalOptions(CLI::App& app, GlobalOptions& options, bool& showVersion, bool& showStats) {
  // CLI11 keeps references to these variables and writes to them while parsing, so they must
  // outlive the app's parse call; main holds them as locals.
  app.add_flag("--version", showVersion, "print the versions of the tool and the library");
  app.add_option("--port", options.port,
                 "the port: COM3:115200[,E,8,1][@247] (COMn is $QMX_COM_DIR/COMn when that is\n"
                 "set, else /dev/ttyS<n-1>), or a device path: /dev/ttyUSB0:19200; default\n"
                 "$QMX_PORT")
      ->type_name("PORT");
  app.add_option("--baud", options.baud, "baud rate (with a --port that names none)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4000000u));
  app.add_option("--address", options.address, "the controller's Modbus address (default 247)")
      ->type_name("N")
      ->check(CLI::Range(1u, 247u));
  app.add_flag("--sim", options.sim, "talk to the built-in simulated controller");
  app.add_option("--scenario", options.scenario,
                 "scenario file (JSON) for the built-in simulator (implies --sim)")
      ->check(CLI::ExistingFile);
  // Each --set takes exactly one word, so in "--set A=1 id" the word id is still read as the
  // command. TakeAll keeps the values of repeated options instead of refusing them or keeping one.
  app.add_option("--set", options.settings,
                 "library setting, e.g. --set \"Max Response Timeout=500\" (repeatable)")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--scan", options.scan, "find the controller with a port scan instead of --port");
  app.add_flag("--json", options.json, "print results as JSON for scripts");
  app.add_flag("-q,--quiet", options.quiet, "no notes and no progress on stderr");
  app.add_flag("-v,--trace", options.trace,
               "print every frame on stderr as it is exchanged, decoded");
  app.add_flag("--stats", showStats, "print the link statistics on stderr at the end");
  app.add_flag("--echo", options.echo,
               "the line hands every request back before its answer (a two-wire RS-485\n"
               "converter without echo suppression): sets \"Local Echo\" to 1; with --sim the\n"
               "simulated line echoes as well");
}

void AddCommands(CLI::App& app, Registry& registry) {
  AddDeviceCommands(app, registry);
  AddVariableCommands(app, registry);
  AddAlarmCommands(app, registry);
  AddWatchCommands(app, registry);
  AddRecordCommands(app, registry);
  AddFlashCommands(app, registry);
  AddLogCommands(app, registry);
  AddTraceCommands(app, registry);
  AddSimCommands(app, registry);
  AddDemoCommands(app, registry);
  AddSnapshotCommands(app, registry);
  AddSniffCommands(app, registry);
  AddCompletionCommands(app, registry);
#ifdef QMX_HAVE_BRIDGE
  AddBridgeCommands(app, registry);
#endif
#ifdef QMX_WITH_SERVE
  AddServeCommands(app, registry);
#endif
#ifdef QMX_WITH_GATEWAY
  AddGatewayCommands(app, registry);
#endif
  // The whole rule and the examples once, in qmx --help; a command's help
  // ends with a line pointing there.
  SetSubcommandFooters(app);
  app.footer(std::string(kExitRule) +
             "\n"
             "Examples:\n"
             "  qmx --sim id                    identification of the built-in controller\n"
             "  qmx --port /dev/ttyUSB0:19200 read 0x1104\n"
             "  qmx --port COM3:115200 -v write 0x1104 UInt16 301\n"
             "  qmx --json --port COM3 clock\n"
             "  qmx demo                        a tour of every command against the simulator\n"
             "Run qmx COMMAND --help for a command's arguments.");
}

// A command line the parser refused: the reason, a suggestion for a
// misspelt command, and exit status 2.
int RefuseCommandLine(const CLI::ParseError& error, int argc, char** argv, const CLI::App& app,
                      bool json) {
  // The parser's own message stands unless the first command-like word matches no command. Then
  // that word is reported instead, since a misspelt name is the more useful thing to tell the
  // user.
  std::string message = PlainParseError(error.what());
  std::string word = CommandWord(argc, argv, app);
  std::string hint;
  bool known = false;
  // Compares with top-level names only. A wrong word after a valid command leaves known true and
  // keeps the parser's message.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    known = known || sub->get_name() == word;
  }
  if (!word.empty() && !known) {
    message = "unknown command \"" + word + "\"";
    std::string best = Suggestion(word, app);
    if (!best.empty()) hint = "did you mean \"" + best + "\"?";
  }
  std::cerr << "qmx: " << message << '\n';
  if (!hint.empty()) std::cerr << "qmx: " << hint << '\n';
  std::cerr << "Run qmx --help for the commands and options.\n";
  if (json) {
    Json document = {{"ok", false}, {"error", message}, {"usage", true}};
    if (!hint.empty()) document["hint"] = hint;
    std::cout << SafeDump(document) << '\n';
  }
  return kExitUsage;
}

// Runs the parsed command in a session; its exit status.
int RunCommand(const Command& command, const GlobalOptions& options, bool showStats) {
  const std::string name = command.app->get_name();
  InstallInterruptHandler();
  Output out(options.json, options.quiet);
  // Checks first: a command may complete the global options from a file of
  // its own (the bridge's port) before the session takes them.
  GlobalOptions completed = options;
  try {
    // Runs before the session exists, so a usage error found here returns without touching a port
    // and has nothing to terminate.
    if (command.check) command.check(completed);
  } catch (const UsageError& error) {
    std::cerr << "qmx: " << error.what() << '\n';
    if (out.json()) PrintJson(out, name, false, error.what(), 0, false);
    return kExitUsage;
  }
  Session session(completed);
  // The shared ending for success and for the failures caught below. The link statistics are read
  // before the session is terminated, and the JSON document comes last, once the outcome is
  // settled.
  auto finish = [&](int code, const std::string& error, std::uint16_t status) {
    if (showStats) {
      std::cerr << "link: " << LinkStatisticsSummary(ReadLinkStatistics()) << '\n';
    }
    session.Terminate();
    if (code != kExitOk && !error.empty()) std::cerr << "qmx: " << error << '\n';
    // Silence is what a wrong baud rate, address or cable gives: say so once.
    if (code != kExitOk && status == QMX_STATUS_NO_ANSWER) {
      std::cerr << "qmx: hint: check baud rate, address and wiring; `qmx --scan` finds the "
                   "controller\n";
    }
    if (out.json()) PrintJson(out, name, error.empty(), error, status, session.simulated());
    return code;
  };
  try {
    // A command that sets decide chooses its kind of connection now, after its options are parsed
    // and checked; the others use the fixed connect value. Start is inside the try block, so a
    // failure to connect ends through finish as well.
    session.Start(command.decide ? command.decide() : command.connect);
    command.run(session, out);
    // A command can return normally and still have recorded a non-zero exit code in out, for
    // instance when part of the work failed and the rest was printed.
    return finish(out.exitCode(), "", 0);
  } catch (const UsageError& error) {
    return finish(kExitUsage, error.what(), 0);
  } catch (const Failure& error) {
    // The status travels with the exception, so finish can add the wiring hint when the device
    // gave no answer and PrintJson can name the code.
    return finish(kExitFailure, error.what(), error.status);
  } catch (const Interrupted&) {
    return finish(kExitInterrupted, "interrupted; the job was cancelled", 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  os::PrepareTerminal();
  CLI::App app{
      "qmx: operate a QMX field controller over a serial line (Modbus RTU).\n"
      "Name the port with --port (or QMX_PORT), search with --scan, or use --sim for the\n"
      "built-in simulated controller; without any of these a command stops (exit 2)."};
  app.name("qmx");
  GlobalOptions options;
  bool showVersion = false;
  bool showStats = false;
  AddGlobalOptions(app, options, showVersion, showStats);
  // Global options may also follow the command: qmx id --json.
  app.fallthrough();
  // Subcommands take the formatter when they are added.
  app.formatter(std::make_shared<PlainFormatter>());
  Registry registry;
  // Subcommands also inherit the fallthrough setting from their parent when they are created, so
  // both calls above have to precede this one.
  AddCommands(app, registry);

  try {
    // Help requests arrive as exceptions derived from ParseError, so their handlers must stand
    // before the general one; otherwise asking for help would be refused as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // --version alone needs no command.
    if (!showVersion || error.get_exit_code() != static_cast<int>(CLI::ExitCodes::RequiredError)) {
      return RefuseCommandLine(error, argc, argv, app, options.json);
    }
  }
  // Tested before a command is looked up, so "qmx --version id" prints the versions and does not
  // run id.
  if (showVersion) {
    std::cout << "qmx " << QMX_VERSION << " (QMXLIB " << QMXLIB_VERSION << ")\n";
    return kExitOk;
  }
  // Points into registry, which therefore must not grow or shrink while the command runs. If
  // several entries were parsed, the last one in the registry is taken.
  const Command* command = nullptr;
  for (const Command& candidate : registry) {
    if (candidate.app->parsed()) command = &candidate;
  }
  if (!command) {
    std::cerr << "qmx: no command given\nRun qmx --help for the commands and options.\n";
    if (options.json)
      std::cout << SafeDump(Json{{"ok", false}, {"error", "no command given"}, {"usage", true}})
                << '\n';
    return kExitUsage;
  }
  return RunCommand(*command, options, showStats);
}
