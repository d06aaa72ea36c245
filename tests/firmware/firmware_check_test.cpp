// QMX_CheckFirmwareFile: the download's own reading of a file, with nothing
// copied or posted, and the same reason the download gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "qmxlib.h"
#include "srecord_text.h"
#include "test_dirs.h"
#include "worker/job.h"

namespace {

using qmxtest::Bytes;
using qmxtest::SRecordLine;

// Text of the last error, or an empty string after a call that succeeded.
std::string Reason() {
  char reason[300] = {};
  QMX_GetErrorText(reason, sizeof reason);
  return reason;
}

class FirmwareCheck : public ::testing::Test {
 protected:
  // The job record is shared by the whole process and nothing here would ever finish a posted job,
  // so it is set back to idle by hand for the checks that nothing was posted.
  void SetUp() override {
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Enable Log", "0");
    qmx::Job().state = qmx::kJobIdle;  // no worker runs here
  }
  std::string Source(const std::string& name, const std::string& content) {
    const std::string path = source.File(name);
    qmxtest::WriteWholeFile(path, content);
    return path;
  }
  qmxtest::TempDir temp;
  qmxtest::TempDir source;
};

TEST_F(FirmwareCheck, EveryKindOfDamageAsTheDownloadRefusesIt) {
  const std::string head = SRecordLine(0, 0, {'h'}) + "\n";
  // Covers 0x100 to 0x107, so the next record may start at 0x108 or above; 0x104 is a step back.
  const std::string s1 = SRecordLine(1, 0x100, Bytes(8)) + "\n";
  const std::string end = SRecordLine(9, 0, {}) + "\n";
  // 200 characters: one more than a record line may have.
  const std::string longLine = "S1" + std::string(198, '0');
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"checksum", head + s1 + SRecordLine(1, 0x108, Bytes(8), 1) + "\n" + end,
       "fw.s19 line 3: checksum mismatch"},
      {"byte count", head + s1.substr(0, s1.size() - 3) + "\n",
       "fw.s19 line 2: byte count does not match the line"},
      {"not a record", head + "\n" + end + "hello\n", "fw.s19 line 4: not an S-record line"},
      {"not hex", head + "S1050100GG0011\n", "fw.s19 line 2: not a hex digit"},
      {"odd digits", head + "S10501000\n", "fw.s19 line 2: odd number of hex digits"},
      {"S4", head + SRecordLine(4, 0, {1}) + "\n", "fw.s19 line 2: S4 record"},
      {"S6", head + SRecordLine(6, 0, {}) + "\n", "fw.s19 line 2: S6 record"},
      {"unknown type", head + "SX0300FC\n", "fw.s19 line 2: unknown record type"},
      {"line too long", head + longLine + "\n", "fw.s19 line 2: line too long"},
      {"step back", head + s1 + SRecordLine(1, 0x104, Bytes(4)) + "\n",
       "fw.s19 line 3: address below the end of the previous record"},
      {"64 KiB jump", head + s1 + SRecordLine(2, 0x108 + 0x10000, Bytes(4)) + "\n",
       "fw.s19 line 3: address 64 KiB or more above the previous record"},
      {"no data records", head + end, "fw.s19: no data records"},
      {"empty file", "", "fw.s19: no data records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Source("fw.s19", c.text);
    EXPECT_EQ(QMX_CheckFirmwareFile(path.c_str()), 0);
    EXPECT_EQ(Reason(), c.reason);
    // The download reads the file by the same rules and says the same.
    EXPECT_EQ(QMX_DownloadFirmware(path.c_str(), 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Reason(), c.reason);
  }
  // The check copied nothing into the temp directory and posted nothing.
  EXPECT_EQ(::rmdir(temp.path().c_str()), 0);
  ASSERT_EQ(::mkdir(temp.path().c_str(), 0700), 0);
  EXPECT_EQ(qmx::Job().state, qmx::kJobIdle);
}

TEST_F(FirmwareCheck, SoundFilesRawImagesAndWhatIsNoFile) {
  // Also covers CRLF line ends, a blank line, an upper-case extension and a last line without a
  // line end.
  std::string text = SRecordLine(0, 0, {'h'}) + "\r\n\r\n";
  for (int i = 0; i < 10; ++i) text += SRecordLine(1, 0x100 + 8 * i, Bytes(8, 8 * i)) + "\r\n";
  // A gap below 64 KiB is filled, not refused.
  text += SRecordLine(2, 0x150 + 0xFFFF - 0x100, Bytes(4)) + "\r\n" + SRecordLine(9, 0, {});
  // The ten records end at 0x150 and the S2 record starts at 0x1004F, a gap of 0xFEFF = 65279
  // bytes and so below the limit of 65536.
  const std::string sound = Source("fw.S19", text);
  // Ten S1 records and one S2; the S0 header and the S9 end record are not counted.
  EXPECT_EQ(QMX_CheckFirmwareFile(sound.c_str()), 11);
  EXPECT_EQ(Reason(), "");
  const std::string raw = Source("image.bin", "not S-records at all\n");
  // The extension decides how a file is read: without .s19 the content is not looked at, and even
  // an empty file gives 1.
  EXPECT_EQ(QMX_CheckFirmwareFile(raw.c_str()), 1);
  EXPECT_EQ(QMX_CheckFirmwareFile(Source("empty.bin", "").c_str()), 1);
  EXPECT_EQ(qmx::Job().state, qmx::kJobIdle);
  EXPECT_EQ(::rmdir(temp.path().c_str()), 0) << "nothing copied";
  ASSERT_EQ(::mkdir(temp.path().c_str(), 0700), 0);

  ASSERT_EQ(::mkdir(source.File("dir.s19").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {source.File("gone.s19"), "gone.s19: no such file"},
      {source.File("gone.bin"), "gone.bin: no such file"},
      {source.File("dir.s19"), "dir.s19: not a file"},
      {"", ": no such file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QMX_CheckFirmwareFile(c.path.c_str()), 0) << c.path;
    EXPECT_EQ(Reason(), c.reason);
  }
  if (::geteuid() != 0) {  // root reads any file
    const std::string locked = Source("locked.bin", "x");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(QMX_CheckFirmwareFile(locked.c_str()), 0);
    // rfind with position 0 is a test for the prefix; the rest of the message is left open.
    EXPECT_EQ(Reason().rfind("locked.bin: ", 0), 0u) << Reason();
  }
  EXPECT_EQ(QMX_CheckFirmwareFile(nullptr), 0);
  EXPECT_EQ(Reason(), "QMX_CheckFirmwareFile: null pointer");
  // A path without a folder is named as given.
  ASSERT_EQ(::chdir(source.path().c_str()), 0);
  EXPECT_EQ(QMX_CheckFirmwareFile("fw.S19"), 11);
  EXPECT_EQ(QMX_CheckFirmwareFile("nowhere.s19"), 0);
  EXPECT_EQ(Reason(), "nowhere.s19: no such file");
}

}  // namespace
