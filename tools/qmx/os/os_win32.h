// Windows build of the qmx tool: the few POSIX calls the tool makes, mapped
// onto the console. Included ahead of every source of the tool (compiler
// option), so the sources stay as they are on POSIX.
//
// Ctrl-C: the interrupt watcher blocks SIGINT/SIGTERM and waits in sigwait;
// here sigwait waits for the console's control handler instead (Ctrl-C,
// Ctrl-Break, the console window closing), which is installed before main.
#pragma once
#ifdef _WIN32

#include <direct.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The few kernel32 functions needed, declared as windows.h does, so that its
// macros (min, max, ERROR, ...) stay out of the tool's sources.
extern "C" {
__declspec(dllimport) int __stdcall SetConsoleCtrlHandler(int(__stdcall*)(unsigned long), int);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall GetConsoleMode(void*, unsigned long*);
__declspec(dllimport) int __stdcall SetConsoleMode(void*, unsigned long);
}

#ifndef _POSIX
typedef _sigset_t sigset_t;
#endif
#ifndef SIG_BLOCK
#define SIG_BLOCK 0
#endif

inline int sigemptyset(sigset_t* set) {
  *set = 0;
  return 0;
}
inline int sigaddset(sigset_t* set, int signal) {
  *set |= static_cast<sigset_t>(1) << signal;
  return 0;
}
// Console events do not interrupt threads: there is nothing to block (and
// winpthreads makes pthread_sigmask a macro for 0 already).
#ifndef pthread_sigmask
inline int pthread_sigmask(int, const sigset_t*, sigset_t*) {
  return 0;
}
#endif

namespace qmx_console {

struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  int pending = 0;  // the signal to report, 0 for none
};

inline Events& TheEvents() {
  static Events events;
  return events;
}

// Runs on a thread of its own that the system starts for each event.
inline int __stdcall OnControl(unsigned long event) {
  Events& events = TheEvents();
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.pending = event == 0 /* CTRL_C_EVENT */ ? SIGINT : SIGTERM;
  }
  events.arrived.notify_all();
  // Closing the console ends the process once this returns: leave the tool a
  // moment to cancel its job and release the port.
  if (event >= 2 /* CTRL_CLOSE_EVENT and later */)
    std::this_thread::sleep_for(std::chrono::seconds(3));
  return 1;  // handled: no default action
}

// Ctrl-C through the handler; escape sequences (the progress bar's line
// erase) processed by the console rather than printed.
inline bool Prepare() {
  SetConsoleCtrlHandler(OnControl, 1);
  for (unsigned long stream : {static_cast<unsigned long>(-11), static_cast<unsigned long>(-12)}) {
    void* handle = GetStdHandle(stream);  // STD_OUTPUT_HANDLE, STD_ERROR_HANDLE
    unsigned long mode = 0;
    if (handle && GetConsoleMode(handle, &mode))
      SetConsoleMode(handle, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
  }
  return true;
}

inline const bool prepared = Prepare();

}  // namespace qmx_console

inline int sigwait(const sigset_t*, int* signal) {
  qmx_console::Events& events = qmx_console::TheEvents();
  std::unique_lock<std::mutex> lock(events.mutex);
  events.arrived.wait(lock, [&] { return events.pending != 0; });
  *signal = events.pending;
  events.pending = 0;
  return 0;
}

// POSIX spellings of the calls the tool uses.
inline int mkdir(const char* path, int) {
  return _mkdir(path);
}
inline unsigned getuid() {
  return 0;
}
inline struct tm* gmtime_r(const time_t* seconds, struct tm* out) {
  return gmtime_s(out, seconds) == 0 ? out : nullptr;
}
inline struct tm* localtime_r(const time_t* seconds, struct tm* out) {
  return localtime_s(out, seconds) == 0 ? out : nullptr;
}
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);
}

#endif  // _WIN32
