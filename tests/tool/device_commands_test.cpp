// qmx end to end: usage, identification, scan, clock, alarms, reboot, the
// log, the simulator command, Ctrl-C and failing devices.
#include <signal.h>

#include "cli_fixture.h"

namespace qmxtest {
namespace {

using nlohmann::json;

// Qmx adds --sim, so a missing port cannot be the reason for exit status 2; it has to come from
// the arguments of the case.
TEST_F(QmxCli, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                    // no command
      {"frobnicate"},                        // unknown command
      {"read"},                              // missing identifier
      {"read", "0x10000"},                   // identifier out of range
      {"read", "12abc"},                     // not a number
      {"write", "0x1104", "Foo", "1"},       // unknown type
      {"write", "0x1104", "UInt16"},         // missing value
      {"alarms", "ack"},                     // missing number
      {"--set", "No Such Setting=1", "id"},  // unknown setting
      {"--set", "NoEquals", "id"},           // not NAME=VALUE
      {"flash", "/nonexistent.s19", "--select", "0"},
  };
  for (const auto& args : cases) {
    QmxResult result = Qmx(args);
    // Joined only for the failure message, since the cases carry no names. The first case has no
    // arguments and shows up as an empty text.
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(result.exitCode, 2) << joined << Describe(result);
  }
}

TEST_F(QmxCli, HelpExplainsEveryCommand) {
  // Run without the fixture's global options: help has to work with no port, simulator or folder
  // named.
  QmxResult result = RunQmx({"--help"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  for (const char* command :
       {"scan",  "id",     "read",   "write", "read-all",   "write-list", "exec",  "eval",
        "clock", "reboot", "alarms", "watch", "record",     "export",     "flash", "log",
        "sim",   "demo",   "--port", "--set", "--scenario", "--scan",     "--json"}) {
    EXPECT_NE(result.out.find(command), std::string::npos) << command;
  }
  QmxResult sub = RunQmx({"record", "--help"});
  EXPECT_EQ(sub.exitCode, 0);
  EXPECT_NE(sub.out.find("example: qmx record"), std::string::npos) << sub.out;
  EXPECT_NE(sub.out.find("--seconds"), std::string::npos) << sub.out;
}

// Every command's help: one short line in place of the global rule, and no
// labels of the option parser.
TEST_F(QmxCli, CommandHelpIsShortAndInPlainWords) {
  const std::vector<std::vector<std::string>> commands = {
      {"scan"},       {"id"},     {"clock"},    {"read"},   {"write"},         {"read-all"},
      {"write-list"}, {"exec"},   {"eval"},     {"alarms"}, {"alarms", "ack"}, {"watch"},
      {"record"},     {"export"}, {"flash"},    {"log"},    {"trace"},         {"stats"},
      {"sim"},        {"demo"},   {"snapshot"}, {"sniff"},  {"completion"}};
  // A command may be more than one word, such as alarms ack; --help goes after the last word, so
  // the help of the inner command is the one tested.
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    QmxResult help = RunQmx(args);
    EXPECT_EQ(help.exitCode, 0) << command[0] << Describe(help);
    EXPECT_NE(help.out.find("qmx --help"), std::string::npos) << command[0] << help.out;
    // This heading belongs to the global help. The check after the loop finds it there, so its
    // absence here cannot come from a mere change of wording.
    EXPECT_EQ(help.out.find("Exit status:"), std::string::npos) << command[0] << help.out;
    for (const char* label : {":NONNEGATIVE", ":POSITIVE", "TEXT:", "FLOAT", "UINT", "REQUIRED"})
      EXPECT_EQ(help.out.find(label), std::string::npos) << command[0] << ": " << label << help.out;
  }
  QmxResult global = RunQmx({"--help"});
  EXPECT_NE(global.out.find("Exit status:"), std::string::npos) << global.out;
}

TEST_F(QmxCli, OptionErrorsAreInPlainWords) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"watch", "0x1104", "--seconds", "-1"}, "--seconds: -1 is too small (at least 0)"},
      {{"--baud", "fast", "id"}, "--baud: \"fast\" is not a number"},
      {{"--address", "300", "id"}, "--address: 300 is out of range (1 to 247)"},
      {{"read", "0x1104", "--bogus"}, "unexpected argument: --bogus"},
      {{"clock", "--set"}, "--set needs a value"},
      {{"read"}, "ID is missing"},
  };
  // Each case needs three things: exit status 2, the exact plain sentence on stderr, and none of
  // the option parser's own phrases next to it.
  for (const Case& c : cases) {
    QmxResult result = Qmx(c.args);
    EXPECT_EQ(result.exitCode, 2) << c.args[0] << Describe(result);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.args[0] << ": " << result.err;
    for (const char* label : {"required but received", "NONNEGATIVE", "not in range"})
      EXPECT_EQ(result.err.find(label), std::string::npos) << result.err;
  }
}

TEST_F(QmxCli, IdPrintsTheIdentificationObjects) {
  QmxResult text = Qmx({"id"});
  ASSERT_EQ(text.exitCode, 0) << Describe(text);
  // The run of blanks is part of the match, so a change of column width in the text output fails
  // here although the value is still right.
  EXPECT_NE(text.out.find("0x01 ProductCode          QMX-200"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("SN 200-000147"), std::string::npos) << text.out;

  QmxResult js = Qmx({"--json", "id"});
  ASSERT_EQ(js.exitCode, 0) << Describe(js);
  json doc = LastJson(js);
  EXPECT_EQ(doc["ok"], true);
  // Asserted before the entries are used: the indexes below count on eight objects in order of id,
  // with 0x01 second and 0x80 last.
  ASSERT_EQ(doc["objects"].size(), 8u) << js.out;
  EXPECT_EQ(doc["objects"][1]["id"], "0x01");
  EXPECT_EQ(doc["objects"][1]["value"], "QMX-200");
  EXPECT_EQ(doc["objects"][7]["id"], "0x80");
}

// The values contain ; and |, the characters that write-list uses between fields and items.
// Cutting a value at one of them would shorten it or change the number of objects, so both are
// checked, for a value with separators inside and for one made of nothing else.
TEST_F(QmxCli, IdShowsValuesWithSeparatorsWhole) {
  const std::string scenario =
      Scenario("separators.json",
               {{"identification",
                 {{"perAnswer", 1},
                  {"objects", json::array({{{"id", "0x00"}, {"value", "QMX; Controls|GmbH"}},
                                           {{"id", "0x01"}, {"value", "|;"}},
                                           {{"id", "0x90"}, {"value", "x"}}})}}}});
  QmxResult js = Qmx({"--scenario", scenario, "--json", "id"});
  ASSERT_EQ(js.exitCode, 0) << Describe(js);
  json doc = LastJson(js);
  ASSERT_EQ(doc["objects"].size(), 3u) << js.out;
  EXPECT_EQ(doc["objects"][0]["value"], "QMX; Controls|GmbH");
  EXPECT_EQ(doc["objects"][0]["name"], "VendorName");
  EXPECT_EQ(doc["objects"][1]["value"], "|;");
  EXPECT_EQ(doc["objects"][2]["id"], "0x90");
  EXPECT_EQ(doc["objects"][2]["name"], "private");
  QmxResult text = Qmx({"--scenario", scenario, "id"});
  EXPECT_NE(text.out.find("0x00 VendorName           QMX; Controls|GmbH"), std::string::npos)
      << text.out;
}

TEST_F(QmxCli, ScanFindsTheSimulatorAndScanCanOpenForACommand) {
  QmxResult scan = Qmx({"--json", "scan"});
  ASSERT_EQ(scan.exitCode, 0) << Describe(scan);
  json doc = LastJson(scan);
  EXPECT_EQ(doc["port"], 1);
  EXPECT_EQ(doc["baud"], 115200);
  EXPECT_EQ(doc["objects"][0]["value"], "QMX Controls");

  // The controller at 38400 baud: the scan walks down the baud rates.
  std::string slow = Scenario("slow.json", {{"baud", 38400}});
  // The rates tried before 38400 bring no answer and each costs a time-out, so a short response
  // time-out keeps the scan quick. The id command then runs on the line that --scan found.
  QmxResult found = Qmx({"--scenario", slow, "--set", "Max Response Timeout=60", "--scan", "id"});
  ASSERT_EQ(found.exitCode, 0) << Describe(found);
  EXPECT_NE(found.out.find("controller on COM1:38400"), std::string::npos) << found.out;
}

TEST_F(QmxCli, ClockReadsAndSets) {
  QmxResult read = Qmx({"--json", "clock"});
  ASSERT_EQ(read.exitCode, 0) << Describe(read);
  // The assignment to std::string throws if clock is missing or no text, which fails the test at
  // this point.
  std::string clock = LastJson(read)["clock"];
  // A text such as 2021-06-01 08:05:00 has 19 characters, with the first dash at index 4 and the
  // first colon at index 13. The size is asserted first so that both indexes exist.
  ASSERT_EQ(clock.size(), 19u) << clock;
  EXPECT_EQ(clock[4], '-');
  EXPECT_EQ(clock[13], ':');

  QmxResult set = Qmx({"clock", "--set", "2021-06-01 08:05:00"});
  ASSERT_EQ(set.exitCode, 0) << Describe(set);
  // The clock runs on between setting and printing, so the match stops after the tens digit of the
  // minutes: anything from 08:00 to 08:09 passes, and a slow machine does not fail the test.
  EXPECT_NE(set.out.find("controller clock: 2021-06-01 08:0"), std::string::npos) << set.out;

  // A text that is no date is refused before anything is sent.
  QmxResult bad = Qmx({"clock", "--set", "tomorrow"});
  EXPECT_EQ(bad.exitCode, 2) << Describe(bad);
  EXPECT_NE(bad.err.find("not a date and time"), std::string::npos) << bad.err;
}

TEST_F(QmxCli, AlarmsListAcknowledgeAndDelete) {
  QmxResult pending = Qmx({"alarms"});
  ASSERT_EQ(pending.exitCode, 0) << Describe(pending);
  EXPECT_NE(pending.out.find("pending alarms: 2"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("17  Ack'ed"), std::string::npos) << pending.out;

  QmxResult history = Qmx({"--json", "alarms", "history"});
  ASSERT_EQ(history.exitCode, 0) << Describe(history);
  json doc = LastJson(history);
  // The entries are checked by position, so both the number of alarms and their order matter here.
  ASSERT_EQ(doc["alarms"].size(), 2u);
  EXPECT_EQ(doc["alarms"][0]["number"], 5);
  EXPECT_EQ(doc["alarms"][0]["state"], "Cleared");
  EXPECT_EQ(doc["alarms"][0]["class"], "I");
  // An alarm without an acknowledgement keeps the key with a null value, so a reader of the JSON
  // can tell it from a key that is absent, as time1 is below.
  EXPECT_TRUE(doc["alarms"][1]["acknowledged"].is_null());
  EXPECT_EQ(doc["alarms"][1]["cleared"], "2021-05-31 08:00:00");
  EXPECT_FALSE(doc["alarms"][1].contains("time1"));

  EXPECT_EQ(Qmx({"alarms", "ack", "42"}).exitCode, 0);
  EXPECT_EQ(Qmx({"alarms", "ack", "all"}).exitCode, 0);
  EXPECT_EQ(Qmx({"alarms", "delete"}).exitCode, 0);
  QmxResult unknown = Qmx({"alarms", "ack", "99"});
  EXPECT_EQ(unknown.exitCode, 1) << Describe(unknown);
  // The status is 0x8000 plus the exception code: exception 2 gives 0x8002, and exception 4 gives
  // 0x8004 in the test of failing devices.
  EXPECT_NE(unknown.err.find("exception 2, illegal data address (0x8002)"), std::string::npos)
      << unknown.err;
}

TEST_F(QmxCli, RebootIsAnswered) {
  QmxResult result = Qmx({"--json", "reboot"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_EQ(LastJson(result)["rebooting"], true);
}

// A controller that never answers, one that refuses, and a port with nothing behind it.
TEST_F(QmxCli, FailingDevicesExitWithOneAndNameTheStatus) {
  // The rule names no requestCode, so it is not tied to one kind of request, and the same file
  // serves the alarms run and the scan at the end. The braces matter: a list of pairs that start
  // with a text becomes a JSON object, and the additional pair around the rule makes rules an
  // array with one object.
  std::string silent =
      Scenario("silent.json", {{"faults", {{"rules", {{{"action", "noAnswer"}}}}}}});
  // A short response time-out keeps the wait for the silent controller brief, retries included.
  QmxResult noAnswer =
      Qmx({"--scenario", silent, "--set", "Max Response Timeout=40", "--json", "alarms"});
  EXPECT_EQ(noAnswer.exitCode, 1) << Describe(noAnswer);
  json doc = LastJson(noAnswer);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["status"], 0x80FF);
  EXPECT_EQ(doc["statusText"], "no answer (0x80FF)");
  EXPECT_NE(noAnswer.err.find("no answer (0x80FF)"), std::string::npos);
  // Silence gets the hint, once; a refusal does not.
  const std::string hint = "check baud rate, address and wiring; `qmx --scan` finds";
  const std::size_t first = noAnswer.err.find(hint);
  EXPECT_NE(first, std::string::npos) << noAnswer.err;
  // Searching again from one character past the first hit shows that the hint is not repeated.
  EXPECT_EQ(noAnswer.err.find(hint, first + 1), std::string::npos) << noAnswer.err;

  // Here one request code is refused with exception 4. The message has to name the step that
  // failed, read clock, ahead of the status.
  std::string refusing = Scenario(
      "refusing.json",
      {{"faults",
        {{"rules", {{{"action", "exception"}, {"requestCode", "0x640B"}, {"exception", 4}}}}}}});
  QmxResult exception = Qmx({"--scenario", refusing, "clock"});
  EXPECT_EQ(exception.exitCode, 1) << Describe(exception);
  EXPECT_NE(exception.err.find("read clock: exception 4, server device failure (0x8004)"),
            std::string::npos)
      << exception.err;
  EXPECT_EQ(exception.err.find("check baud rate"), std::string::npos) << exception.err;

  // An empty folder stands in for the COM ports, so a real COM7 on the machine that runs the tests
  // cannot change the result.
  TempDir emptyComDir;
  QmxResult nothing =
      QmxReal({"--port", "COM7:115200", "id"}, {{"QMX_COM_DIR", emptyComDir.path()}});
  EXPECT_EQ(nothing.exitCode, 1) << Describe(nothing);
  EXPECT_NE(nothing.err.find("cannot open COM7:115200"), std::string::npos) << nothing.err;

  QmxResult noScan = Qmx({"--scenario", silent, "--set", "Max Response Timeout=20", "scan"});
  EXPECT_EQ(noScan.exitCode, 1) << Describe(noScan);
  EXPECT_NE(noScan.err.find("no controller answered"), std::string::npos) << noScan.err;
}

// qmx sim in one process, qmx --port in another, Ctrl-C ends the simulator.
TEST_F(QmxCli, SimServesAnotherQmxThroughItsComFolder) {
  // Declared before the simulator, so it is destroyed after it and the folder outlives the process
  // that serves a port in it.
  TempDir comDir;
  BackgroundQmx sim({"sim", "--com-dir", comDir.path(), "--com", "3"});
  // Connecting has to wait for this line; before it the COM name may not exist yet. On failure,
  // the output so far goes into the message.
  ASSERT_TRUE(sim.WaitForOutput("listening on")) << Describe(sim.Wait(100));
  // The full form of a port: COM number, baud rate, parity, data bits, stop bits, and the
  // controller's address after the @.
  QmxResult id =
      QmxReal({"--port", "COM3:115200,E,8,1@247", "id"}, {{"QMX_COM_DIR", comDir.path()}});
  EXPECT_EQ(id.exitCode, 0) << Describe(id);
  EXPECT_NE(id.out.find("QMX-200"), std::string::npos) << id.out;
  // The simulator was given no time limit, so the signal has to come before Wait. Ctrl-C is its
  // normal end, hence exit status 0, unlike the 130 of an interrupted log --follow.
  sim.Signal(SIGINT);
  QmxResult end = sim.Wait();
  EXPECT_EQ(end.exitCode, 0) << Describe(end);
  EXPECT_NE(end.out.find(comDir.path() + "/COM3"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("simulator stopped after"), std::string::npos) << end.out;
}

TEST_F(QmxCli, LogShowsTheSessionAndFollowsThePings) {
  QmxResult log = Qmx({"--json", "log"});
  ASSERT_EQ(log.exitCode, 0) << Describe(log);
  // The array is dumped into one text, so the search does not depend on which line holds the
  // message.
  std::string lines = LastJson(log)["lines"].dump();
  EXPECT_NE(lines.find("COM1 @ 115200 opened"), std::string::npos) << lines;

  // The short poll period makes sure that pings fall into the second and a half of following.
  QmxResult follow = Qmx({"--set", "Poll Period=200", "log", "--follow", "--seconds", "1.5"});
  ASSERT_EQ(follow.exitCode, 0) << Describe(follow);
  EXPECT_NE(follow.out.find("Ping"), std::string::npos) << follow.out;
  EXPECT_NE(follow.out.find(" tx: "), std::string::npos) << follow.out;
}

TEST_F(QmxCli, CtrlCEndsAFollowWithStatus130) {
  // BackgroundQmx takes the complete argument list, so the global options are added here by hand.
  // Qmx would not do: it returns the finished result, and log --follow without --seconds has to be
  // interrupted from outside.
  std::vector<std::string> args = Globals();
  args.insert(args.end(), {"log", "--follow"});
  BackgroundQmx follow(args);
  // Waiting for output proves that the follow is running, so the signal does not hit a process
  // that is still starting.
  ASSERT_TRUE(follow.WaitForOutput("opened")) << Describe(follow.Wait(100));
  follow.Signal(SIGINT);
  QmxResult end = follow.Wait();
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
  EXPECT_EQ(end.exitCode, 130) << Describe(end);
  EXPECT_NE(end.err.find("interrupted"), std::string::npos) << end.err;
}

TEST_F(QmxCli, EvalOnlineReadsTheVariables) {
  // Variables are named by the decimal id: V4356 is 0x1104, which holds 300, and V4353 is 0x1101.
  // The result 1 means that both comparisons hold.
  QmxResult result = Qmx({"eval", "--online", "V4356>=300&&V4353<0"});
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_NE(result.out.find("= 1"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("V4356=300"), std::string::npos) << result.out;

  QmxResult falseOne = Qmx({"--json", "eval", "--online", "V4356<300"});
  // A false condition is a result, not a failure: 300<300 gives 0 and the exit status stays 0. The
  // --test option is what turns a false result into exit status 1.
  ASSERT_EQ(falseOne.exitCode, 0) << Describe(falseOne);
  EXPECT_EQ(LastJson(falseOne)["result"], 0);

  // 0x9999 is no variable of the controller.
  QmxResult unknown = Qmx({"eval", "--online", "V39321==0"});
  EXPECT_EQ(unknown.exitCode, 1) << Describe(unknown);
  EXPECT_NE(unknown.err.find("exception 2, illegal data address (0x8002)"), std::string::npos)
      << unknown.err;
}

}  // namespace
}  // namespace qmxtest
