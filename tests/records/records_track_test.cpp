/*
 * Checks the CSV export of a recording, the parser for its channel description, and the calls that
 * look for and delete the recording. The fixture points both directory settings at one temporary
 * directory, so recording, description and export lie side by side. A typical test writes a
 * description and raw 4-byte values, runs the export, then compares the returned row count and the
 * file's text. The raw values carry no channel count, so the number of description lines decides
 * where a record ends. Tests that go through AppendRecord set ChannelCount first and call
 * CloseRecording before they use the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qmxlib.h"
#include "records/recording.h"
#include "records/track.h"
#include "test_dirs.h"

namespace {

// Joins lines, each ended with CR LF.
std::string CrLf(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets its CR LF too, so a whole-file comparison also demands a line end at the
  // end of the export.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Encodes through the library's own EncodeRecordValue, four bytes a value, with no count or
// separator between records. Two channels and four values therefore give 16 bytes, which the
// export must read as two records.
std::string Bytes(const std::vector<float>& values) {
  std::string bytes;
  for (float value : values) {
    std::uint8_t raw[4];
    qmx::EncodeRecordValue(value, raw);
    // The explicit length matters: an encoded value can contain zero bytes, and an append without
    // it would stop at the first one.
    bytes.append(reinterpret_cast<const char*>(raw), 4);
  }
  return bytes;
}

// Three header values stored one after the other.
std::string Header(const std::string& name, const std::string& version, const std::string& period) {
  // The terminators are added as characters. The string literal "\0" would count as an empty C
  // string and add nothing, and the three values would run together.
  return name + '\0' + version + '\0' + period + '\0';
}

class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_SetIniVar("Log Directory", dir.path().c_str());
    QMX_SetIniVar("Temp Directory", dir.path().c_str());
  }
  // The recording and the channel count live outside the fixture, so a test that stops early could
  // leave a recording open for the next one. TearDown runs before the member dir is destroyed, so
  // the file is closed first.
  void TearDown() override { qmx::CloseRecording(); }

  // The export call receives just the output path, so this name and the one below must be exactly
  // those the library looks for in the configured directories.
  std::string Recording() const { return dir.File("vantdm.dat"); }
  std::string Description() const { return dir.File("current.dds"); }
  std::string Output() const { return dir.File("export.csv"); }

  // The call passes a bare pointer without a length, so the zero bytes inside the header are what
  // separates its values. The default argument is a temporary that lives until the call has
  // returned, which keeps the pointer valid.
  int Export(const std::string& header = Header("P1", "2.0", "100")) {
    return QMX_ExportTrackFile(Output().c_str(), header.data());
  }

  qmxtest::TempDir dir;
};

TEST_F(TrackTest, TwoChannelExampleToTheByte) {
  qmxtest::WriteWholeFile(Description(), "Speed;m/s;1;0\r\nForce;N;1;0\r\n");
  qmxtest::WriteWholeFile(Recording(), Bytes({1.5f, 20.0f, 1.6f, 20.4f}));
  EXPECT_EQ(Export(), 2);
  EXPECT_EQ(qmxtest::ReadWholeFile(Output()),
            CrLf({"[File];;;", "ProgName;P1;;", "Version;2.0;;", "Period;100;;", "FileType;csv;;",
                  ";;;", "[Channels];;;", "Speed;m/s;1;0", "Force;N;1;0", ";;;", "[Data];;;",
                  "Index;Speed;Force;", "0;1.5;20.0;", "1;1.6;20.4;"}));
}

// The separators per line follow the channel count N but never fall below three: one and three
// channels give three, four channels give four. With one channel the index line is therefore
// filled up to "Index;Temp;;", while with three it needs no filling.
TEST_F(TrackTest, PaddingForOneThreeAndFourChannels) {
  struct Case {
    std::string description;  // LF line ends: the export writes CR LF regardless
    std::vector<float> values;
    int rows;
    std::vector<std::string> expected;
  };
  // In the first case -0.04 comes out as "-0.0": rounding to one decimal keeps the sign.
  const Case cases[] = {
      {"Temp;C;1;0\n",
       {20.0f, -0.04f},
       2,
       {"[File];;;", "ProgName;P1;;", "Version;2.0;;", "Period;100;;", "FileType;csv;;", ";;;",
        "[Channels];;;", "Temp;C;1;0", ";;;", "[Data];;;", "Index;Temp;;", "0;20.0;;", "1;-0.0;;"}},
      {"a;x;1;0\nb;y;1;0\nc;z;1;0\n",
       {1, 2, 3},
       1,
       {"[File];;;", "ProgName;P1;;", "Version;2.0;;", "Period;100;;", "FileType;csv;;", ";;;",
        "[Channels];;;", "a;x;1;0", "b;y;1;0", "c;z;1;0", ";;;", "[Data];;;", "Index;a;b;c",
        "0;1.0;2.0;3.0"}},
      {"a;x;1;0\nb;y;1;0\nc;z;1;0\nd;w;1;0",  // the last line has no line end
       {1, 2, 3, 4, 5, 6, 7, 8},
       2,
       {"[File];;;;", "ProgName;P1;;;", "Version;2.0;;;", "Period;100;;;", "FileType;csv;;;",
        ";;;;", "[Channels];;;;", "a;x;1;0;", "b;y;1;0;", "c;z;1;0;", "d;w;1;0;", ";;;;",
        "[Data];;;;", "Index;a;b;c;d", "0;1.0;2.0;3.0;4.0", "1;5.0;6.0;7.0;8.0"}},
  };
  for (const Case& c : cases) {
    qmxtest::WriteWholeFile(Description(), c.description);
    qmxtest::WriteWholeFile(Recording(), Bytes(c.values));
    EXPECT_EQ(Export(), c.rows) << c.description;
    // All cases export to the same path, so this comparison also fails if an export appends to the
    // previous file or leaves some of it behind.
    EXPECT_EQ(qmxtest::ReadWholeFile(Output()), CrLf(c.expected)) << c.description;
  }
}

TEST_F(TrackTest, OnlyWholeRecordsAreExported) {
  const std::vector<std::string> head = {"[File];;;",     "ProgName;P1;;",  "Version;2.0;;",
                                         "Period;100;;",  "FileType;csv;;", ";;;",
                                         "[Channels];;;", "a;;;",           "b;;;",
                                         ";;;",           "[Data];;;",      "Index;a;b;"};
  qmxtest::WriteWholeFile(Description(), "a;;;\r\nb;;;\r\n");
  struct Case {
    std::string recording;
    int rows;
  };
  // Two channels make a record of 8 bytes, so this is 24 bytes or three records. Cut to 7 bytes it
  // yields no row; 16 bytes plus the two stray ones yield two rows, and the strays are dropped.
  const std::string three = Bytes({1, 2, 3, 4, 5, 6});
  const Case cases[] = {
      {"", 0},                          // header and column lines only
      {three.substr(0, 7), 0},          // less than one record
      {three.substr(0, 16) + "xy", 2},  // 4 x N x k + 2 bytes
      {three, 3},
  };
  for (const Case& c : cases) {
    qmxtest::WriteWholeFile(Recording(), c.recording);
    EXPECT_EQ(Export(), c.rows) << c.recording.size();
    std::vector<std::string> expected = head;
    // Row r holds the values 2r + 1 and 2r + 2, so r = 2 expects "2;5.0;6.0;".
    for (int r = 0; r < c.rows; ++r) {
      expected.push_back(std::to_string(r) + ";" + std::to_string(2 * r + 1) + ".0;" +
                         std::to_string(2 * r + 2) + ".0;");
    }
    EXPECT_EQ(qmxtest::ReadWholeFile(Output()), CrLf(expected)) << c.recording.size();
  }
}

TEST_F(TrackTest, RecordingMadeByAppendRecordExportsItsValues) {
  qmxtest::WriteWholeFile(Description(), "v;;;\nw;;;\n");
  // Must equal the number of description lines written above, because the export splits the file
  // by those lines and not by this setting.
  qmx::ChannelCount().store(2);
  for (int r = 0; r < 350; ++r) {
    // The minus applies to the integer r, so record 0 holds a plain 0.0 and not a negative zero,
    // which would print as "-0.0".
    float record[2] = {r * 0.5f, -r * 0.25f};
    qmx::AppendRecord(record);
  }
  // Records are buffered, so the last of them may not be in the file until the recording is
  // closed.
  qmx::CloseRecording();
  ASSERT_EQ(Export(), 350);
  std::string text = qmxtest::ReadWholeFile(Output());
  // Record 1 holds -0.25, an exact tie in binary, which rounds to the even digit and prints as
  // -0.2. Record 349 holds -87.25 and prints as -87.2 for the same reason.
  EXPECT_NE(text.find("\r\n0;0.0;0.0;\r\n1;0.5;-0.2;\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n349;174.5;-87.2;\r\n"), std::string::npos);
  // The distance from the start of the last row to the end of the text equals that row's length,
  // so nothing follows it.
  EXPECT_EQ(text.size() - text.rfind("\r\n349;"), std::string("\r\n349;174.5;-87.2;\r\n").size());
}

TEST_F(TrackTest, LongestValuesAndLinesAreWrittenWhole) {
  // Eight channels with 198-character lines and the widest "%.1f" values:
  // lines far beyond any fixed line buffer come out complete.
  std::string description;
  std::vector<std::string> lines;
  for (int c = 0; c < 8; ++c) {
    std::string line = std::string(1, static_cast<char>('A' + c)) + std::string(193, 'n') + ";u;1";
    // One letter, 193 fillers and the four characters ";u;1" make 198, the longest line the parser
    // accepts. If the limit changes, this stops the test before it checks the wrong length.
    ASSERT_EQ(line.size(), qmx::kMaxDescriptionLine);
    lines.push_back(line);
    description += line + "\r\n";
  }
  qmxtest::WriteWholeFile(Description(), description);
  std::vector<float> values(8, -FLT_MAX);
  values[7] = FLT_MAX;
  qmxtest::WriteWholeFile(Recording(), Bytes(values));
  ASSERT_EQ(Export(), 1);
  std::string text = qmxtest::ReadWholeFile(Output());

  std::string heads = "Index";
  for (const std::string& line : lines) heads += ";" + line.substr(0, line.find(';'));
  std::string row = "0";
  char number[64];
  for (float value : values) {
    std::snprintf(number, sizeof number, ";%.1f", static_cast<double>(value));
    row += number;
  }
  // FLT_MAX has 39 digits before the point, so "-FLT_MAX" prints as 42 characters with its sign
  // and ".0". The row comes to 1 + 7 * 43 + 42 = 344 characters; the check guards the test's own
  // premise that the row is long.
  ASSERT_GT(row.size(), 300u);
  EXPECT_EQ(text.substr(text.size() - row.size() - 2), row + "\r\n");
  EXPECT_NE(text.find("\r\n" + heads + "\r\n"), std::string::npos);
  // The line gets 8 - 3 = 5 extra separators although it has two of its own: the padding follows
  // the channel count, not the separators already in the line.
  EXPECT_NE(text.find("\r\n" + lines[7] + ";;;;;\r\n"), std::string::npos);
}

TEST_F(TrackTest, HeaderValuesAreCutAt31Characters) {
  qmxtest::WriteWholeFile(Description(), "a;;;\n");
  qmxtest::WriteWholeFile(Recording(), "");
  const std::string longName(40, 'N');
  // The empty recording gives 0 rows, yet the file with its header is written.
  ASSERT_EQ(Export(Header(longName, "v", "x")), 0);
  std::string text = qmxtest::ReadWholeFile(Output());
  // Each value starts after the end of the one before, however long that was.
  EXPECT_NE(
      text.find("\r\nProgName;" + std::string(31, 'N') + ";;\r\nVersion;v;;\r\nPeriod;x;;\r\n"),
      std::string::npos);
  // An empty value ends them: nothing says that more text lies behind it
  // (QMX_ExportTrackFile(path, "") has one byte).
  ASSERT_EQ(Export(Header(longName, "", "x")), 0);
  EXPECT_NE(qmxtest::ReadWholeFile(Output()).find("\r\nVersion;;;\r\nPeriod;;;\r\n"),
            std::string::npos);
  static const char kEmpty[] = "";
  EXPECT_EQ(QMX_ExportTrackFile(Output().c_str(), kEmpty), 0);
  EXPECT_NE(qmxtest::ReadWholeFile(Output()).find("\r\nProgName;;;\r\nVersion;;;\r\n"),
            std::string::npos);
  // No header values at all: three empty ones.
  EXPECT_EQ(QMX_ExportTrackFile(Output().c_str(), nullptr), 0);
  EXPECT_NE(qmxtest::ReadWholeFile(Output()).find("\r\nProgName;;;\r\n"), std::string::npos);
}

TEST_F(TrackTest, UnusableInputCreatesNoExportFile) {
  const std::string longLine(qmx::kMaxDescriptionLine + 1, 'x');
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "c;;;\n";
  struct Case {
    const char* what;
    // Just null or not null matters here; the text written is descriptionText. That lets the empty
    // description differ from the absent one.
    const char* description;  // nullptr: no description file
    std::string descriptionText;
    bool recording;
  };
  const Case cases[] = {
      {"no description", nullptr, "", true},
      {"empty description", "", "", true},
      {"nine lines", "text", nine, true},
      {"over-long line", "text", "a;;;\n" + longLine + "\n", true},
      {"separator in a line", "text", "a|b;;;\n", true},
      {"no recording", "text", "a;;;\n", false},
  };
  for (const Case& c : cases) {
    // Files left by the case before would otherwise supply the very input that "no description"
    // and "no recording" must lack.
    std::remove(Description().c_str());
    std::remove(Recording().c_str());
    if (c.description) qmxtest::WriteWholeFile(Description(), c.descriptionText);
    // Nine values fill one whole record even for nine channels, so a refusal cannot come from a
    // recording that is too short.
    if (c.recording) qmxtest::WriteWholeFile(Recording(), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Export(), 0) << c.what;
    // A return of 0 can also mean a successful export without rows, so the absent file is what
    // proves the refusal. No export may succeed earlier in this test, which is why the one that
    // does comes last.
    EXPECT_FALSE(qmx::platform::PathExists(Output())) << c.what;
  }
  // An export file that cannot be created, or no path at all.
  qmxtest::WriteWholeFile(Description(), "a;;;\n");
  qmxtest::WriteWholeFile(Recording(), Bytes({1, 2}));
  EXPECT_EQ(QMX_ExportTrackFile(dir.File("missing/export.csv").c_str(), "\0\0\0"), 0);
  EXPECT_EQ(QMX_ExportTrackFile("", "\0\0\0"), 0);
  EXPECT_EQ(QMX_ExportTrackFile(nullptr, "\0\0\0"), 0);
  // The same two files now export two rows, so the zeros above came from the paths.
  EXPECT_EQ(Export(), 2);
}

TEST(ChannelDescription, LinesNamesAndLimits) {
  using qmx::DescriptionStatus;
  struct Case {
    std::string content;
    DescriptionStatus status;
    std::size_t count;
    std::string lines;
    std::string names;
  };
  const std::string longest(qmx::kMaxDescriptionLine, 'x');
  std::string eight, nine;
  for (int i = 0; i < 8; ++i) eight += "c" + std::to_string(i) + ";u\r\n";
  // The ninth line has no line end and still counts.
  nine = eight + "c8;u";
  // Lines and names are joined with '|', which is why a '|' inside a line is refused. A name runs
  // to the first ';' or to the line's end, and may be empty: ";unnamed", "" and "last;" give
  // "||last". An empty line counts as a channel, so eight lines plus a bare "\n" are too many. A
  // CR is dropped just before the LF and does not count towards the length limit.
  const Case cases[] = {
      {"Speed;m/s;1;0\r\nForce;N;1;0\r\n", DescriptionStatus::kOk, 2, "Speed;m/s;1;0|Force;N;1;0",
       "Speed|Force"},
      {"a;1\nb;2", DescriptionStatus::kOk, 2, "a;1|b;2", "a|b"},
      {"whole line\n", DescriptionStatus::kOk, 1, "whole line", "whole line"},
      {";unnamed\n\nlast;\n", DescriptionStatus::kOk, 3, ";unnamed||last;", "||last"},
      {"cr\rinside;\n", DescriptionStatus::kOk, 1, "cr\rinside;", "cr\rinside"},
      {longest + "\r\n", DescriptionStatus::kOk, 1, longest, longest},
      {eight, DescriptionStatus::kOk, 8, "", ""},
      {"", DescriptionStatus::kEmpty, 0, "", ""},
      {longest + "x\n", DescriptionStatus::kLineTooLong, 0, "", ""},
      {nine, DescriptionStatus::kTooManyLines, 0, "", ""},
      {eight + "\n", DescriptionStatus::kTooManyLines, 0, "", ""},
      {"a|b\n", DescriptionStatus::kSeparator, 0, "", ""},
  };
  for (const Case& c : cases) {
    qmx::ChannelDescription description;
    EXPECT_EQ(qmx::ParseChannelDescription(c.content, description), c.status) << c.content;
    // After a failure the contents of description are left unchecked, so callers should not rely
    // on them.
    if (c.status != DescriptionStatus::kOk) continue;
    EXPECT_EQ(description.count, c.count) << c.content;
    if (!c.lines.empty()) {
      EXPECT_EQ(description.lines, c.lines) << c.content;
      EXPECT_EQ(description.names, c.names) << c.content;
    }
  }
}

TEST_F(TrackTest, ReadChannelNamesFromFile) {
  std::string names = "stale";
  EXPECT_EQ(qmx::ReadChannelNames(names, Description()), 0);
  // A failed read must clear the caller's string, not leave the old names in it.
  EXPECT_EQ(names, "");
  qmxtest::WriteWholeFile(Description(), "Speed;m/s;1;0\r\nForce;N;1;0\r\n");
  EXPECT_EQ(qmx::ReadChannelNames(names, Description()), 2);
  EXPECT_EQ(names, "Speed|Force");
  // A file far larger than any usable description is refused, not cut.
  qmxtest::WriteWholeFile(Description(), std::string(100000, 'x'));
  EXPECT_EQ(qmx::ReadChannelNames(names, Description()), 0);
  std::string many;
  // These 1500 bytes are fewer than the 8 * 200 a usable description can take, so the number of
  // lines has to rule them out, not the size.
  for (int i = 0; i < 500; ++i) many += "c;\n";
  qmxtest::WriteWholeFile(Description(), many);
  EXPECT_EQ(qmx::ReadChannelNames(names, Description()), 0);
}

TEST_F(TrackTest, CheckNeedsBothFiles) {
  struct Case {
    bool recording, description;
    int result;
  };
  for (Case c :
       {Case{false, false, 0}, Case{true, false, 0}, Case{false, true, 0}, Case{true, true, 1}}) {
    std::remove(Recording().c_str());
    std::remove(Description().c_str());
    // An empty recording is enough for a result of 1: the check asks whether the file exists, not
    // whether it holds records.
    if (c.recording) qmxtest::WriteWholeFile(Recording(), "");
    if (c.description) qmxtest::WriteWholeFile(Description(), "a;;;\n");
    EXPECT_EQ(QMX_CheckTrackFile(12345), c.result) << c.recording << c.description;
  }
}

TEST_F(TrackTest, DeleteRemovesTheRecordingOnly) {
  qmxtest::WriteWholeFile(Recording(), Bytes({1}));
  qmxtest::WriteWholeFile(Description(), "a;;;\n");
  EXPECT_EQ(QMX_DeleteTrackFile(), 1);
  EXPECT_FALSE(qmx::platform::PathExists(Recording()));
  EXPECT_TRUE(qmx::platform::PathExists(Description()));
  EXPECT_EQ(QMX_DeleteTrackFile(), 1);  // nothing there: the recording is gone all the same
}

TEST_F(TrackTest, DeleteWhileRecordingStartsAFreshFile) {
  qmx::ChannelCount().store(1);
  float first = 1.0f, second = 2.0f;
  qmx::AppendRecord(std::span<const float>(&first, 1));
  EXPECT_EQ(QMX_DeleteTrackFile(), 1);
  // What was buffered before the deletion is not written into a new file,
  // and the next record starts one.
  qmx::AppendRecord(std::span<const float>(&second, 1));
  qmx::CloseRecording();
  // Had the first value survived the deletion, the file would hold eight bytes instead of these
  // four.
  EXPECT_EQ(qmxtest::ReadWholeFile(Recording()), Bytes({2.0f}));
}

TEST_F(TrackTest, DeleteThatFailsReportsIt) {
  // A non-empty directory in the recording's place cannot be removed.
  ASSERT_EQ(mkdir(Recording().c_str(), 0700), 0);
  // On POSIX, remove() can delete an empty directory, so the file inside is what makes the
  // deletion fail.
  qmxtest::WriteWholeFile(Recording() + "/keep", "x");
  EXPECT_EQ(QMX_DeleteTrackFile(), 0);
  EXPECT_TRUE(qmx::platform::PathExists(Recording()));
}

TEST_F(TrackTest, DeleteEndsThePageBeingRead) {
  qmxtest::WriteWholeFile(Recording(), Bytes({1, 2, 3}));
  QMX_SetDataSource(1);
  ASSERT_EQ(QMX_SetDataFilePage(-1, 3, 1), 3);
  ASSERT_EQ(QMX_SetDataFilePage(0, 0, 0), 1);
  float value = 0;
  // A successful read before the deletion shows that the page was readable, so the 0 afterwards is
  // the deletion's effect.
  ASSERT_EQ(QMX_ReadDataFilePage(&value), 1);
  EXPECT_EQ(QMX_DeleteTrackFile(), 1);
  EXPECT_EQ(QMX_ReadDataFilePage(&value), 0);
}

}  // namespace
