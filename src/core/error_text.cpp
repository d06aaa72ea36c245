// The reason of the last failed or refused call, per thread. Interim: no
// reason is recorded yet.
#include "qmxlib.h"

extern "C" int32_t QMX_CALL QMX_GetErrorText(char* text, int32_t capacity) {
  if (!text || capacity < 1) return 0;
  text[0] = '\0';
  return 0;
}
