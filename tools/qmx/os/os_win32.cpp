// The operating-system services of os.h on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"

namespace qmxcli::os {

namespace {

// COMn from a device path: "\\.\COM5", "COM5", ".../COM5", or the POSIX
// spelling "/dev/ttyS4" that the port set-up derives from a COM number.
unsigned ComNumberOf(const std::string& path) {
  std::size_t at = path.rfind("COM");
  if (at != std::string::npos) return static_cast<unsigned>(std::atoi(path.c_str() + at + 3));
  const std::string tty = "/dev/ttyS";
  if (path.compare(0, tty.size(), tty) == 0) {
    return static_cast<unsigned>(std::atoi(path.c_str() + tty.size())) + 1;
  }
  return 0;
}

}  // namespace

std::string SerialDeviceProblem(const std::string& path) {
  const unsigned number = ComNumberOf(path);
  if (number == 0) return "no such device";
  const std::string name = "\\\\.\\COM" + std::to_string(number);
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        return "in use by another program";
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return "no such device";
      default:
        return "cannot open (" + std::to_string(GetLastError()) + ")";
    }
  }
  DCB state{};
  state.DCBlength = sizeof state;
  const bool serial = GetCommState(handle, &state) != 0;
  CloseHandle(handle);
  return serial ? "" : "not a serial device";
}

std::string MakePrivateFolder(const std::string& prefix) {
  char base[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof base, base);
  if (length == 0 || length > MAX_PATH) return "";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = std::string(base) + prefix + std::to_string(GetCurrentProcessId()) +
                               "-" + std::to_string(attempt);
    if (CreateDirectoryA(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

// Device paths are not files on Windows: there is nothing to link.
bool MakeLink(const std::string&, const std::string&) {
  return false;
}

void RemoveLinkAndFolder(const std::string& link, const std::string& folder) {
  if (!link.empty()) DeleteFileA(link.c_str());
  if (!folder.empty()) RemoveDirectoryA(folder.c_str());
}

std::vector<std::string> SerialDevices() {
  // The COM names the system knows, in number order.
  std::vector<std::string> devices;
  char target[512];
  for (unsigned number = 1; number <= 256; ++number) {
    const std::string name = "COM" + std::to_string(number);
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) devices.push_back(name);
  }
  return devices;
}

void MakeFolder(const std::string& path) {
  CreateDirectoryA(path.c_str(), nullptr);
}

std::string UserTempFolder() {
  char base[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof base, base);
  std::string folder = length == 0 || length > MAX_PATH ? std::string("C:\\temp\\") : base;
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + "qmx";
}

bool CanRead(const std::string& path) {
  return _access(path.c_str(), 4 /* read */) == 0;
}

std::tm UtcParts(std::time_t seconds) {
  std::tm parts{};
  gmtime_s(&parts, &seconds);
  return parts;
}

std::tm LocalParts(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

void PrepareTerminal() {
  for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(stream);
    DWORD mode = 0;
    if (handle && GetConsoleMode(handle, &mode)) {
      SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

namespace {
void (*g_onInterrupt)() = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // Runs on a thread the system makes for the event, as the contract asks.
      if (g_onInterrupt) g_onInterrupt();
      // Closing the console ends the process once this returns: leave the
      // tool a moment to cancel its job and release the port.
      if (event == CTRL_CLOSE_EVENT) std::this_thread::sleep_for(std::chrono::seconds(3));
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void WatchInterrupts(void (*onInterrupt)()) {
  g_onInterrupt = onInterrupt;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool SetEnv(const std::string& name, const std::string& value) {
  return _putenv_s(name.c_str(), value.c_str()) == 0;
}

std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

bool StdoutIsTerminal() {
  return _isatty(_fileno(stdout)) != 0;
}

void LimitHeapRetention() {
  // The Windows heap gives large blocks back by itself.
}

// qmx serve is not built for Windows; its sockets are refused here.
int ListenTcp(const std::string&, unsigned, int, unsigned*, std::string* error) {
  *error = "not available on Windows";
  return -1;
}

int AcceptTcp(int, int, std::string*) {
  return -1;
}

int WaitSocket(int, bool, int) {
  return -1;
}

long ReadSocket(int, char*, std::size_t) {
  return -1;
}

long WriteSocket(int, const char*, std::size_t) {
  return -1;
}

void SocketAddress(int, bool, std::string* ip, int* port) {
  ip->clear();
  *port = 0;
}

void ShutdownSocket(int) {}

void CloseSocket(int) {}

}  // namespace qmxcli::os
