// POSIX implementation of the platform interface.
#include <errno.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_line.h"

namespace qmx::platform {

// ---- serial ---------------------------------------------------------------------
namespace {

// Asks the serial driver to hand received bytes on at once rather than after
// its latency timer (USB-serial adapters: 16 ms by default on the common
// chips). Pseudo-terminals and many drivers refuse; that is ignored.
void RequestLowLatency([[maybe_unused]] int fd) {
#ifdef __linux__
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  if (serial.flags & ASYNC_LOW_LATENCY) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &serial);
#endif
}

}  // namespace

SerialOpenResult SerialOpen(unsigned comNumber, std::uint32_t baud) {
  std::string path = SerialDeviceName(comNumber);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {kInvalidPort, static_cast<std::uint32_t>(errno)};
  // Exclusive use: TIOCEXCL keeps other processes out (not the superuser),
  // the advisory lock keeps out every other open of the device, this
  // process's own included.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::uint32_t error = static_cast<std::uint32_t>(errno);
    close(fd);
    return {kInvalidPort, error};
  }
  ioctl(fd, TIOCEXCL);
  detail::ApplyLineSettings(fd, baud);
  detail::RaiseModemLines(fd);
  RequestLowLatency(fd);
  return {static_cast<PortHandle>(fd), 0};
}

namespace {

// Errors after which a descriptor never works again: the terminal hung up,
// the device behind it is gone, or the descriptor is not open.
bool IsLineGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE;
}

// Hang-up or an error condition reported by poll() is final for a terminal:
// a USB adapter that is unplugged hangs its terminal up, a pseudo-terminal
// whose other side closed reports hang-up, and neither reads nor writes
// succeed again on this descriptor.
bool PolledGone(short revents, std::uint32_t* lineError) {
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  if (lineError) *lineError = static_cast<std::uint32_t>((revents & POLLNVAL) ? EBADF : EIO);
  return true;
}

}  // namespace

long SerialWrite(PortHandle port, const std::uint8_t* bytes, std::size_t count,
                 std::uint32_t* lineError) {
  if (port == kInvalidPort) return -1;
  int fd = static_cast<int>(port);
  std::size_t done = 0;
  // The descriptor is non-blocking: a full output queue is waited out briefly
  // rather than dropping the rest of the frame.
  while (done < count) {
    ssize_t wrote = write(fd, bytes + done, count - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) {
      pollfd entry{fd, POLLOUT, 0};
      if (poll(&entry, 1, 100) > 0) {
        if (PolledGone(entry.revents, lineError)) return -1;
        if (entry.revents & POLLOUT) continue;
      }
    } else if (wrote < 0 && IsLineGone(errno)) {
      if (lineError) *lineError = static_cast<std::uint32_t>(errno);
      return -1;
    }
    break;
  }
  return done > 0 || count == 0 ? static_cast<long>(done) : -1;
}

// What a read that woke without data waits before it returns.
constexpr unsigned kSpuriousWakeMs = 5;

std::size_t SerialRead(PortHandle port, std::uint8_t* buffer, std::size_t capacity, unsigned waitMs,
                       std::uint32_t* lineError) {
  return SerialReadMicroseconds(port, buffer, capacity, static_cast<std::uint64_t>(waitMs) * 1000u,
                                lineError);
}

std::size_t SerialReadMicroseconds(PortHandle port, std::uint8_t* buffer, std::size_t capacity,
                                   std::uint64_t waitUs, std::uint32_t* lineError) {
  if (port == kInvalidPort) return 0;
  int fd = static_cast<int>(port);
  if (capacity == 0) {
    if (SerialLineDead(port, lineError)) return 0;
    SleepMicroseconds(waitUs);
    return 0;
  }
  pollfd entry{fd, POLLIN, 0};
  const timespec wait{static_cast<time_t>(waitUs / 1000000u),
                      static_cast<long>(waitUs % 1000000u) * 1000L};
  int ready = ppoll(&entry, 1, &wait, nullptr);
  if (ready > 0 && (entry.revents & POLLIN)) {
    ssize_t got = read(fd, buffer, capacity);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && IsLineGone(errno)) {
      if (lineError) *lineError = static_cast<std::uint32_t>(errno);
      return 0;
    }
  }
  // Bytes that came before a hang-up are read first (above); after them the
  // hang-up is reported.
  if (ready > 0 && PolledGone(entry.revents, lineError)) return 0;
  // Anything else that woke poll without data: wait a little anyway so that
  // the caller's loop does not spin (not the whole wait: bytes may follow).
  if (ready > 0 && waitUs > 0) {
    SleepMicroseconds(std::min<std::uint64_t>(waitUs, kSpuriousWakeMs * 1000u));
  }
  return 0;
}

bool SerialLineDead(PortHandle port, std::uint32_t* lineError) {
  if (port == kInvalidPort) return false;
  pollfd entry{static_cast<int>(port), 0, 0};  // hang-up and errors are always reported
  return poll(&entry, 1, 0) > 0 && PolledGone(entry.revents, lineError);
}

void SerialPurge(PortHandle port) {
  if (port != kInvalidPort) detail::FlushBoth(static_cast<int>(port));
}

void SerialDiscardInput(PortHandle port) {
  if (port != kInvalidPort) detail::FlushInput(static_cast<int>(port));
}

// Parity and framing errors arrive in-band (as NUL bytes); there are no
// error flags to clear.
void SerialClearErrors(PortHandle) {}

void SerialClose(PortHandle port) {
  if (port == kInvalidPort) return;
  int fd = static_cast<int>(port);
  // The exclusive flag belongs to the terminal, not to this descriptor: drop
  // it, or the next open of the device by another process fails.
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
}

std::uint32_t SerialBusyError() {
  return EBUSY;
}

unsigned TimerPeriodHolds() {
  return 0;
}

std::string SerialDeviceName(unsigned comNumber) {
  std::string dir = GetEnv("QMX_COM_DIR");
  if (!dir.empty()) return JoinPath(dir, "COM" + std::to_string(comNumber));
  return "/dev/ttyS" + std::to_string(comNumber == 0 ? 0 : comNumber - 1);
}

// ---- threads ------------------------------------------------------------------------
struct Thread {
  pthread_t id;
  void (*fn)(void*);
  void* arg;
};

static void* ThreadTrampoline(void* raw) {
  auto* thread = static_cast<Thread*>(raw);
  thread->fn(thread->arg);
  return nullptr;
}

Thread* ThreadStart(void (*fn)(void*), void* arg) {
  auto* thread = new Thread{{}, fn, arg};
  if (pthread_create(&thread->id, nullptr, ThreadTrampoline, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

void ThreadJoin(Thread* thread) {
  if (!thread) return;
  pthread_join(thread->id, nullptr);
  delete thread;
}

std::uint32_t CurrentThreadId() {
  static std::atomic<std::uint32_t> next{1};
  thread_local std::uint32_t id = next++;
  return id;
}

// ---- mutex ----------------------------------------------------------------------
struct Mutex {
  pthread_mutex_t handle;
};

Mutex* MutexCreate() {
  auto* mutex = new Mutex;
  if (pthread_mutex_init(&mutex->handle, nullptr) != 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

bool MutexLock(Mutex* mutex, unsigned timeoutMs) {
  if (!mutex) return false;
  if (timeoutMs == kWaitForever) return pthread_mutex_lock(&mutex->handle) == 0;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(&mutex->handle, &deadline) == 0;
}

void MutexUnlock(Mutex* mutex) {
  if (mutex) pthread_mutex_unlock(&mutex->handle);
}

void MutexDestroy(Mutex* mutex) {
  if (!mutex) return;
  pthread_mutex_destroy(&mutex->handle);
  delete mutex;
}

// ---- event ---------------------------------------------------------------------
// A flag under a mutex with a condition on the monotonic clock, so that a
// change of the wall clock neither stretches nor cuts a wait.
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bool set;
};

Event* EventCreate() {
  auto* event = new Event;
  event->set = false;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  const bool made = pthread_mutex_init(&event->mutex, nullptr) == 0 &&
                    pthread_cond_init(&event->changed, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!made) {
    delete event;
    return nullptr;
  }
  return event;
}

void EventSet(Event* event) {
  if (!event) return;
  pthread_mutex_lock(&event->mutex);
  event->set = true;
  pthread_cond_broadcast(&event->changed);
  pthread_mutex_unlock(&event->mutex);
}

bool EventWait(Event* event, unsigned timeoutMs) {
  if (!event) return false;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&event->mutex);
  while (!event->set) {
    if (pthread_cond_timedwait(&event->changed, &event->mutex, &deadline) == ETIMEDOUT) break;
  }
  const bool was = event->set;
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
  return was;
}

void EventDestroy(Event* event) {
  if (!event) return;
  pthread_cond_destroy(&event->changed);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

// ---- time -------------------------------------------------------------------------
void SleepMs(unsigned ms) {
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec / 1000000L);
}

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec / 1000L);
}

void SleepMicroseconds(std::uint64_t us) {
  timespec pause{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static CalendarTime FromTm(const tm& fields, unsigned millisecond) {
  return {static_cast<unsigned>(fields.tm_year + 1900),
          static_cast<unsigned>(fields.tm_mon + 1),
          static_cast<unsigned>(fields.tm_mday),
          static_cast<unsigned>(fields.tm_hour),
          static_cast<unsigned>(fields.tm_min),
          static_cast<unsigned>(fields.tm_sec),
          millisecond};
}

CalendarTime LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm fields{};
  localtime_r(&now.tv_sec, &fields);
  return FromTm(fields, static_cast<unsigned>(now.tv_nsec / 1000000L));
}

unsigned UtcMillisecond() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned>(now.tv_nsec / 1000000L);
}

std::int64_t UnixNow() {
  return static_cast<std::int64_t>(time(nullptr));
}

std::int32_t LocalMinusUtcSeconds(std::int64_t unixSeconds) {
  time_t instant = static_cast<time_t>(unixSeconds);
  tm local{};
  localtime_r(&instant, &local);
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

CalendarTime BreakDownUtc(std::int64_t unixSeconds) {
  time_t instant = static_cast<time_t>(unixSeconds);
  tm fields{};
  gmtime_r(&instant, &fields);
  return FromTm(fields, 0);
}

std::int64_t MakeLocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&fields));
}

// ---- files ----------------------------------------------------------------------------
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == kPathSeparator) return directory + name;
  return directory + kPathSeparator + name;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint64_t FileSizeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

bool TruncateFile(const std::string& path, std::uint64_t size) {
  return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0777) == 0;
}

bool CopyFileReplace(const std::string& source, const std::string& target) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) return false;
  // Copy into a temporary name first so that a failed copy never leaves a
  // half-written target in place of a good one.
  std::string temporary = target + ".part";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (std::fwrite(buffer, 1, got, out) != got) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

bool RenameReplace(const std::string& source, const std::string& target) {
  return std::rename(source.c_str(), target.c_str()) == 0;
}

bool DeleteFileAt(const std::string& path) {
  return std::remove(path.c_str()) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

const char* DefaultFilesDirectory() {
  return "/tmp";  // "c:\temp" means nothing here
}

std::uint32_t LastSystemError() {
  return static_cast<std::uint32_t>(errno);
}

std::string SystemErrorText(std::uint32_t code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
#else
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer) == 0 ? buffer : "";
#endif
  std::string words = text && *text ? text : "error " + std::to_string(code);
  // "No such device" reads better inside a sentence as "no such device".
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z' &&
      (words.size() < 2 || (words[1] >= 'a' && words[1] <= 'z'))) {
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  }
  return words;
}

std::string FileErrorText() {
  return SystemErrorText(static_cast<std::uint32_t>(errno));
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace qmx::platform
