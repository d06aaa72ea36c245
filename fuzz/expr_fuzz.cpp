// libFuzzer target: arbitrary texts through the expression evaluator and the
// variable listing, over a table holding values of every type, long ones too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/settings.h"
#include "qmxlib.h"
#include "vars/values.h"

namespace {

bool Setup() {
  qmx::ApplyDefaults();
  qmx::SetSetting("Enable Log", "0");  // keep the fuzzer off the disk
  const struct {
    int id, type;
    std::string text;
    int sizeHint;
  } variables[] = {
      {1, qmx::kTypeInt32, "-5", 0},
      {2, qmx::kTypeBool, "true", 0},
      {3, qmx::kTypeFloat64, "1e300", 0},
      {4, qmx::kTypeFloat64, "-0.1234567", 0},
      {5, qmx::kTypeString, std::string(255, '7'), 255},
      {6, qmx::kTypeBinary, std::string(256, '9'), 0},
      {7, qmx::kTypeUInt32, "0xFFFFFFFF", 0},
      {8, qmx::kTypeEnum, "3", 0},
  };
  for (const auto& v : variables) QMX_SetVarValue(v.id, v.type, v.text.c_str(), v.sizeHint);
  QMX_SetVarValue(9, 0x8010, nullptr, 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = Setup();
  (void)ready;
  // Exactly sized and terminated, so that any over-read is caught.
  std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t offline = QMX_EvalExpr(text.c_str());
  // Without a port the online evaluation reads the same table.
  if (QMX_EvalExprOnline(text.c_str()) != offline) std::abort();

  // Each "V" adds at most "|" and ten digits.
  auto list = std::make_unique<char[]>(11 * (size + 1) + 1);
  const int32_t count = QMX_GetVarsInExpr(text.c_str(), list.get());
  if (count < 0 || std::strlen(list.get()) > 11 * static_cast<std::size_t>(count)) std::abort();
  // Every listed variable is found.
  for (char* item = list.get(); count > 0 && item;) {
    char* next = std::strchr(item, '|');
    if (next) *next++ = '\0';
    const auto id = static_cast<int32_t>(std::strtoul(item, nullptr, 10));
    if (QMX_FindVarInExpr(id, text.c_str()) != 1) std::abort();
    item = next;
  }
  return 0;
}
