// The file transfer job and QMX_DownloadFirmware against the simulator: what
// arrives, the frames that carry it, progress, busy answers, cancelling and
// the copy in the temp directory.
#include "worker/file_transfer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "job_watch.h"
#include "qmxlib.h"
#include "simulator.h"
#include "srecord_text.h"
#include "test_dirs.h"

namespace {

using qmxsim::Bytes;
using qmxtest::JobSample;

// Sub-codes found at byte 4 of a tunnel frame, whose byte 1 is 0x6E.
constexpr std::uint8_t kTunnelOpen = 0x42;
constexpr std::uint8_t kTunnelBlock = 0x43;
constexpr std::uint8_t kTunnelClose = 0x44;

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
// (1792 + 1) & 0xFF = 1. A block stored at the wrong offset therefore shows up in the comparison
// of the contents.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Reads four bytes, high byte first. The frame must hold at least at + 4 bytes, as nothing is
// checked here. Widening before the shift keeps a byte of 0x80 or more out of the sign bit of an
// int.
std::uint32_t Be32(const Bytes& frame, std::size_t at) {
  return (std::uint32_t{frame[at]} << 24) | (std::uint32_t{frame[at + 1]} << 16) |
         (std::uint32_t{frame[at + 2]} << 8) | frame[at + 3];
}

// A directory that cannot be opened gives an empty list too, so the checks for "no copy left"
// presume that the temp directory exists.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// State 1 is the end these tests expect with progress 100, state 2 the end with an error. Both are
// short-lived; FollowJob waits for state 0 after them.
bool Terminal(const JobSample& s) {
  return s.state == 1 || s.state == 2;
}

class TransferTest : public ::testing::Test {
 protected:
  // The settings and the simulator come before QMX_Open, which needs a device to answer on COM3.
  // The timeouts are short to keep failing cases quick, but must stay above the 60 ms that
  // SlowBlocks adds to an answer. If an ASSERT fails here, the test body is skipped and TearDown
  // still runs.
  void SetUp() override {
    QMX_SetIniVar("Log Directory", logs.path().c_str());
    QMX_SetIniVar("Temp Directory", temp.path().c_str());
    QMX_SetIniVar("Max Response Timeout", "200");
    QMX_SetIniVar("Long Response Timeout", "300");
    QMX_SetIniVar("Poll Period", "60000");  // no ping between the frames
    QMX_SetIniVar("Boot Delay", "300");
    ASSERT_TRUE(sim.Start(com.path(), 3)) << sim.Error();
    ASSERT_EQ(QMX_Open("COM3:115200,E,8,1"), 1);
  }
  // Runs before the members are destroyed, so the library is shut down while the simulator and the
  // directories still exist.
  void TearDown() override { QMX_Terminate(); }

  // The source lies outside the temp directory, so whatever is found in temp was put there by the
  // library.
  std::string Source(const std::string& name, const std::string& content) {
    const std::string path = source.File(name);
    qmxtest::WriteWholeFile(path, content);
    return path;
  }
  // Follows the job until it ends and the worker is idle again.
  std::vector<JobSample> FollowJob(int pollMs = 1) {
    std::vector<JobSample> seen = qmxtest::RecordJob(Terminal, 30000, pollMs);
    // EXPECT rather than ASSERT, since ASSERT can be used in void functions alone. The emptiness
    // test comes first because back() needs an element.
    EXPECT_TRUE(!seen.empty() && Terminal(seen.back()));
    EXPECT_TRUE(qmxtest::WaitForJobState(0, 5000));
    return seen;
  }
  // Progress values seen from the first block to the end, without repeats.
  static std::vector<int> BlockProgress(const std::vector<JobSample>& seen) {
    std::vector<int> values;
    // The two filters leave states 1, 6 and 7, the last two just from the moment progress leaves
    // 0. An error end (state 2) adds nothing. Samples of 48, 48, 96, 100, 100 become 48, 96, 100.
    for (const JobSample& s : seen) {
      if (s.state >= 5 && s.state <= 7 && s.progress == 0) continue;
      if (s.state == 0 || s.state > 7 || (s.state < 6 && s.state != 1)) continue;
      if (values.empty() || values.back() != s.progress) values.push_back(s.progress);
    }
    return values;
  }
  // Slows each block's answer so that every progress step can be seen.
  void SlowBlocks(int requestCode, int functionCode = -1) {
    qmxsim::FaultRule rule;
    rule.action = qmxsim::FaultRule::Action::Delay;
    // Direct blocks are picked by request code 0x4802; tunnel frames are picked by function code
    // 0x6E, with -1 given as the request code.
    rule.requestCode = requestCode;
    rule.functionCode = functionCode;
    rule.delayMs = 60;
    sim.AddFault(rule);
  }
  std::vector<Bytes> TunnelFrames() const {
    std::vector<Bytes> frames;
    for (const Bytes& f : sim.Requests()) {
      // The size test covers bytes 1 and 4. Callers that read further, such as the name from byte
      // 12 on, rely on the frame being an open or block frame.
      if (f.size() > 4 && f[1] == 0x6E) frames.push_back(f);
    }
    return frames;
  }

  qmxtest::ComDir com;
  qmxtest::TempDir logs;
  qmxtest::TempDir temp;
  qmxtest::TempDir source;
  // Declared last and so destroyed first, before the directory objects it was started with.
  qmxsim::Simulator sim;
};

// 500 bytes go out as 242 + 242 + 16. Progress is rounded down: 242 of 500 is 48.4 and shows as
// 48, 484 of 500 is 96.8 and shows as 96.
TEST_F(TransferTest, DirectTransferOf500Bytes) {
  const std::string content = Pattern(500);
  SlowBlocks(0x4802);
  ASSERT_EQ(QMX_DownloadFirmware(Source("image.bin", content).c_str(), 0, "", "", 3), 1);
  const std::vector<JobSample> seen = FollowJob();
  EXPECT_EQ(seen.back(), (JobSample{1, 100}));
  EXPECT_EQ(BlockProgress(seen), (std::vector<int>{48, 96, 100}));

  // Layout of a block request as checked below: file id in bytes 4 and 5, the more-to-come flag in
  // byte 6, the offset in bytes 7 to 10 and the data length in byte 11.
  const std::vector<Bytes> blocks = sim.Requests(0x4802);
  ASSERT_EQ(blocks.size(), 3u);
  const std::uint32_t offsets[] = {0, 242, 484};
  const std::uint8_t lengths[] = {242, 242, 16};
  const std::uint8_t more[] = {0xFF, 0xFF, 0x00};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((blocks[i][4] << 8) | blocks[i][5], 15);  // FileId
    EXPECT_EQ(blocks[i][6], more[i]);
    EXPECT_EQ(Be32(blocks[i], 7), offsets[i]);
    EXPECT_EQ(blocks[i][11], lengths[i]);
  }
  // Open, readiness poll, blocks, end.
  std::vector<int> controls;
  // Byte 6 tells the control requests apart: 2 is the readiness poll, 0 appears in both the
  // opening and the ending request.
  for (const Bytes& f : sim.Requests(0x4804)) controls.push_back(f[6]);
  EXPECT_EQ(controls, (std::vector<int>{0, 2, 0}));

  const auto files = sim.ReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].complete);
  EXPECT_EQ(files[0].fileId, 15);
  EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), content);
  EXPECT_TRUE(DirectoryEntries(temp.path()).empty());
}

// 484 is exactly 2 * 242. The flag must turn to 0x00 on the second, full block; no empty third
// block may follow to mark the end.
TEST_F(TransferTest, DirectTransferEndingOnABlockBoundary) {
  const std::string content = Pattern(484);
  ASSERT_EQ(QMX_DownloadFirmware(Source("image.bin", content).c_str(), 0, "", "", 3), 1);
  EXPECT_EQ(FollowJob().back(), (JobSample{1, 100}));
  const std::vector<Bytes> blocks = sim.Requests(0x4802);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0][6], 0xFF);
  EXPECT_EQ(blocks[1][6], 0x00);
  EXPECT_EQ(blocks[1][11], 242);
  const auto files = sim.ReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].complete);
  EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), content);
}

// Through the tunnel a block holds 128 bytes, so 500 splits into 3 * 128 + 116. The progress steps
// are 25.6, 51.2 and 76.8 rounded down, then 100.
TEST_F(TransferTest, TunnelledTransferOf500Bytes) {
  const std::string content = Pattern(500);
  SlowBlocks(-1, 0x6E);
  // Selection 4: a raw image through the tunnel, FileId 2.
  ASSERT_EQ(QMX_DownloadFirmware(Source("unit.bin", content).c_str(), 0, "", "", 4), 1);
  const std::vector<JobSample> seen = FollowJob();
  EXPECT_EQ(seen.back(), (JobSample{1, 100}));
  EXPECT_EQ(BlockProgress(seen), (std::vector<int>{25, 51, 76, 100}));

  const std::vector<Bytes> frames = TunnelFrames();
  // One open, four blocks and one close.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0][4], kTunnelOpen);
  // The open frame carries the file id in byte 7, the total size in bytes 8 to 11 and the file
  // name from byte 12, closed by a NUL that the string constructor below depends on.
  EXPECT_EQ(frames[0][7], 2);
  EXPECT_EQ(Be32(frames[0], 8), 500u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&frames[0][12])), "unit.bin");
  // Block numbers start at 1, and the last one has its high bit set: block 4 is sent as 0x80 | 4 =
  // 0x84.
  const int numbers[] = {1, 2, 3, 0x84};
  const int lengths[] = {128, 128, 128, 116};
  for (int i = 0; i < 4; ++i) {
    const Bytes& block = frames[1 + i];
    EXPECT_EQ(block[4], kTunnelBlock);
    EXPECT_EQ(block[7], numbers[i]);
    // The length in bytes 5 and 6 also counts the block number byte, so a full block says 129 and
    // the last one 117.
    EXPECT_EQ((block[5] << 8 | block[6]) - 1, lengths[i]);
  }
  EXPECT_EQ(frames[5][4], kTunnelClose);
  EXPECT_EQ(sim.RequestCount(0x4802) + sim.RequestCount(0x4804), 0u);

  const auto files = sim.ReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].tunnelled);
  EXPECT_TRUE(files[0].complete);
  EXPECT_EQ(files[0].name, "unit.bin");
  EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), content);
  EXPECT_TRUE(DirectoryEntries(temp.path()).empty());
}

TEST_F(TransferTest, BootFileSwitchesTheUnitToBootModeFirst) {
  // Selection 1: FileId 17 through the tunnel, from an S-record file.
  const std::string image = Pattern(300);
  sim.SetTunnelBootMs(100);  // shorter than "Boot Delay"
  // For an S-record file the call returns the number of data records, here 10 for the 300 bytes,
  // where a raw image returns 1.
  ASSERT_EQ(QMX_DownloadFirmware(Source("boot.s19", qmxtest::SRecordFileFor(image)).c_str(), 0, "",
                                 "", 1),
            10);
  EXPECT_EQ(FollowJob().back(), (JobSample{1, 100}));
  const std::vector<Bytes> frames = TunnelFrames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), 18u);
  EXPECT_EQ(frames[0][4], 0x10);  // the fixed register write
  EXPECT_EQ(frames[1][4], kTunnelOpen);
  EXPECT_EQ(frames[1][7], 17);
  EXPECT_TRUE(sim.TunnelUnitInBootMode());
  // The open request waited for "Boot Delay" after the register write.
  std::vector<std::int64_t> times;
  for (const auto& record : sim.FrameLog()) {
    if (record.kind == qmxsim::FrameRecord::Kind::Rx && record.bytes.size() > 4 &&
        record.bytes[1] == 0x6E) {
      times.push_back(record.timeUs);
    }
  }
  ASSERT_GE(times.size(), 2u);
  // The log is in microseconds. The first entry is the register write and the second the open
  // request, so their distance must cover the whole 300 ms, although the simulated unit is ready
  // after 100.
  EXPECT_GE(times[1] - times[0], 300 * 1000);
  const auto files = sim.ReceivedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileId, 17);
  // The unit receives the converted binary image, not the S-record text.
  EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), image);
}

TEST_F(TransferTest, ReadinessPollRepeatsWhileBusy) {
  // The polls are 2000 ms apart; shortened here, the order and the spacing
  // of the polls are what is checked.
  EXPECT_EQ(qmx::ReadinessPauseMs(), 2000u);
  constexpr std::uint32_t kPauseMs = 200;
  qmx::SetReadinessPauseForTests(kPauseMs);
  // Three busy answers, hence four polls: three refused and a fourth that lets the block go out.
  sim.SetFileBusy(3, 6);
  ASSERT_EQ(QMX_DownloadFirmware(Source("image.bin", Pattern(100)).c_str(), 0, "", "", 3), 1);
  EXPECT_EQ(FollowJob(20).back(), (JobSample{1, 100}));
  std::vector<std::int64_t> polls;
  for (const auto& record : sim.FrameLog()) {
    // Picks the polls out of the 0x4804 requests; the opening and ending requests have 0 in byte 6
    // and would spoil the spacing.
    if (record.kind == qmxsim::FrameRecord::Kind::Rx && record.bytes.size() == 9 &&
        record.bytes[1] == 0x48 && record.bytes[2] == 0x04 && record.bytes[6] == 2) {
      polls.push_back(record.timeUs);
    }
  }
  ASSERT_EQ(polls.size(), 4u);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    // 200 * 950 is 190000 microseconds, 95 percent of the pause, which leaves room for timing
    // jitter at the receiving end.
    EXPECT_GE(polls[i] - polls[i - 1], kPauseMs * 950);  // microseconds
  }
  // 100 bytes fit into one block, and no block was sent while the unit was busy or sent twice.
  EXPECT_EQ(sim.RequestCount(0x4802), 1u);
}

TEST_F(TransferTest, BusyPollsAreJudgedByTheirOwnStatusWhileTheHostExchanges) {
  // The host reads (status 0) and takes the last error (clearing it) all the
  // while; the readiness polls still see their own busy answers.
  qmxsim::Variable variable;
  variable.id = 0x7001;
  variable.type = 5;
  sim.SetVariable(variable);
  ASSERT_TRUE(sim.SetNumber(0x7001, 12));
  qmx::SetReadinessPauseForTests(300);  // the busy polls need not be 2 s apart here
  sim.SetFileBusy(2, 6);
  ASSERT_EQ(QMX_DownloadFirmware(Source("image.bin", Pattern(100)).c_str(), 0, "", "", 3), 1);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // From here to host.join() nothing may leave the function early, because destroying a thread
  // that is still joinable terminates the program. FollowJob reports through EXPECT and so always
  // comes back to set done.
  std::thread host([&] {
    while (!done) {
      char text[32];
      if (QMX_ReadValue(0x7001, nullptr, text) == 1) ++reads;
      std::uint16_t status = 0;
      QMX_GetLastError(&status);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::vector<JobSample> seen = FollowJob(20);
  done = true;
  host.join();
  EXPECT_EQ(seen.back(), (JobSample{1, 100}));
  // Two busy answers at 300 ms apart keep the job waiting for about 600 ms, while the host pauses
  // 2 ms per round. More than ten good reads show that the two really overlapped.
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(sim.RequestCount(0x4802), 1u);
}

TEST_F(TransferTest, ShortFileDelayGivesUpOnTheFirstBusyAnswer) {
  // Set after the port was opened and still expected to count for the next job. The one busy
  // answer then ends the job in state 2, after a single poll and before any block.
  QMX_SetIniVar("File Delay", "3999");
  sim.SetFileBusy(1, 4);
  ASSERT_EQ(QMX_DownloadFirmware(Source("image.bin", Pattern(100)).c_str(), 0, "", "", 3), 1);
  EXPECT_EQ(FollowJob().back().state, 2);
  std::size_t polls = 0;
  for (const Bytes& f : sim.Requests(0x4804)) polls += f[6] == 2;
  EXPECT_EQ(polls, 1u);
  EXPECT_EQ(sim.RequestCount(0x4802), 0u);
  EXPECT_TRUE(DirectoryEntries(temp.path()).empty());
}

TEST_F(TransferTest, MissingOrEmptyFileEndsWithError) {
  const std::string empty = Source("empty.bin", "");
  ASSERT_EQ(QMX_DownloadFirmware(empty.c_str(), 0, "", "", 3), 1);
  // An empty raw file passes the call, which returns 1; the job itself then fails, at progress 0
  // and before a single request reaches the unit.
  EXPECT_EQ(FollowJob().back(), (JobSample{2, 0}));
  // A missing file is refused before anything is posted.
  EXPECT_EQ(QMX_DownloadFirmware(source.File("gone.bin").c_str(), 0, "", "", 3), 0);
  EXPECT_EQ(qmxtest::CurrentJob().state, 0);
  EXPECT_EQ(sim.RequestCount(0x4804) + sim.RequestCount(0x4802), 0u);
  EXPECT_TRUE(DirectoryEntries(temp.path()).empty());
}

TEST_F(TransferTest, AbortDuringTheBlocksLeavesNoCopy) {
  SlowBlocks(0x4802);
  // Forty blocks at 60 ms or more each take over two seconds, so the job is still busy when the
  // third block has been seen.
  ASSERT_EQ(QMX_DownloadFirmware(Source("big.bin", Pattern(242 * 40)).c_str(), 0, "", "", 3), 1);
  ASSERT_TRUE(sim.WaitForRequests(3, 0x4802, 5000));
  EXPECT_EQ(QMX_AbortFileTransfer(), 1);
  // The state is idle as soon as the abort returns, although the worker may still be finishing a
  // block. The count is taken after that, and 600 ms is time enough for several more blocks if the
  // job were still running.
  EXPECT_EQ(qmxtest::CurrentJob().state, 0);
  const std::size_t atAbort = sim.RequestCount(0x4802);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(sim.RequestCount(0x4802), atAbort + 1);  // at most the block under way
  EXPECT_EQ(qmxtest::CurrentJob().state, 0);
  // The worker's next idle tick closes the file and deletes the copy.
  for (int i = 0; i < 100 && !DirectoryEntries(temp.path()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(DirectoryEntries(temp.path()).empty());
}

TEST_F(TransferTest, ReplacedTransferLeavesNoCopy) {
  SlowBlocks(0x4802);
  ASSERT_EQ(QMX_DownloadFirmware(Source("first.bin", Pattern(242 * 40)).c_str(), 0, "", "", 3), 1);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4802, 5000));
  const std::string second = Pattern(300);
  // No abort comes first: a new download takes the place of the running one, and the copy of
  // first.bin must disappear along with that of second.bin.
  ASSERT_EQ(QMX_DownloadFirmware(Source("second.bin", second).c_str(), 0, "", "", 3), 1);
  EXPECT_EQ(FollowJob().back(), (JobSample{1, 100}));
  const auto files = sim.ReceivedFiles();
  ASSERT_FALSE(files.empty());
  // The last file is compared because the interrupted first one may also be on the simulator's
  // list.
  EXPECT_EQ(std::string(files.back().data.begin(), files.back().data.end()), second);
  EXPECT_TRUE(DirectoryEntries(temp.path()).empty());
}

TEST_F(TransferTest, RefusedDownloadStillCancelsTheRunningJob) {
  ASSERT_EQ(QMX_Delay(10000), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(16, 2000));
  // Refused because selection 3 takes a .bin file. The running delay job is cancelled even so: a
  // return of 0 does not mean that the call left the job record alone.
  EXPECT_EQ(QMX_DownloadFirmware(Source("image.s19", "x").c_str(), 0, "", "", 3), 0);
  EXPECT_EQ(qmxtest::CurrentJob().state, 0);
}

}  // namespace
