// libFuzzer target: the channel description file "current.dds" from the
// host, and the track export header built from it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "fuzz_common.h"
#include "records/track.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = fuzz::Quiet();
  (void)quiet;
  // The first byte splits off the header values (NUL-separated texts).
  const std::size_t split = size ? std::min<std::size_t>(data[0], size - 1) : 0;
  std::vector<char> header(data + (size ? 1 : 0), data + (size ? 1 : 0) + split);
  // Three values, each NUL-terminated, as the host passes them (an empty
  // one ends them early).
  header.insert(header.end(), 3, '\0');
  const std::string content(reinterpret_cast<const char*>(data) + (size ? 1 + split : 0),
                            size ? size - 1 - split : 0);
  qmx::ChannelDescription description;
  if (qmx::ParseChannelDescription(content, description) != qmx::DescriptionStatus::kOk) return 0;
  const auto lines = qmx::SplitText(description.lines, '|', qmx::kMaxTrackChannels);
  const auto names = qmx::SplitText(description.names, '|', qmx::kMaxTrackChannels);
  if (lines.size() != description.count || names.size() != description.count) return 0;
  const std::string text =
      qmx::ExportHeaderText(lines, names, qmx::ReadHeaderValues(header.data()));
  if (text.empty()) std::abort();
  return 0;
}
