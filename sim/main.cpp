// qmx-sim: the controller simulator as a process of its own.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "simulator.h"

int main(int argc, char** argv) {
  CLI::App app{
      "qmx-sim: a simulated QMX field controller (Modbus RTU slave) on a pseudo-terminal,\n"
      "published as <com-dir>/COM<port> for hosts that map COM ports to a folder\n"
      "(QMX_COM_DIR). Runs until interrupted."};
  std::string comDir;
  unsigned port = 1;
  std::string scenarioFile;
  std::uint32_t baud = 0;
  unsigned address = 0;
  bool printDefault = false;
  app.add_option("--com-dir", comDir, "folder for the COM link (default: a new one)");
  app.add_option("--port,--com", port, "COM port number N: the link is COM<N> (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 255u));
  app.add_option("--scenario", scenarioFile, "scenario file (JSON); the built-in one when absent")
      ->check(CLI::ExistingFile);
  app.add_option("--baud", baud, "baud rate, overriding the scenario's");
  app.add_option("--address", address, "slave address, overriding the scenario's")
      ->check(CLI::Range(1u, 247u));
  app.add_flag("--print-default-scenario", printDefault, "print the built-in scenario and exit");
  CLI11_PARSE(app, argc, argv);

  if (printDefault) {
    std::cout << qmxsim::DefaultScenarioJson();
    return 0;
  }
  qmxsim::Scenario scenario = qmxsim::DefaultScenario();
  if (!scenarioFile.empty()) {
    std::string error;
    if (!qmxsim::LoadScenarioFile(scenarioFile, &scenario, &error)) {
      std::cerr << "qmx-sim: " << scenarioFile << ": " << error << "\n";
      return 2;
    }
  }
  if (baud != 0) scenario.controller.baud = baud;
  if (address != 0) scenario.controller.address = static_cast<std::uint8_t>(address);

  // Block the stop signals before the simulator's thread starts, so that
  // only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qmxsim::Simulator sim;
  bool started =
      comDir.empty() ? sim.StartInTempDir(port, scenario) : sim.Start(comDir, port, scenario);
  if (!started) {
    std::cerr << "qmx-sim: " << sim.error() << "\n";
    return 1;
  }
  std::printf("qmx-sim: listening on %s (%s), %u baud, address %u\n", sim.linkPath().c_str(),
              sim.slavePath().c_str(), sim.baud(), sim.address());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  sim.Stop();
  return 0;
}
