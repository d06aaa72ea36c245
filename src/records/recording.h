// The recording file "vantdm.dat" in "Temp Directory": the worker appends the
// records of a data set, the host reads them back page by page.
//
// The file is a flat run of records, each ChannelCount() binary32 values, low
// byte first, with no header: a reader must be told the channel count.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"

namespace qmx {

// A record holds at most this many values (a data-set slot of 8).
inline constexpr std::uint32_t kMaxRecordValues = 8;
// The writer closes its stream after this many records, so that what was
// recorded reaches the file regularly.
inline constexpr std::uint16_t kRecordsPerOpen = 300;

// One value of a record: binary32, low byte first, whatever the host's order.
inline void EncodeRecordValue(float value, std::uint8_t* bytes) {
  StoreLittleEndian(bytes, std::bit_cast<std::uint32_t>(value), 4);
}
inline float DecodeRecordValue(const std::uint8_t* bytes) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(LoadLittleEndian(bytes, 4)));
}

// Where recorded data comes from: 0 the controller (acquisition writes the
// file), 1 the recording file (pages are read). Any other value pauses
// acquisition and supervision too. 0 at load; set by QMX_SetDataSource.
std::atomic<std::uint16_t>& DataSource();

// Values per record, shared by the writer, the reader and QMX_GetDataSet. Set
// by QMX_ReadDataSet (channels of the data set) and QMX_SetDataFilePage.
// Writers keep it at 1..kMaxRecordValues; readers still clamp it.
std::atomic<std::uint32_t>& ChannelCount();

// A file of the library in "Temp Directory"; empty while that setting is
// empty (before the settings defaults apply), so that nothing lands in the
// current directory by accident.
std::string TempDirectoryFile(const char* name);
// The recording file's path, or empty (see TempDirectoryFile).
std::string RecordingPath();

// Appends one record to the recording file. Call it on the worker thread for
// every accepted data-set record, with the first ChannelCount() values of the
// record (read ChannelCount() once and pass that many). Values beyond
// kMaxRecordValues are not written. The file is opened for appending on the
// first record after a close and closed again after every kRecordsPerOpen
// records. Each record is written at once (no buffering). A record that
// cannot be written (no file, a full disk, no right to write) is lost and
// counted; the first of a run of such failures is logged at level ERR with
// the system's reason, the first success after it at level WRN with the
// count. The next record tries again.
void AppendRecord(std::span<const float> record);
// Records that did not reach the file since the library was loaded.
std::uint64_t RecordsNotWritten();

// Closes the writer's stream if open and restarts the count of records
// towards the next close. Called when acquisition sees DataSource() change,
// from CancelJob and at the end of the worker. Safe from any thread.
void CloseRecording();

// Ends the page being read, closing the reader's stream (used before the
// recording file is deleted).
void ClosePageStream();

// QMX_SetDataSource: 0 the controller, 1 the recording file; a paused
// acquisition or supervision is woken.
void SelectDataSource(std::uint16_t source);
// QMX_SetDataFilePage: chooses the page that ReadDataFilePage reads; with
// first -1 announces the layout and returns the number of whole records.
std::int32_t SetDataFilePage(std::int32_t first, std::int32_t pageLength,
                             std::int32_t channelCount);
// QMX_ReadDataFilePage: the next record of the page into values (at most 8);
// returns the number of values read, 0 at the page's end.
std::int32_t ReadDataFilePage(float* values);

}  // namespace qmx
