// libFuzzer target: arbitrary answer frames through the variable answer
// handling, arbitrary texts through the value parsers and formatters.
//
// Input: byte 0 selects what is fed, bytes 1-4 are parameters, the rest is
// the frame or text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/settings.h"
#include "link/transact.h"
#include "qmxlib.h"
#include "vars/values.h"
#include "vars/var_requests.h"
#include "vars/var_table.h"

namespace {

bool Setup() {
  qmx::ApplyDefaults();
  qmx::SetSetting("Enable Log", "0");  // keep the fuzzer off the disk
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = Setup();
  (void)ready;
  static unsigned runs = 0;
  if (++runs % 4096 == 0) qmx::ClearVariableTable();
  if (size < 5) return 0;
  const std::uint8_t mode = data[0] % 4;
  const auto param = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  const auto count = static_cast<std::uint16_t>((data[3] << 8) | data[4]);
  const std::uint8_t* body = data + 5;
  const std::size_t bodySize = size - 5;

  if (mode == 0) {
    // A text: exactly sized and terminated, so that any over-read is caught.
    std::string text(reinterpret_cast<const char*>(body), bodySize);
    std::uint8_t record[qmx::kValueRecordCapacity];
    qmx::ParseValueText(param, text.c_str(), record);
    if (qmx::ParseValueText(param % 14, text.c_str(), record) > 0) {
      char formatted[qmx::kValueTextCapacity];
      qmx::FormatValueText(formatted, sizeof formatted, param % 14, record);
      qmx::StoreValue(count, param % 14, record, static_cast<std::int8_t>(data[3]));
    }
    ConvertToDouble(text.c_str());
    qmx::ParseBool(text.c_str());
    QMX_SetVarValue(count, param, text.c_str(), data[4]);
    return 0;
  }

  static const std::uint16_t kCodes[] = {qmx::kReadVariable, qmx::kReadVariableList,
                                         qmx::kWriteVariable};
  auto frame = std::make_unique<std::uint8_t[]>(bodySize ? bodySize : 1);
  if (bodySize) std::memcpy(frame.get(), body, bodySize);
  auto text = std::make_unique<char[]>(qmx::kValueTextCapacity);
  qmx::ApplyVariableAnswer(kCodes[mode - 1], param, count, text.get(), {frame.get(), bodySize},
                           {frame.get(), bodySize});
  std::uint16_t type = 0;
  QMX_GetVarValue(param, &type, text.get());
  return 0;
}
