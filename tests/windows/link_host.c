/* A host application as its developer writes it: compiled against qmxlib.h,
 * linked with the import library, QMXLIB.dll loaded by the system at start.
 * On 32-bit Windows every call goes through a __stdcall prototype, so a
 * wrong decoration in the import library fails the link and a wrong calling
 * convention breaks the stack on the first calls below.
 *
 *   qmx_linkhost.exe [PORTSPEC]    e.g. COM5:115200 with a controller on it */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "qmxlib.h"

static int passed;
static int failed;

static void Check(const char* name, int ok, const char* detail) {
  printf("[%s] %s: %s\n", ok ? "ok" : "FAIL", name, detail);
  if (ok)
    ++passed;
  else
    ++failed;
}

int main(int argc, char** argv) {
  char text[1024];
  char detail[1200];

  Check("set a setting", QMX_SetIniVar("Max Response Timeout", "100") == 1,
        "Max Response Timeout=100");

  memset(text, 0, sizeof text);
  QMX_GetLocalTime(text);
  Check("local time", strlen(text) == 19 && text[4] == '-' && text[10] == ' ', text);

  /* A double result and a double argument between two 32-bit ones. */
  const double converted = ConvertToDouble("2,5");
  snprintf(detail, sizeof detail, "ConvertToDouble(\"2,5\") = %g", converted);
  Check("double result", fabs(converted - 2.5) < 1e-12, detail);
  memset(text, 0, sizeof text);
  FormatDouble(text, 3.14159, 2);
  snprintf(detail, sizeof detail, "FormatDouble(3.14159, 2) = \"%s\"", text);
  Check("double argument", strcmp(text, "3.14") == 0, detail);

  Check("unused argument", QMX_GetUtcTime(12345) == 0, "QMX_GetUtcTime returns 0");
  Check("expression", QMX_EvalExpr("3>2&&0x10==16") == 1, "3>2&&0x10==16 = 1");

  if (argc > 1) {
    snprintf(detail, sizeof detail, "QMX_Open(\"%s\")", argv[1]);
    const int opened = QMX_Open(argv[1]);
    Check("open", opened == 1, detail);
    if (opened == 1) {
      memset(text, 0, sizeof text);
      const int read = QMX_ReadDeviceId(text);
      Check("identification", read == 1 && strstr(text, "0x00;") != NULL, text);
      uint16_t type = 0;
      memset(text, 0, sizeof text);
      const int value = QMX_ReadValue(0x1104, &type, text);
      snprintf(detail, sizeof detail, "0x1104: type %u, \"%s\"", type, text);
      Check("read value", value == 1 && type == 5, detail);
    }
  }

  /* A port that is not there: refused, with a reason in words. */
  Check("missing port", QMX_Open("COM9:115200") == 0, "QMX_Open(\"COM9:115200\") = 0");
  int logged = 0;
  memset(text, 0, sizeof text);
  while (QMX_GetLogData(text) == 1) {
    if (strstr(text, "COM9: cannot open (") != NULL) logged = 1;
  }
  Check("reason in the log", logged, "COM9: cannot open (...)");
  memset(text, 0, sizeof text);
  const int length = QMX_GetErrorText(text, (int32_t)sizeof text);
  snprintf(detail, sizeof detail, "QMX_GetErrorText = %d, \"%s\"", length, text);
  Check("error text", length == (int)strlen(text), detail);

  Check("terminate", QMX_Terminate() == 1, "QMX_Terminate");
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
