// The link family: the port scan, identification, the communication status
// and the link statistics.
#include "link/link.h"

#include <cstring>
#include <string>

#include "api/lifecycle.h"
#include "api/report.h"
#include "link/comm_status.h"
#include "link/identification.h"
#include "link/link_statistics.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" {

int32_t QMX_CALL QMX_AutoScan(char* out, uint16_t* port, uint32_t* baud) {
  BeginExport();
  if (!out) return RefuseNullPointer("QMX_AutoScan");
  // The scan opens ports, which needs the started library (the lock, the worker).
  EnsureStarted();
  return Report(ScanForController(out, port, baud));
}

int32_t QMX_CALL QMX_ReadDeviceId(char* out) {
  BeginExport();
  // The text has no bound of its own, so there is no scratch buffer to use instead.
  if (!out) return RefuseNullPointer("QMX_ReadDeviceId");
  return Report(ReadIdentification(out));
}

int32_t QMX_CALL QMX_GetCommStatus(uint16_t* link, uint16_t* transmit, uint16_t* receive) {
  BeginExport();
  return GetCommStatus(link, transmit, receive);
}

int32_t QMX_CALL QMX_GetLinkStatistics(char* text, int32_t capacity) {
  BeginExportWithoutDefaults();
  if (!text) return RefuseNullPointer("QMX_GetLinkStatistics");
  if (capacity < 1) return Refuse("QMX_GetLinkStatistics: capacity %d", capacity);
  const std::string statistics = LinkStatisticsText();
  const std::size_t length = statistics.size() < static_cast<std::size_t>(capacity)
                                 ? statistics.size()
                                 : static_cast<std::size_t>(capacity) - 1;
  std::memcpy(text, statistics.data(), length);
  text[length] = '\0';
  return static_cast<int32_t>(length);
}

int32_t QMX_CALL QMX_ResetLinkStatistics(void) {
  BeginExportWithoutDefaults();
  ResetLinkStatistics();
  return 1;
}

}  // extern "C"
