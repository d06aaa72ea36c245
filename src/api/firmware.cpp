// The firmware family: a firmware or data file prepared and its transfer posted.
#include "firmware/firmware.h"

#include "api/report.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_DownloadFirmware(const char* path, uint16_t fileId,
                                                 const char* selectorName, const char* extension,
                                                 int32_t selection) {
  BeginExport();
  if (!path) return RefuseNullPointer("QMX_DownloadFirmware");
  return DownloadFirmware(path, fileId, selectorName, extension, selection);
}
