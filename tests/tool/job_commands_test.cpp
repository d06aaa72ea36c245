// qmx end to end: supervision, data-set recording and its export, firmware
// download, and the demo tour.
#include <fstream>
#include <sstream>

#include "cli_fixture.h"

namespace qmxtest {
namespace {

using nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// 16-byte S1 records from 0x2000 with the given data bytes.
std::string SRecords(const std::vector<unsigned char>& image) {
  std::string text = "S0030000FC\n";
  for (std::size_t offset = 0; offset < image.size(); offset += 16) {
    std::size_t n = std::min<std::size_t>(16, image.size() - offset);
    unsigned address = 0x2000 + static_cast<unsigned>(offset);
    unsigned sum = static_cast<unsigned>(n + 3) + (address >> 8) + (address & 0xFF);
    char head[16];
    std::snprintf(head, sizeof head, "S1%02X%04X", static_cast<unsigned>(n + 3), address);
    text += head;
    for (std::size_t i = 0; i < n; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02X", image[offset + i]);
      text += byte;
      sum += image[offset + i];
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02X\n", ~sum & 0xFF);
    text += tail;
  }
  return text + "S9030000FC\n";
}

TEST_F(QmxCli, WatchFollowsChangesAndOncePrintsASnapshot) {
  QmxResult watch = Qmx({"--json", "watch", "0x1000", "0x1104", "--seconds", "1.5"});
  ASSERT_EQ(watch.exitCode, 0) << Describe(watch);
  json doc = LastJson(watch);
  // The counter moves every 100 ms; polls come about twice a second.
  EXPECT_GE(doc["updates"].get<int>(), 2) << watch.out;
  EXPECT_EQ(doc["snapshot"]["values"][1]["value"], 300);
  EXPECT_EQ(doc["snapshot"]["linkText"], "up");

  QmxResult once = Qmx({"watch", "0x1104", "--once"});
  ASSERT_EQ(once.exitCode, 0) << Describe(once);
  EXPECT_NE(once.out.find("link up"), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("0x1104  UInt16   300"), std::string::npos) << once.out;

  QmxResult unknown = Qmx({"watch", "0x9999", "--once"});
  EXPECT_EQ(unknown.exitCode, 1) << Describe(unknown);
}

TEST_F(QmxCli, RecordThenExportTheTrack) {
  QmxResult record = Qmx({"--json", "record", "0x1000", "0x1001", "0x1002", "--seconds", "1.5"});
  ASSERT_EQ(record.exitCode, 0) << Describe(record);
  json doc = LastJson(record);
  int records = doc["records"];
  // A record at every new even counter value: one each 200 ms.
  EXPECT_GE(records, 3) << record.out;
  EXPECT_EQ(doc["recordsInFile"], records);

  WriteWholeFile(dir_.File("channels.dds"), "Sine;%;1;0\nWalk;degC;1;0\n");
  QmxResult exported =
      Qmx({"--json", "export", dir_.File("track.csv"), "--channels", dir_.File("channels.dds")});
  ASSERT_EQ(exported.exitCode, 0) << Describe(exported);
  EXPECT_EQ(LastJson(exported)["rows"], records);
  auto lines = Lines(ReadWholeFile(dir_.File("track.csv")));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(12 + records));
  EXPECT_EQ(lines[0], "[File];;;\r");
  EXPECT_EQ(lines[1], "ProgName;qmx;;\r");
  EXPECT_EQ(lines[7], "Sine;%;1;0\r");
  EXPECT_EQ(lines[11], "Index;Sine;Walk;\r");
  EXPECT_EQ(lines[12].rfind("0;", 0), 0u) << lines[12];
}

TEST_F(QmxCli, ExportWithoutARecordingFails) {
  QmxResult result = Qmx({"export", dir_.File("none.csv")});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_NE(result.err.find("no recorded track"), std::string::npos) << result.err;
}

TEST_F(QmxCli, FlashSendsTheConvertedImage) {
  std::vector<unsigned char> image;
  for (int i = 0; i < 600; ++i) image.push_back(static_cast<unsigned char>(i * 7));
  // Not in the library's temp folder, which receives the copy.
  TempDir source;
  const std::string firmware = source.File("fw.s19");
  WriteWholeFile(firmware, SRecords(image));
  QmxResult flash = Qmx({"--json", "flash", firmware, "--select", "0"});
  ASSERT_EQ(flash.exitCode, 0) << Describe(flash);
  json doc = LastJson(flash);
  EXPECT_EQ(doc["converted"], 38);  // 600 bytes in 16-byte records
  EXPECT_EQ(doc["received"]["bytes"], 600);
  EXPECT_EQ(doc["received"]["fileId"], 1);
  EXPECT_EQ(doc["received"]["complete"], true);

  // Selection 3 wants a .bin file: a wrong extension is a usage error.
  QmxResult refused = Qmx({"flash", firmware, "--select", "3"});
  EXPECT_EQ(refused.exitCode, 2) << Describe(refused);
  EXPECT_NE(refused.err.find("refused " + firmware + ": extension"), std::string::npos)
      << refused.err;
}

// On a terminal the flash bar shows bytes (of the converted image), and every
// redraw clears the line first, so no earlier text is left behind.
TEST_F(QmxCli, FlashBarShowsBytesAndClearsItsLine) {
  std::vector<unsigned char> image(6000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
  TempDir source;
  const std::string firmware = source.File("fw.s19");
  WriteWholeFile(firmware, SRecords(image));
  std::vector<std::string> args = Globals();
  for (const char* arg : {"flash", "--select", "0"}) args.push_back(arg);
  args.insert(args.end() - 2, firmware);
  QmxResult flash = RunQmxOnTerminal(args);
  ASSERT_EQ(flash.exitCode, 0) << Describe(flash);
  EXPECT_NE(flash.err.find("/5.9 KiB"), std::string::npos) << flash.err;
  EXPECT_NE(flash.err.find(": done"), std::string::npos) << flash.err;
  for (std::size_t at = flash.err.find('\r'); at != std::string::npos;
       at = flash.err.find('\r', at + 1)) {
    // A terminal turns "\n" into "\r\n": only a bare "\r" is a redraw.
    if (at + 1 < flash.err.size() && flash.err[at + 1] == '\n') continue;
    EXPECT_EQ(flash.err.compare(at + 1, 3, "\033[K"), 0) << flash.err.substr(at, 40);
  }
}

// One run of the whole tour (it takes seconds): every step in its order
// succeeds, and the exit status says so.
TEST_F(QmxCli, DemoRunsEveryStep) {
  QmxResult demo = Qmx({"--json", "demo"});
  ASSERT_EQ(demo.exitCode, 0) << Describe(demo);
  json doc = LastJson(demo);
  ASSERT_TRUE(doc.is_object()) << Describe(demo);
  const std::vector<std::string> order = {"scan",  "identify",  "clock",    "read",
                                          "write", "bulk read", "evaluate", "alarms",
                                          "watch", "record",    "export",   "flash"};
  ASSERT_EQ(doc["steps"].size(), order.size()) << doc.dump();
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(doc["steps"][i]["step"], order[i]);
    EXPECT_EQ(doc["steps"][i]["outcome"], "ok") << doc["steps"][i].dump();
  }
  EXPECT_EQ(doc["passed"], 12);
  EXPECT_EQ(doc["failed"], 0);
  EXPECT_EQ(doc["notAvailable"], 0);
}

}  // namespace
}  // namespace qmxtest
