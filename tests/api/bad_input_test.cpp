// Bad input at the exports, one case per process: each is refused with its
// documented result, sends nothing and stores nothing the caller did not
// mean, and loses nothing without a word. Cases marked as a user's run as
// "nobody" (root may write anywhere); the full disk is a small tmpfs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "firmware/firmware.h"
#include "job_watch.h"
#include "link/transact.h"
#include "log_lines.h"
#include "platform/platform.h"
#include "qmxlib.h"
#include "records/recording.h"
#include "scripted_responder.h"
#include "test_dirs.h"
#include "worker/job.h"
#include "worker/supervision.h"

namespace {

using qmxtest::Bytes;
using qmxtest::CountContaining;
using qmxtest::DrainLog;

// The error text belongs to the calling thread and to its last call, so this must run on the
// thread that made the call under test, before another export replaces the text.
std::string Reason() {
  char text[300];
  QMX_GetErrorText(text, sizeof text);
  return text;
}

// The 0xFFFF put in beforehand tells a call that stores nothing apart from one that stores status
// 0.
std::uint16_t TakeStatus() {
  std::uint16_t status = 0xFFFF;
  QMX_GetLastError(&status);
  return status;
}

std::string Repeat(const std::string& item, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += item;
  return text;
}

// count bytes first, first+1, ... (mod 256).
Bytes Run(std::size_t count, int first) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// One record line with a correct byte count and checksum (spoilt by delta).
std::string Line(int type, std::uint32_t address, const Bytes& data, int delta = 0) {
  // Bytes in the address field, indexed by the record type: S1 has 2, S2 has 3, S3 has 4. The type
  // must lie in 0 to 9.
  static const int kAddressLength[10] = {2, 2, 3, 4, 2, 2, 2, 4, 3, 2};
  // The count covers address, data and checksum: an S1 record with eight data bytes gets 2 + 8 + 1
  // = 0x0B.
  Bytes bytes = {static_cast<std::uint8_t>(kAddressLength[type] + data.size() + 1)};
  // The address goes out with its high byte first, so 0x108 in an S1 record becomes 01 08.
  for (int i = kAddressLength[type] - 1; i >= 0; --i) bytes.push_back((address >> (8 * i)) & 0xFF);
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  // The checksum is the ones' complement of the sum's low byte. An S9 record with address 0 sums
  // to 3 and ends in FC; a delta of 7 would make that 03, with the rest of the line still correct.
  bytes.push_back(static_cast<std::uint8_t>(~sum + delta));
  std::string hex = qmxtest::ToHex(bytes);
  // ToHex separates the bytes with blanks, which a record line must not contain.
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return "S" + std::to_string(type) + hex;
}

std::string SRecordFile(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Whether this process holds a file of that path open.
bool HoldsOpen(const std::string& path) {
  // Looks through the process's own descriptor links. The comparison is by exact text, so path has
  // to be absolute and free of symbolic links; if the folder cannot be opened, the answer is
  // false.
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  bool held = false;
  while (dirent* entry = readdir(fds)) {
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no NUL; the zeroed buffer and the one byte held back end the text. The entries
    // "." and ".." are no links, so readlink fails on them and they drop out here.
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) held = true;
  }
  closedir(fds);
  return held;
}

// The world every case starts from: a COM folder with a peer on COM1 that
// answers every request by echoing its first six bytes, a temp folder, a
// source folder, a log folder. Nothing is set until a case asks (one case
// checks what the very first call does).
struct World {
  qmxtest::ComDir com;
  qmxtest::TempDir temp;
  qmxtest::TempDir source;
  qmxtest::TempDir logs;
  // Null until Open. As the last member it is destroyed first, while the COM folder it was built
  // on still exists.
  std::unique_ptr<qmxtest::ScriptedResponder> peer;

  void Settings() {
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Max Response Timeout", "60");
    // With 300 the longest wait for one exchange, LongestExchangeMs, comes to 3 * 300 + 1000 =
    // 1900 ms, which keeps a case short even when an answer fails to come.
    QMX_SetIniVar("Long Response Timeout", "300");
    QMX_SetIniVar("Poll Period", "0");  // no pings: every frame is the case's own
  }
  // The peer has to exist before QMX_Open looks for COM1. Opening sends no frame that a case must
  // allow for: the clock cases expect a count of 0 right after it. The final DrainLog takes the
  // opening's log lines away, so that later counts see the case's own.
  void Open() {
    Settings();
    peer = std::make_unique<qmxtest::ScriptedResponder>(com.path(), 1);
    peer->SetFallback([](const Bytes& request) {
      return qmxtest::WithCrc(
          Bytes(request.begin(), request.begin() + std::min<std::size_t>(6, request.size())));
    });
    // A failed ASSERT leaves this function but not the case that called it, which then runs on
    // without an open port.
    ASSERT_EQ(QMX_Open("COM1:115200"), 1);
    DrainLog();
  }
  // Counts the frames the present peer has received. A second Open replaces the peer, so the count
  // starts again at 0.
  std::size_t Sent() const { return peer ? peer->Received().size() : 0; }
  std::string Source(const std::string& name, const std::string& content) {
    qmxtest::WriteWholeFile(source.File(name), content);
    return source.File(name);
  }
  bool WaitForJobState(std::uint16_t wanted, int ms = 5000) {
    return qmxtest::WaitForJobState(wanted, ms);
  }
};

// kAnyone runs in the process as it is, kUser is run again as nobody when the process is root, and
// kRootForTmpfs is skipped unless the process is root.
enum class RunAs { kAnyone, kUser, kRootForTmpfs };

struct BadInput {
  // Becomes the last part of the gtest name, so it must be unique and consist of letters and
  // digits. RunAsUser also picks its case by that name.
  const char* name;
  RunAs runAs;
  std::function<void(World&)> run;  // sets up, calls, and checks
};

// gtest finds this by argument-dependent lookup and prints the name in its messages instead of the
// bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

// A firmware download that must be refused: 0, nothing posted, no copy in
// the temp directory, the reason in words and in the log at level ERR.
void ExpectDownloadRefused(World& w, const std::string& path, int selection,
                           const std::string& reason) {
  // The copy would carry the source's file name. Cases that first put an older image under this
  // name thereby also check that the refusal leaves no stale copy behind.
  const std::string copy = w.temp.File(std::string(qmx::FirmwareFileName(path)));
  EXPECT_EQ(QMX_DownloadFirmware(path.c_str(), 0, nullptr, nullptr, selection), 0);
  // Read first: the reason is about the last call, and the status read is a call.
  EXPECT_EQ(Reason(), reason);
  // 9 is neither idle nor an end state, so a 0 afterwards shows that the call really wrote the
  // state.
  std::uint16_t state = 9, progress = 9;
  QMX_GetTransferStatus(&state, &progress);
  EXPECT_EQ(state, 0);
  EXPECT_FALSE(qmx::platform::PathExists(copy));
  EXPECT_EQ(CountContaining(DrainLog(), "ERR: Firmware download refused: " + reason), 1);
  EXPECT_EQ(w.Sent(), 0u);
}

// A clock text that must be refused: 0, status 0x80FB, nothing sent.
void ExpectClockRefused(World& w, const char* text, const char* why) {
  // The port is opened first so that a count of 0 frames means the text was refused, not that
  // there was no link to send it on.
  w.Open();
  EXPECT_EQ(QMX_WriteDateTime(text), 0);
  // The check of Reason below relies on QMX_GetLastError leaving the error text as it was.
  EXPECT_EQ(TakeStatus(), 0x80FB);
  EXPECT_EQ(w.Sent(), 0u);
  EXPECT_NE(Reason().find(why), std::string::npos) << Reason();
}

// Sets valid values first, then tries the bad one. keptOld runs before the reason is read, so it
// must look at the settings directly and not call an export that could replace the error text.
void ExpectSettingRefused(World& w, const char* name, const std::string& value,
                          std::function<void()> keptOld, const std::string& reason) {
  w.Settings();
  EXPECT_EQ(QMX_SetIniVar(name, value.c_str()), 0);
  keptOld();
  EXPECT_EQ(Reason(), reason);
}

std::string SevenRecords() {
  std::vector<std::string> lines = {Line(0, 0, {'h'})};
  for (int i = 0; i < 6; ++i) lines.push_back(Line(1, 0x100 + 8 * i, Run(8, 8 * i)));
  return SRecordFile(lines);
}

// Records appended while the recording cannot be written: every one counted,
// one ERR line with the system's reason, one WRN line when writing works
// again, and the records after that one aligned in the file.
void ExpectRecordsCountedWhileUnwritable(const std::string& systemReason,
                                         const std::function<void()>& makeWritable) {
  // Three floats make a record of 12 bytes. The caller must have set ChannelCount to 3, or the
  // size check at the end would not fit the records written.
  const float record[3] = {1.0f, 2.0f, 3.0f};
  // The counter runs on for the whole process, so the checks use the difference from here.
  const std::uint64_t before = qmx::RecordsNotWritten();
  // Five failures in a row, yet the log may hold one ERR line: the first failure is reported and
  // the rest are merely counted.
  for (int i = 0; i < 5; ++i) qmx::AppendRecord(record);
  EXPECT_EQ(qmx::RecordsNotWritten() - before, 5u);
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountContaining(log, "ERR: Recording: cannot write "), 1);
  EXPECT_EQ(CountContaining(log, systemReason), 1) << (log.empty() ? "" : log.back());
  makeWritable();
  // The first record after the repair brings the WRN line with the count of 5. Both records from
  // here on must reach the file, since the lost count is checked again below and has to stay at 5.
  qmx::AppendRecord(record);
  qmx::AppendRecord(record);
  qmx::CloseRecording();
  log = DrainLog();
  EXPECT_EQ(CountContaining(log, "WRN: Recording: writing again; 5 records were lost"), 1);
  EXPECT_EQ(qmx::RecordsNotWritten() - before, 5u);
  // A record cut short by the failure must not remain in front of the later ones: four stray
  // bytes, for example, would leave a remainder of 4 and shift the records behind them.
  EXPECT_EQ(qmx::platform::FileSizeOf(qmx::RecordingPath()) % 12, 0u);
}

// The lambdas use gtest's ASSERT macros, which on failure leave just the lambda; the test body
// still goes on to QMX_Terminate. Settings or Open is called by the case itself, because some
// cases need a process in which nothing has been set.
const BadInput kCases[] = {
    // ---- firmware and files ----
    {"RawImageMissingWithAStaleCopyOfItsName", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       // An image of the same name already lies in the temp directory. Taking it for the requested
       // file would start a download of the wrong firmware.
       qmxtest::WriteWholeFile(w.temp.File("fw.bin"), "an older image");
       ExpectDownloadRefused(w, w.source.File("fw.bin"), 3, "fw.bin: no such file");
     }},
    {"RawImageUnreadable", RunAs::kUser,
     [](World& w) {
       w.Settings();
       const std::string path = w.Source("fw.bin", "image");
       // Mode 0 keeps the owner out but not root, hence kUser.
       ASSERT_EQ(chmod(path.c_str(), 0), 0);
       qmxtest::WriteWholeFile(w.temp.File("fw.bin"), "an older image");
       ExpectDownloadRefused(w, path, 3,
                             "fw.bin: cannot copy to the temp directory: permission denied");
     }},
    {"RawImageIntoReadOnlyTempDirectory", RunAs::kUser,
     [](World& w) {
       w.Settings();
       const std::string path = w.Source("fw.bin", "image");
       // 0500 allows listing and entering the folder but not creating a file in it. The source
       // stays readable, so the failure can come from the target side alone.
       ASSERT_EQ(chmod(w.temp.path().c_str(), 0500), 0);
       ExpectDownloadRefused(w, path, 3,
                             "fw.bin: cannot copy to the temp directory: permission denied");
       // Without write permission nothing inside the folder could be created or removed
       // afterwards.
       chmod(w.temp.path().c_str(), 0700);
     }},
    {"SRecordWithABadChecksum", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       std::string text = SevenRecords();
       text += Line(1, 0x200, Run(8, 1), 7) + "\r\n";
       text += Line(9, 0, {}) + "\r\n";
       ExpectDownloadRefused(w, w.Source("fw.s19", text), 0, "fw.s19 line 8: checksum mismatch");
     }},
    {"SRecordWithALineThatIsNoRecord", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       ExpectDownloadRefused(w, w.Source("fw.s19", SevenRecords() + "# comment\r\n"), 0,
                             "fw.s19 line 8: not an S-record line");
     }},
    {"SRecordWithAnS4InTheMiddle", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       const std::string text = Line(1, 0, Run(8, 1)) + "\n" + Line(4, 8, Run(8, 1)) + "\n" +
                                Line(1, 8, Run(8, 1)) + "\n";
       ExpectDownloadRefused(w, w.Source("fw.s19", text), 0, "fw.s19 line 2: S4 record");
     }},
    {"SRecordWithBlanksAndCrLfIsNoDamage", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       const std::string text =
           "\r\n" + Line(1, 0, Run(8, 1)) + "  \r\n\r\n   \r\n" + Line(1, 8, Run(8, 2)) + "\t\r\n";
       // No termination record: accepted as it is.
       EXPECT_EQ(QMX_DownloadFirmware(w.Source("fw.s19", text).c_str(), 0, nullptr, nullptr, 0), 2);
       // The temp file holds data bytes without the record framing: eight at address 0 and eight
       // at address 8 join without a gap to 16.
       EXPECT_EQ(qmx::platform::FileSizeOf(w.temp.File("fw.s19")), 16u);
     }},
    {"TrackExportWithAnEmptyHeaderText", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       qmxtest::WriteWholeFile(w.temp.File("current.dds"), "a;;;\n");
       qmxtest::WriteWholeFile(w.temp.File("vantdm.dat"), std::string(8, '\0'));
       static const char kEmpty[] = "";  // one byte: nothing may be read after it
       const std::string out = w.temp.File("track.txt");
       EXPECT_EQ(QMX_ExportTrackFile(out.c_str(), kEmpty), 2);
       // The three header lines are expected in this order even without a header text, with their
       // fields left empty.
       const std::string text = qmxtest::ReadWholeFile(out);
       EXPECT_NE(text.find("ProgName;;;\r\nVersion;;;\r\nPeriod;;;\r\n"), std::string::npos)
           << text;
     }},
    {"RecordingPathIsADirectory", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       // A folder takes the recording's name, so the path exists but cannot be read as a file.
       ASSERT_EQ(mkdir(w.temp.File("vantdm.dat").c_str(), 0700), 0);
       EXPECT_EQ(QMX_SetDataFilePage(-1, 10, 1), 0);
       EXPECT_EQ(QMX_SetDataSource(1), 1);
       // Choosing the page succeeds in spite of the folder; the failure shows at the read, which
       // returns 0.
       ASSERT_EQ(QMX_SetDataFilePage(0, 10, 1), 1);
       float values[8] = {};
       EXPECT_EQ(QMX_ReadDataFilePage(values), 0);
     }},
    {"RecordingIntoAReadOnlyTempDirectory", RunAs::kUser,
     [](World& w) {
       w.Settings();
       ASSERT_EQ(chmod(w.temp.path().c_str(), 0500), 0);
       // Has to match the three floats that the helper appends.
       qmx::ChannelCount() = 3;
       ExpectRecordsCountedWhileUnwritable("permission denied",
                                           [&w] { chmod(w.temp.path().c_str(), 0700); });
     }},
    {"RecordingOnAFullDisk", RunAs::kRootForTmpfs,
     [](World& w) {
       const std::string disk = w.temp.File("disk");
       ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
       // Mounting can fail for root too, for example in a container without that capability, so
       // this is a skip and not a failure.
       if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
         GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
       }
       w.Settings();
       // Must come after Settings, which points the temp directory at the World's own folder.
       QMX_SetIniVar("Temp Directory", disk.c_str());
       // Fill the disk.
       std::FILE* filler = std::fopen((disk + "/filler").c_str(), "wb");
       ASSERT_NE(filler, nullptr);
       const std::string block(4096, 'f');
       // The flush after each block hands the bytes to the file system at once; otherwise stdio
       // would keep them and the full disk would show too late. With 64 KiB the loop ends after 16
       // blocks at most.
       while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
              std::fflush(filler) == 0) {
       }
       std::fclose(filler);
       qmx::ChannelCount() = 3;
       // Removing the filler frees the space again, which is this case's way of making the
       // recording writable.
       ExpectRecordsCountedWhileUnwritable("no space left on device",
                                           [&disk] { std::remove((disk + "/filler").c_str()); });
       qmx::CloseRecording();
       // The lazy unmount takes the mount out of the tree even if something still uses it, so that
       // the folder beneath can be removed.
       umount2(disk.c_str(), MNT_DETACH);
     }},

    // ---- clock ----
    {"ClockYearPastTheSignedRange", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "2147483648-01-01 00:00:00", "year outside"); }},
    {"ClockBefore1970", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "1960-01-01 00:00:00", "year outside"); }},
    {"ClockAfter2105", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "2106-01-01 00:00:00", "year outside"); }},
    {"ClockMonth13Day45", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "2024-13-45 99:99:99", "month outside"); }},
    {"ClockNoLeapDay", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "2023-02-29 00:00:00", "no such day"); }},
    {"ClockHour24", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "2024-02-29 24:00:00", "hour outside"); }},
    {"ClockSecond60", RunAs::kAnyone,
     [](World& w) { ExpectClockRefused(w, "2024-02-29 23:59:60", "second outside"); }},

    // ---- values and settings ----
    {"UInt32AboveTheSignedRangeIsWrittenAsGiven", RunAs::kAnyone,
     [](World& w) {
       w.Open();
       // 4000000000 is 0xEE6B2800 and lies above the signed maximum of 2147483647. Its low byte
       // goes first, which gives the 00 28 6B EE looked for below.
       QMX_WriteValue(0x10, 7, "4000000000");
       ASSERT_EQ(w.Sent(), 1u);
       // 0x4201, id 0x0010, type 7, then the value record 04 00 28 6B EE.
       EXPECT_NE(qmxtest::ToHex(w.peer->Received()[0]).find("04 00 28 6B EE"), std::string::npos)
           << qmxtest::ToHex(w.peer->Received()[0]);
       QMX_Close();
       // The library's own text of a UInt32 writes back as the same value.
       ASSERT_EQ(QMX_SetVarValue(0x11, 7, "4294967295", 0), 1);
       char text[512];
       std::uint16_t type = 0;
       // 4294967295 is 0xFFFFFFFF, the largest UInt32; a signed conversion on the way in or out
       // would turn it into another text, such as -1.
       ASSERT_EQ(QMX_GetVarValue(0x11, &type, text), 1);
       EXPECT_STREQ(text, "4294967295");
     }},
    {"SettingNotANumber", RunAs::kAnyone,
     [](World& w) {
       ExpectSettingRefused(
           w, "Poll Period", "abc", [] { EXPECT_EQ(qmx::Settings().pollPeriod.load(), 0); },
           "Poll Period: \"abc\" is not a number from 0 to 65535");
     }},
    {"SettingTooLargeForItsField", RunAs::kAnyone,
     [](World& w) {
       // Cut to 16 bits, 70000 would become 4464. The check for 60 shows that neither this nor a
       // clamped value was stored.
       ExpectSettingRefused(
           w, "Max Response Timeout", "70000",
           [] { EXPECT_EQ(qmx::Settings().maxResponseTimeout.load(), 60); },
           "Max Response Timeout: \"70000\" is not a number from 0 to 65535");
     }},
    {"TempDirectoryLongerThanItsField", RunAs::kAnyone,
     [](World& w) {
       // The slash and 119 letters make 120 characters, one more than the setting takes.
       ExpectSettingRefused(
           w, "Temp Directory", "/" + std::string(119, 't'),
           [&w] { EXPECT_EQ(qmx::TempDirectory(), w.temp.path()); },
           "Temp Directory: over 119 characters");
     }},
    {"LogDirectoryLongerThanItsField", RunAs::kAnyone,
     [](World& w) {
       ExpectSettingRefused(
           w, "Log Directory", "/" + std::string(200, 'l'),
           [&w] { EXPECT_EQ(qmx::LogDirectory(), w.logs.path()); },
           "Log Directory: over 119 characters");
     }},
    {"ValuesBeforeAnySetting", RunAs::kAnyone,
     [](World&) {
       // The very first call of the process: the defaults come with it.
       EXPECT_EQ(QMX_SetVarValue(1, 4, "3", 0), 1);
       EXPECT_EQ(QMX_EvalExpr("V1==3"), 1);
     }},
    {"ExpressionBeforeAnySetting", RunAs::kAnyone,
     [](World&) {
       EXPECT_EQ(QMX_EvalExpr("1==1"), 1);
       EXPECT_EQ(qmx::Settings().saveReadVars.load(), 1);
       EXPECT_EQ(qmx::Settings().enableLog.load(), 1);
     }},

    // ---- lists ----
    {"ThreeThousandFiveDigitIds", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       std::string list;
       // i stays below 5000, so the ids are distinct, from 60000 to 62999. The list has 3000 * 5
       // digits and 2999 bars, 17999 characters, and stays within the 21000 that the list reader
       // accepts.
       for (int i = 0; i < 3000; ++i) list += (i ? "|" : "") + std::to_string(60000 + i % 5000);
       ASSERT_GT(list.size(), 17000u);
       QMX_ReadSupervisionData(list.c_str());
       ASSERT_EQ(qmx::SupervisionCount(), 3000u);
       EXPECT_EQ(qmx::SupervisionEntryAt(2999).id, 62999);
       EXPECT_EQ(CountContaining(DrainLog(), "ids not taken"), 0);
     }},
    {"ThreeThousandHexadecimalIds", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       // 3000 items of seven characters are exactly 21000, the longest list taken whole. The bar
       // at the end must not add a 3001st id.
       QMX_ReadSupervisionData(Repeat("0xFFFF|", 3000).c_str());
       EXPECT_EQ(qmx::SupervisionCount(), 3000u);
     }},
    {"IdListLongerThanAnyAccepted", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       // 2 500 + 1 000 ids of "0x1234|", 24 500 characters: the item cut at
       // 21 000 is not taken and no id 0 appears.
       QMX_ReadSupervisionData(Repeat("0x1234|", 3500).c_str());
       // 21000 / 7 = 3000 whole ids fit, which leaves the 500 that the warning must count.
       EXPECT_EQ(qmx::SupervisionCount(), 3000u);
       for (std::uint32_t i = 0; i < qmx::SupervisionCount(); ++i)
         ASSERT_EQ(qmx::SupervisionEntryAt(i).id, 0x1234) << i;
       EXPECT_EQ(
           CountContaining(DrainLog(), "WRN: Id list over 21000 characters: 500 ids not taken"), 1);
     }},

    // ---- life cycle and log ----
    {"JobsAfterTerminate", RunAs::kAnyone,
     [](World& w) {
       w.Open();
       // From here to the next QMX_Open no worker would take a job, so the calls below must return
       // 0 at once instead of posting something that stays pending.
       QMX_Terminate();
       EXPECT_EQ(QMX_Delay(10), 0);
       EXPECT_EQ(QMX_ReadValues(), 0);
       EXPECT_EQ(QMX_WriteValues("0x10;4;1"), 0);
       EXPECT_EQ(QMX_WriteValue(0x20, 13, "1"), 0);
       EXPECT_EQ(QMX_StartSupervisionCommunication(), 0);
       EXPECT_EQ(QMX_ReadDataSet("0x10", 0x11), 0);
       EXPECT_EQ(QMX_DownloadFirmware(w.Source("a.bin", "x").c_str(), 0, nullptr, nullptr, 3), 0);
       EXPECT_NE(Reason().find("terminated"), std::string::npos) << Reason();
       std::uint16_t state = 9, progress = 0;
       QMX_GetTransferStatus(&state, &progress);
       // The starting value 9 makes sure the 0 was written: none of the refused calls left a job
       // state behind.
       EXPECT_EQ(state, 0);
       // QMX_Open starts the library afresh: a job runs again.
       w.peer.reset();
       // Open builds the new responder before the assignment destroys the old one; the reset above
       // keeps two of them from serving COM1 at the same time.
       w.Open();
       ASSERT_EQ(QMX_Delay(20), 1);
       // 1 is an end state. TerminalPass shows it for about 1000 ms before the worker goes back to
       // idle, which gives this polling wait time to see it.
       EXPECT_TRUE(w.WaitForJobState(1));
     }},
    {"TerminateLeavesNoLogFileOpen", RunAs::kAnyone,
     [](World& w) {
       w.Open();
       const std::string log = w.logs.File("qmx.log");
       for (int i = 0; i < 5; ++i) QMX_Close(), QMX_Open("COM1:115200");  // lines, file open
       ASSERT_TRUE(qmx::platform::PathExists(log));
       // Proves that the file is held before QMX_Terminate; without this the check after it would
       // also pass if the log had never been open.
       EXPECT_TRUE(HoldsOpen(log));
       // The test body calls QMX_Terminate once more after the case, so a second call has to be
       // harmless.
       QMX_Terminate();
       EXPECT_FALSE(HoldsOpen(log));
     }},
    {"OpenFailureTellsWhy", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       EXPECT_EQ(QMX_Open("COM9:115200"), 0);
       EXPECT_EQ(TakeStatus(), 0x80FE);
       EXPECT_EQ(Reason(), "COM9: no such file or directory");
       // Without a baud rate the text itself is refused, so the reason differs from that of the
       // missing device above.
       EXPECT_EQ(QMX_Open("COM9"), 0);
       EXPECT_EQ(TakeStatus(), 0x80FE);
       EXPECT_EQ(Reason(), "COM9: not a port text like \"COM1:115200\"");
       // 40 characters, one over the limit.
       EXPECT_EQ(QMX_Open(std::string(40, 'C').c_str()), 0);
       EXPECT_EQ(Reason(), "Port text: over 39 characters");
     }},

    {"PortNumberBeyondItsRangeIsRefusedNotWrapped", RunAs::kAnyone,
     [](World& w) {
       w.Open();  // COM1 exists and answers
       QMX_Close();
       // 2^32 + 1 must not wrap around to COM1.
       EXPECT_EQ(QMX_Open("COM4294967297:115200"), 0);
       EXPECT_EQ(Reason(), "COM4294967297:115200: no such port number or baud rate");
       EXPECT_EQ(QMX_Open("COM1:-115200"), 0);
       // The correct text still opens the port, so the refusals above came from their texts and
       // left nothing behind that blocks a later open.
       EXPECT_EQ(QMX_Open("COM1:115200"), 1);
     }},

    // ---- null and over-long arguments ----
    {"NullTextsAndBuffers", RunAs::kAnyone,
     [](World& w) {
       // The link is open, so a call that missed its null check could really send a frame; the
       // count taken next is compared after the loop.
       w.Open();
       const std::size_t sent = w.Sent();
       std::uint16_t type = 0;
       // Wraps exports of different signatures into one form, so that a single loop can check
       // them.
       struct Call {
         const char* what;
         std::function<std::int32_t()> call;
       };
       const Call calls[] = {
           {"QMX_EvalExpr", [] { return QMX_EvalExpr(nullptr); }},
           {"QMX_EvalExprOnline", [] { return QMX_EvalExprOnline(nullptr); }},
           {"QMX_FindVarInExpr", [] { return QMX_FindVarInExpr(1, nullptr); }},
           {"QMX_GetVarsInExpr", [] { return QMX_GetVarsInExpr("V1", nullptr); }},
           {"QMX_ReadValue", [&] { return QMX_ReadValue(1, &type, nullptr); }},
           {"QMX_WriteValue", [] { return QMX_WriteValue(1, 4, nullptr); }},
           {"QMX_GetVarValue", [&] { return QMX_GetVarValue(1, &type, nullptr); }},
           {"QMX_SetVarValue", [] { return QMX_SetVarValue(1, 4, nullptr, 0); }},
           {"QMX_ReadDateTime", [] { return QMX_ReadDateTime(nullptr); }},
           {"QMX_WriteDateTime", [] { return QMX_WriteDateTime(nullptr); }},
           {"QMX_ReadPendingAlarmList", [] { return QMX_ReadPendingAlarmList(nullptr); }},
           {"QMX_ReadHistoricalAlarmList", [] { return QMX_ReadHistoricalAlarmList(nullptr); }},
           {"QMX_ReadDeviceId", [] { return QMX_ReadDeviceId(nullptr); }},
           {"QMX_GetLogData", [] { return QMX_GetLogData(nullptr); }},
           {"QMX_GetTransferErrorList", [] { return QMX_GetTransferErrorList(nullptr); }},
           {"QMX_WriteValues", [] { return QMX_WriteValues(nullptr); }},
           {"QMX_ReadDataSet", [] { return QMX_ReadDataSet(nullptr, 1); }},
           {"QMX_GetDataSet", [] { return QMX_GetDataSet(nullptr); }},
           {"QMX_ReadDataFilePage", [] { return QMX_ReadDataFilePage(nullptr); }},
           {"QMX_ExportTrackFile", [] { return QMX_ExportTrackFile(nullptr, "a"); }},
           {"QMX_DownloadFirmware",
            [] { return QMX_DownloadFirmware(nullptr, 0, nullptr, nullptr, 3); }},
           {"QMX_ReadSupervisionData", [] { return QMX_ReadSupervisionData(nullptr); }},
           {"QMX_AddToSupervisionCommunication",
            [] { return QMX_AddToSupervisionCommunication(nullptr); }},
           {"QMX_DeleteFromSupervisionCommunication",
            [] { return QMX_DeleteFromSupervisionCommunication(nullptr, 0); }},
           {"QMX_SetIniVar", [] { return QMX_SetIniVar("Poll Period", nullptr); }},
           {"QMX_Open", [] { return QMX_Open(nullptr); }},
           {"FormatDouble", [] { return FormatDouble(nullptr, 1.5, 2); }},
           {"QMX_AutoScan", [] { return QMX_AutoScan(nullptr, nullptr, nullptr); }},
       };
       for (const Call& c : calls) {
         EXPECT_EQ(c.call(), 0) << c.what;
         // The reason must contain the export's own name, which also shows that it is not left
         // over from the call before. For QMX_Open the loop checks the result alone.
         if (std::string(c.what) != "QMX_Open") {
           EXPECT_NE(Reason().find(c.what), std::string::npos) << c.what << ": " << Reason();
         }
       }
       EXPECT_EQ(w.Sent(), sent);
       std::uint16_t state = 9, progress = 0;
       QMX_GetTransferStatus(&state, &progress);
       EXPECT_EQ(state, 0);
       // The null lists must not have added an entry, such as an id 0.
       EXPECT_EQ(qmx::SupervisionCount(), 0u);
     }},
    {"FormatDoubleWithAHugePrecision", RunAs::kAnyone,
     [](World&) {
       // The X filling reveals a byte written past the end of the text.
       std::string text(400, 'X');
       // The precision is held to 17 decimals: "0." and 17 digits give 19 characters, the NUL is
       // at index 19, and index 20 must still be X.
       EXPECT_EQ(FormatDouble(text.data(), 1.0 / 3.0, 100000), 19);
       EXPECT_EQ(text.substr(0, 20), std::string("0.33333333333333331") + '\0');
       EXPECT_EQ(text[20], 'X');
     }},
    {"ErrorTextKeepsToItsCapacityAndThread", RunAs::kAnyone,
     [](World& w) {
       w.Settings();
       QMX_SetIniVar("Temp Directory", std::string(300, 't').c_str());
       char text[8];
       std::memset(text, 'X', sizeof text);
       // Capacity 5 leaves room for four characters and the NUL, so "Temp Directory: ..." is cut
       // to "Temp" and the result is the length without the NUL.
       EXPECT_EQ(QMX_GetErrorText(text, 5), 4);
       EXPECT_STREQ(text, "Temp");
       EXPECT_EQ(text[5], 'X');
       EXPECT_EQ(QMX_GetErrorText(text, 1), 0);
       EXPECT_STREQ(text, "");
       EXPECT_EQ(QMX_GetErrorText(text, 0), 0);
       EXPECT_EQ(QMX_GetErrorText(nullptr, 8), 0);
       // Another thread has a reason of its own.
       std::string other = "unset";
       // The join comes before other is read. The new thread has made no failing call, so its text
       // must be empty although this thread's is not.
       std::thread([&other] { other = Reason(); }).join();
       EXPECT_EQ(other, "");
     }},
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

// Runs this very case again as the user "nobody": root may write anywhere.
void RunAsUser() {
  // The suite and case names together form an exact filter, so the second process runs this one
  // case and its exit code speaks for it alone.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The path comes from the running process, as the program may have been started by a relative
  // name. The last byte stays zero because readlink adds no NUL.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Marks the second run. If that process is still root, the test body fails on seeing this
    // instead of forking again without end.
    setenv("QMX_BAD_INPUT_AS_USER", "1", 1);
    const std::string flag = "--gtest_filter=" + filter;
    // Root's supplementary groups are dropped as well, since they could still grant access that
    // the case expects to be denied.
    execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
          self, flag.c_str(), static_cast<char*>(nullptr));
    // Reached only when setpriv could not be started. _exit leaves the parent's exit handlers and
    // copied output buffers alone, and the parent turns 127 into a skip.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code and counts as a failure here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "setpriv is not available";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed as user nobody (its output is above)";
}

TEST_P(BadInputTest, IsRefusedAsDocumented) {
  const BadInput& c = GetParam();
  // A process that is not root needs no second run and goes straight on to the case.
  if (c.runAs == RunAs::kUser && geteuid() == 0) {
    if (std::getenv("QMX_BAD_INPUT_AS_USER")) GTEST_FAIL() << "still root";
    RunAsUser();
    return;
  }
  if (c.runAs == RunAs::kRootForTmpfs && geteuid() != 0) {
    GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root";
  }
  // Created after the switch of user, so that the folders belong to the process running the case;
  // as nobody it could not change the mode of folders owned by root.
  World world;
  c.run(world);
  // Runs while the World still exists, so the library shuts down before its peer and folders go
  // away.
  QMX_Terminate();
}

// The case's name replaces gtest's running index, so a case keeps its test name when others are
// inserted before it.
INSTANTIATE_TEST_SUITE_P(Exports, BadInputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
