// libFuzzer target: identification answers (0x2B0E) from the wire, one
// after the other into one text as a chain of "more follows" answers builds it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "link/identification.h"
#include "link/transact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  const auto answers = fuzz::Pieces(data, size, 16);
  // An object's text is at most 5 + 2 x its length, so an answer never adds
  // more than three times its own size.
  std::vector<char> out(16 * 3 * qmx::kFrameCapacity + 1, '\x55');
  out[0] = '\0';  // as the collection starts it
  std::size_t used = 0;
  for (const auto& bytes : answers) {
    qmx::AnswerFrame answer;
    const std::size_t length = std::min(bytes.size(), answer.bytes.size());
    if (length) std::memcpy(answer.bytes.data(), bytes.data(), length);
    answer.length = static_cast<std::uint16_t>(length);
    const std::size_t before = used;
    qmx::AppendIdentificationObjects(answer, out.data(), &used);
    if (used < before || used >= out.size() || out[used] != '\0') std::abort();
  }
  return 0;
}
