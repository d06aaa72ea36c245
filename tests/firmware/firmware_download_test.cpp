/*
 * Checks how a caller's path and selection number turn into a copied image and a posted transfer
 * job, with no device and no worker behind it. The first tests call the building blocks directly:
 * cutting the file name out of a path, forming the path of the copy and resolving a selection to
 * file id, extension and tunnel flag. The DownloadTest cases then run QMX_DownloadFirmware and
 * look at its return value, the copy in the temp directory and the records behind qmx::Job() and
 * qmx::TransferJob(). Those records outlive a test, so SetUp resets them before the next case
 * reads them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/settings.h"
#include "firmware/firmware.h"
#include "platform/platform.h"
#include "qmxlib.h"
#include "srecord_text.h"
#include "test_dirs.h"
#include "worker/file_transfer.h"
#include "worker/job.h"

namespace {

using qmxtest::Bytes;
using qmxtest::SRecordLine;

// Slash, backslash and colon all separate, and the last one wins whichever kind it is. A path
// without a separator gives an empty name, which makes the download refuse it. Names made of dots
// alone are emptied as well, so a copy can never be aimed at a parent folder; "..s19" has more
// than dots and stays.
TEST(FirmwareFileName, NameAfterTheLastSeparator) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"D:\\fw\\image.BIN", "image.BIN"},
      {"D:image.s19", "image.s19"},
      {"image.s19", ""},
      {"/home/u/fw/image.s19", "image.s19"},
      {"a\\b/c:d.bin", "d.bin"},
      {"a:b\\c.bin", "c.bin"},
      {"../../etc/x.bin", "x.bin"},
      {"..\\..\\x.bin", "x.bin"},
      {"dir/", ""},
      {"dir/..", ""},
      {"dir\\.", ""},
      {"C:...", ""},
      {"dir/..s19", "..s19"},
  };
  for (const auto& c : cases) EXPECT_EQ(qmx::FirmwareFileName(c.path), c.name) << c.path;
  // The extension runs from the last dot, includes it and keeps its case.
  EXPECT_EQ(qmx::FileNameExtension("image.tar.S19"), ".S19");
  EXPECT_EQ(qmx::FileNameExtension("image"), "");
}

TEST(FirmwareCopyPath, FitsTheJobRecord) {
  std::string path;
  EXPECT_TRUE(qmx::BuildFirmwareCopyPath("/tmp", "image.s19", path));
  EXPECT_EQ(path, "/tmp/image.s19");
  // A directory that already ends in a slash does not get a second one.
  EXPECT_TRUE(qmx::BuildFirmwareCopyPath("/tmp/", "image.s19", path));
  EXPECT_EQ(path, "/tmp/image.s19");
  const std::string name63(63, 'n');
  // The name has a limit of its own, 63 characters: one more is refused although the whole path
  // would be short.
  EXPECT_TRUE(qmx::BuildFirmwareCopyPath("/t", name63, path));
  EXPECT_FALSE(qmx::BuildFirmwareCopyPath("/t", name63 + "n", path));
  // 159 characters in all fit transfer.localPath with its NUL, 160 do not.
  const std::string dir95 = "/" + std::string(94, 'd');
  // 95 + 1 for the slash + 63 = 159.
  EXPECT_TRUE(qmx::BuildFirmwareCopyPath(dir95, name63, path));
  EXPECT_EQ(path.size(), 159u);
  EXPECT_FALSE(qmx::BuildFirmwareCopyPath(dir95 + "d", name63, path));
}

// One call of ResolveFirmwareSelection and its expected target. When accepted is false, the three
// fields after it are not looked at.
struct SelectionCase {
  std::int32_t selection;
  std::uint16_t fileIdArg;
  const char* selector;
  const char* extensionArg;
  bool accepted;
  std::uint16_t fileId;
  // nullptr means that the selection does not prescribe an extension.
  const char* extension;
  // A number rather than a flag: selection 0xFF08 hands its high byte on unchanged as 0xFF.
  std::uint16_t tunnelled;
};

TEST(FirmwareSelection, Table) {
  const char* s19 = ".s19";
  const char* bin = ".bin";
  // Selections 0 to 7 are fixed and ignore the other arguments, hence the odd 99, "x" and "y".
  // Selection 8 takes the file id from the caller, 0 included, and the tunnel flag from the second
  // byte: 0x0108 gives 8 with tunnelled 1. Selection 255 needs a file id other than 0, one of two
  // selector names and .bin or .s19, all in exact case; there the selector name decides about the
  // tunnel. -1 has 0xFF as its low byte and so acts as 255.
  const SelectionCase cases[] = {
      {0, 99, "x", "y", true, 1, s19, 0},
      {1, 99, "", "", true, 17, s19, 1},
      {2, 0, nullptr, nullptr, true, 2, s19, 0},
      {3, 0, nullptr, nullptr, true, 15, bin, 0},
      {4, 0, nullptr, nullptr, true, 2, bin, 1},
      {5, 0, nullptr, nullptr, true, 19, s19, 0},
      {6, 0, nullptr, nullptr, true, 32, s19, 0},
      {7, 0, nullptr, nullptr, true, 33, s19, 0},
      {0x1203, 0, nullptr, nullptr, true, 15, bin, 0},  // only the low byte selects
      {8, 44, nullptr, nullptr, true, 44, nullptr, 0},
      {0x0108, 44, nullptr, nullptr, true, 44, nullptr, 1},
      {0xFF08, 0, nullptr, nullptr, true, 0, nullptr, 0xFF},
      {255, 7, "TavorQ_File", ".bin", true, 7, bin, 0},
      {255, 7, "TavorQ_File", ".s19", true, 7, s19, 0},
      {255, 7, "Tunnel_VantModbus_MotionControl", ".s19", true, 7, s19, 1},
      {255, 0, "TavorQ_File", ".bin", false, 0, nullptr, 0},
      {255, 7, "", ".bin", false, 0, nullptr, 0},
      {255, 7, nullptr, ".bin", false, 0, nullptr, 0},
      {255, 7, "TavorQ_File", "", false, 0, nullptr, 0},
      {255, 7, "TavorQ_File", nullptr, false, 0, nullptr, 0},
      {255, 7, "tavorq_file", ".bin", false, 0, nullptr, 0},
      {255, 7, "TavorQ_File", ".BIN", false, 0, nullptr, 0},
      {255, 7, "TavorQ_File", ".hex", false, 0, nullptr, 0},
      {9, 7, "TavorQ_File", ".bin", false, 0, nullptr, 0},
      {254, 7, "TavorQ_File", ".bin", false, 0, nullptr, 0},
      {-1, 7, "TavorQ_File", ".bin", true, 7, bin, 0},  // low byte 255
  };
  for (const SelectionCase& c : cases) {
    qmx::FirmwareTarget target;
    // An ASSERT, as the target is read next and would mean nothing after a wrong verdict.
    ASSERT_EQ(
        qmx::ResolveFirmwareSelection(c.selection, c.fileIdArg, c.selector, c.extensionArg, target),
        c.accepted)
        << c.selection;
    if (!c.accepted) continue;
    EXPECT_EQ(target.fileId, c.fileId) << c.selection;
    EXPECT_EQ(target.tunnelled, c.tunnelled) << c.selection;
    if (c.extension) {
      EXPECT_STREQ(target.extension, c.extension) << c.selection;
    } else {
      EXPECT_EQ(target.extension, nullptr) << c.selection;
    }
  }
}

// QMX_DownloadFirmware without a device: the copy, the job record, refusals.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Enable Log", "0");
    // No worker runs here: a job posted by an earlier case in this process stays.
    qmx::Job().state = qmx::kJobIdle;
    // Emptied so that the refusal test can tell that the transfer record was not written.
    qmx::TransferJob().localPath[0] = '\0';
  }
  std::string Source(const std::string& name, const std::string& content) {
    const std::string path = source.File(name);
    qmxtest::WriteWholeFile(path, content);
    return path;
  }
  // Ten records of 8 bytes from 0x100 on without gaps, the values running on from record to
  // record: the image is the 80 bytes 0 to 79.
  static std::string TenRecords() {
    std::string text = SRecordLine(0, 0, {'h'}) + "\n";
    for (int i = 0; i < 10; ++i) text += SRecordLine(1, 0x100 + 8 * i, Bytes(8, 8 * i)) + "\n";
    return text + SRecordLine(9, 0, {}) + "\n";
  }
  qmxtest::TempDir temp;
  qmxtest::TempDir source;
};

TEST_F(DownloadTest, RawImageIsCopiedAndPosted) {
  const std::string content = "\x01\x02\x00\xFFraw image";
  const std::string path = Source("image.BIN", content);
  // A leftover of the same name must be overwritten by the new copy, not kept or appended to.
  qmxtest::WriteWholeFile(temp.File("image.BIN"), "an older copy");
  // Selection 3 asks for .bin and accepts .BIN; a raw image returns 1.
  ASSERT_EQ(QMX_DownloadFirmware(path.c_str(), 0, nullptr, nullptr, 3), 1);
  qmx::JobRecord& job = qmx::Job();
  qmx::TransferJobParams& transfer = qmx::TransferJob();
  EXPECT_EQ(job.state, qmx::kJobTransferPosted);
  EXPECT_EQ(transfer.fileId, 15);
  EXPECT_EQ(transfer.fileSelect, 3);
  EXPECT_EQ(transfer.tunnelled, 0);
  // The block size follows the route: 242 bytes for a direct transfer, 128 through the tunnel, as
  // the next test shows.
  EXPECT_EQ(transfer.maxChunk, 242);
  EXPECT_EQ(job.abortRequest, 0);
  EXPECT_STREQ(transfer.localPath, temp.File("image.BIN").c_str());
  EXPECT_STREQ(transfer.remoteName, "image.BIN");
  EXPECT_EQ(qmxtest::ReadWholeFile(temp.File("image.BIN")), content);
  EXPECT_EQ(qmxtest::ReadWholeFile(path), content);
}

TEST_F(DownloadTest, SRecordFileIsConvertedAndCounted) {
  const std::string path = Source("fw.S19", TenRecords());
  // The return value counts the data records, without the S0 and S9 lines.
  ASSERT_EQ(QMX_DownloadFirmware(path.c_str(), 0, nullptr, nullptr, 1), 10);
  qmx::JobRecord& job = qmx::Job();
  qmx::TransferJobParams& transfer = qmx::TransferJob();
  EXPECT_EQ(job.state, qmx::kJobTransferPosted);
  EXPECT_EQ(transfer.fileId, 17);
  EXPECT_EQ(transfer.tunnelled, 1);
  EXPECT_EQ(transfer.maxChunk, 128);
  // The remote name keeps the .S19 extension although the copy of that name now holds the binary
  // image.
  EXPECT_STREQ(transfer.remoteName, "fw.S19");
  const std::string image = qmxtest::ReadWholeFile(temp.File("fw.S19"));
  ASSERT_EQ(image.size(), 80u);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(static_cast<std::uint8_t>(image[i]), i);
}

TEST_F(DownloadTest, OpenSelectionsTakeTheCallersArguments) {
  const std::string path = Source("data.hex", "payload");
  // 0x0108 is selection 8 with the tunnel switched on. Any extension will do here, even .hex, and
  // the file id is the caller's.
  ASSERT_EQ(QMX_DownloadFirmware(path.c_str(), 0x1234, nullptr, nullptr, 0x0108), 1);
  EXPECT_EQ(qmx::TransferJob().fileId, 0x1234);
  // The record keeps the low byte of the selection; the 1 above it has gone into tunnelled.
  EXPECT_EQ(qmx::TransferJob().fileSelect, 8);
  EXPECT_EQ(qmx::TransferJob().tunnelled, 1);
  EXPECT_EQ(qmx::TransferJob().maxChunk, 128);

  const std::string bin = Source("motion.bin", "payload");
  ASSERT_EQ(QMX_DownloadFirmware(bin.c_str(), 5, "Tunnel_VantModbus_MotionControl", ".bin", 255),
            1);
  EXPECT_EQ(qmx::TransferJob().fileId, 5);
  EXPECT_EQ(qmx::TransferJob().fileSelect, 255);
  EXPECT_EQ(qmx::TransferJob().tunnelled, 1);
  // The extension argument is compared with the path's without regard to case.
  const std::string upper = Source("motion.BIN", "payload");
  // The path may be in upper case, but the argument itself may not: the table above refuses ".BIN"
  // for it. Posting again over a job that was never started is accepted too.
  EXPECT_EQ(QMX_DownloadFirmware(upper.c_str(), 5, "TavorQ_File", ".bin", 255), 1);
  EXPECT_EQ(qmx::TransferJob().tunnelled, 0);
  EXPECT_EQ(QMX_DownloadFirmware(upper.c_str(), 5, "TavorQ_File", ".s19", 255), 0);
}

TEST_F(DownloadTest, RefusalsPostNothingAndLeaveNoCopy) {
  const std::string s19 = Source("fw.s19", TenRecords());
  const std::string bin = Source("fw.bin", "payload");
  const std::string noExt = Source("fw", "payload");
  // 60 + 4 = 64 characters, one too many; the next name has 63 and is used at the end to show that
  // the limit lies exactly there.
  const std::string longName = Source(std::string(60, 'n') + ".bin", "payload");
  const std::string nameOf63 = Source(std::string(59, 'n') + ".bin", "payload");
  // A header record and nothing else. This is found out while converting, so a started image file
  // must be cleaned up again.
  const std::string empty = Source("empty.s19", SRecordLine(0, 0, {'h'}) + "\n");
  const struct {
    std::string path;
    std::int32_t selection;
    const char* what;
  } cases[] = {
      {s19, 3, "s19 for a .bin selection"},
      {bin, 0, "bin for a .s19 selection"},
      {s19, 9, "unknown selection"},
      {noExt, 8, "no extension"},
      {source.path() + "/", 8, "no file name"},
      {"fw.bin", 8, "no separator"},
      {longName, 8, "name of 64 characters"},
      {source.File("missing.s19"), 0, "missing S-record file"},
      {empty, 0, "no data records"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QMX_DownloadFirmware(c.path.c_str(), 1, nullptr, nullptr, c.selection), 0) << c.what;
    // Still idle from SetUp, so none of the refused calls posted a job.
    EXPECT_EQ(qmx::Job().state, qmx::kJobIdle) << c.what;
  }
  EXPECT_EQ(QMX_DownloadFirmware(nullptr, 1, nullptr, nullptr, 8), 0);
  EXPECT_EQ(qmx::TransferJob().localPath[0], '\0');
  // Nothing was left in the temp directory, the empty image included.
  EXPECT_EQ(::rmdir(temp.path().c_str()), 0);
  ASSERT_EQ(::mkdir(temp.path().c_str(), 0700), 0);
  // Comes after the check for an empty directory, because this call succeeds and leaves a copy
  // there.
  EXPECT_EQ(QMX_DownloadFirmware(nameOf63.c_str(), 1, nullptr, nullptr, 8), 1);
}

TEST_F(DownloadTest, CopyPathOver159CharactersIsRefused) {
  const std::string name = std::string(56, 'n') + ".bin";
  const std::string bin = Source(name, "payload");
  // Temp directories that make the copy's path exactly 159 and 160 characters.
  const std::size_t fixed = temp.path().size() + 1 + 1 + name.size();
  const std::string fits = temp.File(std::string(159 - fixed, 'd'));
  const std::string over = temp.File(std::string(160 - fixed, 'e'));
  ASSERT_EQ(::mkdir(fits.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(over.c_str(), 0700), 0);
  QMX_SetIniVar("Temp Directory", over.c_str());
  // Makes sure that the setting was stored in full; a shortened directory would move the limit
  // under test.
  ASSERT_STREQ(qmx::Settings().tempDirectory, over.c_str());
  EXPECT_EQ(QMX_DownloadFirmware(bin.c_str(), 1, nullptr, nullptr, 3), 0);
  EXPECT_EQ(qmx::Job().state, qmx::kJobIdle);
  QMX_SetIniVar("Temp Directory", fits.c_str());
  EXPECT_EQ(QMX_DownloadFirmware(bin.c_str(), 1, nullptr, nullptr, 3), 1);
  EXPECT_EQ(std::strlen(qmx::TransferJob().localPath), 159u);
  EXPECT_EQ(qmxtest::ReadWholeFile(qmx::TransferJob().localPath), "payload");
}

TEST_F(DownloadTest, DriveRelativeNameAndBareName) {
  // "D:image.s19" names a file in the working folder here; its copy is image.s19.
  ASSERT_EQ(::chdir(source.path().c_str()), 0);
  qmxtest::WriteWholeFile("D:image.s19", TenRecords());
  qmxtest::WriteWholeFile("image.s19", TenRecords());
  // The file exists, but the bare name has no separator and is refused. With "D:" in front the
  // colon counts as one, and the name after it is used for the copy.
  EXPECT_EQ(QMX_DownloadFirmware("image.s19", 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(QMX_DownloadFirmware("D:image.s19", 0, nullptr, nullptr, 0), 10);
  EXPECT_STREQ(qmx::TransferJob().remoteName, "image.s19");
  EXPECT_STREQ(qmx::TransferJob().localPath, temp.File("image.s19").c_str());
  EXPECT_EQ(qmxtest::ReadWholeFile(temp.File("image.s19")).size(), 80u);
}

// When the source already lies where the copy would go, writing the copy would destroy it, so the
// call is refused. The "/./" spelling shows that a different way of writing the same path does not
// get past the check.
TEST_F(DownloadTest, CallersFileInTheTempDirectoryIsNeverReplaced) {
  const std::string content = TenRecords();
  qmxtest::WriteWholeFile(temp.File("fw.s19"), content);
  qmxtest::WriteWholeFile(temp.File("fw.bin"), "raw");
  EXPECT_EQ(QMX_DownloadFirmware(temp.File("fw.s19").c_str(), 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(QMX_DownloadFirmware((temp.path() + "/./fw.bin").c_str(), 0, nullptr, nullptr, 3), 0);
  EXPECT_EQ(qmxtest::ReadWholeFile(temp.File("fw.s19")), content);
  EXPECT_EQ(qmxtest::ReadWholeFile(temp.File("fw.bin")), "raw");
}

TEST_F(DownloadTest, UnreadableSourceIsRefusedAndAStaleCopyOfItsNameIsNotSent) {
  // An older file of the same name lies in the temp directory: a failed copy
  // must not post it in place of the caller's file, nor leave it behind.
  struct Case {
    const char* what;
    std::string path;
    const char* reason;
  };
  ASSERT_EQ(::mkdir(source.File("dir.bin").c_str(), 0700), 0);
  const Case cases[] = {
      {"missing raw image", source.File("gone.bin"), "gone.bin: no such file"},
      {"missing S-record file", source.File("gone.s19"), "gone.s19: no such file"},
      {"a directory", source.File("dir.bin"), "dir.bin: not a file"},
  };
  for (const Case& c : cases) {
    const std::string stale = temp.File(std::string(qmx::FirmwareFileName(c.path)));
    qmxtest::WriteWholeFile(stale, "stale image");
    // The selection has to fit the extension, otherwise the call would be refused for that reason
    // and never get as far as reading the source.
    const int selection = c.path.ends_with(".s19") ? 0 : 3;
    EXPECT_EQ(QMX_DownloadFirmware(c.path.c_str(), 0, nullptr, nullptr, selection), 0) << c.what;
    EXPECT_EQ(qmx::Job().state, qmx::kJobIdle) << c.what;
    // The stale file is removed even though the download failed; here it is not the caller's
    // source, unlike in the test above.
    EXPECT_FALSE(qmx::platform::PathExists(stale)) << c.what;
    char reason[200];
    EXPECT_GT(QMX_GetErrorText(reason, sizeof reason), 0) << c.what;
    EXPECT_STREQ(reason, c.reason) << c.what;
  }
}

}  // namespace
