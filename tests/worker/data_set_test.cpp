// Data-set acquisition: the data set's definition and probe, records taken
// on a new even counter value, the ring of 16, the recording file and its
// export, the pause while the source is the file, and the per-variable mode.
// A scripted controller gives the counter sequences; the simulator the live
// values.
#include "worker/data_set.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition_fixture.h"
#include "core/state.h"
#include "platform/platform.h"
#include "records/recording.h"
#include "scripted_responder.h"
#include "worker/supervision.h"

namespace {

using namespace acqtest;
using qmxtest::Bytes;
using Record = std::vector<float>;
using Records = std::vector<Record>;

void PutLe(Bytes& out, std::uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The answer to a data set of counter 0x1000 (UInt16) and channels 0x2001
// (Float32) and 0x2002 (Int16), whose values tell the tick: tick, -tick.
Bytes ListAnswer(std::uint16_t counter, int tick) {
  Bytes frame = {0xF7, 0x41, 0x04, 0x00, 0x10, 0x00, 5, 2};
  PutLe(frame, counter, 2);
  frame.insert(frame.end(), {0x20, 0x01, 8, 4});
  PutLe(frame, std::bit_cast<std::uint32_t>(static_cast<float>(tick)), 4);
  frame.insert(frame.end(), {0x20, 0x02, 4, 2});
  PutLe(frame, static_cast<std::uint16_t>(-tick), 2);
  return qmxtest::WithCrc(frame);
}

// The answer to the probe, a list of the counter alone.
Bytes ProbeAnswer() {
  return qmxtest::WithCrc({0xF7, 0x41, 0x04, 0x00, 0x10, 0x00, 5, 2, 0x00, 0x00});
}

Records DrainRing(std::size_t channels) {
  Records records;
  float values[8];
  while (QMX_GetDataSet(values) == 1) records.emplace_back(values, values + channels);
  return records;
}

Records RecordingFile(const std::string& path, std::size_t channels) {
  const std::string bytes = qmxtest::ReadWholeFile(path);
  Records records;
  for (std::size_t at = 0; at + 4 * channels <= bytes.size(); at += 4 * channels) {
    Record record;
    for (std::size_t k = 0; k < channels; ++k) {
      record.push_back(
          qmx::DecodeRecordValue(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 4 * k));
    }
    records.push_back(record);
  }
  return records;
}

// A controller whose counter runs through a sequence, one value per list
// read (the last value repeats), with the probe answered apart.
class DataSetScriptTest : public AcquisitionTest {
 protected:
  void Start(std::vector<std::uint16_t> sequence) {
    ASSERT_TRUE(peer.ok());
    peer.SetFallback([this, sequence](const Bytes& request) -> Bytes {
      if (request.size() < 3 || request[1] != 0x41 || request[2] != 0x04) return {};
      if (request.size() == 8) return ProbeAnswer();
      const int tick = served.fetch_add(1);
      const std::size_t at =
          std::min<std::size_t>(static_cast<std::size_t>(tick), sequence.size() - 1);
      return ListAnswer(sequence[at], tick);
    });
    ASSERT_EQ(QMX_Open("COM2:115200,E,8,1"), 1);
    ASSERT_EQ(QMX_ReadDataSet("0x2001|0x2002", 0x1000), 1);
  }
  // Waits until count list reads have been answered and the one after them
  // asked for, so that the tick of the last has ended.
  bool WaitServed(int count, int timeoutMs = 5000) {
    return WaitFor([&] { return served.load() > count; }, timeoutMs);
  }

  // Waits until no list read has been served for quietMs: the worker has
  // stopped asking.
  bool WaitQuiet(int quietMs = 400, int timeoutMs = 10000) {
    int last = served.load();
    std::uint64_t lastChange = qmx::platform::MonotonicMs();
    return WaitFor(
        [&] {
          const int now = served.load();
          const std::uint64_t at = qmx::platform::MonotonicMs();
          if (now != last) {
            last = now;
            lastChange = at;
          }
          return at - lastChange >= static_cast<std::uint64_t>(quietMs);
        },
        timeoutMs);
  }

  std::atomic<int> served{0};
  qmxtest::ScriptedResponder peer{dir.path(), 2};
};

TEST_F(DataSetScriptTest, RecordsAreTakenOnANewEvenCounterValue) {
  Start({4, 4, 5, 6, 6, 8});
  float values[8];
  EXPECT_EQ(QMX_GetDataSet(values), 0) << "nothing before the first record";
  ASSERT_TRUE(WaitServed(1));
  EXPECT_EQ(DrainRing(2), (Records{{0, 0}})) << "one record, once";
  ASSERT_TRUE(WaitServed(6));
  EXPECT_EQ(DrainRing(2), (Records{{3, -3}, {5, -5}}));
  EXPECT_EQ(qmx::LastDataSetCounter(), 8u);
  SleepMs(200);  // more reads of 8 take nothing
  EXPECT_EQ(DrainRing(2), Records{});
  EXPECT_EQ(JobState(), qmx::kJobDataSet);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 0);
  // The abort closes the recording, which holds the same records.
  ASSERT_EQ(QMX_AbortFileTransfer(), 1);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 1);
  EXPECT_EQ(RecordingFile(logs.File("vantdm.dat"), 2), (Records{{0, 0}, {3, -3}, {5, -5}}));
}

TEST_F(DataSetScriptTest, SeventeenRecordsUnreadLeaveOneToRead) {
  std::vector<std::uint16_t> sequence;
  for (std::uint16_t c = 2; c <= 34; c += 2) sequence.push_back(c);
  Start(sequence);
  ASSERT_TRUE(WaitServed(18));
  EXPECT_EQ(DrainRing(2), (Records{{16, -16}}));
  // The file has all of them; the cancel also empties the ring.
  ASSERT_TRUE(WaitFor([&] { return served.load() > 20; }, 3000));
  ASSERT_EQ(QMX_AbortFileTransfer(), 1);
  EXPECT_EQ(RecordingFile(logs.File("vantdm.dat"), 2).size(), 17u);
  EXPECT_EQ(DrainRing(2), Records{});
}

TEST_F(DataSetScriptTest, FileAsSourceClosesTheRecordingEmptiesTheRingAndPauses) {
  std::vector<std::uint16_t> sequence;
  for (std::uint16_t c = 2; c < 2000; c += 2) sequence.push_back(c);
  Start(sequence);
  ASSERT_TRUE(WaitServed(4));
  ASSERT_EQ(QMX_SetDataSource(1), 1);
  // The tick under way ends, the next one sees the change: wait until no
  // read has been served for a while.
  ASSERT_TRUE(WaitQuiet());
  const int taken = served.load();
  EXPECT_EQ(DrainRing(2), Records{});
  // Closed: every record taken is in the file. A read still under way when
  // the source changed was served but takes no record, so the file holds
  // every read but perhaps the last.
  Records file = RecordingFile(logs.File("vantdm.dat"), 2);
  const int recorded = static_cast<int>(file.size());
  EXPECT_GE(recorded, taken - 1);
  ASSERT_LE(recorded, taken);
  ASSERT_GE(recorded, 4);
  for (int i = 0; i < recorded; ++i) EXPECT_EQ(file[i], (Record{float(i), float(-i)})) << i;
  SleepMs(300);
  EXPECT_EQ(served.load(), taken) << "no reads while paused";
  EXPECT_EQ(JobState(), qmx::kJobDataSet);
  // The host reads the recording back.
  EXPECT_EQ(QMX_SetDataFilePage(-1, 2, 2), recorded);  // the records in the file
  EXPECT_EQ(QMX_SetDataFilePage(1, 0, 0), 1);
  float values[8] = {};
  ASSERT_EQ(QMX_ReadDataFilePage(values), 2);
  EXPECT_EQ(Record(values, values + 2), (Record{1, -1}));
  // Back to the controller: records again, appended after the first ones.
  ASSERT_EQ(QMX_SetDataSource(0), 1);
  ASSERT_TRUE(WaitFor([&] { return served.load() > taken + 2; }, 3000));
  Records resumed = DrainRing(2);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front(), (Record{float(taken), float(-taken)}));
  ASSERT_EQ(QMX_AbortFileTransfer(), 1);
  file = RecordingFile(logs.File("vantdm.dat"), 2);
  ASSERT_GT(file.size(), static_cast<std::size_t>(recorded));
  EXPECT_EQ(file[recorded], (Record{float(taken), float(-taken)}));
}

// ---- against the simulator --------------------------------------------------

class DataSetSimTest : public AcquisitionTest {};

TEST_F(DataSetSimTest, DefinesItsItemsAndProbesTheCounter) {
  OpenSimulator();
  qmxsim::Variable channel = Float32Variable(0x2001, 1.5f);
  sim.SetVariable(channel);
  sim.SetVariable(Float32Variable(0x2002, 2.5f));
  ASSERT_EQ(QMX_ReadDataSet("0x2001|0x2002", 4096), 1);
  EXPECT_EQ(qmx::DataSetJob().itemCount.load(), 3u);
  EXPECT_EQ(qmx::ChannelCount().load(), 2u);
  EXPECT_EQ(qmx::MultiReadSupported().load(), 1);
  EXPECT_EQ(JobState(), qmx::kJobDataSet);
  EXPECT_EQ(qmx::Settings().enableLog.load(), 0);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4104, 3000));
  auto frames = sim.Requests(0x4104);
  EXPECT_EQ(frames[0], qmxtest::WithCrc({0xF7, 0x41, 0x04, 0x00, 0x10, 0x00}));
  EXPECT_EQ(RequestIds(frames[1]), (std::vector<std::uint16_t>{0x1000, 0x2001, 0x2002}));
}

TEST_F(DataSetSimTest, TooManyChannelsOrTooLongATextIsRefusedAndChangesNothing) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadDataSet("0x1001", 0x1000), 1);
  ASSERT_TRUE(sim.WaitForRequests(3, 0x4104, 3000));
  ASSERT_EQ(QMX_SetIniVar("Enable Log", "1"), 1);
  struct Case {
    std::string list;
    std::int32_t counter;
  };
  const Case cases[] = {
      {"1|2|3|4|5|6|7|8|9", 7},       // nine channels
      {std::string(47, '1'), 4096},   // "4096|" and 47 characters: 52
      {"1|2|3|4|5|6|7|8|", 4096},     // nine items after the counter, the last empty
      {std::string(50, '2'), -1234},  // 56 characters
  };
  for (const Case& c : cases) {
    sim.ClearFrameLog();
    EXPECT_EQ(QMX_ReadDataSet(c.list.c_str(), c.counter), 0) << c.list;
    EXPECT_EQ(qmx::DataSetJob().itemCount.load(), 2u);
    EXPECT_EQ(qmx::ChannelCount().load(), 1u);
    EXPECT_EQ(qmx::Settings().enableLog.load(), 1);
    SleepMs(80);
    for (const auto& frame : sim.Requests(0x4104)) {
      EXPECT_EQ(RequestIds(frame), (std::vector<std::uint16_t>{0x1000, 0x1001})) << "no probe";
    }
  }
  // The longest accepted: 51 characters, and eight channels.
  EXPECT_EQ(QMX_ReadDataSet(std::string(46, '1').c_str(), 4096), 1);
  EXPECT_EQ(QMX_ReadDataSet("1|2|3|4|5|6|7|8", 4096), 1);
  EXPECT_EQ(qmx::ChannelCount().load(), 8u);
}

TEST_F(DataSetSimTest, PerVariableModeRecordsTheCounterAndTheFirstChannel) {
  OpenSimulator();
  RefuseListReads();
  // Counter 0x1104 (UInt16 300), channels 0x1107 (Float32 1.25), 0x1103 (Int16 -300).
  ASSERT_EQ(QMX_ReadDataSet("0x1107|0x1103", 0x1104), 1);
  EXPECT_EQ(qmx::MultiReadSupported().load(), 0);
  ASSERT_TRUE(sim.WaitForRequests(7, 0x4101, 3000));
  auto reads = sim.Requests(0x4101);
  const std::uint16_t order[] = {0x1104, 0x1107, 0x1103};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::uint16_t id = static_cast<std::uint16_t>((reads[i][4] << 8) | reads[i][5]);
    EXPECT_EQ(id, order[i % 3]) << i;
  }
  Records records = DrainRing(2);
  ASSERT_FALSE(records.empty());
  for (const Record& r : records) EXPECT_EQ(r, (Record{300, 1.25f}));
  sim.SetNumber(0x1104, 301);  // no counter check in this mode
  sim.SetNumber(0x1107, -2.5);
  ASSERT_TRUE(WaitFor(
      [] {
        float values[8];
        return QMX_GetDataSet(values) == 1 && values[0] == 301 && values[1] == -2.5f;
      },
      3000));
  ASSERT_EQ(QMX_AbortFileTransfer(), 1);
  EXPECT_FALSE(qmx::platform::PathExists(logs.File("vantdm.dat"))) << "no recording in this mode";
}

std::vector<std::string> DataRows(const std::string& exported) {
  std::vector<std::string> rows;
  std::istringstream in(exported);
  std::string line;
  bool data = false;
  bool header = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("[Data]", 0) == 0) {
      data = header = true;
      continue;
    }
    if (!data) continue;
    if (header) {
      header = false;  // "Index;..."
      continue;
    }
    rows.push_back(line);
  }
  return rows;
}

TEST_F(DataSetSimTest, ARecordingMadeByAcquisitionExportsToTheValuesItWasRecordedWith) {
  UseShortResponseTimeouts();
  OpenSimulator();
  // Counter 0x1000 (UInt32, one step every 100 ms); channels: a Float32 sine,
  // a Float32 random walk and an Int16 sine.
  ASSERT_EQ(QMX_ReadDataSet("0x1001|0x1002|0x1003", 0x1000), 1);
  Records taken;
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) {
    Records more = DrainRing(3);
    taken.insert(taken.end(), more.begin(), more.end());
    SleepMs(20);
  }
  sim.SetSilent(true);  // no record after this
  SleepMs(500);
  Records more = DrainRing(3);
  taken.insert(taken.end(), more.begin(), more.end());
  ASSERT_GE(taken.size(), 4u);
  ASSERT_EQ(QMX_AbortFileTransfer(), 1);
  EXPECT_EQ(RecordingFile(logs.File("vantdm.dat"), 3), taken);

  qmxtest::WriteWholeFile(logs.File("current.dds"), "Sine;%\r\nWalk;bar\nWave;mm\n");
  const std::string out = logs.File("track.txt");
  ASSERT_EQ(QMX_ExportTrackFile(out.c_str(), nullptr), static_cast<std::int32_t>(taken.size()));
  std::vector<std::string> rows = DataRows(qmxtest::ReadWholeFile(out));
  ASSERT_EQ(rows.size(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    char expected[200];
    std::snprintf(expected, sizeof expected, "%zu;%.1f;%.1f;%.1f", i, double(taken[i][0]),
                  double(taken[i][1]), double(taken[i][2]));
    EXPECT_EQ(rows[i], expected) << i;
  }
  // The Int16 channel arrives as whole numbers.
  for (const Record& r : taken) EXPECT_EQ(r[2], static_cast<float>(static_cast<int>(r[2])));
}

}  // namespace
