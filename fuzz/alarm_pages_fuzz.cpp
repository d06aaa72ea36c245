// libFuzzer target: alarm list answers from the wire. The input is a chain
// of page answers that a controller might send; the list text must stay
// within what the pages taken can hold, and paging must end.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "link/transact.h"
#include "ops/clock_alarms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  const auto pages = fuzz::Pieces(data, size, 32);
  std::size_t served = 0;
  const qmx::AlarmPageExchange exchange = [&](const char*, std::uint16_t code, std::uint16_t,
                                              qmx::AnswerFrame* answer) -> std::int32_t {
    if (served >= pages.size()) return 0;
    const auto& page = pages[served++];
    *answer = qmx::AnswerFrame{};
    const std::size_t length = std::min(page.size(), answer->bytes.size());
    if (length) std::memcpy(answer->bytes.data(), page.data(), length);
    answer->length = static_cast<std::uint16_t>(length);
    (void)code;
    return 1;
  };
  // Every page gives at most 8 entries of at most 81 characters and a "|".
  std::vector<char> text(pages.size() * 8 * (qmx::kAlarmEntryTextMax + 1) + 1, '\x55');
  qmx::ReadAlarmList(text.data(), data[0] & 1, exchange);
  if (std::memchr(text.data(), '\0', text.size()) == nullptr) std::abort();
  if (served > pages.size()) std::abort();
  for (const auto& page : pages) {
    qmx::AnswerFrame frame;
    const std::size_t length = std::min(page.size(), frame.bytes.size());
    if (length) std::memcpy(frame.bytes.data(), page.data(), length);
    frame.length = static_cast<std::uint16_t>(length);
    const qmx::AlarmPage parsed = qmx::ParseAlarmPage(frame);
    if (parsed.count > 8 || parsed.count > parsed.claimedCount) std::abort();
  }
  return 0;
}
