// Compiled, never run, by the locks_analysis_* tests of a Clang build, with -Wthread-safety
// -Werror. As it stands it must compile: every guarded member is touched with its lock held, the
// way the code base uses the wrappers. With BREAK set to a case number it must not compile: the
// analysis sees through the wrappers and rejects that misuse.
#include "helper/locks/locks.h"

#ifndef BREAK
#define BREAK 0
#endif

namespace {

class Counter {
 public:
  void Add() ABSL_LOCKS_EXCLUDED(mu_) {
    locks::MutexLock lock(mu_);
    AddLocked();
#if BREAK == 1  // a function that takes the lock, called with it held
    Add();
#endif
  }

  int WaitPositive() ABSL_LOCKS_EXCLUDED(mu_) {
    locks::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return n_ > 0; });
#if BREAK == 2  // a predicate that does not say it runs under the lock
    cv_.wait(lock, [&] { return n_ > 0; });
#endif
    int n = n_;
    lock.unlock();
#if BREAK == 3  // a write after the lock was released
    ++n_;
#endif
    lock.lock();
    ++n_;
    return n;
  }

  int Peek() {
#if BREAK == 4  // a read without the lock
    return n_;
#else
    locks::MutexLock lock(mu_);
    return n_;
#endif
  }

  void Reset() {
#if BREAK == 5  // a function that needs the lock, called without it
    ResetLocked();
#else
    locks::MutexLock lock(mu_);
    ResetLocked();
#endif
  }

 private:
  void AddLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    ++n_;
    cv_.notify_all();
  }
  void ResetLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { n_ = 0; }

  locks::Mutex mu_;
  locks::CondVar cv_;
  int n_ ABSL_GUARDED_BY(mu_) = 0;
};

class Settings {
 public:
  int Get() const {
    locks::ReaderLock lock(mu_);
#if BREAK == 6  // a write under a shared lock
    ++value_;
#endif
    return value_;
  }
  void Set(int v) {
    locks::WriterLock lock(mu_);
    value_ = v;
  }

 private:
  mutable locks::SharedMutex mu_;
  mutable int value_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

int AnalysisCheck() {
  Counter c;
  c.Add();
  c.Reset();
  Settings s;
  s.Set(1);
  return c.WaitPositive() + c.Peek() + s.Get();
}
