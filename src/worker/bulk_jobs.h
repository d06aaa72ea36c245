// The bulk variable jobs (read all, write a list, read all in batches) and
// the execution of device functions: worker states 9 to 13.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "worker/job.h"

namespace qmx {

// A bulk write's list holds at most this many bytes with its terminator.
inline constexpr std::size_t kItemListCapacity = 8192;

// Where a list read over the variable table stands (state 11, ListReadStep).
// The poster starts it afresh, only the worker moves it on.
struct ListReadCursor {
  std::uint16_t phase = 0;  // 0 start, 1 non-Strings, 3 Strings, 4 done
  std::uint16_t cursor = 0;
  std::uint16_t batchCount = 0;
  std::uint8_t batch[120] = {};
  std::uint16_t total = 0;
};

// The parameters of the bulk jobs and of a function's execution (states 9
// to 13): filled by their posters in variable_ops, read by the steps here.
struct BulkJobParams : JobFamily<kJobBulkRead, kJobFunctionPoll> {
  std::atomic<std::uint32_t> itemCount{0};
  std::atomic<std::int32_t> itemIndex{-1};
  char itemList[kItemListCapacity] = {};
  std::atomic<std::uint16_t> functionId{0};
  std::atomic<std::uint16_t> functionStage{0};
  ListReadCursor listRead;
};

BulkJobParams& BulkJob();

// Identifiers per request 0x4104: the numeric variables' answers fit the
// 256-byte frame up to 31 records of 4-byte values; String values only 3.
inline constexpr std::uint16_t kNumericBatchSize = 31;
inline constexpr std::uint16_t kStringBatchSize = 3;

// One item of a bulk write holds at most this many characters.
inline constexpr std::size_t kBulkItemMaxLength = 255;

// The results of ListReadStep.
enum ListReadResult : int {
  kListReadFailed = 0,    // the request got no valid answer, or an exception
  kListReadBatch = 1,     // a batch was read
  kListReadFinished = 2,  // nothing left to read
};

// One batch of a list read over the variable table: first the variables that
// are not Strings, 31 identifiers a request, then the Strings, 3 a request.
// first 0 starts a new list read; any other value goes on from the last call.
// progress receives the share of the table read so far (after a batch).
int ListReadStep(std::uint16_t first, std::uint16_t* progress);

// Takes the item of a bulk-write list that starts at *cursor: the text up to
// the next "|" (the cursor moves past it) or, without one, up to the end (the
// cursor moves to the end). Copies it into item (256 bytes) and returns true;
// false, with item empty, when it is longer than kBulkItemMaxLength (the
// cursor still moves past it).
bool TakeBulkItem(const char* list, std::size_t listCapacity, std::size_t* cursor, char* item);

struct BulkWriteItem {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  const char* value = nullptr;  // points into the item text
};

// Splits an item "id;type;value" in place (the separators become NULs).
// False when it does not consist of exactly three fields.
bool ParseBulkItem(char* item, BulkWriteItem* out);

// QMX_GetTransferErrorList: the variables of the table without a valid value
// as "0xIIII;Type;0xSS|..." into text (at most 63 001 bytes); returns how
// many are listed.
std::int32_t TransferErrorList(char* text);

}  // namespace qmx
