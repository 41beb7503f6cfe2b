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

struct AccountMetricsResp {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  std::vector<store::AggregateMetric> Series;
  std::vector<UsagePoint> Points;  // Series in the units the charts show

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("tier", &AccountMetricsResp::Tier),
                              Field("since", &AccountMetricsResp::Since),
                              Field("until", &AccountMetricsResp::Until),
                              Field("series", &AccountMetricsResp::Series, base::json::kNullWhenEmpty),
                              Field("points", &AccountMetricsResp::Points, base::json::kNullWhenEmpty));
  }
};

struct PoolMetricsResp {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  std::optional<std::vector<int64_t>> Accounts;  // null: every account
  std::vector<store::AggregateMetric> Series;
  std::vector<UsagePoint> Points;  // Series in the units the charts show

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("tier", &PoolMetricsResp::Tier), Field("since", &PoolMetricsResp::Since),
                              Field("until", &PoolMetricsResp::Until),
                              Field("accounts", &PoolMetricsResp::Accounts),
                              Field("series", &PoolMetricsResp::Series, base::json::kNullWhenEmpty),
                              Field("points", &PoolMetricsResp::Points, base::json::kNullWhenEmpty));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<store::AggregateMetric>("MetricBucket")
      .Interface<UsagePoint>("UsagePoint")
      .Interface<AccountMetricsResp>("AccountMetricsResponse")
      .Interface<PoolMetricsResp>("PoolMetricsResponse");
}

}  // namespace vestrion::api::metrics
