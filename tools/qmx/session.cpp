/*
 * Carries a command's connection from the settings through to the library's shutdown. Start
 * applies the settings, then starts the simulator if no port was named, then opens or scans the
 * port; each step relies on the one before. Commands that post worker jobs follow them by polling
 * the library's transfer status until a final state, an interrupt or a timeout. Terminate undoes
 * it all once, guided by flags that record how far the start got.
 */
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "qmxlib.h"
#include "simulator.h"

namespace qmxcli {

namespace {

// Job states the worker reports.
constexpr std::uint16_t kComplete = 1;
constexpr std::uint16_t kError = 2;
constexpr std::uint16_t kAborted = 3;

// The result is ignored, so a folder that already exists is no error. Mode 0700 gives access to
// the owner alone, and only the last part of the path is created.
void MakeFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

// An empty TMPDIR counts as unset. The user id keeps users of one machine apart: user 1000 without
// TMPDIR gets /tmp/qmx-1000.
std::string DefaultTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = (base && *base) ? base : "/tmp";
  return dir + "/qmx-" + std::to_string(static_cast<unsigned>(::getuid()));
}

Session::Session(const GlobalOptions& options) : options_(options) {}

Session::~Session() {
  Terminate();
}

const qmxsim::Scenario& Session::scenario() const {
  return *scenario_;
}

// The settings are applied even for Connect::None. With Connect::Simulator and a named port,
// neither a simulator is started nor a port opened.
void Session::Start(Connect connect) {
  ApplySettings();
  if (connect == Connect::None) return;
  if (options_.port.empty()) StartSimulator();
  if (connect == Connect::Open) OpenPort();
}

void Session::ApplySettings() {
  // The library's own defaults name a Windows folder; a folder of the user's
  // own keeps the log, the recording and the firmware copy on this machine.
  tempDir_ = DefaultTempDir();
  bool tempSet = false;
  bool logSet = false;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& item : options_.settings) {
    // Only the first equals sign splits, so a value may contain more of them; an empty name is
    // refused.
    std::size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("--set wants NAME=VALUE, not: " + item);
    }
    std::string name = item.substr(0, equals);
    std::string value = item.substr(equals + 1);
    // The lower-case copy serves only to recognise the two folder settings in any spelling; the
    // library gets the name as typed.
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "temp directory") {
      tempSet = true;
      tempDir_ = value;
    }
    if (lower == "log directory") logSet = true;
    pairs.emplace_back(name, value);
  }
  // Only the default folder is created; one chosen with --set is passed on as it is.
  if (!tempSet) {
    MakeFolder(tempDir_);
    QMX_SetIniVar("Temp Directory", tempDir_.c_str());
  }
  if (!logSet) {
    // This uses the default folder and not tempDir_, so moving the temp directory with --set does
    // not move the log.
    MakeFolder(DefaultTempDir());
    QMX_SetIniVar("Log Directory", DefaultTempDir().c_str());
  }
  for (const auto& [name, value] : pairs) {
    if (QMX_SetIniVar(name.c_str(), value.c_str()) != 1) {
      throw UsageError("unknown setting: " + name);
    }
  }
  // Set last, so that after a refused setting Terminate makes no library calls.
  started_ = true;
}

void Session::StartSimulator() {
  scenario_ = std::make_unique<qmxsim::Scenario>(qmxsim::DefaultScenario());
  if (!options_.scenario.empty()) {
    std::string error;
    if (!qmxsim::LoadScenarioFile(options_.scenario, scenario_.get(), &error)) {
      throw UsageError(options_.scenario + ": " + error);
    }
  }
  // Stored in the member before it starts, so Terminate also stops a simulator whose start failed.
  sim_ = std::make_unique<qmxsim::Simulator>();
  if (!sim_->StartInTempDir(1, *scenario_)) {
    throw Failure("cannot start the built-in simulator: " + sim_->error());
  }
  // The library maps COMn to a file in this folder.
  ::setenv("QMX_COM_DIR", sim_->comDir().c_str(), 1);
}

void Session::OpenPort() {
  if (options_.scan) {
    char ident[8192] = {};
    std::uint16_t port = 0;
    std::uint32_t baud = 0;
    if (QMX_AutoScan(ident, &port, &baud) != 1) {
      throw Failure("scan: no controller answered on COM1..COM32");
    }
    // A scan yields only port and rate, for example COM3:115200, without parity or address.
    portText_ = "COM" + std::to_string(port) + ":" + std::to_string(baud);
    return;
  }
  std::string spec = options_.port;
  if (spec.empty()) {
    // Rate and address come from the running simulator, so the line matches whatever the scenario
    // set: 115200 and address 5 give COM1:115200,E,8,1@5.
    spec = "COM1:" + std::to_string(sim_->baud()) + ",E,8,1@" + std::to_string(sim_->address());
  }
  if (QMX_Open(spec.c_str()) != 1) {
    throw Failure("cannot open " + spec + " (the library's log says why: qmx log)");
  }
  portText_ = spec;
}

int Session::FollowJob(const Output& out, const std::string& label, int timeoutMs) {
  Progress progress(out, label);
  int waited = 0;
  for (;;) {
    std::uint16_t state = 0;
    std::uint16_t percent = 0;
    if (QMX_GetTransferStatus(&state, &percent) != 1) {
      throw Failure(label + ": the library cannot report the job's state");
    }
    // Checked before the final states, so Ctrl-C throws even when the job has just finished.
    if (InterruptRequested()) {
      QMX_AbortFileTransfer();
      progress.Finish("interrupted");
      throw Interrupted();
    }
    if (state == kComplete || state == kError || state == kAborted) {
      progress.Update(percent);
      progress.Finish(state == kComplete ? "done" : state == kError ? "failed" : "aborted");
      return state;
    }
    // State 0 is the idle worker: the job's final state was never seen, so success cannot be
    // reported.
    if (state == 0) {
      progress.Finish("ended without a result");
      throw Failure(label + ": the job ended without a result");
    }
    progress.Update(percent);
    // Only the 40 ms pauses are counted, not the time spent in library calls. The final states
    // were tested above, so a job that finishes by the last look still counts.
    if (waited >= timeoutMs) {
      QMX_AbortFileTransfer();
      progress.Finish("timed out");
      throw Failure(label + ": no result within " + std::to_string(timeoutMs / 1000) + " s");
    }
    Pause(40);
    waited += 40;
  }
}

// Returns without a sign when the time runs out or the status cannot be read, so a caller that
// must know has to check the next job's result.
void Session::WaitIdle(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 40) {
    std::uint16_t state = 0;
    std::uint16_t percent = 0;
    if (QMX_GetTransferStatus(&state, &percent) != 1 || state == 0) return;
    Pause(40);
  }
}

void Session::Terminate() {
  if (terminated_) return;
  // Set before the work, so a second call, such as the destructor's after an explicit one, does
  // nothing. The job is aborted before the library ends, and the simulator stops last because the
  // library may be talking to it until then.
  terminated_ = true;
  if (started_) {
    QMX_AbortFileTransfer();
    QMX_Terminate();
  }
  if (sim_) sim_->Stop();
}

}  // namespace qmxcli
