#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qmxlib.h"
#include "records/recording.h"
#include "test_dirs.h"

namespace {

// Value of channel c in record r: distinct everywhere, exact in binary32.
float Value(int record, int channel) {
  return static_cast<float>(record * 10 + channel) + 0.5f;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", dir.path().c_str());
    QMX_SetIniVar("Temp Directory", dir.path().c_str());
  }
  void TearDown() override { qmx::CloseRecording(); }

  std::string Recording() const { return dir.File("vantdm.dat"); }

  // Appends `count` records of `channels` values, numbered from `from`.
  void Append(int count, int channels, int from = 0) {
    qmx::ChannelCount().store(static_cast<std::uint32_t>(channels));
    for (int r = from; r < from + count; ++r) {
      std::vector<float> record;
      for (int c = 0; c < channels; ++c) record.push_back(Value(r, c));
      qmx::AppendRecord(record);
    }
  }

  // Reads one page and returns the value counts of the calls, up to and
  // including the first call that returns 0 (at most `limit` calls). Checks
  // the values of every record read against Value().
  std::vector<int> ReadPage(int first, int limit = 20) {
    EXPECT_EQ(QMX_SetDataFilePage(first, 0, 0), 1);
    std::vector<int> counts;
    for (int call = 0; call < limit; ++call) {
      float values[8] = {};
      int n = QMX_ReadDataFilePage(values);
      counts.push_back(n);
      for (int c = 0; c < n; ++c) EXPECT_EQ(values[c], Value(first + call, c)) << first + call;
      if (n == 0) break;
    }
    return counts;
  }

  qmxtest::TempDir dir;
};

using Counts = std::vector<int>;

TEST_F(RecordingTest, RecordsAreBinary32LowByteFirstWithoutFraming) {
  qmx::ChannelCount().store(2);
  qmx::AppendRecord(std::vector<float>{1.0f, -2.0f});
  qmx::CloseRecording();
  const std::string expected("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8);
  EXPECT_EQ(qmxtest::ReadWholeFile(Recording()), expected);
  // Appending keeps what is there; more than eight values are never written.
  qmx::AppendRecord(std::vector<float>(10, 1.0f));
  qmx::CloseRecording();
  EXPECT_EQ(qmxtest::ReadWholeFile(Recording()).size(), 8u + 32u);
}

TEST_F(RecordingTest, PagesOfFourOverTenRecords) {
  Append(10, 3);
  qmx::CloseRecording();
  ASSERT_EQ(qmxtest::ReadWholeFile(Recording()).size(), 120u);
  QMX_SetDataSource(1);
  EXPECT_EQ(QMX_SetDataFilePage(-1, 4, 3), 10);
  EXPECT_EQ(ReadPage(0), (Counts{3, 3, 3, 3, 0}));
  EXPECT_EQ(ReadPage(4), (Counts{3, 3, 3, 3, 0}));
  EXPECT_EQ(ReadPage(8), (Counts{3, 3, 0}));
  // A finished page stays finished until the next page starts.
  float values[8];
  EXPECT_EQ(QMX_ReadDataFilePage(values), 0);
  // A page that starts at or beyond the end reads nothing; one near the
  // largest record index must not wrap around to the file's start.
  EXPECT_EQ(ReadPage(10), (Counts{0}));
  EXPECT_EQ(ReadPage(500), (Counts{0}));
  EXPECT_EQ(ReadPage(INT32_MAX), (Counts{0}));
  // Pages can be read again in any order.
  EXPECT_EQ(ReadPage(5), (Counts{3, 3, 3, 3, 0}));
}

TEST_F(RecordingTest, FileNotAWholeNumberOfRecords) {
  Append(10, 3);
  qmx::CloseRecording();
  QMX_SetDataSource(1);
  struct Case {
    std::string tail;  // bytes appended after the ten whole records
    int records;       // answer of the layout announcement
    Counts lastPage;   // the page that starts at record 9
  };
  const Case cases[] = {
      {std::string(1, '\x01'), 10, {3, 0}},    // 121 bytes: no whole value left
      {std::string(4, '\0'), 10, {3, 1, 0}},   // one value of an eleventh record
      {std::string(11, '\0'), 10, {3, 2, 0}},  // two whole values and a cut one
      {std::string(12, '\0'), 11, {3, 3, 0}},  // an eleventh whole record
  };
  std::string whole = qmxtest::ReadWholeFile(Recording());
  for (const Case& c : cases) {
    qmxtest::WriteWholeFile(Recording(), whole + c.tail);
    EXPECT_EQ(QMX_SetDataFilePage(-1, 4, 3), c.records) << c.tail.size();
    EXPECT_EQ(QMX_SetDataFilePage(9, 0, 0), 1);
    Counts counts;
    for (int call = 0; call < 4; ++call) {
      float values[8];
      counts.push_back(QMX_ReadDataFilePage(values));
      if (counts.back() == 0) break;
    }
    EXPECT_EQ(counts, c.lastPage) << c.tail.size();
  }
}

TEST_F(RecordingTest, PageStartIsFirstTimesChannelCountTimesFour) {
  Append(10, 3);
  qmx::CloseRecording();
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_SetDataFilePage(-1, 2, 3), 10);
  EXPECT_EQ(ReadPage(5), (Counts{3, 3, 0}));  // byte 60 holds record 5: checked values
  // The same file read as records of 5 values: record 2 starts at byte 40,
  // which is value 1 of record 3 of the 3-channel layout.
  ASSERT_EQ(QMX_SetDataFilePage(-1, 1, 5), 6);
  ASSERT_EQ(QMX_SetDataFilePage(2, 0, 0), 1);
  float values[8];
  ASSERT_EQ(QMX_ReadDataFilePage(values), 5);
  EXPECT_EQ(values[0], Value(3, 1));
  EXPECT_EQ(values[4], Value(4, 2));
}

TEST_F(RecordingTest, PageLengthZeroReadsNothing) {
  Append(3, 2);
  qmx::CloseRecording();
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_SetDataFilePage(-1, 0, 2), 3);
  EXPECT_EQ(ReadPage(0), (Counts{0}));
  EXPECT_EQ(ReadPage(1), (Counts{0}));
}

TEST_F(RecordingTest, ChannelCountOutsideOneToEightIsRefused) {
  Append(8, 2);
  qmx::CloseRecording();
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_SetDataFilePage(-1, 2, 2), 8);
  for (int refused : {0, 9, -1, 1000, INT32_MIN}) {
    EXPECT_EQ(QMX_SetDataFilePage(-1, 7, refused), 0) << refused;
    EXPECT_EQ(qmx::ChannelCount().load(), 2u) << refused;
  }
  // Page length is unchanged as well: pages still hold two records.
  EXPECT_EQ(ReadPage(0), (Counts{2, 2, 0}));
  // The bounds themselves are accepted.
  EXPECT_EQ(QMX_SetDataFilePage(-1, 1, 8), 2);
  EXPECT_EQ(qmx::ChannelCount().load(), 8u);
  EXPECT_EQ(QMX_SetDataFilePage(-1, 1, 1), 16);
}

TEST_F(RecordingTest, MissingFile) {
  QMX_SetDataSource(1);
  EXPECT_EQ(QMX_SetDataFilePage(-1, 4, 3), 0);
  EXPECT_EQ(qmx::ChannelCount().load(), 3u);  // the layout is taken all the same
  EXPECT_EQ(ReadPage(0), (Counts{0}));
}

TEST_F(RecordingTest, ReadingNeedsDataSourceOne) {
  Append(6, 2);
  qmx::CloseRecording();
  ASSERT_EQ(QMX_SetDataFilePage(-1, 4, 2), 6);
  ASSERT_EQ(QMX_SetDataFilePage(1, 0, 0), 1);
  float values[8] = {-7.0f, -7.0f};
  for (std::uint16_t source : {0, 2, 0xFFFF}) {
    EXPECT_EQ(QMX_SetDataSource(source), 1);
    EXPECT_EQ(QMX_ReadDataFilePage(values), 0) << source;
    EXPECT_EQ(values[0], -7.0f);
  }
  // The refused calls did not use up the page; switching away in the middle
  // of a page and back goes on where it stood.
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_ReadDataFilePage(values), 2);
  EXPECT_EQ(values[0], Value(1, 0));
  QMX_SetDataSource(0);
  EXPECT_EQ(QMX_ReadDataFilePage(values), 0);
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_ReadDataFilePage(values), 2);
  EXPECT_EQ(values[1], Value(2, 1));
}

TEST_F(RecordingTest, StreamClosesEveryThreeHundredRecords) {
  // A file left by an earlier run is appended to, not replaced.
  Append(1, 2, 0);
  qmx::CloseRecording();
  // 300 records through one stream: the 300th closes it, so all of them are
  // in the file without any CloseRecording.
  Append(300, 2, 1);
  EXPECT_EQ(qmxtest::ReadWholeFile(Recording()).size(), 301u * 8u);
  // The next one reopens the file for appending and lands after them.
  Append(1, 2, 301);
  qmx::CloseRecording();
  ASSERT_EQ(qmxtest::ReadWholeFile(Recording()).size(), 302u * 8u);
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_SetDataFilePage(-1, 3, 2), 302);
  EXPECT_EQ(ReadPage(299), (Counts{2, 2, 2, 0}));

  // CloseRecording restarts the count: 299 more plus a close, then 300 more
  // reach the file without a close.
  Append(299, 2, 302);
  qmx::CloseRecording();
  Append(300, 2, 601);
  EXPECT_EQ(qmxtest::ReadWholeFile(Recording()).size(), 901u * 8u);
}

TEST_F(RecordingTest, CloseFromAnotherThreadWhileRecording) {
  constexpr int kRecords = 2000;
  qmx::ChannelCount().store(3);
  std::thread worker([] {
    for (int r = 0; r < kRecords; ++r) {
      float record[3] = {Value(r, 0), Value(r, 1), Value(r, 2)};
      qmx::AppendRecord(record);
    }
  });
  for (int i = 0; i < kRecords; ++i) qmx::CloseRecording();
  worker.join();
  qmx::CloseRecording();
  // Every record arrived whole and in order.
  std::string content = qmxtest::ReadWholeFile(Recording());
  ASSERT_EQ(content.size(), kRecords * 12u);
  for (int r = 0; r < kRecords; r += 97) {
    float value;
    std::memcpy(&value, content.data() + r * 12 + 8, 4);
    EXPECT_EQ(value, Value(r, 2));
  }
}

TEST_F(RecordingTest, UnwritableFileLosesRecordsButKeepsCounting) {
  // A directory where the file should be: opening for appending fails.
  ASSERT_EQ(mkdir(Recording().c_str(), 0700), 0);
  Append(299, 1);
  rmdir(Recording().c_str());
  // 299 lost records still counted: the next one opens, and the 300th closes.
  Append(1, 1, 299);
  EXPECT_EQ(qmxtest::ReadWholeFile(Recording()).size(), 4u);
}

}  // namespace
