/*
 * Opens a serial device read-only, puts it into raw mode at the given rate and framing, and hands
 * its bytes on as they come. The constructor either leaves a configured descriptor or throws. Read
 * then waits in poll rather than in read, so its wait is bounded by the caller's waitMs.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/common.h"
#include "os/bus_listen.h"
#include "os/os.h"

namespace qmxcli {

namespace {

speed_t SpeedOf(unsigned baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      // No listed rate maps to 0, so the constructor can take it as unsupported and refuse before
      // opening anything.
      return 0;
  }
}

}  // namespace

BusListener::BusListener(const std::string& path, unsigned baud, LineFraming framing) {
  speed_t speed = SpeedOf(baud);
  if (speed == 0)
    throw UsageError("sniff: baud rate " + std::to_string(baud) + " is not supported");
  // O_NONBLOCK keeps open from waiting for a carrier signal, and O_NOCTTY keeps the line from
  // becoming the controlling terminal.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    std::string why = os::SerialDeviceProblem(path);
    if (why.empty()) why = std::strerror(errno);
    throw Failure("sniff: cannot open " + path + ": " + why);
  }
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw Failure("sniff: " + path + " is not a serial device");
  }
  // Raw bytes in, nothing echoed or translated; a byte with a parity error
  // is still passed on (it shows up as noise).
  ::cfmakeraw(&tio);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cflag &= ~(PARENB | PARODD | CSTOPB | CRTSCTS);
  // 8O1 sets PARENB and PARODD, 8E1 sets PARENB alone, and 8N2 sets only CSTOPB.
  if (framing.parity != 'N') tio.c_cflag |= PARENB;
  if (framing.parity == 'O') tio.c_cflag |= PARODD;
  if (framing.stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(INPCK | IXON | IXOFF);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  ::tcsetattr(fd_, TCSANOW, &tio);
}

BusListener::~BusListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool BusListener::Read(Bytes* out, int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, waitMs);
  if (ready < 0) return errno == EINTR;
  // A quiet line is no error: true with nothing appended means keep listening.
  if (ready == 0) return true;
  // POLLIN is tested first, so bytes that arrived before a hang-up are still read.
  if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
  std::uint8_t chunk[512];
  ssize_t got = ::read(fd_, chunk, sizeof chunk);
  if (got > 0) {
    out->insert(out->end(), chunk, chunk + got);
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  return false;  // end of file or EIO: the device is gone
}

}  // namespace qmxcli
