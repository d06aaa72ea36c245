// sniff: listen to a line between a host and the controller without ever
// sending, and print the exchanges decoded.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>

#include "bus_framer.h"
#include "bus_listen.h"
#include "commands.h"
#include "os.h"
#include "port_setup.h"

namespace qmxcli {

namespace {

// The defaults hold for options absent from the command line. A seconds value of 0 means no time
// limit, so the run then ends only on an interrupt or when the device goes away.
struct SniffOptions {
  bool raw = false;
  std::string save;
  double seconds = 0;
  double answerTimeoutMs = 2500;
};

// Indexed by tm_mon, which runs from 0 to 11. Fixed names keep the stamp the same in every locale,
// which strftime's %b would not.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The time stamp of the library's log lines, "05-Mar-24 14:03:07.123", so
// that a saved sniff reads like a saved log.
std::string LogStamp(std::chrono::system_clock::time_point when) {
  // One millisecond count feeds both parts of the stamp, so they cannot disagree: 1709647387123
  // splits into 1709647387 seconds for localtime_r and 123 for the last field.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  // tm_year counts from 1900, so 2024 is 124 and % 100 prints 24.
  std::snprintf(text, sizeof text, "%02d-%s-%02d %02d:%02d:%02d.%03d", local.tm_mday,
                kMonths[local.tm_mon], local.tm_year % 100, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms.count() % 1000));
  return text;
}

// The frame trace of the library's log: "(008) F7 41 01 ...".
std::string TraceText(const Bytes& bytes) {
  // The width of 3 is a minimum: 8 bytes give "(008)" and 1000 bytes give "(1000)".
  char count[16];
  std::snprintf(count, sizeof count, "(%03u)", static_cast<unsigned>(bytes.size()));
  return std::string(count) + " " + BytesHex(bytes);
}

struct Counts {
  int requests = 0, answers = 0, exceptions = 0, timeouts = 0, invalid = 0, noiseBursts = 0;
  std::size_t noiseBytes = 0;
};

// Prints, counts and optionally saves the events of one run. It owns none of what it is given: the
// output, the options and the save stream must outlive it, which RunSniff ensures by declaring the
// stream first.
class SniffRun {
 public:
  SniffRun(const Output& out, const SniffOptions& options, std::ofstream* save,
           std::chrono::system_clock::time_point wallStart)
      : out_(out), options_(options), save_(save), wallStart_(wallStart) {}

  // Takes one batch from the framer. Flushing once per batch, and not at all for an empty one,
  // lets a pipe or a saved file follow the line live without a flush on every pass of the polling
  // loop, which may come each millisecond.
  void Show(const std::vector<BusEvent>& events) {
    for (const BusEvent& event : events) {
      Count(event);
      if (out_.json()) {
        out_.Event(BusEventJson(event));
      } else {
        std::cout << BusEventText(event, options_.raw) << '\n';
      }
      if (save_) Save(event);
    }
    if (!events.empty()) {
      std::cout << std::flush;
      if (save_) save_->flush();
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  // Noise is handled first and returns, because its bytes are in event.noise and event.frame.kind
  // is meant for frames. One noise event is one burst, so a burst of 5 bytes adds 1 to noiseBursts
  // and 5 to noiseBytes.
  void Count(const BusEvent& event) {
    if (event.kind == BusEvent::Kind::Noise) {
      ++counts_.noiseBursts;
      counts_.noiseBytes += event.noise.size();
      return;
    }
    switch (event.frame.kind) {
      case FrameEvent::Kind::Request:
        ++counts_.requests;
        break;
      case FrameEvent::Kind::Answer:
        ++counts_.answers;
        break;
      case FrameEvent::Kind::Exception:
        ++counts_.exceptions;
        break;
      case FrameEvent::Kind::Timeout:
        ++counts_.timeouts;
        break;
      case FrameEvent::Kind::Invalid:
        ++counts_.invalid;
        break;
    }
  }

  void Save(const BusEvent& event) {
    // The event's offset in milliseconds is added to the wall clock read at the start, so a change
    // of the system clock during the run does not make the stamps jump. Going through microseconds
    // keeps the fraction: 12.5 ms becomes 12500.
    const auto when =
        wallStart_ + std::chrono::microseconds(static_cast<long long>(event.atMs * 1000));
    std::string line = LogStamp(when);
    if (event.kind == BusEvent::Kind::Noise) {
      line += " WRN: noise " + TraceText(event.noise);
    } else if (event.frame.kind == FrameEvent::Kind::Timeout) {
      // A time-out has no frame bytes to trace, so the line is fixed text.
      line += " rx: timeout";
    } else {
      line += std::string(event.frame.tx() ? " tx: " : " rx: ") + TraceText(event.frame.bytes);
    }
    *save_ << line << '\n';
  }

  const Output& out_;
  const SniffOptions& options_;
  // Null when no save file was asked for; Show tests it before each use.
  std::ofstream* save_;
  std::chrono::system_clock::time_point wallStart_;
  Counts counts_;
};

// Settles port and save file first, then polls the line until an interrupt, the time limit or the
// loss of the device, and at last reports the totals. Mistakes in the options surface as
// UsageError before the listener is constructed.
void RunSniff(Session& session, Output& out, const SniffOptions& options) {
  const GlobalOptions& global = session.options();
  if (global.sim || !global.scenario.empty() || global.scan) {
    throw UsageError("sniff listens to a real line: name it with --port, not --sim or --scan");
  }
  // --port wins; the environment variable is read only when the option is empty.
  std::string port = global.port.empty() ? os::GetEnv("QMX_PORT") : global.port;
  if (port.empty()) {
    throw UsageError(
        "sniff: name the line to listen to with --port (or QMX_PORT), e.g. "
        "/dev/ttyUSB1:115200");
  }
  PortPlan plan;
  // A port text that cannot be planned is the user's mistake, so PortError is turned into the same
  // UsageError as the other refusals here.
  try {
    plan = PlanPort(port, global.baud, global.address);
  } catch (const PortError& error) {
    throw UsageError(error.what());
  }
  for (const std::string& warning : plan.warnings) out.Note("sniff: " + warning);
  const std::string device = DeviceOf(plan);
  std::ofstream save;
  // An existing file is emptied. save stays closed when no name was given, and is_open() below
  // decides whether SniffRun gets a pointer or null.
  if (!options.save.empty()) {
    save.open(options.save, std::ios::out | std::ios::trunc);
    if (!save) throw UsageError("sniff: cannot write " + options.save);
  }
  BusListener listener(device, plan.baud);
  BusFramer framer(plan.baud, options.answerTimeoutMs);
  // The two clocks are read together so that they name the same moment: the steady one measures
  // durations, the system one anchors the stamps in the saved file.
  const auto start = std::chrono::steady_clock::now();
  const auto wallStart = std::chrono::system_clock::now();
  // The single time base of the run: the framer's times and the --seconds limit both come from it.
  auto elapsedMs = [&start] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  SniffRun run(out, options, save.is_open() ? &save : nullptr, wallStart);
  if (save.is_open()) {
    save << LogStamp(wallStart) << " INF: sniffing " << device << " at " << plan.baud << " baud\n";
  }
  out.Note("sniff: listening on " + device + " at " + std::to_string(plan.baud) +
           " baud, read only (Ctrl-C ends)");
  out.Event({{"event", "listening"}, {"device", device}, {"baud", plan.baud}});

  bool gone = false;
  Bytes bytes;
  while (!InterruptRequested()) {
    // Checked once per pass, so the run can overshoot by about one read. A limit of 1.5 ends it at
    // 1500 ms.
    if (options.seconds > 0 && elapsedMs() >= options.seconds * 1000) break;
    // The buffer is reused; clearing it makes bytes.empty() below speak of this pass alone.
    bytes.clear();
    // A short wait keeps the silence between frames measurable.
    if (!listener.Read(&bytes, 1)) {
      gone = true;
      break;
    }
    // Taken after the read, so the time given to the framer is not earlier than the arrival of the
    // bytes.
    const double now = elapsedMs();
    // A pass without bytes still reaches the framer, as Idle, because the passing of silent time
    // matters to it. Without that call it would hear of the silence only with the next bytes.
    run.Show(bytes.empty() ? framer.Idle(now) : framer.Feed(bytes.data(), bytes.size(), now));
  }
  // Runs however the loop ended, and before the totals are read, so that the events it still
  // yields are shown, saved and counted.
  run.Show(framer.Finish(elapsedMs()));

  const Counts& c = run.counts();
  out.Note("sniff: " + std::to_string(c.requests) + " requests, " + std::to_string(c.answers) +
           " answers, " + std::to_string(c.exceptions) + " exceptions, " +
           std::to_string(c.timeouts) + " time-outs, noise " + std::to_string(c.noiseBytes) +
           " bytes in " + std::to_string(c.noiseBursts) + " bursts" +
           (gone ? "; the device went away" : ""));
  out.result()["device"] = device;
  out.result()["baud"] = plan.baud;
  out.result()["requests"] = c.requests;
  out.result()["answers"] = c.answers;
  out.result()["exceptions"] = c.exceptions;
  out.result()["timeouts"] = c.timeouts;
  out.result()["noiseBytes"] = c.noiseBytes;
  // The key is present only when the device was lost; a reader must treat its absence as false.
  if (gone) out.result()["deviceGone"] = true;
}

}  // namespace

void AddSniffCommands(CLI::App& app, Registry& registry) {
  // CLI11 writes into these fields when it parses, after this function has returned. The
  // callback's copy of the shared pointer keeps them alive until then and until the command runs.
  auto options = std::make_shared<SniffOptions>();
  auto* sniff = app.add_subcommand(
      "sniff",
      "Listen to the line between a host and the controller, never sending: the\n"
      "  device is opened read only; requests, answers, exceptions, time-outs and\n"
      "  noise are printed decoded as they pass (--json: one event per line)\n"
      "  example: qmx sniff --port /dev/ttyUSB1:115200 --save line.log");
  sniff->add_flag("--raw", options->raw, "add the bytes of every frame in hex");
  sniff
      ->add_option("--save", options->save,
                   "also write what was seen as log lines that qmx trace FILE reads")
      ->type_name("FILE");
  // Zero is allowed here because it stands for no limit, while the answer time-out below must be
  // above zero.
  sniff->add_option("--seconds", options->seconds, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);
  sniff
      ->add_option("--answer-timeout", options->answerTimeoutMs,
                   "ms a request waits for its answer before it counts as unanswered "
                   "(default 2500)")
      ->check(CLI::PositiveNumber);
  // RunSniff takes only the global options from the session and opens the line through its own
  // listener, so no connection is asked for.
  registry.push_back({sniff, Connect::None, [options](Session& session, Output& out) {
                        RunSniff(session, out, *options);
                      }});
}

}  // namespace qmxcli
