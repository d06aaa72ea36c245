// The connection a command works on: settings, the port the user named
// (--port, QMX_PORT), a scan of the real ports, or the built-in simulator
// when asked for (--sim); following worker jobs, and terminating the library
// at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common.h"
#include "wire/port_setup.h"

namespace qmxsim {
class Simulator;
struct Scenario;
}  // namespace qmxsim

namespace qmxcli {

struct GlobalOptions {
  std::string port;
  std::optional<unsigned> baud;
  std::optional<unsigned> address;
  std::vector<std::string> settings;  // NAME=VALUE
  std::string scenario;
  bool sim = false;
  bool scan = false;
  bool json = false;
  bool quiet = false;
  bool trace = false;
  // The line hands every request back (two-wire RS-485): "Local Echo" 1, and
  // the built-in controller's line echoes too.
  bool echo = false;
};

// How a command wants its connection.
enum class Connect {
  Open,       // opened (or scanned with --scan) before the command runs
  Scan,       // the ports to scan prepared, nothing opened (the scan command)
  Simulator,  // always the simulator, nothing opened (the demo)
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
  // The built-in controller, or null when a real one is used.
  qmxsim::Simulator* simulator() { return sim_.get(); }
  bool simulated() const { return sim_ != nullptr; }
  // The devices behind COM1..COMn of a scan of the real ports.
  const std::vector<std::string>& scanDevices() const { return scanDevices_; }
  // The scenario the simulator runs (valid while simulator() is not null).
  const qmxsim::Scenario& scenario() const;
  // The port specification opened, or "COMn:baud" found by the scan.
  const std::string& portText() const { return portText_; }
  // The library's folder for the recording, track and firmware files.
  const std::string& tempDir() const { return tempDir_; }

  // Waits for the posted job to end (state 1, 2 or 3), drawing progress.
  // Ctrl-C aborts the job and throws Interrupted. Returns the final state.
  // totalBytes: what the job moves (a file transfer), for the bar's rate.
  int FollowJob(const Output& out, const std::string& label, int timeoutMs = 600000,
                std::uint64_t totalBytes = 0);

  // Waits until the worker is idle again (a finished job stays visible for
  // about a second), so that the next job can be posted.
  void WaitIdle(int timeoutMs = 5000);

  // Stops any job and terminates the library (once; the destructor calls it).
  void Terminate();

 private:
  void ApplySettings();
  void StartSimulator();
  void PrepareScan();
  void OpenPort();
  void Scan();

  GlobalOptions options_;
  std::unique_ptr<qmxsim::Simulator> sim_;
  std::unique_ptr<qmxsim::Scenario> scenario_;
  std::string portText_;
  std::string tempDir_;
  std::vector<std::string> scanDevices_;
  std::unique_ptr<PrivateComFolder> comFolder_;
  std::string scanFolder_;
  bool started_ = false;
  bool terminated_ = false;
};

// The settings the tool applies before the user's --set (so they can be overridden).
std::string DefaultTempDir();

// Throws UsageError for an unknown setting name or a value its kind refuses.
void CheckSetting(const std::string& name, const std::string& value);

// "found a controller on COM1 (/dev/ttyUSB0)": the device behind a scanned port.
std::string ScannedPortName(const Session& session, unsigned port);

}  // namespace qmxcli
