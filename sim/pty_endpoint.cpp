#include "pty_endpoint.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// <asm/termbits.h> and <termios.h> cannot be included together; declare the
// two libc calls needed here.
extern "C" {
int posix_openpt(int flags);
int grantpt(int fd);
int unlockpt(int fd);
int ptsname_r(int fd, char* buf, size_t buflen);
}

namespace qmxsim {

PtyEndpoint::PtyEndpoint(const std::string& comDir, unsigned port, bool exclusive) {
  const std::string link = comDir + "/COM" + std::to_string(port);
  if (exclusive) {
    // A link whose terminal still exists belongs to a peer that is running;
    // taking it over would cut that peer's host off.
    char target[256] = {};
    struct stat info {};
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && stat(target, &info) == 0 &&
        S_ISCHR(info.st_mode)) {
      problem_ = link + " is already served by another simulator (" + target + ")";
      return;
    }
  }
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return;
  char name[128] = {};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  slavePath_ = name;
  // Holding the slave open keeps the master readable/writable (no EIO)
  // between the host's opens and closes.
  slaveKeepAlive_ = open(name, O_RDWR | O_NOCTTY);
  if (slaveKeepAlive_ >= 0) {
    // Raw mode on the slave, so that bytes pass unchanged in both directions.
    struct termios2 tio {};
    if (ioctl(slaveKeepAlive_, TCGETS2, &tio) == 0) {
      tio.c_iflag = 0;
      tio.c_oflag = 0;
      tio.c_lflag = 0;
      tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
      tio.c_cc[VMIN] = 1;
      tio.c_cc[VTIME] = 0;
      ioctl(slaveKeepAlive_, TCSETS2, &tio);
    }
  }
  linkPath_ = link;
  unlink(linkPath_.c_str());
  if (symlink(name, linkPath_.c_str()) != 0) {
    problem_ = "cannot make the link " + linkPath_ + ": " + std::strerror(errno);
    linkPath_.clear();
  }
}

PtyEndpoint::~PtyEndpoint() {
  // Only our own link: another peer may have published the name since.
  char target[256] = {};
  if (!linkPath_.empty() && readlink(linkPath_.c_str(), target, sizeof target - 1) > 0 &&
      slavePath_ == target) {
    unlink(linkPath_.c_str());
  }
  if (slaveKeepAlive_ >= 0) close(slaveKeepAlive_);
  if (master_ >= 0) close(master_);
}

std::size_t PtyEndpoint::Read(std::uint8_t* buffer, std::size_t capacity, int waitMs) {
  if (master_ < 0 || capacity == 0) return 0;
  pollfd entry{master_, POLLIN, 0};
  int ready = poll(&entry, 1, waitMs);
  if (ready <= 0 || !(entry.revents & POLLIN)) return 0;
  ssize_t got = read(master_, buffer, capacity);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t PtyEndpoint::ReadMicroseconds(std::uint8_t* buffer, std::size_t capacity,
                                          std::int64_t waitUs) {
  if (master_ < 0 || capacity == 0) return 0;
  pollfd entry{master_, POLLIN, 0};
  const std::int64_t wait = waitUs < 0 ? 0 : waitUs;
  const timespec limit{static_cast<time_t>(wait / 1000000),
                       static_cast<long>(wait % 1000000) * 1000};
  int ready = ppoll(&entry, 1, &limit, nullptr);
  if (ready <= 0 || !(entry.revents & POLLIN)) return 0;
  ssize_t got = read(master_, buffer, capacity);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool PtyEndpoint::Write(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t wrote = write(master_, bytes + done, count - done);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::uint32_t PtyEndpoint::HostBaud() const {
  if (master_ < 0) return 0;
  struct termios2 tio {};
  if (ioctl(master_, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

void PtyEndpoint::DiscardInput() {
  if (master_ >= 0) ioctl(master_, TCFLSH, TCIFLUSH);
}

std::string MakeTempComDir() {
  char pattern[] = "/tmp/qmx-com-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? std::string(made) : std::string();
}

}  // namespace qmxsim
