// qmx end to end as a service engineer uses it on a real line: naming the
// port, refusing bad input before anything is sent, the decoded trace, the
// link statistics, watch, record and export to CSV, and the conventions.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli_fixture.h"

namespace qmxtest {
namespace {

using nlohmann::json;

// A plain, case-sensitive search; an empty part counts as found.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Uses lstat, which looks at the link itself and does not follow it, so a COM link counts as
// present even when the terminal behind it is gone. That is what the test for removed links needs.
bool FileExistsAt(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Counts hidden files and subfolders as well, but does not look into subfolders. A folder that
// cannot be opened gives 0, like an empty one.
std::size_t EntriesIn(const std::string& folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Blank lines are kept, but the newline at the end of the text adds no entry: "a\n\nb\n" gives
// three lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// qmx sim serving COM<port> in a folder of its own, as another process.
class ExternalSim {
 public:
  // The constructor returns once the simulator reports that it is listening, or the wait for it
  // has failed. An ASSERT cannot be used in a constructor, so the outcome is kept in ok_ and each
  // test asserts ok() before it uses the port.
  explicit ExternalSim(unsigned port = 3, const std::vector<std::string>& extra = {})
      : process_(Args(port, extra)) {
    ok_ = process_.WaitForOutput("listening on");
    link_ = com_.File("COM" + std::to_string(port));
  }
  // Ends the simulator even when a failed ASSERT leaves the test early.
  ~ExternalSim() { Stop(); }
  bool ok() const { return ok_; }
  const std::string& dir() const { return com_.path(); }
  const std::string& link() const { return link_; }
  // The terminal behind the link.
  std::string device() const {
    char target[PATH_MAX] = {};
    // Follows the link to the path of the terminal itself; an empty text means that the link could
    // not be resolved.
    return ::realpath(link_.c_str(), target) ? target : "";
  }
  std::map<std::string, std::string> env() const { return {{"QMX_COM_DIR", com_.path()}}; }
  QmxResult Stop() {
    // A second call returns an empty result and sends no signal. The destructor depends on this
    // when a test has already stopped the simulator itself.
    if (stopped_) return {};
    stopped_ = true;
    // The signal has to come first: the simulator has no time limit, and Wait alone would not end
    // it.
    process_.Signal(SIGINT);
    return process_.Wait();
  }

 private:
  // Called while process_ is being built, so it may use com_ but no member declared after
  // process_.
  std::vector<std::string> Args(unsigned port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"sim", "--com-dir", com_.path(), "--port",
                                     std::to_string(port)};
    // The extra options go in front of the word sim, as global options: port 4 with --baud 38400
    // gives --baud 38400 sim --com-dir, the folder, --port 4.
    args.insert(args.begin(), extra.begin(), extra.end());
    return args;
  }
  TempDir com_;  // before the process, which is started in its folder
  BackgroundQmx process_;
  std::string link_;
  bool ok_ = false;
  bool stopped_ = false;
};

TEST_F(QmxCli, WithoutAPortNothingRunsAndTheSimulatorIsAlwaysNamed) {
  // No --port, no QMX_PORT, no --sim: exit 2 and how to name a port; the
  // write never reaches any controller.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "0x1104", "UInt16", "301"}, {"id"}, {"read", "0x1104"}}) {
    // QmxReal adds the folders but no --sim, so these arguments name no port at all.
    QmxResult result = QmxReal(args);
    EXPECT_EQ(result.exitCode, 2) << Describe(result);
    EXPECT_TRUE(Has(result.err, "no port named")) << result.err;
    EXPECT_TRUE(Has(result.err, "--port")) << result.err;
    EXPECT_TRUE(Has(result.err, "QMX_PORT")) << result.err;
    EXPECT_TRUE(Has(result.err, "--sim")) << result.err;
    // The explanation belongs on stderr; a script that reads stdout must not take it for a result.
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // --sim and --port contradict each other, so naming both is a usage error and neither one wins.
  QmxResult both = QmxReal({"--sim", "--port", "COM1:115200", "id"});
  EXPECT_EQ(both.exitCode, 2) << Describe(both);

  // The simulator says so once, in text and in JSON.
  QmxResult sim = Qmx({"id"});
  ASSERT_EQ(sim.exitCode, 0) << Describe(sim);
  std::size_t first = sim.err.find("(simulated controller)");
  EXPECT_NE(first, std::string::npos) << sim.err;
  // Starts one character past the first hit, so a second mark would be found. If there was no
  // first hit, npos + 1 is 0 and this merely repeats the first search.
  EXPECT_EQ(sim.err.find("(simulated controller)", first + 1), std::string::npos) << sim.err;
  EXPECT_EQ(LastJson(Qmx({"--json", "id"}))["simulated"], true);

  // A real port (another process) from QMX_PORT: not marked.
  ExternalSim external;
  ASSERT_TRUE(external.ok());
  std::map<std::string, std::string> env = external.env();
  // The same folder as in external.env(), with the port now named by the environment instead of an
  // option.
  env["QMX_PORT"] = "COM3:115200";
  QmxResult real = QmxReal({"--json", "id"}, env);
  ASSERT_EQ(real.exitCode, 0) << Describe(real);
  EXPECT_FALSE(LastJson(real).contains("simulated")) << real.out;
  EXPECT_FALSE(Has(real.err, "simulated")) << real.err;
}

TEST_F(QmxCli, ScanSearchesTheRealPortsNotTheSimulator) {
  // Only the named COM folder is scanned: an empty one finds nothing.
  TempDir empty;
  QmxResult none = QmxReal({"scan"}, {{"QMX_COM_DIR", empty.path()}});
  EXPECT_EQ(none.exitCode, 1) << Describe(none);
  EXPECT_FALSE(Has(none.out, "found")) << none.out;

  // Port 2 on purpose: a scan of the built-in simulator reports port 1, so the number 2 below
  // shows that the external one was found.
  ExternalSim external(2);
  ASSERT_TRUE(external.ok());
  QmxResult found = QmxReal({"--json", "scan"}, external.env());
  ASSERT_EQ(found.exitCode, 0) << Describe(found);
  EXPECT_EQ(LastJson(found)["port"], 2) << found.out;
  EXPECT_FALSE(LastJson(found).contains("simulated"));
}

TEST_F(QmxCli, DevicePathsOpenThroughAPrivateComFolder) {
  ExternalSim external;
  ASSERT_TRUE(external.ok());
  // The terminal's own path, which carries no COM number. The environment below names no COM
  // folder either, so qmx has to get from the bare path to a port without help.
  std::string device = external.device();
  ASSERT_FALSE(device.empty());
  TempDir tmp;
  // TMPDIR leads the private folders of these runs into a folder that is otherwise empty, so that
  // leftovers can be counted after the loop.
  const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path()}};
  // The baud rate can be part of the port or come from --baud, and the address can be left out,
  // come from --address or follow the @. The last form uses the link instead of the terminal
  // behind it.
  const std::vector<std::vector<std::string>> forms = {
      {"--port", device + ":115200"},
      {"--port", device, "--baud", "115200"},
      {"--port", device + ":115200", "--address", "247"},
      {"--port", external.link() + ":115200,E,8,1@247"},
  };
  for (const auto& form : forms) {
    std::vector<std::string> args = form;
    args.push_back("id");
    QmxResult result = QmxReal(args, env);
    EXPECT_EQ(result.exitCode, 0) << form[1] << Describe(result);
    EXPECT_TRUE(Has(result.out, "QMX-200")) << result.out;
  }
  // Each run's private folder is gone after it.
  EXPECT_EQ(EntriesIn(tmp.path()), 0u);

  // Another framing is warned about, and the line still runs 8E1.
  QmxResult framing = QmxReal({"--port", device + ":115200,N,8,2", "id"}, env);
  EXPECT_EQ(framing.exitCode, 0) << Describe(framing);
  EXPECT_TRUE(Has(framing.err, "always runs 8E1")) << framing.err;
}

TEST_F(QmxCli, APortThatCannotBeOpenedSaysWhy) {
  ExternalSim external;
  ASSERT_TRUE(external.ok());
  std::string plain = dir_.File("plain-file");
  WriteWholeFile(plain, "not a port");
  // Held the way the library holds a port it has open.
  int holder = ::open(external.device().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // LOCK_NB makes this fail at once instead of hanging if another process holds the lock. The lock
  // belongs to this open file, so a process that opens the same terminal for itself runs into it.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* reason;
  };
  // The exit status separates two kinds of failure: 1 for a port that is named properly but cannot
  // be opened, 2 for a text that names no valid port, baud rate or address.
  const Case cases[] = {
      {{"--port", dir_.File("ttyUSB9") + ":19200"}, 1, "no such device"},
      {{"--port", plain + ":19200"}, 1, "not a serial device"},
      {{"--port", "/dev/null:19200"}, 1, "not a serial device"},
      {{"--port", external.device() + ":115200"}, 1, "in use by"},
      {{"--port", "COM7:115200"}, 1, "COM7: no such device"},
      {{"--port", "ttyUSB0:19200"}, 2, "names no port"},
      {{"--port", "COM3:fast"}, 2, "baud rate"},
      {{"--port", "COM3:9600@300"}, 2, "address"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("id");
    // The environment names the external simulator's folder, which serves COM3, so COM7 is looked
    // up there and not among the ports of the machine.
    QmxResult result = QmxReal(args, external.env());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1] << Describe(result);
    EXPECT_TRUE(Has(result.err, c.reason)) << c.args[1] << ": " << result.err;
    // The message already gives the reason, so it must not send the reader on to the log.
    EXPECT_FALSE(Has(result.err, "qmx log")) << result.err;
  }
  // The holder named is the process that locked the port (this test), not the
  // simulator that holds the other side of the pseudo-terminal open.
  QmxResult held = QmxReal({"--port", external.device() + ":115200", "id"}, external.env());
  // The number has to be this test's own process id, which a message that merely says the port is
  // busy would not contain.
  EXPECT_TRUE(Has(held.err, "in use by process " + std::to_string(::getpid()) + " (")) << held.err;
  EXPECT_FALSE(Has(held.err, "qmx-sim")) << held.err;
  ::close(holder);
}

TEST_F(QmxCli, RefusedValuesAreUsageErrorsAndNothingIsSent) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Integer cases lie just outside the range or well beyond it, such as -1 and 70000 for 0..65535;
  // 1e39 is above the largest Float32, about 3.4e38. In the first write-list the second item is at
  // fault, and the sound first one must not go out either. For dates, 2023 is no leap year, so
  // February ends at 28.
  const Case cases[] = {
      {{"write", "0x1102", "UInt8", "300"}, "\"300\" is out of range for UInt8 (0..255)"},
      {{"write", "0x1101", "Int8", "200"}, "\"200\" is out of range for Int8 (-128..127)"},
      {{"write", "0x1104", "UInt16", "70000"}, "out of range for UInt16 (0..65535)"},
      {{"write", "0x1104", "UInt16", "-1"}, "\"-1\" is out of range for UInt16"},
      {{"write", "0x1104", "UInt16", "12abc"}, "\"12abc\" is not a whole number for UInt16"},
      {{"write", "0x1104", "UInt16", "abc"}, "\"abc\" is not a whole number"},
      {{"write", "0x1100", "Bool", "yes"}, "true, false, 1, 0, on, off"},
      {{"write", "0x110B", "Binary", "ABC"}, "odd number of digits"},
      {{"write", "0x1107", "Float32", "1e39"}, "out of range for Float32"},
      // NaN and the infinities are Float32 values ("nan", "inf", "-inf"); other words are not.
      {{"write", "0x1107", "Float32", "nanx"}, "not a decimal number for Float32"},
      {{"write", "0x1107", "Float32", "infinity"}, "not a decimal number for Float32"},
      {{"write", "0x1104", "UInt16", "nan"}, "not a whole number for UInt16"},
      {{"write-list", "0x1104;5;17|0x1102;3;256"}, "item 2 (0x1102)"},
      {{"write-list", "0x1104;5"}, "is not id;type;value"},
      {{"exec", "0x3000", "one"}, "stage"},
      {{"clock", "--set", "2024-13-01 00:00:00"}, "month 13 is not in 1..12"},
      {{"clock", "--set", "2023-02-29 00:00:00"}, "day 29 is not in 1..28"},
      {{"clock", "--set", "2024-04-31 12:00:00"}, "day 31 is not in 1..30"},
      {{"clock", "--set", "2024-01-01 24:00:00"}, "hour 24"},
      {{"clock", "--set", "2024-01-01 12:60:00"}, "minute 60"},
      {{"clock", "--set", "2024-01-01 12:00:61"}, "second 61"},
      {{"--set", "Poll Period=fast", "id"}, "Poll Period takes a number"},
      {{"--set", "Pol Period=5", "id"}, "unknown setting \"Pol Period\""},
      {{"eval", "V0x1104>5"}, "ids in expressions are decimal: write V4356"},
  };
  for (const Case& c : cases) {
    // With -v the sent frames would appear on stderr as tx lines. Without it, the check below that
    // no frame went out would prove nothing.
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    QmxResult result = Qmx(args);
    EXPECT_EQ(result.exitCode, 2) << Describe(result);
    EXPECT_TRUE(Has(result.err, c.error)) << c.args[0] << ": " << result.err;
    EXPECT_FALSE(Has(result.err, " tx ")) << "a frame went out: " << result.err;
  }
  // A value in range goes out exactly: the largest UInt32.
  QmxResult big = Qmx({"--json", "write", "0x1106", "UInt32", "4294967295"});
  ASSERT_EQ(big.exitCode, 0) << Describe(big);
  // 4294967295 is 2 to the power of 32, minus 1. It does not fit a signed 32-bit int, so the value
  // is compared as a long long.
  EXPECT_EQ(LastJson(big)["value"], 4294967295LL);
}

TEST_F(QmxCli, EvalRefusesBlanksAndTestsInScripts) {
  // A blank would end the expression inside the library: the rest would be
  // ignored and a test could pass on a different condition. 0x1104 holds 300.
  for (const char* blanked : {"V4356>5 && V4353>3", "V4356 > 400", "V4356\t>400"}) {
    // Each text runs with and without --test. With --test, 1 means that the condition is false, so
    // the 2 expected here lets a script tell a refused expression from a false one.
    for (bool test : {false, true}) {
      std::vector<std::string> args = {"eval"};
      if (test) args.push_back("--test");
      args.push_back(blanked);
      QmxResult cut = Qmx(args);
      EXPECT_EQ(cut.exitCode, 2) << blanked << Describe(cut);
      EXPECT_TRUE(Has(cut.err, "expressions have no blanks")) << cut.err;
    }
  }
  QmxResult cut = Qmx({"eval", "V4356 > 400"});
  // The message shows both what the cut expression would have been and the same expression without
  // blanks, ready to copy.
  EXPECT_TRUE(Has(cut.err, "would evaluate only \"V4356\"")) << cut.err;
  EXPECT_TRUE(Has(cut.err, "\"V4356>400\"")) << cut.err;
  // 0x1104 holds 300.
  struct Case {
    const char* expression;
    int exitCode;
  };
  // With 300 in 0x1104, V4356>5 is true and gives 0, and V4356<5 is false and gives 1.
  for (const Case& c : {Case{"V4356>5", 0}, Case{"V4356<5", 1}}) {
    QmxResult result = Qmx({"eval", "--test", c.expression});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.expression << Describe(result);
  }
  QmxResult help = RunQmx({"eval", "--help"});
  EXPECT_TRUE(Has(help.out, "decimal")) << help.out;
}

TEST_F(QmxCli, FlashChecksTheSRecordsBeforeSending) {
  // S1 records: count, address, data, checksum (ones' complement of the sum).
  const std::string good =
      "S00600004844521B\n"
      "S1130000000102030405060708090A0B0C0D0E0F74\n"
      "S9030000FC\n";
  struct Case {
    std::string text;
    const char* problem;
  };
  // The library's own reading, the one the download uses: every kind of
  // damage it refuses is refused here before anything is connected.
  const Case damaged[] = {
      {"S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F75\nS9030000FC\n",
       "damaged.s19 line 2: checksum mismatch"},
      {"S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F\n",
       "damaged.s19 line 2: byte count does not match the line"},
      {"S00600004844521B\n\nS9030000FC\nhello\n", "damaged.s19 line 4: not an S-record line"},
      {"S00600004844521B\nS11300000001020304050607080G0A0B0C0D0E0F74\n",
       "damaged.s19 line 2: not a hex digit"},
      {"S00600004844521B\nS6030000FC\n", "damaged.s19 line 2: S6 record"},
      {"S00600004844521B\nS1" + std::string(200, '0') + "\n", "damaged.s19 line 2: line too long"},
      // An address below the end of the previous record, and a jump of 64 KiB.
      {"S1050010AABB85\nS1050000CCDD51\n",
       "damaged.s19 line 2: address below the end of the previous record"},
      {"S2060000000102F6\nS2060100020304EF\n",
       "damaged.s19 line 2: address 64 KiB or more above the previous record"},
      {"S00600004844521B\nS9030000FC\n", "damaged.s19: no data records"},
  };
  // The two address cases have valid checksums, so the address alone is at fault. S105 at 0010
  // holds two bytes and ends at 0012, and the next record starts at 0000. In the S2 pair the first
  // record ends at 000002 and the second starts at 010002, exactly 64 KiB higher.
  for (const Case& c : damaged) {
    // One file is overwritten for each case; its name is fixed because the expected messages quote
    // it.
    std::string path = dir_.File("damaged.s19");
    WriteWholeFile(path, c.text);
    // As with the refused values, -v is what makes the search for tx below meaningful.
    QmxResult result = Qmx({"-v", "flash", path, "--select", "0"});
    EXPECT_EQ(result.exitCode, 2) << Describe(result);
    EXPECT_TRUE(Has(result.err, c.problem)) << result.err;
    EXPECT_TRUE(Has(result.err, "nothing was sent")) << result.err;
    EXPECT_FALSE(Has(result.err, " tx ")) << result.err;
  }
  // A selection the library does not know, or a file of the wrong kind for
  // it, is a usage error too.
  std::string sound = dir_.File("sound.s19");
  // This file passes the checks above, so the selection has to be what is refused.
  WriteWholeFile(sound, good);
  for (const char* selection : {"9", "3"}) {
    QmxResult wrong = Qmx({"flash", sound, "--select", selection});
    EXPECT_EQ(wrong.exitCode, 2) << selection << Describe(wrong);
  }
  // A file named without a folder is found in the current one.
  char cwd[PATH_MAX] = {};
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The bare name has to be found in the current folder, so this file cannot go into the test's
  // own. The process id keeps test processes that run side by side from using the same name.
  std::string name = "qmx-test-" + std::to_string(::getpid()) + ".s19";
  WriteWholeFile(std::string(cwd) + "/" + name, good);
  // The result is asserted after the file has been removed, because a failed ASSERT leaves the
  // test at once and would leave the file behind.
  QmxResult sent = Qmx({"--json", "flash", name, "--select", "0"});
  ::unlink((std::string(cwd) + "/" + name).c_str());
  ASSERT_EQ(sent.exitCode, 0) << Describe(sent);
  EXPECT_TRUE(LastJson(sent).contains("received")) << sent.out;
}

TEST_F(QmxCli, TraceShowsReadsWritesExceptionsAndTimeouts) {
  QmxResult read = Qmx({"-v", "read", "0x1104"});
  ASSERT_EQ(read.exitCode, 0) << Describe(read);
  EXPECT_TRUE(Has(read.err, "tx 0x4101 read 0x1104")) << read.err;
  EXPECT_TRUE(Has(read.err, "rx 0x4101 0x1104 UInt16 300 (")) << read.err;

  // --trace gives the same decoded lines as the -v used above; here they show a write, whose
  // answer carries just ok.
  QmxResult write = Qmx({"--trace", "write", "0x1104", "UInt16", "301"});
  ASSERT_EQ(write.exitCode, 0) << Describe(write);
  EXPECT_TRUE(Has(write.err, "tx 0x4201 write 0x1104 UInt16 301")) << write.err;
  EXPECT_TRUE(Has(write.err, "rx 0x4201 ok")) << write.err;

  QmxResult exception = Qmx({"-v", "read", "0x9999"});
  EXPECT_EQ(exception.exitCode, 1);
  EXPECT_TRUE(Has(exception.err, "rx 0x4101 exception 2, illegal data address (0x8002)"))
      << exception.err;

  // The first answer is lost: a time-out, then the retry brings the value.
  std::string lossy = Scenario(
      "lossy.json",
      {{"faults",
        {{"rules", {{{"action", "noAnswer"}, {"requestCode", "0x4101"}, {"count", 1}}}}}}});
  QmxResult retried =
      Qmx({"--scenario", lossy, "--set", "Max Response Timeout=50", "-v", "read", "0x1104"});
  ASSERT_EQ(retried.exitCode, 0) << Describe(retried);
  // Other messages share stderr with the trace, so the frame lines are picked out before their
  // order is checked.
  std::vector<std::string> frames;
  for (const std::string& line : Lines(retried.err)) {
    if (Has(line, " tx ") || Has(line, " rx ")) frames.push_back(line);
  }
  // Asserted before the indexes: four frames are needed, namely the request, its time-out, the
  // retry and the answer.
  ASSERT_GE(frames.size(), 4u) << retried.err;
  EXPECT_TRUE(Has(frames[0], "tx 0x4101 read 0x1104")) << frames[0];
  EXPECT_TRUE(Has(frames[1], "rx 0x4101 timeout")) << frames[1];
  EXPECT_TRUE(Has(frames[2], "tx 0x4101 read 0x1104 (retry 1)")) << frames[2];
  EXPECT_TRUE(Has(frames[3], "rx 0x4101 0x1104 UInt16 300")) << frames[3];

  // JSON mode: one event per line on stderr.
  QmxResult js = Qmx({"--json", "-v", "read", "0x1104"});
  ASSERT_EQ(js.exitCode, 0) << Describe(js);
  int events = 0;
  for (const std::string& line : Lines(js.err)) {
    json event = json::parse(line, nullptr, false);
    // Lines that are no JSON, or JSON without a dir, are other messages and are skipped. What
    // remains has to be one request and one answer.
    if (event.is_discarded() || !event.contains("dir")) continue;
    ++events;
    EXPECT_EQ(event["code"], "0x4101");
  }
  EXPECT_EQ(events, 2) << js.err;
}

TEST_F(QmxCli, TraceDecodesASavedLog) {
  // These two runs, one answered and one refused, write the log that is decoded below. They use
  // the test's folder as log directory, so qmx.log lies in dir_ and holds both.
  ASSERT_EQ(Qmx({"read", "0x1104"}).exitCode, 0);
  ASSERT_EQ(Qmx({"read", "0x9999"}).exitCode, 1);
  std::string log = dir_.File("qmx.log");
  // Decoding takes the log by its path and needs none of the fixture's global options, not even a
  // port.
  QmxResult text = RunQmx({"trace", log});
  ASSERT_EQ(text.exitCode, 0) << Describe(text);
  EXPECT_TRUE(Has(text.out, "tx 0x4101 read 0x1104")) << text.out;
  EXPECT_TRUE(Has(text.out, "rx 0x4101 0x1104 UInt16 300")) << text.out;
  EXPECT_TRUE(Has(text.out, "rx 0x4101 exception 2, illegal data address")) << text.out;

  QmxResult js = RunQmx({"--json", "trace", log});
  ASSERT_EQ(js.exitCode, 0) << Describe(js);
  int requests = 0, exceptions = 0;
  for (const std::string& line : Lines(js.out)) {
    // Parsed without the switch that turns exceptions off: in JSON mode each line of stdout has to
    // be JSON, and one that is not fails the test by throwing.
    json event = json::parse(line);
    if (!event.contains("kind")) continue;
    // The comparison counts as 1 or 0, so both counters grow without a branch.
    requests += event["kind"] == "request";
    exceptions += event["kind"] == "exception";
    if (event["kind"] == "exception") {
      EXPECT_EQ(event["exception_name"], "illegal data address");
    }
  }
  // The log may hold further requests besides the two reads, hence at least 2. Only the read of
  // 0x9999 is refused, hence exactly 1 exception.
  EXPECT_GE(requests, 2);
  EXPECT_EQ(exceptions, 1);
  EXPECT_EQ(RunQmx({"trace", dir_.File("missing.log")}).exitCode, 2);

  // The log file of earlier runs, without a port.
  QmxResult file = QmxReal({"log", "--file", "--lines", "400"});
  ASSERT_EQ(file.exitCode, 0) << Describe(file);
  EXPECT_TRUE(Has(file.out, "COM1 @ 115200 opened")) << file.out;
}

TEST_F(QmxCli, StatsCountTheExchangesAndTheInjectedFaults) {
  // Every second identification goes unanswered.
  std::string lossy = Scenario(
      "lossy.json",
      {{"faults",
        {{"rules", {{{"action", "noAnswer"}, {"requestCode", "0x2B0E"}, {"everyNth", 2}}}}}}});
  QmxResult stats = Qmx({"--scenario", lossy, "--set", "Max Response Timeout=40", "--json", "stats",
                         "--seconds", "1"});
  ASSERT_EQ(stats.exitCode, 0) << Describe(stats);
  json doc = LastJson(stats);
  for (const char* key : {"exchanges", "attempts", "answers", "timeouts", "crc_errors",
                          "wrong_address", "discarded", "echoes", "exceptions", "reopen_attempts",
                          "reopens", "rtt_p50_us", "rtt_p90_us", "rtt_max_us", "retries"}) {
    EXPECT_TRUE(doc["statistics"].contains(key)) << key << " " << stats.out;
  }
  // What the frame tap showed, whatever the library counts.
  EXPECT_GE(doc["pings"].get<int>(), 2);
  EXPECT_GE(doc["trace"]["timeouts"].get<int>(), 1) << stats.out;
  EXPECT_GE(doc["trace"]["answers"].get<int>(), 1) << stats.out;
  // The library's own counters are compared only if it counted exchanges; the figures taken from
  // the trace are checked in either case.
  if (doc["statistics"]["exchanges"].get<int>() > 0) {
    EXPECT_GE(doc["statistics"]["timeouts"].get<int>(), 1) << stats.out;
    EXPECT_GE(doc["statistics"]["exchanges"].get<int>(), doc["pings"].get<int>());
  }
  QmxResult text = Qmx({"stats"});
  ASSERT_EQ(text.exitCode, 0) << Describe(text);
  for (const char* label :
       {"exchanges", "retries", "time-outs", "checksum errors", "discarded", "exceptions",
        "round trip median", "round trip p90", "round trip max"}) {
    EXPECT_TRUE(Has(text.out, label)) << label << text.out;
  }
}

TEST_F(QmxCli, WatchShowsTheLinkGoingDownAndTheValuesAges) {
  ExternalSim external;
  ASSERT_TRUE(external.ok());
  // The watch runs in the background, so its global options are put together by hand. They come
  // without --sim, because it has to use a controller that can be taken away.
  std::vector<std::string> args = RealGlobals();
  args.insert(args.end(), {"--port", "COM3:115200", "--set", "Poll Period=200", "--json", "watch",
                           "0x1104", "--seconds", "8"});
  BackgroundQmx watch(args, external.env());
  // The link has to be up before the simulator is stopped. Otherwise the down state below could
  // come from a connection that was never made.
  ASSERT_TRUE(watch.WaitForOutput("\"linkText\":\"up\"")) << Describe(watch.Wait(100));
  external.Stop();
  // The watch ends by itself after its 8 seconds; the limit given here is longer, so that a slow
  // machine still gets a result.
  QmxResult result = watch.Wait(30000);
  EXPECT_TRUE(Has(result.out, "\"linkText\":\"down\"")) << Describe(result);
  int events = 0;
  for (const std::string& line : Lines(result.out)) {
    json event = json::parse(line, nullptr, false);
    // The discarded check has to come first, because value() throws on anything that is not an
    // object.
    if (event.is_discarded() || event.value("event", "") != "update") continue;
    ++events;
    std::string time = event["snapshot"]["time"];
    // The 29 characters are 10 for the date, the T, 8 for the time, 4 for the milliseconds with
    // their dot, and 6 for the zone. That puts the T at index 10 and the dot at index 19.
    EXPECT_EQ(time.size(), 29u) << time;  // 2026-12-24T09:15:02.123+01:00
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time[19], '.');
    EXPECT_TRUE(event["snapshot"]["values"][0].contains("age_s")) << line;
  }
  // At least two updates are needed to show both states of the link, up and then down.
  EXPECT_GE(events, 2);
}

TEST_F(QmxCli, RecordAndExportWriteCsvThatParsesBack) {
  std::string csv = dir_.File("run.csv");
  // The first id names the recording and the ones after it its channels, which is why the header
  // below has columns for 0x1001 and 0x1002 but none for 0x1000.
  QmxResult record =
      Qmx({"--json", "record", "0x1000", "0x1001", "0x1002", "--seconds", "1.5", "--csv", csv});
  ASSERT_EQ(record.exitCode, 0) << Describe(record);
  json doc = LastJson(record);
  int records = doc["records"];
  EXPECT_GT(records, 0);
  EXPECT_EQ(doc["recordsInFile"], records);
  std::vector<std::string> lines = Lines(ReadWholeFile(csv));
  // One header line and one line for each record. The size is asserted here because lines[0] and,
  // further down, lines[1] are used by index.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(records) + 1);
  EXPECT_EQ(lines[0], "time,record,0x1001,0x1002");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    std::istringstream in(lines[i]);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    // Splitting at commas is enough, as no field contains one: time, record number and two values.
    ASSERT_EQ(fields.size(), 4u) << lines[i];
    EXPECT_EQ(fields[0].size(), 29u) << fields[0];
    // Records count from 0, so the line after the header, at index 1, holds record 0.
    EXPECT_EQ(fields[1], std::to_string(i - 1));
    // Full precision: the text reads back to the same single-precision value.
    for (int c = 2; c < 4; ++c) {
      // Nine significant digits are enough to bring any single-precision value back exactly. The
      // text is read as a float and printed again with nine digits; a value written with fewer
      // digits would come out as a different text.
      float value = std::strtof(fields[c].c_str(), nullptr);
      char again[32];
      std::snprintf(again, sizeof again, "%.9g", static_cast<double>(value));
      EXPECT_EQ(fields[c], again);
    }
  }
  std::string exported = dir_.File("export.csv");
  QmxResult exportCsv = Qmx({"export", exported, "--csv"});
  ASSERT_EQ(exportCsv.exitCode, 0) << Describe(exportCsv);
  std::vector<std::string> rows = Lines(ReadWholeFile(exported));
  ASSERT_EQ(rows.size(), lines.size());
  EXPECT_EQ(rows[0], "record,0x1001,0x1002");
  // The same values as the record run wrote, after its time stamp.
  EXPECT_EQ(rows[1], lines[1].substr(30));

  // A channel the controller refuses is an error, not a column of zeros.
  QmxResult refused = Qmx({"record", "0x1000", "0x9999", "--seconds", "1"});
  EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
  EXPECT_TRUE(Has(refused.err, "0x9999")) << refused.err;
}

TEST_F(QmxCli, RecordStoppedByCtrlCKeepsTheFileAndTheRunInStep) {
  std::string csv = dir_.File("stopped.csv");
  std::vector<std::string> args = Globals();
  args.insert(args.end(), {"record", "0x1000", "0x1001", "--seconds", "60", "--csv", csv});
  BackgroundQmx record(args);
  // Waiting for record 3 puts the interrupt in the middle of the run, with rows already in the
  // file. The 60 seconds are long enough that the run does not end by itself first.
  ASSERT_TRUE(record.WaitForOutput("record 3:")) << Describe(record.Wait(100));
  record.Signal(SIGINT);
  QmxResult end = record.Wait();
  EXPECT_EQ(end.exitCode, 130) << Describe(end);
  // "N records taken; the recording ... holds M": N == M, and the CSV has N rows.
  std::size_t taken = end.out.find(" records taken; the recording ");
  ASSERT_NE(taken, std::string::npos) << end.out;
  // The count stands at the start of its line, so this looks backwards for the preceding newline.
  // If there is none, the line is the first of the output and the number starts at index 0.
  std::size_t start = end.out.rfind('\n', taken);
  // stoi stops at the first character that is no digit, so from "4 records taken" it reads 4.
  int records = std::stoi(end.out.substr(start == std::string::npos ? 0 : start + 1));
  // The text " holds " is 7 characters long, blanks included, so the number begins 7 after the
  // hit. The search starts at taken to stay within the same message.
  int inFile = std::stoi(end.out.substr(end.out.find(" holds ", taken) + 7));
  EXPECT_EQ(records, inFile) << end.out;
  // The additional line is the CSV header.
  EXPECT_EQ(Lines(ReadWholeFile(csv)).size(), static_cast<std::size_t>(records) + 1);
}

TEST_F(QmxCli, ConventionsOfAWellBehavedTool) {
  QmxResult version = RunQmx({"--version"});
  EXPECT_EQ(version.exitCode, 0) << Describe(version);
  EXPECT_TRUE(Has(version.out, "qmx ")) << version.out;
  EXPECT_TRUE(Has(version.out, "QMXLIB")) << version.out;

  QmxResult typo = RunQmx({"reaad", "0x1104"});
  EXPECT_EQ(typo.exitCode, 2);
  EXPECT_TRUE(Has(typo.err, "did you mean \"read\"?")) << typo.err;
  // The misspelt command stands after global options with a value of their own, so the suggestion
  // has to pick the right word. In JSON mode it comes as the hint of the last line on stdout
  // instead of on stderr.
  QmxResult typoJson = RunQmx({"--json", "--set", "Poll Period=100", "wathc"});
  EXPECT_EQ(typoJson.exitCode, 2);
  json error = LastJson(typoJson);
  EXPECT_EQ(error["ok"], false) << typoJson.out;
  EXPECT_EQ(error["hint"], "did you mean \"watch\"?") << typoJson.out;
  QmxResult badOption = RunQmx({"--json", "id", "--bogus"});
  EXPECT_EQ(badOption.exitCode, 2);
  EXPECT_EQ(LastJson(badOption)["ok"], false) << badOption.out;

  QmxResult quiet = Qmx({"-q", "read-all", "0x1104"});
  EXPECT_EQ(quiet.exitCode, 0) << Describe(quiet);
  // With -q the progress message is gone from stderr, while the command itself still succeeds.
  EXPECT_FALSE(Has(quiet.err, "reading")) << quiet.err;

  QmxResult completion = RunQmx({"completion", "bash"});
  ASSERT_EQ(completion.exitCode, 0);
  EXPECT_TRUE(Has(completion.out, "complete -F _qmx qmx")) << completion.out;
  for (const char* word : {"read-all", "watch", "trace", "stats", "--port", "--sim", "--trace"}) {
    EXPECT_TRUE(Has(completion.out, word)) << word;
  }
  QmxResult help = RunQmx({"--help"});
  EXPECT_TRUE(Has(help.out, "Exit status: 0 everything asked for succeeded; 1")) << help.out;
  EXPECT_TRUE(Has(help.out, "130")) << help.out;
}

TEST_F(QmxCli, BothSimulatorsTakeTheSameOptionsAndAnotherCannotTakeAName) {
  // The simulator gets a baud rate of its own, so the later check of this port also shows that the
  // refused second simulator did not replace it.
  ExternalSim first(4, {"--baud", "38400"});
  ASSERT_TRUE(first.ok());
  BackgroundQmx second({"--com-dir", first.dir(), "--port", "4"}, {}, -1, QmxSimPath());
  // No signal is sent: a simulator that finds its name taken has to end by itself, with an error.
  QmxResult refused = second.Wait(10000);
  EXPECT_NE(refused.exitCode, 0) << Describe(refused);
  EXPECT_TRUE(Has(refused.err, "already served by another simulator")) << refused.err;
  // The first one still serves its name, at the baud rate it was given.
  QmxResult id = QmxReal({"--port", "COM4:38400", "id"}, first.env());
  EXPECT_EQ(id.exitCode, 0) << Describe(id);

  // qmx-sim with the option names of qmx sim, on a free name.
  BackgroundQmx other({"--com-dir", first.dir(), "--port", "5", "--address", "17"}, {}, -1,
                      QmxSimPath());
  ASSERT_TRUE(other.WaitForOutput("listening on")) << Describe(other.Wait(100));
  QmxResult five = QmxReal({"--port", "COM5:115200", "--address", "17", "id"}, first.env());
  EXPECT_EQ(five.exitCode, 0) << Describe(five);
  other.Signal(SIGINT);
  // The simulator has to have ended before the links are checked, since it removes its own on the
  // way out.
  EXPECT_EQ(other.Wait().exitCode, 0);
  // It removed its own link and left the other simulator's alone.
  EXPECT_FALSE(FileExistsAt(first.dir() + "/COM5"));
  EXPECT_TRUE(FileExistsAt(first.dir() + "/COM4"));
}

}  // namespace
}  // namespace qmxtest

namespace qmxtest {
namespace {

// --echo behind the simulator: the line echoes and the library drops every
// echo; an echoing line without --echo still gives answers, never echoes.
TEST_F(QmxCli, EchoOptionDropsTheLinesEchoAndStatsCountIt) {
  struct Case {
    const char* name;
    bool echoOption;
    bool echoingScenario;
  };
  // The cases separate the two sources of an echo: the option alone, a scenario whose line echoes
  // without the option, and neither of them as the control.
  for (const Case& c : {Case{"--echo", true, false}, Case{"echoing line alone", false, true},
                        Case{"no echo", false, false}}) {
    std::vector<std::string> args;
    if (c.echoingScenario)
      args = {"--scenario", Scenario("echo.json", {{"line", {{"echo", true}}}})};
    if (c.echoOption) args.push_back("--echo");
    for (const char* word : {"--json", "stats", "--seconds", "0.5"}) args.push_back(word);
    QmxResult stats = Qmx(args);
    ASSERT_EQ(stats.exitCode, 0) << c.name << Describe(stats);
    const json doc = LastJson(stats);
    const json& s = doc["statistics"];
    // Asks for some traffic first. With no answers at all, the comparisons below would hold as 0
    // equal to 0.
    EXPECT_GE(s["answers"].get<int>(), 2) << c.name << stats.out;
    // An echo taken for an answer, or one that spoils the real answer, would cost a further
    // attempt, so the two counts have to stay equal.
    EXPECT_EQ(s["answers"].get<int>(), s["attempts"].get<int>()) << c.name << stats.out;
    if (c.echoOption || c.echoingScenario) {
      // Each frame sent comes back once, so there is one echo for each attempt, whether the option
      // or the scenario causes it.
      EXPECT_EQ(s["echoes"].get<int>(), s["attempts"].get<int>()) << c.name << stats.out;
    } else {
      EXPECT_EQ(s["echoes"].get<int>(), 0) << c.name << stats.out;
    }
  }
  QmxResult text = Qmx({"--echo", "stats"});
  ASSERT_EQ(text.exitCode, 0) << Describe(text);
  EXPECT_TRUE(Has(text.out, "echoes")) << text.out;
}

// qmx-sim speaks like qmx: a version, exit 2 for a usage error, and a --port
// written as qmx takes it (the COM name a host then opens, baud, address).
TEST_F(QmxCli, TheSimulatorTakesThePortAsQmxNamesIt) {
  {
    BackgroundQmx version({"--version"}, {}, -1, QmxSimPath());
    QmxResult result = version.Wait();
    EXPECT_EQ(result.exitCode, 0) << Describe(result);
    EXPECT_TRUE(Has(result.out, "qmx-sim 1.")) << result.out;
  }
  // A simulator takes a COM name that it is to create, so a device path is refused here although
  // qmx itself accepts one. The others fail on an unknown option, the port number, the baud rate
  // and the address.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--bogus"},
                                                {"--port", "/dev/ttyUSB0"},
                                                {"--port", "COM0"},
                                                {"--port", "COM3:fast"},
                                                {"--port", "COM3@300"}}) {
    BackgroundQmx sim(wrong, {}, -1, QmxSimPath());
    // Waits without a signal: after a usage error the simulator has to end by itself and not start
    // serving.
    QmxResult result = sim.Wait();
    EXPECT_EQ(result.exitCode, 2) << wrong.back() << Describe(result);
  }
  TempDir com;
  // The whole port is one text, without a separate --baud or --address: 19200 baud, and address 17
  // after the @.
  BackgroundQmx sim({"--com-dir", com.path(), "--port", "COM4:19200@17"}, {}, -1, QmxSimPath());
  ASSERT_TRUE(sim.WaitForOutput("listening"));
  // Wait collects the output of the finished process, so the simulator is stopped before its
  // opening lines are checked.
  sim.Signal(SIGINT);
  QmxResult result = sim.Wait();
  EXPECT_TRUE(Has(result.out, "/COM4 (")) << result.out;
  EXPECT_TRUE(Has(result.out, "19200 baud, address 17")) << result.out;
}

}  // namespace
}  // namespace qmxtest
