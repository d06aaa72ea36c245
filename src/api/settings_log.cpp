// Settings by name and the log ring.
#include "api/report.h"
#include "core/log.h"
#include "core/settings.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_SetIniVar(const char* name, const char* value) {
  BeginExport();
  if (!name || !value) return RefuseNullPointer("QMX_SetIniVar");
  return SetSettingLogged(name, value);
}

extern "C" int32_t QMX_CALL QMX_GetLogData(char* out) {
  BeginExport();
  if (!out) return RefuseNullPointer("QMX_GetLogData");
  // The host's buffer has no stated size and must hold kLogSlotSize (800) bytes. 0 means an empty
  // ring or a log lock not obtained.
  return TakeLogLine(out);
}
