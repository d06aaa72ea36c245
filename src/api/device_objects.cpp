// The controller's identification objects, each exactly as the device sent it.
#include <cstdint>

#include "api/report.h"
#include "link/identification.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_ReadDeviceObjects(uint8_t* out, int32_t capacity, int32_t* count) {
  BeginExport();
  if (count) *count = 0;
  if (!out) return RefuseNullPointer("QMX_ReadDeviceObjects");
  if (capacity < 1) return Refuse("QMX_ReadDeviceObjects: capacity %d is below 1", capacity);
  return Report(ReadIdentificationObjects(out, static_cast<std::size_t>(capacity), count));
}
