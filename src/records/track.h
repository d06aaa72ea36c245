// A recorded track: the recording file and the host's channel description
// file "current.dds" in "Temp Directory", exported as a semicolon-separated
// text file with "[File]", "[Channels]" and "[Data]" sections.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qmx {

inline constexpr std::size_t kMaxTrackChannels = 8;
// Longest description line, line end not counted.
inline constexpr std::size_t kMaxDescriptionLine = 198;
// Header values longer than this are cut.
inline constexpr std::size_t kMaxHeaderValue = 31;

enum class DescriptionStatus {
  kOk,
  kMissing,       // the file cannot be opened
  kEmpty,         // no line
  kTooManyLines,  // more than kMaxTrackChannels
  kLineTooLong,   // a line over kMaxDescriptionLine characters
  kSeparator,     // a "|", which the lines are joined with
};

// The channel description: whole lines (without line ends) and the channel
// names (each line's text before its first ";"), each joined by "|".
struct ChannelDescription {
  std::string lines;
  std::string names;
  std::size_t count = 0;
};

// Parses the content of a description file: lines end with LF or CR LF; a
// last line without a line end still counts.
DescriptionStatus ParseChannelDescription(std::string_view content, ChannelDescription& out);
DescriptionStatus ReadChannelDescription(const std::string& path, ChannelDescription& out);

// Writes the channel names joined by "|" into names and returns the number of
// channels; 0 and the empty text when the file cannot be used.
int ReadChannelNames(std::string& names, const std::string& path);

// The program name, version and period of the "[File]" section, each cut to
// kMaxHeaderValue characters. Reads up to three NUL-terminated texts stored
// one after the other; an empty one ends them (those after it stay empty),
// and a null pointer gives three empty values.
std::array<std::string, 3> ReadHeaderValues(const char* headerValues);

// Lines 1 to 10 + N of the export (every line ends with CR LF) for the given
// description lines and names (1 to kMaxTrackChannels of each, same count).
std::string ExportHeaderText(std::span<const std::string_view> lines,
                             std::span<const std::string_view> names,
                             const std::array<std::string, 3>& header);
// One data row: the index, the values with one decimal, padding, CR LF.
std::string ExportDataRow(std::int32_t index, std::span<const float> values);

// QMX_CheckTrackFile, QMX_DeleteTrackFile and QMX_ExportTrackFile (the
// number of data rows written, 0 on failure with the reason in the error
// text).
std::int32_t CheckTrackFile();
std::int32_t DeleteTrackFile();
std::int32_t ExportTrackFile(const char* outPath, const char* headerValues);

}  // namespace qmx
