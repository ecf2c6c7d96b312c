// A bounded pool of worker threads for blocking work.
//
// `WorkerPool` runs the `WorkItem`s handed to `Submit`, in the order they were submitted, on at
// most `Size()` threads of its own. A thread is started when an item arrives and no worker is
// free, up to the size; it then stays until the pool shrinks or is destroyed. Items that find
// every worker busy wait in a queue that costs nothing beyond the item itself (the links live in
// the item); at most `max_queued` wait so, and `Submit` refuses more. `Remove` takes a waiting
// item back out.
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

 private:
  void Loop(std::list<std::thread>::iterator self);
  bool SpawnLocked();
  void UnlinkLocked(WorkItem* item);

  const size_t max_queued_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // an item was queued, the pool shrank, or it stops
  std::condition_variable exit_cv_;  // a worker ended
  size_t size_;                      // guarded by mu_
  size_t threads_ = 0;               // workers alive; guarded by mu_
  size_t idle_ = 0;                  // workers waiting for an item; guarded by mu_
  size_t active_ = 0;                // workers running an item; guarded by mu_
  size_t queued_ = 0;                // guarded by mu_
  WorkItem* head_ = nullptr;         // the oldest waiting item; guarded by mu_
  WorkItem* tail_ = nullptr;         // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::list<std::thread> running_;   // the live workers' threads; guarded by mu_
  std::list<std::thread> exited_;    // ended workers, not yet joined; guarded by mu_
};

}  // namespace plugindb
