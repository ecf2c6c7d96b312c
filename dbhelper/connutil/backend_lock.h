// The backend's lock: a reader-writer lock whose writers go first. Operations that only use the
// pool hold it shared and run side by side; reconfiguration, rotation and closing hold it
// exclusively. A writer that waits keeps readers that come after it out, so a steady stream of
// operations cannot starve a rotation, and a rotation never sees an operation begin while it
// waits or runs.
//
// Built on a plain mutex and condition variable, which ThreadSanitizer understands (the
// platform's shared mutex lets readers overtake a waiting writer). Not re-entrant in either
// mode. `BackendWriterLock` and `BackendReaderLock` hold it for a scope, as the compiler's lock
// checks can follow.
#pragma once

#include "absl/base/thread_annotations.h"
#include "helper/locks/locks.h"

namespace connutil {

class ABSL_LOCKABLE BackendLock {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    locks::UniqueLock l(mu_);
    ++writers_waiting_;
    cv_.wait(l, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    {
      locks::MutexLock l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() {
    locks::UniqueLock l(mu_);
    cv_.wait(
        l, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() {
    bool last = false;
    {
      locks::MutexLock l(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  locks::Mutex mu_;
  locks::CondVar cv_;
  int readers_ ABSL_GUARDED_BY(mu_) = 0;
  int writers_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  bool writer_ ABSL_GUARDED_BY(mu_) = false;
};

// Holds the backend's lock exclusively for its scope.
class ABSL_SCOPED_LOCKABLE BackendWriterLock {
 public:
  explicit BackendWriterLock(BackendLock& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_.lock();
  }
  ~BackendWriterLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  BackendWriterLock(const BackendWriterLock&) = delete;
  BackendWriterLock& operator=(const BackendWriterLock&) = delete;

 private:
  BackendLock& mu_;
};

// Holds the backend's lock shared for its scope.
class ABSL_SCOPED_LOCKABLE BackendReaderLock {
 public:
  explicit BackendReaderLock(BackendLock& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_.lock_shared();
  }
  ~BackendReaderLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }
  BackendReaderLock(const BackendReaderLock&) = delete;
  BackendReaderLock& operator=(const BackendReaderLock&) = delete;

 private:
  BackendLock& mu_;
};

}  // namespace connutil
