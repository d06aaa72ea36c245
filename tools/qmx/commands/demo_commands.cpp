// demo: a tour of the library against the built-in simulator, one step per
// command family, each printed with its result.

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "app/commands.h"
#include "live/watcher.h"
#include "os/os.h"
#include "qmxlib.h"
#include "simulator.h"

namespace qmxcli {

namespace {

// The job state that counts as success; the steps treat any other value from FollowJob as a
// failure.
constexpr int kComplete = 1;

// A step returns the detail to print after its name, or throws Failure. RunDemo sorts failures by
// their status: 0 counts as not available yet, anything else as failed.
struct Step {
  const char* name;
  std::function<std::string(Session&, const Output&)> run;
};

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A small firmware image as Motorola S-records: 16-byte S1 records from
// 0x1000, with a gap that the conversion fills with 0xFF.
std::vector<std::uint8_t> WriteSRecordImage(const std::string& path) {
  // Collects the bytes the controller should end up with, gap included, while the records are
  // written; StepFlash compares what arrived with it.
  std::vector<std::uint8_t> image;
  std::ofstream file(path, std::ios::trunc);
  auto record = [&](char type, unsigned address, const std::vector<std::uint8_t>& data) {
    // The count covers the two address bytes and the checksum byte as well as the data: 16 data
    // bytes give 19, written as 13 in hex.
    unsigned count = static_cast<unsigned>(data.size()) + 3;
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    char text[16];
    std::snprintf(text, sizeof text, "S%c%02X%04X", type, count, address);
    file << text;
    for (std::uint8_t byte : data) {
      std::snprintf(text, sizeof text, "%02X", byte);
      file << text;
      sum += byte;
    }
    // The checksum is the complement of the low byte of the sum over count, address and data. For
    // the closing record that is 03 + 10 + 00 = 13, whose complement is EC, giving S9031000EC.
    std::snprintf(text, sizeof text, "%02X\n", (~sum) & 0xFF);
    file << text;
  };
  const std::string title = "qmx-demo";
  record('0', 0, std::vector<std::uint8_t>(title.begin(), title.end()));
  unsigned address = 0x1000;
  for (int block = 0; block < 48; ++block) {
    // Block 32 would start at 0x1000 + 32 * 16 = 0x1200. Moving on by 32 puts it at 0x1220, while
    // the image gets 0xFF for the gap, so it ends up with 48 * 16 + 32 = 800 bytes.
    if (block == 32) {  // leave 32 bytes out
      image.insert(image.end(), 32, 0xFF);
      address += 32;
    }
    std::vector<std::uint8_t> data;
    // The cast keeps the low byte, so the pattern starts again at 0 every 16 blocks.
    for (int i = 0; i < 16; ++i) data.push_back(static_cast<std::uint8_t>(block * 16 + i));
    record('1', address, data);
    image.insert(image.end(), data.begin(), data.end());
    address += 16;
  }
  // The last record repeats the start address and carries no data. The file is closed when the
  // function returns, so the caller can hand it to the library at once.
  record('9', 0x1000, {});
  return image;
}

// Comes first in the tour because the later steps need an open port. When the scan fails, the port
// is opened directly, yet the step still throws, so the failure shows in the summary.
std::string StepScan(Session& session, const Output&) {
  char ident[8192] = {};
  std::uint16_t port = 0;
  std::uint32_t baud = 0;
  if (QMX_AutoScan(ident, &port, &baud) != 1) {
    // Taken before QMX_Open, which could replace the status that explains the failed scan.
    std::uint16_t status = TakeStatus();
    // Open the simulator's port directly, so that the tour can go on.
    std::string spec = "COM1:" + std::to_string(session.simulator()->Baud()) + ",E,8,1@" +
                       std::to_string(session.simulator()->Address());
    QMX_Open(spec.c_str());
    throw Failure("no controller found: " + StatusText(status), status);
  }
  return "COM" + std::to_string(port) + " at " + std::to_string(baud) + " baud";
}

std::string StepIdentify(Session&, const Output&) {
  char ident[16384] = {};
  if (QMX_ReadDeviceId(ident) != 1) FailWithStatus("identification");
  auto objects = ParseIdentification(ident);
  std::string text;
  for (const auto& object : objects) {
    // The text shows the values of objects 0 to 2 only, while the count after it covers all that
    // were parsed.
    if (object.id <= 2) text += (text.empty() ? "" : ", ") + object.value;
  }
  return text + " (" + std::to_string(objects.size()) + " objects)";
}

std::string StepClock(Session&, const Output&) {
  char clock[64] = {};
  if (QMX_ReadDateTime(clock) != 1) FailWithStatus("read clock");
  return clock;
}

std::string StepRead(Session&, const Output&) {
  std::string text;
  for (std::uint16_t id : {0x1104, 0x1107, 0x110A}) {
    ValueRead value = ReadOne(id);
    text += (text.empty() ? "" : ", ") + Hex4(id) + "=" + value.value;
  }
  return text;
}

// Both values are written before either is read back. The comparison is between texts, so the
// library has to give back exactly "301" and "2.5". StepEval relies on the 301 left here.
std::string StepWrite(Session&, const Output&) {
  if (QMX_WriteValue(0x1104, 5, "301") != 1) FailWithStatus("write 0x1104");
  if (QMX_WriteValue(0x1107, 8, "2.5") != 1) FailWithStatus("write 0x1107");
  ValueRead first = ReadOne(0x1104);
  ValueRead second = ReadOne(0x1107);
  if (first.value != "301" || second.value != "2.5") {
    throw Failure("read back " + first.value + " and " + second.value + ", not 301 and 2.5");
  }
  return "0x1104=301, 0x1107=2.5 (read back)";
}

// Names every scenario variable except functions to the library, then reads them as one job.
// Variables that cannot be read are counted in the detail and do not fail the step; a job that
// does not complete does.
std::string StepBulkRead(Session& session, const Output& out) {
  std::size_t count = 0;
  for (const auto& [id, variable] : session.scenario().controller.variables) {
    if (variable.type == QMX_TYPE_FUNCTION) continue;
    QMX_SetVarValue(variable.id, variable.type, "", 0);
    ++count;
  }
  session.WaitIdle();
  if (QMX_ReadValues() != 1) throw Failure("the library refused the bulk read");
  int state = session.FollowJob(out, "  bulk read");
  if (state != kComplete) FailWithStatus("bulk read");
  int failed = QMX_GetTransferErrorCount();
  session.WaitIdle();
  return std::to_string(count) + " variables, " + std::to_string(failed) + " unreadable";
}

std::string StepEval(Session&, const Output&) {
  // The numbers are decimal ids: V4356 is 0x1104, which StepWrite set to 301, and V4353 is 0x1101.
  // Both halves must hold for the result to be 1.
  const char* expression = "V4356==301&&V4353<0";
  // The result is thrown away on purpose, so that an older status is not taken for one from this
  // evaluation.
  TakeStatus();
  int result = QMX_EvalExprOnline(expression);
  std::uint16_t status = TakeStatus();
  if (status) throw Failure("eval: " + StatusText(status), status);
  if (result != 1) throw Failure(std::string(expression) + " gave " + std::to_string(result));
  return std::string(expression) + " = 1";
}

std::string StepAlarms(Session&, const Output&) {
  std::string pending(64 * 1024, '\0');
  std::string history(64 * 1024, '\0');
  if (QMX_ReadPendingAlarmList(pending.data()) != 1) FailWithStatus("pending alarms");
  if (QMX_ReadHistoricalAlarmList(history.data()) != 1) FailWithStatus("historical alarms");
  Json p = ParseAlarmList(pending.c_str());
  Json h = ParseAlarmList(history.c_str());
  std::string numbers;
  for (const Json& alarm : p) {
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(alarm["number"].get<unsigned>()) +
               " " + alarm["state"].get<std::string>();
  }
  return std::to_string(p.size()) + " pending (" + numbers + "), " + std::to_string(h.size()) +
         " historical";
}

std::string StepWatch(Session& session, const Output&) {
  ReadOne(0x1000);
  ReadOne(0x1001);
  session.WaitIdle();
  if (!SetSupervisionList({0x1000, 0x1001})) FailWithStatus("supervision list");
  if (!StartSupervision()) throw Failure("supervision did not start");
  // Drops changes noted before the loop, so that only those seen during the 3 s are counted.
  TakeChanges();
  int changes = 0;
  std::string first;
  std::string last;
  for (int tick = 0; tick < 30; ++tick) {  // 3 s
    Pause(100);
    // Counts ticks with a change, not single values: two variables changing within the same 100 ms
    // add one, so the total cannot exceed 30.
    if (TakeChanges()) {
      ++changes;
      std::uint16_t type = 0;
      char text[64] = {};
      QMX_GetVarValue(0x1000, &type, text);
      (first.empty() ? first : last) = text;
    }
  }
  // Read while supervision still runs, so the report tells the state of the link during the watch.
  const std::uint16_t link = ReadLinkState().link;
  StopSupervision();
  // Checked after the stop, so supervision does not run on into the next step when this one fails.
  if (changes == 0) throw Failure("no value changed in 3 s of supervision");
  return std::to_string(changes) + " updates in 3 s, counter " + first + " -> " + last + ", link " +
         (link == 1   ? "up"
          : link == 0 ? "lost"
                      : "not supervised");
}

// Leaves behind the recording that StepExport turns into a CSV file, so it has to run before it.
std::string StepRecord(Session& session, const Output&) {
  session.WaitIdle();
  QMX_DeleteTrackFile();
  {
    // The inner block closes the file, and so writes it out, before StartDataSet runs. Its two
    // lines stand in the order of the two ids passed there.
    std::ofstream dds(session.tempDir() + "/current.dds", std::ios::trunc);
    dds << "Sine;%;1;0\nWalk;degC;1;0\n";
  }
  StartDataSet({0x1001, 0x1002}, 0x1000);
  int records = 0;
  float lastSine = 0;
  for (int tick = 0; tick < 40; ++tick) {  // 2 s
    Pause(50);
    // The callback overwrites lastSine for each record, so the last one drained is reported;
    // records adds up over the 40 rounds of 50 ms.
    records += DrainDataSets([&](const float* values) { lastSine = values[0]; });
  }
  QMX_AbortFileTransfer();
  session.WaitIdle();
  int inFile = QMX_SetDataFilePage(-1, 0, 2);
  if (records == 0) FailWithStatus("no data-set record in 2 s");
  return std::to_string(records) + " records (last sine " + Fixed(lastSine, 2) + "), " +
         std::to_string(inFile) + " in the recording file";
}

std::string StepExport(Session& session, const Output&) {
  std::string path = session.tempDir() + "/demo-track.csv";
  std::remove(path.c_str());
  // The NULs are added as single characters because a literal holding them would be cut at the
  // first one when made into a string. The result is three fields, each ended by a NUL, and
  // c_str() puts one more behind the last.
  std::string header = std::string("qmx demo") + '\0' + "1.0" + '\0' + "200" + '\0';
  int rows = QMX_ExportTrackFile(path.c_str(), header.c_str());
  if (rows <= 0) throw Failure("no rows exported (is there a recording?)");
  return std::to_string(rows) + " rows in " + path;
}

std::string StepFlash(Session& session, const Output& out) {
  // The library refuses a source inside its temp folder (the copy goes there).
  std::string folder = session.tempDir() + "/demo-source";
  os::MakeFolder(folder);
  std::string path = folder + "/qmx-demo.s19";
  std::vector<std::uint8_t> image = WriteSRecordImage(path);
  session.WaitIdle();
  // Emptied first, so that files.back() below can only be a file received during this flash.
  session.simulator()->ClearReceivedFiles();
  int converted = QMX_DownloadFirmware(path.c_str(), 0, "", "", 0);
  if (converted <= 0) {
    // The explicit status 1 makes RunDemo report a refusal as failed rather than as not available
    // yet.
    throw Failure("the library refused " + path + ": " + RefusalReason(path), 1);
  }
  int state = session.FollowJob(out, "  flashing");
  if (state != kComplete) FailWithStatus("flash");
  auto files = session.simulator()->ReceivedFiles();
  if (files.empty()) throw Failure("the controller received no file");
  // Compares every byte, so it also proves that the conversion filled the 32-byte gap with 0xFF.
  if (files.back().data != image) {
    throw Failure("the controller received " + std::to_string(files.back().data.size()) +
                  " bytes that differ from the " + std::to_string(image.size()) + "-byte image");
  }
  return std::to_string(converted) + " S-records, " + std::to_string(image.size()) +
         " bytes received intact";
}

// Runs the steps in a fixed order, as some build on earlier ones: evaluate needs the value from
// write, and export needs the recording from record. A Failure ends only its own step; an
// exception of another type ends the whole demo.
void RunDemo(Session& session, Output& out) {
  if (!session.simulator())
    throw UsageError("demo runs against the built-in simulator; drop --port");
  const std::vector<Step> steps = {
      {"scan", StepScan},     {"identify", StepIdentify}, {"clock", StepClock},
      {"read", StepRead},     {"write", StepWrite},       {"bulk read", StepBulkRead},
      {"evaluate", StepEval}, {"alarms", StepAlarms},     {"watch", StepWatch},
      {"record", StepRecord}, {"export", StepExport},     {"flash", StepFlash},
  };
  out.Text("qmx demo: a tour of the library against the built-in simulated controller");
  const auto start = std::chrono::steady_clock::now();
  Json results = Json::array();
  int failed = 0;
  int missing = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "[%2zu/%zu] %-10s ", i + 1, steps.size(), steps[i].name);
    std::string outcome;
    std::string detail;
    try {
      detail = steps[i].run(session, out);
      outcome = "ok";
    } catch (const Failure& failure) {
      // A function that fails without any device status is one this build
      // of the library does not have yet.
      outcome = failure.status == 0 ? "not available yet" : "failed";
      detail = failure.what();
      (failure.status == 0 ? missing : failed) += 1;
      // Stops a transfer the failed step may have left running, so that it does not get in the way
      // of the next step.
      QMX_AbortFileTransfer();
    }
    out.Text(std::string(head) + (outcome == "ok" ? "" : outcome + ": ") + detail);
    results.push_back({{"step", steps[i].name}, {"outcome", outcome}, {"detail", detail}});
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Each step ends in exactly one of three outcomes, so with 12 steps, 2 failed and 1 missing, 9
  // passed.
  int passed = static_cast<int>(steps.size()) - failed - missing;
  out.Text(std::to_string(passed) + " of " + std::to_string(steps.size()) + " steps succeeded" +
           (missing ? ", " + std::to_string(missing) + " not available yet" : "") +
           (failed ? ", " + std::to_string(failed) + " failed" : "") + " in " + Fixed(seconds, 1) +
           " s");
  out.result()["steps"] = results;
  out.result()["passed"] = passed;
  out.result()["failed"] = failed;
  out.result()["notAvailable"] = missing;
  out.result()["seconds"] = seconds;
  // Thrown only after the results are stored, so they are complete even when the command as a
  // whole fails.
  if (failed || missing) {
    throw Failure("demo: " + std::to_string(failed + missing) + " of " +
                  std::to_string(steps.size()) + " steps did not succeed");
  }
}

}  // namespace

void AddDemoCommands(CLI::App& app, Registry& registry) {
  auto* demo = app.add_subcommand(
      "demo",
      "A tour against the built-in simulator: scan, identify, clock, read, write,\n"
      "  bulk read, evaluate, alarms, watch, record, export, flash (under a minute)\n"
      "  example: qmx demo");
  registry.push_back({demo, Connect::Simulator, RunDemo});
}

}  // namespace qmxcli
