// libFuzzer target: id lists from the host ("0x1001|4099|...") for
// supervision and data sets: never more ids than items, never an id made of
// a cut item.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "worker/supervision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  // Short inputs are repeated, so that lists also pass the copy's limit.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text.size() < 64 && (text[0] & 1)) {
    while (text.size() <= qmx::kIdListTextLimit) text += text;
  }
  const std::size_t length = std::strlen(text.c_str());
  const auto ids = qmx::ParseIdList(text.c_str());
  const std::size_t bars = static_cast<std::size_t>(
      std::count(text.c_str(), text.c_str() + std::min(length, qmx::kIdListTextLimit), '|'));
  if (ids.size() > bars + 1) std::abort();
  if (length <= qmx::kIdListTextLimit && length > 0 &&
      ids.size() != bars + (text[length - 1] == '|' ? 0 : 1)) {
    std::abort();
  }
  return 0;
}
