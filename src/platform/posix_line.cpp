/*
 * Configures and flushes a serial terminal through Linux ioctls on the caller's open descriptor,
 * reporting no failure back.
 */
#include "platform/posix_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qmx::platform::detail {

void ApplyLineSettings(int fd, std::uint32_t baud) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return;
  tio.c_iflag = INPCK;  // parity errors are checked; no character processing
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // The old rate and size bits must go first, or the OR below would mix with them.
  tio.c_cflag &= ~(CBAUD | CSIZE | CSTOPB | PARODD | CRTSCTS);
  tio.c_cflag |= BOTHER | CS8 | PARENB | CREAD | CLOCAL;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ioctl(fd, TCSETS2, &tio);
}

void RaiseModemLines(int fd) {
  // TIOCMBIS sets just these bits; other modem lines keep their state.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
}

void FlushInput(int fd) {
  ioctl(fd, TCFLSH, TCIFLUSH);
}
void FlushBoth(int fd) {
  ioctl(fd, TCFLSH, TCIOFLUSH);
}

}  // namespace qmx::platform::detail
