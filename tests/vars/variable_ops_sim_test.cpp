// Variable reads and writes, the bulk jobs and device functions against the
// simulator: what goes over the wire, what the table holds afterwards, and
// how the jobs end.
#include <chrono>
#include <thread>

#include "variable_ops_fixture.h"
#include "vars/var_table.h"
#include "worker/bulk_jobs.h"

namespace {

using namespace varops;
using qmxsim::FaultRule;

// The status of the last failed exchange. A refusal by the device appears as 0x8000 plus its
// exception code, for example 0x8002 for an unknown identifier and 0x8003 for a wrong type.
std::uint16_t LastError() {
  std::uint16_t status = 0;
  QMX_GetLastError(&status);
  return status;
}

// ---- single reads and writes ------------------------------------------------------

TEST_F(VariableSimTest, OnlineReadAndWriteGoToTheDevice) {
  Open();
  AddVariable(0x5000, 5, "300", false);
  char text[600];
  std::uint16_t type = 0;
  ASSERT_EQ(QMX_ReadValue(0x5000, &type, text), 1);
  EXPECT_EQ(type, 5);
  EXPECT_STREQ(text, "300");
  // An online read also stores the value in the table, so later offline reads see what the device
  // last answered.
  EXPECT_EQ(TableText(0x5000), "300");

  EXPECT_EQ(QMX_WriteValue(0x5000, 5, "17"), 1);
  EXPECT_EQ(sim.Number(0x5000), 17);
  EXPECT_EQ(TableText(0x5000), "17");

  // A refused write leaves the table as it was; a refused read writes nothing.
  EXPECT_EQ(QMX_WriteValue(0x5000, 4, "18"), 0);  // the wrong type
  EXPECT_EQ(LastError(), 0x8003);
  EXPECT_EQ(TableText(0x5000), "17");
  std::strcpy(text, "untouched");
  // A mark for the type, as "untouched" is for the text. The refused read sets the type to 0 and
  // leaves the text alone, so a caller must look at the result before using the text.
  type = 9;
  EXPECT_EQ(QMX_ReadValue(0x5999, &type, text), 0);
  EXPECT_EQ(type, 0);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(LastError(), 0x8002);

  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Read var 0x5000"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Write var=0x5000 type=UInt16 value=17"), 1u);
  // The refused write is logged as well; the line tells what was asked for, not that it succeeded.
  EXPECT_EQ(CountLines(log, "DBG: Write var=0x5000 type=Int16 value=18"), 1u);
}

// Offline, identifier 0 with type 0 clears the table. With an open port the same call becomes a
// write request to the device, so the entry must still be there afterwards.
TEST_F(VariableSimTest, WithAPortTypeZeroIsAWriteNotATableCommand) {
  Open();
  AddVariable(0x5000, 5, "1");
  EXPECT_EQ(QMX_WriteValue(0, 0, "5"), 0);  // the device refuses the empty record
  EXPECT_EQ(sim.RequestCount(0x4201), 1u);
  EXPECT_EQ(qmx::VariableCount(), 1u);  // not cleared
  // The log names a code without a type name by its number.
  EXPECT_EQ(QMX_WriteValue(0x5000, 77, std::string(60, '9').c_str()), 0);
  // The expected line holds 40 of the 60 nines.
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Write var=0x5000 type=77 value=" + std::string(40, '9')),
            1u);
}

// ---- device functions ----------------------------------------------------------

TEST_F(VariableSimTest, FunctionRunsThroughItsStagesToComplete) {
  qmxsim::DeviceFunction function;
  function.id = 0x3100;
  function.durationMs = 500;
  Open();
  sim.SetFunction(function);
  ASSERT_EQ(QMX_WriteValue(0x3100, 13, "2"), 1);
  // Samples the job until it is idle again, so that the order of states can be checked and not
  // just the last one.
  auto seen = qmxtest::RecordJob([](const qmxtest::JobSample& s) { return s.state == 0; }, 5000);
  std::vector<std::uint16_t> states;
  // Repeated samples of one state are folded into one entry, which leaves the transitions.
  for (const auto& sample : seen)
    if (states.empty() || states.back() != sample.state) states.push_back(sample.state);
  // State 12 lasts one exchange; a poll of the host may miss it.
  if (!states.empty() && states.front() == 12) states.erase(states.begin());
  // Function poll, complete, idle.
  EXPECT_EQ(states, (std::vector<std::uint16_t>{13, 1, 0}));
  EXPECT_EQ(sim.FunctionStages(0x3100), (std::vector<std::uint8_t>{2}));
  // About 500 ms at 200 ms a poll: the last poll reads 0.
  const std::size_t polls = sim.RequestCount(0x4101);
  // Polls at about 200, 400 and 600 ms would make three. The bounds leave room for the timing of
  // the threads.
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 5u);
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Exec Func 0x3100 stage 2"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Read Func 0x3100"), 1u);  // with the first poll only
  EXPECT_EQ(CountLines(log, "DBG: Data Transfer Complete"), 1u);
}

TEST_F(VariableSimTest, FunctionRunningPastFunctionTimeoutEndsInError) {
  qmxsim::DeviceFunction function;
  function.id = 0x3100;
  function.durationMs = 60000;
  QMX_SetIniVar("Function Timeout", "600");  // three ticks: two polls, then the limit
  Open();
  sim.SetFunction(function);
  ASSERT_EQ(QMX_WriteValue(0x3100, 13, "1"), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobError);
  EXPECT_EQ(sim.RequestCount(0x4101), 2u);
  // Giving up is the host's decision alone: the job has ended in error, but the function goes on
  // in the device.
  EXPECT_TRUE(sim.FunctionRunning(0x3100));
}

TEST_F(VariableSimTest, FunctionWaitCutShortEndsAborted) {
  qmxsim::DeviceFunction function;
  function.id = 0x3100;
  function.durationMs = 60000;
  Open();
  sim.SetFunction(function);
  ASSERT_EQ(QMX_WriteValue(0x3100, 13, "1"), 1);
  // The abort must meet a job that is already polling, so the test waits for the first poll to
  // arrive.
  ASSERT_TRUE(sim.WaitForRequests(1, 0x4101));
  qmx::Job().abortRequest = 1;  // what cuts the worker's wait short
  EXPECT_EQ(WaitForEnd(), qmx::kJobAborted);
  // Aborted is passed through like complete: the worker returns to idle from it.
  EXPECT_TRUE(qmxtest::WaitForJobState(0, 3000));
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Data Transfer Aborted"), 1u);
}

// Unlike the bulk jobs, which are refused while a job runs, a function write takes the place of
// the running job.
TEST_F(VariableSimTest, FunctionWriteReplacesARunningJob) {
  qmxsim::DeviceFunction function;
  function.id = 0x3100;
  function.durationMs = 0;
  Open();
  sim.SetFunction(function);
  // Ten seconds, so the delay cannot end by itself before the function write replaces it.
  ASSERT_EQ(QMX_Delay(10000), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(16, 2000));
  ASSERT_EQ(QMX_WriteValue(0x3100, 13, "3"), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  EXPECT_EQ(sim.FunctionStages(0x3100), (std::vector<std::uint8_t>{3}));
}

// ---- bulk read -------------------------------------------------------------------

class BulkReadSim : public VariableSimTest {
 protected:
  // 70 numeric and 5 String variables; the Strings lie among the others.
  void AddSeventyFive() {
    int strings = 0;
    for (std::uint16_t n = 0; n < 75; ++n) {
      const auto id = static_cast<std::uint16_t>(0x5000 + n);
      // Picks n = 7, 22, 37, 52 and 67, which are the identifiers 0x5007, 0x5016, 0x5025, 0x5034
      // and 0x5043.
      if (n % 15 == 7 && strings < 5) {
        AddVariable(id, 11, "text " + std::to_string(n));
        ++strings;
      } else {
        // Types alternate between UInt16 for even n and Float32 for odd n, so the numeric batches
        // hold records of different lengths.
        AddVariable(id, n % 2 ? 8 : 5, std::to_string(n));
      }
    }
    ASSERT_EQ(strings, 5);
  }
};

// The 70 numeric variables go first, as 31 + 31 + 8, and the 5 Strings follow as 3 + 2, although
// the table holds them mixed.
TEST_F(BulkReadSim, ListReadSendsBatchesOf31ThenStringsBy3) {
  Open();
  AddSeventyFive();
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  EXPECT_EQ(qmxtest::CurrentJob().progress, 100);
  const auto requests = sim.Requests(0x4104);
  ASSERT_EQ(requests.size(), 6u);  // the probe and five batches
  // The probe asks for the first variable alone. Its batch asks for it again, so all 75 appear in
  // the batches.
  EXPECT_EQ(ListIds(requests[0]), std::vector<std::uint16_t>{0x5000});
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < requests.size(); ++i) sizes.push_back(ListIds(requests[i]).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{31, 31, 8, 3, 2}));
  // Index 4 is the first String batch, after the probe and three numeric batches.
  EXPECT_EQ(ListIds(requests[4]), (std::vector<std::uint16_t>{0x5007, 0x5016, 0x5025}));
  // Once the probe is answered, no variable is read singly.
  EXPECT_EQ(sim.RequestCount(0x4101), 0u);
  EXPECT_EQ(TableText(0x5004), "4");
  EXPECT_EQ(TableText(0x5034), "text 52");
  EXPECT_EQ(QMX_GetTransferErrorCount(), 0);
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Multiple Vars Read (0x4104) support?"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Read vars (Bulk)"), 1u);
}

TEST_F(BulkReadSim, ListReadKeepsEachAnswerWithinOneFrame) {
  // 31 Float64 records would need 372 bytes; batches stop where an answer is full.
  Open();
  // A Float64 record takes 12 bytes: two for the identifier, one each for type and length, and
  // eight for the value. Twenty of them make 240 bytes, and the last batch pairs the Binary with
  // the UInt16.
  for (std::uint16_t n = 0; n < 40; ++n) AddVariable(0x6000 + n, 9, std::to_string(n) + ".5");
  AddVariable(0x6100, 12, "0102");  // a Binary slot holds 128 bytes
  AddVariable(0x6101, 5, "7");
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  const auto requests = sim.Requests(0x4104);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < requests.size(); ++i) sizes.push_back(ListIds(requests[i]).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 2}));
  // 0x6027 is n = 39, the last variable of the second batch.
  EXPECT_EQ(TableText(0x6027), "39.5");
  EXPECT_EQ(TableText(0x6100), "0102");
  EXPECT_EQ(QMX_GetTransferErrorCount(), 0);
}

// Calls the step function directly on the test's thread, without a job and so without a probe.
TEST_F(BulkReadSim, ListReadStepReportsProgressPerBatch) {
  Open();
  AddSeventyFive();
  std::vector<std::uint16_t> progress;
  std::uint16_t first = 0;
  int result = 0;
  // Each call gets a new slot for its progress. The call that ends the loop adds one too, which is
  // removed below.
  while ((result = qmx::ListReadStep(first++, &progress.emplace_back())) == qmx::kListReadBatch) {
  }
  progress.pop_back();
  EXPECT_EQ(result, qmx::kListReadFinished);
  EXPECT_EQ(first, 6);  // the sixth call finds nothing left
  // Variables read so far as a whole percentage of 75, rounded down: 31 gives 41, 62 gives 82, 70
  // gives 93, 73 gives 97 and 75 gives 100.
  EXPECT_EQ(progress, (std::vector<std::uint16_t>{41, 82, 93, 97, 100}));
  // One fewer than in the job above, because the probe is missing.
  EXPECT_EQ(sim.RequestCount(0x4104), 5u);
  // A later call starting anew reads everything again.
  EXPECT_EQ(qmx::ListReadStep(0, &progress.emplace_back()), qmx::kListReadBatch);
  EXPECT_EQ(ListIds(sim.Requests(0x4104).back()).size(), 31u);
}

TEST_F(BulkReadSim, ListReadStepOverStringsOnlyOrNothing) {
  Open();
  std::uint16_t progress = 0;
  EXPECT_EQ(qmx::ListReadStep(0, &progress), qmx::kListReadFinished);  // empty table
  EXPECT_EQ(sim.RequestCount(0x4104), 0u);
  for (std::uint16_t n = 0; n < 4; ++n) AddVariable(0x5100 + n, 11, "s");
  // With no numeric variables the first batch already holds Strings; no empty request goes out
  // before it. Three of four make 75 percent.
  EXPECT_EQ(qmx::ListReadStep(0, &progress), qmx::kListReadBatch);
  EXPECT_EQ(progress, 75);
  EXPECT_EQ(qmx::ListReadStep(1, &progress), qmx::kListReadBatch);
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(qmx::ListReadStep(2, &progress), qmx::kListReadFinished);
  const auto requests = sim.Requests(0x4104);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ListIds(requests[0]).size(), 3u);
  EXPECT_EQ(ListIds(requests[1]).size(), 1u);
}

TEST_F(BulkReadSim, UnreadableVariablesAreListedAndCountedOnce) {
  Open();
  AddVariable(0x5000, 4, "-2");
  AddVariable(0x5001, 5, "9");
  // The device knows this variable but refuses to have it read.
  sim.SetAccess(0x5000, false, true);
  ASSERT_EQ(QMX_SetVarValue(0x5002, 10, "1", 0), 1);  // unknown to the device
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  // The probe read the first variable too; it counts once.
  EXPECT_EQ(QMX_GetTransferErrorCount(), 2);
  char list[200];
  EXPECT_EQ(QMX_GetTransferErrorList(list), 2);
  // A list read marks both the refused and the unknown variable with 0x10. Read one by one, a
  // refused variable shows the device's own exception code instead, as in the test further down.
  // The readable variable in the same batch still gets its value.
  EXPECT_STREQ(list, "0x5000;Int16;0x10|0x5002;Enum;0x10");
  EXPECT_EQ(TableText(0x5001), "9");
}

TEST_F(BulkReadSim, EmptyTableCompletesAtOnceWithoutARequest) {
  Open();
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  EXPECT_EQ(qmxtest::CurrentJob().progress, 100);
  // There is no first identifier to probe with, so not even the probe is sent.
  EXPECT_EQ(sim.RequestCount(), 0u);
  EXPECT_EQ(qmx::VariableCount(), 0u);
}

TEST_F(BulkReadSim, OneByOneRecordsRefusedVariablesAndGoesOn) {
  Open();
  AddVariable(0x1234, 4, "5");
  AddVariable(0x5001, 3, "6");
  AddVariable(0x2001, 10, "1");
  AddVariable(0x5003, 5, "8");
  sim.SetAccess(0x1234, false, true);  // exception 2
  FaultRule unreadable;
  unreadable.action = FaultRule::Action::Exception;
  // Limited to single reads of this one identifier, so the other variables are still answered.
  unreadable.requestCode = 0x4101;
  unreadable.id = 0x2001;
  unreadable.exception = 0x10;
  sim.AddFault(unreadable);
  FaultRule noListRead;  // a device without request 0x4104
  noListRead.action = FaultRule::Action::Exception;
  noListRead.requestCode = 0x4104;
  // Exception 1 in answer to the probe makes the job fall back to reading the variables one at a
  // time.
  noListRead.exception = 1;
  sim.AddFault(noListRead);

  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  EXPECT_EQ(sim.RequestCount(0x4104), 1u);  // the probe only
  // One request for each variable: an exception is an answer, so the refused reads are not
  // repeated.
  EXPECT_EQ(sim.RequestCount(0x4101), 4u);
  EXPECT_EQ(QMX_GetTransferErrorCount(), 2);
  char list[200];
  EXPECT_EQ(QMX_GetTransferErrorList(list), 2);
  EXPECT_STREQ(list, "0x1234;Int16;0x02|0x2001;Enum;0x10");
  EXPECT_EQ(TableText(0x5003), "8");
  std::vector<std::string> log = DrainLog();
  EXPECT_EQ(CountLines(log, "DBG: Read 4 vars (Bulk Transfer)"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Error reading var 0x1234"), 1u);
  EXPECT_EQ(CountLines(log, "DBG: Error reading var 0x2001"), 1u);
}

// Silence is treated differently from a refusal. A refused variable is recorded and the job goes
// on, but one that gets no answer ends the whole job.
TEST_F(BulkReadSim, OneByOneEndsInErrorWhenTheDeviceStopsAnswering) {
  // Set before the port is opened, and it shortens the three waits for an answer that never comes.
  UseShortResponseTimeouts();
  Open();
  for (std::uint16_t n = 0; n < 5; ++n) AddVariable(0x5000 + n, 5, std::to_string(n));
  FaultRule noListRead;
  noListRead.action = FaultRule::Action::Exception;
  noListRead.requestCode = 0x4104;
  noListRead.exception = 1;
  sim.AddFault(noListRead);
  FaultRule dead;
  dead.action = FaultRule::Action::NoAnswer;
  dead.requestCode = 0x4101;
  dead.id = 0x5002;
  sim.AddFault(dead);
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobError);
  // Three attempts at the third variable; the rest is not asked for.
  std::vector<std::uint16_t> ids;
  for (const auto& request : sim.Requests(0x4101)) ids.push_back(RequestId(request));
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x5000, 0x5001, 0x5002, 0x5002, 0x5002}));
  // The variable that ended the job is not counted as a transfer error; the error state alone
  // reports it.
  EXPECT_EQ(QMX_GetTransferErrorCount(), 0);
}

TEST_F(BulkReadSim, ListReadEndsInErrorWhenABatchGetsNoAnswer) {
  UseShortResponseTimeouts();
  Open();
  // 40 numeric variables make batches of 31 and 9.
  for (std::uint16_t n = 0; n < 40; ++n) AddVariable(0x5000 + n, 5, std::to_string(n));
  FaultRule dead;
  dead.action = FaultRule::Action::Ignore;
  dead.requestCode = 0x4104;
  // 0x5025 is the 38th variable, so neither the probe nor the first batch contains it.
  dead.id = 0x5025;  // in the second batch
  sim.AddFault(dead);
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobError);
  // The probe and the first batch answered; the second batch lost three times.
  EXPECT_EQ(sim.RequestCount(0x4104), 2u);
  // Ignored frames are missing from the request count, so the lost attempts are counted in the
  // frame log, recognised by their 9 identifiers.
  int lost = 0;
  for (const auto& record : sim.FrameLog())
    lost += record.kind == qmxsim::FrameRecord::Kind::Ignored && ListIds(record.bytes).size() == 9;
  EXPECT_EQ(lost, 3);
}

TEST_F(BulkReadSim, RefusedWhileAJobRuns) {
  Open();
  AddVariable(0x5000, 5, "1");
  ASSERT_EQ(QMX_Delay(10000), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(16, 2000));
  EXPECT_EQ(QMX_ReadValues(), 0);
  EXPECT_EQ(QMX_WriteValues("0x5000;5;2"), 0);
  EXPECT_EQ(qmxtest::CurrentJob().state, 16);
  // The refusal comes before any traffic: not even the probe of the bulk read was sent.
  EXPECT_EQ(sim.RequestCount(), 0u);
  QMX_AbortFileTransfer();
}

// ---- bulk write -----------------------------------------------------------------

struct BulkWriteCase {
  std::string list;
  std::vector<std::uint16_t> written;  // ids of the 0x4201 requests, in order
  // Counts items that were well formed but failed. Malformed items are skipped and leave it at 0.
  int errors;
  friend std::ostream& operator<<(std::ostream& out, const BulkWriteCase& c) {
    // The longest list is over 250 characters, so test output shows just its beginning.
    return out << '"' << c.list.substr(0, 40) << '"';
  }
};

// The job ends complete with progress 100 in each case; refused and malformed items show just in
// the requests and in the error count.
class BulkWriteSim : public VariableSimTest, public testing::WithParamInterface<BulkWriteCase> {};

TEST_P(BulkWriteSim, WritesWellFormedItemsAndSkipsTheOthers) {
  const BulkWriteCase& c = GetParam();
  Open();
  AddVariable(0x1234, 5, "0", false);
  AddVariable(0x1235, 8, "0", false);
  AddVariable(0x10, 7, "0", false);
  AddVariable(0x11, 11, "", false);
  ASSERT_EQ(QMX_WriteValues(c.list.c_str()), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  EXPECT_EQ(qmxtest::CurrentJob().progress, 100);
  std::vector<std::uint16_t> ids;
  for (const auto& request : sim.Requests(0x4201)) ids.push_back(RequestId(request));
  EXPECT_EQ(ids, c.written);
  EXPECT_EQ(QMX_GetTransferErrorCount(), c.errors);
}

// The prefix "0x11;11;" has 8 characters, so 248 more make 256, one too many for an item, and it
// is skipped uncounted. With 247 the item is accepted but cannot be sent, so it counts as an error
// without a request. With 200 it is sent and written.
INSTANTIATE_TEST_SUITE_P(
    Lists, BulkWriteSim,
    testing::Values(BulkWriteCase{"0x1234;5;17|0x1235;8;2.5|0x1236;4", {0x1234, 0x1235}, 0},
                    BulkWriteCase{"0x10;7;5|", {0x10}, 0}, BulkWriteCase{"|x|", {}, 0},
                    BulkWriteCase{"", {}, 0},
                    // an unknown id and a wrong type are refused by the device and counted
                    BulkWriteCase{"0x4444;5;1|0x1234;4;1|0x10;7;9", {0x4444, 0x1234, 0x10}, 2},
                    // over-long and four-field items are skipped like malformed ones
                    BulkWriteCase{
                        "0x11;11;" + std::string(248, 'a') + "|0x1234;5;1;2|0x10;7;3", {0x10}, 0},
                    // 255 characters are an item, but this one does not fit a frame
                    BulkWriteCase{"0x11;11;" + std::string(247, 'a') + "|0x10;7;3", {0x10}, 1},
                    BulkWriteCase{"0x11;11;" + std::string(200, 'a'), {0x11}, 0}));

TEST_F(VariableSimTest, BulkWriteStoresTheWrittenValues) {
  Open();
  AddVariable(0x1234, 5, "0", false);
  AddVariable(0x1235, 8, "0", false);
  // 4661 is 0x1235 in decimal; both forms may be mixed in one list.
  ASSERT_EQ(QMX_WriteValues("0x1234;5;17|4661;8;2.5"), 1);
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  EXPECT_EQ(sim.Number(0x1234), 17);
  // 2.5 has an exact Float32 form, so comparing for equality holds.
  EXPECT_EQ(sim.Number(0x1235), 2.5);
  EXPECT_EQ(TableText(0x1234), "17");
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Write 2 vars (Bulk Transfer)"), 1u);
}

TEST_F(VariableSimTest, BulkWritePostedDuringAnotherJobsCompleteReallyWrites) {
  Open();
  AddVariable(0x1234, 5, "0", false);
  // A delay of 0 is a quick way to bring the worker into its complete state, which is where the
  // bulk write is to be posted.
  ASSERT_EQ(QMX_Delay(0), 1);
  ASSERT_TRUE(qmxtest::WaitForJobState(qmx::kJobComplete, 2000));
  ASSERT_EQ(QMX_WriteValues("0x1234;5;42"), 1);
  // It waited for the worker to be idle and then posted its own job.
  EXPECT_EQ(qmxtest::CurrentJob().state == qmx::kJobBulkWrite ||
                qmxtest::CurrentJob().state == qmx::kJobComplete,
            true);
  // Seeing the write request proves that the complete state checked next belongs to the write and
  // not to the delay before it.
  ASSERT_TRUE(sim.WaitForRequests(1, 0x4201, 3000));
  EXPECT_EQ(WaitForEnd(), qmx::kJobComplete);
  ASSERT_TRUE(qmxtest::WaitForJobState(0, 3000));
  EXPECT_EQ(sim.Number(0x1234), 42);
  // One line for the delay and one for the bulk write; a write lost in the delay's complete state
  // would leave just one.
  EXPECT_EQ(CountLines(DrainLog(), "DBG: Data Transfer Complete"), 2u);
}

}  // namespace
