// The backend's lock: a reader-writer lock whose writers go first. Operations that only use the
// pool hold it shared and run side by side; reconfiguration, rotation and closing hold it
// exclusively. A writer that waits keeps readers that come after it out, so a steady stream of
// operations cannot starve a rotation, and a rotation never sees an operation begin while it
// waits or runs.
//
// Built on std::mutex and std::condition_variable, which ThreadSanitizer understands (the
// platform's shared mutex lets readers overtake a waiting writer). Not re-entrant in either
// mode. Meets the standard Lockable and SharedLockable requirements, for std::unique_lock and
// std::shared_lock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace connutil {

class ABSL_LOCKABLE BackendLock {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() {
    bool last = false;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;          // guarded by mu_
  int writers_waiting_ = 0;  // guarded by mu_
  bool writer_ = false;      // guarded by mu_
};

}  // namespace connutil
