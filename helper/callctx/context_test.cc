/*
 * Exercises contexts through their public interface, with the real clock and real threads. The
 * cases end a context and check which others ended with it, for which reason, and how often
 * callbacks ran. An end runs its callbacks on the thread that causes it, so tests that cancel
 * directly read plain counters afterwards, while those involving the timer thread or several
 * waiters use atomics. Deadlines of an hour or more are meant to stay unreached.
 */
#include "helper/callctx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace callctx {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // Sleeps the whole millisecond, since Background has no state that could wake it.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.CanEnd());
}

// A key is known by its address, so these two string keys stay distinct although their type is the
// same.
const Key<std::string> kTagKey{"tag"};
const Key<std::string> kOtherKey{"other"};
const Key<int> kNumberKey{"number"};

TEST(ContextTest, ValuesReachChildrenWithoutChangingWhatEndsThem) {
  Context bg = WithValue(Context::Background(), kTagKey, std::string("outer"));
  EXPECT_FALSE(bg.CanEnd());  // still the background: nothing to wait for or to break
  ASSERT_NE(bg.Value(kTagKey), nullptr);
  EXPECT_EQ(*bg.Value(kTagKey), "outer");
  EXPECT_EQ(bg.Value(kOtherKey), nullptr);  // a key of the same type is another key
  EXPECT_EQ(Context::Background().Value(kTagKey), nullptr);

  auto [timed, cancel] = WithTimeout(bg, 1h);
  // The list now reads number 7, tag "inner", tag "outer". A lookup stops at the first match, so
  // "outer" is hidden here but still seen through timed.
  Context inner = WithValue(WithValue(timed, kTagKey, std::string("inner")), kNumberKey, 7);
  EXPECT_EQ(*timed.Value(kTagKey), "outer");  // children inherit their parent's values
  EXPECT_EQ(*inner.Value(kTagKey), "inner");  // and may hide them
  EXPECT_EQ(*inner.Value(kNumberKey), 7);
  EXPECT_EQ(inner.Deadline(), timed.Deadline());
  auto [grandchild, gc_cancel] = WithCancel(inner);
  EXPECT_EQ(*grandchild.Value(kNumberKey), 7);

  cancel();  // a value child ends with its parent
  EXPECT_EQ(inner.Err(), kCanceled);
  EXPECT_EQ(grandchild.Err(), kCanceled);
  EXPECT_FALSE(bg.Done());
  gc_cancel();
}

TEST(ContextTest, CancelEndsContextAndChildrenOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithCancel(child);
  int calls = 0;
  Registration reg = grandchild.OnDone([&] { ++calls; });

  cancel();
  cancel();  // safe twice
  EXPECT_TRUE(parent.Done());
  EXPECT_EQ(parent.Err(), kCanceled);
  EXPECT_EQ(child.Err(), kCanceled);
  EXPECT_EQ(grandchild.Err(), kCanceled);
  EXPECT_EQ(grandchild.Err().Text(), "the context was cancelled");
  EXPECT_EQ(calls, 1);
  // Both contexts have their reason already, so these calls return before reaching any callback.
  child_cancel();
  gc_cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // Registering on the ended parent runs the child's callback inside WithCancel.
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_EQ(child.Err(), kCanceled);
  child_cancel();
}

TEST(ContextTest, DeadlineFiresAndReportsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  std::atomic<int> fired{0};
  Registration reg = ctx.OnDone([&] { fired++; });
  // 10s is only a ceiling; the wait returns soon after the 20ms deadline fires.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "the context's deadline passed");
  // Waiters are woken before the callbacks run; releasing waits for a running callback.
  EXPECT_FALSE(reg.Release());
  EXPECT_EQ(fired.load(), 1);
  cancel();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);  // the first reason stays
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  // 2h lies beyond the parent's 1h, so the child takes over the parent's deadline.
  auto [child, child_cancel] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // Already past, so WithDeadline ends it before returning, without the timer.
  auto [past, past_cancel] = WithDeadline(parent, Clock::now() - 1s);
  EXPECT_EQ(past.Err(), kDeadlineExceeded);
  past_cancel();
  child_cancel();
  cancel();
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnceAndReleaseStopsCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    Registration reg = ctx.OnDone([&] { ++calls; });
    EXPECT_TRUE(reg.Release());
  }
  cancel();
  EXPECT_EQ(calls, 0);
  // The callback runs within OnDone, and late is an empty handle.
  Registration late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ConcurrentCancelAndWaitersAllWake) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, c = ctx] {
      // A waiter that arrives after the end returns too, as the condition is checked before
      // sleeping.
      c.Wait();
      woke++;
    });
  }
  std::vector<std::thread> cancellers;
  // The four race into End; the first records the reason and the others return.
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([c = cancel] { c(); });
  for (auto& t : cancellers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(ContextTest, ManyShortLivedDeadlinesDoNotLeak) {
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    // Reaches Unschedule through End, so the one-hour entry leaves the queue now, not an hour
    // later.
    cancel();
    EXPECT_EQ(ctx.Err(), kCanceled);
  }
}

TEST(ContextTest, HugeTimeoutsSaturateInsteadOfOverflowing) {
  // now + max would wrap into the past and end the context at once.
  auto [never, cancel_never] = WithTimeout(Context::Background(), Clock::duration::max());
  ScopedCancel scoped(cancel_never);
  EXPECT_FALSE(never.Done());
  EXPECT_FALSE(never.Deadline());  // as good as no deadline
  // A negative timeout this large puts the deadline far in the past, so the context is ended when
  // returned.
  auto [past, cancel_past] = WithTimeout(Context::Background(), Clock::duration::min());
  ScopedCancel scoped_past(cancel_past);
  EXPECT_EQ(past.Err(), kDeadlineExceeded);
  EXPECT_TRUE(past.WaitFor(Clock::duration::max()));  // ended: returns at once
  // The wait is over before it starts and only reports that the context has not ended.
  EXPECT_FALSE(never.WaitFor(Clock::duration::min()));
}

TEST(ContextTest, CallbackMayReleaseItsOwnRegistrationAndCancelAgain) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared ahead of its assignment because the callback refers to it; it is filled before
  // cancel() runs the callback.
  Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&, c = cancel] {
    c();                          // cancelling again from inside is a no-op
    // End has already taken the callback out of the map, so there is nothing to remove and the
    // answer is false.
    EXPECT_FALSE(reg.Release());  // must not wait for itself
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace callctx
