// A standard Modbus RTU slave that is not ours (python3-pymodbus) answers the
// library's identification and scan; requests it does not know end cleanly.
// socat links two pseudo-terminals: COM<n> for the library, one for pymodbus.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/report.h"
#include "core/state.h"
#include "link/transact.h"
#include "qmxlib.h"
#include "test_dirs.h"
#include "wait_for.h"

// Drives the library against a pymodbus slave running as a separate process. The fixture points
// the library's settings at temporary directories, starts socat to join two pseudo-terminals, and
// starts the server on the far one once both links exist. Each test then calls WaitForServer,
// which opens COM2 and repeats the identification request until it is answered, leaving the text
// in text_ for the test to compare. Teardown shuts the library down before ending the processes
// beneath it.
extern char** environ;

namespace {

// A child process, ended with SIGTERM when the object goes.
class Child {
 public:
  // argv is taken by value because args only points into its strings, which must live until
  // posix_spawn returns. There is no PATH search, so argv[0] has to be a full path.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    // After a failed spawn pid_ is -1, and kill would then signal every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so it has let go of its terminal before the destructor returns.
    waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool Exists(const std::string& path) {
  // stat follows symbolic links, so a dangling link does not count as present.
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
  return qmxtest::WaitFor(condition, timeoutMs, 20);
}

constexpr const char* kExpectedText =
    "0x00;Pymodbus Peer|0x01;PM|0x02;3.0.0|0x03;http://example.invalid/peer|"
    "0x04;Standard slave|0x05;RTU|0x06;identification test";

class PymodbusPeer : public testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs_.path().c_str());
    QMX_SetIniVar("Temp Directory", logs_.File("temp").c_str());
    QMX_SetIniVar("Poll Period", "0");
    // pymodbus answers only after its own inter-frame silence.
    QMX_SetIniVar("Max Response Timeout", "500");
    const std::string line = com_.File("COM2");
    const std::string peer = com_.File("peer");
    // raw and echo=0 stop the terminals from altering bytes or sending a frame back to its writer.
    socat_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/socat", "pty,raw,echo=0,link=" + line, "pty,raw,echo=0,link=" + peer});
    ASSERT_TRUE(socat_->ok());
    ASSERT_TRUE(WaitFor([&] { return Exists(line) && Exists(peer); }, 5000));
    server_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QMX_SOURCE_DIR) + "/tests/peers/pymodbus_id_server.py",
        peer});
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    QMX_Terminate();
    server_.reset();
    socat_.reset();
  }

  // The server takes a moment to import pymodbus and open its line.
  bool WaitForServer() {
    if (QMX_Open("COM2:115200,E,8,1") != 1) return false;
    const bool up = WaitFor([&] { return QMX_ReadDeviceId(text_) == 1; }, 15000);
    return up;
  }

  qmxtest::ComDir com_;
  qmxtest::TempDir logs_;
  std::unique_ptr<Child> socat_;
  std::unique_ptr<Child> server_;
  char text_[4096] = {};
};

TEST_F(PymodbusPeer, ReadDeviceIdGivesTheStandardObjects) {
  ASSERT_TRUE(WaitForServer());
  EXPECT_STREQ(text_, kExpectedText);
  // With no null left in the buffer, the comparison below also proves that the call writes the
  // terminator.
  std::fill(std::begin(text_), std::end(text_), '#');
  EXPECT_EQ(QMX_ReadDeviceId(text_), 1);
  EXPECT_STREQ(text_, kExpectedText);
  std::uint16_t status = 1;
  QMX_GetLastError(&status);
  EXPECT_EQ(status, 0);
}

TEST_F(PymodbusPeer, AutoScanFindsItOnCom2) {
  ASSERT_TRUE(WaitForServer());
  std::uint16_t port = 0;
  std::uint32_t baud = 0;
  EXPECT_EQ(QMX_AutoScan(text_, &port, &baud), 1);
  EXPECT_EQ(port, 2);
  EXPECT_EQ(baud, 115200u) << "the linked terminals pass every rate, so the first one answers";
  EXPECT_STREQ(text_, kExpectedText);
  EXPECT_EQ(qmx::Library().currentPort, 2);
}

TEST_F(PymodbusPeer, DeviceSpecificRequestEndsAsNoAnswerOrException) {
  ASSERT_TRUE(WaitForServer());
  char value[256] = {};
  EXPECT_EQ(QMX_ReadValue(0x1234, nullptr, value), 0);
  const std::uint16_t status = qmx::LastStatus();
  // Any status from 0x8000 to 0x80FF passes: 0x8001 & 0xFF00 is 0x8000, for example.
  EXPECT_TRUE(status == 0x80FF || (status & 0xFF00) == 0x8000) << std::hex << status;
  // The slave still answers afterwards.
  EXPECT_EQ(QMX_ReadDeviceId(text_), 1);
  EXPECT_STREQ(text_, kExpectedText);
}

}  // namespace
