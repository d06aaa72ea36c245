// The failed items of the last bulk write.
#include "worker/write_errors.h"

#include <cstdint>

#include "core/error_text.h"
#include "qmxlib.h"

extern "C" int32_t QMX_CALL QMX_GetWriteErrorList(char* text, int32_t capacity) {
  qmx::ClearErrorText();
  if (!text) return qmx::RefuseNullPointer("QMX_GetWriteErrorList");
  if (capacity < 1) {
    qmx::SetErrorText("QMX_GetWriteErrorList: capacity below 1");
    return 0;
  }
  return qmx::FormatWriteErrors(text, static_cast<std::size_t>(capacity));
}
