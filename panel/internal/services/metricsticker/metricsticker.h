// The metrics ticker: every few minutes it asks the agent for a sample of every active
// account, turns the growing counters into amounts and stores one raw row per account and
// minute; every hour it rolls raw rows up into hourly rows, in the first two hours of each
// UTC day hourly rows into daily rows, and trims each table to its retention.
//
// The counters the amounts are computed from are kept in metrics.db beside the rows, so a
// restart of the panel goes on from the last readings instead of storing whole counters as
// one interval's amount.
//
//   metricsticker::Ticker ticker({.Store = repos.Metrics, .Agent = client, .Log = log});
//   std::thread task([&] { ticker.Run(ctx); });   // returns when ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/timeutil.h"

namespace vestrion::agentclient {
class MetricsInterface;
}
namespace vestrion::store {
class MetricsRepo;
}

namespace vestrion::metricsticker {

inline constexpr base::Duration kDefaultCollectInterval = std::chrono::minutes(5);
inline constexpr base::Duration kDefaultRollupInterval = std::chrono::hours(1);
// How long each table keeps its rows.
inline constexpr base::Duration kRawRetention = std::chrono::hours(24);
inline constexpr base::Duration kHourlyRetention = std::chrono::hours(24 * 30);
inline constexpr base::Duration kDailyRetention = std::chrono::hours(24 * 365);

struct Deps {
  store::MetricsRepo& Store;
  agentclient::MetricsInterface& Agent;
  base::Logger Log;
  base::Duration CollectInterval{};    // zero: kDefaultCollectInterval
  base::Duration RollupInterval{};     // zero: kDefaultRollupInterval
  const base::Clock* Clock = nullptr;  // null: the system clock
};

// Amount is what a growing counter added since the previous reading: the whole reading when
// there is none, or when the counter started again from zero (its slice or traffic counter
// was made anew).
int64_t Amount(std::optional<int64_t> previous, int64_t current);

class Ticker {
 public:
  explicit Ticker(Deps deps);

  // Run collects and rolls up at once, then at every tick of their intervals, each on a task
  // of its own, until ctx ends.
  void Run(const base::Context& ctx);
  // Collect stores one row per sampled account; failures are logged and leave the account
  // (or, when the agent fails, the whole collection) out.
  void Collect(const base::Context& ctx);
  // Rollup rebuilds the hourly rows of every complete hour still in the raw table, in the
  // first two hours of the UTC day the daily rows of every complete day, and trims.
  void Rollup(const base::Context& ctx);

 private:
  base::Time Now() const;
  void Loop(const base::Context& ctx, base::Duration every, void (Ticker::*pass)(const base::Context&));

  Deps d_;
};

}  // namespace vestrion::metricsticker
