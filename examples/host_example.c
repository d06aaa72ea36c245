/* A host program: open a port, identify the controller, read and write a
 * variable, run a bulk read job with progress, evaluate an expression, close.
 *
 *   cc host_example.c $(pkg-config --cflags --libs qmxlib) -o host_example
 *   QMX_COM_DIR=/tmp/com ./host_example "COM1:115200@247"
 *   QMX_PORT="COM1:115200@247" ./host_example
 *
 * The library is not told how big a caller's buffer is, so each buffer below
 * is sized for the longest text the function can write. */
#include <qmxlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Identification: every object value is cut to 63 bytes, "0xNN;" and "|" add
 * 6 more; 8 objects (the usual set) fit in 8 * 69 bytes. A controller that
 * reports more objects needs a bigger buffer. */
enum { ID_TEXT_SIZE = 1024 };
/* A value text: the longest is a 255-byte Binary value as 510 hex digits. */
enum { VALUE_TEXT_SIZE = 512 };
/* The reason of a refusal, in words; the library cuts it to the capacity. */
enum { ERROR_TEXT_SIZE = 256 };

static void Sleep100ms(void) {
  struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

static int Fail(const char* what) {
  uint16_t status = 0;
  char reason[ERROR_TEXT_SIZE] = "";
  QMX_GetLastError(&status);
  QMX_GetErrorText(reason, sizeof reason);
  fprintf(stderr, "%s failed: status 0x%04X %s\n", what, (unsigned)status, reason);
  QMX_Close();
  QMX_Terminate();
  return 1;
}

int main(int argc, char** argv) {
  /* No default port: COM1 is a real serial port on most machines, and the
   * program would talk to whatever is wired to it. */
  const char* port = argc > 1 ? argv[1] : getenv("QMX_PORT");
  if (!port || !*port) {
    fprintf(stderr, "usage: host_example PORT (or set QMX_PORT), e.g. \"COM1:115200@247\"\n");
    return 2;
  }
  char id[ID_TEXT_SIZE];
  char value[VALUE_TEXT_SIZE];
  uint16_t type = 0;

  /* Keep the log out of the current folder; a short answer time-out. */
  QMX_SetIniVar("Log Directory", "/tmp");
  QMX_SetIniVar("Temp Directory", "/tmp");
  QMX_SetIniVar("Max Response Timeout", "500");
  if (!QMX_Open(port)) return Fail("QMX_Open");

  if (!QMX_ReadDeviceId(id)) return Fail("QMX_ReadDeviceId");
  printf("identification: %s\n", id);

  /* 0x1104 is a UInt16 (type 5) on the simulated controller. */
  if (!QMX_ReadValue(0x1104, &type, value)) return Fail("QMX_ReadValue");
  printf("0x1104 = %s (type %u)\n", value, (unsigned)type);
  /* 2 means "the worker is inside a poll, call again". */
  int32_t written;
  while ((written = QMX_WriteValue(0x1104, 5, "301")) == 2) Sleep100ms();
  if (written != 1) return Fail("QMX_WriteValue");
  if (!QMX_ReadValue(0x1104, &type, value)) return Fail("QMX_ReadValue");
  printf("0x1104 = %s after the write\n", value);

  /* Make a few more variables known, then read them all as one job. */
  QMX_SetVarValue(0x1103, 4, "0", 0);
  QMX_SetVarValue(0x1107, 8, "0", 0);
  if (!QMX_ReadValues()) return Fail("QMX_ReadValues");
  uint16_t state = 0, progress = 0;
  for (int polls = 0; polls < 300; ++polls) {
    QMX_GetTransferStatus(&state, &progress);
    printf("job state %u, %u%%\n", (unsigned)state, (unsigned)progress);
    if (state == 1 || state == 2 || state == 3) break; /* complete, error, aborted */
    Sleep100ms();
  }
  if (state != 1) return Fail("bulk read");
  QMX_GetVarValue(0x1107, &type, value);
  printf("0x1107 = %s from the table\n", value);

  /* Conditions over the table (V and the id in decimal): 1 when true. */
  int32_t condition = QMX_EvalExpr("V4356==301&&V4355<0");
  printf("V4356==301&&V4355<0 (0x1104 and 0x1103) is %d\n", (int)condition);

  QMX_Close();
  QMX_Terminate();
  return condition == 1 ? 0 : 1;
}
