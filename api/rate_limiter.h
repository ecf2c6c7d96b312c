// A token-bucket rate limiter: `rate` tokens per second accumulate up to `burst`; each request
// takes one. The bucket starts full.
//
// Thread-safe: any number of threads may wait on one limiter. `Wait` blocks until a token is
// available or the context ends; a wait that gives up returns its token to the bucket.
#pragma once

#include <chrono>
#include <mutex>

#include "helper/callctx/context.h"
#include "helper/fault/error.h"
#include "helper/locks/locks.h"

namespace api {

class RateLimiter {
 public:
  RateLimiter(double rate, int burst);

  double Limit() const { return rate_; }
  int Burst() const { return burst_; }

  // Takes one token, waiting for it as long as needed. Fails at once, taking nothing, when the
  // context has ended, when the burst is below one, when no token can ever come (a rate of zero
  // or below with an empty bucket), or when the token would come after the context's deadline;
  // fails with the context's error when it ends during the wait.
  fault::Error Wait(const callctx::Context& ctx);

 private:
  using Clock = std::chrono::steady_clock;
  // Adds the tokens accumulated since the last update.
  void Advance(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const double rate_;
  const int burst_;
  locks::Mutex mu_;
  double tokens_ ABSL_GUARDED_BY(mu_);  // negative while waiters hold reservations
  Clock::time_point last_ ABSL_GUARDED_BY(mu_);
};

}  // namespace api
