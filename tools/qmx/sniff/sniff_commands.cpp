// sniff: listen to a Modbus RTU line without ever sending (or replay a file
// of time-stamped bytes), and print the exchanges decoded.
#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/commands.h"
#include "os/bus_listen.h"
#include "os/os.h"
#include "wire/bus_framer.h"
#include "wire/port_setup.h"

namespace qmxcli {

namespace {

struct SniffOptions {
  bool raw = false;
  std::string save;
  double seconds = 0;
  double answerTimeoutMs = 2500;
  std::string framing = "8E1";
  std::string replay;
};

// Indexed by tm_mon, which counts from 0. A fixed table keeps the stamp in English, where
// strftime's month names would follow the locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The time stamp of the library's log lines, "05-Mar-24 14:03:07.123", so
// that a saved sniff reads like a saved log.
std::string LogStamp(std::chrono::system_clock::time_point when) {
  // One millisecond count gives both parts of the stamp, so they cannot disagree: 1709647387123
  // splits into second 1709647387 and the fraction 123.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  const std::tm local = os::LocalParts(seconds);
  char text[48];
  std::snprintf(text, sizeof text, "%02d-%s-%02d %02d:%02d:%02d.%03d", local.tm_mday,
                kMonths[local.tm_mon], local.tm_year % 100, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms.count() % 1000));
  return text;
}

// The frame trace of the library's log: "(008) F7 41 01 ...".
std::string TraceText(const Bytes& bytes) {
  char count[16];
  std::snprintf(count, sizeof count, "(%03u)", static_cast<unsigned>(bytes.size()));
  return std::string(count) + " " + BytesHex(bytes);
}

// Totals for the closing summary. A frame off timing is counted under flagged as well as under its
// own kind, so flagged overlaps the others, and an exception does not count as an answer.
struct Counts {
  int requests = 0, answers = 0, exceptions = 0, unanswered = 0, crcErrors = 0, noiseBursts = 0;
  int flagged = 0;  // frames off the timing rules
  std::size_t noiseBytes = 0;
};

// Takes the framer's events in order, counts them, prints them and, when save is not null, logs
// them. It keeps references to the output and the options and a plain pointer to the file, so all
// three must outlive it. wallStart is the wall-clock time that an event's atMs of 0 stands for.
class SniffRun {
 public:
  SniffRun(const Output& out, const SniffOptions& options, std::ofstream* save,
           std::chrono::system_clock::time_point wallStart)
      : out_(out), options_(options), save_(save), wallStart_(wallStart) {}

  void Show(const std::vector<BusEvent>& events) {
    for (const BusEvent& event : events) {
      Count(event);
      if (out_.json()) {
        out_.Event(BusEventJson(event));
      } else {
        std::cout << BusEventText(event, options_.raw) << '\n';
      }
      // Saving does not depend on the output form: the log gets the same lines with --json or
      // --raw as without.
      if (save_) Save(event);
    }
    // One flush for each batch lets a pipe or a reader of the saved file follow live. The many
    // idle polls that yield no event cost no flush.
    if (!events.empty()) {
      std::cout << std::flush;
      if (save_) save_->flush();
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  void Count(const BusEvent& event) {
    if (!event.flags.empty()) ++counts_.flagged;
    switch (event.kind) {
      case BusEvent::Kind::Request:
        ++counts_.requests;
        break;
      case BusEvent::Kind::Answer:
        ++counts_.answers;
        break;
      case BusEvent::Kind::Exception:
        ++counts_.exceptions;
        break;
      case BusEvent::Kind::Unanswered:
        ++counts_.unanswered;
        break;
      case BusEvent::Kind::CrcError:
        ++counts_.crcErrors;
        break;
      case BusEvent::Kind::Noise:
        ++counts_.noiseBursts;
        counts_.noiseBytes += event.bytes.size();
        break;
    }
  }

  void Save(const BusEvent& event) {
    // The offset goes through microseconds to keep fractions of a millisecond: an atMs of 12.5
    // becomes 12500 us after wallStart.
    const auto when =
        wallStart_ + std::chrono::microseconds(static_cast<long long>(event.atMs * 1000));
    std::string line = LogStamp(when);
    switch (event.kind) {
      case BusEvent::Kind::Noise:
        line += " WRN: noise " + TraceText(event.bytes);
        break;
      case BusEvent::Kind::CrcError:
        line += " WRN: crc error " + TraceText(event.bytes);
        break;
      case BusEvent::Kind::Unanswered:
        line += " rx: timeout";
        break;
      case BusEvent::Kind::Request:
        line += " tx: " + TraceText(event.bytes);
        break;
      // Answers and exceptions share this form; the frame's own bytes tell them apart.
      default:
        line += " rx: " + TraceText(event.bytes);
        break;
    }
    *save_ << line << '\n';
  }

  const Output& out_;
  const SniffOptions& options_;
  std::ofstream* save_;
  std::chrono::system_clock::time_point wallStart_;
  Counts counts_;
};

void Summarize(Output& out, const Counts& c, bool gone) {
  out.Note("sniff: " + std::to_string(c.requests) + " requests, " + std::to_string(c.answers) +
           " answers, " + std::to_string(c.exceptions) + " exceptions, " +
           std::to_string(c.unanswered) + " unanswered, " + std::to_string(c.crcErrors) +
           " CRC errors, noise " + std::to_string(c.noiseBytes) + " bytes in " +
           std::to_string(c.noiseBursts) + " bursts, " + std::to_string(c.flagged) + " off timing" +
           (gone ? "; the device went away" : ""));
  out.result()["requests"] = c.requests;
  out.result()["answers"] = c.answers;
  out.result()["exceptions"] = c.exceptions;
  out.result()["unanswered"] = c.unanswered;
  out.result()["crcErrors"] = c.crcErrors;
  out.result()["noiseBytes"] = c.noiseBytes;
  out.result()["offTiming"] = c.flagged;
  // The key appears only when the device was lost, so its absence means a normal end.
  if (gone) out.result()["deviceGone"] = true;
}

// Replays a file of time-stamped bytes ("TIME_US [>|<] HEX ...", one chunk a
// line) through the framer at the file's own times, as fast as it reads.
void ReplaySniff(Output& out, const SniffOptions& options, LineTiming timing) {
  // The input is opened before the save file, so a mistyped replay name does not empty an existing
  // log.
  std::ifstream in(options.replay);
  if (!in) throw UsageError("sniff: cannot read " + options.replay);
  std::ofstream save;
  if (!options.save.empty()) {
    save.open(options.save, std::ios::out | std::ios::trunc);
    if (!save) throw UsageError("sniff: cannot write " + options.save);
  }
  BusFramer framer(timing, options.answerTimeoutMs);
  // Event times count from the first chunk, so a log saved from a replay is stamped from the
  // moment the replay starts, not from when the bytes were recorded.
  SniffRun run(out, options, save.is_open() ? &save : nullptr, std::chrono::system_clock::now());
  out.Event({{"event", "replaying"}, {"file", options.replay}, {"baud", timing.baud}});
  std::string text;
  double first = -1, last = 0;
  // The number goes up for empty lines too, so that error messages name the line as an editor
  // shows it.
  for (int number = 1; std::getline(in, text); ++number) {
    StampedChunk chunk;
    bool empty = false;
    if (!ParseStampedLine(text, &chunk, &empty)) {
      throw UsageError("sniff: " + options.replay + " line " + std::to_string(number) +
                       ": not \"TIME_US HEX ...\"");
    }
    if (empty) continue;
    // The first chunk becomes time 0, with -1 meaning that none has been seen yet. Chunks at 5000
    // and 5002 ms are fed at 0 and 2.
    if (first < 0) first = chunk.atMs;
    const double at = chunk.atMs - first;
    // The framer judges frames by the silence between them, so time must not run backwards. Equal
    // times pass.
    if (at < last) {
      throw UsageError("sniff: " + options.replay + " line " + std::to_string(number) +
                       ": the time goes back");
    }
    // The silence before the chunk settles what came before it.
    run.Show(framer.Idle(at));
    run.Show(framer.Feed(chunk.bytes.data(), chunk.bytes.size(), at));
    last = at;
  }
  // The file gives no time after its last chunk, so the framer is closed at that one.
  run.Show(framer.Finish(last));
  out.result()["file"] = options.replay;
  out.result()["baud"] = timing.baud;
  Summarize(out, run.counts(), false);
}

// Checks the options, then either replays a file or listens to a port until Ctrl-C, the time limit
// or the loss of the device. Both ways feed a BusFramer and end in Summarize. The framing is
// parsed first, so a bad --framing is refused for a replay as well.
void RunSniff(Session& session, Output& out, const SniffOptions& options) {
  const GlobalOptions& global = session.options();
  const LineFraming framing = ParseLineFraming(options.framing);
  if (!options.replay.empty()) {
    // Only a port given as an option clashes with --replay. QMX_PORT is read further down, so
    // having it set does not block a replay.
    if (global.sim || !global.scenario.empty() || global.scan || !global.port.empty()) {
      throw UsageError("sniff --replay reads a file: give --baud, not a port");
    }
    // With no port text to take a rate from, the baud rate comes from --baud or the default.
    // Together with the bits per character it sets the timing the file is judged by.
    ReplaySniff(out, options, {global.baud.value_or(kDefaultBaud), framing.BitsPerCharacter()});
    return;
  }
  if (global.sim || !global.scenario.empty() || global.scan) {
    throw UsageError("sniff listens to a real line: name it with --port, not --sim or --scan");
  }
  std::string port = global.port.empty() ? os::GetEnv("QMX_PORT") : global.port;
  if (port.empty()) {
    throw UsageError(
        "sniff: name the line to listen to with --port (or QMX_PORT), e.g. "
        "/dev/ttyUSB1:115200");
  }
  PortPlan plan;
  try {
    plan = PlanPort(port, global.baud, global.address);
  } catch (const PortError& error) {
    // Rethrown as a usage error, so that a bad port text is reported like the other option
    // mistakes here.
    throw UsageError(error.what());
  }
  // The listener takes its framing from --framing, not from the port text.
  for (const std::string& warning : plan.warnings) {
    if (warning.find("8E1") == std::string::npos) out.Note("sniff: " + warning);
  }
  const std::string device = DeviceOf(plan);
  std::ofstream save;
  if (!options.save.empty()) {
    save.open(options.save, std::ios::out | std::ios::trunc);
    // Checked before the listener is created, so an unwritable file ends the command without
    // touching the device.
    if (!save) throw UsageError("sniff: cannot write " + options.save);
  }
  BusListener listener(device, plan.baud, framing);
  BusFramer framer({plan.baud, framing.BitsPerCharacter()}, options.answerTimeoutMs);
  // Gaps are measured on the steady clock, which setting the system time does not disturb. The
  // wall clock is read once beside it, only to turn those offsets into log stamps.
  const auto start = std::chrono::steady_clock::now();
  const auto wallStart = std::chrono::system_clock::now();
  auto elapsedMs = [&start] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  SniffRun run(out, options, save.is_open() ? &save : nullptr, wallStart);
  if (save.is_open()) {
    save << LogStamp(wallStart) << " INF: sniffing " << device << " at " << plan.baud << " baud\n";
  }
  out.Note("sniff: listening on " + device + " at " + std::to_string(plan.baud) + " baud " +
           options.framing + ", read only (Ctrl-C ends)");
  out.Event({{"event", "listening"}, {"device", device}, {"baud", plan.baud}});

  bool gone = false;
  Bytes bytes;
  while (!InterruptRequested()) {
    // Zero means no limit. The limit is tested once a pass, between reads, so 2.5 seconds ends the
    // loop at the first pass that starts at or after 2500 ms.
    if (options.seconds > 0 && elapsedMs() >= options.seconds * 1000) break;
    // An empty buffer after the read is what marks a quiet wait below, so bytes from the previous
    // pass must not be left in it.
    bytes.clear();
    // A short wait keeps the silence between frames measurable.
    if (!listener.Read(&bytes, 1)) {
      gone = true;
      break;
    }
    // The time is taken after the read returns, so a chunk is stamped when it was received and not
    // when the wait began.
    const double now = elapsedMs();
    // Quiet passes are reported as well: without Idle the framer would learn of a silence only
    // when the next bytes came.
    run.Show(bytes.empty() ? framer.Idle(now) : framer.Feed(bytes.data(), bytes.size(), now));
  }
  // All three ways out of the loop come through here, so events still held back are shown and
  // counted before the summary, even when the device is gone.
  run.Show(framer.Finish(elapsedMs()));
  out.result()["device"] = device;
  out.result()["baud"] = plan.baud;
  Summarize(out, run.counts(), gone);
}

}  // namespace

LineFraming ParseLineFraming(const std::string& text) {
  if (text.size() == 3 && text[0] == '8' && (text[2] == '1' || text[2] == '2')) {
    // The parity letter may be in either case: 8n2 gives parity N and 2 stop bits. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (parity == 'E' || parity == 'O' || parity == 'N') return {parity, text[2] - '0'};
  }
  throw UsageError("sniff: framing " + text + " is not one of 8E1, 8O1, 8N1, 8N2");
}

void AddSniffCommands(CLI::App& app, Registry& registry) {
  // CLI11 keeps references to these fields and fills them when it parses, after this function has
  // returned. The shared pointer, copied into the registered action, keeps them alive until the
  // command has run.
  auto options = std::make_shared<SniffOptions>();
  auto* sniff = app.add_subcommand(
      "sniff",
      "Listen to a Modbus RTU line, never sending: the device is opened read only;\n"
      "  requests, answers, exceptions, unanswered requests, CRC errors and noise\n"
      "  are printed decoded as they pass, standard function codes and the\n"
      "  controller's (--json: one event per line)\n"
      "  example: qmx sniff --port /dev/ttyUSB1:115200 --save line.log");
  sniff->add_flag("--raw", options->raw, "add the bytes of every frame in hex");
  sniff
      ->add_option("--save", options->save,
                   "also write what was seen as log lines that qmx trace FILE reads")
      ->type_name("FILE");
  // Zero is allowed here because it means no limit, while the answer time-out below has to be
  // above zero.
  sniff->add_option("--seconds", options->seconds, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);
  sniff
      ->add_option("--answer-timeout", options->answerTimeoutMs,
                   "ms a request waits for its answer before it counts as unanswered "
                   "when nothing else comes (default 2500)")
      ->check(CLI::PositiveNumber);
  sniff
      ->add_option("--framing", options->framing,
                   "the line's characters: 8E1 (default), 8O1, 8N1 or 8N2; with --baud "
                   "they set t1.5 and t3.5")
      ->type_name("8E1");
  sniff
      ->add_option("--replay", options->replay,
                   "decode a file of time-stamped bytes instead of a port, one chunk a "
                   "line: TIME_US [>|<] HEX HEX ... (a time in microseconds, then the "
                   "bytes that came then)")
      ->type_name("FILE");
  // No connection is requested from the registry: RunSniff opens the line itself, and a replay
  // needs none.
  registry.push_back({sniff, Connect::None, [options](Session& session, Output& out) {
                        RunSniff(session, out, *options);
                      }});
}

}  // namespace qmxcli
