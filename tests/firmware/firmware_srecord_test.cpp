/*
 * Drives S-record handling at three levels: decoding one line held in memory, reading lines from a
 * stdio stream, and converting a whole file into a flat binary image. Most tests are tables in
 * which a text built by SRecordLine is paired with the result it must give, and the loop below the
 * table runs the code once per row. The conversion tests write the text to a temporary directory,
 * convert it and compare the image bytes. Damage anywhere must turn the record count into 0 and
 * name the first faulty line, counted from 1.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/srecord.h"
#include "platform/platform.h"
#include "srecord_text.h"
#include "test_dirs.h"

namespace {

using qmxtest::Bytes;
using qmxtest::SRecordLine;

// One line and what decoding it must leave in the record. Refused lines expect type 0, address 0
// and no data, so a failed decode has to clear the record and not just return 0.
struct DecodeCase {
  std::string line;
  int accepted;
  int type;
  std::uint32_t address;
  std::vector<std::uint8_t> data;
};

TEST(SRecordDecode, AcceptedTypesAndRefusedLines) {
  const std::vector<std::uint8_t> four = {0xDE, 0xAD, 0xBE, 0xEF};
  std::string lower = SRecordLine(1, 0xABCD, four);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-case hex digits are accepted but a lower-case record mark is not, as the row starting
  // with "s" shows, so the mark goes back to upper case.
  lower[0] = 'S';
  std::string s1 = SRecordLine(1, 0x1234, four);
  const DecodeCase cases[] = {
      {s1, 1, 1, 0x1234, four},
      {s1 + "\r\n", 1, 1, 0x1234, four},
      {s1 + "  \t", 1, 1, 0x1234, four},
      {lower, 1, 1, 0xABCD, four},
      {SRecordLine(0, 0, {'h', 'i'}), 1, 0, 0, {'h', 'i'}},
      {SRecordLine(2, 0x123456, four), 1, 2, 0x123456, four},
      {SRecordLine(3, 0x89ABCDEF, four), 1, 3, 0x89ABCDEF, four},
      {SRecordLine(5, 0x0003, {}), 1, 5, 3, {}},
      {SRecordLine(7, 0x00001000, {}), 1, 7, 0x1000, {}},
      {SRecordLine(8, 0x001000, {}), 1, 8, 0x1000, {}},
      {SRecordLine(9, 0x0000, {}), 1, 9, 0, {}},
      {"S9030000FC", 1, 9, 0, {}},
      // checksum, type and shape faults
      {SRecordLine(1, 0x1234, four, 1), 0, 0, 0, {}},
      {SRecordLine(4, 0x1234, four), 0, 0, 0, {}},
      {SRecordLine(6, 0x1234, four), 0, 0, 0, {}},
      {"SX" + s1.substr(2), 0, 0, 0, {}},
      {"s" + s1.substr(1), 0, 0, 0, {}},
      {"", 0, 0, 0, {}},
      {"S", 0, 0, 0, {}},
      {"S1", 0, 0, 0, {}},
      {s1.substr(0, s1.size() - 1), 0, 0, 0, {}},  // odd digit count
      {s1.substr(0, s1.size() - 2), 0, 0, 0, {}},  // checksum byte missing
      {s1 + "00", 0, 0, 0, {}},                    // bytes beyond the count
      {s1.substr(0, 6) + "G" + s1.substr(7), 0, 0, 0, {}},
      // byte count below address length + 1: S1 needs at least 3
      {"S1020000FD", 0, 0, 0, {}},
      {"S3040000000000FB", 0, 0, 0, {}},
  };
  for (const DecodeCase& c : cases) {
    qmx::SRecord record;
    // A type no row expects, so a decoder that returns without touching the record is caught on
    // the refused lines.
    record.type = 0x55;
    EXPECT_EQ(qmx::DecodeSRecordLine(c.line.data(), c.line.size(), record), c.accepted) << c.line;
    EXPECT_EQ(record.type, c.type) << c.line;
    EXPECT_EQ(record.address, c.address) << c.line;
    // Stops here on a wrong length, since the next check uses that length to read from
    // record.data.
    ASSERT_EQ(record.length, c.data.size()) << c.line;
    EXPECT_EQ(std::vector<std::uint8_t>(record.data, record.data + record.length), c.data)
        << c.line;
  }
}

TEST(SRecordDecode, LongestLines) {
  // 98 bytes make a 198-character line, the longest a record can have.
  std::string longest = SRecordLine(1, 0x0100, Bytes(94));
  // S1 and the count take 4 characters, the address 4, the 94 data bytes 188 and the checksum 2,
  // which makes 198. The limit rows below build on this exact size.
  ASSERT_EQ(longest.size(), 198u);
  qmx::SRecord record;
  EXPECT_EQ(qmx::DecodeSRecordLine(longest.data(), longest.size(), record), 1);
  EXPECT_EQ(record.length, 94);

  qmxtest::TempDir dir;
  const struct {
    std::string line;
    int accepted;
  } cases[] = {
      {longest + "\n", 1},
      {longest + " \n", 1},   // 199 characters
      {longest + "  \n", 0},  // 200 characters
      {longest + "00\n", 0},  // 200 characters of hex
      {longest + std::string(5000, ' ') + "\n", 0},
  };
  // The stream reader has a limit of its own: 199 characters before the line end pass and 200 do
  // not, even when the excess is blanks the decoder would ignore. The row with 5000 blanks goes
  // far past the limit.
  for (const auto& c : cases) {
    qmxtest::WriteWholeFile(dir.File("long.s19"), c.line);
    std::FILE* in = std::fopen(dir.File("long.s19").c_str(), "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(qmx::ReadSRecordFrom(in, record), c.accepted) << c.line.size();
    std::fclose(in);
  }
}

// The file conversion opens its input and its image and closes both: a
// missing input leaves no image, a damaged line names its number, and one
// conversion after another each read their own file.
TEST(SRecordFile, ConvertsOneFileIntoAnImageAndClosesBoth) {
  qmxtest::TempDir dir;
  const std::string good = dir.File("good.s19");
  const std::string damaged = dir.File("damaged.s19");
  const std::string image = dir.File("image.bin");
  qmxtest::WriteWholeFile(good, SRecordLine(1, 0x2000, Bytes(3, 7)) + "\n");
  qmxtest::WriteWholeFile(damaged, SRecordLine(1, 0x2000, Bytes(3, 7)) + "\n" +
                                       SRecordLine(1, 0x2003, Bytes(1, 9), 1) + "\n");

  // This case has to run first. The later conversions create the same image path, and the check
  // that no image exists would then fail. It also fixes the order: the input is opened before the
  // image is created.
  const qmx::SRecordFileConversion missing =
      qmx::ConvertSRecordFile(dir.File("missing.s19").c_str(), image.c_str());
  EXPECT_FALSE(missing.inputOpened);
  EXPECT_FALSE(missing.inputReason.empty());
  EXPECT_FALSE(qmx::platform::PathExists(image));

  // The first record is good and the second has a wrong checksum. The image has been opened by
  // then, yet the count is 0 and not 1, so a caller can't take a partial image for a whole one.
  const qmx::SRecordFileConversion refused =
      qmx::ConvertSRecordFile(damaged.c_str(), image.c_str());
  EXPECT_TRUE(refused.inputOpened);
  EXPECT_TRUE(refused.imageOpened);
  EXPECT_EQ(refused.records, 0u);
  EXPECT_EQ(refused.damage.line, 2u);
  EXPECT_STREQ(refused.damage.problem, "checksum mismatch");

  // Uses the image path of the refused run again. Bytes left over from that run would show up in
  // the comparison with exactly three bytes below.
  const qmx::SRecordFileConversion converted = qmx::ConvertSRecordFile(good.c_str(), image.c_str());
  ASSERT_TRUE(converted.imageOpened);
  EXPECT_EQ(converted.records, 1u);
  EXPECT_FALSE(converted.writeFailed);
  EXPECT_EQ(qmxtest::ReadWholeFile(image), "\x07\x08\x09");  // closed: all of it is there

  // The reverse of the missing input: the input opens, the directory of the image does not exist,
  // and the reason is reported on the image side.
  const qmx::SRecordFileConversion noImage =
      qmx::ConvertSRecordFile(good.c_str(), dir.File("no/such/dir/image.bin").c_str());
  EXPECT_TRUE(noImage.inputOpened);
  EXPECT_FALSE(noImage.imageOpened);
  EXPECT_FALSE(noImage.imageReason.empty());
}

// Joins the pieces into the bytes an image must hold. A std::string keeps its length, so zero
// bytes inside the data take part in the comparison.
std::string Image(std::initializer_list<std::vector<std::uint8_t>> pieces) {
  std::string out;
  for (const auto& piece : pieces) out.append(piece.begin(), piece.end());
  return out;
}

std::vector<std::uint8_t> Fill(std::size_t count) {
  // Parentheses are required: braces would pick the constructor that takes a list of elements, not
  // a count and a value.
  return std::vector<std::uint8_t>(count, 0xFF);
}

// One input file and its expected result. The fields are filled by position, so a damaged row has
// to spell out finalNewline before it can give the line and the problem.
struct ConvertCase {
  const char* what;
  std::vector<std::string> lines;
  std::uint32_t records;
  std::string image;
  bool finalNewline = true;
  std::size_t damagedLine = 0;  // a damaged file gives 0 records and this line
  const char* problem = "";
};

TEST(SRecordConvert, ImagesFromRecordFiles) {
  // The step between records is the new address minus the end of the previous one. A record of 16
  // bytes at 0x10000 ends at 0x10010: a next address 65535 higher is filled with 0xFF, and
  // 0x20010, which is 65536 higher, is refused. 16 bytes at 0xFFFFFFF0 end at 2^32, which would
  // wrap to 0 in 32 bits, so a following record at 0 must still count as below.
  const char* const kBelow = "address below the end of the previous record";
  const char* const kAbove = "address 64 KiB or more above the previous record";
  const auto a = Bytes(16, 0x00);
  const auto b = Bytes(16, 0x40);
  const auto c = Bytes(8, 0x80);
  const std::string s0 = SRecordLine(0, 0, {'f', 'w'});
  const std::string s5 = SRecordLine(5, 2, {});
  const std::string s9 = SRecordLine(9, 0, {});
  const ConvertCase cases[] = {
      {"gap filled with 0xFF",
       {SRecordLine(1, 0x1000, a), SRecordLine(1, 0x1020, b)},
       2,
       Image({a, Fill(16), b})},
      {"header, count and end add nothing",
       {s0, SRecordLine(1, 0x1000, a), s5, SRecordLine(1, 0x1010, b), s9},
       2,
       Image({a, b})},
      {"image starts at the first data record, whatever its address",
       {SRecordLine(3, 0x08000000, a), SRecordLine(3, 0x08000010, c)},
       2,
       Image({a, c})},
      {"S1, S2 and S3 mixed",
       {SRecordLine(1, 0xFFF0, a), SRecordLine(2, 0x010004, c)},
       2,
       Image({a, Fill(4), c})},
      {"bad checksum in the middle refuses the file",
       {SRecordLine(1, 0, a), SRecordLine(1, 16, b), SRecordLine(1, 32, c, 3),
        SRecordLine(1, 40, a)},
       0,
       "",
       true,
       3,
       "checksum mismatch"},
      {"S4 refuses the file",
       {SRecordLine(1, 0, a), SRecordLine(4, 16, b), SRecordLine(1, 32, c)},
       0,
       "",
       true,
       2,
       "S4 record"},
      {"S6 refuses the file",
       {SRecordLine(1, 0, a), "S6030000FC", SRecordLine(1, 16, b)},
       0,
       "",
       true,
       2,
       "S6 record"},
      {"a line that is not a record refuses the file",
       {SRecordLine(1, 0, a), "xS1", SRecordLine(1, 16, b)},
       0,
       "",
       true,
       2,
       "not an S-record line"},
      {"damage after a record that steps back: the first fault is named",
       {SRecordLine(1, 0x1010, a), SRecordLine(1, 0x1000, b), "S1zzz"},
       0,
       "",
       true,
       2,
       kBelow},
      {"a line over the limit refuses the file",
       {SRecordLine(1, 0, a), std::string(300, 'F')},
       0,
       "",
       true,
       2,
       "line too long"},
      {"blank lines and trailing blanks are skipped",
       {"", SRecordLine(1, 0, a) + "  \t", "   ", "", SRecordLine(1, 16, b) + " "},
       2,
       Image({a, b})},
      {"first line not a record",
       {"garbage", SRecordLine(1, 0, a)},
       0,
       "",
       true,
       1,
       "not an S-record line"},
      {"no data records", {s0, s5, s9}, 0, ""},
      {"empty file", {}, 0, ""},
      // An image cut at an address step would be sent as if it were whole.
      {"backwards refuses the file",
       {SRecordLine(1, 0x1010, a), SRecordLine(1, 0x1000, b)},
       0,
       "",
       true,
       2,
       kBelow},
      {"overlap refuses the file",
       {SRecordLine(1, 0x1000, a), SRecordLine(1, 0x1008, b)},
       0,
       "",
       true,
       2,
       kBelow},
      {"gap of 65535 is filled",
       {SRecordLine(3, 0x10000, a), SRecordLine(3, 0x10010 + 65535, c)},
       2,
       Image({a, Fill(65535), c})},
      {"gap of 65536 refuses the file",
       {SRecordLine(3, 0x10000, a), SRecordLine(3, 0x20010, c)},
       0,
       "",
       true,
       2,
       kAbove},
      {"far below after a high record refuses the file",
       {SRecordLine(3, 0xFFFFFFF0, a), SRecordLine(3, 0, c)},
       0,
       "",
       true,
       2,
       kBelow},
      {"empty data record counts",
       {SRecordLine(1, 0x10, {}), SRecordLine(1, 0x12, c)},
       2,
       Image({Fill(2), c})},
      {"last line without a line end",
       {SRecordLine(1, 0, a), SRecordLine(1, 16, b)},
       2,
       Image({a, b}),
       false},
  };
  qmxtest::TempDir dir;
  for (const ConvertCase& k : cases) {
    std::string text;
    for (std::size_t i = 0; i < k.lines.size(); ++i) {
      text += k.lines[i];
      // Lines end in CR LF, so the conversion must cope with the CR as well. The last line goes
      // without an end when the row asks for that.
      if (k.finalNewline || i + 1 < k.lines.size()) text += "\r\n";
    }
    qmxtest::WriteWholeFile(dir.File("in.s19"), text);
    std::FILE* in = std::fopen(dir.File("in.s19").c_str(), "r");
    std::FILE* out = std::fopen(dir.File("out.bin").c_str(), "wb");
    ASSERT_TRUE(in && out);
    bool writeFailed = true;
    qmx::SRecordDamage damage{99, "x"};
    EXPECT_EQ(qmx::ConvertSRecordStream(in, out, &writeFailed, &damage), k.records) << k.what;
    EXPECT_FALSE(writeFailed) << k.what;
    EXPECT_EQ(damage.line, k.damagedLine) << k.what;
    EXPECT_STREQ(damage.problem, k.problem) << k.what;
    std::fclose(in);
    // Closing flushes the image, which is read back below.
    std::fclose(out);
    if (k.damagedLine != 0) continue;  // what was written is not an image
    std::string image = qmxtest::ReadWholeFile(dir.File("out.bin"));
    // The size is compared on its own and the content through a bool, because a mismatch in the
    // 65559-byte image would otherwise be printed in full.
    EXPECT_EQ(image.size(), k.image.size()) << k.what;
    EXPECT_TRUE(image == k.image) << k.what;
  }
}

TEST(SRecordConvert, WriteFailureIsReported) {
  qmxtest::TempDir dir;
  qmxtest::WriteWholeFile(dir.File("in.s19"), SRecordLine(1, 0, Bytes(16)) + "\n" +
                                                  SRecordLine(1, 16, Bytes(16)) + "\n");
  std::FILE* in = std::fopen(dir.File("in.s19").c_str(), "r");
  // On Linux this device opens normally and fails writes as a full disk does.
  std::FILE* out = std::fopen("/dev/full", "wb");
  ASSERT_TRUE(in && out);
  // Without buffering the write itself fails. Otherwise the 32 bytes would fit into the stdio
  // buffer and the error might not appear before a flush or fclose.
  std::setvbuf(out, nullptr, _IONBF, 0);
  bool writeFailed = false;
  EXPECT_EQ(qmx::ConvertSRecordStream(in, out, &writeFailed), 0u);
  EXPECT_TRUE(writeFailed);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
