// libFuzzer target: the bulk write list from the host ("id;type;value|..."),
// item by item as the job takes it, each value through its type's parser.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "vars/values.h"
#include "vars/var_table.h"
#include "worker/bulk_jobs.h"
#include "worker/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  if (size >= qmx::kItemListCapacity) return 0;  // QMX_WriteValues refuses those whole
  const std::string list(reinterpret_cast<const char*>(data), size);
  const std::size_t length = std::strlen(list.c_str());
  std::size_t cursor = 0;
  std::size_t items = 0;
  while (cursor < length && items++ <= length) {
    char item[256];
    const std::size_t before = cursor;
    const bool taken = qmx::TakeBulkItem(list.c_str(), length + 1, &cursor, item);
    if (cursor <= before || cursor > length + 1) std::abort();
    if (!taken) continue;
    if (std::strlen(item) >= sizeof item) std::abort();
    qmx::BulkWriteItem parsed;
    if (!qmx::ParseBulkItem(item, &parsed)) continue;
    std::uint8_t record[qmx::kValueRecordCapacity];
    if (qmx::ParseValueText(parsed.type, parsed.value, record) > 0) {
      char text[qmx::kValueTextCapacity];
      qmx::FormatValueText(text, sizeof text, parsed.type, record);
    }
  }
  return 0;
}
