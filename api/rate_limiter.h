// A token-bucket rate limiter: `rate` tokens per second accumulate up to `burst`; each request
// takes one. The bucket starts full.
//
// Thread-safe: any number of threads may wait on one limiter. `Wait` blocks until a token is
// available or the context ends; a wait that gives up returns its token to the bucket.
#pragma once

#include <chrono>
#include <mutex>

#include "helper/context/context.h"
#include "helper/fault/error.h"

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
  // Adds the tokens accumulated since the last update; caller holds mu_.
  void Advance(Clock::time_point now);

  const double rate_;
  const int burst_;
  std::mutex mu_;
  double tokens_;           // guarded by mu_; negative while waiters hold reservations
  Clock::time_point last_;  // guarded by mu_
};

}  // namespace api
