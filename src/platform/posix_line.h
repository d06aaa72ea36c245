// Line settings of a serial device on Linux, kept apart from posix.cpp because
// <asm/termbits.h> (termios2, any baud rate) cannot share a file with <termios.h>.
#pragma once

#include <cstdint>

namespace qmx::platform::detail {

// Raw 8 data bits, even parity checked, one stop bit, receiver on, modem
// lines ignored, no flow control, reads return at once; the baud rate is set
// as a number (BOTHER), so any rate the driver accepts works. Each refusal is
// ignored: pseudo-terminals refuse parity and modem-control lines.
void ApplyLineSettings(int fd, std::uint32_t baud);
// Raises DTR and RTS (ignored where the device has no modem lines).
void RaiseModemLines(int fd);
// Discards received bytes (input) or both directions.
void FlushInput(int fd);
void FlushBoth(int fd);

}  // namespace qmx::platform::detail
