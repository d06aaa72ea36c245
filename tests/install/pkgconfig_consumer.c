/* Built with plain cc and `pkg-config --cflags --libs qmxlib` against an
 * installed tree: identifies the controller on the port given. */
#include <qmxlib.h>
#include <qmxlib_version.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char id[1024] = "";
  char value[512] = "";
  uint16_t type = 0;
  if (argc < 2) return 2;
  printf("qmxlib %s\n", QMXLIB_VERSION);
  QMX_SetIniVar("Log Directory", "");
  if (!QMX_Open(argv[1])) return 1;
  int ok = QMX_ReadDeviceId(id) && strstr(id, "0x01;QMX-200") != NULL &&
           QMX_ReadValue(0x1103, &type, value) && type == 4 && strcmp(value, "-300") == 0;
  printf("%s\n0x1103 = %s (type %u)\n", id, value, (unsigned)type);
  QMX_Close();
  QMX_Terminate();
  return ok ? 0 : 1;
}
