// The jobs family: what the worker does for the host (bulk reads and writes,
// delays, data sets, supervision polling), their state and their errors.
#include "api/report.h"
#include "ops/variable_ops.h"
#include "qmxlib.h"
#include "worker/bulk_jobs.h"
#include "worker/data_set.h"
#include "worker/delay.h"
#include "worker/supervision.h"
#include "worker/worker.h"

using namespace qmx;

extern "C" {

// Both pointers are handed to ReadJobState as they came; this export refuses nothing and returns 1
// whatever the state is.
int32_t QMX_CALL QMX_GetTransferStatus(uint16_t* state, uint16_t* progress) {
  BeginExport();
  ReadJobState(state, progress);
  return 1;
}

// BeginExport clears only the text behind QMX_GetErrorText; the transfer errors are counted apart
// from it.
int32_t QMX_CALL QMX_GetTransferErrorCount(void) {
  BeginExport();
  return static_cast<int32_t>(TransferErrorCount());
}

int32_t QMX_CALL QMX_GetTransferErrorList(char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_GetTransferErrorList");
  return TransferErrorList(text);
}

// Returns 1 whether or not a job was running, so the result does not tell if anything was
// cancelled.
int32_t QMX_CALL QMX_AbortFileTransfer(void) {
  BeginExport();
  AbortJob();
  return 1;
}

// The result tells only whether the delay was posted, not that it has passed.
int32_t QMX_CALL QMX_Delay(int32_t ms) {
  BeginExport();
  return PostDelay(ms) ? 1 : 0;
}

// The outcome goes through Report, so an exchange made while posting updates the last status;
// without one the earlier status stays.
int32_t QMX_CALL QMX_ReadValues(void) {
  BeginExport();
  return Report(PostBulkRead());
}

// Unlike QMX_ReadValues, the result is returned directly, so no status or reason is added here.
int32_t QMX_CALL QMX_WriteValues(const char* text) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_WriteValues");
  return PostBulkWrite(text);
}

int32_t QMX_CALL QMX_ReadDataSet(const char* channelList, int32_t counterId) {
  BeginExport();
  if (!channelList) return RefuseNullPointer("QMX_ReadDataSet");
  return Report(ReadDataSet(channelList, counterId));
}

// The array comes without a length, so the host must provide room for the whole data set.
int32_t QMX_CALL QMX_GetDataSet(float* values) {
  BeginExport();
  if (!values) return RefuseNullPointer("QMX_GetDataSet");
  return GetDataSet(values);
}

int32_t QMX_CALL QMX_ReadSupervisionData(const char* idList) {
  BeginExport();
  if (!idList) return RefuseNullPointer("QMX_ReadSupervisionData");
  return Report(ReadSupervisionData(idList));
}

int32_t QMX_CALL QMX_StartSupervisionCommunication(void) {
  BeginExport();
  return StartSupervision();
}

// Always returns 1, also when no polling was under way.
int32_t QMX_CALL QMX_SuspendSupervisionCommunication(void) {
  BeginExport();
  PausePolling();
  return 1;
}

int32_t QMX_CALL QMX_AddToSupervisionCommunication(const char* idList) {
  BeginExport();
  if (!idList) return RefuseNullPointer("QMX_AddToSupervisionCommunication");
  return AddToSupervision(idList);
}

// The start value is passed on unchecked; only a null list is refused here.
int32_t QMX_CALL QMX_DeleteFromSupervisionCommunication(const char* idList, int32_t start) {
  BeginExport();
  if (!idList) return RefuseNullPointer("QMX_DeleteFromSupervisionCommunication");
  return DeleteFromSupervision(idList, start);
}

}  // extern "C"
