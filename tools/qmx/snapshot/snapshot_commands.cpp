// snapshot: a scenario for the simulator made from a live controller, so
// that qmx-sim (or qmx --scenario) can stand in for it.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include "app/commands.h"
#include "qmxlib.h"
#include "snapshot/snapshotter.h"
#include "wire/port_setup.h"

namespace qmxcli {

namespace {

// WantedIds uses the two id sources together; when both are empty it takes the whole id space.
struct SnapshotOptions {
  std::string output;
  std::vector<std::string> ids;
  std::string idsFile;
  bool probeWrites = false;
};

// "0x1000-0x1FFF,4096 0x2000" into ids: ranges and single ids, separated
// by commas or blanks; throws UsageError.
void AddIdRanges(std::string text, std::set<std::uint16_t>* ids) {
  // Turning blanks into commas leaves one separator to split on. "1, 2" becomes "1,,2", and the
  // empty item in between is skipped below.
  for (char& c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = ',';
  }
  for (const std::string& item : Split(text, ',')) {
    if (item.empty()) continue;
    // The search starts at the second character, so a leading minus is not taken for a range's
    // dash: "-5" goes to ParseId whole.
    std::size_t dash = item.find('-', 1);
    try {
      unsigned first = ParseId(item.substr(0, dash));
      unsigned last = dash == std::string::npos ? first : ParseId(item.substr(dash + 1));
      // The empty message is never shown: the handler below replaces it, like ParseId's own, with
      // one that quotes the item.
      if (last < first) throw UsageError("");
      // The counter is wider than an id on purpose. A 16-bit one would wrap from 0xFFFF to 0, and
      // a range ending at 0xFFFF would never finish.
      for (unsigned id = first; id <= last; ++id) ids->insert(static_cast<std::uint16_t>(id));
    } catch (const UsageError&) {
      throw UsageError("snapshot: \"" + item +
                       "\" is no id range (ids are 0..0xFFFF, e.g. 0x1000-0x1FFF)");
    }
  }
}

// Expects ascending ids without duplicates, as WantedIds returns them. 0x1000, 0x1001, 0x1002 and
// 0x2000 become one range from 0x1000 to 0x1002 and a single 0x2000.
std::string RangesText(const std::vector<std::uint16_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    // j runs to the last id of the unbroken run that starts at i; when it does not move, the id is
    // written alone.
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += Hex4(ids[i]);
    if (j > i) text += "-" + Hex4(ids[j]);
    i = j + 1;
  }
  return text;
}

// The set merges overlapping ranges and sorts the ids, which RangesText depends on. Nothing here
// needs a session, so the registry entry can use the same function purely as a check of the
// arguments.
std::vector<std::uint16_t> WantedIds(const SnapshotOptions& options) {
  std::set<std::uint16_t> ids;
  for (const std::string& text : options.ids) AddIdRanges(text, &ids);
  if (!options.idsFile.empty()) {
    std::ifstream file(options.idsFile);
    if (!file) throw UsageError("snapshot: cannot read " + options.idsFile);
    std::string line;
    while (std::getline(file, line)) {
      // Without a # find returns npos, and substr then keeps the whole line.
      line = line.substr(0, line.find('#'));
      AddIdRanges(line, &ids);
    }
  }
  // The full range applies only when neither option was given. An ids file holding nothing but
  // comments gives an empty list, which RunSnapshot refuses.
  if (options.ids.empty() && options.idsFile.empty()) AddIdRanges("0x0000-0xFFFF", &ids);
  return std::vector<std::uint16_t>(ids.begin(), ids.end());
}

// Collects all sections in memory and writes the file at the end, so a read that fails or is
// interrupted leaves an existing output file untouched.
void RunSnapshot(Session& session, Output& out, const SnapshotOptions& options) {
  const std::vector<std::uint16_t> ids = WantedIds(options);
  if (ids.empty()) throw UsageError("snapshot: no ids to read");
  if (options.probeWrites) {
    out.Note(
        "snapshot: --probe-writes: every variable read will be written back with the value "
        "just read, to find the read-only ones");
  }
  // The values come from the frame tap (the log on or off); no pings of the
  // idle worker between the frames.
  QMX_SetIniVar("Poll Period", "0");
  // The table entries that name the ids to read are stored values.
  QMX_SetIniVar("Save Read Vars", "1");
  // A steady clock keeps the measured duration right even if the system time is changed during a
  // long read.
  const auto start = std::chrono::steady_clock::now();

  Json scenario = Json::object();
  Snapshotter snap(session, out, ids);
  Json meta = {{"port", session.portText()}, {"ids", RangesText(ids)}};
  {
    char now[32] = {};
    QMX_GetLocalTime(now);
    meta["taken"] = now;
  }
  // The line as the controller was found on it.
  try {
    // If the port text cannot be planned, both entries stay out of the scenario and the snapshot
    // goes on. The address is also left out when the plan has none.
    PortPlan plan = PlanPort(session.portText());
    if (plan.address) scenario["address"] = *plan.address;
    scenario["baud"] = plan.baud;
  } catch (const PortError&) {
  }
  // The first three reads write their own sections into the scenario, while ReadVariables keeps
  // its values inside the snapshotter until Variables turns them into JSON.
  snap.ReadIdentification(&scenario);
  snap.ReadClock(&scenario);
  snap.ReadAlarms(&scenario);
  snap.ReadVariables();
  // This has to sit between the two calls around it: it writes back the values ReadVariables
  // captured, and Variables marks as not writable the ids refused here.
  if (options.probeWrites) snap.ProbeWrites();
  // Variables fills this array through the pointer while it builds its own list, so it may be
  // stored only after that call.
  Json functions = Json::array();
  scenario["variables"] = snap.Variables(&functions);
  scenario["functions"] = functions;
  meta["writesProbed"] = options.probeWrites;
  // Rounded to a tenth of a second: 12.34 becomes 123.4, then 123, then 12.3.
  meta["seconds"] =
      std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                 10) /
      10;
  scenario["snapshot"] = meta;
  // Keep the known sections first and the note on where it came from last.
  Json ordered = Json::object();
  for (const char* key : {"address", "baud", "identification", "clock", "variables", "functions",
                          "alarms", "snapshot"}) {
    // Address and baud may be missing; without this test, indexing would create them and write
    // them as null.
    if (scenario.contains(key)) ordered[key] = scenario[key];
  }

  std::ofstream file(options.output, std::ios::out | std::ios::trunc);
  if (!file) throw UsageError("snapshot: cannot write " + options.output);
  // String variables may hold bytes that are not UTF-8. The replace handler writes replacement
  // characters for them, where the default would throw halfway through the output.
  file << ordered.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  // Buffered data may reach the disk only at close, so the stream is tested again afterwards to
  // catch a late failure such as a full disk.
  file.close();
  if (!file) throw Failure("snapshot: writing " + options.output + " failed");

  // Taken from the stored value so that the summary, the result and the file show the same
  // duration.
  const double seconds = meta["seconds"].get<double>();
  char summary[256];
  std::snprintf(
      summary, sizeof summary,
      "snapshot of %zu ids in %.1f s: %zu variables, %zu functions, %zu not readable, %zu "
      "identification objects, %zu alarms, clock %s",
      ids.size(), seconds, snap.variables(), snap.functions(), snap.unreadable(),
      snap.identObjects(), snap.alarms(), snap.clock().c_str());
  out.Text(summary);
  out.Text("written to " + options.output + "; play it with: qmx-sim --scenario " + options.output +
           " (or qmx --sim --scenario " + options.output + " ...)");
  out.result()["file"] = options.output;
  out.result()["ids"] = ids.size();
  out.result()["variables"] = snap.variables();
  out.result()["functions"] = snap.functions();
  out.result()["unreadable"] = snap.unreadable();
  out.result()["identificationObjects"] = snap.identObjects();
  out.result()["alarms"] = snap.alarms();
  out.result()["clock"] = snap.clock();
  // Counts the ids that had to be read one at a time, which tells how far the bulk read was
  // refused or incomplete.
  out.result()["singleReads"] = snap.singleReads();
  out.result()["seconds"] = seconds;
  out.result()["exchanges"] = ReadLinkStatistics().Get("exchanges");
}

}  // namespace

// The options are shared by the action and the check registered below, both of which run after
// this function has returned.
void AddSnapshotCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<SnapshotOptions>();
  auto* snapshot = app.add_subcommand(
      "snapshot",
      "Read identification, clock, both alarm lists and every variable in the id\n"
      "  ranges from the controller and write a scenario that qmx-sim --scenario FILE\n"
      "  (and qmx --sim --scenario FILE) plays as a twin of it\n"
      "  example: qmx --port COM3:115200 snapshot -o site.json --ids 0x1000-0x1FFF");
  snapshot->add_option("-o,--output", options->output, "the scenario file to write")
      ->required()
      ->type_name("FILE");
  snapshot
      ->add_option("--ids", options->ids,
                   "id ranges to read, e.g. 0x1000-0x1FFF,0x2000 (repeatable; default "
                   "0x0000-0xFFFF)")
      ->type_name("RANGES");
  snapshot
      ->add_option("--ids-file", options->idsFile,
                   "a file of ids and ranges, separated by commas, blanks or lines; # starts a "
                   "comment")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  snapshot->add_flag("--probe-writes", options->probeWrites,
                     "write every value back unchanged to mark the read-only variables");
  // The last entry runs WantedIds for its exceptions alone and drops the list; RunSnapshot builds
  // it again.
  registry.push_back(
      {snapshot, Connect::Open,
       [options](Session& session, Output& out) { RunSnapshot(session, out, *options); },
       [options](const GlobalOptions&) { WantedIds(*options); }});
}

}  // namespace qmxcli
