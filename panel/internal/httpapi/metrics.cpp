// Resource-usage history: one account's series, and the sum over the caller's scope.
#include "panel/internal/store/metrics.h"

#include <chrono>

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/store/accounts.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

using std::chrono::hours;

// Tier views one of the store's tier constants, so a Window can be copied freely; the answers turn
// it into a string of their own.
struct Window {
  std::string_view Tier;
  base::Time Since;
  base::Time Until;
};

// rangeWindow maps the query value "range" to a tier and a span ending now.
std::optional<Window> rangeWindow(std::string_view range, base::Time now) {
  // A missing value means the last day. Longer spans read coarser tiers: 30d spans 720 hours on
  // the hourly tier, while 1y, counted as 365 days, moves to the daily one. Matching is exact, so
  // "24H" or "1d" yields nullopt and the caller answers 400.
  if (range.empty() || range == "24h") return Window{store::kMetricsTierRaw, now.Add(-hours(24)), now};
  if (range == "7d") return Window{store::kMetricsTierHourly, now.Add(-hours(24 * 7)), now};
  if (range == "30d") return Window{store::kMetricsTierHourly, now.Add(-hours(24 * 30)), now};
  if (range == "1y") return Window{store::kMetricsTierDaily, now.Add(-hours(24 * 365)), now};
  return std::nullopt;
}

// The message lists the values rangeWindow accepts; a range added there has to be added here too.
void badRange(httpserver::ResponseWriter& w) {
  WriteJSONError(w, 400, "bad_range", "range must be one of: 24h, 7d, 30d, 1y");
}

// Access is checked before the range, so a caller without access is refused whatever range it
// sends. When pathID yields nothing it has already answered, hence the bare return.
void getAccountMetrics(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  const auto win = rangeWindow(r.Query("range"), base::Time::Now());
  if (!win) {
    badRange(w);
    return;
  }
  auto series = d.Metrics->MetricsRange(r.Context(), win->Tier, *id, win->Since, win->Until);
  if (!series) {
    WriteJSONError(w, 500, "internal", series.error().Message());
    return;
  }
  WriteJSON(w, 200, accountMetricsResp{std::string(win->Tier), win->Since, win->Until, std::move(*series)});
}

// allAccountIDs lists every account, for an administrator's pool.
base::Result<std::vector<int64_t>> allAccountIDs(const Deps& d, const base::Context& ctx) {
  // The empty filter sets no restriction of its own, since the result stands for the whole server.
  auto accounts = d.Accounts->ListAccounts(ctx, store::AccountListFilter{});
  if (!accounts) return accounts.error();
  std::vector<int64_t> ids;
  ids.reserve(accounts->size());
  for (const types::Account& a : *accounts) ids.push_back(a.ID);
  return ids;
}

void getPoolMetrics(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Not const, unlike in getAccountMetrics, because the tier may be replaced below. The answer
  // then names the replacement: a 24h request reports the hourly tier.
  auto win = rangeWindow(r.Query("range"), base::Time::Now());
  if (!win) {
    badRange(w);
    return;
  }
  // Sums over many accounts come from the roll-ups: the last day reads the hourly tier.
  if (win->Tier == store::kMetricsTierRaw) win->Tier = store::kMetricsTierHourly;

  // No value means an unrestricted caller, which is different from an empty list: the first is
  // expanded to all accounts below, the second stays a sum over none.
  const std::optional<std::vector<int64_t>> scope = accountScopeIDs(d, r);
  std::vector<int64_t> ids;
  if (scope) {
    ids = *scope;
  } else {
    auto all = allAccountIDs(d, r.Context());
    if (!all) {
      WriteJSONError(w, 500, "internal", all.error().Message());
      return;
    }
    ids = std::move(*all);
  }
  auto series = d.Metrics->AggregateAcrossAccounts(r.Context(), win->Tier, ids, win->Since, win->Until);
  if (!series) {
    WriteJSONError(w, 500, "internal", series.error().Message());
    return;
  }
  // The answer carries scope and not ids, so for an unrestricted caller it holds no value instead
  // of the expanded list of accounts.
  WriteJSON(w, 200,
            poolMetricsResp{std::string(win->Tier), win->Since, win->Until, scope, std::move(*series)});
}

}  // namespace

// Needs d.Auth to be set, as it is dereferenced at once; the handlers likewise use d.Metrics and
// d.Accounts without a null check.
void registerMetricsRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  mux.Handle("GET /api/metrics/accounts/{id}", svc.RequireSession(withDeps(d, getAccountMetrics)));
  mux.Handle("GET /api/metrics/pool", svc.RequireSession(withDeps(d, getPoolMetrics)));
}

}  // namespace vestrion::httpapi
