// The host side of a simulator's line with plain POSIX calls: opens the COM
// link like a serial port, sets its baud rate, writes request frames and
// collects answers until their checksum is valid or a time-out passes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sim_frame.h"

namespace simtest {

using qmxsim::Bytes;

inline speed_t SpeedOf(unsigned baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    default:
      return B115200;
  }
}

class HostLine {
 public:
  explicit HostLine(const std::string& path, unsigned baud = 115200) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0) SetBaud(baud);
  }
  ~HostLine() {
    if (fd_ >= 0) close(fd_);
  }
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  bool ok() const { return fd_ >= 0; }

  void SetBaud(unsigned baud) {
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, SpeedOf(baud));
    cfsetospeed(&tio, SpeedOf(baud));
    tcsetattr(fd_, TCSANOW, &tio);
  }

  bool WriteRaw(const Bytes& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Sends body plus its checksum.
  bool Send(Bytes body) {
    qmxsim::AppendCrc(body);
    return WriteRaw(body);
  }

  // Collects bytes until they end in a valid checksum or timeoutMs passes;
  // returns what came (possibly nothing or an invalid frame). pieces counts
  // the reads that delivered bytes.
  Bytes Receive(int timeoutMs = 500, int* pieces = nullptr) {
    Bytes got;
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, left > 0 ? left : 0) <= 0) continue;
      if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        if (!(entry.revents & POLLIN)) break;
      }
      std::uint8_t buffer[512];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      ++reads;
      got.insert(got.end(), buffer, buffer + n);
      if (qmxsim::CrcValid(got)) break;
    }
    if (pieces) *pieces = reads;
    return got;
  }

  // One read that delivered bytes: how many, and when (ms after Collect began).
  struct Read {
    std::size_t bytes;
    double atMs;
  };

  // Collects until count bytes came or timeoutMs passes, noting every read.
  Bytes Collect(std::size_t count, int timeoutMs, std::vector<Read>* reads = nullptr) {
    Bytes got;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, left > 0 ? left : 0) <= 0) continue;
      if (!(entry.revents & POLLIN)) break;
      std::uint8_t buffer[512];
      ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      if (reads)
        reads->push_back({static_cast<std::size_t>(n), std::chrono::duration<double, std::milli>(
                                                           std::chrono::steady_clock::now() - start)
                                                           .count()});
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  Bytes Exchange(const Bytes& body, int timeoutMs = 500) {
    if (!Send(body)) return {};
    return Receive(timeoutMs);
  }

 private:
  int fd_ = -1;
};

}  // namespace simtest
