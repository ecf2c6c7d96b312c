// A bounded pool of worker threads for blocking work.
//
// `WorkerPool` runs the `WorkItem`s handed to `Submit`, in the order they were submitted, on at
// most `Size()` threads of its own. A thread is started when an item arrives and no worker is
// free, up to the size; it then stays until the pool shrinks or is destroyed. Items that find
// every worker busy wait in a queue that costs nothing beyond the item itself (the links live in
// the item); at most `max_queued` wait so, and `Submit` refuses more. `Remove` takes a waiting
// item back out.
//
// An item that finds a worker idle wakes the one that went idle last: under a steady trickle of
// short items the same few threads take turns while they are still warm, and the others stay
// asleep, instead of every worker being woken in turn.
//
// `Resize` changes the size at any time; surplus workers end after their current item. The
// destructor lets the workers run every item still queued, then joins them all.
//
// Thread-safety: every operation may be called from any thread, also from a running item; the
// destructor must not run on a worker, and no `Submit` may race with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/locks/locks.h"

namespace plugindb {

class WorkItem {
 public:
  // Runs on a worker. The pool never touches the item again, so Run may end its life.
  virtual void Run() noexcept = 0;

 protected:
  ~WorkItem() = default;

 private:
  friend class WorkerPool;
  // The queue's links; guarded by the pool's mutex.
  WorkItem* prev_ = nullptr;
  WorkItem* next_ = nullptr;
  bool queued_ = false;
};

class WorkerPool {
 public:
  // `size` and `max_queued` are raised to at least 1.
  WorkerPool(size_t size, size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `item` for a worker; false, leaving the item untouched, when `max_queued` items
  // already wait with every worker busy (or no worker exists and the system refuses to start
  // one).
  [[nodiscard]] bool Submit(WorkItem* item);
  // Takes `item` out of the queue; false when it is not waiting (a worker has it, or had it).
  bool Remove(WorkItem* item);
  // Sets the size (at least 1).
  void Resize(size_t size);

  size_t Size() const;
  // Workers alive now (surplus ones included until they have ended).
  size_t Threads() const;
  // Items not yet taken by a worker.
  size_t Queued() const;
  // Workers waiting for an item.
  size_t Idle() const;

 private:
  // A worker waiting for an item, on the worker's stack; it waits until it is out of `idle_`.
  struct Waiter {
    locks::CondVar cv;
  };

  void Loop(std::list<std::thread>::iterator self);
  bool SpawnLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UnlinkLocked(WorkItem* item) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes the worker that went idle last; false when none is idle.
  bool WakeOneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WakeAllLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t max_queued_;

  mutable locks::Mutex mu_;
  locks::CondVar exit_cv_;  // a worker ended
  size_t size_ ABSL_GUARDED_BY(mu_);
  // Workers waiting for an item, the one that went idle last at the back. A worker taken out of
  // it is promised to an item queued by then (or to a change of size or the stop).
  std::vector<Waiter*> idle_ ABSL_GUARDED_BY(mu_);
  size_t active_ ABSL_GUARDED_BY(mu_) = 0;  // workers running an item
  size_t queued_ ABSL_GUARDED_BY(mu_) = 0;
  WorkItem* head_ ABSL_GUARDED_BY(mu_) = nullptr;  // the oldest waiting item
  WorkItem* tail_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::list<std::thread> running_ ABSL_GUARDED_BY(mu_);  // the live workers' threads
  std::list<std::thread> exited_ ABSL_GUARDED_BY(mu_);   // ended workers, not yet joined
};

}  // namespace plugindb
