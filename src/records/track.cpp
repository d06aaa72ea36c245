/*
 * Parses the channel description, lays out the export's rows and copies the recording into them,
 * with checking and deleting the track's files alongside. An export first reads the description,
 * whose line count fixes both the number of columns and the byte length of a record. It then
 * writes the header text, and after it one row per whole record until the recording ends or a read
 * or write fails. Parsing and row layout work on memory alone, while the functions around them
 * open and close the files. No state is kept here between calls; the recording's streams belong to
 * the recording module.
 */
#include "records/track.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "platform/platform.h"
#include "records/recording.h"

namespace qmx {
namespace {

constexpr const char* kDescriptionName = "current.dds";
constexpr const char* kLineEnd = "\r\n";
constexpr std::size_t kValueBytes = 4;
// A usable description file has at most 8 lines of 198 characters, each with
// a line end of at most two bytes; one byte more is enough to refuse it.
constexpr std::size_t kMaxDescriptionBytes = kMaxTrackChannels * (kMaxDescriptionLine + 2);

void AppendSemicolons(std::string& line, std::size_t count) {
  line.append(count, ';');
}

// Each text completes a sentence that starts with "the channel description", so it has to begin
// with a verb and carry no full stop.
const char* DescriptionProblem(DescriptionStatus status) {
  switch (status) {
    case DescriptionStatus::kOk:
      return "fine";
    case DescriptionStatus::kMissing:
      return "cannot be opened";
    case DescriptionStatus::kEmpty:
      return "has no line";
    case DescriptionStatus::kTooManyLines:
      return "has more than 8 lines";
    case DescriptionStatus::kLineTooLong:
      return "has a line over 198 characters";
    case DescriptionStatus::kSeparator:
      return "holds a '|'";
  }
  return "is unusable";
}

bool WriteText(std::FILE* file, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

}  // namespace

// Lines "A;1" and "B", each with a line end, give lines "A;1|B", names "A|B" and count 2; the
// final line end starts no third line. An empty line counts as a channel with an empty name. On a
// failure, out keeps the lines accepted so far.
DescriptionStatus ParseChannelDescription(std::string_view content, ChannelDescription& out) {
  out = ChannelDescription{};
  std::size_t position = 0;
  while (position < content.size()) {
    std::size_t end = content.find('\n', position);
    std::string_view line = content.substr(
        position, end == std::string_view::npos ? std::string_view::npos : end - position);
    // Only a CR directly before an LF belongs to the line end. On an unterminated last line it
    // stays part of the text and counts towards the length limit.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The joined texts are split at '|' again for the export, so a '|' inside a line would add a
    // channel that does not exist.
    if (line.find('|') != std::string_view::npos) return DescriptionStatus::kSeparator;
    if (line.size() > kMaxDescriptionLine) return DescriptionStatus::kLineTooLong;
    if (out.count == kMaxTrackChannels) return DescriptionStatus::kTooManyLines;
    // The test is on the count, not on the text: after an empty first line the text is still
    // empty, yet the separator is needed to keep that channel's place.
    if (out.count > 0) {
      out.lines += '|';
      out.names += '|';
    }
    out.lines.append(line);
    // Without a ';' find gives npos, and substr then takes the whole line as the name.
    out.names.append(line.substr(0, line.find(';')));
    ++out.count;
    if (end == std::string_view::npos) break;
    position = end + 1;
  }
  if (out.count == 0) return DescriptionStatus::kEmpty;
  return DescriptionStatus::kOk;
}

DescriptionStatus ReadChannelDescription(const std::string& path, ChannelDescription& out) {
  out = ChannelDescription{};
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!file) return DescriptionStatus::kMissing;
  // The buffer has room for 8 * (198 + 2) + 1 = 1601 bytes; reading the 1601st shows that the file
  // is longer than a usable one can be.
  char buffer[kMaxDescriptionBytes + 1];
  std::size_t size = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  DescriptionStatus status = ParseChannelDescription(std::string_view(buffer, size), out);
  // More bytes than any usable file has: the parse above has seen at least
  // a ninth line or an over-long one, but make sure nothing cut passes.
  if (status == DescriptionStatus::kOk && size > kMaxDescriptionBytes) {
    status = DescriptionStatus::kTooManyLines;
  }
  // Drops the lines parsed before the failure, so callers get either a full description or an
  // empty one.
  if (status != DescriptionStatus::kOk) out = ChannelDescription{};
  return status;
}

int ReadChannelNames(std::string& names, const std::string& path) {
  ChannelDescription description;
  if (ReadChannelDescription(path, description) != DescriptionStatus::kOk) {
    names.clear();
    return 0;
  }
  names = description.names;
  return static_cast<int>(description.count);
}

// The texts "Prog", "1.0" and an empty one give {"Prog", "1.0", ""}. A caller with fewer than
// three values must end them with an empty text, or the scan runs on past the last one.
std::array<std::string, 3> ReadHeaderValues(const char* headerValues) {
  std::array<std::string, 3> values;
  if (!headerValues) return values;
  const char* cursor = headerValues;
  for (std::string& value : values) {
    std::size_t length = std::strlen(cursor);
    // An empty value ends the list: nothing says that more text follows it.
    if (length == 0) break;
    value.assign(cursor, std::min(length, kMaxHeaderValue));
    // Steps by the full length, not the cut one, so that the next value starts after the
    // terminator and not in the rest of a long text.
    cursor += length + 1;
  }
  return values;
}

// Pads the rows to max(n, 3) semicolons, so they have equal columns. With n = 2 that gives
// "[File];;;", "ProgName;X;;" and "Index;A;B;". With n = 5 a header value is followed by 4
// semicolons, and a description line holding 3 gets 2 more.
std::string ExportHeaderText(std::span<const std::string_view> lines,
                             std::span<const std::string_view> names,
                             const std::array<std::string, 3>& header) {
  const std::size_t n = lines.size();
  const std::size_t width = std::max<std::size_t>(n, 3);  // semicolons on every line
  const std::size_t valuePad = n > 3 ? n - 1 : 2;         // after a header value
  const std::size_t channelPad = n > 3 ? n - 3 : 0;       // lines are taken to hold 3
  const std::size_t columnPad = n < 3 ? 3 - n : 0;        // after the last column
  std::string text;

  auto sectionLine = [&](const char* head) {
    text += head;
    AppendSemicolons(text, width);
    text += kLineEnd;
  };
  auto valueLine = [&](const char* head, const std::string& value) {
    text += head;
    text += value;
    AppendSemicolons(text, valuePad);
    text += kLineEnd;
  };

  sectionLine("[File]");
  valueLine("ProgName;", header[0]);
  valueLine("Version;", header[1]);
  valueLine("Period;", header[2]);
  valueLine("FileType;", "csv");
  sectionLine("");
  sectionLine("[Channels]");
  for (std::string_view line : lines) {
    text.append(line);
    AppendSemicolons(text, channelPad);
    text += kLineEnd;
  }
  sectionLine("");
  sectionLine("[Data]");
  text += "Index";
  for (std::string_view name : names) {
    text += ';';
    text.append(name);
  }
  AppendSemicolons(text, columnPad);
  text += kLineEnd;
  return text;
}

// Pads to at least three semicolons like the header's column line: index 0 with the values 1.5 and
// 2 gives "0;1.5;2.0;" and the line end.
std::string ExportDataRow(std::int32_t index, std::span<const float> values) {
  // "%.1f" of the largest binary32 takes 42 characters.
  char number[64];
  std::snprintf(number, sizeof number, "%d", index);
  std::string row = number;
  for (float value : values) {
    std::snprintf(number, sizeof number, "%.1f", static_cast<double>(value));
    row += ';';
    row += number;
  }
  AppendSemicolons(row, values.size() < 3 ? 3 - values.size() : 0);
  row += kLineEnd;
  return row;
}

// Looks at existence only: 1 does not mean that the description can be parsed or that the
// recording holds a record.
std::int32_t CheckTrackFile() {
  std::string recording = RecordingPath();
  std::string description = TempDirectoryFile(kDescriptionName);
  if (recording.empty() || description.empty()) return 0;
  return platform::PathExists(recording) && platform::PathExists(description) ? 1 : 0;
}

// Success means that no recording is left, so it is also 1 when there was none. The description
// file stays.
std::int32_t DeleteTrackFile() {
  std::string recording = RecordingPath();
  if (recording.empty()) return 1;
  // Neither the writer nor a page may keep the file: the next record starts
  // a new recording instead of going into the deleted one.
  CloseRecording();
  ClosePageStream();
  if (platform::PathExists(recording)) platform::DeleteFileAt(recording);
  // The result comes from looking again, not from the delete call, so a file that is gone for
  // whatever reason counts as deleted.
  if (!platform::PathExists(recording)) return 1;
  LogLine(kLogWarning, "Cannot delete %s", recording.c_str());
  return 0;
}

// The description and the recording are opened before the output, because opening the output
// empties a file already there. A recording without a whole record gives a file with the header
// alone and the result 0.
std::int32_t ExportTrackFile(const char* outPath, const char* headerValues) {
  if (!outPath || !*outPath) {
    SetErrorText("Track export: no output path");
    return 0;
  }
  ChannelDescription description;
  DescriptionStatus status =
      ReadChannelDescription(TempDirectoryFile(kDescriptionName), description);
  if (status != DescriptionStatus::kOk) {
    LogLine(kLogWarning, "Track export: the channel description %s", DescriptionProblem(status));
    SetErrorText("Track export: the channel description %s", DescriptionProblem(status));
    return 0;
  }
  auto lines = SplitText(description.lines, '|', kMaxTrackChannels);
  auto names = SplitText(description.names, '|', kMaxTrackChannels);
  // Rows are written with description.count values, so a split with another number of parts would
  // put the names over the wrong columns.
  if (lines.size() != description.count || names.size() != description.count) {
    SetErrorText("Track export: the channel description does not match its channel count");
    return 0;
  }
  // The record length follows from this count, not from ChannelCount(): 3 channels make records of
  // 12 bytes, so a recording of 30 bytes gives 2 rows and its last 6 bytes are left out.
  const std::size_t channels = description.count;

  std::string recordingPath = RecordingPath();
  std::FILE* recording = recordingPath.empty() ? nullptr : std::fopen(recordingPath.c_str(), "rb");
  if (!recording) {
    SetErrorText("Track export: no recording: %s", platform::FileErrorText().c_str());
    return 0;
  }
  // Binary mode: the line ends are written as CR LF on every system.
  std::FILE* out = std::fopen(outPath, "wb");
  if (!out) {
    SetErrorText("%s: %s", outPath, platform::FileErrorText().c_str());
    std::fclose(recording);
    return 0;
  }

  bool written = WriteText(out, ExportHeaderText(lines, names, ReadHeaderValues(headerValues)));
  // Serves as the index of the next row as well as the result: three rows carry the indexes 0 to
  // 2.
  std::int32_t rows = 0;
  std::uint8_t bytes[kMaxTrackChannels * kValueBytes];
  float values[kMaxTrackChannels];
  // A cut record at the end is not exported.
  while (written && rows < INT32_MAX &&
         std::fread(bytes, kValueBytes * channels, 1, recording) == 1) {
    for (std::size_t i = 0; i < channels; ++i)
      values[i] = DecodeRecordValue(bytes + i * kValueBytes);
    written = WriteText(out, ExportDataRow(rows, std::span<const float>(values, channels)));
    if (written) ++rows;
  }
  // A read error and the end of the file both end the loop, and only the stream's error flag tells
  // them apart. It has to be asked before the stream is closed.
  bool readFailed = std::ferror(recording) != 0;
  std::fclose(recording);
  // Closing writes out what is still buffered, so a full disk may show only here.
  if (std::fclose(out) != 0) written = false;
  // An incomplete export is a failure, not a shorter track.
  if (!written || readFailed) {
    LogLine(kLogError, "Track export to %s failed", outPath);
    SetErrorText("%s: %s failed", outPath, readFailed ? "reading the recording" : "writing");
    return 0;
  }
  return rows;
}

}  // namespace qmx
