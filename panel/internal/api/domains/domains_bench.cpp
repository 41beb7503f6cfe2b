// POST /api/domains through the whole route table against a store that holds 1,000 domains
// of 10 accounts, beside two references in the same run: GET of one domain through the same
// table, and the store's insert of a domain row alone. The agent is the in-process fake,
// answering at once; the request asks it nothing once the host's PHP versions are known, and
// agent_calls counts what it asked per request. Each reports its p50 and p99.
//
//   vestrion_panel_domains_bench   (p50_ms, p99_ms, agent_calls)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/api.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/store.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/format.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::domains {
namespace {

const base::Context kCtx;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 10;
constexpr int kDomains = 1000;

template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

// Panel is a store with the accounts and their domains, a session of the first account, and
// the route table over the fake agent.
class Panel {
 public:
  Panel()
      : store_(Must(store::Store::Open(kCtx, dir_.Join("panel.db")))),
        repos_(*store_),
        auth_(
            auth::Stores{
                .Accounts = repos_.Accounts, .Sessions = repos_.Sessions, .Hierarchy = repos_.Hierarchy},
            auth::Config{}) {
    agent_.Reply("WebStatus",
                 rpc::WebStatusResp{.PHPVersions = {"8.1", "8.2", "8.3", "8.4"}, .PHPDefault = "8.4"});
    agent_client_ = Must(agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(10)));
    const int64_t pkg = Must(repos_.Packages.CreatePackage(kCtx, "bench", std::nullopt, types::Limits{}));
    for (int a = 0; a < kAccounts; ++a) accounts_.push_back(Account("benchdom" + std::to_string(a), pkg));
    for (int i = 0; i < kDomains; ++i) {
      const int64_t owner = accounts_[i % kAccounts];
      const int64_t id = Must(repos_.Domains.CreateDomain(
          kCtx, store::NewDomain{.AccountID = owner,
                                 .Name = base::Format("seed%d.a%d.test", i, owner),
                                 .Type = types::kDomainTypeAddon,
                                 .DocRoot = base::Format("/home/u%d/seed%d", owner, i),
                                 .PHPVersion = "8.3"}));
      if (owner == accounts_.front()) domain_id_ = id;
    }
    token_ = Must(auth::NewSessionToken());
    const base::Time now = base::Time::Now();
    if (auto r =
            repos_.Sessions.CreateSession(kCtx, store::Session{.ID = auth::SessionIDFromToken(token_),
                                                               .AccountID = accounts_.front(),
                                                               .CreatedAt = now,
                                                               .LastSeenAt = now,
                                                               .ExpiresAt = now.Add(std::chrono::hours(8))});
        !r) {
      throw std::runtime_error(r.error().Message());
    }
    handler_ = api::Handler(
        api::Deps{.Store = *store_, .Repos = repos_, .Auth = auth_, .Agent = agent_client_.get()});
  }

  int CreateDomain(int n) {
    return Serve(
        "POST", "/api/domains",
        base::Format(R"({"name":"new%d.bench.test","type":"addon","account_id":%d,"php_version":"8.3"})", n,
                     accounts_.front()));
  }
  // GetDomain reads a seeded domain of the first account.
  int GetDomain() { return Serve("GET", base::Format("/api/domains/%d", domain_id_), ""); }

  base::Result<int64_t> InsertBare(int n) {
    return repos_.Domains.CreateDomain(kCtx, store::NewDomain{.AccountID = accounts_.back(),
                                                              .Name = base::Format("bare%d.bench.test", n),
                                                              .Type = types::kDomainTypeAddon,
                                                              .DocRoot = base::Format("/home/bare/%d", n),
                                                              .PHPVersion = "8.3"});
  }

  size_t AgentCalls() const { return agent_.Requests().size(); }

 private:
  int64_t Account(const std::string& name, int64_t pkg) {
    const auto created =
        Must(repos_.Accounts.CreateAccount(kCtx, store::NewAccount{.Username = name,
                                                                   .Role = types::kRoleUser,
                                                                   .PackageID = pkg,
                                                                   .Email = name + "@example.test",
                                                                   .PasswordHash = "x"}));
    if (auto r = repos_.Accounts.SetAccountState(kCtx, created.ID, types::kAccountStateActive); !r) {
      throw std::runtime_error(r.error().Message());
    }
    return created.ID;
  }

  int Serve(const std::string& method, const std::string& target, std::string body) {
    httpserver::TestRequestOptions opts;
    opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + token_);
    if (!body.empty()) opts.Header.Set("Content-Type", "application/json");
    opts.Body = std::move(body);
    auto r = httpserver::NewTestRequest(method, target, std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w.Code();
  }

  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  store::Repos repos_;
  auth::Service auth_;
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> agent_client_;
  std::vector<int64_t> accounts_;
  int64_t domain_id_ = 0;
  std::string token_;
  httpserver::Handler handler_;
};

Panel& SharedPanel() {
  static Panel panel;  // one store for the run: each creation adds a domain
  return panel;
}

// Percentiles sets the p50 and p99 of the iterations' times as counters.
void Percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::ranges::sort(ms);
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

template <typename F>
void Timed(benchmark::State& state, F&& once) {
  Panel& panel = SharedPanel();
  const size_t calls_before = panel.AgentCalls();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!once(panel)) state.SkipWithError("unexpected answer");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Percentiles(state, ms);
  state.counters["agent_calls"] = static_cast<double>(panel.AgentCalls() - calls_before) /
                                  static_cast<double>(std::max<size_t>(ms.size(), 1));
}

void BM_CreateDomainRoute(benchmark::State& state) {
  static int n = 0;
  // The first request of the process reads the host's versions once; it is not counted.
  if (n == 0 && SharedPanel().CreateDomain(n++) != 202) state.SkipWithError("warm-up refused");
  Timed(state, [](Panel& panel) { return panel.CreateDomain(n++) == 202; });
}
BENCHMARK(BM_CreateDomainRoute)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_GetDomainRoute(benchmark::State& state) {
  Timed(state, [](Panel& panel) { return panel.GetDomain() == 200; });
}
BENCHMARK(BM_GetDomainRoute)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_InsertDomainBare(benchmark::State& state) {
  static int n = 0;
  Timed(state, [](Panel& panel) { return static_cast<bool>(panel.InsertBare(n++)); });
}
BENCHMARK(BM_InsertDomainBare)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::api::domains

BENCHMARK_MAIN();
