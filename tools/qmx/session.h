// The connection a command works on: settings, the built-in simulator (when
// no --port is given), opening or scanning the port, following worker jobs,
// and terminating the library at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace qmxsim {
class Simulator;
struct Scenario;
}  // namespace qmxsim

namespace qmxcli {

struct GlobalOptions {
  std::string port;
  std::vector<std::string> settings;  // NAME=VALUE
  std::string scenario;
  bool scan = false;
  bool json = false;
};

// How a command wants its connection.
enum class Connect {
  Open,       // opened (or scanned with --scan) before the command runs
  Simulator,  // the simulator started, nothing opened (the scan command)
  None,       // nothing at all (the sim command runs its own)
};

class Session {
 public:
  explicit Session(const GlobalOptions& options);
  ~Session();  // terminates the library
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Applies the tool's defaults and the --set settings; then, for Open or
  // Simulator, starts the simulator unless --port names a port, and opens it.
  void Start(Connect connect);

  const GlobalOptions& options() const { return options_; }
  // The built-in controller, or null when --port names a real one.
  qmxsim::Simulator* simulator() { return sim_.get(); }
  // The scenario the simulator runs (valid while simulator() is not null).
  const qmxsim::Scenario& scenario() const;
  // The port specification opened, or "COMn:baud" found by the scan.
  const std::string& portText() const { return portText_; }
  // The library's folder for the recording, track and firmware files.
  const std::string& tempDir() const { return tempDir_; }

  // Waits for the posted job to end (state 1, 2 or 3), drawing progress.
  // Ctrl-C aborts the job and throws Interrupted. Returns the final state.
  int FollowJob(const Output& out, const std::string& label, int timeoutMs = 600000);

  // Waits until the worker is idle again (a finished job stays visible for
  // about a second), so that the next job can be posted.
  void WaitIdle(int timeoutMs = 5000);

  // Stops any job and terminates the library (once; the destructor calls it).
  void Terminate();

 private:
  void ApplySettings();
  void StartSimulator();
  void OpenPort();

  GlobalOptions options_;
  std::unique_ptr<qmxsim::Simulator> sim_;
  std::unique_ptr<qmxsim::Scenario> scenario_;
  std::string portText_;
  std::string tempDir_;
  bool started_ = false;
  bool terminated_ = false;
};

// The settings the tool applies before the user's --set (so they can be overridden).
std::string DefaultTempDir();

}  // namespace qmxcli
