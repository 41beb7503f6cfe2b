// Resource-usage history: one account's series, and the sum over the caller's scope.
#include "panel/internal/store/metrics.h"

#include <chrono>

#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/metrics/records.h"
#include "panel/internal/api/metrics/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_metrics.h"

namespace vestrion::api::metrics {
namespace {

// Answers two queries for resource-usage history: one account's series, and the sum over the
// hosting accounts the caller may see. Both turn the range in the query into a storage tier and a
// span ending now, read the series, derive usage points from it and add which figures could not be
// measured. The first error on the way ends the request. They differ in access and detail: the
// account route refuses callers outside the account's subtree and can read raw samples, while the
// pool route limits its sum to the caller's scope and reads roll-ups only.
struct MetricsRoutes {
  store::MetricsRepo& Metrics;
  store::AccountRepo& Accounts;
  store::HierarchyRepo& Hierarchy;
};

using std::chrono::hours;

// Tier only views one of the store's tier names; the handlers copy it into a string for the
// answer.
struct Window {
  std::string_view Tier;
  base::Time Since;
  base::Time Until;
};

// RangeWindow maps the query value "range" to a tier and a span ending now.
std::optional<Window> RangeWindow(std::string_view range, base::Time now) {
  // A missing range means the last day. The others are fixed spans of hours, so 7d is 168 hours
  // back from now and 1y is 8760, whatever the calendar says. Any other text gives none, which the
  // handlers turn into BadRange.
  if (range.empty() || range == "24h") return Window{store::kMetricsTierRaw, now.Add(-hours(24)), now};
  if (range == "7d") return Window{store::kMetricsTierHourly, now.Add(-hours(24 * 7)), now};
  if (range == "30d") return Window{store::kMetricsTierHourly, now.Add(-hours(24 * 30)), now};
  if (range == "1y") return Window{store::kMetricsTierDaily, now.Add(-hours(24 * 365)), now};
  return std::nullopt;
}

// Gaps says, in chart order, which figures the accounts' latest samples could not measure.
base::Result<std::pair<int64_t, std::vector<UnmeasuredFigure>>> Gaps(const MetricsRoutes& d,
                                                                     const base::Context& ctx,
                                                                     std::span<const int64_t> ids) {
  auto counted = d.Metrics.UnmeasuredAt(ctx, ids);
  if (!counted) return counted.error();
  std::vector<UnmeasuredFigure> out;
  // The loop runs over this fixed list and not over the map, since the list sets the chart order.
  // A figure absent from the map adds no entry.
  for (const std::string_view figure :
       {rpc::kFigureCPU, rpc::kFigureMemory, rpc::kFigureIO, rpc::kFigureDisk, rpc::kFigureTraffic}) {
    const auto it = counted->Figures.find(std::string(figure));
    if (it != counted->Figures.end()) out.push_back({.Figure = it->first, .Accounts = it->second});
  }
  return std::pair{counted->Sampled, std::move(out)};
}

base::Error BadRange() {
  return handler::APIError(400, "bad_range", "range must be one of: 24h, 7d, 30d, 1y");
}

base::Result<handler::Answer> GetAccountMetrics(const MetricsRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // Access is settled before the range is looked at, so a caller without rights gets Forbidden
  // even when the range is wrong too.
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  const auto win = RangeWindow(r.Query("range"), base::Time::Now());
  if (!win) return BadRange();
  auto series = d.Metrics.MetricsRange(r.Context(), win->Tier, *id, win->Since, win->Until);
  if (!series) return series.error();
  // The first raw sample of the window covers the time since the sample before it.
  std::optional<base::Time> previous;
  // The sample before the window is not part of the series and needs its own query. The check for
  // an empty series has to come first, because front() on an empty one is undefined.
  if (win->Tier == store::kMetricsTierRaw && !series->empty()) {
    auto before = d.Metrics.RawMetricBefore(r.Context(), *id, series->front().Timestamp);
    if (!before) return before.error();
    // An account with no earlier sample leaves previous empty; that is no error.
    if (*before) previous = (*before)->Timestamp;
  }
  // The points are derived while the series is still whole, as the answer below moves it away.
  std::vector<UsagePoint> points = UsagePoints(win->Tier, *series, previous);
  const int64_t ids[] = {*id};
  auto gaps = Gaps(d, r.Context(), ids);
  if (!gaps) return gaps.error();
  return handler::JSON(200, AccountMetricsResp{.Tier = std::string(win->Tier),
                                               .Since = win->Since,
                                               .Until = win->Until,
                                               .Series = std::move(*series),
                                               .Points = std::move(points),
                                               .Sampled = gaps->first,
                                               .Unmeasured = std::move(gaps->second)});
}

// HostingIDs lists the hosting accounts of scope (null: every account). A panel login (an
// administrator's or a reseller's) runs nothing of its own: it has no use to add to a sum and
// no figure the host could fail to measure.
base::Result<std::vector<int64_t>> HostingIDs(const MetricsRoutes& d, const base::Context& ctx,
                                              const std::optional<std::vector<int64_t>>& scope) {
  // A scope that is present but empty is not the same as none: it asks for no accounts, whereas a
  // null scope lists them all.
  auto accounts =
      scope ? d.Accounts.GetAccounts(ctx, *scope) : d.Accounts.ListAccounts(ctx, store::AccountListFilter{});
  if (!accounts) return accounts.error();
  std::vector<int64_t> ids;
  ids.reserve(accounts->size());
  for (const types::Account& a : *accounts) {
    if (a.Role == types::kRoleUser) ids.push_back(a.ID);
  }
  return ids;
}

base::Result<handler::Answer> GetPoolMetrics(const MetricsRoutes& d, httpserver::Request& r) {
  auto win = RangeWindow(r.Query("range"), base::Time::Now());
  if (!win) return BadRange();
  // Sums over many accounts come from the roll-ups: the last day reads the hourly tier.
  if (win->Tier == store::kMetricsTierRaw) win->Tier = store::kMetricsTierHourly;

  // The answer carries this scope as it is, while the sum uses the filtered ids. With a reseller 1
  // and customers 2 and 3 in scope, Accounts names all three and the series adds up 2 and 3.
  const std::optional<std::vector<int64_t>> scope = AccountScopeIDs(d.Hierarchy, r);
  auto ids = HostingIDs(d, r.Context(), scope);
  if (!ids) return ids.error();
  auto series = d.Metrics.AggregateAcrossAccounts(r.Context(), win->Tier, *ids, win->Since, win->Until);
  if (!series) return series.error();
  // No earlier sample is passed: the raw tier, the one that needs it, has been replaced by the
  // hourly one above.
  std::vector<UsagePoint> points = UsagePoints(win->Tier, *series, std::nullopt);
  auto gaps = Gaps(d, r.Context(), *ids);
  if (!gaps) return gaps.error();
  return handler::JSON(200, PoolMetricsResp{.Tier = std::string(win->Tier),
                                            .Since = win->Since,
                                            .Until = win->Until,
                                            .Accounts = scope,
                                            .Series = std::move(*series),
                                            .Points = std::move(points),
                                            .Sampled = gaps->first,
                                            .Unmeasured = std::move(gaps->second)});
}

}  // namespace

// RequireSession only makes sure that someone is signed in; which accounts they may see is decided
// in the handlers. The routes work through references to the repositories in deps, which must
// therefore outlive them.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const MetricsRoutes d{
      .Metrics = deps.Repos.Metrics, .Accounts = deps.Repos.Accounts, .Hierarchy = deps.Repos.Hierarchy};
  mux.Handle("GET /api/metrics/accounts/{id}", guards.RequireSession(handler::Serve(d, GetAccountMetrics)));
  mux.Handle("GET /api/metrics/pool", guards.RequireSession(handler::Serve(d, GetPoolMetrics)));
}

}  // namespace vestrion::api::metrics
