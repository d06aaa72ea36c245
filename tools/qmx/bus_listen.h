// A serial device opened for listening only: read only, raw 8E1 at the
// line's rate. It has no way to write, so a listener can never disturb the
// line it watches. bus_listen_posix.cpp and bus_listen_win32.cpp implement it.
#pragma once

#include <string>

#include "frame_decode.h"

namespace qmxcli {

class BusListener {
 public:
  // Throws Failure naming the reason when the device cannot be opened.
  BusListener(const std::string& path, unsigned baud);
  ~BusListener();
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;

  // Waits at most waitMs for bytes and appends what came to out. False when
  // the device is gone (unplugged, or the other end of a terminal closed).
  bool Read(Bytes* out, int waitMs);

 private:
  int fd_ = -1;             // POSIX
  void* handle_ = nullptr;  // Windows
  int waitMs_ = -1;         // Windows: the read time-out in force
};

}  // namespace qmxcli
