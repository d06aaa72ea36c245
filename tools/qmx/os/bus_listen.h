// A serial device opened for listening only: read only, raw 8 data bits
// at the line's rate and framing (8E1 by default). It has no way to write, so a listener can never
// disturb the line it watches. bus_listen_posix.cpp and bus_listen_win32.cpp implement it.
#pragma once

#include <string>

#include "wire/frame_decode.h"

namespace qmxcli {

// The character framing of the line listened to: "8E1", "8O1", "8N1", "8N2".
struct LineFraming {
  char parity = 'E';  // 'E', 'O' or 'N'
  int stopBits = 1;
  // Start, data, parity and stop bits: what t1.5 and t3.5 count in.
  unsigned BitsPerCharacter() const { return 1 + 8 + (parity == 'N' ? 0 : 1) + stopBits; }
};
// Throws UsageError for any other text.
LineFraming ParseLineFraming(const std::string& text);

class BusListener {
 public:
  // Throws Failure naming the reason when the device cannot be opened.
  BusListener(const std::string& path, unsigned baud, LineFraming framing = {});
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
