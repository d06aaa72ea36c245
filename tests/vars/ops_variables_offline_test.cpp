// Variable reads and writes without a port, the posting of the bulk jobs and
// of a function, and the worker's bulk states run tick by tick on the test's
// thread (no worker thread: nothing was opened).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "qmxlib.h"
#include "vars/var_table.h"
#include "vars_fixture.h"
#include "worker/bulk_jobs.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace {

using varstest::VarsTest;

// The buffer is filled with '#' first, so a text compares equal only if QMX_ReadValue wrote both
// its characters and its terminator. It must do so for an unknown identifier too, because the
// buffer has no terminator of its own.
std::string Read(std::uint16_t id, std::uint16_t* type, int* result) {
  char text[600];
  std::memset(text, '#', sizeof text);
  *result = QMX_ReadValue(id, type, text);
  return text;
}

// Runs worker ticks until the state leaves the job's states; the ticks run.
int TickUntilDone(int limit = 10000) {
  // Returns the number of ticks run, which the tests compare with the length of the job. The limit
  // keeps a job that never ends from hanging the test.
  int ticks = 0;
  while (ticks < limit) {
    std::uint16_t state = qmx::Job().state.load();
    // The running states of the bulk and function jobs are treated as one numeric range. Complete,
    // error and idle lie outside it, so the loop stops before another tick could move the job on
    // from its end state.
    if (state < qmx::kJobBulkRead || state > qmx::kJobFunctionPoll) break;
    qmx::RunWorkerTick();
    ++ticks;
  }
  return ticks;
}

class OfflineVariables : public VarsTest {};

TEST_F(OfflineVariables, ReadAndWriteActOnTheTable) {
  // A value that is no result of the read below, so the check for 0 shows that the type was
  // written even though nothing was found.
  std::uint16_t type = 99;
  int result = -1;
  EXPECT_EQ(Read(0x10, &type, &result), "0");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(type, 0);

  // The first write creates the entry and fixes its type; the mismatch further down is measured
  // against this 5.
  EXPECT_EQ(QMX_WriteValue(0x10, 5, "300"), 1);
  EXPECT_EQ(Read(0x10, &type, &result), "300");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(type, 5);

  EXPECT_EQ(QMX_WriteValue(0x11, 3, "7"), 1);
  EXPECT_EQ(Read(0x11, &type, &result), "7");
  EXPECT_EQ(type, 3);

  // Another type for an existing entry is a mismatch; a code that is no type
  // stores nothing at all.
  EXPECT_EQ(QMX_WriteValue(0x10, 4, "1"), 0);
  EXPECT_EQ(QMX_WriteValue(0x12, 14, "1"), 0);
  EXPECT_EQ(qmx::FindEntry(0x12), -1);
  // A null text is refused and stores nothing; the empty text is the empty value.
  EXPECT_EQ(QMX_WriteValue(0x13, 11, nullptr), 0);
  EXPECT_EQ(qmx::FindEntry(0x13), -1);
  EXPECT_EQ(QMX_WriteValue(0x13, 11, ""), 1);
  EXPECT_EQ(Read(0x13, &type, &result), "");
  EXPECT_EQ(type, 11);
}

// Without a port, a write of type 0 takes the identifier as a command: 1 logs the size of the
// table and 0 clears it. Clearing comes last because the checks before it need the two entries.
TEST_F(OfflineVariables, TypeZeroRunsTheTableCommands) {
  ASSERT_EQ(QMX_WriteValue(0x10, 5, "300"), 1);
  ASSERT_EQ(QMX_WriteValue(0x11, 5, "301"), 1);
  DrainLog();
  EXPECT_EQ(QMX_WriteValue(1, 0, ""), 1);
  EXPECT_TRUE(Contains(DrainLog(), "DBG: 2 variables, 8192 bytes total"));
  EXPECT_EQ(QMX_WriteValue(7, 0, ""), 1);  // does nothing
  EXPECT_EQ(qmx::VariableCount(), 2u);
  EXPECT_EQ(QMX_WriteValue(0, 0, ""), 1);
  EXPECT_EQ(qmx::VariableCount(), 0u);
}

// The write itself succeeds, because it just stores the identifier and stage and sets the start
// state. The missing port shows up at the next worker tick.
TEST_F(OfflineVariables, FunctionWritePostsTheJobAndFailsWithoutAPort) {
  // The leading space is skipped when the stage is read, so " 2" gives stage 2.
  EXPECT_EQ(QMX_WriteValue(0x3000, 13, " 2"), 1);
  qmx::JobRecord& job = qmx::Job();
  qmx::BulkJobParams& bulk = qmx::BulkJob();
  EXPECT_EQ(job.state.load(), qmx::kJobFunctionStart);
  EXPECT_EQ(bulk.functionId.load(), 0x3000);
  EXPECT_EQ(bulk.functionStage.load(), 2);
  EXPECT_EQ(job.abortRequest.load(), 0);
  qmx::RunWorkerTick();  // the start request finds no port
  EXPECT_EQ(job.state.load(), qmx::kJobError);

  // The stage is a decimal number: "0x10" is 0, "-1" keeps its low 16 bits.
  job.state = qmx::kJobIdle;
  EXPECT_EQ(QMX_WriteValue(0x3001, 13, "0x10"), 1);
  EXPECT_EQ(bulk.functionStage.load(), 0);
  // No worker thread runs here to bring the state back to idle, so the test sets it by hand
  // between the posts.
  job.state = qmx::kJobIdle;
  EXPECT_EQ(QMX_WriteValue(0x3001, 13, "-1"), 1);
  EXPECT_EQ(bulk.functionStage.load(), 0xFFFF);
}

// With foregroundWriteAllowed at 0 both a variable write and a function write return 2, distinct
// from the 0 of a failed write, and neither the table nor the job state changes.
TEST_F(OfflineVariables, WriteRefusedWithTwoInsideAPeriodicPoll) {
  qmx::JobRecord& job = qmx::Job();
  job.foregroundWriteAllowed = 0;
  EXPECT_EQ(QMX_WriteValue(0x10, 5, "300"), 2);
  EXPECT_EQ(QMX_WriteValue(0x3000, 13, "1"), 2);
  EXPECT_EQ(qmx::FindEntry(0x10), -1);
  EXPECT_EQ(job.state.load(), qmx::kJobIdle);
  // The same write passes once the flag is back, so the flag alone caused the refusal.
  job.foregroundWriteAllowed = 1;
  EXPECT_EQ(QMX_WriteValue(0x10, 5, "300"), 1);
}

// ---- QMX_WriteValues ------------------------------------------------------------

struct ItemCountCase {
  const char* text;
  // Separators plus one, except that the empty list has no items. "0x10;7;5|" has one separator
  // and so counts 2, the second item being empty.
  std::uint32_t items;
  friend std::ostream& operator<<(std::ostream& out, const ItemCountCase& c) {
    return out << '"' << c.text << '"';
  }
};

class WriteValuesItems : public VarsTest, public testing::WithParamInterface<ItemCountCase> {};

TEST_P(WriteValuesItems, PostsOneItemPerSeparatorPlusOne) {
  qmx::JobRecord& job = qmx::Job();
  qmx::BulkJobParams& bulk = qmx::BulkJob();
  // Leftovers of an earlier job. Posting must clear all three, or the new job would start with an
  // old abort request and report old progress and errors.
  job.progress = 55;
  job.transferErrorCount = 9;
  job.abortRequest = 1;
  ASSERT_EQ(QMX_WriteValues(GetParam().text), 1);
  EXPECT_EQ(job.state.load(), qmx::kJobBulkWrite);
  EXPECT_EQ(bulk.itemCount.load(), GetParam().items);
  // The index starts one before item 0.
  EXPECT_EQ(bulk.itemIndex.load(), -1);
  EXPECT_EQ(job.progress.load(), 0);
  EXPECT_EQ(job.transferErrorCount.load(), 0u);
  EXPECT_EQ(job.abortRequest.load(), 0);
  // The list is copied as it stands, separators included; it is not split when it is posted.
  EXPECT_STREQ(bulk.itemList, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Lists, WriteValuesItems,
                         testing::Values(ItemCountCase{"", 0}, ItemCountCase{"a|b|c", 3},
                                         ItemCountCase{"|x|", 3}, ItemCountCase{"0x10;7;5|", 2},
                                         ItemCountCase{"||", 3}));

TEST_F(OfflineVariables, WriteValuesRefusesWhileAJobRunsAndTooLongLists) {
  qmx::JobRecord& job = qmx::Job();
  qmx::BulkJobParams& bulk = qmx::BulkJob();
  // Marks that show whether a refused call touched the list or the count.
  std::strcpy(bulk.itemList, "before");
  bulk.itemCount = 1;
  // An error state blocks a new bulk write just as a running job does; the call neither clears it
  // nor waits for it.
  for (std::uint16_t state : {qmx::kJobError, qmx::kJobBulkRead, qmx::kJobSupervision}) {
    job.state = state;
    EXPECT_EQ(QMX_WriteValues("1;5;1"), 0) << state;
    EXPECT_EQ(job.state.load(), state);
  }
  job.state = qmx::kJobIdle;
  // 8192 characters do not fit bulk.itemList with its terminator: refused whole.
  std::string tooLong(qmx::kItemListCapacity, 'x');
  EXPECT_EQ(QMX_WriteValues(tooLong.c_str()), 0);
  EXPECT_STREQ(bulk.itemList, "before");
  EXPECT_EQ(bulk.itemCount.load(), 1u);
  EXPECT_EQ(job.state.load(), qmx::kJobIdle);
  // 8191 characters and the terminator fill the 8192 bytes exactly.
  std::string longest(qmx::kItemListCapacity - 1, 'x');
  EXPECT_EQ(QMX_WriteValues(longest.c_str()), 1);
  EXPECT_EQ(std::strlen(bulk.itemList), qmx::kItemListCapacity - 1);
}

TEST_F(OfflineVariables, WriteValuesAfterACompleteThatStaysRefusesAfterItsWait) {
  // Nothing returns the worker to idle here: the wait ends, nothing is posted.
  qmx::JobRecord& job = qmx::Job();
  qmx::BulkJobParams& bulk = qmx::BulkJob();
  std::strcpy(bulk.itemList, "before");
  // Complete is treated differently from error: the call waits for it to pass, since a running
  // worker goes from complete to idle by itself.
  job.state = qmx::kJobComplete;
  EXPECT_EQ(QMX_WriteValues("1;5;1"), 0);
  EXPECT_STREQ(bulk.itemList, "before");
  EXPECT_EQ(job.state.load(), qmx::kJobComplete);
}

// Of the five items the first two have three fields, fail on the closed port and are counted. The
// two-field, the empty and the four-field item are skipped and add nothing, so the count is 2.
TEST_F(OfflineVariables, BulkWriteWithoutAPortCountsEveryWellFormedItem) {
  // A closed port is not a dead link: each item counts and the job goes on.
  ASSERT_EQ(QMX_WriteValues("0x1234;5;17|0x1235;8;2.5|0x1236;4||1;2;3;4"), 1);
  TickUntilDone();
  EXPECT_EQ(qmx::Job().state.load(), qmx::kJobComplete);
  EXPECT_EQ(qmx::Job().progress.load(), 100);
  EXPECT_EQ(QMX_GetTransferErrorCount(), 2);
}

// ---- QMX_ReadValues -----------------------------------------------------------------

TEST_F(OfflineVariables, ReadValuesWithoutAPortRecordsPortClosedForEveryVariable) {
  ASSERT_EQ(QMX_WriteValue(0x1234, 4, "-3"), 1);
  ASSERT_EQ(QMX_WriteValue(0x2001, 10, "2"), 1);
  ASSERT_EQ(QMX_ReadValues(), 1);
  qmx::JobRecord& job = qmx::Job();
  qmx::BulkJobParams& bulk = qmx::BulkJob();
  EXPECT_EQ(job.state.load(), qmx::kJobBulkRead);  // the probe failed
  EXPECT_EQ(bulk.itemCount.load(), 2u);
  EXPECT_EQ(QMX_ReadValues(), 0);  // a job runs
  // One tick for each of the two variables and one that finds nothing left. The empty table in the
  // next test takes just that last tick.
  EXPECT_EQ(TickUntilDone(), 3);
  EXPECT_EQ(job.state.load(), qmx::kJobComplete);
  EXPECT_EQ(QMX_GetTransferErrorCount(), 2);
  char list[200];
  EXPECT_EQ(QMX_GetTransferErrorList(list), 2);
  // Each entry is identifier, type name and the low byte of the status, joined by "|" with none at
  // the end.
  EXPECT_STREQ(list, "0x1234;Int16;0xFE|0x2001;Enum;0xFE");
}

// An empty table is no reason to refuse: the job is posted and completes with progress 100.
TEST_F(OfflineVariables, ReadValuesOverAnEmptyTableCompletesAtItsFirstTick) {
  ASSERT_EQ(QMX_ReadValues(), 1);
  EXPECT_EQ(TickUntilDone(), 1);
  EXPECT_EQ(qmx::Job().state.load(), qmx::kJobComplete);
  EXPECT_EQ(qmx::Job().progress.load(), 100);
  EXPECT_EQ(qmx::VariableCount(), 0u);  // no entry for a probe's identifier 0
}

TEST_F(OfflineVariables, ErrorListIsEmptyWithoutFailedVariables) {
  ASSERT_EQ(QMX_WriteValue(0x10, 5, "1"), 1);
  char list[16];
  // The junk shows that the call writes an empty text rather than leaving the buffer alone.
  std::strcpy(list, "junk");
  EXPECT_EQ(QMX_GetTransferErrorList(list), 0);
  EXPECT_STREQ(list, "");
}

TEST_F(OfflineVariables, ErrorListNamesTypesAndStatusesInTableOrder) {
  ASSERT_EQ(QMX_WriteValue(0x1234, 4, "1"), 1);
  ASSERT_EQ(QMX_WriteValue(0x0001, 5, "1"), 1);
  ASSERT_EQ(QMX_WriteValue(0x2001, 10, "1"), 1);
  // A status stored with a null value marks the entry as failed and keeps its type, so the list
  // can still name it. 0x0001 gets no status and is therefore missing from the list.
  ASSERT_EQ(qmx::StoreValue(0x1234, 0x8002, nullptr, 0), 1);
  ASSERT_EQ(qmx::StoreValue(0x2001, qmx::kStatusUnreadable, nullptr, 0), 1);
  ASSERT_EQ(qmx::StoreValue(0xBEEF, 0x8003, nullptr, 0), 1);  // created by a status: type 0
  char list[200];
  EXPECT_EQ(QMX_GetTransferErrorList(list), 3);
  EXPECT_STREQ(list, "0x1234;Int16;0x02|0x2001;Enum;0x10|0xBEEF;;0x03");
}

TEST_F(OfflineVariables, ErrorListOfAFullTableOfFailuresFitsItsBound) {
  // The longest entries the table can hold: "0xF000;Float64;0xFF".
  for (std::uint32_t n = 0; n < qmx::kMaxVariables; ++n) {
    // The last identifier is 0xF000 + 2999 = 0xFBB7, so the cast loses nothing and each entry has
    // its own identifier.
    const auto id = static_cast<std::uint16_t>(0xF000 + n);
    ASSERT_EQ(QMX_WriteValue(id, 9, "1.5"), 1);
    ASSERT_EQ(qmx::StoreValue(id, 0x80FF, nullptr, 0), 1);
  }
  std::vector<char> list(63001 + 64, '#');
  EXPECT_EQ(QMX_GetTransferErrorList(list.data()), 3000);
  // 3000 entries of 19 characters and 2999 separators make 59999 characters, which with the
  // terminator stay below 63001.
  EXPECT_EQ(std::strlen(list.data()), 3000u * 19 + 2999);
  EXPECT_EQ(std::string(list.data(), 20), "0xF000;Float64;0xFF|");
}

// ---- items of a bulk write --------------------------------------------------------

TEST(BulkItems, TakeWalksTheListAndRefusesOverLongItems) {
  // Three items around the limit of the 256-byte item buffer: a short one, one of 256 characters
  // that leaves no room for the terminator, and one of 255 that just fits.
  std::string list = "0x1234;5;17|" + std::string(256, 'a') + "|" + std::string(255, 'b') + "|";
  char item[256];
  std::size_t cursor = 0;
  ASSERT_TRUE(qmx::TakeBulkItem(list.c_str(), list.size() + 1, &cursor, item));
  EXPECT_STREQ(item, "0x1234;5;17");
  // A refused item still moves the cursor past its separator. Otherwise the next call would meet
  // the same item again and the walk would never reach the "b" item.
  EXPECT_FALSE(qmx::TakeBulkItem(list.c_str(), list.size() + 1, &cursor, item));
  EXPECT_STREQ(item, "");
  ASSERT_TRUE(qmx::TakeBulkItem(list.c_str(), list.size() + 1, &cursor, item));
  EXPECT_EQ(std::string(item), std::string(255, 'b'));
  // Past the last "|" the items are empty, and stay so.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(qmx::TakeBulkItem(list.c_str(), list.size() + 1, &cursor, item));
    EXPECT_STREQ(item, "");
    // The cursor rests on the terminator and does not run past it, however often the function is
    // called.
    EXPECT_EQ(cursor, list.size());
  }
}

struct ParseCase {
  const char* item;
  bool ok;
  // The defaults serve the refused items, whose parsed fields are not compared.
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  const char* value = "";
  friend std::ostream& operator<<(std::ostream& out, const ParseCase& c) {
    return out << '"' << c.item << '"';
  }
};

class BulkItemParse : public testing::TestWithParam<ParseCase> {};

TEST_P(BulkItemParse, ExactlyThreeFields) {
  const ParseCase& c = GetParam();
  char item[256];
  // The item is copied into a buffer of the size that TakeBulkItem fills.
  std::strcpy(item, c.item);
  qmx::BulkWriteItem parsed;
  ASSERT_EQ(qmx::ParseBulkItem(item, &parsed), c.ok) << c.item;
  if (!c.ok) return;
  EXPECT_EQ(parsed.id, c.id);
  EXPECT_EQ(parsed.type, c.type);
  EXPECT_STREQ(parsed.value, c.value);
}

// The identifier may be decimal or hexadecimal (4660 is 0x1234), but in the type "0x0B" the digits
// end at the "x" and give 0, and the item still counts as well formed. Fields may be empty: ";;"
// is three empty fields, while ";;;" is four and is refused.
INSTANTIATE_TEST_SUITE_P(Items, BulkItemParse,
                         testing::Values(ParseCase{"0x1234;5;17", true, 0x1234, 5, "17"},
                                         ParseCase{"4660;8;2.5", true, 0x1234, 8, "2.5"},
                                         ParseCase{"0x10;11;", true, 0x10, 11, ""},
                                         ParseCase{"0x10;0x0B;x", true, 0x10, 0,
                                                   "x"},  // the type is decimal
                                         ParseCase{"0x1236;4", false}, ParseCase{"", false},
                                         ParseCase{"x", false}, ParseCase{"1;2;3;4", false},
                                         ParseCase{";;;", false}, ParseCase{";;", true, 0, 0, ""}));

}  // namespace
