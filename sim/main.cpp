// qmx-sim: the controller simulator as a process of its own.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim_port_option.h"
#include "simulator.h"

#ifndef QMX_VERSION
#define QMX_VERSION "0"
#endif

namespace {

// The frame log for a host test in another process: what reached the wire.
bool WriteFrameLog(const qmxsim::Simulator& sim, const std::string& path) {
  // Mode "w" empties an existing file, so each run's log replaces the one before. A path that
  // cannot be opened gives false, which main turns into exit code 1.
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  for (const qmxsim::FrameRecord& record : sim.FrameLog()) {
    const char* kind = "rx";
    switch (record.kind) {
      case qmxsim::FrameRecord::Kind::Rx:
        kind = "rx";
        break;
      case qmxsim::FrameRecord::Kind::Tx:
        kind = "tx";
        break;
      case qmxsim::FrameRecord::Kind::Ignored:
        kind = "ignored";
        break;
      case qmxsim::FrameRecord::Kind::Noise:
        kind = "noise";
        break;
    }
    std::fprintf(out, "%lld %s", static_cast<long long>(record.timeUs), kind);
    // The space goes before the first byte only, so the hex digits form one field: bytes 0x01 0x2B
    // at 1500 us, received and without a note, give "1500 rx 012B". A record without bytes has no
    // hex field at all.
    for (std::size_t i = 0; i < record.bytes.size(); ++i) {
      std::fprintf(out, i == 0 ? " %02X" : "%02X", record.bytes[i]);
    }
    std::fprintf(out, "%s%s\n", record.note.empty() ? "" : " ", record.note.c_str());
  }
  // Closing writes out what stdio still holds in its buffer, so an error that first shows at that
  // last write also gives false.
  return std::fclose(out) == 0;
}

// The command line as given.
struct Options {
  std::string comDir;
  std::string portText = "1";
  bool showVersion = false;
  std::string scenarioFile;
  // Zero stands for "not given" here and in address; ScenarioFor then falls back to the port text
  // and after that to the scenario.
  std::uint32_t baud = 0;
  unsigned address = 0;
  bool printDefault = false;
  bool echo = false;
  bool pace = false;
  bool strict = false;
  // Zero is a valid latency, so "not given" has to be -1. usbChunk can use 0 for that, because its
  // option accepts nothing below 1.
  int usbLatencyMs = -1;
  int usbChunk = 0;
  std::vector<std::string> dropouts;
  std::string frameLogFile;
};

// CLI11 keeps references to the fields of o and fills them during parse, so o must outlive the
// parse call and stay where it is.
void AddOptions(CLI::App& app, Options& o) {
  app.add_option("--com-dir", o.comDir, "folder for the COM link (default: a new one)")
      ->type_name("DIR");
  app.add_option("--port,--com", o.portText,
                 "the COM port a host opens, as qmx --port names it: COM3, COM3:19200,\n"
                 "COM3:19200@247, or just 3 (default 1); a baud rate or address given here\n"
                 "overrides the scenario's")
      ->type_name("PORT");
  app.add_flag("--version", o.showVersion, "print the simulator's version");
  app.add_option("--scenario", o.scenarioFile, "scenario file (JSON); the built-in one when absent")
      ->type_name("FILE")
      ->check(CLI::Validator(CLI::ExistingFile).description(""));
  app.add_option("--baud", o.baud, "baud rate, overriding the scenario's")->type_name("N");
  app.add_option("--address", o.address, "slave address (1..247), overriding the scenario's")
      ->type_name("N")
      ->check(CLI::Range(1u, 247u).description(""));
  app.add_flag("--echo", o.echo, "send the host's bytes back before the answer (two-wire RS-485)");
  app.add_flag("--pace", o.pace, "answer at wire speed for the baud rate");
  app.add_flag("--strict", o.strict,
               "drop requests that start under 3.5 characters after the last frame or have a "
               "gap over 1.5 characters inside (a real RTU slave)");
  app.add_option("--usb-latency", o.usbLatencyMs,
                 "USB adapter: a partial chunk reaches the host this many ms (0..1000) after\n"
                 "its first byte")
      ->type_name("MS")
      ->check(CLI::Range(0, 1000).description(""));
  app.add_option("--usb-chunk", o.usbChunk,
                 "USB adapter: bytes per chunk to the host (1..4096, 64)")
      ->type_name("N")
      ->check(CLI::Range(1, 4096).description(""));
  app.add_option("--dropout", o.dropouts,
                 "the adapter vanishes AT_MS after the start for DOWN_MS, then comes back\n"
                 "(as COM<PORT> when given); may be repeated")
      ->type_name("AT_MS:DOWN_MS[:PORT]");
  app.add_option("--frame-log", o.frameLogFile,
                 "write the frame log to this file when stopped: one line per frame,\n"
                 "\"<us> rx|tx|ignored|noise <hex bytes> [note]\"")
      ->type_name("FILE");
  app.add_flag("--print-default-scenario", o.printDefault, "print the built-in scenario and exit");
}

// The scenario the options ask for; false with the reason (a usage error).
bool ScenarioFor(const Options& o, const qmxsim::PortOption& portOption, qmxsim::Scenario* scenario,
                 std::string* error) {
  *scenario = qmxsim::DefaultScenario();
  if (!o.scenarioFile.empty() && !qmxsim::LoadScenarioFile(o.scenarioFile, scenario, error)) {
    *error = o.scenarioFile + ": " + *error;
    return false;
  }
  // The separate option wins over the port text, and that over the scenario: "--port COM3:19200
  // --baud 9600" runs at 9600, while the port text alone gives 19200.
  const std::uint32_t baud = o.baud ? o.baud : portOption.baud;
  const unsigned address = o.address ? o.address : portOption.address;
  if (baud != 0) scenario->controller.baud = baud;
  if (address != 0) scenario->controller.address = static_cast<std::uint8_t>(address);
  // The three switches can only turn a setting on; one that the scenario already turns on stays on
  // without its flag.
  if (o.echo) scenario->line.echo = true;
  if (o.pace) scenario->pace = true;
  if (o.strict) scenario->line.strict = true;
  // The test includes 0, so that "--usb-latency 0" can override a latency set by the scenario.
  if (o.usbLatencyMs >= 0) scenario->line.usbLatencyMs = o.usbLatencyMs;
  if (o.usbChunk > 0) scenario->line.usbChunk = o.usbChunk;
  // Dropouts from the command line are added after those the scenario already holds; they don't
  // replace them.
  for (const std::string& text : o.dropouts) {
    qmxsim::Dropout d;
    long long at = 0, down = 0;
    unsigned comeBack = 0;
    char tail = 0;
    // The count of converted fields tells the forms apart: "5000:200" gives 2, "5000:200:4" gives
    // 3, and "5000:200:4x" gives 4 because tail takes the x, so it is refused.
    const int n = std::sscanf(text.c_str(), "%lld:%lld:%u%c", &at, &down, &comeBack, &tail);
    if ((n != 2 && n != 3) || at < 0 || down < 1 || down > 600000 || comeBack > 255) {
      *error = "--dropout " + text + ": expected AT_MS:DOWN_MS[:PORT]";
      return false;
    }
    d.atMs = at;
    d.downMs = down;
    // Still 0 when the text names no port.
    d.port = comeBack;
    scenario->line.dropouts.push_back(d);
  }
  return true;
}

void Announce(const qmxsim::Simulator& sim) {
  std::printf("qmx-sim: listening on %s (%s), %u baud, address %u\n", sim.LinkPath().c_str(),
              sim.SlavePath().c_str(), sim.Baud(), sim.Address());
  // Into a pipe stdout is normally fully buffered; without the flush, a process waiting for this
  // line would not see it while the simulator runs.
  std::fflush(stdout);
}

// Until a stop signal: says when the line goes away and where it comes back
// (a dropout may bring it back under another name).
void RunUntilStopped(const qmxsim::Simulator& sim, const sigset_t& stopSignals) {
  std::string shown = sim.LinkPath();
  const timespec tick{0, 50 * 1000 * 1000};
  // The stop signals must already be blocked in this thread. The call returns a signal's number,
  // which ends the loop, or -1 when 50 ms pass without one, which runs the body. A link that goes
  // and returns under the same name between two looks is not reported.
  while (sigtimedwait(&stopSignals, nullptr, &tick) < 0) {
    const std::string now = sim.LinkPath();
    if (now == shown) continue;
    shown = now;
    // An empty link path means the line is down at present.
    if (now.empty()) {
      std::printf("qmx-sim: line down\n");
      std::fflush(stdout);
    } else {
      Announce(sim);
    }
  }
}

}  // namespace

// Exit code 2 marks a usage error, 1 a failure to start or to write the frame log, and 0 a normal
// end, including a stop by signal.
int main(int argc, char** argv) {
  CLI::App app{
      "qmx-sim: a simulated QMX field controller (Modbus RTU slave) on a pseudo-terminal,\n"
      "published as <com-dir>/COM<port> for hosts that map COM ports to a folder\n"
      "(QMX_COM_DIR). Runs until interrupted."};
  Options options;
  AddOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // Usage errors end with 2, as qmx's do.
    std::cerr << "qmx-sim: " << error.what() << "\nRun qmx-sim --help for the options.\n";
    return 2;
  }
  // Answered before the port text is parsed, so a bad --port doesn't stop the version from being
  // printed.
  if (options.showVersion) {
    std::cout << "qmx-sim " << QMX_VERSION << "\n";
    return 0;
  }
  qmxsim::PortOption portOption;
  std::string error;
  if (!qmxsim::ParsePortOption(options.portText, &portOption, &error)) {
    std::cerr << "qmx-sim: " << error << "\n";
    return 2;
  }
  if (options.printDefault) {
    std::cout << qmxsim::DefaultScenarioJson();
    return 0;
  }
  qmxsim::Scenario scenario;
  if (!ScenarioFor(options, portOption, &scenario, &error)) {
    std::cerr << "qmx-sim: " << error << "\n";
    return 2;
  }

  // Block the stop signals before the simulator's thread starts, so that
  // only the wait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A new thread inherits the mask of the one that creates it. A stop signal that arrives during
  // the start stays pending, and the first sigtimedwait picks it up, so the normal shutdown still
  // runs.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qmxsim::Simulator sim;
  const unsigned port = portOption.number;
  const bool started = options.comDir.empty() ? sim.StartInTempDir(port, scenario)
                                              : sim.Start(options.comDir, port, scenario);
  if (!started) {
    std::cerr << "qmx-sim: " << sim.Error() << "\n";
    return 1;
  }
  Announce(sim);
  RunUntilStopped(sim, stopSignals);
  // Stopping comes before the log is written, so the file is made from the log of a stopped
  // simulator.
  sim.Stop();
  if (!options.frameLogFile.empty() && !WriteFrameLog(sim, options.frameLogFile)) {
    std::cerr << "qmx-sim: cannot write " << options.frameLogFile << "\n";
    return 1;
  }
  return 0;
}
