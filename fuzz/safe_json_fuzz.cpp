// libFuzzer target: the front ends' one entry for outside JSON. Whatever the
// bytes, no exception leaves it and nothing overflows the stack; what it
// takes is nested at most 32 deep and writes back as UTF-8 that it takes
// again; a refusal's reason stays short; controller bytes go through UTF-8
// and back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "values/safe_json.h"

namespace {

int Depth(const nlohmann::json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = qmxcli::ParseOutsideJson<nlohmann::json>(text);
  if (parsed.ok()) {
    if (Depth(parsed.value) > qmxcli::kOutsideDepthLimit) std::abort();
    const std::string written = qmxcli::SafeDump(parsed.value);
    if (!qmxcli::IsUtf8(written)) std::abort();
    auto again = qmxcli::ParseOutsideJson<nlohmann::json>(written, written.size() + 1);
    if (!again.ok() || again.value != parsed.value) std::abort();
  } else if (parsed.reason.empty() || parsed.reason.size() > 400 ||
             !qmxcli::IsUtf8(parsed.reason)) {
    std::abort();
  }
  auto ordered = qmxcli::ParseOutsideJson<nlohmann::ordered_json>(text);
  if (ordered.ok() != parsed.ok()) std::abort();
  const std::string echoed = qmxcli::Echo(text);
  if (!qmxcli::IsUtf8(echoed) || echoed.size() > 4 * qmxcli::kEchoLimit + 40) std::abort();
  std::string back;
  if (!qmxcli::Utf8ToLatin1(qmxcli::Latin1ToUtf8(text), &back) || back != text) std::abort();
  return 0;
}
