/*
 * Brings the library from its settings to an open port, follows its jobs and takes everything down
 * again. Start checks the options, applies the settings, prepares the simulator or the scan
 * folder, and then searches for or opens a port, as the Connect mode asks. The simulator and the
 * scan both reach the library through the QMX_COM_DIR variable, which must be set before a port is
 * opened. Terminate undoes whatever part of this was reached, which makes a Start that throws
 * halfway recoverable.
 */
#include "app/session.h"

#include <cstdlib>
#include <iostream>

#include "live/frame_feed.h"
#include "live/log_tap.h"
#include "os/os.h"
#include "qmxlib.h"
#include "simulator.h"
#include "values/value_check.h"

namespace qmxcli {

namespace {

// Job states the worker reports.
constexpr std::uint16_t kComplete = 1;
constexpr std::uint16_t kError = 2;
constexpr std::uint16_t kAborted = 3;
// QMX_AutoScan tries COM1..COM32.
constexpr std::size_t kScanPorts = 32;

void MakeFolder(const std::string& path) {
  os::MakeFolder(path);
}

std::string Lower(const std::string& text) {
  // std::tolower is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char.
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// One row of the table CheckSetting searches. Both ends of a range are allowed, so a row with 0
// and 255 accepts either number.
struct SettingKind {
  const char* name;
  long long low;  // numeric settings: the range; text settings: low > high
  long long high;
};

// The library's settings and what their values may be.
const SettingKind kSettings[] = {
    {"Timer Resolution", 0, 65535},
    {"Serial Port", 1, 0},
    {"Device Id", 0, 255},
    {"Device Addr", 0, 255},
    {"Max Response Timeout", 0, 65535},
    {"Long Response Timeout", 0, 65535},
    {"Boot Delay", 0, 65535},
    {"File Delay", 0, 65535},
    {"Temp Directory", 1, 0},
    {"Language", 1, 0},
    {"Protocol Type", 1, 0},
    {"Protocol ID", 0, 65535},
    {"Poll Period", 0, 65535},
    {"Save Read Vars", 0, 1},
    {"Log Directory", 1, 0},
    {"Function Timeout", 0, 2147483647},
    {"Enable Log", 0, 1},
    {"Match Answers", 0, 1},
    {"Local Echo", 0, 1},
    {"Inter Frame Gap", 0, 65535},
};

}  // namespace

std::string DefaultTempDir() {
  return os::UserTempFolder();
}

// Judges a setting before the library sees it. Names match in any case, text settings take any
// value, and numeric ones must be whole numbers in range: "Local Echo=2" is refused with "takes a
// number in 0..1".
void CheckSetting(const std::string& name, const std::string& value) {
  for (const SettingKind& kind : kSettings) {
    if (Lower(name) != Lower(kind.name)) continue;
    if (kind.low > kind.high) return;
    long long number = 0;
    if (!ParseWholeInteger(value, &number) || number < kind.low || number > kind.high) {
      throw UsageError("--set \"" + name + "=" + value + "\": " + kind.name +
                       " takes a number in " + std::to_string(kind.low) + ".." +
                       std::to_string(kind.high));
    }
    return;
  }
  // Reached only when no row matched; the message then lists all the names.
  std::string names;
  for (const SettingKind& kind : kSettings)
    names += std::string(names.empty() ? "" : ", ") + kind.name;
  throw UsageError("unknown setting \"" + name + "\" (settings: " + names + ")");
}

// Ports count from 1 and the list from 0, so COM2 is devices[1]. A port outside the list, as when
// no devices were linked, keeps its bare name.
std::string ScannedPortName(const Session& session, unsigned port) {
  std::string name = "COM" + std::to_string(port);
  const auto& devices = session.scanDevices();
  if (port >= 1 && port <= devices.size()) name += " (" + devices[port - 1] + ")";
  return name;
}

Session::Session(const GlobalOptions& options) : options_(options) {}

// Covers commands that leave by an exception; after an explicit Terminate it does nothing.
Session::~Session() {
  Terminate();
}

// Valid only after StartSimulator has filled scenario_; before that the pointer is null.
const qmxsim::Scenario& Session::scenario() const {
  return *scenario_;
}

// Conflicting or missing options are refused first, before any setting, folder or simulator
// exists. The modes None and Simulator skip those checks, as they open no port the user names.
void Session::Start(Connect connect) {
  // A scenario is the simulator's: asking for one asks for the simulator.
  bool sim = options_.sim || !options_.scenario.empty() || connect == Connect::Simulator;
  if (connect != Connect::None && connect != Connect::Simulator) {
    if (sim && !options_.port.empty()) {
      throw UsageError("--sim and --port exclude each other: the simulator has its own port");
    }
    if (!sim && !options_.scan && connect == Connect::Open) {
      // The environment is asked only when --port is absent, so the command line wins.
      if (options_.port.empty()) options_.port = os::GetEnv("QMX_PORT");
      if (options_.port.empty()) {
        throw UsageError(
            "no port named: give --port (COM3:115200, /dev/ttyUSB0:19200, or /dev/ttyUSB0 "
            "--baud 19200), set QMX_PORT, use --scan to search the ports, or --sim for the "
            "built-in simulated controller");
      }
    }
  }
  // Settings come before any port is opened, and in each mode, None included, because this step
  // also sets started_, without which Terminate leaves the library alone.
  ApplySettings();
  if (options_.trace) StartLiveFrames(options_.json);
  if (connect == Connect::None) return;
  if (sim) {
    StartSimulator();
    if (!options_.json) std::cerr << "(simulated controller)\n" << std::flush;
  } else if (options_.scan || connect == Connect::Scan) {
    PrepareScan();
  }
  // The Scan and Simulator modes stop here with the ports prepared but none opened. With --sim and
  // --scan together, the search runs over the simulator's folder.
  if (connect == Connect::Open) {
    if (options_.scan) {
      Scan();
    } else {
      OpenPort();
    }
  }
}

void Session::ApplySettings() {
  // The library's own defaults name a Windows folder; a folder of the user's
  // own keeps the log, the recording and the firmware copy on this machine.
  tempDir_ = DefaultTempDir();
  bool tempSet = false;
  bool logSet = false;
  std::vector<std::pair<std::string, std::string>> pairs;
  // The whole list is checked before anything is handed to the library, so one bad item leaves no
  // setting half applied.
  for (const std::string& item : options_.settings) {
    // Splits at the first "=", so "Log Directory=/tmp/a=b" keeps "/tmp/a=b" as its value. An "="
    // in front means an empty name and is refused.
    std::size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("--set wants NAME=VALUE, not: " + item);
    }
    std::string name = item.substr(0, equals);
    std::string value = item.substr(equals + 1);
    CheckSetting(name, value);
    std::string lower = Lower(name);
    if (lower == "temp directory") {
      tempSet = true;
      tempDir_ = value;
    }
    if (lower == "log directory") logSet = true;
    pairs.emplace_back(name, value);
  }
  // Only the default folder is created here; one the user names is passed on as given.
  if (!tempSet) {
    MakeFolder(tempDir_);
    QMX_SetIniVar("Temp Directory", tempDir_.c_str());
  }
  if (!logSet) {
    // The log goes to the default folder even when the user has moved the temp directory, since
    // the two are set independently.
    MakeFolder(DefaultTempDir());
    QMX_SetIniVar("Log Directory", DefaultTempDir().c_str());
  }
  // Before the user's settings, so that --set "Local Echo=0" has the last word.
  if (options_.echo) QMX_SetIniVar("Local Echo", "1");
  for (const auto& [name, value] : pairs) {
    if (QMX_SetIniVar(name.c_str(), value.c_str()) != 1) {
      throw UsageError("unknown setting: " + name);
    }
  }
  // Set last, so that Terminate makes its library calls only after the settings went through.
  started_ = true;
}

// Starts from the default scenario and loads the user's file into it. A file that can't be loaded
// counts as a usage error, a simulator that won't start as a failure.
void Session::StartSimulator() {
  scenario_ = std::make_unique<qmxsim::Scenario>(qmxsim::DefaultScenario());
  if (!options_.scenario.empty()) {
    std::string error;
    if (!qmxsim::LoadScenarioFile(options_.scenario, scenario_.get(), &error)) {
      throw UsageError(options_.scenario + ": " + error);
    }
  }
  // Comes after the loading, so --echo holds whatever the file says. ApplySettings has already
  // told the library to expect the echo, and both sides must agree.
  if (options_.echo) scenario_->line.echo = true;
  sim_ = std::make_unique<qmxsim::Simulator>();
  if (!sim_->StartInTempDir(1, *scenario_)) {
    throw Failure("cannot start the built-in simulator: " + sim_->Error());
  }
  // The library maps COMn to a file in this folder.
  os::SetEnv("QMX_COM_DIR", sim_->ComDir());
}

void Session::PrepareScan() {
  // A COM folder the user named is the set of ports; otherwise the real
  // serial devices are linked as COM1..COMn of a folder of this run.
  if (!os::GetEnv("QMX_COM_DIR").empty()) return;
  // The list is kept for the whole run: ScannedPortName looks devices up in it, and Terminate
  // derives the link names from its length.
  scanDevices_ = os::SerialDevices();
  // Ports beyond COM32 would never be tried, so they get no link.
  if (scanDevices_.size() > kScanPorts) scanDevices_.resize(kScanPorts);
  if (scanDevices_.empty()) throw Failure("scan: this computer has no serial ports");
  scanFolder_ = os::MakePrivateFolder("qmx-scan-");
  if (scanFolder_.empty()) throw Failure("scan: cannot make a folder for the port links");
  // The first device becomes COM1, the second COM2; ScannedPortName reverses this mapping, so the
  // order must not change afterwards.
  for (std::size_t i = 0; i < scanDevices_.size(); ++i) {
    os::MakeLink(scanDevices_[i], scanFolder_ + "/COM" + std::to_string(i + 1));
  }
  os::SetEnv("QMX_COM_DIR", scanFolder_);
}

// Needs QMX_COM_DIR to be in place, from PrepareScan, StartSimulator or the user. A find on port 3
// at 19200 baud leaves "COM3:19200" in portText_.
void Session::Scan() {
  char ident[8192] = {};
  std::uint16_t port = 0;
  std::uint32_t baud = 0;
  if (QMX_AutoScan(ident, &port, &baud) != 1) {
    throw Failure("scan: no controller answered on the ports");
  }
  portText_ = "COM" + std::to_string(port) + ":" + std::to_string(baud);
}

// The simulator's branch only builds its spec and opens it at the end; a real port is planned,
// linked, checked and opened inside its own branch, which returns.
void Session::OpenPort() {
  std::string spec;
  if (sim_) {
    // Speed and address are asked of the simulator, so the two ends match: 19200 baud and address
    // 1 give "COM1:19200,E,8,1@1".
    spec = "COM1:" + std::to_string(sim_->Baud()) + ",E,8,1@" + std::to_string(sim_->Address());
  } else {
    PortPlan plan;
    // A port text that can't be planned is the user's mistake, exit status 2; the later steps fail
    // with status 1.
    try {
      plan = PlanPort(options_.port, options_.baud, options_.address);
    } catch (const PortError& error) {
      throw UsageError(std::string("--port ") + error.what());
    }
    if (!options_.quiet) {
      for (const std::string& warning : plan.warnings)
        std::cerr << "qmx: warning: " << warning << '\n';
    }
    // Held in a member because the folder must outlive this call: it goes only when Terminate
    // resets it.
    comFolder_ = std::make_unique<PrivateComFolder>();
    try {
      comFolder_->Prepare(plan);
    } catch (const std::runtime_error& error) {
      throw Failure(error.what());
    }
    // Asked before opening, so that a known problem is reported with the device's name rather than
    // as a general failure to open.
    std::string problem = PortProblem(plan);
    if (!problem.empty()) {
      throw Failure("cannot open " + options_.port + ": " + DeviceOf(plan) + ": " + problem);
    }
    if (QMX_Open(plan.spec.c_str()) != 1) {
      throw Failure("cannot open " + options_.port + ": " + OpenFailureReason(plan));
    }
    // Shows the user's own wording when a device path is involved, and the library's spec
    // otherwise.
    portText_ = plan.devicePath.empty() ? plan.spec : options_.port;
    return;
  }
  if (QMX_Open(spec.c_str()) != 1) {
    throw Failure("cannot open the simulator's port " + spec + ": " + LibraryErrorText());
  }
  portText_ = spec;
}

// Polls until the job ends and returns its final state, so the caller must still tell complete
// from failed or aborted. An interrupt, a timeout, a vanished job and a failed status query throw
// instead.
int Session::FollowJob(const Output& out, const std::string& label, int timeoutMs,
                       std::uint64_t totalBytes) {
  Progress progress(out, label);
  if (totalBytes) progress.ShowBytes(totalBytes);
  int waited = 0;
  for (;;) {
    std::uint16_t state = 0;
    std::uint16_t percent = 0;
    if (QMX_GetTransferStatus(&state, &percent) != 1) {
      throw Failure(label + ": the library cannot report the job's state");
    }
    // Tested before the final states, so an interrupt wins even when the job has just finished.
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
    // State 0 means that no job is running; seen while following one, it means the result was
    // lost.
    if (state == 0) {
      progress.Finish("ended without a result");
      throw Failure(label + ": the job ended without a result");
    }
    progress.Update(percent);
    // Counts the pauses, not the clock: with a limit of 100 the total goes 40, 80, 120 and the job
    // is aborted at 120. A job that finished during the last pause still counts, since its state
    // was tested above.
    if (waited >= timeoutMs) {
      QMX_AbortFileTransfer();
      progress.Finish("timed out");
      throw Failure(label + ": no result within " + std::to_string(timeoutMs / 1000) + " s");
    }
    // May throw Interrupted itself. The abort is then left to Terminate, and the Progress
    // destructor ends the bar's line.
    Pause(40);
    waited += 40;
  }
}

// Returns without a word on idle, on a failed query and on timeout alike, so a caller can't take
// its return as proof that the library is idle.
void Session::WaitIdle(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 40) {
    std::uint16_t state = 0;
    std::uint16_t percent = 0;
    if (QMX_GetTransferStatus(&state, &percent) != 1 || state == 0) return;
    Pause(40);
  }
}

// Runs once, however often it is called, and copes with a Start that got only part of the way.
void Session::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  if (started_) {
    // The library shuts down before the simulator stops and the folders go, because its open port
    // may still depend on them.
    QMX_AbortFileTransfer();
    QMX_Terminate();
  }
  StopLiveFrames();
  if (sim_) sim_->Stop();
  comFolder_.reset();
  if (!scanFolder_.empty()) {
    // Links go first and the folder last, as a folder that still holds entries can't be removed
    // like an empty one.
    for (std::size_t i = 0; i < scanDevices_.size(); ++i) {
      os::RemoveLinkAndFolder(scanFolder_ + "/COM" + std::to_string(i + 1), "");
    }
    os::RemoveLinkAndFolder("", scanFolder_);
  }
}

}  // namespace qmxcli
