// `qmx gateway` against Modbus TCP clients nobody here wrote: Debian's
// pymodbus, libmodbus (in a small C program) and mbpoll. A simulated
// controller runs in this process (the test sees its model and its frames);
// the gateway is the qmx binary on its terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/map.h"
#include "qmx_runner.h"
#include "simulator.h"
#include "test_dirs.h"
#include "wait_for.h"

namespace {

using qmxgateway::Entry;
using qmxgateway::Table;
using Json = nlohmann::json;

// Checks the gateway from both ends: client programs talk to it over TCP while the test inspects
// the simulated controller behind it. The fixture starts the simulator and has qmx make a register
// map from the same scenario; a test then calls StartGateway and sends operations with Ask, which
// gives the same kind of text lines for each client. Requests travel from client to port_, through
// the gateway process and the terminal to sim_, whose model and frame log show what arrived. CLI
// reads must come before StartGateway, since the gateway then holds the line. The last two tests
// do without the fixture and check the documented commands and the map's JSON schema.
constexpr unsigned kCom = 3;
constexpr const char* kPython = "/usr/bin/python3";

// Selects the program that Ask runs; Name supplies the label for failure messages.
enum class Client { Libmodbus, Pymodbus, Mbpoll };
const char* Name(Client client) {
  return client == Client::Libmodbus  ? "libmodbus"
         : client == Client::Pymodbus ? "pymodbus"
                                      : "mbpoll";
}

// Runs a program and returns its output lines (stdout and stderr). The child
// gets none of the test's descriptors: the simulator's terminal left open in
// it would keep a pulled line alive.
std::vector<std::string> RunProgram(const std::vector<std::string>& argv) {
  // Forks, collects the child's output through a pipe until end of file, then reaps it. The exit
  // status is dropped, so callers judge by the output alone. A failed pipe gives an empty list.
  std::vector<std::string> lines;
  int out[2];
  if (pipe(out) != 0) return lines;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // Runs after the dup2 calls, so descriptors 0 to 2 survive while the pipe's original ends and
    // everything inherited from the test are closed.
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    // execvp wants writable char pointers, so the arguments are copied; the copies must live until
    // the exec.
    std::vector<std::string> copies = argv;
    for (std::string& arg : copies) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit, not exit: the forked copy must not run the test process's exit handlers or flush its
    // copied stdio buffers a second time.
    _exit(127);
  }
  // While the parent held the write end, read would never see end of file.
  close(out[1]);
  std::string text;
  char chunk[4096];
  // Drains the pipe before waitpid: a child that filled the pipe would block, and waiting for it
  // first would hang both.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream split(text);
  // Empty lines are kept, and a newline at the end adds none: "a\n\nb\n" gives three lines.
  for (std::string line; std::getline(split, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Binding with port 0 makes the kernel choose a free port, which getsockname reads back. Closing
// the socket lets the gateway bind the number afterwards.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  close(fd);
  return ntohs(at.sin_port);
}

bool Tool(const char* path) {
  return access(path, X_OK) == 0;
}

// mbpoll's words for the exceptions, as libmodbus names them.
int MbpollException(const std::string& text) {
  struct Word {
    const char* text;
    int code;
  } words[] = {{"Illegal function", 1},          {"Illegal data address", 2},
               {"Illegal data value", 3},        {"Slave device or server failure", 4},
               {"Gateway path unavailable", 10}, {"Target device failed to respond", 11}};
  // The first phrase found decides, so a line with "Illegal data address" gives 2; -1 means that
  // no exception was named.
  for (const Word& word : words) {
    if (text.find(word.text) != std::string::npos) return word.code;
  }
  return -1;
}

// Each test gets a fresh fixture with its own directories, simulator and map. The gateway is not
// started in SetUp, so that a test can read through the CLI first or pass its own options and map.
class GatewayPeers : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but gtest still calls
  // TearDown, which therefore has to cope with a gateway that was never started.
  void SetUp() override {
    if (!Tool("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll missing (make deps installs it)";
    // The built-in controller without its live values, so that every client
    // and the CLI read the same numbers.
    Json scenario = Json::parse(qmxsim::DefaultScenarioJson());
    for (Json& variable : scenario["variables"]) variable.erase("live");
    scenarioFile_ = dir_.File("scenario.json");
    // The same JSON feeds the file that qmx makes the map from and the simulator in this process,
    // so the map and the model describe the same variables.
    qmxtest::WriteWholeFile(scenarioFile_, scenario.dump(2));
    qmxsim::Scenario parsed;
    std::string error;
    ASSERT_TRUE(qmxsim::ParseScenario(scenario.dump(), &parsed, &error)) << error;
    ASSERT_TRUE(sim_.Start(com_.path(), kCom, parsed)) << sim_.Error();
    mapFile_ = dir_.File("map.json");
    auto made = qmxtest::RunQmx({"gateway", "--make-map", mapFile_, "--from", scenarioFile_});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    map_ = qmxgateway::ParseMap(qmxtest::ReadWholeFile(mapFile_));
  }

  // The options common to the fixture's runs on the simulated line, CLI reads and gateway alike.
  // They put temporary files and logs into the test's own directory. The command and its arguments
  // have to be appended after them.
  std::vector<std::string> PortArgs() const {
    return {"--port", "COM" + std::to_string(kCom) + ":115200,E,8,1@247",
            "--set",  "Temp Directory=" + dir_.path(),
            "--set",  "Log Directory=" + dir_.path(),
            "--set",  "Max Response Timeout=100",
            "--set",  "Poll Period=200"};
  }

  // What the CLI reads for every mapped variable (before the gateway holds the line).
  std::map<std::uint16_t, std::string> CliValues() {
    // Reads all mapped ids in a single CLI run and keys the result by numeric id.
    std::vector<std::string> args = PortArgs();
    args.insert(args.end(), {"--json", "read"});
    for (const Entry& entry : map_.entries) args.push_back(std::to_string(entry.id));
    auto result = qmxtest::RunQmx(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::uint16_t, std::string> values;
    Json document = Json::parse(result.out, nullptr, false);
    for (const Json& value : document["values"]) {
      // Values are typed: numbers and Bool as their JSON text, texts as they are.
      const Json& typed = value["value"];
      // The id arrives as hexadecimal text, so "0x1104" becomes the key 0x1104. dump() would put
      // quotes around a string, hence the separate path for texts.
      values[static_cast<std::uint16_t>(std::stoul(value["id"].get<std::string>(), nullptr, 16))] =
          typed.is_string() ? typed.get<std::string>() : typed.dump();
    }
    return values;
  }

  // Takes a new port for each start and puts the extra options after the gateway's own. An empty
  // map name means the map made in SetUp.
  void StartGateway(std::vector<std::string> extra = {}, const std::string& map = "") {
    port_ = FreePort();
    std::vector<std::string> args = PortArgs();
    args.insert(args.end(), {"gateway", "--map", map.empty() ? mapFile_ : map, "--listen",
                             "127.0.0.1:" + std::to_string(port_)});
    args.insert(args.end(), extra.begin(), extra.end());
    gateway_ = std::make_unique<qmxtest::BackgroundQmx>(args);
    // Clients may connect only once this line is out. The Wait in the message runs only on
    // failure, because gtest evaluates streamed text only then.
    ASSERT_TRUE(gateway_->WaitForOutput("Modbus TCP on", 15000)) << gateway_->Wait(2000).err;
  }

  // Ends the gateway while the simulator is still there, and only then stops the simulator. 130 is
  // 128 + 2, the usual exit code after SIGINT, so a crash or an early exit of the gateway fails
  // any test that started it.
  void TearDown() override {
    if (gateway_) {
      gateway_->Signal(SIGINT);
      auto result = gateway_->Wait(10000);
      EXPECT_EQ(result.exitCode, 130) << result.err;
    }
    sim_.Stop();
  }

  // The operations (as gateway_libmodbus_client.c names them) through one
  // client; one output line each. mbpoll takes one operation a run.
  std::vector<std::string> Ask(Client client, const std::vector<std::string>& ops, int unit = 1) {
    // The answers keep the order of the operations, so callers pair lines[i] with ops[i]. port_ is
    // valid only after StartGateway.
    const std::string port = std::to_string(port_);
    if (client == Client::Libmodbus) {
      std::vector<std::string> argv = {std::string(QMX_BINARY_DIR) + "/gateway-libmodbus-client",
                                       port, std::to_string(unit)};
      argv.insert(argv.end(), ops.begin(), ops.end());
      return RunProgram(argv);
    }
    if (client == Client::Pymodbus) {
      std::vector<std::string> argv = {
          kPython, std::string(QMX_SOURCE_DIR) + "/tests/peers/gateway_pymodbus_client.py", port,
          std::to_string(unit)};
      argv.insert(argv.end(), ops.begin(), ops.end());
      return RunProgram(argv);
    }
    std::vector<std::string> lines;
    // Mbpoll translates its program's output into the "ok ..." and "exception N" forms of the
    // other two clients, which lets a test compare all three with the same strings.
    for (const std::string& op : ops) lines.push_back(Mbpoll(op, unit));
    return lines;
  }

  // One operation through mbpoll (-0: the protocol's 0-based addresses).
  std::string Mbpoll(const std::string& op, int unit) {
    // Splits at the colons into kind, address and count or values: "r3:4:2" reads two holding
    // registers from address 4, while in "w16:4:1,2" the third part is the list to write.
    std::vector<std::string> parts;
    std::stringstream split(op);
    for (std::string part; std::getline(split, part, ':');) parts.push_back(part);
    // -1 polls once instead of repeating, and -o 3 sets a timeout of three seconds.
    std::vector<std::string> argv = {
        "mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-a", std::to_string(unit),
        "-0",     "-1", "-o",  "3"};
    const std::string kind = parts[0];
    // mbpoll numbers tables, not function codes: r3 (holding) becomes 4 and r4 (input) becomes 3.
    // Writes go to table 0 for coils and table 4 for registers.
    const char* table = kind == "r1" || kind == "w5" || kind == "w15" ? "0"
                        : kind == "r2"                                ? "1"
                        : kind == "r4"                                ? "3"
                                                                      : "4";
    if (kind == "wf" || kind == "rf") table = "4:float";  // 32-bit floats, as mbpoll reads them
    argv.insert(argv.end(), {"-t", table, "-r", parts[1]});
    // An optional fourth part, as in "wf:2:12.5:B", asks for the high word first; without it
    // mbpoll puts the low word first.
    if (parts.size() > 3 && parts[3] == "B") argv.push_back("-B");
    bool write = kind[0] == 'w';
    // Only a read takes a count. For a write, mbpoll counts the values, which have to follow the
    // host on the command line.
    if (!write) argv.insert(argv.end(), {"-c", parts[2]});
    argv.push_back("127.0.0.1");
    if (write) {
      std::stringstream values(parts[2]);
      for (std::string value; std::getline(values, value, ',');) argv.push_back(value);
    }
    std::string values = "ok";
    for (const std::string& line : RunProgram(argv)) {
      int code = MbpollException(line);
      // Needs both a known exception phrase and "failed" in the same line before it reports an
      // exception.
      if (code > 0 && (line.find("failed") != std::string::npos)) {
        return "exception " + std::to_string(code);
      }
      // "[12]: \t65531 (-5)"
      if (!write && line.size() > 2 && line[0] == '[' && line.find("]:") != std::string::npos) {
        // Keeps the text between the blanks after "]:" and the next space, so the sample line
        // above yields 65531 without its signed form. With no such space the whole rest is taken.
        std::string value = line.substr(line.find("]:") + 2);
        value.erase(0, value.find_first_not_of(" \t"));
        values += " " + value.substr(0, value.find(' '));
      }
      if (write && line.find("Written") != std::string::npos) return "ok";
    }
    return values;
  }

  // Builds the operation that reads a whole entry: a holding entry at address 4 with width 2 gives
  // "r3:4:2".
  static std::string ReadOp(const Entry& entry) {
    const char* kind = entry.table == Table::Coil       ? "r1"
                       : entry.table == Table::Discrete ? "r2"
                       : entry.table == Table::Holding  ? "r3"
                                                        : "r4";
    return std::string(kind) + ":" + std::to_string(entry.address) + ":" +
           std::to_string(entry.width);
  }

  // Looks entries up by variable id, so the tests do not depend on the addresses that --make-map
  // handed out. An unknown id throws, which gtest reports as a failure. The reference points into
  // map_.
  const Entry& EntryOf(std::uint16_t id) const {
    for (const Entry& entry : map_.entries) {
      if (entry.id == id) return entry;
    }
    throw std::runtime_error("not in the map");
  }

  // Members are destroyed in reverse order, so gateway_ goes before the simulator and the
  // directories it works with.
  qmxtest::TempDir dir_;
  qmxtest::ComDir com_;
  qmxsim::Simulator sim_;
  std::string scenarioFile_, mapFile_;
  // The test's own parse of the map file that the gateway loads by default; addresses, widths and
  // types in the tests come from here.
  qmxgateway::Map map_;
  int port_ = 0;
  std::unique_ptr<qmxtest::BackgroundQmx> gateway_;
};

// Four upper-case digits, the form a 16-bit field has in a raw PDU: 4000 gives "0FA0".
std::string Hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// Skips the first word and reads numbers until one fails to parse: "ok 16416 0" gives 16416 and 0.
// A bare "ok" gives an empty list.
std::vector<std::uint16_t> Words(const std::string& line) {
  std::vector<std::uint16_t> words;
  std::stringstream in(line.substr(line.find(' ') + 1));
  for (long value; in >> value;) words.push_back(static_cast<std::uint16_t>(value));
  return words;
}

// The value text the CLI shows and the one decoded from the registers mean
// the same value.
bool SameValue(const Entry& entry, const std::string& cli, const std::string& decoded) {
  switch (entry.type) {
    case 8:    // Float32
    case 9: {  // Float64
      double a = std::stod(cli), b = std::stod(decoded);
      // The tolerance is relative above 1 and absolute below it: 1e-6 for 0.5, but about 0.00123
      // for 1234.5. The texts of a float may round differently, so they are not compared as
      // strings.
      return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a));
    }
    case 1:
      // The CLI says "true" where the decoded register text says "1".
      return (cli == "true") == (decoded == "1");
    case 12:  // Binary: the registers are padded
      // The CLI's text only has to be the start of the decoded one, which may run on into the
      // padding.
      return decoded.rfind(cli, 0) == 0;
    default:
      return cli == decoded;
  }
}

// Reads the values through the CLI first, then through each client, and compares them per
// variable. ops, lines and map_.entries share one index.
TEST_F(GatewayPeers, EveryClientReadsEveryVariableAsTheCliDoes) {
  auto cli = CliValues();
  // cli is keyed by id, so equal sizes mean that no mapped variable went missing and no id came
  // twice.
  ASSERT_EQ(cli.size(), map_.entries.size());
  StartGateway();
  std::vector<std::string> ops;
  for (const Entry& entry : map_.entries) ops.push_back(ReadOp(entry));
  for (Client client : {Client::Libmodbus, Client::Pymodbus, Client::Mbpoll}) {
    auto lines = Ask(client, ops);
    ASSERT_EQ(lines.size(), ops.size()) << Name(client);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const Entry& entry = map_.entries[i];
      // Must come before Words, which would turn "exception 2" into the register value 2.
      ASSERT_EQ(lines[i].rfind("ok", 0), 0u) << Name(client) << " " << ops[i] << ": " << lines[i];
      std::string why;
      // Uses the gateway library's own decoding, so what is compared is the value that the served
      // registers stand for.
      auto decoded = qmxgateway::Decode(entry, Words(lines[i]), &why);
      ASSERT_TRUE(decoded) << why;
      EXPECT_TRUE(SameValue(entry, cli[entry.id], *decoded))
          << Name(client) << " " << entry.Label() << ": CLI " << cli[entry.id] << ", gateway "
          << *decoded;
    }
  }
  // The identification through FC 0x2B/0x0E: the controller's own objects.
  auto ident = Ask(Client::Pymodbus, {"id:3:0"});
  ASSERT_EQ(ident.size(), 1u);
  auto hex = [](const std::string& text) {
    std::string out;
    char pair[3];
    // The loop variable is unsigned so that a byte above 0x7F is not sign-extended when it is
    // passed to snprintf.
    for (unsigned char c : text) {
      std::snprintf(pair, sizeof pair, "%02X", c);
      out += pair;
    }
    return out;
  };
  EXPECT_NE(ident[0].find("0=" + hex("QMX Controls")), std::string::npos) << ident[0];
  // Object 128 (0x80) is the first of the private range in the device identification; 0 is the
  // vendor name and 6 the user application name.
  EXPECT_NE(ident[0].find("128=" + hex("SN 200-000147")), std::string::npos) << ident[0];
  EXPECT_NE(ident[0].find("6=" + hex("Pump station")), std::string::npos) << ident[0];
}

// Each client writes, and the simulator's model shows whether the value landed. The steps build on
// each other: the coil 0x1100 goes to 0, 1 and 0 again, so each client's write has to change it.
TEST_F(GatewayPeers, WritesOfEachKindFromEachClientLandInTheModel) {
  StartGateway();
  auto at = [&](std::uint16_t id) { return std::to_string(EntryOf(id).address); };
  // libmodbus: a coil, one register, several registers (Float32, String), FC 0x17.
  // A String is written whole: "PUMP" and NULs to the end of its registers.
  std::string padding;
  // Starts at 2 because "PUMP" fills two registers, 0x5055 ("PU") and 0x4D50 ("MP"). A width of 8
  // would add six zeros.
  for (int i = 2; i < EntryOf(0x110A).width; ++i) padding += ",0";
  auto lib = Ask(Client::Libmodbus, {"w5:" + at(0x1100) + ":0", "w6:" + at(0x1104) + ":1234",
                                     "w16:" + at(0x1107) + ":0x4020,0x0000",
                                     "w16:" + at(0x110A) + ":0x5055,0x4D50" + padding,
                                     "rw23:" + at(0x1105) + ":2:" + at(0x1105) + ":0xFFFF,0xFFFB"});
  ASSERT_EQ(lib.size(), 5u);
  for (const std::string& line : lib) EXPECT_EQ(line.rfind("ok", 0), 0u) << line;
  // Function 0x17 writes before it reads, so the answer already holds the new words: 0xFFFF and
  // 0xFFFB are 65535 and 65531, together -5 as an Int32.
  EXPECT_EQ(lib[4], "ok 65535 65531");
  EXPECT_EQ(sim_.Number(0x1100), 0.0);
  EXPECT_EQ(sim_.Number(0x1104), 1234.0);
  // 0x4020 and 0x0000 join, high word first, to 0x40200000, which is 2.5 as a Float32.
  EXPECT_EQ(sim_.Number(0x1107), 2.5);
  EXPECT_EQ(sim_.Text(0x110A).value_or(""), "PUMP");
  EXPECT_EQ(sim_.Number(0x1105), -5.0);
  // pymodbus: an Int16, a Float64 over four registers, coils, a UInt32.
  auto py = Ask(Client::Pymodbus,
                {"w6:" + at(0x1103) + ":0xFB2E", "w15:" + at(0x1100) + ":1",
                 "w16:" + at(0x1108) + ":0x401A,0,0,0", "w16:" + at(0x1106) + ":0x0001,0xE240"});
  for (const std::string& line : py) EXPECT_EQ(line, "ok");
  // 0xFB2E is 64302, and less 65536 that is -1234. Below, 0x401A followed by zeros is 6.5 as a
  // Float64, and 0x0001E240 is 123456.
  EXPECT_EQ(sim_.Number(0x1103), -1234.0);
  EXPECT_EQ(sim_.Number(0x1100), 1.0);
  EXPECT_EQ(sim_.Number(0x1108), 6.5);
  EXPECT_EQ(sim_.Number(0x1106), 123456.0);
  // mbpoll: a register, a coil, a Float32 in the big-endian word order.
  EXPECT_EQ(Ask(Client::Mbpoll, {"w6:" + at(0x1102) + ":77", "w5:" + at(0x1100) + ":0",
                                 "wf:" + at(0x1002) + ":12.5:B"}),
            (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(sim_.Number(0x1102), 77.0);
  EXPECT_EQ(sim_.Number(0x1100), 0.0);
  EXPECT_EQ(sim_.Number(0x1002), 12.5);
  // Every client reads back what was written.
  EXPECT_EQ(Ask(Client::Mbpoll, {"r3:" + at(0x1104) + ":1"})[0], "ok 1234");
  // A controller that does not keep what was written (here it goes back to
  // its value before the write): the registers follow it with the next poll.
  ASSERT_EQ(Ask(Client::Libmodbus, {"w6:" + at(0x1104) + ":1250"})[0], "ok");
  sim_.SetNumber(0x1104, 1234);
  // Until the next poll the gateway may still answer 1250, so the read is repeated instead of
  // checked once.
  EXPECT_TRUE(qmxtest::WaitFor(
      [&] { return Ask(Client::Libmodbus, {"r3:" + at(0x1104) + ":1"})[0] == "ok 1234"; }, 5000,
      50));
}

// Provokes one refusal of each sort and expects the same exception from all three clients, then
// compares whole answer frames and checks that the model kept its values.
TEST_F(GatewayPeers, RefusalsReachEachClientByteForByte) {
  StartGateway();
  const std::string floatAt = std::to_string(EntryOf(0x1107).address);
  const std::string setpointAt = std::to_string(EntryOf(0x1104).address);
  const std::string int8At = std::to_string(EntryOf(0x1101).address);
  sim_.SetAccess(0x1104, true, false);  // the controller now refuses writes of it
  // Code 2 is an illegal address, 3 an illegal value and 4 a device failure. The Float32 case
  // writes one of its two registers, which cannot make a whole value; 300 lies outside the Int8
  // range of -128 to 127.
  struct Case {
    const char* what;
    std::string op;
    int code;
  } cases[] = {
      {"an unmapped address", "r3:4000:1", 2},
      {"half a Float32", "w6:" + floatAt + ":1", 3},
      {"a value an Int8 cannot hold", "w6:" + int8At + ":300", 3},
      {"a write the controller refuses", "w6:" + setpointAt + ":5", 4},
  };
  for (const Case& c : cases) {
    for (Client client : {Client::Libmodbus, Client::Pymodbus, Client::Mbpoll}) {
      // Compares the whole list, so an additional output line fails as well.
      EXPECT_EQ(Ask(client, {c.op}),
                std::vector<std::string>{"exception " + std::to_string(c.code)})
          << Name(client) << ": " << c.what;
    }
  }
  // The other requests use unit 1, Ask's default. Unit 9 gets code 10, gateway path unavailable,
  // before the address matters.
  EXPECT_EQ(Ask(Client::Libmodbus, {"r3:0:1"}, 9)[0], "exception 10") << "another unit";
  EXPECT_EQ(Ask(Client::Pymodbus, {"r3:0:1"}, 9)[0], "exception 10") << "another unit";
  EXPECT_EQ(Ask(Client::Mbpoll, {"r3:0:1"}, 9)[0], "exception 10") << "another unit";
  // The exact answers: header (transaction id left out), function | 0x80, code.
  auto raw = Ask(Client::Libmodbus,
                 {"raw:030FA00001", "raw:06" + Hex16(EntryOf(0x1107).address) + "0001"});
  ASSERT_EQ(raw.size(), 2u);
  // Skips "raw " and the four digits of the transaction id. What follows is protocol 0000, length
  // 0003, unit 01, then 83 (0x03 with the top bit set) and code 02.
  EXPECT_EQ(raw[0].substr(8),
            "0000000301"
            "8302");
  EXPECT_EQ(raw[1].substr(8),
            "0000000301"
            "8603");
  EXPECT_EQ(sim_.Number(0x1104), 300.0) << "the refused write changed nothing";
  EXPECT_EQ(sim_.Number(0x1101), -5.0);
}

// With --read-only a register write and a coil write both get code 1, illegal function, and
// --unmapped-exception turns the usual code 2 for an unmapped address into 10.
TEST_F(GatewayPeers, ReadOnlyAndTheUnmappedChoice) {
  StartGateway({"--read-only", "--unmapped-exception", "0x0A"});
  const std::string setpointAt = std::to_string(EntryOf(0x1104).address);
  for (Client client : {Client::Libmodbus, Client::Pymodbus, Client::Mbpoll}) {
    EXPECT_EQ(Ask(client, {"w6:" + setpointAt + ":5", "w5:0:1", "r3:4000:1"}),
              (std::vector<std::string>{"exception 1", "exception 1", "exception 10"}))
        << Name(client);
  }
  // The PDU is function 06, address 0 and value 5; the answer carries 86 (0x06 with the top bit
  // set) and code 01.
  EXPECT_EQ(Ask(Client::Libmodbus, {"raw:0600000005"})[0].substr(8),
            "0000000301"
            "8601");
  EXPECT_EQ(sim_.Number(0x1104), 300.0);
}

// Takes the simulated line down, checks that reads and writes both fail with code 11, then brings
// it back and checks that values flow again in both directions.
TEST_F(GatewayPeers, CablePullGivesEachClient0x0BAndRecovers) {
  StartGateway();
  const std::string read = ReadOp(EntryOf(0x1104));
  const std::string write = "w6:" + std::to_string(EntryOf(0x1104).address) + ":301";
  ASSERT_EQ(Ask(Client::Libmodbus, {read})[0], "ok 300");
  sim_.SetLineUp(false);
  // The gateway needs a moment to notice the loss and may answer with the old value until then, so
  // the strict checks start only after the first exception 11.
  ASSERT_TRUE(qmxtest::WaitFor([&] { return Ask(Client::Libmodbus, {read})[0] == "exception 11"; },
                               5000, 50));
  for (Client client : {Client::Libmodbus, Client::Pymodbus, Client::Mbpoll}) {
    EXPECT_EQ(Ask(client, {read, write}),
              (std::vector<std::string>{"exception 11", "exception 11"}))
        << Name(client);
  }
  EXPECT_EQ(
      Ask(Client::Libmodbus, {"raw:03" + Hex16(EntryOf(0x1104).address) + "0001"})[0].substr(8),
      "0000000301"
      "830B");
  EXPECT_EQ(sim_.Number(0x1104), 300.0) << "no write while the line was down";
  // Changes the value while the line is down: a later 302 can only come from a fresh read, whereas
  // 300 would be the copy from before the pull.
  sim_.SetNumber(0x1104, 302);
  sim_.SetLineUp(true);
  std::string last;
  // last keeps the most recent answer so that a timeout can show what the gateway was still
  // saying.
  ASSERT_TRUE(qmxtest::WaitFor(
      [&] { return (last = Ask(Client::Libmodbus, {read})[0]) == "ok 302"; }, 10000, 100))
      << last;
  for (Client client : {Client::Libmodbus, Client::Pymodbus, Client::Mbpoll}) {
    EXPECT_EQ(Ask(client, {read})[0], "ok 302") << Name(client);
  }
  EXPECT_EQ(Ask(Client::Pymodbus, {write})[0], "ok");
  // 301 differs from the 302 just read, so it shows that this write reached the controller.
  EXPECT_EQ(sim_.Number(0x1104), 301.0);
}

TEST_F(GatewayPeers, WordSwapTurnsEveryWideValue) {
  StartGateway({"--word-swap"});
  const std::string floatAt = std::to_string(EntryOf(0x1107).address);
  const std::string uintAt = std::to_string(EntryOf(0x1106).address);
  // mbpoll's default word order is the low word first: as --word-swap serves it.
  EXPECT_EQ(Ask(Client::Mbpoll, {"rf:" + floatAt + ":1"})[0], "ok 1.25");
  // 4000000000 is 0xEE6B2800. The low word 0x2800 (10240) comes first and the high word 0xEE6B
  // (61035) second.
  EXPECT_EQ(Ask(Client::Libmodbus, {"r3:" + uintAt + ":2"})[0], "ok 10240 61035");  // 4000000000
  // The swap holds for writes too: 2.5 is 0x40200000, sent here with its low word 0x0000 first.
  EXPECT_EQ(Ask(Client::Pymodbus, {"w16:" + floatAt + ":0x0000,0x4020"})[0], "ok");
  EXPECT_EQ(sim_.Number(0x1107), 2.5);
}

// Twenty clients poll at once; the supervision cycle keeps its period.
TEST_F(GatewayPeers, TwentyClientsPollWhileTheCycleKeepsItsPeriod) {
  StartGateway({"--max-clients", "24"});
  // Waits until the supervision requests (bytes 0x41 0x04) are running, then empties the log, so
  // that the start-up traffic does not enter the mean.
  ASSERT_TRUE(sim_.WaitForRequests(3, 0x4104, 5000));
  sim_.ClearFrameLog();
  // Sized before the threads start and not resized while they run: each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> results(20);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([&, i] { results[i] = Ask(Client::Libmodbus, {"poll:3000:0:10"}); });
  }
  for (std::thread& t : clients) t.join();
  std::vector<std::int64_t> starts;
  for (const auto& record : sim_.FrameLog()) {
    // Byte 0 is the slave address, so the two bytes that mark a supervision request are at 1 and
    // 2.
    if (record.kind == qmxsim::FrameRecord::Kind::Rx && record.bytes.size() > 2 &&
        record.bytes[1] == 0x41 && record.bytes[2] == 0x04) {
      starts.push_back(record.timeUs);
    }
  }
  // Four requests give at least three intervals to average.
  ASSERT_GE(starts.size(), 4u);
  // The mean gap is the whole span divided by the number of gaps: 7 requests over 3,000,000 us
  // give 3000 / 6 = 500 ms.
  double meanMs = static_cast<double>(starts.back() - starts.front()) / 1000.0 /
                  static_cast<double>(starts.size() - 1);
  unsigned long long served = 0;
  for (const auto& lines : results) {
    ASSERT_EQ(lines.size(), 1u);
    std::stringstream in(lines[0]);
    std::string ok;
    // The client prints "ok COUNT FAILURES P50 P99"; the latencies are left unread here.
    unsigned long long count = 0, failures = 0;
    in >> ok >> count >> failures;
    EXPECT_EQ(ok, "ok");
    EXPECT_EQ(failures, 0u);
    served += count;
  }
  std::printf("[gateway] 20 clients: %llu reads in 3 s; supervision cycle %.1f ms (%.3f of 500)\n",
              served, meanMs, meanMs / 500.0);
  // Allows a mean of at most 525 ms. The next check wants more than 200 reads in total, so that an
  // idle gateway cannot pass by merely keeping its period.
  EXPECT_LE(meanMs, 1.05 * 500.0);
  EXPECT_GT(served, 20u * 10u);
}

// Separates two kinds of faults by exit code: 1 when the controller contradicts the map, 2 when
// the map or the options are refused without asking it. No gateway is left running, so TearDown
// only stops the simulator.
TEST_F(GatewayPeers, MapProblemsAreNamedAtStart) {
  // An id the controller does not have, a type other than the controller's.
  const std::string bad = dir_.File("bad.json");
  qmxtest::WriteWholeFile(bad, R"({"variables": [
      {"id": "0x1104", "name": "Setpoint", "type": "Float32", "table": "holding", "address": 0},
      {"id": "0x7777", "type": "UInt16", "table": "holding", "address": 2}]})");
  std::vector<std::string> args = PortArgs();
  args.insert(args.end(), {"gateway", "--map", bad, "--listen", "127.0.0.1:0"});
  auto result = qmxtest::RunQmx(args);
  EXPECT_EQ(result.exitCode, 1);
  // Both bad entries have to be named in the same run, so the check may not stop at the first.
  EXPECT_NE(result.err.find("variables[0] (0x1104 \"Setpoint\"): the map says Float32, the "
                            "controller has a UInt16"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("variables[1] (0x7777): the controller cannot read it"),
            std::string::npos)
      << result.err;
  // Checked before the line is opened: overlaps, and a listen address beyond
  // the loopback without --allow.
  qmxtest::WriteWholeFile(bad, R"({"variables": [
      {"id": "0x1104", "type": "UInt16", "table": "holding", "address": 0},
      {"id": "0x1105", "type": "Int32", "table": "holding", "address": 0}]})");
  args = PortArgs();
  args.insert(args.end(), {"gateway", "--map", bad});
  result = qmxtest::RunQmx(args);
  EXPECT_EQ(result.exitCode, 2);
  // The Int32 at address 0 takes registers 0 and 1, and the UInt16 before it already holds
  // register 0.
  EXPECT_NE(result.err.find("overlaps variables[0] (0x1104)"), std::string::npos) << result.err;
  args = PortArgs();
  // Uses the good map, so the listen address is the only thing left to refuse.
  args.insert(args.end(), {"gateway", "--map", mapFile_, "--listen", "0.0.0.0:0"});
  result = qmxtest::RunQmx(args);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("--allow"), std::string::npos) << result.err;
}

}  // namespace

namespace {

// doc/gateway.md's "Connect a SCADA" section, run as written (on a free port in
// place of 5020, so that suites running side by side do not meet).
TEST(GatewayReadme, ConnectAScadaWorksAsWritten) {
  // Takes the commands and their expected output from the document itself, so changing that
  // section changes what is run here.
  if (!Tool("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll missing (make deps installs it)";
  std::string readme = qmxtest::ReadWholeFile(std::string(QMX_SOURCE_DIR) + "/doc/gateway.md");
  std::size_t section = readme.find("## Connect a SCADA");
  ASSERT_NE(section, std::string::npos);
  // Looks for a fence with nothing after the backticks; an opening fence with a language tag would
  // not match. The 4 skips the three backticks and the newline.
  std::size_t open = readme.find("```\n", section);
  std::size_t close = readme.find("```\n", open + 4);
  ASSERT_NE(close, std::string::npos);
  std::stringstream block(readme.substr(open + 4, close - open - 4));
  // One "$ " command and the output lines below it, up to the next command. Lines before the first
  // command are ignored.
  struct Step {
    std::string command;
    std::vector<std::string> expected;
  };
  std::vector<Step> steps;
  const std::string port = std::to_string(FreePort());
  auto withPort = [&](std::string text) {
    for (std::size_t at; (at = text.find("5020")) != std::string::npos;) text.replace(at, 4, port);
    return text;
  };
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("$ ", 0) == 0) {
      steps.push_back({withPort(line.substr(2)), {}});
    } else if (!steps.empty()) {
      steps.back().expected.push_back(withPort(line));
    }
  }
  // Catches a section that no longer parses into commands, which would otherwise leave the loop
  // with little or nothing to check.
  ASSERT_GE(steps.size(), 4u);
  qmxtest::TempDir dir;
  const std::string qmx = std::string(QMX_BINARY_DIR) + "/qmx";
  pid_t background = -1;
  const std::string backgroundOut = dir.File("gateway.out");
  for (Step& step : steps) {
    // Runs the built binary, not one from the PATH. substr(3) keeps the space, so "qmx gateway"
    // becomes the full path followed by " gateway".
    if (step.command.rfind("qmx ", 0) == 0) step.command = qmx + step.command.substr(3);
    bool detached = step.command.size() > 2 && step.command.substr(step.command.size() - 2) == " &";
    if (detached) {
      step.command.resize(step.command.size() - 2);
      // A trailing " &" is handled by a fork here instead of by the shell, because the test needs
      // the process id to signal and reap it at the end.
      background = fork();
      if (background == 0) {
        int fd = ::open(backgroundOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close_range(3, ~0U, 0);
        // The foreground steps change to the same directory, so files that a command names
        // relatively are shared between the steps.
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        // exec makes bash replace itself with the command, so SIGINT and the exit status belong to
        // the gateway and not to a shell around it.
        execl("/bin/bash", "bash", "-c", ("exec " + step.command).c_str(), nullptr);
        _exit(127);
      }
      // The later steps need the gateway running, so its first documented line must appear before
      // they start. A background step without an expected line makes at(0) throw.
      ASSERT_TRUE(qmxtest::WaitFor(
          [&] {
            return qmxtest::ReadWholeFile(backgroundOut).find(step.expected.at(0)) !=
                   std::string::npos;
          },
          15000, 20))
          << step.command << "\n"
          << qmxtest::ReadWholeFile(backgroundOut);
      continue;
    }
    auto lines = RunProgram({"bash", "-c", "cd '" + dir.path() + "' && " + step.command});
    std::size_t at = 0;
    // The expected lines must turn up in this order, with other output allowed between them. Once
    // the end is reached, the remaining ones fail too.
    for (const std::string& expected : step.expected) {
      while (at < lines.size() && lines[at] != expected) ++at;
      EXPECT_LT(at, lines.size()) << step.command << ": no line \"" << expected << "\" in order";
    }
  }
  // Must stop the test if no background step ran: kill with -1 would signal every process this
  // user may signal.
  ASSERT_GT(background, 0);
  kill(background, SIGINT);
  int status = 0;
  waitpid(background, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
}

}  // namespace

namespace {

// What --make-map writes meets the published schema (Debian's
// python3-jsonschema checks it), and the schema refuses what the gateway does.
TEST(GatewaySchema, TheMadeMapMeetsTheSchema) {
  // A successful import prints nothing, while a missing module prints a traceback, so any output
  // means skip.
  if (RunProgram({kPython, "-c", "import jsonschema"}).size() != 0) {
    GTEST_SKIP() << "python3-jsonschema missing (make deps installs it)";
  }
  qmxtest::TempDir dir;
  const std::string map = dir.File("map.json");
  ASSERT_EQ(qmxtest::RunQmx({"--sim", "gateway", "--make-map", map}).exitCode, 0);
  const std::string schema = std::string(QMX_SOURCE_DIR) + "/doc/gateway-map.schema.json";
  auto validate = [&](const std::string& path) {
    auto lines = RunProgram({kPython, "-c",
                             "import json, sys, jsonschema\n"
                             "jsonschema.validate(json.load(open(sys.argv[1])),"
                             " json.load(open(sys.argv[2])))\n"
                             "print('valid')",
                             path, schema});
    // "valid" is printed only if validate did not raise; otherwise the last line belongs to the
    // traceback. Taking the last line also tolerates warnings printed before it.
    return lines.empty() ? std::string() : lines.back();
  };
  EXPECT_EQ(validate(map), "valid");
  const std::string typo = dir.File("typo.json");
  qmxtest::WriteWholeFile(
      typo,
      R"({"variables": [{"id": "0x1104", "type": "UInt16", "table": "holding", "adress": 0}]})");
  // The misspelled key must be refused by the schema and by the gateway alike, so that a map
  // checked in an editor and one loaded by qmx meet the same rule.
  EXPECT_NE(validate(typo), "valid");
  auto refused = qmxtest::RunQmx({"--sim", "gateway", "--map", typo});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("unknown key \"adress\""), std::string::npos) << refused.err;
}

}  // namespace
