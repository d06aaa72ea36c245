/*
 * Starts a program of the build with fork and execv, gathers its output through two pipes and
 * turns its end into an exit code. The run functions are built on BackgroundQmx, whose Collect is
 * the one place that reads the pipes; waiting for a text and waiting for the end both call it
 * repeatedly and add to the same result. The terminal variant puts stderr on a pseudo-terminal and
 * reads that in a thread of its own.
 */
#include "qmx_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qmxtest {

namespace {

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int terminalFd, int* outFd, int* errFd, const std::string& binary = "") {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(terminalFd >= 0 ? terminalFd : errPipe[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    // Standard input is at its end from the start, so the child cannot wait for typing.
    dup2(devNull, STDIN_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    // Nothing else of the test goes along: a simulator's terminal kept open
    // in the child would outlive the simulator's own close (a cable pull).
    close_range(3, ~0U, 0);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    std::string path = binary.empty() ? QmxPath() : binary;
    argv.push_back(path.data());
    // execv wants pointers to writable characters, so the arguments are copied, and the copies
    // must live until the call.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // The parent gives up the write ends, or its reads would never meet the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  *outFd = outPipe[0];
  *errFd = errPipe[0];
  return pid;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string QmxPath() {
  return std::string(QMX_BINARY_DIR) + "/qmx";
}

std::string QmxSimPath() {
  return std::string(QMX_BINARY_DIR) + "/qmx-sim";
}

QmxResult RunQmx(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, int timeoutMs) {
  BackgroundQmx process(args, env);
  return process.Wait(timeoutMs);
}

BackgroundQmx::BackgroundQmx(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, int terminalFd,
                             const std::string& binary) {
  pid_ = Spawn(args, env, terminalFd, &outFd_, &errFd_, binary);
}

QmxResult RunQmxOnTerminal(const std::vector<std::string>& args, int timeoutMs) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  QmxResult result;
  {
    BackgroundQmx process(args, {}, slave);
    // The child has its own copy. While this one stayed open, the reader would not get the error
    // that ends its loop.
    close(slave);
    // Drain the terminal while the process runs, so that it never blocks.
    std::string drawn;
    std::thread reader([&] {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the last slave descriptor is closed
        drawn.append(buffer, static_cast<std::size_t>(n));
      }
    });
    // Wait comes before join because the reader stops only when the child's end has closed the
    // terminal.
    result = process.Wait(timeoutMs);
    reader.join();
    result.err = drawn;
  }
  close(master);
  return result;
}

BackgroundQmx::~BackgroundQmx() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Reads what is available on both pipes for at most timeoutMs.
void BackgroundQmx::Collect(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
      if (n == 0) fds[i].fd = -1;
    }
  }
}

bool BackgroundQmx::WaitForOutput(const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches everything collected so far, so text that arrived before the call counts, as does
  // text split over several reads.
  while (result_.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Collect(50);
  }
  return true;
}

void BackgroundQmx::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

QmxResult BackgroundQmx::Wait(int timeoutMs) {
  if (pid_ <= 0) return result_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    // Reading while waiting keeps the child from blocking on a full pipe, in which case it would
    // never end.
    Collect(20);
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      // The killed child is still reaped, and status then yields 137.
      waitpid(pid_, &status, 0);
      break;
    }
  }
  // Once reaped, the number may be given to another process, so Signal and the destructor must no
  // longer use it. A further Wait returns the stored result.
  pid_ = -1;
  // Whatever is still in the pipes.
  for (int i = 0; i < 20; ++i) {
    std::size_t before = result_.out.size() + result_.err.size();
    Collect(10);
    if (result_.out.size() + result_.err.size() == before) break;
  }
  result_.exitCode = ExitCode(status);
  return result_;
}

}  // namespace qmxtest
