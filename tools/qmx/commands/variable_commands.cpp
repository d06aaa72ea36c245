// read, write, read-all, write-list, exec, eval: device variables,
// functions and conditions.
#include <CLI/CLI.hpp>
#include <memory>

#include "app/commands.h"
#include "qmxlib.h"
#include "simulator.h"
#include "values/safe_json.h"
#include "values/value_check.h"

namespace qmxcli {

namespace {

// Type code that turns a write into an execution: RunWrite passes it on to RunExec, and RunReadAll
// leaves variables of this type out of the built-in controller's list.
constexpr int kFunctionType = QMX_TYPE_FUNCTION;
// End states returned by FollowJob. RunExec tells these two apart and calls any other state
// "failed"; the bulk commands only test for complete.
constexpr int kComplete = 1;
constexpr int kAborted = 3;

// The separator goes in front of every item but the first, so one item comes back unchanged and an
// empty list gives an empty text.
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

// Reads the variables one after the other and goes on after a failed one, so a single bad variable
// does not hide the others. The first failure is kept and thrown again once the whole list has
// been reported.
void RunRead(Output& out, const std::vector<std::string>& ids) {
  std::vector<std::uint16_t> parsed;
  // All ids are parsed before the first read, so an id that ParseId rejects ends the command
  // before any variable has been read.
  for (const std::string& id : ids) parsed.push_back(ParseId(id));
  Json values = Json::array();
  std::string firstError;
  std::uint16_t firstStatus = 0;
  for (std::uint16_t id : parsed) {
    try {
      ValueRead value = ReadOne(id);
      out.Text(ValueLine(value));
      values.push_back(ValueJson(value));
    } catch (const Failure& failure) {
      out.Text(Hex4(id) + "  failed: " + StatusText(failure.status));
      values.push_back(
          {{"id", Hex4(id)}, {"error", StatusText(failure.status)}, {"status", failure.status}});
      // An empty firstError means that nothing has failed yet. Later failures still get their own
      // line and JSON entry but do not replace the first, which supplies the message and status of
      // the command.
      if (firstError.empty()) {
        firstError = failure.what();
        firstStatus = failure.status;
      }
    }
  }
  // Stored before the throw, so the result holds the good values and the error entries even when
  // the command fails.
  out.result()["values"] = values;
  if (!firstError.empty()) throw Failure(firstError, firstStatus);
}

void RunWrite(Session& session, Output& out, const std::string& idText, const std::string& typeText,
              const std::string& text);

// Runs a device function: the write only posts the job, FollowJob then waits for its end state.
// Both callers, the exec command and RunWrite, pass a stage text that CheckValue has already
// accepted.
void RunExec(Session& session, Output& out, std::uint16_t id, const std::string& stage) {
  // A write of type Function posts the execution as a worker job.
  if (QMX_WriteValue(id, kFunctionType, stage.c_str()) != 1) {
    FailWithStatus("exec " + Hex4(id));
  }
  int state = session.FollowJob(out, "function " + Hex4(id) + " stage " + stage);
  // The result fields are filled before the state is judged, so an aborted or failed run also
  // reports its id, stage and outcome.
  out.result()["id"] = Hex4(id);
  out.result()["stage"] = stage;
  const char* outcome = state == kComplete ? "completed" : state == kAborted ? "aborted" : "failed";
  out.result()["outcome"] = outcome;
  if (state != kComplete) {
    // Taken once and kept, because both the message and the Failure need it. With status 0 there
    // is no reason to name, and the message ends after "aborted" or "failed".
    std::uint16_t status = TakeStatus();
    throw Failure("function " + Hex4(id) + " " + outcome +
                      (status ? ": " + StatusText(status) : std::string()),
                  status);
  }
  out.Text("function " + Hex4(id) + " stage " + stage + " completed");
}

// Writes one variable and reports what the library's table holds afterwards. For type Function it
// hands over to RunExec, so the result then has stage and outcome in place of type and value.
void RunWrite(Session& session, Output& out, const std::string& idText, const std::string& typeText,
              const std::string& text) {
  std::uint16_t id = ParseId(idText);
  int type = ParseType(typeText);
  // The command's check in AddVariableCommands has tested the same input already; it is repeated
  // here because the write needs checked.text, the form to hand to the library.
  CheckedValue checked = CheckValue(type, text);
  if (!checked.ok) throw UsageError("write " + Hex4(id) + ": " + checked.error);
  if (type == kFunctionType) return RunExec(session, out, id, checked.text);
  int result = QMX_WriteValue(id, type, checked.text.c_str());
  // The library answers 1 for a write that went through and 2 when its worker is busy polling. The
  // second case gets its own message, since trying again can help; other results are reported
  // through the status.
  if (result == 2) {
    throw Failure("write " + Hex4(id) + ": refused while the worker polls; try again");
  }
  if (result != 1) FailWithStatus("write " + Hex4(id));
  // The table entry is preferred over the input because it shows the value as the library keeps
  // it. Type 0 means the table has no entry; then the text line shows the input as typed and the
  // JSON value is made from checked.text.
  ValueRead written = TableValue(id);
  out.Text("wrote " + Hex4(id) + " " + ValueTypeName(type) + " = " +
           (written.type ? written.value : text));
  out.result()["id"] = Hex4(id);
  out.result()["type"] = ValueTypeName(type);
  out.result()["value"] = TypedValue(type, written.type ? written.value : checked.text);
}

// ID or ID:TYPE; without a type the built-in controller's own is taken.
std::pair<std::uint16_t, int> TableItem(Session& session, const std::string& item) {
  // Without a colon, find gives npos and substr(0, npos) takes the whole item. "0x1104:UInt16"
  // splits into the id "0x1104" and the type "UInt16".
  std::size_t colon = item.find(':');
  std::uint16_t id = ParseId(item.substr(0, colon));
  if (colon != std::string::npos) return {id, ParseType(item.substr(colon + 1))};
  // Only the built-in controller has a variable list to look the type up in. A type given with the
  // id has already returned above, so it wins over the listed one.
  if (session.simulator()) {
    auto found = session.scenario().controller.variables.find(id);
    if (found != session.scenario().controller.variables.end()) return {id, found->second.type};
  }
  throw UsageError("read-all: the type of " + item +
                   " is unknown; give it as ID:TYPE (for example 0x1104:UInt16)");
}

// Works in four steps: collect ids and types, enter them into the library's table, run the bulk
// read as a worker job, then match the table against the job's error list. A completed job can
// still contain failed variables, so each one is judged separately at the end.
void RunReadAll(Session& session, Output& out, const std::vector<std::string>& items) {
  // The bulk read covers the library's table; a fresh process starts with an
  // empty one, so the variables are entered first with their types.
  std::vector<std::pair<std::uint16_t, int>> table;
  // No names means the built-in controller's whole list. The command's check looks at the port
  // option before connecting; the test here asks the session itself.
  if (items.empty()) {
    if (!session.simulator()) {
      throw UsageError(
          "read-all: name the variables as ID:TYPE (the tool cannot know a "
          "real controller's table)");
    }
    for (const auto& [id, variable] : session.scenario().controller.variables) {
      // Functions are executed, not read, so they stay out of the bulk read.
      if (variable.type != kFunctionType) table.push_back({id, variable.type});
    }
  } else {
    // The order of the arguments is kept for the report. A variable named twice is also kept twice
    // and counts twice in the totals.
    for (const std::string& item : items) table.push_back(TableItem(session, item));
  }
  for (const auto& [id, type] : table) {
    // Enters the variable with its type and an empty value. One refused entry ends the command
    // before the bulk read starts.
    if (QMX_SetVarValue(id, type, "", 255) != 1) {
      throw Failure("read-all: the library's table refused " + Hex4(id) + " (" +
                    ValueTypeName(type) + ")");
    }
  }
  // A 1 here only means that the job was accepted; whether it ran to its end is known from
  // FollowJob below.
  if (QMX_ReadValues() != 1) throw Failure("read-all: the library refused the bulk read");
  int state = session.FollowJob(out, "reading " + std::to_string(table.size()) + " variables");
  if (state != kComplete) FailWithStatus("read-all");

  // A zero-filled buffer for the library to write into. It is cut at the first zero byte below,
  // since otherwise the unused rest would become part of the last item when the text is split.
  std::string errorText(64 * 1024, '\0');
  int errorCount = QMX_GetTransferErrorList(errorText.data());
  errorText.resize(std::strlen(errorText.c_str()));
  // Maps the id of each variable that failed to its status, so the report loop can look it up
  // while keeping the table's order.
  std::map<std::uint16_t, std::uint16_t> failed;
  if (errorCount > 0) {
    for (const std::string& item : Split(errorText, '|')) {
      auto fields = Split(item, ';');
      // An item counts only with exactly three fields: the first is the id, the third the error
      // code in hexadecimal, so "10" is read as 16. The code is combined with QMX_STATUS_EXCEPTION
      // to make a status that StatusText can be given.
      if (fields.size() == 3) {
        failed[ParseId(fields[0])] =
            static_cast<std::uint16_t>(QMX_STATUS_EXCEPTION | std::stoul(fields[2], nullptr, 16));
      }
    }
  }
  Json values = Json::array();
  for (const auto& [id, type] : table) {
    auto failure = failed.find(id);
    ValueRead value = TableValue(id);
    // A variable has failed if the error list names it, even when the table holds a value for it,
    // or if its table entry has type 0. In the second case alone there is no code to show and the
    // status is 0.
    if (failure != failed.end() || value.type == 0) {
      std::uint16_t status = failure != failed.end() ? failure->second : 0;
      out.Text(Hex4(id) + "  failed: " + StatusText(status));
      values.push_back({{"id", Hex4(id)}, {"error", StatusText(status)}, {"status", status}});
    } else {
      out.Text(ValueLine(value));
      values.push_back(ValueJson(value));
    }
  }
  std::size_t failures = 0;
  // Failures are recognised by the "error" key written above, so ValueJson must not use that key
  // for a value that was read.
  for (const Json& value : values) failures += value.contains("error") ? 1 : 0;
  out.Text(std::to_string(table.size()) + " variables, " + std::to_string(failures) + " failed");
  out.result()["values"] = values;
  out.result()["failed"] = failures;
  // Thrown last, after the lines and result fields are complete: one failed variable fails the
  // command but does not suppress the other values.
  if (failures > 0) {
    throw Failure("read-all: " + std::to_string(failures) + " of " + std::to_string(table.size()) +
                  " variables could not be read");
  }
}

// "id;type;value|..." with every value checked against its type; the
// values go out in the form the library reads exactly.
std::string CheckedList(const std::string& text) {
  if (text.empty()) throw UsageError("write-list: no items");
  std::string checkedText;
  int number = 0;
  for (const std::string& item : Split(text, '|')) {
    // Counts from 1, so messages name the item by its place in the list.
    ++number;
    auto fields = Split(item, ';');
    // The separators cannot be escaped, so a value containing ";" or "|" cannot be written this
    // way: "0x1104;5;a;b" has four fields and is refused.
    if (fields.size() != 3) {
      throw UsageError("write-list: item " + std::to_string(number) + " \"" + item +
                       "\" is not id;type;value");
    }
    std::uint16_t id = ParseId(fields[0]);
    int type = ParseType(fields[1]);
    CheckedValue checked = CheckValue(type, fields[2]);
    if (!checked.ok) {
      throw UsageError("write-list: item " + std::to_string(number) + " (" + Hex4(id) +
                       "): " + checked.error);
    }
    // Ids and types are rewritten as decimal numbers whatever form they came in: "0x1104;UInt16"
    // goes out as "4356;5". The value is the text CheckValue returned, not the one typed.
    checkedText += (checkedText.empty() ? "" : "|") + std::to_string(id) + ";" +
                   std::to_string(type) + ";" + checked.text;
  }
  return checkedText;
}

// Sends the whole list as one worker job. CheckedList goes through every item first, so one bad
// item stops the command before the library has been given any of them.
void RunWriteList(Session& session, Output& out, const std::string& original) {
  const std::string text = CheckedList(original);
  if (QMX_WriteValues(text.c_str()) != 1) {
    throw Failure("write-list: the library refused the bulk write");
  }
  std::size_t items = text.empty() ? 0 : Split(text, '|').size();
  int state = session.FollowJob(out, "writing " + std::to_string(items) + " items");
  // This covers a job that did not run to its end. Items the controller refused inside a completed
  // job are handled below.
  if (state != kComplete) FailWithStatus("write-list");
  // This count decides whether the command fails. The list read next only supplies the names and
  // reasons.
  int errors = QMX_GetTransferErrorCount();
  // The items the controller refused, each with its status.
  std::vector<char> listText(64 * 1024);
  // The library is told the size of the buffer, which starts zero-filled and so reads as an empty
  // text if nothing is written to it.
  QMX_GetWriteErrorList(listText.data(), static_cast<int32_t>(listText.size()));
  Json refusedItems = Json::array();
  std::vector<std::string> named;
  for (const std::string& entry : Split(listText.data(), '|')) {
    std::vector<std::string> fields = Split(entry, ';');
    // Only "id;status" pairs are used; an empty or different piece is skipped, so it never reaches
    // stoul, which throws on text without digits.
    if (fields.size() != 2) continue;
    // Both fields are hexadecimal here, although CheckedList sends ids in decimal: the item sent
    // as 4356 comes back as 1104.
    const auto id = static_cast<std::uint16_t>(std::stoul(fields[0], nullptr, 16));
    const auto status = static_cast<std::uint16_t>(std::stoul(fields[1], nullptr, 16));
    named.push_back(Hex4(id) + " (" + StatusText(status) + ")");
    refusedItems.push_back(
        {{"id", Hex4(id)}, {"status", status}, {"statusText", StatusText(status)}});
  }
  out.Text("wrote " + std::to_string(items) + " items, " + std::to_string(errors) + " refused" +
           (named.empty() ? "" : ": " + Join(named, ", ")));
  out.result()["items"] = items;
  out.result()["refused"] = errors;
  out.result()["refusedItems"] = refusedItems;
  // Refused items fail the command after the text line and the result have been filled in, so the
  // details stay available.
  if (errors > 0) {
    throw Failure("write-list: " + std::to_string(errors) + " of " + std::to_string(items) +
                  " items refused by the controller" +
                  (named.empty() ? "" : ": " + Join(named, ", ")));
  }
}

// Removes all spaces and tabs, also inside the text. ReadPart uses it only for the suggestion in
// its message; the expression that gets evaluated is never joined like this.
std::string WithoutBlanks(const std::string& text) {
  std::string joined;
  for (char c : text)
    if (c != ' ' && c != '\t') joined += c;
  return joined;
}

// The library reads an expression up to its first blank; refuse one with a
// blank inside, and hexadecimal ids, which it cannot read.
std::string ReadPart(const std::string& expression) {
  // Blanks before and after the expression are harmless and dropped: "  V4356>1 " gives "V4356>1".
  // Only blanks alone, or no text, count as empty.
  std::size_t begin = expression.find_first_not_of(" \t");
  if (begin == std::string::npos) throw UsageError("eval: the expression is empty");
  std::size_t end = expression.find_first_of(" \t", begin);
  std::string part = expression.substr(begin, end == std::string::npos ? end : end - begin);
  // Searches the whole expression, not just the part before the first blank, so a hexadecimal id
  // is reported ahead of a blank. A "V" at the very end is fine: compare may start at the end of
  // the text and then finds no match.
  for (std::size_t at = 0; (at = expression.find_first_of("vV", at)) != std::string::npos; ++at) {
    if (expression.compare(at + 1, 2, "0x") == 0 || expression.compare(at + 1, 2, "0X") == 0) {
      // The id ends at the first character that is neither a hexadecimal digit nor an x. In
      // "V0x1104>=300" that is ">", so the id is "0x1104" and the message suggests V4356.
      std::size_t stop = expression.find_first_not_of("0123456789abcdefABCDEFxX", at + 1);
      std::string id = expression.substr(at + 1, stop == std::string::npos ? stop : stop - at - 1);
      std::string decimal;
      // stoul throws when the number is too large. The placeholder keeps that case a usage error
      // with the same advice.
      try {
        decimal = std::to_string(std::stoul(id, nullptr, 16));
      } catch (const std::exception&) {
        decimal = "<decimal id>";
      }
      throw UsageError("eval: ids in expressions are decimal: write V" + decimal + ", not V" + id);
    }
  }
  if (end != std::string::npos) {
    // For "V4356>=300 && V4353<0" the part is "V4356>=300" and the rest starts at "&&". If only
    // blanks follow, rest is npos and the expression is accepted.
    std::size_t rest = expression.find_first_not_of(" \t", end);
    // The library would evaluate only the part before the blank: a test whose
    // meaning changed must not pass, so the whole expression is refused.
    if (rest != std::string::npos) {
      throw UsageError("eval: expressions have no blanks: the library would evaluate only \"" +
                       part + "\" and ignore \"" + expression.substr(rest) +
                       "\"; write it without blanks, e.g. \"" + WithoutBlanks(expression) + "\"");
    }
  }
  return part;
}

// Evaluates the expression in the library, either with values read here beforehand or, when
// online, with reads made during the evaluation. In both cases the values shown come from the
// library's table afterwards.
void RunEval(Output& out, const std::string& fullExpression, bool online, bool test) {
  const std::string expression = ReadPart(fullExpression);
  char listText[4096] = {};
  int count = QMX_GetVarsInExpr(expression.c_str(), listText);
  std::vector<std::uint16_t> ids;
  if (count > 0) {
    for (const std::string& item : Split(listText, '|')) {
      // The ids arrive in decimal, separated by "|", and are reduced to the 16 bits of a variable
      // id.
      ids.push_back(static_cast<std::uint16_t>(std::stoul(item) & 0xFFFF));
    }
  }
  // Takes any status left from earlier calls, so that the one examined after the online evaluation
  // belongs to that evaluation.
  TakeStatus();
  int result = 0;
  if (online) {
    result = QMX_EvalExprOnline(expression.c_str());
    std::uint16_t status = TakeStatus();
    // The result alone cannot show a failed read, because 0 is also the normal value of a
    // condition that does not hold. The status is therefore tested before the result is used.
    if (status != 0) {
      throw Failure("eval: a variable read failed: " + StatusText(status), status);
    }
  } else {
    // The table of a fresh process is empty: read the variables once first.
    for (std::uint16_t id : ids) ReadOne(id);
    // Reached only when every read above succeeded; a Failure from ReadOne leaves the command
    // before anything is evaluated.
    result = QMX_EvalExpr(expression.c_str());
  }
  Json variables = Json::array();
  std::vector<std::string> shown;
  for (std::uint16_t id : ids) {
    ValueRead value = TableValue(id);
    variables.push_back(ValueJson(value));
    // A variable without a table entry (type 0) is shown as "?" instead of an empty value.
    shown.push_back("V" + std::to_string(id) + "=" + (value.type ? value.value : "?"));
  }
  out.Text(expression + " = " + std::to_string(result) +
           (shown.empty() ? "" : "   (" + Join(shown, ", ") + ")"));
  out.result()["expression"] = expression;
  out.result()["result"] = result;
  out.result()["variables"] = variables;
  // Only --test turns the result into the exit code. Without it a result of 0 is an ordinary
  // answer and the exit code is left alone.
  if (test) out.SetExitCode(result != 0 ? kExitOk : kExitFailure);
}

}  // namespace

// Registers each command with its options, the kind of connection it needs, the function that runs
// it and, for most, a check that works on the arguments alone. The checks repeat tests of the run
// functions so that bad input is refused without a controller.
void AddVariableCommands(CLI::App& app, Registry& registry) {
  auto* read = app.add_subcommand(
      "read", "Read variables from the controller\n  example: qmx read 0x1104 0x1107");
  // CLI11 keeps a reference to the variable and fills it during parsing, after this function has
  // returned. The storage is therefore shared and kept alive by the copy in the registered lambda;
  // the other commands do the same.
  auto ids = std::make_shared<std::vector<std::string>>();
  read->add_option("ID", *ids, "variable identifiers (decimal or 0x hex)")->required();
  registry.push_back({read, Connect::Open, [ids](Session&, Output& out) { RunRead(out, *ids); }});

  auto* write = app.add_subcommand("write",
                                   "Write one variable (type Function runs it, as exec does)\n"
                                   "  example: qmx write 0x1104 UInt16 301");
  // Each option is bound to one element of the array, so the array has to stay in place until the
  // command has run.
  auto args = std::make_shared<std::array<std::string, 3>>();
  write->add_option("ID", (*args)[0], "variable identifier")->required();
  write->add_option("TYPE", (*args)[1], "value type: name (UInt16) or code (5)")->required();
  write->add_option("VALUE", (*args)[2], "the value as text")->required();
  registry.push_back({write, Connect::Open,
                      [args](Session& session, Output& out) {
                        RunWrite(session, out, (*args)[0], (*args)[1], (*args)[2]);
                      },
                      [args](const GlobalOptions&) {
                        // Refused values never reach the port, nor need one.
                        std::uint16_t id = ParseId((*args)[0]);
                        // Parses the type as well, so an unknown type is refused here together
                        // with a value that does not fit.
                        CheckedValue checked = CheckValue(ParseType((*args)[1]), (*args)[2]);
                        if (!checked.ok)
                          throw UsageError("write " + Hex4(id) + ": " + checked.error);
                      }});

  auto* readAll = app.add_subcommand(
      "read-all",
      "Bulk read of the variable table (a worker job with progress); the\n"
      "  variables are ID:TYPE, or the built-in controller's whole list\n"
      "  examples: qmx read-all   qmx --port COM3:115200 read-all 0x1104:UInt16");
  // Not marked as required, because an empty list has a meaning: all variables of the built-in
  // controller.
  auto items = std::make_shared<std::vector<std::string>>();
  readAll->add_option("ID:TYPE", *items, "variables to enter into the table first");
  registry.push_back({readAll, Connect::Open,
                      [items](Session& session, Output& out) { RunReadAll(session, out, *items); },
                      [items](const GlobalOptions& options) {
                        // A port means a real controller, whose variables have to be named.
                        // Without one, the empty list is allowed and RunReadAll fills it.
                        if (items->empty() && !options.port.empty()) {
                          throw UsageError(
                              "read-all: name the variables as ID:TYPE (the tool "
                              "cannot know a real controller's table)");
                        }
                      }});

  auto* writeList = app.add_subcommand("write-list",
                                       "Bulk write of \"id;type;value|...\" items (a worker job)\n"
                                       "  example: qmx write-list \"0x1104;5;17|0x1107;8;2.5\"");
  auto listText = std::make_shared<std::string>();
  writeList->add_option("TEXT", *listText, "the items")->required();
  // The check calls CheckedList only for the errors it throws and drops the text; RunWriteList
  // builds it again when it runs.
  registry.push_back(
      {writeList, Connect::Open,
       [listText](Session& session, Output& out) { RunWriteList(session, out, *listText); },
       [listText](const GlobalOptions&) { CheckedList(*listText); }});

  auto* exec = app.add_subcommand("exec",
                                  "Execute a device function and wait until it has finished\n"
                                  "  example: qmx exec 0x3000 1");
  auto execArgs = std::make_shared<std::array<std::string, 2>>();
  exec->add_option("ID", (*execArgs)[0], "function identifier")->required();
  exec->add_option("STAGE", (*execArgs)[1], "stage argument (decimal)")->required();
  registry.push_back({exec, Connect::Open,
                      [execArgs](Session& session, Output& out) {
                        std::uint16_t id = ParseId((*execArgs)[0]);
                        // The stage is checked as a value of type Function, the same test that the
                        // write command applies for that type.
                        CheckedValue stage = CheckValue(kFunctionType, (*execArgs)[1]);
                        if (!stage.ok)
                          throw UsageError("exec " + Hex4(id) + ": stage " + stage.error);
                        RunExec(session, out, id, stage.text);
                      },
                      [execArgs](const GlobalOptions&) {
                        // The parsed id is not needed here; the call is made so that a bad id is
                        // refused before the stage is looked at.
                        ParseId((*execArgs)[0]);
                        CheckedValue stage = CheckValue(kFunctionType, (*execArgs)[1]);
                        if (!stage.ok) throw UsageError("exec: stage " + stage.error);
                      }});

  auto* eval =
      app.add_subcommand("eval",
                         "Evaluate a condition over variables (V<decimal id>); the variables are\n"
                         "  read once first, or with --online as the expression is read\n"
                         "  example: qmx eval \"V4356>=300&&V4353<0\"");
  auto expression = std::make_shared<std::string>();
  auto online = std::make_shared<bool>(false);
  auto test = std::make_shared<bool>(false);
  eval->add_option("EXPR", *expression, "the condition; ids are decimal (V4356, not V0x1104)")
      ->required();
  eval->add_flag("--online", *online, "read every variable as the expression is evaluated");
  eval->add_flag("--test", *test,
                 "exit status is the result: 0 when it is not zero, 1 when it is zero");
  // The check refuses empty expressions, hexadecimal ids and inner blanks ahead of the run.
  // RunEval calls ReadPart again to get the trimmed text.
  registry.push_back({eval, Connect::Open,
                      [expression, online, test](Session&, Output& out) {
                        RunEval(out, *expression, *online, *test);
                      },
                      [expression](const GlobalOptions&) { ReadPart(*expression); }});
}

}  // namespace qmxcli
