// libFuzzer target: a recording file read back page by page, whatever its
// content and whatever page layout the host announces.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "qmxlib.h"
#include "records/recording.h"

// Stores the input's tail as the recording, announces a layout from its first bytes, then reads
// three successive pages. The data source outlives the call, so it is put back to 0 for the next
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  if (size < 4) return 0;
  const std::string& folder = fuzz::Scratch();
  fuzz::WriteFile(folder + "/vantdm.dat", data + 4, size - 4);
  const std::int32_t channels = static_cast<std::int8_t>(data[0]);
  const std::int32_t pageLength = data[1];
  const std::int32_t first = static_cast<std::int8_t>(data[2]);
  const std::int32_t records = QMX_SetDataFilePage(-1, pageLength, channels);
  if (records < 0) std::abort();
  // Whole records only: 25 bytes with 3 channels hold at most 2 records, 24 bytes.
  if (records > 0 && static_cast<std::size_t>(records) * 4 * channels > size - 4) std::abort();
  QMX_SetDataSource(1);
  float values[8 + 1];
  for (int page = 0; page < 3; ++page) {
    QMX_SetDataFilePage(first + page * pageLength, pageLength, channels);
    // Allows pageLength + 2 reads, so a full page still gets to return its closing 0.
    for (int k = 0; k <= pageLength + 1; ++k) {
      values[8] = 42.0f;
      const std::int32_t read = QMX_ReadDataFilePage(values);
      if (read < 0 || read > 8 || values[8] != 42.0f) std::abort();
      if (read == 0) break;
    }
  }
  QMX_SetDataSource(0);
  return 0;
}
