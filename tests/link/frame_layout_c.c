/* The frame tap's entry as a C compiler lays it out (the C++ test compares). */
#include <stddef.h>

#include "qmxlib.h"

_Static_assert(sizeof(QMX_FRAME) == 280, "QMX_FRAME is 280 bytes");

int qmxtest_frame_layout_from_c(unsigned long* offsets, unsigned long* size) {
  offsets[0] = offsetof(QMX_FRAME, timeUs);
  offsets[1] = offsetof(QMX_FRAME, sequence);
  offsets[2] = offsetof(QMX_FRAME, kind);
  offsets[3] = offsetof(QMX_FRAME, port);
  offsets[4] = offsetof(QMX_FRAME, attempt);
  offsets[5] = offsetof(QMX_FRAME, length);
  offsets[6] = offsetof(QMX_FRAME, detail);
  offsets[7] = offsetof(QMX_FRAME, reserved);
  offsets[8] = offsetof(QMX_FRAME, bytes);
  *size = sizeof(QMX_FRAME);
  return 9;
}
