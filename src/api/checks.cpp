// The checks front ends share before they act: a value text against its type,
// a firmware file as the download would read it.
#include <cstdint>
#include <cstring>

#include "api/report.h"
#include "firmware/firmware.h"
#include "qmxlib.h"
#include "vars/value_check.h"

using namespace qmx;

extern "C" {

int32_t QMX_CALL QMX_CheckValue(int32_t type, const char* text, char* canonical, int32_t capacity) {
  // Neither check uses the settings, so neither applies their defaults.
  BeginExportWithoutDefaults();
  if (!text) return RefuseNullPointer("QMX_CheckValue");
  if (!canonical && capacity != 0) return RefuseNullPointer("QMX_CheckValue");
  if (canonical && capacity < 1) return Refuse("QMX_CheckValue: capacity %d is below 1", capacity);
  const CheckedValue checked = CheckValueText(type, text);
  if (!checked.ok) return Refuse("%s", checked.reason.c_str());
  if (canonical) {
    if (checked.canonical.size() + 1 > static_cast<std::size_t>(capacity)) {
      canonical[0] = '\0';
      return Refuse("QMX_CheckValue: the value text needs %u bytes, capacity is %d",
                    static_cast<unsigned>(checked.canonical.size() + 1), capacity);
    }
    std::memcpy(canonical, checked.canonical.c_str(), checked.canonical.size() + 1);
  }
  return 1;
}

int32_t QMX_CALL QMX_CheckFirmwareFile(const char* path) {
  BeginExportWithoutDefaults();
  if (!path) return RefuseNullPointer("QMX_CheckFirmwareFile");
  return CheckFirmwareFile(path);
}

}  // extern "C"
