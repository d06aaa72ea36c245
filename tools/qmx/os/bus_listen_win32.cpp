// The read-only listener on Windows: the COM port opened for reading only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "app/common.h"
#include "os/bus_listen.h"
#include "os/os.h"

namespace qmxcli {

namespace {

// "\\.\COM5" for COM5, "\\.\COM5", ".../COM5" or the POSIX spelling
// "/dev/ttyS4" that the port set-up derives from a COM number.
std::string WindowsName(const std::string& path) {
  std::size_t at = path.rfind("COM");
  unsigned number = 0;
  if (at != std::string::npos) {
    number = static_cast<unsigned>(std::atoi(path.c_str() + at + 3));
  } else if (path.rfind("/dev/ttyS", 0) == 0) {
    number = static_cast<unsigned>(std::atoi(path.c_str() + 9)) + 1;
  }
  return number ? "\\\\.\\COM" + std::to_string(number) : path;
}

}  // namespace

BusListener::BusListener(const std::string& path, unsigned baud, LineFraming framing) {
  const std::string name = WindowsName(path);
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::string why = os::SerialDeviceProblem(path);
    if (why.empty()) why = "cannot open (" + std::to_string(GetLastError()) + ")";
    throw Failure("sniff: cannot open " + path + ": " + why);
  }
  DCB state{};
  state.DCBlength = sizeof state;
  if (!GetCommState(handle, &state)) {
    CloseHandle(handle);
    throw Failure("sniff: " + path + " is not a serial device");
  }
  // Raw bytes at the line's rate and framing; a byte with a parity error is
  // still passed on (it shows up as noise).
  state.BaudRate = baud;
  state.ByteSize = 8;
  state.Parity = framing.parity == 'N' ? NOPARITY : framing.parity == 'O' ? ODDPARITY : EVENPARITY;
  state.StopBits = framing.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  state.fBinary = TRUE;
  state.fParity = FALSE;
  state.fOutxCtsFlow = FALSE;
  state.fOutxDsrFlow = FALSE;
  state.fOutX = FALSE;
  state.fInX = FALSE;
  state.fNull = FALSE;
  state.fAbortOnError = FALSE;
  if (!SetCommState(handle, &state)) {
    CloseHandle(handle);
    throw UsageError("sniff: " + path + " refuses " + std::to_string(baud) + " baud");
  }
  handle_ = handle;
}

BusListener::~BusListener() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool BusListener::Read(Bytes* out, int waitMs) {
  HANDLE handle = static_cast<HANDLE>(handle_);
  if (waitMs != waitMs_) {
    // Return at once with what has come, or after waitMs when nothing has.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(waitMs > 0 ? waitMs : 1);
    SetCommTimeouts(handle, &timeouts);
    waitMs_ = waitMs;
  }
  std::uint8_t chunk[512];
  DWORD got = 0;
  if (!ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) return false;
  out->insert(out->end(), chunk, chunk + got);
  return true;
}

}  // namespace qmxcli
