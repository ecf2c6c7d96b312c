/*
 * Holds the shared state behind context handles and the timer thread that ends them at their
 * deadlines. Cancellation, a passed deadline and the end of a parent all meet in State::End, which
 * records the first reason, wakes the waiters and runs the callbacks on the calling thread. A
 * child hangs on its parent as one such callback, so an end travels down the tree by nested End
 * calls. Locks are released before a callback runs or another State is called, so a callback may
 * use the same context again.
 */
#include "helper/callctx/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "helper/locks/locks.h"

namespace callctx {

const fault::Error kCanceled = fault::New("the context was cancelled");
const fault::Error kDeadlineExceeded = fault::New("the context's deadline passed");

namespace internal {

// Fires deadlines. One thread for the whole process, started on first use and joined at exit.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  uint64_t Schedule(Clock::time_point when, std::weak_ptr<State> state);
  void Unschedule(uint64_t id);

  // mu_ has to be free again before join(), because Loop needs it to see stop_. Deadlines still
  // queued are dropped without firing.
  ~TimerService() {
    {
      locks::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  TimerService() = default;
  void Loop();

  locks::Mutex mu_;
  locks::CondVar cv_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  // Ordered by time, so begin() is the next to fire; contexts may share a deadline, hence the
  // multimap. The weak pointer keeps a queued deadline from holding its context alive.
  std::multimap<Clock::time_point, std::pair<uint64_t, std::weak_ptr<State>>> due_
      ABSL_GUARDED_BY(mu_);
  // Lets Unschedule find an entry by id. Whenever mu_ is free, an id is in both maps or in
  // neither.
  std::map<uint64_t, decltype(due_)::iterator> by_id_ ABSL_GUARDED_BY(mu_);
  std::thread thread_ ABSL_GUARDED_BY(mu_);  // started on first Schedule
};

struct State {
  // Constant after construction.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;

  locks::Mutex mu;
  uint64_t parent_registration ABSL_GUARDED_BY(mu) = 0;
  uint64_t timer ABSL_GUARDED_BY(mu) = 0;
  locks::CondVar cv;
  fault::Error err ABSL_GUARDED_BY(mu);  // set once
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks ABSL_GUARDED_BY(mu);
  uint64_t running ABSL_GUARDED_BY(mu) = 0;  // the callback running now
  std::thread::id running_thread ABSL_GUARDED_BY(mu);

  void End(const fault::Error& why) {
    locks::UniqueLock lock(mu);
    if (err) return;
    err = why;
    // err is set and the first callback marked as running under one hold of mu, so a woken waiter
    // that releases that callback waits for it instead of finding it unstarted.
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      running_thread = std::this_thread::get_id();
      // Taken out of the map before mu is dropped, so Unregister sees it as running, not pending.
      // The lowest id goes first: callbacks run in the order they were registered.
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      cv.notify_all();
    }
    // If the parent's callback led here, Unregister returns at once because that callback runs on
    // this very thread; if the timer did, its entry is already gone and Unschedule does nothing.
    uint64_t registration = std::exchange(parent_registration, 0);
    uint64_t timer_id = std::exchange(timer, 0);
    lock.unlock();
    if (parent && registration) parent->Unregister(registration);
    if (timer_id) TimerService::Get().Unschedule(timer_id);
  }

  // Records the parent registration and timer made after construction; when the context has
  // already ended meanwhile, releases them at once instead.
  void Attach(uint64_t registration, uint64_t timer_id) {
    locks::UniqueLock lock(mu);
    if (!err) {
      parent_registration = registration;
      timer = timer_id;
      return;
    }
    lock.unlock();
    if (parent && registration) parent->Unregister(registration);
    if (timer_id) TimerService::Get().Unschedule(timer_id);
  }

  // Adds a callback, or returns 0 after running it at once when the context has ended.
  uint64_t Register(std::function<void()> fn) {
    locks::UniqueLock lock(mu);
    if (err) {
      lock.unlock();
      fn();
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  bool Unregister(uint64_t id) {
    if (id == 0) return false;
    locks::UniqueLock lock(mu);
    if (callbacks.erase(id) > 0) return true;
    // No entry: the callback was started or removed earlier. If it is running, wait for it, except
    // on the thread that runs it, which would wait for itself.
    cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return running != id || running_thread == std::this_thread::get_id();
    });
    return false;
  }
};

uint64_t TimerService::Schedule(Clock::time_point when, std::weak_ptr<State> state) {
  locks::MutexLock lock(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  uint64_t id = next_id_++;
  by_id_[id] = due_.emplace(when, std::make_pair(id, std::move(state)));
  // The new deadline may be earlier than the one Loop is sleeping towards.
  cv_.notify_all();
  return id;
}

void TimerService::Unschedule(uint64_t id) {
  locks::MutexLock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  due_.erase(it->second);
  by_id_.erase(it);
}

void TimerService::Loop() {
  locks::UniqueLock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (const Clock::time_point when = first->first; when > Clock::now()) {
      cv_.wait_until(lock, when);  // a copy: the entry may be removed while waiting
      continue;
    }
    std::weak_ptr<State> weak = std::move(first->second.second);
    // Must precede due_.erase, which destroys the id read here.
    by_id_.erase(first->second.first);
    due_.erase(first);
    lock.unlock();
    // Runs without mu_, since End may call Unschedule. Callbacks run on this thread, so a slow one
    // delays the deadlines behind it.
    if (auto state = weak.lock()) state->End(kDeadlineExceeded);
    lock.lock();
  }
}

}  // namespace internal

using internal::State;

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool Registration::Release() {
  if (!state_) return false;
  bool removed = state_->Unregister(id_);
  state_.reset();
  id_ = 0;
  return removed;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

fault::Error Context::Err() const {
  if (!state_) return {};
  locks::MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  locks::UniqueLock lock(state_->mu);
  // The result is the condition's, not the clock's: an ended context gives true even for a time
  // long past.
  return state_->cv.wait_until(lock, until, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mu) {
    return static_cast<bool>(state_->err);
  });
}

namespace {

// now + timeout, saturated at the clock's ends so that a huge timeout means "never".
Clock::time_point DeadlineAfter(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  const Clock::duration since = now.time_since_epoch();
  // Subtracting keeps the check itself from overflowing: with now at 5 ticks, a timeout above max
  // - 5 becomes max, and exactly max - 5 adds up to max as well.
  if (since > Clock::duration::zero() && timeout > Clock::duration::max() - since) {
    return Clock::time_point::max();
  }
  if (since < Clock::duration::zero() && timeout < Clock::duration::min() - since) {
    return Clock::time_point::min();
  }
  return now + timeout;
}

}  // namespace

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(DeadlineAfter(timeout)); }

void Context::Wait() const {
  if (!state_) {
    // Background never ends: block for good, as a waiter on it asked.
    locks::Mutex mu;
    locks::CondVar cv;
    locks::UniqueLock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  locks::UniqueLock lock(state_->mu);
  state_->cv.wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mu) {
    return static_cast<bool>(state_->err);
  });
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  uint64_t id = state_->Register(std::move(fn));
  if (id == 0) return {};
  return Registration(state_, id);
}

void CancelFunc::operator()() const {
  if (state_) state_->End(kCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> effective = parent.Deadline();
  // Under a parent due in 1 hour, a child asking for 2 hours keeps the parent's deadline and needs
  // no timer, as the parent's end reaches it; one asking for 30 minutes gets its own.
  bool own_timer = deadline != Clock::time_point::max() && (!effective || deadline < *effective);
  if (own_timer) effective = deadline;

  auto state = std::make_shared<State>();
  state->deadline = effective;
  state->parent = parent.state_;
  uint64_t registration = 0;
  if (parent.state_) {
    // The child owns its parent through state->parent, so a strong child pointer here would make a
    // cycle, and a strong parent pointer would sit in the parent's own callback map and keep it
    // alive.
    std::weak_ptr<State> weak = state;
    std::weak_ptr<State> weak_parent = parent.state_;
    // On an ended parent this runs the callback at once, so the child has its reason before the
    // steps below, which then cannot change it.
    registration = parent.state_->Register([weak, weak_parent] {
      auto child = weak.lock();
      auto up = weak_parent.lock();
      if (!child || !up) return;
      fault::Error why;
      {
        locks::MutexLock lock(up->mu);
        why = up->err;
      }
      child->End(why);
    });
  }
  uint64_t timer_id = 0;
  if (own_timer) {
    if (deadline <= Clock::now()) {
      state->End(kDeadlineExceeded);
    } else {
      timer_id = internal::TimerService::Get().Schedule(deadline, state);
    }
  }
  state->Attach(registration, timer_id);
  return {Context(state, parent.values_), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

}  // namespace callctx
