// The records family: the data source, the recording file's pages and the
// track file.
#include "api/report.h"
#include "qmxlib.h"
#include "records/recording.h"
#include "records/track.h"

using namespace qmx;

extern "C" {

// The source number is not checked here, and 1 is returned whatever it is.
int32_t QMX_CALL QMX_SetDataSource(uint16_t source) {
  BeginExport();
  SelectDataSource(source);
  return 1;
}

int32_t QMX_CALL QMX_SetDataFilePage(int32_t first, int32_t pageLength, int32_t channelCount) {
  BeginExport();
  return SetDataFilePage(first, pageLength, channelCount);
}

// No capacity is passed, so the host must provide room for everything ReadDataFilePage writes.
int32_t QMX_CALL QMX_ReadDataFilePage(float* values) {
  BeginExport();
  if (!values) return RefuseNullPointer("QMX_ReadDataFilePage");
  return ReadDataFilePage(values);
}

// The argument is unnamed and has no effect on the check.
int32_t QMX_CALL QMX_CheckTrackFile(int32_t) {
  BeginExport();
  return CheckTrackFile();
}

int32_t QMX_CALL QMX_DeleteTrackFile(void) {
  BeginExport();
  return DeleteTrackFile();
}

// Only a null output path is refused; headerValues is passed on as it came, null included.
int32_t QMX_CALL QMX_ExportTrackFile(const char* outPath, const char* headerValues) {
  BeginExport();
  if (!outPath) return RefuseNullPointer("QMX_ExportTrackFile");
  return ExportTrackFile(outPath, headerValues);
}

}  // extern "C"
