// The clock and alarms family: the controller's clock, its reboot and its
// alarm lists, one exchange (or a run of page exchanges) each.
#include "ops/clock_alarms.h"

#include "api/report.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" {

int32_t QMX_CALL QMX_ReadDateTime(char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_ReadDateTime");
  return Report(ReadClock(text));
}

int32_t QMX_CALL QMX_WriteDateTime(const char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_WriteDateTime");
  return Report(WriteClock(text));
}

int32_t QMX_CALL QMX_Reboot(void) {
  BeginExport();
  return Report(RebootController());
}

int32_t QMX_CALL QMX_AcknowledgePendingAlarm(int32_t number) {
  BeginExport();
  return Report(AcknowledgeAlarm(number));
}

int32_t QMX_CALL QMX_DeleteAllHistoricalAlarms(void) {
  BeginExport();
  return Report(DeleteAlarmHistory());
}

int32_t QMX_CALL QMX_ReadPendingAlarmList(char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_ReadPendingAlarmList");
  return Report(ReadAlarmList(text, 0));
}

int32_t QMX_CALL QMX_ReadHistoricalAlarmList(char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_ReadHistoricalAlarmList");
  return Report(ReadAlarmList(text, 1));
}

}  // extern "C"
