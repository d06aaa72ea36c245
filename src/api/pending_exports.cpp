// Exports whose behaviour is still being built: each refuses with a reason,
// so a host that finds the ordinal gets a clear 0 instead of a missing symbol.
#include <cstdint>

#include "core/error_text.h"
#include "qmxlib.h"

namespace {
int32_t NotYet(const char* name) {
  qmx::SetErrorText("%s: not available in this build", name);
  return 0;
}
}  // namespace

extern "C" {
int32_t QMX_CALL QMX_CheckValue(int32_t, const char*, char*, int32_t) {
  return NotYet("QMX_CheckValue");
}
int32_t QMX_CALL QMX_CheckFirmwareFile(const char*) {
  return NotYet("QMX_CheckFirmwareFile");
}
int32_t QMX_CALL QMX_ReadDeviceObjects(uint8_t*, int32_t, int32_t*) {
  return NotYet("QMX_ReadDeviceObjects");
}
}
