// record, export: data-set acquisition into the recording file, and the
// export of the recorded track.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/commands.h"
#include "live/watcher.h"
#include "qmxlib.h"

namespace qmxcli {

namespace {

// The arguments of record as typed. Counter and channels stay as text here and are turned into ids
// by ParseId in RunRecord.
struct RecordOptions {
  std::string counter;
  std::vector<std::string> channels;
  double seconds = 2;
  bool append = false;
  std::string csv;
};

// The last three fields are the header values of the library's track format; the plain CSV export
// does not use them.
struct ExportOptions {
  std::string outPath;
  bool csv = false;
  std::string channels;
  std::string program = "qmx";
  std::string version = "1.0";
  std::string period = "50";
};

// Short form for the screen: %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
// The CSV files use FullPrecision instead.
std::string FormatValue(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Returns false if the source cannot be opened or the copy fails. An empty source also counts as a
// failure, because inserting an empty stream buffer sets the fail bit of the output.
bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// Checks the ids, prepares the files, starts the acquisition, empties the library's ring until the
// time is up, then stops and compares its own count with the recording. The order matters:
// everything that can be refused by its arguments comes before the old recording is deleted.
void RunRecord(Session& session, Output& out, const RecordOptions& options) {
  if (options.channels.size() > kDataSetChannels) {
    throw UsageError("record: at most 8 channels");
  }
  std::uint16_t counter = ParseId(options.counter);
  std::vector<std::uint16_t> channels;
  std::string description;
  for (const std::string& channel : options.channels) {
    channels.push_back(ParseId(channel));
    // One line per channel in the form name;unit;scale;offset: the id as the name, no unit, scale
    // 1 and offset 0, so that values are exported unchanged.
    description += Hex4(channels.back()) + ";;1;0\n";
  }
  // A channel the controller refuses is an error, not a column of zeros.
  ReadOne(counter);
  for (const std::string& channel : options.channels) ReadOne(ParseId(channel));
  std::ofstream csv;
  if (!options.csv.empty()) {
    // Opened before the acquisition starts, so that a path that cannot be written ends the command
    // while the old recording is still there.
    csv.open(options.csv, std::ios::trunc);
    if (!csv) throw UsageError("record: cannot write " + options.csv);
    csv << "time,record";
    for (const std::string& channel : options.channels) csv << "," << Hex4(ParseId(channel));
    csv << "\n";
  }
  const std::string dataPath = session.tempDir() + "/vantdm.dat";
  // Has to happen before StartDataSet. With --append the existing track stays, and the count of
  // records in the file may then be larger than this run's.
  if (!options.append) QMX_DeleteTrackFile();
  // The export needs a channel description; this one names the channels by id.
  {
    // The enclosing block closes the stream, so the description is on disk before the acquisition
    // begins.
    std::ofstream dds(session.tempDir() + "/current.dds", std::ios::trunc);
    dds << description;
  }
  if (!StartDataSet(channels, counter)) {
    throw Failure("record: the library refused the data set");
  }
  out.Note("recording " + std::to_string(options.channels.size()) + " channels for " +
           FormatValue(static_cast<float>(options.seconds)) + " s (counter " + Hex4(counter) + ")");
  const auto start = std::chrono::steady_clock::now();
  int records = 0;
  Json rows = Json::array();
  bool interrupted = false;
  // Takes the records waiting in the ring and writes each to the CSV, the screen, the event stream
  // and the result rows. It is used in the loop and once more after it, and shares the running
  // record number through the captured reference.
  auto drain = [&] {
    DrainDataSets([&](const float* values) {
      // This is the computer's time when the record is taken from the ring, not when the
      // controller acquired it. Records drained together can therefore carry almost the same time.
      std::string time = IsoNow();
      std::string line = "record " + std::to_string(records) + ":";
      Json row = Json::array();
      if (csv.is_open()) csv << time << "," << records;
      for (std::size_t i = 0; i < options.channels.size(); ++i) {
        line += " " + FormatValue(values[i]);
        row.push_back(values[i]);
        if (csv.is_open()) csv << "," << FullPrecision(values[i]);
      }
      if (csv.is_open()) csv << "\n";
      out.Text(line);
      out.Event({{"event", "record"}, {"time", time}, {"index", records}, {"values", row}});
      rows.push_back(row);
      ++records;
    });
  };
  try {
    // Draining comes before the time test, so the records that arrived during the last pause are
    // still taken when the time is up.
    for (;;) {
      drain();
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= options.seconds) break;
      Pause(50);
    }
  } catch (const Interrupted&) {
    // Only noted here. The acquisition must still be stopped and the files closed, so the
    // interruption is thrown again at the end.
    interrupted = true;
  }
  // Cancelling the acquisition empties the ring: take what is waiting first,
  // so that this run's records and the file's agree.
  drain();
  // Cancelling the acquisition closes the recording file, so it is complete on disk.
  QMX_AbortFileTransfer();
  if (csv.is_open()) csv.close();
  session.WaitIdle();
  // The channel count goes with the question, because the number of records in the file depends on
  // how many values make up one record.
  int inFile = QMX_SetDataFilePage(-1, 0, static_cast<std::int32_t>(options.channels.size()));
  out.Text(std::to_string(records) + " records taken; the recording " + dataPath + " holds " +
           std::to_string(inFile));
  out.result()["records"] = records;
  out.result()["recordsInFile"] = inFile;
  out.result()["file"] = dataPath;
  if (!options.csv.empty()) out.result()["csv"] = options.csv;
  // Comes after the results are stored and before the test for no records, so that Ctrl-C before
  // the first record is reported as an interruption and not as a failure.
  if (interrupted) throw Interrupted();
  if (records == 0) {
    // A non-zero status explains the missing records and is added to the message; with zero only
    // the hint about the counter remains.
    std::uint16_t status = TakeStatus();
    throw Failure("record: no record came (the counter must move to new even values)" +
                      (status ? ": " + StatusText(status) : std::string()),
                  status);
  }
}

// The channel names of a description file: the first field of each line.
std::vector<std::string> ChannelNames(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped, so a trailing one does not count as a channel.
    if (line.empty()) continue;
    // From "speed;rpm;1;0" this keeps "speed". Without a semicolon find returns npos, and the
    // whole line becomes the name.
    names.push_back(line.substr(0, line.find(';')));
  }
  return names;
}

// The recording as plain CSV, read through the library's pages.
void ExportCsv(Output& out, const std::string& dds, const std::string& path) {
  std::vector<std::string> names = ChannelNames(dds);
  // The number of names sets the width of each record read below, so it must be at least 1 and
  // must fit the fixed array of values.
  if (names.empty() || names.size() > kDataSetChannels) {
    throw Failure("export: the channel description " + dds + " names no channels (1 to 8)");
  }
  const auto channels = static_cast<std::int32_t>(names.size());
  // The source is switched for the reading and set back to 0 on both ways out, after the loop and
  // when the output cannot be opened. A new exit in between has to do the same.
  QMX_SetDataSource(1);
  int count = QMX_SetDataFilePage(-1, 0x7FFFFFFF, channels);
  std::ofstream csv(path, std::ios::trunc);
  if (!csv) {
    QMX_SetDataSource(0);
    throw UsageError("export: cannot write " + path);
  }
  csv << "record";
  for (const std::string& name : names) csv << "," << name;
  csv << "\n";
  QMX_SetDataFilePage(0, 0, 0);
  int rows = 0;
  for (; rows < count; ++rows) {
    float values[kDataSetChannels] = {};
    // A full record returns exactly the number of channels. Anything else ends the loop early, and
    // rows then holds what was really written, which is the number reported.
    if (QMX_ReadDataFilePage(values) != channels) break;
    csv << rows;
    for (std::int32_t i = 0; i < channels; ++i) csv << "," << FullPrecision(values[i]);
    csv << "\n";
  }
  QMX_SetDataSource(0);
  out.Text("exported " + std::to_string(rows) + " records to " + path);
  out.result()["rows"] = rows;
  out.result()["file"] = path;
  if (rows == 0) throw Failure("export: no recorded track (run qmx record first)");
}

// Both formats take their channel names from current.dds in the temp folder, so a file given with
// --channels is first copied there. It stays in place for later exports until record or another
// --channels replaces it.
void RunExport(Session& session, Output& out, const ExportOptions& options) {
  const std::string dds = session.tempDir() + "/current.dds";
  if (!options.channels.empty() && !CopyFile(options.channels, dds)) {
    throw UsageError("export: cannot read the channel file " + options.channels);
  }
  if (options.csv) return ExportCsv(out, dds, options.outPath);
  // This test guards only the library's format; ExportCsv finds a missing track by itself, when it
  // reads no rows.
  if (QMX_CheckTrackFile(0) != 1) {
    throw Failure("export: no recorded track in " + session.tempDir() + " (run qmx record first)");
  }
  for (const std::string* value : {&options.program, &options.version, &options.period}) {
    if (value->size() > 31) throw UsageError("export: header values hold at most 31 characters");
  }
  // Joins three zero-terminated texts into one buffer: the defaults give "qmx", "1.0" and "50",
  // each followed by a zero, 11 bytes in all. The zeros must be added as characters, since
  // appending the string literal "\0" would add nothing.
  std::string header = options.program + '\0' + options.version + '\0' + options.period + '\0';
  // An old output file is removed first, so that opening it after the export proves that this run
  // wrote it.
  std::remove(options.outPath.c_str());
  int rows = QMX_ExportTrackFile(options.outPath.c_str(), header.c_str());
  std::ifstream written(options.outPath);
  if (!written) throw Failure("export: nothing was written to " + options.outPath);
  out.Text("exported " + std::to_string(rows) + " rows to " + options.outPath);
  out.result()["rows"] = rows;
  out.result()["file"] = options.outPath;
}

}  // namespace

// Declares record and export. Each has its own shared options, which CLI11 fills while parsing and
// the lambdas read afterwards.
void AddRecordCommands(CLI::App& app, Registry& registry) {
  auto record = std::make_shared<RecordOptions>();
  auto* recordApp = app.add_subcommand(
      "record",
      "Acquire a data set into the recording file: a record each time the counter\n"
      "  variable reaches a new even value, printed as it comes\n"
      "  example: qmx record 0x1000 0x1001 0x1002 --seconds 3 --csv run.csv");
  recordApp->add_option("COUNTER", record->counter, "counter variable")->required();
  // The limit of eight is tested here while parsing and again in RunRecord, whose loop reads one
  // value per channel from each record.
  recordApp->add_option("CHANNEL", record->channels, "channel variables (1 to 8)")
      ->required()
      ->expected(1, 8);
  recordApp->add_option("--seconds", record->seconds, "how long to record (default 2)")
      ->check(CLI::PositiveNumber);
  recordApp->add_flag("--append", record->append,
                      "append to the recording instead of replacing it");
  recordApp
      ->add_option("--csv", record->csv,
                   "also write the records to this CSV file (host time stamp, record\n"
                   "  number, every channel at full precision)")
      ->type_name("FILE");
  registry.push_back({recordApp, Connect::Open, [record](Session& session, Output& out) {
                        RunRecord(session, out, *record);
                      }});

  auto exportOptions = std::make_shared<ExportOptions>();
  auto* exportApp = app.add_subcommand(
      "export",
      "Export the recorded track to a semicolon-separated file; --channels names\n"
      "  the channel description (one \"name;unit;scale;offset\" line per channel)\n"
      "  examples: qmx export track.txt --channels channels.dds   qmx export run.csv --csv");
  exportApp->add_option("OUT", exportOptions->outPath, "the file to write")->required();
  exportApp
      ->add_option("--channels", exportOptions->channels,
                   "channel description file (default: the one record wrote)")
      ->check(CLI::ExistingFile);
  exportApp->add_flag("--csv", exportOptions->csv,
                      "write plain CSV (record number and every channel at full precision)\n"
                      "  instead of the library's track format");
  exportApp->add_option("--program", exportOptions->program, "ProgName header value");
  exportApp->add_option("--version-text", exportOptions->version, "Version header value");
  exportApp->add_option("--period", exportOptions->period, "Period header value");
  // Needs no connection, because the export works only on the files that record left in the temp
  // folder.
  registry.push_back({exportApp, Connect::None, [exportOptions](Session& session, Output& out) {
                        RunExport(session, out, *exportOptions);
                      }});
}

}  // namespace qmxcli
