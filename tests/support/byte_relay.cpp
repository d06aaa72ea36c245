/*
 * Passes bytes both ways between a pseudo-terminal the library opens as a COM port and the peer's
 * terminal, and logs each piece with its time. The constructor sets up both ends and starts one
 * thread, which does the forwarding and appends to the log. Readers take a copy of that log under
 * the mutex, so they may call while traffic runs.
 */
#include "byte_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace qmxtest {
namespace {

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

}  // namespace

ByteRelay::ByteRelay(const std::string& comDir, unsigned port, const std::string& peerTerminal) {
  hostMaster_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (hostMaster_ < 0 || grantpt(hostMaster_) != 0 || unlockpt(hostMaster_) != 0) return;
  const char* slave = ptsname(hostMaster_);
  if (!slave) return;
  // With no slave descriptor open, the master reports a hang-up. This one keeps the line up before
  // the library opens the port and after it closes it.
  hostSlaveKeepAlive_ = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
  MakeRaw(hostSlaveKeepAlive_);
  link_ = comDir + "/COM" + std::to_string(port);
  // symlink fails on an existing name, so a link left behind has to go first.
  unlink(link_.c_str());
  if (symlink(slave, link_.c_str()) != 0) return;
  peer_ = open(peerTerminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (peer_ >= 0) MakeRaw(peer_);
  if (ok()) thread_ = std::thread([this] { Run(); });
}

ByteRelay::~ByteRelay() {
  // The thread must end before the descriptors it uses are closed. Its poll lasts at most 20 ms,
  // so an idle thread sees the flag soon.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!link_.empty()) unlink(link_.c_str());
  for (int fd : {hostMaster_, hostSlaveKeepAlive_, peer_})
    if (fd >= 0) close(fd);
}

void ByteRelay::Run() {
  std::uint8_t buffer[512];
  while (!stop_.load()) {
    pollfd entries[2] = {{hostMaster_, POLLIN, 0}, {peer_, POLLIN, 0}};
    if (poll(entries, 2, 20) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(entries[side].revents & POLLIN)) continue;
      const int from = side == 0 ? hostMaster_ : peer_;
      const int to = side == 0 ? peer_ : hostMaster_;
      const ssize_t got = read(from, buffer, sizeof buffer);
      if (got <= 0) continue;
      // Stamped as it is passed on: a thread preempted after a write would
      // stamp an answer after the library had read it and shorten the gap.
      const std::int64_t now = NowUs();
      // A non-blocking write may take only part of the piece, so the next one resumes at done.
      for (ssize_t done = 0; done < got;) {
        const ssize_t wrote = write(to, buffer + done, static_cast<std::size_t>(got - done));
        if (wrote > 0) done += wrote;
      }
      std::lock_guard lock(mutex_);
      pieces_.push_back(RelayedPiece{side == 0, now, {buffer, buffer + got}});
    }
  }
}

std::vector<RelayedPiece> ByteRelay::Pieces() const {
  std::lock_guard lock(mutex_);
  return pieces_;
}

std::vector<std::int64_t> ByteRelay::GapsBeforeRequests() const {
  std::vector<std::int64_t> gaps;
  const std::vector<RelayedPiece> pieces = Pieces();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Only a change of direction counts. An answer logged at 1000 us and a request at 5000 us give
    // 4000; a second piece of the same request adds nothing.
    if (pieces[i].toPeer && !pieces[i - 1].toPeer)
      gaps.push_back(pieces[i].timeUs - pieces[i - 1].timeUs);
  }
  return gaps;
}

}  // namespace qmxtest
