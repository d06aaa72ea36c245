#include "records/recording.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/wake.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"

namespace qmx {
namespace {

constexpr const char* kRecordingName = "vantdm.dat";
constexpr unsigned kLockTimeoutMs = 10000;
constexpr std::size_t kValueBytes = 4;

// The writer runs on the worker; CloseRecording may come from a host thread
// (CancelJob), so the stream and its count are kept under a lock.
struct WriterState {
  std::FILE* handle = nullptr;
  std::uint16_t recordsSinceOpen = 0;
  bool failing = false;                // the last record did not reach the file
  std::uint64_t lostInRun = 0;         // records lost since the failures began
  std::atomic<std::uint64_t> lost{0};  // records lost since the library was loaded
};

// Host threads only, but any of them may call; kept under a lock too.
struct ReaderState {
  std::uint32_t pageLength = 0;
  std::uint64_t pagePosition = 0;  // byte offset of the page's first record
  std::uint32_t recordsRead = 0;
  std::FILE* pageStream = nullptr;
};

struct RecordsState {
  std::atomic<std::uint16_t> dataSource{0};
  std::atomic<std::uint32_t> channelCount{0};
  WriterState writer;
  ReaderState reader;
};

RecordsState& State() {
  static RecordsState state;
  return state;
}

platform::Mutex* WriterLock() {
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}

platform::Mutex* ReaderLock() {
  static platform::Mutex* mutex = platform::MutexCreate();
  return mutex;
}

std::uint32_t ClampedChannelCount() {
  return std::min(State().channelCount.load(), kMaxRecordValues);
}

void CloseStream(std::FILE*& stream) {
  if (stream) std::fclose(stream);
  stream = nullptr;
}

// Positions a fresh page stream; an offset the stream cannot address lies
// beyond any real file, so the page starts at the end and reads nothing.
void SeekPage(std::FILE* stream, std::uint64_t position) {
  if (position <= static_cast<std::uint64_t>(LONG_MAX)) {
    std::fseek(stream, static_cast<long>(position), SEEK_SET);
  } else {
    std::fseek(stream, 0, SEEK_END);
  }
}

}  // namespace

std::atomic<std::uint16_t>& DataSource() {
  return State().dataSource;
}

std::atomic<std::uint32_t>& ChannelCount() {
  return State().channelCount;
}

std::string TempDirectoryFile(const char* name) {
  const std::string directory = TempDirectory();
  if (directory.empty()) return std::string();
  return platform::JoinPath(directory, name);
}

std::string RecordingPath() {
  return TempDirectoryFile(kRecordingName);
}

namespace {

// A record that did not reach the file: logged once per run of failures
// (acquisition switches the log off, so this line is written regardless),
// counted always. A partly written record is cut away again, so that the
// records after it stay aligned.
void RecordLost(WriterState& writer, const std::string& path, const std::string& reason,
                std::size_t recordBytes) {
  writer.lost.fetch_add(1);
  ++writer.lostInRun;
  if (!writer.failing) {
    writer.failing = true;
    LogLineEvenWhenOff(kLogError, "Recording: cannot write %s: %s; records are lost",
                       path.empty() ? "(no temp directory)" : path.c_str(), reason.c_str());
  }
  CloseStream(writer.handle);
  if (!path.empty() && recordBytes > 0) {
    const std::uint64_t size = platform::FileSizeOf(path);
    if (size % recordBytes != 0) platform::TruncateFile(path, size - size % recordBytes);
  }
}

}  // namespace

std::uint64_t RecordsNotWritten() {
  return State().writer.lost.load();
}

void AppendRecord(std::span<const float> record) {
  platform::TimedLock guard(WriterLock(), kLockTimeoutMs);
  if (!guard.held()) return;
  WriterState& writer = State().writer;
  const std::size_t count = std::min<std::size_t>(record.size(), kMaxRecordValues);
  const std::string path = RecordingPath();
  if (!writer.handle && !path.empty()) {
    writer.handle = std::fopen(path.c_str(), "ab");
    // Unbuffered: a write that fails (a full disk) fails for this record.
    if (writer.handle) std::setvbuf(writer.handle, nullptr, _IONBF, 0);
  }
  if (!writer.handle) {
    RecordLost(writer, path, path.empty() ? "no temp directory" : platform::FileErrorText(),
               count * kValueBytes);
  } else if (count > 0) {
    std::uint8_t bytes[kMaxRecordValues * kValueBytes];
    for (std::size_t i = 0; i < count; ++i) EncodeRecordValue(record[i], bytes + i * kValueBytes);
    if (std::fwrite(bytes, kValueBytes * count, 1, writer.handle) != 1) {
      RecordLost(writer, path, platform::FileErrorText(), count * kValueBytes);
    } else if (writer.failing) {
      writer.failing = false;
      LogLineEvenWhenOff(kLogWarning, "Recording: writing again; %llu records were lost",
                         static_cast<unsigned long long>(writer.lostInRun));
      writer.lostInRun = 0;
    }
  }
  // A record that could not be written still counts towards the close.
  if (++writer.recordsSinceOpen >= kRecordsPerOpen) {
    CloseStream(writer.handle);
    writer.recordsSinceOpen = 0;
  }
}

void CloseRecording() {
  platform::TimedLock guard(WriterLock(), kLockTimeoutMs);
  if (!guard.held()) return;
  CloseStream(State().writer.handle);
  State().writer.recordsSinceOpen = 0;
}

void ClosePageStream() {
  platform::TimedLock guard(ReaderLock(), kLockTimeoutMs);
  if (!guard.held()) return;
  ReaderState& reader = State().reader;
  CloseStream(reader.pageStream);
  reader.recordsRead = reader.pageLength;  // the page is over
}

std::int32_t SetDataFilePage(std::int32_t first, std::int32_t pageLength,
                             std::int32_t channelCount) {
  platform::TimedLock guard(ReaderLock(), kLockTimeoutMs);
  if (!guard.held()) return 0;
  ReaderState& reader = State().reader;
  if (first < 0) {
    // Announce the layout. A count the records cannot have is refused
    // before anything changes (and 0 would divide by zero below).
    if (channelCount <= 0 || channelCount > static_cast<std::int32_t>(kMaxRecordValues)) return 0;
    reader.pageLength = static_cast<std::uint32_t>(pageLength);
    State().channelCount.store(static_cast<std::uint32_t>(channelCount));
    std::string path = RecordingPath();
    // A directory or a device in the recording's place holds no records.
    if (path.empty() || !platform::IsRegularFile(path)) return 0;
    std::uint64_t records =
        platform::FileSizeOf(path) / (kValueBytes * static_cast<std::uint64_t>(channelCount));
    return static_cast<std::int32_t>(std::min<std::uint64_t>(records, INT32_MAX));
  }
  // Start a page at record `first`.
  CloseStream(reader.pageStream);
  reader.pagePosition = static_cast<std::uint64_t>(first) * ClampedChannelCount() *
                        static_cast<std::uint64_t>(kValueBytes);
  reader.recordsRead = 0;
  return 1;
}

std::int32_t ReadDataFilePage(float* values) {
  if (DataSource().load() != 1 || !values) return 0;
  platform::TimedLock guard(ReaderLock(), kLockTimeoutMs);
  if (!guard.held()) return 0;
  ReaderState& reader = State().reader;
  if (reader.recordsRead >= reader.pageLength) return 0;
  if (reader.recordsRead == 0) {
    CloseStream(reader.pageStream);
    std::string path = RecordingPath();
    if (!path.empty()) reader.pageStream = std::fopen(path.c_str(), "rb");
    if (!reader.pageStream) return 0;
    SeekPage(reader.pageStream, reader.pagePosition);
  }
  if (!reader.pageStream) return 0;

  std::uint8_t bytes[kMaxRecordValues * kValueBytes];
  std::size_t count = ClampedChannelCount();
  std::size_t read = count ? std::fread(bytes, kValueBytes, count, reader.pageStream) : 0;
  for (std::size_t i = 0; i < read; ++i) values[i] = DecodeRecordValue(bytes + i * kValueBytes);
  ++reader.recordsRead;
  if (read > 0 && reader.recordsRead < reader.pageLength) return static_cast<std::int32_t>(read);
  CloseStream(reader.pageStream);
  return static_cast<std::int32_t>(read);
}

void SelectDataSource(std::uint16_t source) {
  DataSource().store(source);
  WakeWorker();  // a paused acquisition or supervision goes on at once
}

}  // namespace qmx
