// End to end, as root: a domain made through the API asks for a certificate; the job worker
// orders it from a real pebble CA, which validates the HTTP-01 challenge through the domain's
// own nginx vhost, and the domain then serves its page over HTTPS with that certificate. Real
// nginx, Apache and PHP-FPM run in the web test sandbox, whose private /etc/hosts points the
// domain at loopback for pebble.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "agent/groups/web/servers.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/services/ssl/panelissuer.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/acmetest/pebble.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::domains {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Brings up one sandbox with a web stack and a pebble CA for the whole suite, then for each test a
// host account, an agent on a socket, a certificate issuer and a job worker on its own thread. The
// test posts a domain, waits for its jobs, puts a PHP page in the document root, probes the
// challenge path, asks for a certificate and fetches the page with curl. Requests go through the
// API handler, which queues jobs; the worker thread runs them against the agent and the CA. The
// static members carry the servers, or the reason they are absent, from suite setup to each test.
constexpr const char* kPHP = "8.2";

// Owns what the suite starts and fixes the order of its end: the destructor body stops the CA,
// then the web services, then detaches the hosts file, and only afterwards do the members go.
// Sandbox is declared first, so it is destroyed last, when nothing runs in it any more.
struct TLSServers {
  std::unique_ptr<agent::webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<agent::webtest::Service>> Services;  // after the sandbox: stopped first
  std::unique_ptr<acmetest::Pebble> Pebble;
  std::string Hosts;  // the private /etc/hosts, unmounted at the end
  ~TLSServers() {
    Pebble.reset();
    Services.clear();
    // Hosts is filled only after the mount succeeded, so an empty string means there is nothing to
    // undo. MNT_DETACH takes the mount away even if some process still has the file open.
    if (!Hosts.empty()) ::umount2("/etc/hosts", MNT_DETACH);
  }
};

class DomainSSLE2ETest : public apitest::APITest {
 protected:
  // A missing prerequisite is stored in skip_ and leaves servers_ null, while a failure in Start
  // goes to broken_. The first skips the tests, the second fails them, so a stack that should work
  // but doesn't is not passed over in silence.
  static void SetUpTestSuite() {
    if (auto why = apitest::WebStackUnavailable(); !why.empty()) {
      skip_ = why;
      return;
    }
    if (::access(acmetest::kPebbleBin, X_OK) != 0) {
      skip_ = std::string(acmetest::kPebbleBin) + " is not installed";
      return;
    }
    auto box = agent::webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    servers_ = std::make_unique<TLSServers>();
    servers_->Sandbox = std::move(*box);
    broken_ = Start();
  }

  static void TearDownTestSuite() { servers_.reset(); }

  // Returns an empty string on success, otherwise the reason. Whatever was started before a
  // failure already belongs to servers_, so TearDownTestSuite releases it.
  static std::string Start() {
    // The CA finds the domain through the host's name files: a private copy names it.
    const std::string hosts = servers_->Sandbox->Scratch("hosts");
    if (auto w =
            base::WriteFileAtomic(hosts, base::Format("127.0.0.1 localhost %s\n", Domain()), {.Mode = 0644});
        !w)
      return w.error().Message();
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind /etc/hosts: ") + std::strerror(errno);
    servers_->Hosts = hosts;
    if (auto why = apitest::StartWebStack(servers_->Services, kPHP); !why.empty()) return why;
    // The CA validates challenges on port 80, where nginx answers for every vhost.
    auto pebble = acmetest::Pebble::Start({.HTTPPort = 80});
    if (!pebble) return pebble.error().Message();
    servers_->Pebble = std::move(*pebble);
    return {};
  }

  // The process id keeps parallel runs apart: pid 1234567 gives tls-p34567.example. It is constant
  // within the process, so the hosts file, the API request, the probe and curl agree on the name.
  static std::string Domain() { return base::Format("tls-p%d.example", ::getpid() % 100000); }

  // skip_ is checked first because servers_ is null when it is set, and everything below
  // dereferences servers_.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    APITest::SetUp();
    auto account = agent::webtest::Account::Make(*servers_->Sandbox);
    ASSERT_TRUE(account) << account.error().Message();
    host_account_ = std::move(*account);

    // This one directory is given both to nginx as its challenge root and to the issuer as its
    // WebRoot. If the two differed, the CA would ask nginx for a token that was written elsewhere.
    const std::string acme_root = servers_->Sandbox->Scratch("acme");
    ASSERT_TRUE(base::MkdirAll(acme_root, 0755));
    web_ = std::make_unique<agent::web::Stack>(runner_, systemctl_lock_, base::Logger::Discard(),
                                               agent::web::HostPaths{.Nginx = {.AcmeRoot = acme_root}});
    web_->Register(dispatcher_);
    std::tie(worker_stop_, worker_cancel_) = base::WithCancel(base::Context::Background());
    const std::string started = agent_.Start(dispatcher_, sockets_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;
    deps_->Agent = &agent_.Client();

    // The panel hands out the uid after the high water mark, so the mark is set one below the real
    // host account: for uid 1500 it is 1499 and the new account gets 1500. The assertion below
    // checks this, since files and PHP must run under a uid that exists on the host.
    ASSERT_TRUE(
        settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(host_account_->uid() - 1)));
    account_ = MakeAccount(host_account_->name());
    ASSERT_EQ(account_.UID, host_account_->uid());
    token_ = SessionFor(account_.ID);

    // CABundle is for the connection to pebble's own directory URL; the root that signs the issued
    // certificates is fetched separately in the test. The short poll times, 100 ms rising to at
    // most 1 s, keep the order from dominating the run.
    issuer_ = std::make_unique<ssl::PanelIssuer>(ssl::PanelIssuerDeps{
        .Factory = ssl::ACMEFactory({.DirectoryURL = servers_->Pebble->DirectoryURL(),
                                     .AccountPath = acme_accounts_.path(),
                                     .WebRoot = acme_root,
                                     .CABundle = servers_->Pebble->CABundle(),
                                     .Options = {.PollFirst = std::chrono::milliseconds(100),
                                                 .PollMax = std::chrono::milliseconds(1000)}}),
        .Agent = agent_.Client(),
        .Domains = domains(),
        .Accounts = accounts(),
        .Certificates = certificates(),
        .DomainConfig = {.Packages = packages(),
                         .AccountSettings = account_settings(),
                         .Security = security(),
                         .Certificates = certificates()},
        .CertDir = servers_->Sandbox->Scratch("ssl"),
        .Log = base::Logger::Discard()});
    // With an idle interval of an hour the worker will not find new jobs by polling within the
    // test's 90 seconds. It depends on being woken by the handler, which is why it is also set as
    // deps_->Worker.
    worker_ = std::make_unique<jobs::Worker>(
        jobs(), jobs::PanelKinds({.Agent = *deps_->Agent, .SSL = issuer_.get()}), base::Logger::Discard(),
        jobs::Config{.IdleInterval = std::chrono::hours(1)});
    deps_->Worker = worker_.get();
    worker_thread_ = std::jthread([this] { (void)worker_->Run(worker_stop_); });
  }

  void TearDown() override {
    // Cancelling makes Run return, and the join must come before the agent stops, because a job
    // still running talks to the agent.
    worker_cancel_();
    if (worker_thread_.joinable()) worker_thread_.join();
    agent_.Stop();
    APITest::TearDown();
  }

  // JobsEnd waits until every job of the account has ended and reports those that failed.
  bool JobsEnd() {
    // A failed job counts as ended too, so a failure is reported at once instead of after the full
    // wait; the loop below tells the two apart.
    const bool ended = apitest::Eventually(
        [&] {
          const auto all = jobs().ListJobs(ctx_, {}, account_.ID, 1000).value_or(std::vector<store::Job>{});
          return std::all_of(all.begin(), all.end(), [](const store::Job& j) {
            return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
          });
        },
        std::chrono::seconds(90));  // an order waits on the CA's validation
    bool ok = ended;
    for (const store::Job& j :
         jobs().ListJobs(ctx_, {}, account_.ID, 1000).value_or(std::vector<store::Job>{})) {
      // Failed jobs of a dns. kind are tolerated, as the test is about the web and certificate
      // jobs. After a timeout this loop also names the jobs that are still queued or running,
      // since their state is not done.
      if (j.State == store::kJobStateDone || j.Kind.starts_with("dns.")) continue;
      ADD_FAILURE() << j.Kind << " " << j.State.str() << ": " << j.Result;
      ok = false;
    }
    return ok;
  }

  // HTTPS asks nginx on 127.0.0.1:443 for the domain's page, trusting only ca_file.
  base::Result<std::string> HTTPS(const std::string& ca_file) {
    base::ExecRunner curl({"LC_ALL=C"});
    // The -i option puts the status line first in the output and --http1.1 fixes its form, so the
    // caller can test for "HTTP/1.1 200". With --resolve the name goes to loopback while SNI and
    // the certificate check still use the domain.
    auto run =
        curl.Run(base::Context(),
                 {.Argv = {"curl", "-sS", "-i", "--http1.1", "--max-time", "20", "--cacert", ca_file,
                           "--resolve", Domain() + ":443:127.0.0.1", "https://" + Domain() + "/index.php"}});
    if (!run) return run.error();
    if (base::Error err = run->ExitErr()) return base::CommandError("curl", err, run->Combined);
    return run->Combined;
  }

  static inline std::unique_ptr<TLSServers> servers_;
  static inline std::string skip_;
  static inline std::string broken_;

  testutil::TempDir sockets_;
  testutil::TempDir acme_accounts_;
  std::unique_ptr<agent::webtest::Account> host_account_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  // Declared before web_, which is built on it and on runner_, so both outlive the stack.
  std::mutex systemctl_lock_;
  std::unique_ptr<agent::web::Stack> web_;
  agent::Dispatcher dispatcher_{std::nullopt};
  apitest::AgentOnSocket agent_;
  base::Context worker_stop_;
  base::CancelFunc worker_cancel_;
  std::unique_ptr<ssl::PanelIssuer> issuer_;
  std::unique_ptr<jobs::Worker> worker_;
  std::jthread worker_thread_;
  types::Account account_;
  std::string token_;
};

TEST_F(DomainSSLE2ETest, ACertificateFromTheCAServesTheSiteOverHTTPS) {
  auto w = Do("POST", "/api/domains", token_,
              base::Format(R"({"name":%q,"type":"addon","account_id":%d,"php_version":%q})", Domain(),
                           account_.ID, kPHP));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto created = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value();
  ASSERT_TRUE(JobsEnd());
  const std::string page = created.Domain.DocRoot + "/index.php";
  // The page prints the uid PHP runs under, so the final check proves that the domain's own pool
  // answered and not just any server. The test writes as root, hence the chown to the account.
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'tls as ', posix_getuid(), \"\\n\";\n"));
  ASSERT_EQ(::chown(page.c_str(), account_.UID, account_.UID), 0);

  // The reload that brings in the new vhost finishes in the background: the CA must not ask
  // while old workers still answer for the host.
  const std::string challenges = servers_->Sandbox->Scratch("acme/.well-known/acme-challenge");
  ASSERT_TRUE(base::MkdirAll(challenges, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(challenges + "/probe", "probe", {.Mode = 0644}));
  auto probe = agent::webtest::AwaitHttp([](const std::string& r) { return r.starts_with("HTTP/1.1 200"); },
                                         80, Domain(), "/.well-known/acme-challenge/probe");
  ASSERT_TRUE(probe && probe->starts_with("HTTP/1.1 200")) << (probe ? *probe : probe.error().Message());
  fs::remove(challenges + "/probe");

  const auto start = Clock::now();
  w = Do("POST", "/api/domains/" + std::to_string(created.Domain.ID) + "/ssl", token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  ASSERT_TRUE(JobsEnd()) << servers_->Pebble->Log();
  std::cerr << "certificate requested, issued and served after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";

  const auto cert = certificates().GetSSLCertificate(ctx_, created.Domain.ID).value();
  ASSERT_EQ(cert.Status, types::kSSLStatusIssued) << cert.LastIssueErr;
  EXPECT_TRUE(cert.AutoRenew);

  // This root is read from the running CA and is the only one curl is given, so a certificate from
  // any other source fails the handshake.
  auto root = servers_->Pebble->IssuingRoot();
  ASSERT_TRUE(root) << root.error().Message();
  const std::string ca_file = sockets_.Join("pebble-root.pem");
  ASSERT_TRUE(base::WriteFileAtomic(ca_file, *root));
  const std::string body = base::Format("tls as %d\n", account_.UID);
  std::string got;
  // Retried because nginx may still be reloading with the new certificate when the job is done.
  // got keeps the last answer or error for the failure message.
  const bool served = apitest::Eventually(
      [&] {
        auto r = HTTPS(ca_file);
        got = r ? *r : "ERR " + r.error().Message();
        return got.starts_with("HTTP/1.1 200") && got.ends_with(body);
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(served) << got;
}

}  // namespace
}  // namespace vestrion::api::domains
