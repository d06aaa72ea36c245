/*
 * Implements the tool's system services on Linux: checks on serial devices, folders and links,
 * signals, environment and TCP sockets. A device check opens the port, tries its lock and, when it
 * is taken, searches /proc for the process to name. Failures come back as text, false or negative
 * numbers rather than exceptions. The two TCP groups differ in their return values, although
 * TcpListen builds on ListenTcp, so their read and write calls are not interchangeable.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <linux/serial.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "os/os.h"

namespace qmxcli::os {

namespace {

// Follows symbolic links, because /proc names the real device node. A path that cannot be resolved
// is used as it stands.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// "process 812 (minicom)"
std::string ProcessText(const std::string& pid) {
  // The name stays empty when the process has ended meanwhile, and then only its number is shown.
  std::string name;
  std::ifstream comm("/proc/" + pid + "/comm");
  std::getline(comm, name);
  return "process " + pid + (name.empty() ? "" : " (" + name + ")");
}

// The processes that hold a lock on the device (the library and most serial
// tools lock the port they use): read from /proc/locks by the device's inode.
std::vector<std::string> LockHoldersOf(const std::string& device) {
  struct stat info {};
  if (stat(device.c_str(), &info) != 0) return {};
  // Builds the file key in the form /proc/locks uses: the file system's major and minor numbers in
  // hex, then the inode in decimal. Major 0, minor 25 and inode 8 give "00:19:8".
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  std::vector<std::string> holders;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string self = std::to_string(getpid());
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 7901 00:19:8 0 EOF"
    std::vector<std::string> fields;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
      std::size_t end = line.find(' ', at);
      fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      at = end;
    }
    // In the sample line field 4 is the process and field 5 the file key. A "->" in field 1 marks
    // a process still waiting for the lock, which is not a holder.
    if (fields.size() < 6 || fields[1] == "->" || fields[5] != key || fields[4] == self) continue;
    holders.push_back(ProcessText(fields[4]));
  }
  return holders;
}

// Every other process that has the device open.
std::vector<std::string> OpenersOf(const std::string& device) {
  std::string target = Resolved(device);
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  std::vector<std::string> holders;
  std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    std::string pid = entry->d_name;
    // Only the all-digit entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    // The descriptors of other users' processes are usually unreadable without extra rights, so
    // such a process is passed over.
    if (!fds) continue;
    while (dirent* fd = readdir(fds)) {
      char link[PATH_MAX];
      ssize_t length = readlink((fdDir + "/" + fd->d_name).c_str(), link, sizeof link - 1);
      // Also skips "." and "..", which are not links and make readlink fail.
      if (length <= 0) continue;
      // readlink writes no terminator; the buffer size passed above leaves one byte for it.
      link[length] = '\0';
      if (target == link) {
        holders.push_back(ProcessText(pid));
        // One match is enough, so a process with several descriptors on the device is named once.
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return holders;
}

// The process that locked the port is the one using it; a simulator or a
// terminal may hold it open besides, so without a lock every opener is named.
std::string InUse(const std::string& path) {
  std::vector<std::string> holders = LockHoldersOf(Resolved(path));
  if (holders.empty()) holders = OpenersOf(path);
  if (holders.empty()) return "in use by another process";
  std::string text = "in use by " + holders[0];
  for (std::size_t i = 1; i < holders.size(); ++i) text += ", " + holders[i];
  return text;
}

bool InGroup(gid_t group) {
  // The effective group is tested on its own, since getgroups need not include it.
  if (getegid() == group) return true;
  // Called with size 0, getgroups only returns the count, which sizes the vector for the second
  // call.
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

std::string PermissionDenied(const struct stat& info) {
  std::string text = "permission denied";
  const group* owner = getgrgid(info.st_gid);
  // The advice to join the group appears only if the group may both read and write the device and
  // this process is not in it; otherwise joining would change nothing.
  if (owner && (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) &&
      !InGroup(info.st_gid)) {
    std::string name = owner->gr_name;
    text += ": the device belongs to group " + name + "; join it with \"sudo usermod -aG " + name +
            " $USER\" and log in again";
  }
  return text;
}

}  // namespace

std::string SerialDeviceProblem(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == EACCES) return "permission denied";
    return "no such device";
  }
  if (!S_ISCHR(info.st_mode)) return "not a serial device";
  // Opened for reading and writing, as real use of the port needs both. O_NONBLOCK avoids a wait
  // for the carrier signal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    if (error == EACCES || error == EPERM) return PermissionDenied(info);
    if (error == EBUSY) return InUse(path);
    if (error == ENOENT || error == ENODEV || error == ENXIO) return "no such device";
    return std::string("cannot open: ") + std::strerror(error);
  }
  std::string problem;
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    problem = "not a serial device";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    problem = InUse(path);
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return problem;
}

std::vector<std::string> SerialDevices() {
  std::vector<std::string> devices;
  // The pattern order puts USB adapters first. Within a pattern glob sorts by text, so ttyUSB10
  // comes before ttyUSB2.
  for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*", "/dev/ttyS*"}) {
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        std::string path = found.gl_pathv[i];
        if (path.rfind("/dev/ttyS", 0) == 0) {
          // Most ttyS entries have no UART behind them: keep those that do.
          int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
          // A ttyS port that cannot be opened is left out as well, since its UART type cannot be
          // asked for.
          if (fd < 0) continue;
          serial_struct info{};
          bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
          close(fd);
          if (!real) continue;
        }
        devices.push_back(path);
      }
    }
    globfree(&found);
  }
  return devices;
}

std::string MakePrivateFolder(const std::string& prefix) {
  std::string base = GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, terminated copy. It
  // creates the folder with mode 0700, and the buffer then holds the final name.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return buffer.data();
}

bool MakeLink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

void RemoveLinkAndFolder(const std::string& link, const std::string& folder) {
  // The link goes first, as rmdir refuses a folder that still has an entry.
  if (!link.empty()) unlink(link.c_str());
  if (!folder.empty()) rmdir(folder.c_str());
}

void MakeFolder(const std::string& path) {
  // Creates the last part of the path only; the parent folder must exist.
  mkdir(path.c_str(), 0700);
}

std::string UserTempFolder() {
  std::string base = GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  // The user number keeps people who share /tmp apart. This only builds the name and creates
  // nothing.
  return base + "/qmx-" + std::to_string(static_cast<unsigned>(getuid()));
}

bool CanRead(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

// In the result tm_year counts from 1900 and tm_mon from 0, so January 2000 is year 100, month 0.
std::tm UtcParts(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::tm LocalParts(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

// Terminals here draw escape sequences as they come.
void PrepareTerminal() {}

void WatchInterrupts(void (*onInterrupt)()) {
  // Block SIGINT and SIGTERM before any other thread starts: the library's
  // worker and the simulator inherit the mask, so the signals reach only the
  // watcher below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // sigwait takes the signal on an ordinary thread, so onInterrupt is not bound by the limits on
  // signal handlers. The set is captured by value because this function returns while the detached
  // thread lives on, and each further signal calls onInterrupt again.
  std::thread([signals, onInterrupt] {
    int received = 0;
    while (sigwait(&signals, &received) == 0) onInterrupt();
  }).detach();
}

bool SetEnv(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace a value that is already set.
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string GetEnv(const std::string& name) {
  // An unset variable and an empty one both give "".
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void LimitHeapRetention() {
  // A fixed threshold: glibc would otherwise raise it after the first large
  // block is freed and keep later ones in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Free memory at the top of the heap goes back to the system once it exceeds 256 KiB, while
  // blocks of 128 KiB or more normally get mappings of their own that vanish when freed.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

int ListenTcp(const std::string& host, unsigned port, int backlog, unsigned* boundPort,
              std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    hints.ai_flags = AI_PASSIVE;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  }
  if (rc != 0 || !found) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int listener = -1;
  std::string why = "no address";
  // A name can yield several addresses, IPv4 and IPv6. The first that can be bound and listened on
  // is used; if none can, the last error is reported.
  for (addrinfo* at = found; at; at = at->ai_next) {
    listener = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (listener < 0) {
      why = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener, at->ai_addr, at->ai_addrlen) == 0 && ::listen(listener, backlog) == 0) {
      break;
    }
    // Taken before the close, which could change errno.
    why = std::strerror(errno);
    ::close(listener);
    listener = -1;
  }
  freeaddrinfo(found);
  if (listener < 0) {
    *error = why;
    return -1;
  }
  std::string ip;
  int bound = 0;
  // Asks the socket for its port, because with port 0 the system has picked one.
  SocketAddress(listener, false, &ip, &bound);
  *boundPort = static_cast<unsigned>(bound);
  return listener;
}

int AcceptTcp(int listener, int waitMs, std::string* peer) {
  // A time-out and an error both end in -1, so the caller's accept loop can simply call again.
  if (WaitSocket(listener, false, waitMs) != 1) return -1;
  int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (socket < 0) return -1;
  int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  int port = 0;
  SocketAddress(socket, true, peer, &port);
  return socket;
}

// An interrupted poll starts again with the full waitMs, so the total wait can be longer than
// asked. When waiting to read, a closed connection still returns 1, and the following ReadSocket
// then reports the end.
int WaitSocket(int socket, bool forWrite, int waitMs) {
  pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int rc = 0;
  do {
    rc = ::poll(&entry, 1, waitMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (forWrite && (entry.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  if (entry.revents & POLLNVAL) return -1;
  return 1;
}

long ReadSocket(int socket, char* buffer, std::size_t size) {
  ssize_t rc = 0;
  do {
    rc = ::recv(socket, buffer, size, 0);
  } while (rc < 0 && errno == EINTR);
  return static_cast<long>(rc);
}

long WriteSocket(int socket, const char* data, std::size_t size) {
  ssize_t rc = 0;
  do {
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT may send only part of the data, so the caller has to go on from the
    // returned count.
    rc = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  // Here 0 means that the send buffer is full at the moment; WaitSocket with forWrite tells when
  // there is room.
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return static_cast<long>(rc);
}

void SocketAddress(int socket, bool peer, std::string* ip, int* port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  // Cleared first, so a failed query leaves "" and port 0 rather than old values.
  ip->clear();
  *port = 0;
  if (rc != 0) return;
  char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *ip = host;
    *port = std::atoi(service);
  }
}

void ShutdownSocket(int socket) {
  ::shutdown(socket, SHUT_RDWR);
}

void CloseSocket(int socket) {
  ::close(socket);
}

bool ParseIpAddress(const std::string& text, IpAddress* address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address->fill(0);
    (*address)[10] = 0xFF;
    (*address)[11] = 0xFF;
    std::memcpy(address->data() + 12, &v4, 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(address->data(), &v6, 16);
    return true;
  }
  return false;
}

int TcpListen(const std::string& host, int port, int* boundPort, std::string* error) {
  // The gateway's listener is serve's with a smaller backlog; its errors name
  // the address.
  unsigned bound = 0;
  // A negative port is stopped before the cast, which would turn -1 into 4294967295.
  const int listener =
      port < 0 ? -1 : ListenTcp(host, static_cast<unsigned>(port), 64, &bound, error);
  if (listener < 0) {
    *error = host + ":" + std::to_string(port) + ": " + *error;
    return -1;
  }
  *boundPort = static_cast<int>(bound);
  return listener;
}

int TcpAccept(int listener, int timeoutMs, IpAddress* peer, std::string* peerText) {
  pollfd wait{listener, POLLIN, 0};
  // A time-out, an interrupting signal and an error all count as no connection.
  if (poll(&wait, 1, timeoutMs) <= 0) return -1;
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int yes = 1;
  // Answers are small and must not wait for more to send.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  char text[INET6_ADDRSTRLEN] = {};
  peer->fill(0);
  // Stores the peer in the form ParseIpAddress produces, so the two can be compared directly.
  if (from.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&from);
    (*peer)[10] = 0xFF;
    (*peer)[11] = 0xFF;
    std::memcpy(peer->data() + 12, &v4->sin_addr, 4);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (from.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&from);
    std::memcpy(peer->data(), &v6->sin6_addr, 16);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  *peerText = text;
  return fd;
}

long TcpRead(int socket, void* data, std::size_t size, int timeoutMs) {
  pollfd wait{socket, POLLIN, 0};
  int ready = poll(&wait, 1, timeoutMs);
  if (ready == 0) return -1;
  // An interrupting signal is reported like a time-out, so the caller may try again; -2 means the
  // connection has failed.
  if (ready < 0) return errno == EINTR ? -1 : -2;
  ssize_t got = recv(socket, data, size, 0);
  if (got < 0) return errno == EINTR || errno == EAGAIN ? -1 : -2;
  return static_cast<long>(got);
}

bool TcpWriteAll(int socket, const void* data, std::size_t size, int timeoutMs) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // One deadline covers the whole transfer, so a peer that takes a few bytes at a time cannot
  // extend it. The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (size > 0) {
    // Sending is tried before the deadline is looked at, so even a timeoutMs of 0 writes what fits
    // at once. After false, part of the data may already have gone out.
    ssize_t sent = send(socket, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // A client that does not read: wait for room, but not past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd wait{socket, POLLOUT, 0};
    // The poll result is not examined further: if the connection broke, the next send reports it.
    if (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

void TcpShutdown(int socket) {
  // Ends both directions but keeps the descriptor, which still has to be given to TcpClose.
  shutdown(socket, SHUT_RDWR);
}

void TcpClose(int socket) {
  close(socket);
}

}  // namespace qmxcli::os
