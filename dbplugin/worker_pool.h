// A bounded pool of worker threads for blocking work.
//
// `WorkerPool` runs the `WorkItem`s handed to `Submit`, in the order they were submitted, on at
// most `Size()` threads of its own. A thread is started when an item arrives and no worker is
// free, up to the size; it then stays until the pool shrinks or is destroyed. Items that find
// every worker busy wait in a queue that costs nothing beyond the item itself (the links live in
// the item); at most `max_queued` wait so, and `Submit` refuses more. `Remove` takes a waiting
// item back out.
//
// A worker that has run an item looks for the next one for a moment (`kWorkerSpin`, yielding
// its processor meanwhile) before it goes to sleep: an item that arrives then is handed to it
// without a wake-up, which is most of what a short call would otherwise pay for the hand-off.
// Only a worker that has just run an item does so, so an idle pool uses no processor time.
//
// An item that finds no such worker but one asleep wakes the one that went to sleep last: under
// a steady trickle of short items the same few threads take turns while they are still warm,
// and the others stay asleep, instead of every worker being woken in turn.
//
// `Resize` changes the size at any time; surplus workers end after their current item. The
// destructor lets the workers run every item still queued, then joins them all.
//
// Thread-safety: every operation may be called from any thread, also from a running item; the
// destructor must not run on a worker, and no `Submit` may race with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "helper/locks/locks.h"

namespace plugindb {

// How long a worker that has run an item looks for the next one before it sleeps: longer than
// one round trip of a bare call over the plugin's channel (about 200-250 us measured by
// bench/dbplugin_bench on a shared machine), so that a caller's next call finds it awake.
inline constexpr std::chrono::microseconds kWorkerSpin{400};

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
  // Workers asleep waiting for an item (not those still looking for one after an item).
  size_t Idle() const;

 private:
  // A worker's wake-up, shared by the worker and whoever takes it out of `idle_`, so that it is
  // released after the pool's lock is left: a woken worker never waits for that lock at once.
  struct Waiter {
    std::binary_semaphore wake{0};
  };
  using WaiterRef = std::shared_ptr<Waiter>;
  // Releases, when it goes out of scope, the workers taken out of `idle_`; declared before the
  // pool's lock is taken, so that it runs after the lock is left.
  class Wakeups {
   public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
      for (auto& w : woken_) w->wake.release();
    }
    void Add(WaiterRef w) { woken_.push_back(std::move(w)); }

   private:
    std::vector<WaiterRef> woken_;
  };

  void Loop(std::list<std::thread>::iterator self);
  // Looks for an item for up to kWorkerSpin, without the lock; returns at the first sign of one.
  void Spin() const;
  bool SpawnLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UnlinkLocked(WorkItem* item) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Finds a worker for a newly queued item: promises it to a worker that is looking for one, or
  // takes the worker that went to sleep last out of `idle_` into `wakeups`; false when neither
  // exists.
  bool PromiseOneLocked(Wakeups& wakeups) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WakeAllLocked(Wakeups& wakeups) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t max_queued_;

  mutable locks::Mutex mu_;
  locks::CondVar exit_cv_;  // a worker ended
  size_t size_ ABSL_GUARDED_BY(mu_);
  // Workers asleep waiting for an item, the one that went to sleep last at the back. A worker
  // taken out of it is promised to an item queued by then (or to a change of size or the stop).
  std::vector<WaiterRef> idle_ ABSL_GUARDED_BY(mu_);
  // Workers looking for an item after running one, and how many of them items queued since are
  // promised to (never more than there are).
  size_t spinning_ ABSL_GUARDED_BY(mu_) = 0;
  size_t promised_ ABSL_GUARDED_BY(mu_) = 0;
  size_t active_ ABSL_GUARDED_BY(mu_) = 0;  // workers running an item
  size_t queued_ ABSL_GUARDED_BY(mu_) = 0;
  // `queued_`, for spinning workers to watch without the lock (written under it).
  std::atomic<size_t> queued_hint_{0};
  WorkItem* head_ ABSL_GUARDED_BY(mu_) = nullptr;  // the oldest waiting item
  WorkItem* tail_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::list<std::thread> running_ ABSL_GUARDED_BY(mu_);  // the live workers' threads
  std::list<std::thread> exited_ ABSL_GUARDED_BY(mu_);   // ended workers, not yet joined
};

}  // namespace plugindb
