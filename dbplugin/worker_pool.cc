#include "dbplugin/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

namespace plugindb {

WorkerPool::WorkerPool(size_t size, size_t max_queued)
    : max_queued_(std::max<size_t>(max_queued, 1)), size_(std::max<size_t>(size, 1)) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> ended;
  {
    Wakeups wakeups;
    locks::MutexLock lock(mu_);
    stopping_ = true;
    WakeAllLocked(wakeups);
  }
  {
    locks::UniqueLock lock(mu_);
    exit_cv_.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_.empty(); });
    ended.swap(exited_);
  }
  for (auto& t : ended) t.join();
}

bool WorkerPool::Submit(WorkItem* item) {
  std::list<std::thread> ended;
  {
    Wakeups wakeups;
    locks::MutexLock lock(mu_);
    // Items the free (or yet to be started) workers will take do not wait.
    const size_t room = size_ > active_ ? size_ - active_ : 0;
    if (queued_ >= max_queued_ + room) return false;
    item->prev_ = tail_;
    item->next_ = nullptr;
    item->queued_ = true;
    (tail_ ? tail_->next_ : head_) = item;
    tail_ = item;
    queued_hint_.store(++queued_, std::memory_order_release);
    // Without a free worker, start another; workers promised earlier are promised to earlier
    // items.
    if (!PromiseOneLocked(wakeups) && running_.size() < size_ && !SpawnLocked() &&
        running_.empty()) {
      UnlinkLocked(item);
      return false;
    }
    ended.swap(exited_);
  }
  for (auto& t : ended) t.join();
  return true;
}

bool WorkerPool::Remove(WorkItem* item) {
  locks::MutexLock lock(mu_);
  if (!item->queued_) return false;
  UnlinkLocked(item);
  return true;
}

void WorkerPool::Resize(size_t size) {
  std::list<std::thread> ended;
  {
    Wakeups wakeups;
    locks::MutexLock lock(mu_);
    size_ = std::max<size_t>(size, 1);
    // Items waiting (every idle worker is already promised to one) may use new room at once.
    for (size_t started = 0; queued_ > started && running_.size() < size_ && SpawnLocked();)
      ++started;
    WakeAllLocked(wakeups);  // idle surplus workers end
    ended.swap(exited_);
  }
  for (auto& t : ended) t.join();
}

size_t WorkerPool::Size() const {
  locks::MutexLock lock(mu_);
  return size_;
}

size_t WorkerPool::Threads() const {
  locks::MutexLock lock(mu_);
  return running_.size();
}

size_t WorkerPool::Queued() const {
  locks::MutexLock lock(mu_);
  return queued_;
}

size_t WorkerPool::Idle() const {
  locks::MutexLock lock(mu_);
  return idle_.size();
}

bool WorkerPool::SpawnLocked() {
  auto self = running_.emplace(running_.end());
  try {
    // The worker needs mu_ before it reads `self`, so the assignment is complete by then.
    *self = std::thread([this, self] { Loop(self); });
  } catch (const std::system_error&) {
    running_.erase(self);
    return false;
  }
  return true;
}

bool WorkerPool::PromiseOneLocked(Wakeups& wakeups) {
  if (spinning_ > promised_) {
    ++promised_;
    return true;
  }
  if (idle_.empty()) return false;
  wakeups.Add(std::move(idle_.back()));
  idle_.pop_back();
  return true;
}

void WorkerPool::WakeAllLocked(Wakeups& wakeups) {
  for (auto& w : idle_) wakeups.Add(std::move(w));
  idle_.clear();
}

void WorkerPool::Spin() const {
  const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
  while (queued_hint_.load(std::memory_order_acquire) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

void WorkerPool::UnlinkLocked(WorkItem* item) {
  (item->prev_ ? item->prev_->next_ : head_) = item->next_;
  (item->next_ ? item->next_->prev_ : tail_) = item->prev_;
  item->prev_ = item->next_ = nullptr;
  item->queued_ = false;
  queued_hint_.store(--queued_, std::memory_order_release);
}

void WorkerPool::Loop(std::list<std::thread>::iterator self) {
  // Named for thread listings (a new thread takes its creator's name otherwise).
  ::pthread_setname_np(::pthread_self(), "db-worker");
  const auto me = std::make_shared<Waiter>();
  Wakeups wakeups;  // before the lock: a hand-on at the end is released after it
  locks::UniqueLock lock(mu_);
  bool ran = false;
  for (;;) {
    if (running_.size() > size_) break;  // surplus after a Resize
    if (head_ != nullptr) {
      WorkItem* item = head_;
      UnlinkLocked(item);
      ++active_;
      lock.unlock();
      item->Run();
      lock.lock();
      --active_;
      ran = true;
      continue;
    }
    if (stopping_) break;
    if (ran) {
      // Right after an item: look for the next one before sleeping, once.
      ran = false;
      ++spinning_;
      lock.unlock();
      Spin();
      lock.lock();
      --spinning_;
      // An item promised to a looking worker is taken by whichever of them comes here first.
      promised_ = std::min(promised_, spinning_);
      continue;
    }
    idle_.push_back(me);
    lock.unlock();
    me->wake.acquire();  // released once it is out of `idle_`
    lock.lock();
  }
  // A wake-up meant for an item may have reached this worker instead; hand it on.
  if (head_ != nullptr) (void)PromiseOneLocked(wakeups);
  exited_.splice(exited_.end(), running_, self);
  exit_cv_.notify_all();
}

}  // namespace plugindb
