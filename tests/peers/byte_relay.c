/* A relay between a Modbus master and a slave on pseudo-terminals that logs
 * every byte with the time it came, as ground truth for a listener, and
 * copies both directions onto a third terminal where the listener sits.
 *
 *   byte_relay DIR LOG [SLAVE_DEVICE]
 *
 * makes DIR/master (the master opens it), DIR/slave (the slave opens it;
 * with SLAVE_DEVICE the relay opens that device instead) and DIR/tap, then
 * writes LOG lines "TIME_US > HEX ..." (master to slave) and
 * "TIME_US < HEX ..." (slave to master), one a read, until SIGTERM. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;
static void Stop(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

/* A pseudo-terminal whose other end is linked at path; the relay keeps that
 * end open too, raw, so the terminal never hangs up between users. */
static int Terminal(const char* path, int* keep) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
  const char* name = ptsname(fd);
  *keep = open(name, O_RDWR | O_NOCTTY);
  struct termios tio;
  if (*keep >= 0 && tcgetattr(*keep, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(*keep, TCSANOW, &tio);
  }
  unlink(path);
  if (symlink(name, path) != 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

static long long NowUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* Bytes nobody takes within about 50 ms are dropped: a listener that went
 * away must not stop the line. */
static void WriteAll(int fd, const unsigned char* bytes, ssize_t count) {
  int tries = 0;
  while (count > 0) {
    ssize_t done = write(fd, bytes, (size_t)count);
    if (done < 0) {
      if ((errno == EAGAIN || errno == EINTR) && ++tries < 500) {
        usleep(100);
        continue;
      }
      return;
    }
    bytes += done;
    count -= done;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: byte_relay DIR LOG [SLAVE_DEVICE]\n");
    return 2;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  char path[4096];
  int keep[3] = {-1, -1, -1};
  snprintf(path, sizeof path, "%s/master", argv[1]);
  const int master = Terminal(path, &keep[0]);
  int slave;
  if (argc > 3) {
    slave = open(argv[3], O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios tio;
    if (slave >= 0 && tcgetattr(slave, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(slave, TCSANOW, &tio);
    }
  } else {
    snprintf(path, sizeof path, "%s/slave", argv[1]);
    slave = Terminal(path, &keep[1]);
  }
  FILE* log = fopen(argv[2], "w");
  char tapPath[4096];
  snprintf(tapPath, sizeof tapPath, "%s/tap", argv[1]);
  /* The tap last: its link says the relay is ready. */
  const int tap = master < 0 || slave < 0 || !log ? -1 : Terminal(tapPath, &keep[2]);
  if (tap < 0) {
    fprintf(stderr, "byte_relay: %s\n", strerror(errno));
    return 1;
  }
  const long long start = NowUs();
  struct pollfd ends[2] = {{master, POLLIN, 0}, {slave, POLLIN, 0}};
  while (!stopping) {
    if (poll(ends, 2, 100) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(ends[side].revents & POLLIN)) continue;
      unsigned char bytes[512];
      const ssize_t got = read(ends[side].fd, bytes, sizeof bytes);
      if (got <= 0) continue;
      const long long at = NowUs() - start;
      WriteAll(ends[1 - side].fd, bytes, got);
      WriteAll(tap, bytes, got);
      fprintf(log, "%lld %c", at, side == 0 ? '>' : '<');
      for (ssize_t i = 0; i < got; ++i) fprintf(log, " %02X", bytes[i]);
      fputc('\n', log);
      fflush(log);
    }
  }
  fclose(log);
  unlink(tapPath);
  return 0;
}
