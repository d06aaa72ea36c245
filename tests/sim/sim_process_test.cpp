// The qmx-sim executable as a user runs it: one line saying where it
// listens, answers on that link, stops on SIGTERM; bad scenarios refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim_frame.h"
#include "sim_host_line.h"
#include "test_dirs.h"

namespace {

const std::string kBinary = std::string(QMX_BINARY_DIR) + "/qmx-sim";

// The pid stays -1 and the stream null when no pipe could be made. The test closes the stream
// itself after reaping the child.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Starts the simulator with standard output and standard error on one pipe, so that the listening
// line and the refusals are read the same way.
Child Launch(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kBinary.c_str(), argv.data());
    // Reached only if execv fails. _exit leaves without running the test process's exit handlers
    // or flushing its copied buffers.
    _exit(127);
  }
  // While the parent held a write end, reading would never reach the end of the output.
  close(fds[1]);
  return Child{pid, fdopen(fds[0], "r")};
}

// A child killed by a signal gives -1, so the 0 expected after SIGTERM means that the simulator
// caught it and exited by itself.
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
  ASSERT_GT(child.pid, 0);
  char line[512] = {};
  // Blocks until the simulator has printed its line, so the link can be opened without a delay or
  // retries.
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  EXPECT_EQ(std::string(line).rfind("qmx-sim: listening on " + dir.File("COM3") + " (", 0), 0u)
      << line;
  {
    simtest::HostLine host(dir.File("COM3"));
    ASSERT_TRUE(host.ok());
    // Four header bytes, four of time and two of checksum.
    EXPECT_EQ(host.Exchange({0xF7, 0x64, 0x0B, 0x00}).size(), 10u);
  }
  kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid), 0);
  fclose(child.out);
  EXPECT_EQ(access(dir.File("COM3").c_str(), F_OK), -1);  // link removed
}

// The next line the simulator prints, without the line end ("" at its end).
std::string NextLine(FILE* out) {
  char line[512] = {};
  if (!std::fgets(line, sizeof line, out)) return "";
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(SimProcess, AdapterOptions) {
  if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "qmx-sim not built";
  qmxtest::TempDir dir;
  // The last number of the dropout is the port on which the adapter returns.
  Child child = Launch({"--com-dir", dir.path(), "--port", "3", "--echo", "--usb-latency", "20",
                        "--usb-chunk", "5", "--dropout", "1500:300:6"});
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(NextLine(child.out).rfind("qmx-sim: listening on " + dir.File("COM3") + " (", 0), 0u);
  {
    simtest::HostLine host(dir.File("COM3"));
    ASSERT_TRUE(host.ok());
    qmxsim::Bytes request{0xF7, 0x64, 0x0B, 0x00};
    qmxsim::AppendCrc(request);
    ASSERT_TRUE(host.WriteRaw(request));
    std::vector<simtest::HostLine::Read> reads;
    // The echo puts the 6 request bytes in front of the 10 of the answer, 16 in all.
    qmxsim::Bytes got = host.Collect(request.size() + 10, 2000, &reads);
    ASSERT_EQ(got.size(), request.size() + 10);
    EXPECT_EQ(qmxsim::Bytes(got.begin(), got.begin() + 6), request);  // the echo first
    EXPECT_TRUE(qmxsim::CrcValid(qmxsim::Bytes(got.begin() + 6, got.end())));
    std::size_t sum = 0;
    // One read may gather several chunks, so the running total is checked and not each size. The
    // final read is left out because 16 is no multiple of 5.
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
      sum += reads[i].bytes;
      EXPECT_EQ(sum % 5, 0u);
    }
    EXPECT_GE(reads.back().atMs, 20 * 0.9);  // 16 bytes: the last 5-byte chunk is not full
  }
  // The adapter goes away, and comes back as COM6.
  EXPECT_EQ(NextLine(child.out), "qmx-sim: line down");
  EXPECT_EQ(NextLine(child.out).rfind("qmx-sim: listening on " + dir.File("COM6") + " (", 0), 0u);
  EXPECT_EQ(access(dir.File("COM3").c_str(), F_OK), -1);
  {
    simtest::HostLine host(dir.File("COM6"));
    ASSERT_TRUE(host.ok());
    qmxsim::Bytes request{0xF7, 0x64, 0x0B, 0x00};
    qmxsim::AppendCrc(request);
    ASSERT_TRUE(host.WriteRaw(request));
    EXPECT_EQ(host.Collect(request.size() + 10, 2000).size(), request.size() + 10);
  }
  kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid), 0);
  fclose(child.out);
}

TEST(SimProcess, RefusesABadDropout) {
  if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "qmx-sim not built";
  qmxtest::TempDir dir;
  // In turn: not a number, fields missing, a zero second field, a port above 255, and trailing
  // text after the port.
  for (const char* bad : {"soon", "100", "100:0", "100:50:300", "100:50:6x"}) {
    SCOPED_TRACE(bad);
    Child child = Launch({"--com-dir", dir.path(), "--dropout", bad});
    EXPECT_NE(NextLine(child.out).find("dropout"), std::string::npos);
    EXPECT_EQ(WaitExit(child.pid), 2);
    fclose(child.out);
  }
}

TEST(SimProcess, RefusesABadScenario) {
  if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "qmx-sim not built";
  qmxtest::TempDir dir;
  qmxtest::WriteWholeFile(dir.File("bad.json"), R"({"variables": [{"id": 1, "type": "Int7"}]})");
  Child child = Launch({"--com-dir", dir.path(), "--scenario", dir.File("bad.json")});
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
  EXPECT_NE(std::string(line).find("unknown type"), std::string::npos) << line;
  // As with a bad dropout, the exit status is 2, which keeps a refusal apart from the 127 of a
  // failed launch.
  EXPECT_EQ(WaitExit(child.pid), 2);
  fclose(child.out);
}

}  // namespace
