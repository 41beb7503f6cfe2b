#include "panel/internal/http/server/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>

namespace vestrion::httpserver::detail {
namespace {

// A test never waits longer than this; it guards against hangs, it is no assertion.
constexpr auto kSafety = std::chrono::seconds(20);

size_t ProcessThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(HandlerPoolTest, ThreadsStayWithinTheLimit) {
  const size_t before = ProcessThreads();
  HandlerPool pool(2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::latch done(10);
  for (int i = 0; i < 10; ++i) {
    pool.Post([&](HandlerPool::Slot&) {
      released.wait();
      done.count_down();
    });
  }
  // Threads start as jobs are posted: ten blocked jobs still have only two.
  EXPECT_LE(ProcessThreads(), before + 2);
  release.set_value();
  done.wait();
}

TEST(HandlerPoolTest, AJobThatLeavesFreesItsPlace) {
  HandlerPool pool(1);
  std::promise<void> release;
  std::promise<void> left;
  pool.Post([&](HandlerPool::Slot& slot) {
    pool.Leave(slot);
    left.set_value();
    release.get_future().wait();
  });
  left.get_future().wait();
  // The only counted thread went with the long job; the next job still runs.
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  pool.Post([&](HandlerPool::Slot&) { ran.set_value(); });
  EXPECT_EQ(ran_future.wait_for(kSafety), std::future_status::ready);
  release.set_value();
}

TEST(HandlerPoolTest, StopRunsWhatIsQueued) {
  int ran = 0;
  {
    HandlerPool pool(1);
    for (int i = 0; i < 5; ++i) pool.Post([&](HandlerPool::Slot&) { ++ran; });
    pool.Stop();
  }
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace vestrion::httpserver::detail
