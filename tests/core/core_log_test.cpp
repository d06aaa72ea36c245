/*
 * Checks that a logged line reaches two places, a ring read back through QMX_GetLogData and a file
 * in the log directory, and how each behaves at its limits. The fixture points the log at a
 * temporary directory before a test writes its first line. Ring, file state and settings belong to
 * the process and not to the fixture, so several expectations hold only if no earlier test has
 * logged or set anything in the same process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "qmxlib.h"
#include "test_dirs.h"

namespace {

// "05-Mar-24 14:03:07.123": day, month abbreviation, year, time with milliseconds.
bool HasTimeStamp(const std::string& line) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The shape below is 22 characters long, so this check keeps the indexing and the substr within
  // the line.
  if (line.size() < 22) return false;
  const std::string shape = "dd-MMM-dd dd:dd:dd.ddd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' && !(c >= '0' && c <= '9')) return false;
    // The month positions are skipped here, since the name is compared with the table afterwards.
    if (shape[i] != 'd' && shape[i] != 'M' && c != shape[i]) return false;
  }
  const std::string month = line.substr(3, 3);
  for (const char* name : kMonths)
    if (month == name) return true;
  return false;
}

std::string NextLine() {
  char buffer[qmx::kLogSlotSize + 64];
  return QMX_GetLogData(buffer) ? std::string(buffer) : std::string("<none>");
}

class LogTest : public ::testing::Test {
 protected:
  // This first set also applies the defaults, which turn logging on. It must come before the first
  // line, because a later change of directory is not followed.
  void SetUp() override { QMX_SetIniVar("Log Directory", dir.path().c_str()); }
  std::string LogPath() const { return dir.File("qmx.log"); }
  qmxtest::TempDir dir;
};

TEST_F(LogTest, LineFormatInRingAndFile) {
  qmx::LogLine(qmx::kLogInfo, "hello %d", 42);
  std::string line = NextLine();
  EXPECT_TRUE(HasTimeStamp(line)) << line;
  EXPECT_EQ(line.substr(22), " INF: hello 42");
  EXPECT_EQ(NextLine(), "<none>");
  // The file can be read without CloseLogFile here because the first line closes it; the ring's
  // copy lacks the line end.
  EXPECT_EQ(qmxtest::ReadWholeFile(LogPath()), line + "\n");

  // The position in this table is the numeric level, from 0 for "rx" to 6 for "FTL".
  const char* tags[] = {"rx", "tx", "DBG", "INF", "WRN", "ERR", "FTL"};
  for (std::uint16_t level = 0; level < 7; ++level) {
    qmx::LogLine(level, "x");
    std::string tagged = NextLine();
    EXPECT_EQ(tagged.substr(23), std::string(tags[level]) + ": x");
  }
}

TEST_F(LogTest, RingKeepsTheLatestLinesModulo128) {
  for (int i = 1; i <= 130; ++i) qmx::LogLine(qmx::kLogDebug, "line %d", i);
  EXPECT_NE(NextLine().find("DBG: line 129"), std::string::npos);
  EXPECT_NE(NextLine().find("DBG: line 130"), std::string::npos);
  EXPECT_EQ(NextLine(), "<none>");
  // Exactly 128 unread lines make the ring look empty.
  for (int i = 1; i <= 128; ++i) qmx::LogLine(qmx::kLogDebug, "again %d", i);
  EXPECT_EQ(NextLine(), "<none>");
}

TEST_F(LogTest, RefusedSettingValueIsLoggedAnUnknownNameIsNot) {
  // Empties the ring so that the next line read is the refusal.
  while (NextLine() != "<none>") {
  }
  EXPECT_EQ(QMX_SetIniVar("Poll Period", "abc"), 0);
  const std::string line = NextLine();
  EXPECT_NE(line.find("WRN: Setting refused: Poll Period: \"abc\" is not a number from 0 to 65535"),
            std::string::npos)
      << line;
  EXPECT_EQ(QMX_SetIniVar("No Such Setting", "1"), 0);
  EXPECT_EQ(QMX_SetIniVar("Poll Period", "100"), 1);
  EXPECT_EQ(NextLine(), "<none>");
}

TEST_F(LogTest, EnableLogZeroWritesNothing) {
  QMX_SetIniVar("Enable Log", "0");
  qmx::LogLine(qmx::kLogError, "invisible");
  EXPECT_EQ(NextLine(), "<none>");
  EXPECT_FALSE(qmx::platform::PathExists(LogPath()));
}

TEST_F(LogTest, LargeFileMovesToBackupAtTheCheck) {
  qmxtest::WriteWholeFile(LogPath(), std::string(5000000, 'o'));
  qmx::LogLine(qmx::kLogInfo, "first");  // the first line closes the file and checks its size
  EXPECT_FALSE(qmx::platform::PathExists(LogPath()));
  std::string backup = qmxtest::ReadWholeFile(dir.File("qmx.bak"));
  // The line is appended before the file is moved, so the backup holds the old bytes, the new line
  // and its line end.
  EXPECT_EQ(backup.size(), 5000000u + NextLine().size() + 1);
  EXPECT_EQ(backup.substr(backup.size() - 6), "first\n");
  qmx::LogLine(qmx::kLogInfo, "second");
  EXPECT_TRUE(qmx::platform::PathExists(LogPath()));
}

TEST_F(LogTest, FailedBackupKeepsTheLog) {
  qmxtest::WriteWholeFile(LogPath(), std::string(5000000, 'o'));
  // A directory in the backup's place makes the backup impossible.
  ASSERT_EQ(mkdir(dir.File("qmx.bak").c_str(), 0700), 0);
  // The inner directory keeps qmx.bak from being removed as an empty directory.
  ASSERT_EQ(mkdir(dir.File("qmx.bak/blocker").c_str(), 0700), 0);
  qmx::LogLine(qmx::kLogInfo, "kept");
  EXPECT_EQ(qmx::platform::FileSizeOf(LogPath()), 5000000u + NextLine().size() + 1);
}

TEST_F(LogTest, LogDirectoryChangedAfterFirstLineIsNotFollowed) {
  qmx::LogLine(qmx::kLogInfo, "one");
  qmxtest::TempDir other;
  QMX_SetIniVar("Log Directory", other.path().c_str());
  qmx::LogLine(qmx::kLogInfo, "two");
  qmx::CloseLogFile();  // lines reach the disk when the file is closed
  EXPECT_FALSE(qmx::platform::PathExists(other.File("qmx.log")));
  EXPECT_NE(qmxtest::ReadWholeFile(LogPath()).find("INF: two"), std::string::npos);
}

TEST_F(LogTest, EmptyLogDirectoryMeansRingOnly) {
  QMX_SetIniVar("Log Directory", "");
  qmx::LogLine(qmx::kLogInfo, "ring only");
  EXPECT_NE(NextLine().find("ring only"), std::string::npos);
  EXPECT_FALSE(qmx::platform::PathExists(LogPath()));
}

TEST_F(LogTest, OverlongLinesAreCutToTheSlot) {
  // The time stamp and " DBG: " take 28 characters, so the 1023 kept in the file include 995 of
  // these 3000 letters.
  std::string big(3000, 'z');
  qmx::LogLine(qmx::kLogDebug, "%s", big.c_str());
  std::string line = NextLine();
  EXPECT_EQ(line.size(), qmx::kLogSlotSize - 1);
  EXPECT_EQ(line.back(), 'z');
  // The file gets the line as far as the line buffer holds it.
  std::string file = qmxtest::ReadWholeFile(LogPath());
  EXPECT_EQ(file.size(), 1024u);  // 1023 characters and the line end
}

// Uses no fixture, because its SetUp would set a value and thereby apply the defaults.
TEST(LogBeforeSettings, NothingIsLoggedUntilDefaultsApply) {
  qmx::LogLine(qmx::kLogInfo, "too early");
  char buffer[qmx::kLogSlotSize];
  EXPECT_EQ(QMX_GetLogData(buffer), 0);
}

}  // namespace
