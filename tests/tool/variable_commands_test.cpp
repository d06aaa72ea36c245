// qmx end to end: single and bulk variable reads and writes, functions and
// conditions over values read first.
#include <signal.h>

#include "cli_fixture.h"

namespace qmxtest {
namespace {

using nlohmann::json;

// 4362 is 0x110A in decimal (0x1100 is 4352, plus 10). The third id therefore shows that decimal
// input is accepted and comes back printed in hex.
TEST_F(QmxCli, ReadPrintsTypedValuesAndNamesRefusals) {
  QmxResult result = Qmx({"read", "0x1104", "0x1107", "4362"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_NE(result.out.find("0x1104  UInt16   300"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("0x1107  Float32  1.25"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("0x110A  String   QMX-200"), std::string::npos) << result.out;

  // One refused id is enough for exit code 1, yet the readable id keeps its value in the same
  // document. The refusal shows up twice: as a status number in the JSON on stdout and as a
  // sentence on stderr.
  QmxResult js = Qmx({"--json", "read", "0x110B", "0x1201"});
  EXPECT_EQ(js.exitCode, 1) << Describe(js);
  json doc = LastJson(js);
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["values"].size(), 2u) << js.out;
  EXPECT_EQ(doc["values"][0]["type"], "Binary");
  EXPECT_EQ(doc["values"][0]["value"], "00FF10");
  EXPECT_EQ(doc["values"][1]["status"], 0x8002);
  EXPECT_NE(js.err.find("read 0x1201: exception 2, illegal data address (0x8002)"),
            std::string::npos)
      << js.err;
}

TEST_F(QmxCli, WriteStoresAndTheControllerRefusesWhatItMust) {
  QmxResult ok = Qmx({"--json", "write", "0x1104", "UInt16", "301"});
  ASSERT_EQ(ok.exitCode, 0) << Describe(ok);
  EXPECT_EQ(LastJson(ok)["value"], 301);
  // The type may be given by number: 8 is Float32, and the confirmation prints the name instead of
  // the number.
  QmxResult byCode = Qmx({"write", "0x1107", "8", "2.5"});
  ASSERT_EQ(byCode.exitCode, 0) << Describe(byCode);
  EXPECT_NE(byCode.out.find("wrote 0x1107 Float32 = 2.5"), std::string::npos) << byCode.out;

  struct Case {
    std::vector<std::string> args;
    const char* status;
  };
  // The status is 0x8000 plus the exception number, so exception 4 is reported as 0x8004. The
  // cases differ only in what is wrong with the write, and each must give its own exception.
  const Case refusals[] = {
      {{"write", "0x1200", "UInt16", "1"},
       "exception 4, server device failure (0x8004)"},  // read-only
      {{"write", "0x1104", "Int32", "1"},
       "exception 3, illegal data value (0x8003)"},  // wrong type
      {{"write", "0x9999", "UInt16", "1"},
       "exception 2, illegal data address (0x8002)"},  // unknown
  };
  for (const Case& refusal : refusals) {
    QmxResult result = Qmx(refusal.args);
    EXPECT_EQ(result.exitCode, 1) << Describe(result);
    EXPECT_NE(result.err.find(refusal.status), std::string::npos) << Describe(result);
  }
}

TEST_F(QmxCli, ReadAllReadsTheWholeTableWithProgress) {
  // 0x1201 is not readable: exit 1, and every other value still printed.
  QmxResult all = Qmx({"--json", "read-all"});
  ASSERT_EQ(all.exitCode, 1) << Describe(all);
  json doc = LastJson(all);
  EXPECT_EQ(doc["ok"], false);
  // The 18 includes the unreadable variable, which keeps an entry in the list. That matches the
  // "reading 18 variables" progress text in the terminal test.
  EXPECT_EQ(doc["values"].size(), 18u) << all.out;
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["values"][8]["value"], 300) << all.out;

  // With ids given, only those are read. A type can follow the id after a colon, as in
  // 0x1108:Float64.
  QmxResult some = Qmx({"read-all", "0x1104", "0x1108:Float64"});
  ASSERT_EQ(some.exitCode, 0) << Describe(some);
  EXPECT_NE(some.out.find("0x1108  Float64  3.14159"), std::string::npos) << some.out;
  EXPECT_NE(some.out.find("2 variables, 0 failed"), std::string::npos) << some.out;
  // Not a terminal: the progress comes as plain lines.
  EXPECT_NE(some.err.find("reading 2 variables: "), std::string::npos) << some.err;

  // Exit code 2 sets this refusal of the whole command apart from the 1 that a single failed
  // variable gives.
  std::vector<std::string> real = {"--port", "COM9:115200", "read-all"};
  EXPECT_EQ(QmxReal(real).exitCode, 2);  // a real controller's types are unknown
}

TEST_F(QmxCli, ProgressIsABarOnATerminalOnly) {
  std::vector<std::string> args = Globals();
  args.push_back("read-all");
  QmxResult terminal = RunQmxOnTerminal(args);
  ASSERT_EQ(terminal.exitCode, 1) << Describe(terminal);  // 0x1201 is unreadable
  // "\r" goes back to the start of the line and "\033[K" clears it, so each update of the bar
  // replaces the one before.
  EXPECT_NE(terminal.err.find("\r\033[Kreading 18 variables ["), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find("] 100%"), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find("reading 18 variables: done"), std::string::npos) << terminal.err;

  QmxResult piped = Qmx({"read-all"});
  ASSERT_EQ(piped.exitCode, 1) << Describe(piped);
  // Without a terminal neither the bar nor its control codes may appear. Searching for '[' catches
  // both, because the clearing sequence contains that character too. The closing "done" line is
  // common to both forms.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('['), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("reading 18 variables: done"), std::string::npos) << piped.err;
}

TEST_F(QmxCli, WriteListReportsRefusedItems) {
  // Items are separated by '|' and their fields by ';', in the order id, type, value.
  // "0x1104;5;17" writes 17 as type 5, UInt16, to 0x1104.
  QmxResult ok = Qmx({"write-list", "0x1104;5;17|0x1107;8;2.5"});
  ASSERT_EQ(ok.exitCode, 0) << Describe(ok);
  EXPECT_NE(ok.out.find("wrote 2 items, 0 refused"), std::string::npos) << ok.out;

  // A refused item does not undo or hide the rest of the list: one item is counted as refused, and
  // the exit code becomes 1.
  QmxResult partly = Qmx({"--json", "write-list", "0x1104;5;17|0x1200;5;1"});
  EXPECT_EQ(partly.exitCode, 1) << Describe(partly);
  EXPECT_EQ(LastJson(partly)["refused"], 1);
  // The refused item is named, with the controller's reason.
  const auto refused = LastJson(partly)["refusedItems"];
  ASSERT_EQ(refused.size(), 1u) << partly.out;
  EXPECT_EQ(refused[0]["id"], "0x1200");
  // The mask drops the low byte, so any exception number passes as long as the status is of the
  // 0x80xx kind. For example, 0x8004 & 0xFF00 is 0x8000.
  EXPECT_EQ(refused[0]["status"].get<int>() & 0xFF00, 0x8000);
  QmxResult text = Qmx({"write-list", "0x1104;5;17|0x1200;5;1"});
  EXPECT_NE(text.out.find("1 refused: 0x1200 (exception"), std::string::npos) << text.out;
}

TEST_F(QmxCli, ExecWaitsForTheFunction) {
  QmxResult done = Qmx({"--json", "exec", "0x3000", "1"});
  ASSERT_EQ(done.exitCode, 0) << Describe(done);
  EXPECT_EQ(LastJson(done)["outcome"], "completed");

  QmxResult unknown = Qmx({"exec", "0x3999", "1"});
  EXPECT_EQ(unknown.exitCode, 1) << Describe(unknown);
  EXPECT_NE(unknown.err.find("failed"), std::string::npos) << unknown.err;
}

TEST_F(QmxCli, CtrlCAbortsARunningFunction) {
  std::vector<std::string> args = Globals();
  args.insert(args.end(), {"exec", "0x3001", "2"});  // stage 2 runs 1000 ms
  BackgroundQmx exec(args);
  // Give it time to post the job, then interrupt.
  exec.WaitForOutput("never printed", 500);
  // The awaited text does not come, so the wait uses up its 500 ms. That is half of the function's
  // 1000 ms, which puts the signal in the middle of the run. Changing either time must keep this
  // gap.
  exec.Signal(SIGINT);
  QmxResult end = exec.Wait();
  // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
  EXPECT_EQ(end.exitCode, 130) << Describe(end);
  EXPECT_NE(end.err.find("interrupted"), std::string::npos) << end.err;
}

TEST_F(QmxCli, EvalReadsTheVariablesFirst) {
  // V takes a decimal id: 4356 is 0x1104 and 4353 is 0x1101. With 300 and -5 read from them both
  // comparisons hold, so the result is 1. Other tests write 301 and 17 to 0x1104, so this one
  // relies on the starting value being in place again.
  QmxResult result = Qmx({"--json", "eval", "V4356==300&&V4353<0"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  json doc = LastJson(result);
  EXPECT_EQ(doc["result"], 1);
  ASSERT_EQ(doc["variables"].size(), 2u);
  EXPECT_EQ(doc["variables"][1]["value"], -5);
}

}  // namespace
}  // namespace qmxtest
