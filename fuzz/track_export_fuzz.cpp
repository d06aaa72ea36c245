// libFuzzer target: a track export from a description file and a recording
// of any content; the export either succeeds with one row per whole record
// or fails, and never reads past the header text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "qmxlib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  const auto pieces = fuzz::Pieces(data, size, 3);
  if (pieces.size() < 2) return 0;
  const std::string& folder = fuzz::Scratch();
  fuzz::WriteFile(folder + "/current.dds", pieces[0].data(), pieces[0].size());
  fuzz::WriteFile(folder + "/vantdm.dat", pieces[1].data(), pieces[1].size());
  std::vector<char> header;
  if (pieces.size() > 2) header.assign(pieces[2].begin(), pieces[2].end());
  header.insert(header.end(), 3, '\0');  // three NUL-terminated values at most
  const std::int32_t rows = QMX_ExportTrackFile((folder + "/out.txt").c_str(), header.data());
  if (rows < 0 || static_cast<std::size_t>(rows) > pieces[1].size() / 4) std::abort();
  return 0;
}
