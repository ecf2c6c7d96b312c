/*
 * Hands out tokens from a bucket refilled from elapsed time whenever Wait looks at it, with no
 * background thread. Wait takes its token under the mutex, on credit if need be, and sleeps after
 * releasing it. Later callers therefore queue behind earlier reservations.
 */
#include "api/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace api {

RateLimiter::RateLimiter(double rate, int burst)
    : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}

void RateLimiter::Advance(Clock::time_point now) {
  if (now <= last_) return;
  if (rate_ > 0) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  }
  last_ = now;
}

fault::Error RateLimiter::Wait(const callctx::Context& ctx) {
  if (burst_ < 1) {
    return fault::Errorf("rate: Wait(n=1) exceeds limiter's burst %d", burst_);
  }
  if (auto err = ctx.Err()) return err;

  Clock::time_point ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    Advance(now);
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return {};
    }
    if (!(rate_ > 0)) return fault::New("rate: Wait(n=1) would never be allowed");
    // At rate 2 with 0.5 tokens left the wait is 0.5 / 2 = 0.25 s and the balance falls to -0.5;
    // another caller at that moment waits 1.5 / 2 = 0.75 s.
    const double wait_seconds = (1 - tokens_) / rate_;
    ready = now + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(wait_seconds));
    if (auto deadline = ctx.Deadline(); deadline && *deadline < ready) {
      return fault::New("rate: Wait(n=1) would exceed context deadline");
    }
    tokens_ -= 1;  // reserved; given back if the wait is abandoned
  }
  if (ctx.WaitUntil(ready)) {
    std::lock_guard<std::mutex> lock(mu_);
    Advance(Clock::now());
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + 1);
    return ctx.Err();
  }
  return {};
}

}  // namespace api
