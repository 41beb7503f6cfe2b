/*
 * Checks how cancellation and deadlines pass down a chain of contexts, and how waits and callbacks
 * behave across threads. Each test builds its own chain from the background context, so the tests
 * share no state. Timing relies on the real steady clock and short sleeps.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vestrion::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle link shows both directions at once: the cancel walks down through
  // Children, and nothing carries it up to the parent.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A context derived from a cancelled one starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  auto [outer, c1] = WithTimeout(Context(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  // The deadline has passed at creation; Done and Err find that by comparing the clock, and
  // Remaining clamps the negative rest to zero.
  auto [expired, c3] = WithTimeout(outer, -1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(expired.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(*expired.Remaining(), Context::Clock::duration::zero());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Cancelled is set under the mutex the wait holds while checking it, so a cancel cannot slip by
  // unnoticed.
  EXPECT_TRUE(ctx.Wait(1h));
  t.join();
}

TEST(ContextTest, OnCancelRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> runs{0};
  std::atomic<int> dropped{0};
  auto reg = ctx.OnCancel([&] { ++runs; });
  {
    // Destroyed at the closing brace, which erases the callback before the cancel.
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on a cancelled context runs at once.
  auto late = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  // The callback runs on this thread; a reset from inside the callback itself would not wait.
  std::thread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  t.join();
}

}  // namespace
}  // namespace vestrion::base
