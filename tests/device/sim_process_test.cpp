// The qmx-sim executable as a user runs it: one line saying where it
// listens, answers on that link, stops on SIGTERM; bad scenarios refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim_host_line.h"
#include "test_dirs.h"

namespace {

const std::string kBinary = std::string(QMX_BINARY_DIR) + "/qmx-sim";

// A started process and the read end of its output. The test must reap the pid with WaitExit and
// close the stream; pid stays -1 if no process was started.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Launch(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Output and errors share one pipe, so a test reads the listening line and a refusal from the
    // same stream.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kBinary.c_str(), argv.data());
    // Reached only if execv fails. _exit ends the forked copy without running the test program's
    // exit handlers or flushing its buffers.
    _exit(127);
  }
  // With the parent's write end left open, reading would never reach end of file after the child
  // exits.
  close(fds[1]);
  return Child{pid, fdopen(fds[0], "r")};
}

// Returns -1 for a process ended by a signal, so the 0 expected after SIGTERM means the simulator
// caught it and exited normally.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimProcess, ListensUntilStopped) {
  if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "qmx-sim not built";
  qmxtest::TempDir dir;
  Child child = Launch({"--com-dir", dir.path(), "--port", "3", "--scenario",
                        std::string(QMX_SOURCE_DIR) + "/sim/scenarios/default.json"});
  // Must stop the test here: kill with a pid of -1 would signal every process it may reach.
  ASSERT_GT(child.pid, 0);
  char line[512] = {};
  // Blocks until the simulator reports its link, so the link is not opened too early.
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  EXPECT_EQ(std::string(line).rfind("qmx-sim: listening on " + dir.File("COM3") + " (", 0), 0u)
      << line;
  {
    simtest::HostLine host(dir.File("COM3"));
    ASSERT_TRUE(host.ok());
    // A clock answer is 4 header bytes, 4 value bytes and 2 CRC bytes.
    EXPECT_EQ(host.Exchange({0xF7, 0x64, 0x0B, 0x00}).size(), 10u);
  }
  kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid), 0);
  fclose(child.out);
  EXPECT_EQ(access(dir.File("COM3").c_str(), F_OK), -1);  // link removed
}

TEST(SimProcess, RefusesABadScenario) {
  if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "qmx-sim not built";
  qmxtest::TempDir dir;
  qmxtest::WriteWholeFile(dir.File("bad.json"), R"({"variables": [{"id": 1, "type": "Int7"}]})");
  Child child = Launch({"--com-dir", dir.path(), "--scenario", dir.File("bad.json")});
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  EXPECT_NE(std::string(line).find("unknown type"), std::string::npos) << line;
  // Exit code 2 is the simulator's own refusal; a failed execv would give 127.
  EXPECT_EQ(WaitExit(child.pid), 2);
  fclose(child.out);
}

}  // namespace
