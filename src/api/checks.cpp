// The checks front ends share before they act: a value text against its type,
// a firmware file as the download would read it.
#include <cstdint>
#include <cstring>

#include "core/error_text.h"
#include "firmware/firmware.h"
#include "qmxlib.h"
#include "vars/value_check.h"

extern "C" {

int32_t QMX_CALL QMX_CheckValue(int32_t type, const char* text, char* canonical, int32_t capacity) {
  // Neither check uses the settings, so neither applies their defaults.
  qmx::ClearErrorText();
  if (!text) return qmx::RefuseNullPointer("QMX_CheckValue");
  if (!canonical && capacity != 0) return qmx::RefuseNullPointer("QMX_CheckValue");
  if (canonical && capacity < 1) {
    qmx::SetErrorText("QMX_CheckValue: capacity %d is below 1", static_cast<int>(capacity));
    return 0;
  }
  const qmx::CheckedValue checked = qmx::CheckValueText(type, text);
  if (!checked.ok) {
    qmx::SetErrorText("%s", checked.reason.c_str());
    return 0;
  }
  if (canonical) {
    if (checked.canonical.size() + 1 > static_cast<std::size_t>(capacity)) {
      qmx::SetErrorText("QMX_CheckValue: the value text needs %u bytes, capacity is %d",
                        static_cast<unsigned>(checked.canonical.size() + 1),
                        static_cast<int>(capacity));
      canonical[0] = '\0';
      return 0;
    }
    std::memcpy(canonical, checked.canonical.c_str(), checked.canonical.size() + 1);
  }
  return 1;
}

int32_t QMX_CALL QMX_CheckFirmwareFile(const char* path) {
  qmx::ClearErrorText();
  if (!path) return qmx::RefuseNullPointer("QMX_CheckFirmwareFile");
  return qmx::CheckFirmwareFile(path);
}

}  // extern "C"
