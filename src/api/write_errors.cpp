// The failed items of the last bulk write.
#include "worker/write_errors.h"

#include <cstdint>

#include "api/report.h"
#include "qmxlib.h"

using namespace qmx;

extern "C" int32_t QMX_CALL QMX_GetWriteErrorList(char* text, int32_t capacity) {
  BeginExport();
  if (!text) return RefuseNullPointer("QMX_GetWriteErrorList");
  // Tested before the cast below: a negative capacity turned into std::size_t would become a huge
  // size and no longer bound the text.
  if (capacity < 1) return Refuse("QMX_GetWriteErrorList: capacity below 1");
  return FormatWriteErrors(text, static_cast<std::size_t>(capacity));
}
