/*
 * Drives Limiter with a manual clock, so window edges are hit exactly and without sleeping. One
 * further test checks the peer address that ClientIP gives when no wrapper has run.
 */
#include <gtest/gtest.h>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/recorder.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::middleware {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::shared_ptr<testutil::ManualClock> NewClock() {
  return std::make_shared<testutil::ManualClock>(base::Time::FromUnix(1'700'000'000));
}

TEST(LimiterTest, SlidingWindow) {
  auto clock = NewClock();
  Limiter l(10, seconds(60), clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(l.Allow("1.2.3.4")) << i;
    // The ten events land at 0 to 900 ms, which leaves the clock at 1000 ms after the loop.
    clock->Advance(milliseconds(100));
  }
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  EXPECT_TRUE(l.Allow("5.6.7.8")) << "keys are counted apart";

  // The first event was at t=0: exactly one window later it no longer counts.
  clock->Advance(seconds(60) - milliseconds(1000));
  // At t=60 s the cutoff is 0, so only the event at 0 expires; nine remain, this one makes ten,
  // and the next is refused.
  EXPECT_TRUE(l.Allow("1.2.3.4"));
  EXPECT_FALSE(l.Allow("1.2.3.4")) << "only the oldest event left the window";
}

TEST(LimiterTest, RefusedEventsAreNotRecorded) {
  auto clock = NewClock();
  Limiter l(2, seconds(10), clock);
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_TRUE(l.Allow("k"));
  for (int i = 0; i < 5; ++i) {
    clock->Advance(seconds(1));
    // Were these refusals recorded, the five at t=1 to 5 would still fill the window at t=10.
    EXPECT_FALSE(l.Allow("k"));
  }
  clock->Advance(seconds(5));  // t=10: both admitted events are one window old
  EXPECT_TRUE(l.Allow("k"));
}

TEST(LimiterTest, ResetAdmitsAtOnce) {
  auto clock = NewClock();
  Limiter l(5, seconds(300), clock);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("alice"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.Allow("alice"));
  l.Reset("alice");
  EXPECT_TRUE(l.Allow("alice"));
}

TEST(LimiterTest, NonPositiveLimitAdmitsEverything) {
  auto clock = NewClock();
  // A limit of 0 means no limit, not a ban on everything.
  for (const int limit : {0, -1}) {
    Limiter l(limit, seconds(60), clock);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.Allow("k"));
  }
}

TEST(LimiterTest, CleanUpKeepsLiveKeys) {
  auto clock = NewClock();
  Limiter l(1, seconds(10), clock);
  EXPECT_TRUE(l.Allow("old"));
  clock->Advance(seconds(9));
  EXPECT_TRUE(l.Allow("young"));
  clock->Advance(seconds(2));  // clean-up runs: "old" is gone, "young" still counts
  // At t=11 the cutoff is t=1: "old" was recorded at 0 and has expired, "young" at 9 has not.
  EXPECT_TRUE(l.Allow("old"));
  EXPECT_FALSE(l.Allow("young"));
}

TEST(ClientIPTest, StripsThePort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7:52344", "203.0.113.7"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"unix-socket", "unix-socket"},
  };
  // An IPv6 address keeps its brackets, and a peer that is no address comes back as its own text.
  for (const auto& [remote, want] : cases) {
    auto r = httpserver::NewTestRequest("GET", "/", {.RemoteAddr = remote});
    EXPECT_EQ(ClientIP(r), want);
  }
}

}  // namespace
}  // namespace vestrion::middleware
