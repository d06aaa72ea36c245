// sim: the built-in controller alone, for other programs to talk to.
#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "app/commands.h"
#include "sim_port_option.h"
#include "simulator.h"

namespace qmxcli {

namespace {

// The port stays text because it may carry a baud rate and an address as well; RunSim has it
// parsed. With seconds = 0 the simulator runs until Ctrl-C.
struct SimOptions {
  std::string comDir;
  std::string port = "1";
  double seconds = 0;
};

// Puts the scenario together, starts the simulator, announces where it listens and then waits.
// Later sources override earlier ones: the default scenario, the scenario file, the parts of
// --port, and last the global --baud and --address.
void RunSim(Session& session, Output& out, const SimOptions& options) {
  qmxsim::Scenario scenario = qmxsim::DefaultScenario();
  const std::string& file = session.options().scenario;
  if (!file.empty()) {
    std::string error;
    if (!qmxsim::LoadScenarioFile(file, &scenario, &error)) throw UsageError(file + ": " + error);
  }
  qmxsim::PortOption port;
  std::string portError;
  // On failure the parser's own text becomes the usage error, before anything has been started.
  if (!qmxsim::ParsePortOption(options.port, &port, &portError))
    throw UsageError("sim: " + portError);
  // --baud and --address name the simulated controller's line here, as a
  // baud rate or an address in --port does.
  if (port.baud) scenario.controller.baud = port.baud;
  // Zero means that --port named no address, so the scenario's own stays.
  if (port.address) scenario.controller.address = static_cast<std::uint8_t>(port.address);
  // Tested for presence, not for zero, and applied last: with --port COM3:19200 and --baud 9600
  // the line runs at 9600.
  if (session.options().baud) scenario.controller.baud = *session.options().baud;
  if (session.options().address) {
    scenario.controller.address = static_cast<std::uint8_t>(*session.options().address);
  }
  qmxsim::Simulator sim;
  // Without --com-dir the simulator makes a folder of its own. Its path is only known after the
  // start, which is why the messages below ask the simulator for it.
  bool started = options.comDir.empty() ? sim.StartInTempDir(port.number, scenario)
                                        : sim.Start(options.comDir, port.number, scenario);
  if (!started) throw Failure("sim: " + sim.Error());
  std::string com = "COM" + std::to_string(sim.Port());
  out.Text("simulator listening on " + sim.LinkPath() + " (" + sim.SlavePath() + "), " +
           std::to_string(sim.Baud()) + " baud, address " + std::to_string(sim.Address()));
  // Printed as a command line that can be copied: the folder goes into the environment variable
  // and the port and baud rate are the ones really in use.
  out.Text("talk to it with: QMX_COM_DIR=" + sim.ComDir() + " qmx --port " + com + ":" +
           std::to_string(sim.Baud()) + " id");
  Json info = {{"event", "listening"},    {"comDir", sim.ComDir()},      {"port", sim.Port()},
               {"link", sim.LinkPath()},  {"terminal", sim.SlavePath()}, {"baud", sim.Baud()},
               {"address", sim.Address()}};
  // Sent only after a successful start, so a program that reads the events can wait for this one
  // before it opens the port.
  out.Event(info);
  const auto start = std::chrono::steady_clock::now();
  try {
    // This loop serves no requests itself; it only keeps the command alive and watches the time,
    // so the pause of 100 sets how closely --seconds is kept.
    for (;;) {
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (options.seconds > 0 && elapsed >= options.seconds) break;
      Pause(100);
    }
  } catch (const Interrupted&) {
    // Ctrl-C is how the simulator is meant to end.
  }
  out.result()["requests"] = sim.RequestCount();
  // Reached both when the time is up and after Ctrl-C, because the handler above swallows the
  // interruption instead of passing it on.
  sim.Stop();
  out.Text("simulator stopped after " + std::to_string(sim.RequestCount()) + " requests");
}

}  // namespace

// Declares the sim command; its options are shared between CLI11, which fills them, and the
// lambda, which runs later.
void AddSimCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<SimOptions>();
  auto* sim =
      app.add_subcommand("sim",
                         "Run the built-in simulated controller alone and print where it listens\n"
                         "  (until Ctrl-C); --scenario chooses its controller, --baud and\n"
                         "  --address override its line (the options of qmx-sim)\n"
                         "  example: qmx sim --com-dir /tmp/com --port 3");
  sim->add_option("--com-dir", options->comDir, "folder for the COM link (default: a new one)");
  sim->add_option("--port,--com", options->port,
                  "the COM port a host opens, as qmx --port names it: COM3, COM3:19200,\n"
                  "COM3:19200@247, or just 3 (default 1)")
      ->type_name("PORT");
  sim->add_option("--seconds", options->seconds, "end after this many seconds")
      ->check(CLI::NonNegativeNumber);
  // No connection is made, because this command plays the controller and would otherwise have
  // nothing to connect to.
  registry.push_back({sim, Connect::None, [options](Session& session, Output& out) {
                        RunSim(session, out, *options);
                      }});
}

}  // namespace qmxcli
