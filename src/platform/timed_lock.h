// Holding a platform mutex for a scope, with a bounded wait.
#pragma once

#include "platform/platform.h"

namespace qmx::platform {

// Locks mutex for the lifetime of the object, waiting at most timeoutMs
// (kWaitForever: as long as it takes); held() tells whether it was obtained.
// A null mutex is never held. Adopt takes over a mutex that the caller has
// locked already (or failed to: held false).
class TimedLock {
 public:
  TimedLock(Mutex* mutex, unsigned timeoutMs)
      : mutex_(mutex), held_(mutex && MutexLock(mutex, timeoutMs)) {}
  static TimedLock Adopt(Mutex* mutex, bool held) { return TimedLock(mutex, held, AdoptTag{}); }
  ~TimedLock() {
    if (held_) MutexUnlock(mutex_);
  }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;
  bool held() const { return held_; }

 private:
  struct AdoptTag {};
  TimedLock(Mutex* mutex, bool held, AdoptTag) : mutex_(mutex), held_(mutex && held) {}
  Mutex* mutex_;
  bool held_;
};

}  // namespace qmx::platform
