// libFuzzer target: firmware file names and selections from the host: the
// name after the last separator, its extension, the copy's path, the
// selection with its selector and extension texts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/firmware.h"
#include "fuzz_common.h"
#include "worker/file_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  if (size < 4) return 0;
  const std::int32_t selection = static_cast<std::int32_t>(data[0] | (data[1] << 8));
  const auto pieces = fuzz::Pieces(data + 2, size - 2, 3);
  std::string texts[3];
  for (std::size_t i = 0; i < pieces.size(); ++i)
    texts[i].assign(pieces[i].begin(), pieces[i].end());
  const std::string_view name = qmx::FirmwareFileName(texts[0]);
  if (name.size() > texts[0].size()) std::abort();
  const std::string_view extension = qmx::FileNameExtension(name);
  if (!extension.empty() && extension[0] != '.') std::abort();
  std::string copy;
  if (qmx::BuildFirmwareCopyPath(fuzz::Scratch(), name, copy) &&
      copy.size() >= qmx::kLocalPathCapacity) {
    std::abort();
  }
  qmx::FirmwareTarget target;
  qmx::ResolveFirmwareSelection(selection, data[2], texts[1].c_str(), texts[2].c_str(), target);
  return 0;
}
