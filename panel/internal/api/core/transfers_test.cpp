#include "panel/internal/api/core/transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "panel/internal/http/handler/handler.h"

namespace vestrion::api {
namespace {

// Slots are counted per account and in all; a slot that goes makes room for the next.
TEST(TransferLimiterTest, SlotsPerAccountAndInAll) {
  TransferLimiter limiter(TransferLimits{.PerAccount = 2, .Total = 3});
  std::vector<TransferSlot> held;
  const struct {
    int64_t Account;
    bool Admitted;
  } steps[] = {
      {1, true},  {1, true}, {1, false},  // the account's share is taken
      {2, true},                          // another account's is not
      {3, false},                         // the host's is
      {2, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto slot = limiter.Admit(steps[i].Account);
    EXPECT_EQ(slot.has_value(), steps[i].Admitted) << "step " << i;
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(limiter.Active(), 3U);
  EXPECT_EQ(limiter.ActiveFor(1), 2U);
  held.erase(held.begin());  // one of account 1's ends
  EXPECT_EQ(limiter.ActiveFor(1), 1U);
  EXPECT_TRUE(limiter.Admit(3).has_value()) << "the slot that went is free for anyone";
  held.front().Release();  // a route whose transfer ended before its work
  EXPECT_EQ(limiter.ActiveFor(1), 0U);
  held.clear();
  EXPECT_EQ(limiter.Active(), 0U);
  EXPECT_EQ(limiter.ActiveFor(1), 0U);
}

TEST(TransferLimiterTest, TheRefusalSaysWhyIn429) {
  TransferLimiter limiter(TransferLimits{.PerAccount = 1});
  auto first = AdmitTransfer(limiter, 7);
  ASSERT_TRUE(first);
  auto second = AdmitTransfer(limiter, 7);
  ASSERT_FALSE(second);
  const handler::Problem p = handler::ProblemOf(second.error());
  EXPECT_EQ(p.Status, 429);
  EXPECT_EQ(p.Code, "too_many_transfers");
  EXPECT_EQ(p.Message, "too many transfers at once for this account; wait for one to finish");
  // A slot moved keeps counting once; the one moved from gives back nothing.
  TransferSlot moved = std::move(*first);
  EXPECT_EQ(limiter.ActiveFor(7), 1U);
}

TEST(TransferLimiterTest, BufferLeasesStayWithinTheBudget) {
  TransferLimiter limiter(TransferLimits{.BufferBytes = 10});
  auto a = limiter.TryBuffer(6);
  ASSERT_TRUE(a);
  EXPECT_FALSE(limiter.TryBuffer(5)) << "6 + 5 is past 10";
  auto b = limiter.TryBuffer(4);
  ASSERT_TRUE(b);
  EXPECT_EQ(limiter.BufferedBytes(), 10);
  EXPECT_FALSE(limiter.TryBuffer(1));
  EXPECT_FALSE(limiter.TryBuffer(0)) << "nothing is no lease";
  a.reset();
  EXPECT_EQ(limiter.BufferedBytes(), 4);
  BufferLease kept = std::move(*b);
  b.reset();
  EXPECT_EQ(limiter.BufferedBytes(), 4) << "the lease moved from gives back nothing";
}

// Many takers at once never hold more than the budget, and give all of it back.
TEST(TransferLimiterTest, ConcurrentLeasesNeverPassTheBudget) {
  constexpr int64_t kBudget = 8;
  TransferLimiter limiter(TransferLimits{.BufferBytes = kBudget});
  std::atomic<int64_t> most{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = limiter.TryBuffer(3);
        const int64_t now = limiter.BufferedBytes();
        int64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_LE(most.load(), kBudget);
  EXPECT_GT(most.load(), 0);
  EXPECT_EQ(limiter.BufferedBytes(), 0);
}

}  // namespace
}  // namespace vestrion::api
