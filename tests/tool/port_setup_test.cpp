// Port names, the private COM folder, device checks and the statistics text.
#include "wire/port_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_dirs.h"

namespace qmxcli {
namespace {

// Follows a port from the name a user types to a device, or to the reason it cannot be used.
// PlanPort turns name, rate and address into a spec and, for a path, the device behind it;
// PrivateComFolder links that device as COM1 in a folder named by QMX_COM_DIR, and PortProblem
// reports what stands in the way. The environment variables are shared by the whole process, so
// tests that set them clear them again. The last test, on the statistics text, is independent of
// ports.
TEST(PortSetup, NamesUsersGive) {
  struct Case {
    const char* port;
    std::optional<unsigned> baud;
    std::optional<unsigned> address;
    const char* spec;
    const char* device;  // the device path named, "" for a COM name
    // Set where the name asks for a framing other than 8E1: N,8,2 is accepted, but the spec still
    // says E,8,1.
    bool warns;
  };
  // A rate missing from both name and option becomes 115200, and a path goes into the spec as COM1
  // while devicePath keeps it as typed.
  const Case cases[] = {
      {"COM3:115200", {}, {}, "COM3:115200,E,8,1", "", false},
      {"com3", {}, {}, "COM3:115200,E,8,1", "", false},
      {"COM3", 9600u, {}, "COM3:9600,E,8,1", "", false},
      {"COM12:19200,E,8,1@5", {}, {}, "COM12:19200,E,8,1@5", "", false},
      {"COM1:9600,N,8,2", {}, {}, "COM1:9600,E,8,1", "", true},
      {"COM1:9600", {}, 17u, "COM1:9600,E,8,1@17", "", false},
      {"/dev/ttyUSB0:19200", {}, {}, "COM1:19200,E,8,1", "/dev/ttyUSB0", false},
      {"/dev/ttyUSB0", 19200u, {}, "COM1:19200,E,8,1", "/dev/ttyUSB0", false},
      {"/dev/ttyUSB0:19200,O,7,1@3", {}, {}, "COM1:19200,E,8,1@3", "/dev/ttyUSB0", true},
      {"./ttyV0", {}, {}, "COM1:115200,E,8,1", "./ttyV0", false},
  };
  for (const Case& c : cases) {
    PortPlan plan = PlanPort(c.port, c.baud, c.address);
    EXPECT_EQ(plan.spec, c.spec) << c.port;
    EXPECT_EQ(plan.devicePath, c.device) << c.port;
    EXPECT_EQ(!plan.warnings.empty(), c.warns) << c.port;
    if (c.warns) {
      EXPECT_NE(plan.warnings[0].find("8E1"), std::string::npos);
    }
  }
}

TEST(PortSetup, RefusesMalformedNames) {
  struct Case {
    const char* port;
    std::optional<unsigned> baud;
    std::optional<unsigned> address;
    const char* error;
  };
  // A rate or address given twice is refused when the two differ, such as 9600 in the name against
  // --baud 19200, rather than one silently winning.
  const Case cases[] = {
      {"", {}, {}, "empty"},
      {"ttyUSB0", {}, {}, "names no port"},
      {"COM0:9600", {}, {}, "names no port"},
      {"COMx:9600", {}, {}, "names no port"},
      {"COM3:fast", {}, {}, "baud rate \"fast\""},
      {"COM3:", {}, {}, "baud rate"},
      {"COM3:9600", 19200u, {}, "--baud 19200"},
      {"COM3:9600@300", {}, {}, "address \"300\""},
      {"COM3:9600@x", {}, {}, "address \"x\""},
      {"COM3:9600@5", {}, 6u, "--address 6"},
      {"COM3", {}, 0u, "1..247"},
  };
  for (const Case& c : cases) {
    try {
      PlanPort(c.port, c.baud, c.address);
      ADD_FAILURE() << c.port << " was accepted";
    } catch (const PortError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
          << c.port << ": " << error.what();
    }
  }
}

TEST(PortSetup, PrivateFolderLinksTheDeviceForThisRunOnly) {
  qmxtest::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string folder;
  {
    // The inner scope ends the folder's life before the check below that it is gone; the path is
    // kept outside for that.
    PrivateComFolder com;
    com.Prepare(PlanPort("/dev/ttyUSB7:19200"));
    folder = com.folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(std::getenv("QMX_COM_DIR"), folder);
    char target[256] = {};
    // readlink adds no terminator: the zeroed buffer and the byte held back supply it. The link is
    // read, not followed, so ttyUSB7 need not exist.
    ASSERT_GT(::readlink((folder + "/COM1").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/ttyUSB7");
    EXPECT_EQ(ComDevicePath(4), folder + "/COM4");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << "the folder is this user's alone";
  }
  struct stat info {};
  EXPECT_NE(::lstat(folder.c_str(), &info), 0) << "removed at the end";
  ::unsetenv("QMX_COM_DIR");
  // Without the folder, COM numbers count from 1 and ttyS numbers from 0, so COM3 is ttyS2.
  EXPECT_EQ(ComDevicePath(3), "/dev/ttyS2");
  ::unsetenv("TMPDIR");
}

TEST(PortSetup, SaysWhyADeviceCannotBeUsed) {
  qmxtest::TempDir dir;
  std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);

  auto problem = [](const std::string& path) { return PortProblem(PlanPort(path + ":9600")); };
  EXPECT_EQ(problem(dir.path() + "/missing"), "no such device");
  EXPECT_EQ(problem(file), "not a serial device");
  EXPECT_EQ(problem("/dev/null"), "not a serial device");
  EXPECT_EQ(problem(name), "");

  // Held the way the library holds an open port.
  int holder = ::open(name, O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open of the device, so a second open conflicts with it even within
  // one process, and closing the only descriptor frees it.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(problem(name).rfind("in use by", 0), 0u) << problem(name);
  ::close(holder);
  EXPECT_EQ(problem(name), "");

  // With a COM name the device comes from QMX_COM_DIR.
  ::setenv("QMX_COM_DIR", dir.path().c_str(), 1);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/COM2").c_str()), 0);
  EXPECT_EQ(PortProblem(PlanPort("COM2:9600")), "not a serial device");
  EXPECT_EQ(OpenFailureReason(PlanPort("COM3:9600")), dir.path() + "/COM3: no such device");
  ::unsetenv("QMX_COM_DIR");
  ::close(slave);
  ::close(master);
}

// A device of group dialout seen by a user outside that group. Needs the
// superuser, to hand the device to the group and to become another user.
TEST(PortSetup, PermissionDeniedNamesTheGroupToJoin) {
  const group* dialout = ::getgrnam("dialout");
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !dialout || !nobody) GTEST_SKIP() << "needs root, dialout and nobody";
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ASSERT_EQ(::chown(name, 0, dialout->gr_gid), 0);
  ASSERT_EQ(::chmod(name, 0660), 0);
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  // Giving up root cannot be undone, so a child does it and sends its answer back through the
  // pipe.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    // Groups go first, while the process is still root; after setuid it may no longer change them.
    // Supplementary groups are dropped because an inherited dialout would let the child in.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      ::_exit(3);
    }
    std::string problem = PortProblem(PlanPort(std::string(name) + ":9600"));
    (void)!::write(answer[1], problem.data(), problem.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string problem;
  char buffer[512];
  // Ends at end of file, which comes only once both write ends are closed: the parent's above and
  // the child's at exit.
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;)
    problem.append(buffer, got);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(problem.rfind("permission denied", 0), 0u) << problem;
  EXPECT_NE(problem.find("group dialout"), std::string::npos) << problem;
  EXPECT_NE(problem.find("usermod -aG dialout"), std::string::npos) << problem;
  ::close(slave);
  ::close(master);
}

TEST(PortSetup, StatisticsTextParsesByKey) {
  LinkStatistics s = ParseLinkStatistics(
      "exchanges=12;attempts=15;answers=10;timeouts=3;crc_errors=1;wrong_address=0;"
      "discarded=2;echoes=0;exceptions=2;exception_2=1;exception_11=1;reopen_attempts=0;"
      "reopens=0;rtt_p50_us=1900;rtt_p90_us=2500;rtt_max_us=9000;future_key=7;broken;=3");
  EXPECT_EQ(s.Get("exchanges"), 12);
  // 15 attempts for 12 exchanges leave 3 retries.
  EXPECT_EQ(s.retries(), 3);
  EXPECT_EQ(s.Get("rtt_max_us"), 9000);
  EXPECT_EQ(s.Get("future_key"), 7);
  // An entry without an equals sign is skipped and does not spoil the others.
  EXPECT_FALSE(s.Has("broken"));
  EXPECT_EQ(s.Get("missing"), 0);
  // Only the numbered keys land here, by exception code; the total exceptions=2 stays out.
  EXPECT_EQ(s.exceptions, (std::map<int, long long>{{2, 1}, {11, 1}}));
  EXPECT_EQ(LinkStatisticsSummary(s),
            "12 exchanges, 3 retries, 3 time-outs, 1 checksum errors, 2 exceptions, "
            "rtt p50 1.9 ms");
  EXPECT_TRUE(ParseLinkStatistics("").values.empty());
}

}  // namespace
}  // namespace qmxcli
