// POST /api/mailboxes through the whole route table, against HashPassword alone, which is
// most of a mailbox's cost by design (bcrypt of cost 10). The agent is the in-process fake,
// answering at once, so the figures are the panel's own. Each reports its p50 and p99.
//
// GET /webmail-sso to its 303 (20 sign-ons), against the two requests of the login to the
// webmail made directly; the webmail is a scripted server on a socket that answers at once.
//
//   vestrion_panel_mail_bench   (p50_ms, p99_ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/api.h"
#include "panel/internal/api/mail/records.h"
#include "panel/internal/api/mail/webmail.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/http/server/server.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/store.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_roundcube.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/unixhttp.h"

namespace vestrion::api::mail {
namespace {

const base::Context kCtx;
using Clock = std::chrono::steady_clock;

// Unwraps a result or throws its message. No caller here catches that, so a failed set-up step
// ends the run instead of yielding figures measured on a half-built panel.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  // Moving out is needed for results that hold a unique_ptr, such as the opened store, which
  // cannot be copied.
  return std::move(*r);
}

// FakeWebmail answers the login page with a form token and a session cookie, and any login
// with a signed-in session, on a socket as the webmail's own server does.
class FakeWebmail {
 public:
  FakeWebmail()
      : srv_(Must(testutil::UnixHTTPServer::Start(dir_.Join("webmail.sock"), [](const auto& r) {
          testutil::UnixHTTPServer::Reply reply{.Body = R"(<input type="hidden" name="_token" value="t">)"};
          reply.Headers.emplace_back("Set-Cookie", "roundcube_sessid=s; path=/webmail/");
          // The method alone tells a login from the page request: user, password and form token go
          // unread. The header is appended, so a POST's reply carries both cookies.
          if (r.Method == "POST")
            reply.Headers.emplace_back("Set-Cookie", "roundcube_sessauth=a; path=/webmail/");
          return reply;
        }))) {}
  const std::string& Socket() const { return srv_->Path(); }

 private:
  // Declared before srv_ because members are built in this order: the constructor asks dir_ for
  // the socket path while it starts the server. On destruction the server goes first, then its
  // directory.
  testutil::TempDir dir_;
  std::unique_ptr<testutil::UnixHTTPServer> srv_;
};

// Panel is a store with one account, its domain and mail domain, and the route table.
class Panel {
 public:
  // Writes its rows straight through the repositories, so the set-up needs no administrator
  // session. The order matters: account before mail domain, mail domain before mailbox, and the
  // handler last, once what it is given exists. Without a socket path the panel serves the mailbox
  // benchmark, which does not sign on to the webmail.
  explicit Panel(std::string webmail_socket = "")
      : store_(Must(store::Store::Open(kCtx, dir_.Join("panel.db")))),
        repos_(*store_),
        auth_(
            auth::Stores{
                .Accounts = repos_.Accounts, .Sessions = repos_.Sessions, .Hierarchy = repos_.Hierarchy},
            auth::Config{}) {
    agent_.Reply("CreateMailbox", rpc::CreateMailboxResp{});
    agent_.Reply("RoundcubeStatus", rpc::RoundcubeStatusResp{.Installed = true, .URL = "/webmail/"});
    agent_.Reply("RoundcubeMasterPass", rpc::RoundcubeMasterPassResp{.Password = "m"});
    // A real client on the fake's socket, so the round trip of each agent call is part of the
    // measured times.
    agent_client_ = Must(agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(10)));
    // The default limits have to leave room for the 200 mailboxes that BM_CreateMailboxRoute adds
    // under this package.
    const int64_t pkg = Must(repos_.Packages.CreatePackage(kCtx, "bench", std::nullopt, types::Limits{}));
    const auto acc = Must(repos_.Accounts.CreateAccount(kCtx, store::NewAccount{.Username = "benchmail",
                                                                                .Role = types::kRoleUser,
                                                                                .PackageID = pkg,
                                                                                .Email = "b@example.test",
                                                                                .PasswordHash = "x"}));
    if (auto r = repos_.Accounts.SetAccountState(kCtx, acc.ID, types::kAccountStateActive); !r) {
      throw std::runtime_error(r.error().Message());
    }
    domain_id_ = Must(repos_.Mail.CreateMailDomain(kCtx, acc.ID, "bench.example"));
    // The mailbox that SignOnURL signs on to. Its local part cannot clash with the "box1", "box2"
    // and so on that CreateMailbox makes.
    mailbox_id_ = Must(repos_.Mail.CreateMailbox(kCtx, acc.ID, domain_id_, "webmail", "{BLF-CRYPT}x", 0));
    token_ = Must(auth::NewSessionToken());
    const base::Time now = base::Time::Now();
    // The row holds the ID derived from the token, while token_ itself goes into the requests'
    // cookies. Eight hours keep the session valid for the whole run.
    if (auto r =
            repos_.Sessions.CreateSession(kCtx, store::Session{.ID = auth::SessionIDFromToken(token_),
                                                               .AccountID = acc.ID,
                                                               .CreatedAt = now,
                                                               .LastSeenAt = now,
                                                               .ExpiresAt = now.Add(std::chrono::hours(8))});
        !r) {
      throw std::runtime_error(r.error().Message());
    }
    handler_ = api::Handler(api::Deps{.Store = *store_,
                                      .Repos = repos_,
                                      .Auth = auth_,
                                      .Agent = agent_client_.get(),
                                      .PanelHostname = "panel.bench.example",
                                      .WebmailSocket = std::move(webmail_socket)});
  }

  // SignOnURL is a fresh sign-on address of the mailbox.
  std::string SignOnURL() {
    // Each address is good for one sign-on, so a caller needs a new one per iteration.
    auto w = Serve("POST", base::Format("/api/mailboxes/%d/webmail", mailbox_id_), true);
    return Must(base::json::Unmarshal<WebmailLoginResponse>(w.Body())).URL;
  }

  // Calls the handler in process on a recorder, with no network in between. With session false no
  // cookie is sent: the sign-on address is then authorised by its own token alone.
  httpserver::ResponseRecorder Serve(const std::string& method, const std::string& target, bool session) {
    httpserver::TestRequestOptions opts;
    if (session) opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + token_);
    auto r = httpserver::NewTestRequest(method, target, std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  int CreateMailbox(int n) {
    httpserver::TestRequestOptions opts;
    opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + token_);
    opts.Header.Set("Content-Type", "application/json");
    opts.Body =
        base::Format(R"({"domain_id":%d,"local_part":"box%d","password":"bench-pass-4711"})", domain_id_, n);
    auto r = httpserver::NewTestRequest("POST", "/api/mailboxes", std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w.Code();
  }

 private:
  // The handler keeps a raw pointer to the client in agent_client_, so handler_ stands last and is
  // destroyed first.
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  store::Repos repos_;
  auth::Service auth_;
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> agent_client_;
  int64_t domain_id_ = 0;
  int64_t mailbox_id_ = 0;
  std::string token_;
  httpserver::Handler handler_;
};

// Percentiles sets the p50 and p99 of the iterations' times as counters.
void Percentiles(benchmark::State& state, std::vector<double>& ms) {
  // Without samples, size() - 1 below would wrap around to a huge index.
  if (ms.empty()) return;
  std::ranges::sort(ms);
  // The index is q times the count, cut to a whole number and held to the last sample. 200 samples
  // give indexes 100 and 198; 20 give 10 and 19, so there the p99 is simply the slowest.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_CreateMailboxRoute(benchmark::State& state) {
  static Panel panel;  // one store for the run: each iteration adds a mailbox
  // Static like the panel: were the function entered again, a counter starting over would repeat
  // addresses that the kept store already holds.
  static int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    // Timed by hand besides the library's own timing, since percentiles need the time of each
    // single iteration.
    const auto start = Clock::now();
    if (panel.CreateMailbox(++n) != 201) state.SkipWithError("not 201");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_CreateMailboxRoute)->Iterations(200)->Unit(benchmark::kMillisecond);

// The baseline for BM_CreateMailboxRoute, with the same password and the same 200 iterations: the
// gap between the two is what the route adds around the hash.
void BM_HashPassword(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto hash = mailbackend::HashPassword("bench-pass-4711");
    if (!hash) state.SkipWithError("hash failed");
    // Keeps the otherwise unused hash, and with it the work being measured, from being optimised
    // away.
    benchmark::DoNotOptimize(hash);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_HashPassword)->Iterations(200)->Unit(benchmark::kMillisecond);

// Started on first use and shared by both webmail benchmarks. BM_WebmailSignOn's static panel
// takes its socket as an argument, so the server is built before that panel and destroyed after
// it.
FakeWebmail& Webmail() {
  static FakeWebmail webmail;
  return webmail;
}

void BM_WebmailSignOn(benchmark::State& state) {
  static Panel panel(Webmail().Socket());
  std::vector<double> ms;
  for (auto _ : state) {
    // Fetching the address is a panel request of its own. It stays out of the library's time
    // through the pause, and out of the percentiles because start is taken after the resume.
    state.PauseTiming();
    const std::string url = panel.SignOnURL();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (panel.Serve("GET", url, false).Code() != 303) state.SkipWithError("not 303");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_WebmailSignOn)->Iterations(20)->Unit(benchmark::kMillisecond);

// The reference: the same two webmail requests, without the panel around them.
void BM_WebmailRequestsDirect(benchmark::State& state) {
  // Built once outside the loop, so its construction is not timed. It connects to the socket
  // whatever host a URL names.
  httpclient::CurlClient client(
      httpclient::CurlOptions{.Protocols = "http", .UnixSocket = Webmail().Socket()});
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The fake webmail checks neither user nor password; "m" matches what the fake agent hands to
    // the panel in the other benchmark.
    auto cookies = WebmailServerLogin(kCtx, client,
                                      {.Base = std::string(kWebmailBase),
                                       .Host = "localhost",
                                       .User = "u*vestrion-master",
                                       .Password = "m"});
    if (!cookies) state.SkipWithError("login failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Percentiles(state, ms);
}
BENCHMARK(BM_WebmailRequestsDirect)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::api::mail

BENCHMARK_MAIN();
