// Host threads calling the exports while the worker runs a job: every
// exchange still completes whole, and (under ThreadSanitizer) no word is
// shared without an atomic or its lock.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition_fixture.h"

namespace {

using namespace acqtest;

constexpr int kRunMs = 1500;

// Runs each body in a thread of its own, over and over, for kRunMs.
void RunTogether(const std::vector<std::function<void()>>& bodies) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&stop, &body] {
      while (!stop.load()) body();
    });
  }
  SleepMs(kRunMs);  // measures a period: the threads race for kRunMs
  stop = true;
  for (auto& thread : threads) thread.join();
}

class Concurrency : public AcquisitionTest {};

TEST_F(Concurrency, ForegroundReadsAndListEditsWhileSupervisionPolls) {
  OpenSimulator();
  ASSERT_EQ(QMX_ReadSupervisionData("0x1104|0x1107"), 1);
  ASSERT_EQ(QMX_StartSupervisionCommunication(), 1);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4104, 3000));

  std::atomic<int> reads{0}, wrongReads{0}, statusCalls{0}, edits{0};
  RunTogether({
      [&] {
        char text[64];
        std::uint16_t type = 0;
        if (QMX_ReadValue(0x1104, &type, text) == 1 && std::string(text) == "300") {
          ++reads;
        } else {
          ++wrongReads;
        }
      },
      [&] {
        char text[64];
        std::uint16_t type = 0;
        QMX_GetVarValue(0x1107, &type, text);
        std::uint16_t link = 0, transmit = 0, receive = 0, state = 0, progress = 0;
        QMX_GetCommStatus(&link, &transmit, &receive);
        QMX_GetTransferStatus(&state, &progress);
        QMX_GetDirtyFlag();
        QMX_ResetDirtyFlag();
        char line[1024];
        while (QMX_GetLogData(line) == 1) {
        }
        ++statusCalls;
        SleepMs(2);
      },
      [&] {
        QMX_AddToSupervisionCommunication("0x1000");
        SleepMs(20);
        QMX_DeleteFromSupervisionCommunication("0x1000", 0);
        SleepMs(20);
        ++edits;
      },
  });
  // Reads compete with the polls for the line; some must get through whole,
  // and none may come back wrong.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_GT(statusCalls.load(), 10);
  EXPECT_GT(edits.load(), 5);
  EXPECT_EQ(JobState(), qmx::kJobSupervision);
  // Polling went on throughout.
  const std::size_t before = sim.Requests(0x4104).size();
  EXPECT_TRUE(sim.WaitForRequests(before + 2, 0x4104, 3000));
}

TEST_F(Concurrency, DataSetDrainedAndStatusReadWhileTheWorkerAcquires) {
  OpenSimulator();
  sim.SetVariable(Float32Variable(0x2001, 1.5f));
  sim.SetVariable(Float32Variable(0x2002, 2.5f));
  ASSERT_EQ(QMX_ReadDataSet("0x2001|0x2002", 4096), 1);
  ASSERT_TRUE(sim.WaitForRequests(2, 0x4104, 3000));

  std::atomic<int> records{0}, wrongRecords{0};
  RunTogether({
      [&] {
        float values[8];
        while (QMX_GetDataSet(values) == 1) {
          if (values[0] == 1.5f && values[1] == 2.5f) {
            ++records;
          } else {
            ++wrongRecords;
          }
        }
        SleepMs(2);
      },
      [&] {
        std::uint16_t link = 0, transmit = 0, receive = 0, state = 0, progress = 0;
        QMX_GetCommStatus(&link, &transmit, &receive);
        QMX_GetTransferStatus(&state, &progress);
        char line[1024];
        while (QMX_GetLogData(line) == 1) {
        }
        SleepMs(2);
      },
  });
  EXPECT_EQ(wrongRecords.load(), 0);
  EXPECT_EQ(JobState(), qmx::kJobDataSet);
  // The built-in counter advances on its own; records are taken when it
  // reaches a new even value, so a few arrive within the run.
  EXPECT_GT(records.load(), 0);
}

TEST_F(Concurrency, JobsPostedAndCancelledWhileOtherThreadsRead) {
  OpenSimulator();
  std::atomic<int> posted{0}, reads{0}, wrongReads{0};
  RunTogether({
      [&] {
        // A bulk write, a delay and a data set, each cut short by the next.
        if (QMX_WriteValues("0x1104;5;300|0x1107;8;1.25") == 1) ++posted;
        SleepMs(30);
        QMX_Delay(500);
        SleepMs(30);
        if (QMX_ReadDataSet("0x1001", 4096) == 1) ++posted;
        SleepMs(30);
        QMX_AbortFileTransfer();
      },
      [&] {
        char text[64];
        std::uint16_t type = 0;
        if (QMX_ReadValue(0x1104, &type, text) == 1) {
          if (std::string(text) == "300") {
            ++reads;
          } else {
            ++wrongReads;
          }
        }
        std::uint16_t state = 0, progress = 0;
        QMX_GetTransferStatus(&state, &progress);
        float values[8];
        while (QMX_GetDataSet(values) == 1) {
        }
        SleepMs(2);
      },
  });
  EXPECT_GT(posted.load(), 1);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrongReads.load(), 0);
  // The last cancel leaves the worker idle, and it takes a new job.
  QMX_AbortFileTransfer();
  EXPECT_EQ(JobState(), qmx::kJobIdle);
  ASSERT_EQ(QMX_Delay(100), 1);
  EXPECT_TRUE(WaitFor([] { return JobState() == qmx::kJobComplete; }, 3000));
}

// A list read posted while another thread closes and reopens the port: the
// reopen stops the bulk read, and the next QMX_ReadValues fills the list
// read's fields afresh. It must not do so while the worker is still inside
// the stopped job's tick (ThreadSanitizer reports it).
TEST_F(Concurrency, ListReadsPostedWhileAnotherThreadReopensThePort) {
  OpenSimulator();
  for (std::uint16_t i = 0; i < 80; ++i) {
    const auto id = static_cast<std::uint16_t>(0x5000 + i);
    ASSERT_EQ(QMX_SetVarValue(id, 8, "0", 0), 1);
    sim.SetVariable(Float32Variable(id, 0.5f * i));
  }
  std::atomic<int> posted{0}, reopened{0};
  RunTogether({
      [&] {
        if (QMX_ReadValues() == 1) ++posted;
        SleepMs(1);
      },
      [&] {
        if (posted.load() == 0) return;
        QMX_Close();
        if (QMX_Open("COM1:115200,E,8,1") == 1) ++reopened;
        SleepMs(3);
      },
  });
  EXPECT_GT(posted.load(), 5);
  EXPECT_GT(reopened.load(), 5);
  // Afterwards a list read runs to its end.
  ASSERT_TRUE(WaitFor([] { return QMX_ReadValues() == 1; }, 3000));
  EXPECT_TRUE(WaitFor([] { return JobState() == qmx::kJobComplete; }, 5000));
}

}  // namespace
