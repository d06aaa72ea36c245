// A serial device opened for listening only: read only, raw 8E1 at the
// line's rate. It has no way to write, so a listener can never disturb the
// line it watches.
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
  int fd_ = -1;
};

}  // namespace qmxcli
