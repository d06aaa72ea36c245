// Shared pieces of the qmx tool: errors and exit statuses, status names,
// argument conversions, the Ctrl-C flag, the output layer and progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qmxcli {

using Json = nlohmann::ordered_json;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// The device or the library reported a failure: exit status 1.
struct Failure : std::runtime_error {
  Failure(const std::string& message, std::uint16_t status = 0)
      : std::runtime_error(message), status(status) {}
  std::uint16_t status;
};

// A mistake in the command line the parser could not see: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ctrl-C (or SIGTERM) arrived while a command was waiting.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// "no answer (0x80FF)", "exception 2, illegal data address (0x8002)", ...
std::string StatusText(std::uint16_t status);
// Reads and clears the library's status of the last failed exchange.
std::uint16_t TakeStatus();
// Throws Failure "<what>: <status text>" with the status of the last exchange.
[[noreturn]] void FailWithStatus(const std::string& what);

// A variable, function or alarm identifier: decimal or 0x hexadecimal, 0..65535.
std::uint16_t ParseId(const std::string& text);
// A value type by name ("UInt16", any case) or code ("5"); throws UsageError.
int ParseType(const std::string& text);
std::string Hex4(unsigned id);
std::vector<std::string> Split(const std::string& text, char separator);
// The host's local time now in ISO 8601 with milliseconds and zone offset:
// "2026-12-24T09:15:02.123+01:00".
std::string IsoNow();
// A Float32 value with every digit it holds ("%.9g").
std::string FullPrecision(float value);

// Ctrl-C handling: the handler only raises a flag, the waits look at it.
void InstallInterruptHandler();
bool InterruptRequested();
// Called on the interrupt's thread once the flag is raised, so that a wait
// on something else (a condition variable) can end at once; nullptr: none.
void SetInterruptWaker(void (*wake)());
// Sleeps about ms, throwing Interrupted when Ctrl-C arrives meanwhile.
void Pause(int ms);

// Human text on stdout, or one JSON document (or JSON lines for streaming
// commands) with --json. Progress and notes go to stderr.
class Output {
 public:
  explicit Output(bool json, bool quiet = false) : json_(json), quiet_(quiet) {}
  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  // The exit status of a command that succeeded but answers a yes/no
  // question through it (eval --test).
  void SetExitCode(int code) { exitCode_ = code; }
  int exitCode() const { return exitCode_; }
  // A line for people; nothing in JSON mode.
  void Text(const std::string& line) const;
  // The result document printed at the end in JSON mode.
  Json& result() { return result_; }
  // One JSON line at once (streaming commands); nothing in text mode.
  void Event(const Json& event) const;
  // A note on stderr in both modes (not part of the result); none with -q.
  void Note(const std::string& line) const;

 private:
  bool json_;
  bool quiet_;
  int exitCode_ = 0;
  Json result_ = Json::object();
};

// A progress bar on stderr while stderr is a terminal (and not --json),
// otherwise a plain line at every quarter.
// Every draw clears the rest of the line, so no earlier text is left behind.
class Progress {
 public:
  Progress(const Output& out, std::string label);
  ~Progress();
  // The job moves totalBytes: the bar then shows bytes, rate and time left.
  void ShowBytes(std::uint64_t totalBytes);
  void Update(int percent);
  void Finish(const std::string& outcome);

 private:
  std::string Detail(int percent) const;

  std::string label_;
  bool bar_ = false;
  bool quiet_ = false;
  bool finished_ = false;
  int last_ = -1;
  std::uint64_t totalBytes_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// "12.5 KiB", "1.2 MiB", "980 B"
std::string ByteText(double bytes);

}  // namespace qmxcli
