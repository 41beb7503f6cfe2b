// The answers of the usage history routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/api/metrics/usage.h"
#include "panel/internal/store/metrics.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::metrics {

// UnmeasuredFigure is a figure ("cpu", "memory", "io", "disk", "traffic") that the host
// could not measure at the latest sample of some of the accounts charted: their zeros are no
// measurement.
struct UnmeasuredFigure {
  std::string Figure;
  int64_t Accounts = 0;  // of the sampled accounts, those it was not measured for

  friend bool operator==(const UnmeasuredFigure&, const UnmeasuredFigure&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("figure", &UnmeasuredFigure::Figure),
                              Field("accounts", &UnmeasuredFigure::Accounts));
  }
};

struct AccountMetricsResp {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  std::vector<store::AggregateMetric> Series;
  std::vector<UsagePoint> Points;  // Series in the units the charts show
  int64_t Sampled = 0;             // 1 once the account has a sample
  std::vector<UnmeasuredFigure> Unmeasured;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("tier", &AccountMetricsResp::Tier), Field("since", &AccountMetricsResp::Since),
        Field("until", &AccountMetricsResp::Until),
        Field("series", &AccountMetricsResp::Series, base::json::kNullWhenEmpty),
        Field("points", &AccountMetricsResp::Points, base::json::kNullWhenEmpty),
        Field("sampled", &AccountMetricsResp::Sampled), Field("unmeasured", &AccountMetricsResp::Unmeasured));
  }
};

struct PoolMetricsResp {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  std::optional<std::vector<int64_t>> Accounts;  // null: every account
  std::vector<store::AggregateMetric> Series;
  std::vector<UsagePoint> Points;  // Series in the units the charts show
  int64_t Sampled = 0;             // the pool's accounts that have a sample
  std::vector<UnmeasuredFigure> Unmeasured;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("tier", &PoolMetricsResp::Tier), Field("since", &PoolMetricsResp::Since),
        Field("until", &PoolMetricsResp::Until), Field("accounts", &PoolMetricsResp::Accounts),
        Field("series", &PoolMetricsResp::Series, base::json::kNullWhenEmpty),
        Field("points", &PoolMetricsResp::Points, base::json::kNullWhenEmpty),
        Field("sampled", &PoolMetricsResp::Sampled), Field("unmeasured", &PoolMetricsResp::Unmeasured));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<store::AggregateMetric>("MetricBucket")
      .Interface<UsagePoint>("UsagePoint")
      .Interface<UnmeasuredFigure>("UnmeasuredFigure")
      .Interface<AccountMetricsResp>("AccountMetricsResponse")
      .Interface<PoolMetricsResp>("PoolMetricsResponse");
}

}  // namespace vestrion::api::metrics
