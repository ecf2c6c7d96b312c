// Closes pools that a connection producer has let go, on a thread of its own, so that whoever
// lets one go need not wait for its connections' logoffs (one round trip each).
//
// The thread runs only while pools wait: it starts when one is handed over and no thread is
// taking them, closes them one after another in the order they came, and ends when none is left.
// `Drain` waits until every pool handed over before it is closed; the destructor drains.
//
// `Hold` keeps handed-over pools open, waiting, until it is lifted (`Drain` still closes them):
// for tests that look at what a call did before its old pool went.
//
// Thread-safety: every operation may be called from any thread; the destructor must not race
// with the others.
#pragma once

#include <deque>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "helper/locks/locks.h"
#include "sql/sql.h"

namespace connutil {

class PoolRetirer {
 public:
  PoolRetirer() = default;
  ~PoolRetirer() { Drain(); }
  PoolRetirer(const PoolRetirer&) = delete;
  PoolRetirer& operator=(const PoolRetirer&) = delete;

  // Queues `pool` (never null) to be closed. When no thread can be started, closes it at once.
  void Retire(std::shared_ptr<sql::DB> pool) ABSL_LOCKS_EXCLUDED(mu_);
  // Returns once every pool handed over before the call is closed, closing those held itself.
  void Drain() ABSL_LOCKS_EXCLUDED(mu_);
  // While `hold` is true, handed-over pools wait; false closes those waiting.
  void Hold(bool hold) ABSL_LOCKS_EXCLUDED(mu_);
  // Pools handed over and not yet taken to be closed.
  size_t Waiting() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Starts the thread when pools wait, none runs and none is held; the thread it replaces (one
  // that has ended) goes to `*ended` to be joined after the lock is left. False when the thread
  // was needed and could not be started.
  bool StartLocked(std::thread* ended) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Loop() ABSL_LOCKS_EXCLUDED(mu_);
  // Closes every pool waiting, on the calling thread.
  void CloseWaiting() ABSL_LOCKS_EXCLUDED(mu_);

  mutable locks::Mutex mu_;
  std::deque<std::shared_ptr<sql::DB>> waiting_ ABSL_GUARDED_BY(mu_);
  bool running_ ABSL_GUARDED_BY(mu_) = false;  // the thread is taking pools
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  // The last thread started; joined when the next one starts, or by Drain.
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

}  // namespace connutil
