#include "dbhelper/connutil/retirer.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace connutil {

void PoolRetirer::Retire(std::shared_ptr<sql::DB> pool) {
  std::thread ended;
  bool started;
  {
    locks::MutexLock lock(mu_);
    waiting_.push_back(std::move(pool));
    started = StartLocked(&ended);
  }
  if (ended.joinable()) ended.join();
  if (!started) CloseWaiting();
}

void PoolRetirer::Hold(bool hold) {
  std::thread ended;
  bool started;
  {
    locks::MutexLock lock(mu_);
    held_ = hold;
    started = StartLocked(&ended);
  }
  if (ended.joinable()) ended.join();
  if (!started) CloseWaiting();
}

void PoolRetirer::Drain() {
  std::thread last;
  {
    locks::MutexLock lock(mu_);
    last = std::move(thread_);
  }
  // It ends once nothing waits (or a hold stops it); what it left is closed here.
  if (last.joinable()) last.join();
  CloseWaiting();
}

size_t PoolRetirer::Waiting() const {
  locks::MutexLock lock(mu_);
  return waiting_.size();
}

bool PoolRetirer::StartLocked(std::thread* ended) {
  if (running_ || held_ || waiting_.empty()) return true;
  *ended = std::move(thread_);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

void PoolRetirer::Loop() {
  // Named for thread listings (a new thread takes its creator's name otherwise).
  ::pthread_setname_np(::pthread_self(), "db-retire");
  for (;;) {
    std::shared_ptr<sql::DB> pool;
    {
      locks::MutexLock lock(mu_);
      if (waiting_.empty() || held_) {
        running_ = false;
        return;
      }
      pool = std::move(waiting_.front());
      waiting_.pop_front();
    }
    (void)pool->Close();  // a pool that fails to close is dropped all the same
  }
}

void PoolRetirer::CloseWaiting() {
  std::deque<std::shared_ptr<sql::DB>> pools;
  {
    locks::MutexLock lock(mu_);
    pools.swap(waiting_);
  }
  for (auto& pool : pools) (void)pool->Close();  // dropped all the same when it fails
}

}  // namespace connutil
