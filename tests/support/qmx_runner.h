// Runs the built qmx binary as a user would: arguments, extra environment,
// captured stdout and stderr, the exit status; or in the background, to
// send it Ctrl-C or talk to it while it runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qmxtest {

struct QmxResult {
  int exitCode = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Path of the qmx binary in the build folder.
std::string QmxPath();
// Path of the qmx-sim binary.
std::string QmxSimPath();

QmxResult RunQmx(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, int timeoutMs = 60000);

// Runs qmx with its stderr on a pseudo-terminal (stdout stays a pipe) and
// returns what it drew there in err.
QmxResult RunQmxOnTerminal(const std::vector<std::string>& args, int timeoutMs = 60000);

class BackgroundQmx {
 public:
  // terminalFd >= 0: the child's stderr is that terminal (slave side);
  // binary: another program of the build (qmx-sim) instead of qmx.
  BackgroundQmx(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, int terminalFd = -1,
                const std::string& binary = "");
  ~BackgroundQmx();  // kills it if still running
  // Collects stdout until it holds text (true) or the time is up.
  bool WaitForOutput(const std::string& text, int timeoutMs = 10000);
  void Signal(int signal);
  // Waits for the end and returns everything it printed.
  QmxResult Wait(int timeoutMs = 20000);

 private:
  void Collect(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  QmxResult result_;
};

}  // namespace qmxtest
