// The keyed account listing against the session route of the same list, through the whole
// route table: 10,000 accounts below one reseller, read as that reseller and as an
// administrator. The keyed routes sit behind the shared limiter, here with a budget no run
// reaches, so its bookkeeping is counted.
//
//   vestrion_panel_api_v1_bench   (items_per_second: answers per second)
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "panel/internal/api/api.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::apikeys {
namespace {

constexpr int kAccounts = 10000;
const base::Context kCtx;

// Turns a failed setup step into an exception, which ends the run instead of timing a broken
// panel. The value is moved out, so move-only results such as the store's unique_ptr work too.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

// Panel is a store with the accounts, the authentication service and the route table.
class Panel {
 public:
  // The order matters: accounts need the package's ID, Seed reads reseller_, and the handler is
  // built last, over the filled store. The members above depend on one another in the order they
  // are declared.
  Panel()
      : store_(Must(store::Store::Open(kCtx, dir_.Join("panel.db")))),
        repos_(*store_),
        auth_(
            auth::Stores{
                .Accounts = repos_.Accounts, .Sessions = repos_.Sessions, .Hierarchy = repos_.Hierarchy},
            auth::Config{}) {
    types::Limits limits{.CPUQuotaPercent = 100,
                         .MemoryMaxBytes = int64_t{1} << 30,
                         .TasksMax = 100,
                         .DiskQuotaBytes = int64_t{1} << 30,
                         .InodeQuota = 100000};
    const int64_t pkg = Must(repos_.Packages.CreatePackage(kCtx, "bench", std::nullopt, limits));
    admin_ = Account("benchadmin", types::kRoleAdmin, pkg, std::nullopt);
    reseller_ = Account("benchres", types::kRoleReseller, pkg, std::nullopt);
    Seed(pkg);
    handler_ = api::Handler(api::Deps{.Store = *store_,
                                      .Repos = repos_,
                                      .Auth = auth_,
                                      .SSORateLimiter = std::make_shared<middleware::Limiter>(
                                          std::numeric_limits<int>::max(), std::chrono::seconds(60),
                                          std::make_shared<base::SystemClock>())});
  }

  // Credentials of the administrator or the reseller: a session token, or an API key.
  std::string Session(bool admin) {
    // The row is stored under an ID derived from the token, while the caller gets the token
    // itself, which is what the cookie has to carry.
    const std::string token = Must(auth::NewSessionToken());
    const base::Time now = base::Time::Now();
    if (auto r =
            repos_.Sessions.CreateSession(kCtx, store::Session{.ID = auth::SessionIDFromToken(token),
                                                               .AccountID = admin ? admin_ : reseller_,
                                                               .CreatedAt = now,
                                                               .LastSeenAt = now,
                                                               .ExpiresAt = now.Add(std::chrono::hours(8))});
        !r) {
      throw std::runtime_error(r.error().Message());
    }
    return token;
  }
  // Returns the key's full text, available only at creation, so each call adds another key to the
  // account.
  std::string Key(bool admin) {
    return Must(repos_.Sessions.CreateAPIKey(kCtx, admin ? admin_ : reseller_, "bench")).Text;
  }

  // Takes opts by value: each request consumes its own copy, and the caller's credentials stay
  // usable for the next iteration. The call passes through routing, guards and handler, but no
  // network.
  int Get(const std::string& target, httpserver::TestRequestOptions opts) {
    auto r = httpserver::NewTestRequest("GET", target, std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w.Code();
  }

 private:
  // Activation is a separate step after creation, and a failure in either throws.
  int64_t Account(const std::string& name, const types::Role& role, int64_t pkg,
                  std::optional<int64_t> parent) {
    const auto created =
        Must(repos_.Accounts.CreateAccount(kCtx, store::NewAccount{.Username = name,
                                                                   .Role = role,
                                                                   .PackageID = pkg,
                                                                   .Email = name + "@example.test",
                                                                   .PasswordHash = "x",
                                                                   .ParentID = parent}));
    if (auto r = repos_.Accounts.SetAccountState(kCtx, created.ID, types::kAccountStateActive); !r) {
      throw std::runtime_error(r.error().Message());
    }
    return created.ID;
  }

  // Inserts all the accounts with one statement instead of thousands of repository calls. The
  // recursive query counts i from 1 to kAccounts, giving listed1 with uid 100001 up to listed10000
  // with uid 110000. It bypasses CreateAccount, so a change to the accounts table's columns may
  // have to be followed here. The arguments fill the placeholders in order: count, package,
  // parent, created_at, updated_at.
  void Seed(int64_t pkg) {
    auto conn = Must(store_->DB().Acquire(kCtx));
    const std::string now = base::FormatRFC3339(base::Time::Now());
    auto n = conn.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO accounts (username, uid, role, package_id, email, password_hash, parent_id, state, "
        "created_at, "
        "updated_at) SELECT 'listed' || i, 100000 + i, 'user', ?, 'listed' || i || '@example.test', 'x', ?, "
        "'active', "
        "?, ? FROM n",
        kAccounts, pkg, reseller_, now, now);
    if (!n) throw std::runtime_error(n.error().Message());
  }

  // Declaration order is significant: the directory must exist before the store opens in it and,
  // as members are destroyed in reverse, is removed only after the store is gone. repos_ and auth_
  // likewise build on the members before them.
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  store::Repos repos_;
  auth::Service auth_;
  int64_t admin_ = 0;
  int64_t reseller_ = 0;
  httpserver::Handler handler_;
};

// Built on the first call, which the benchmarks make while preparing their credentials, before the
// timed loop, so seeding is not measured.
Panel& SharedPanel() {
  static Panel p;  // one store for every benchmark of the run
  return p;
}

// Argument 1 reads as the administrator, 0 as the reseller. The session is made once, ahead of the
// loop, so the loop times the requests alone.
void BM_SessionList(benchmark::State& state) {
  const bool admin = state.range(0) == 1;
  httpserver::TestRequestOptions opts;
  opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + SharedPanel().Session(admin));
  for (auto _ : state) {
    if (SharedPanel().Get("/api/accounts", opts) != 200) state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(admin ? "administrator" : "reseller");
}

// Mirrors BM_SessionList except for the path and the credential, so a difference in time comes
// from the keyed chain and its route. That route has its own listing cache and gains nothing from
// session runs before it.
void BM_KeyedList(benchmark::State& state) {
  const bool admin = state.range(0) == 1;
  httpserver::TestRequestOptions opts;
  opts.Header.Set("Authorization", "Bearer " + SharedPanel().Key(admin));
  for (auto _ : state) {
    if (SharedPanel().Get("/api/v1/accounts", opts) != 200) state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(admin ? "administrator" : "reseller");
}

// Each benchmark runs twice, as administrator and then as reseller.
BENCHMARK(BM_SessionList)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyedList)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestrion::api::apikeys

// Stands outside the namespaces because it defines main.
BENCHMARK_MAIN();
