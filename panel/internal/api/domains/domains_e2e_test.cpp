// End to end, as root: the domain routes with the panel's job worker and agent client, and
// the agent's accounts, web and DNS groups served on a unix socket, on real nginx, Apache and
// PHP-FPM in the web test sandbox and a real PowerDNS server on loopback. A domain made through
// the API serves its page and its zone answers; its deletion takes both away, and so does the
// deletion of its account, which leaves nothing of the account on the host (no certificate,
// cached page or log directory either). The account's
// systemd units and quota go through the development stand-ins, its cage files and quota
// project files to a directory of the test's.
//
// VESTRION_DOMAINS_E2E_COUNT sets how many domains one account makes (default 1); the times
// from the first POST to the last finished job and answering zone are printed, not checked.
// Every job must succeed: the jobs of one zone or one name run in the order they were queued.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <tuple>

#include "agent/groups/accounts/accounts.h"
#include "agent/groups/backups/backups.h"
#include "agent/groups/cron/cron.h"
#include "agent/groups/databases/databases.h"
#include "agent/groups/dns/dns.h"
#include "agent/groups/dns/powerdns/powerdns.h"
#include "agent/groups/mail/mail.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/servers.h"
#include "agent/host/cage/cage.h"
#include "agent/host/quota/quota.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/pdnstest/pdnstest.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/api/accounts/records.h"
#include "panel/internal/api/archives/archives_testing.h"
#include "panel/internal/api/archives/records.h"
#include "panel/internal/api/core/records.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/dr/records.h"
#include "panel/internal/http/server/loopback.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/jobs/kinds_backup.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "panel/internal/jobs/kinds_dr.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/backupsched/backupsched.h"
#include "panel/internal/services/dr/dr.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/services/panelmeta/panelmeta.h"
#include "panel/internal/services/ssl/x509_testing.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/archive/archive.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/types/validate.h"

namespace vestrion::api::domains {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPHP = "8.2";

// The servers run once per test binary: the sandbox with nginx, Apache and PHP-FPM in it,
// and PowerDNS with the agent's DNS manager installed over it.
struct Servers {
  std::unique_ptr<agent::webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<agent::webtest::Service>> Services;  // after the sandbox: stopped first
  testutil::TempDir DNSDir;
  agent::powerdns::Config DNSConfig;
  std::unique_ptr<agent::pdnstest::Server> PowerDNS;
  // Where the accounts group keeps the cage files, the slice drop-ins and the quota project
  // files, which the stand-in xfs_quota reads too.
  testutil::TempDir HostDir;

  // Where the panel writes uploaded certificates and the web group removes them; nginx reads it.
  std::string CertRoot() const { return Sandbox->Scratch("ssl"); }
  // A private MariaDB server for the accounts' databases; absent where it is not installed,
  // and then the database checks are left out.
  std::unique_ptr<mariadbtest::Server> MariaDB;
};

// HostMail takes a built archive's Maildirs from the agent's mail group, as the panel does.
class HostMail final : public jobs::ArchiveMail {
 public:
  HostMail(store::MailRepo& mail, agentclient::Interface& agent) : mail_(mail), agent_(agent) {}
  base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, const std::string& out_tar) override {
    auto backend = mailbackend::ActiveOrLocal(ctx, {.Store = &mail_, .Agent = &agent_});
    if (!backend) return backend.error();
    if (!*backend) return base::New("no mail backend");
    return (*backend)->ExportMaildir(ctx, uid, domain, local_part, out_tar);
  }
  base::Result<void> ImportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   std::string_view, int64_t, std::string_view) override {
    return base::New("not used here");
  }

 private:
  store::MailRepo& mail_;
  agentclient::Interface& agent_;
};

// StreamOf splits an import's progress stream into its events.
std::vector<api::archives::ImportEvent> StreamOf(const httpserver::ResponseRecorder& w) {
  std::vector<api::archives::ImportEvent> out;
  std::istringstream in(w.Body());
  for (std::string line; std::getline(in, line);) {
    auto e = base::json::Unmarshal<api::archives::ImportEvent>(line);
    EXPECT_TRUE(e) << line;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

int DomainCount() {
  const char* n = std::getenv("VESTRION_DOMAINS_E2E_COUNT");  // NOLINT(concurrency-mt-unsafe)
  return n == nullptr ? 1 : std::max(1, base::ParseInt<int>(n).value_or(1));
}

// RunningWorker runs a job worker on a thread of its own until it goes.
class RunningWorker {
 public:
  explicit RunningWorker(jobs::Worker& worker) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    task_ = std::jthread([&worker, c = ctx_] { (void)worker.Run(c); });
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;
  ~RunningWorker() {
    cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

class DomainsE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    if (auto why = apitest::WebStackUnavailable(); !why.empty()) {
      skip_ = why;
      return;
    }
    if (auto why = agent::pdnstest::Unavailable(); !why.empty()) {
      skip_ = why + " is not installed";
      return;
    }
    auto box = agent::webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    servers_ = std::make_unique<Servers>();
    servers_->Sandbox = std::move(*box);
    // For the stand-ins, before any thread starts: the cage's unit template of the tree, and
    // the test's project files in place of the host's.
    const std::string units = std::string(VESTRION_SOURCE_DIR) +
                              "/deploy/systemd:/etc/systemd/system:/run/systemd/system:/lib/systemd/system:"
                              "/usr/lib/systemd/system";
    ::setenv("VESTRION_DEV_UNIT_PATH", units.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::setenv("VESTRION_DEV_PROJECTS", servers_->HostDir.Join("projects").c_str(), 1);  // NOLINT
    ::setenv("VESTRION_DEV_PROJID", servers_->HostDir.Join("projid").c_str(), 1);      // NOLINT
    broken_ = Start();
  }

  static void TearDownTestSuite() { servers_.reset(); }

  // Start brings up the servers with the stand-in systemctl first on the runners' PATH; it
  // gives what failed, or empty.
  static std::string Start() {
    if (auto why = apitest::StartWebStack(servers_->Services, kPHP); !why.empty()) return why;

    auto dns_port = agent::pdnstest::FreePort();
    auto api_port = agent::pdnstest::FreePort();
    if (!dns_port || !api_port) return "no free port";
    const testutil::TempDir& dir = servers_->DNSDir;
    servers_->DNSConfig = agent::powerdns::Config{.APIKeyPath = dir.Join("etc/vestrion/pdns-api.key"),
                                                  .DropInDir = dir.Join("etc/powerdns/pdns.d"),
                                                  .DataDir = dir.Join("var/lib/powerdns"),
                                                  .APIPort = *api_port};
    // The agent's installation writes the key and the drop-in; the packages are taken as there.
    testutil::FakeRunner runner;
    httpclient::CurlClient client{agent::powerdns::APIClientOptions()};
    agent::powerdns::Manager installer(client, runner, servers_->DNSConfig);
    if (auto installed = installer.Install(base::Context()); !installed) return installed.error().Message();
    auto started = agent::pdnstest::Server::Start({.Dir = dir.path(),
                                                   .DropInDir = servers_->DNSConfig.DropInDir,
                                                   .DNSPort = *dns_port,
                                                   .APIPort = *api_port});
    if (!started) return started.error().Message();
    servers_->PowerDNS = std::move(*started);
    if (auto mariadb = mariadbtest::Server::Start()) {
      servers_->MariaDB = std::move(*mariadb);
    } else if (!mariadb.error().Is(mariadbtest::ErrNotInstalled)) {
      return mariadb.error().Message();
    }
    return {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    APITest::SetUp();
    auto account = agent::webtest::Account::Make(*servers_->Sandbox);
    ASSERT_TRUE(account) << account.error().Message();
    host_account_ = std::move(*account);

    // The agent: its accounts, web and DNS groups on a socket of the test's.
    const testutil::TempDir& host = servers_->HostDir;
    cron_ = std::make_unique<agent::cron::Handlers>(
        base::Logger::Discard(), agent::cron::Options{.CrontabsDir = host.Join("cron/crontabs")});
    std::vector<agent::AccountData*> account_data = {cron_.get()};
    if (servers_->MariaDB != nullptr) {
      mariadb_ = std::make_unique<agent::mariadb::Manager>(
          fake_runner_, fake_systemd_, agent::mariadb::Paths{.Socket = servers_->MariaDB->Socket()});
      pma_ = std::make_unique<agent::phpmyadmin::Manager>(
          fake_runner_, fake_systemd_, agent::phpmyadmin::Paths{.TokenDir = sockets_.Join("pma-tokens")});
      mongo_ = std::make_unique<agent::mongodb::Manager>(fake_runner_, fake_systemd_);
      databases_ = std::make_unique<agent::databases::Handlers>(agent::databases::Deps{
          .Logger = base::Logger::Discard(), .MariaDB = *mariadb_, .PhpMyAdmin = *pma_, .MongoDB = *mongo_});
      databases_->Register(dispatcher_);
      account_data.push_back(databases_.get());
    }
    const auto slice_drop_ins = agent::slice::DropInDirs::Under(host.Join("systemd"));
    accounts_ = std::make_unique<agent::accounts::Handlers>(
        agent::accounts::Deps{.Logger = base::Logger::Discard(),
                              .Runner = runner_,
                              .PlainRunner = plain_runner_,
                              .Systemd = systemd_,
                              .CPUs = types::HostCPUs::FromAffinity(),
                              .Locations = {.CageRoot = host.Join("cage"),
                                            .HomeRoot = "/home",
                                            .SliceDropIns = slice_drop_ins,
                                            .QuotaMount = "/home"},
                              .QuotaFiles = &projects_,
                              .NFTPresent = [] { return false; },
                              .Data = account_data});
    ASSERT_TRUE(base::MkdirAll(servers_->CertRoot(), 0755));
    web_ =
        std::make_unique<agent::web::Stack>(runner_, systemctl_lock_, base::Logger::Discard(),
                                            agent::web::HostPaths{.Web = {.CertRoot = servers_->CertRoot()}});
    deps_->SSLCertDir = servers_->CertRoot();
    dns_stack_ = std::make_unique<agent::dns::Stack>(runner_, base::Logger::Discard(), servers_->DNSConfig);
    accounts_->Register(dispatcher_);
    cron_->Register(dispatcher_);
    web_->Register(dispatcher_);
    dns_stack_->Register(dispatcher_);
    // Mail domains, Maildirs and DKIM keys (in a directory of the test's) alone: the mail
    // daemons do not run here, so nothing is run for them either.
    mail_ = std::make_unique<agent::mail::Handlers>(
        base::Logger::Discard(), fake_runner_,
        agent::mail::Paths{.DKIM = {.KeyDir = sockets_.Join("dkim"),
                                    .ConfPath = sockets_.Join("opendkim.conf"),
                                    .TableDir = sockets_.Join("opendkim")}});
    ASSERT_TRUE(base::MkdirAll(sockets_.Join("opendkim"), 0755));
    mail_->Register(dispatcher_);
    // restic and the database dumps it backs up work in the test's directories.
    agent::backups::Deps archive_deps{.Logger = base::Logger::Discard(),
                                      .Runner = &runner_,
                                      .UnpackProgram = VESTRION_UNPACK_BIN,
                                      .Restic = {.Runner = &runner_,
                                                 .CacheDir = servers_->HostDir.Join("restic-cache"),
                                                 .StateDir = servers_->HostDir.Join("restic-state")},
                                      .StageRoot = servers_->HostDir.Join("backup-stage")};
    if (servers_->MariaDB != nullptr)
      archive_deps.MariaDB = {.Socket = servers_->MariaDB->Socket(), .User = "root"};
    backups_ = std::make_unique<agent::backups::Handlers>(std::move(archive_deps));
    backups_->Register(dispatcher_);
    std::tie(worker_stop_, worker_cancel_) = base::WithCancel(base::Context::Background());
    const std::string started = agent_.Start(dispatcher_, sockets_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;
    deps_->Agent = &agent_.Client();

    // The panel: the account of the host's user, the DNS settings, and the worker.
    ASSERT_TRUE(
        settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(host_account_->uid() - 1)));
    account_ = MakeAccount(host_account_->name());
    ASSERT_EQ(account_.UID, host_account_->uid());
    token_ = SessionFor(account_.ID);
    ASSERT_TRUE(
        dns().SetDNSSettings(ctx_, store::DNSSettings{.ServerIP = "127.0.0.1",
                                                      .Nameservers = {"ns1.host.test", "ns2.host.test"},
                                                      .SOAEmail = "hostmaster@host.test"}));
    ASSERT_TRUE(base::MkdirAll(BuildStage(), 0700));
    ASSERT_TRUE(base::MkdirAll(RestoreStage(), 0700));
    // The archive routes, with a key of the test's and imports staged in the test's directory.
    deps_->BackupKey = &backup_key_;
    deps_->ArchiveStagingDir = ImportStaging();
    host_mail_ = std::make_unique<HostMail>(repos_->Mail, *deps_->Agent);
    worker_ = std::make_unique<jobs::Worker>(jobs(),
                                             jobs::PanelKinds({.Agent = *deps_->Agent,
                                                               .Log = base::Logger::Discard(),
                                                               .Accounts = &accounts(),
                                                               .Domains = &domains(),
                                                               .DNS = &dns(),
                                                               .Mail = &repos_->Mail,
                                                               .ArchiveMailImport = host_mail_.get(),
                                                               .Databases = &repos_->Databases,
                                                               .Archives = &repos_->Backups,
                                                               .BuildStageRoot = BuildStage(),
                                                               .RestoreStageRoot = RestoreStage(),
                                                               .ImportStagingDir = ImportStaging(),
                                                               .Packages = &repos_->Packages}),
                                             base::Logger::Discard(),
                                             jobs::Config{.IdleInterval = std::chrono::hours(1)});
    deps_->Worker = worker_.get();
    worker_thread_ = std::jthread([this] { (void)worker_->Run(worker_stop_); });
  }

  void TearDown() override {
    worker_cancel_();
    if (worker_thread_.joinable()) worker_thread_.join();
    agent_.Stop();
    APITest::TearDown();
  }

  // JobsEnd waits until every job of the account has ended; false when one failed.
  bool JobsEnd() {
    // A generous bound, for slow hosts: nothing here measures how long the jobs take.
    const std::chrono::seconds limit(60 + 10 * static_cast<int64_t>(DomainCount()));
    bool ended = apitest::Eventually(
        [&] {
          const auto all = jobs().ListJobs(ctx_, {}, account_.ID, 10000).value_or(std::vector<store::Job>{});
          return std::all_of(all.begin(), all.end(), [](const store::Job& j) {
            return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
          });
        },
        limit);
    const auto all = jobs().ListJobs(ctx_, {}, account_.ID, 10000).value_or(std::vector<store::Job>{});
    for (const store::Job& j : all) {
      if (j.State == store::kJobStateDone) continue;
      ADD_FAILURE() << j.Kind << " " << j.State.str() << ": " << j.Result;
      ended = false;
    }
    return ended;
  }

  // JobStates lists every job's kind, state and result, for a failure's message.
  std::string JobStates() {
    std::string out;
    for (const store::Job& j :
         jobs().ListJobs(ctx_, {}, std::nullopt, 100).value_or(std::vector<store::Job>{}))
      out += base::Format("\n%d %s %s %s", j.ID, j.Kind, j.State.str(), j.Result);
    return out;
  }

  // Where the archive builds stage Maildirs, restores their Maildir tars, and the archive
  // routes the archives imported.
  std::string BuildStage() const { return servers_->HostDir.Join("build-stage"); }
  std::string RestoreStage() const { return servers_->HostDir.Join("restore-stage"); }
  std::string ImportStaging() const { return sockets_.Join("import-staging"); }
  std::vector<std::string> StagedImports() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ImportStaging(), ec)) out.push_back(e.path().string());
    return out;
  }

  bool ZoneAnswers(const std::string& name) {
    auto got = agent::pdnstest::Query(servers_->PowerDNS->DNSPort(), name, "A");
    return got && !got->empty() && got->front().Content == "127.0.0.1";
  }

  // CreateAndDeleteSubdomain makes a subdomain of parent, which gets an address in the
  // parent's zone, and deletes it, which takes the address away again.
  void CreateAndDeleteSubdomain(const types::Domain& parent) {
    const std::string name = "blog." + parent.Name;
    const auto w = Do("POST", "/api/domains", token_,
                      base::Format(R"({"name":%q,"type":"subdomain","account_id":%d,"parent_id":%d,)"
                                   R"("php_version":%q})",
                                   name, account_.ID, parent.ID, kPHP));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto sub = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value();
    ASSERT_TRUE(JobsEnd());
    EXPECT_TRUE(apitest::Eventually([&] { return ZoneAnswers(name); })) << name;

    ASSERT_EQ(Do("DELETE", "/api/domains/" + std::to_string(sub.Domain.ID), token_).Code(), 202);
    ASSERT_TRUE(JobsEnd());
    EXPECT_FALSE(domains().GetDomain(ctx_, sub.Domain.ID));
    EXPECT_FALSE(ZoneAnswers(name)) << name << " is still served by the DNS server";
    EXPECT_TRUE(ZoneAnswers(parent.Name)) << "the parent's zone stays";
  }

  static std::string Page(const std::string& host, const std::function<bool(const std::string&)>& ready) {
    auto got = agent::webtest::AwaitHttp(ready, 80, host, "/index.php");
    return got ? *got : "ERR " + got.error().Message();
  }

  static inline std::unique_ptr<Servers> servers_;
  static inline std::string skip_;
  static inline std::string broken_;

  // WaitJob waits until the job has ended and answers its row.
  store::Job WaitJob(int64_t id) {
    store::Job job;
    apitest::Eventually(
        [&] {
          job = jobs().GetJob(ctx_, id).value_or(store::Job{});
          return job.State == store::kJobStateDone || job.State == store::kJobStateFailed;
        },
        std::chrono::seconds(120));
    return job;
  }
  // AwaitJob is WaitJob that also wakes the worker at each look: the worker here polls once an
  // hour, and a claim that failed (a busy store) would otherwise wait that long.
  store::Job AwaitJob(int64_t id) {
    store::Job job;
    apitest::Eventually(
        [&] {
          worker_->Wake();
          job = jobs().GetJob(ctx_, id).value_or(store::Job{});
          return job.State == store::kJobStateDone || job.State == store::kJobStateFailed;
        },
        std::chrono::seconds(120));
    return job;
  }

  testutil::TempDir sockets_;
  std::unique_ptr<agent::webtest::Account> host_account_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  base::ExecRunner plain_runner_;
  std::mutex systemctl_lock_;  // the web group serialises its systemctl calls on it
  agent::systemd::Manager systemd_{runner_, systemctl_lock_};
  agent::quota::RealFileStore projects_{servers_ != nullptr ? servers_->HostDir.Join("projects") : "",
                                        servers_ != nullptr ? servers_->HostDir.Join("projid") : ""};
  std::unique_ptr<agent::cron::Handlers> cron_;
  // The database group runs no programs here: MariaDB is the private server.
  testutil::FakeRunner fake_runner_;
  std::mutex fake_systemctl_lock_;
  agent::systemd::Manager fake_systemd_{fake_runner_, fake_systemctl_lock_};
  std::unique_ptr<agent::mariadb::Manager> mariadb_;
  std::unique_ptr<agent::phpmyadmin::Manager> pma_;
  std::unique_ptr<agent::mongodb::Manager> mongo_;
  std::unique_ptr<agent::databases::Handlers> databases_;
  std::unique_ptr<agent::accounts::Handlers> accounts_;
  std::unique_ptr<agent::web::Stack> web_;
  std::unique_ptr<agent::dns::Stack> dns_stack_;
  std::unique_ptr<agent::mail::Handlers> mail_;
  std::unique_ptr<agent::backups::Handlers> backups_;
  std::unique_ptr<HostMail> host_mail_;
  backupkey::Material backup_key_{};
  agent::Dispatcher dispatcher_{std::nullopt};
  apitest::AgentOnSocket agent_;
  base::Context worker_stop_;
  base::CancelFunc worker_cancel_;
  std::unique_ptr<jobs::Worker> worker_;
  std::jthread worker_thread_;
  types::Account account_;
  std::string token_;
};

TEST_F(DomainsE2ETest, CreatedDomainServesAndAnswersUntilDeleted) {
  const int count = DomainCount();
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(base::Format("site%d-u%d.example", i, account_.UID));

  const auto start = Clock::now();
  std::vector<CreateDomainResponse> created;
  for (const std::string& name : names) {
    const auto w = Do("POST", "/api/domains", token_,
                      base::Format(R"({"name":%q,"type":"addon","account_id":%d,"php_version":%q})", name,
                                   account_.ID, kPHP));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    created.push_back(base::json::Unmarshal<CreateDomainResponse>(w.Body()).value());
  }
  ASSERT_TRUE(JobsEnd());
  const auto jobs_done = Clock::now();
  for (const std::string& name : names)
    EXPECT_TRUE(apitest::Eventually([&] { return ZoneAnswers(name); })) << name;
  const auto answering = Clock::now();
  const auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
  };
  std::cerr << count << " domain(s): jobs done after " << ms(jobs_done) << " ms, zones answering after "
            << ms(answering) << " ms\n";

  // Each domain's page, served by PHP-FPM as the account.
  const std::string body = base::Format("served as %d\n", account_.UID);
  const auto serves = [&body](const std::string& r) {
    return r.starts_with("HTTP/1.1 200") && r.ends_with(body);
  };
  for (const CreateDomainResponse& c : created) {
    EXPECT_EQ(domains().GetDomain(ctx_, c.Domain.ID)->State, types::kDomainStateActive);
    const std::string page = c.Domain.DocRoot + "/index.php";
    ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'served as ', posix_getuid(), \"\\n\";\n"));
    ASSERT_EQ(::chown(page.c_str(), account_.UID, account_.UID), 0);
    const std::string got = Page(c.Domain.Name, serves);
    EXPECT_TRUE(serves(got)) << c.Domain.Name << "\n" << got;
  }

  CreateAndDeleteSubdomain(created.front().Domain);

  for (const CreateDomainResponse& c : created) {
    const auto w = Do("DELETE", "/api/domains/" + std::to_string(c.Domain.ID), token_);
    ASSERT_EQ(w.Code(), 202) << w.Body();
  }
  ASSERT_TRUE(JobsEnd());
  for (const CreateDomainResponse& c : created) {
    EXPECT_FALSE(domains().GetDomain(ctx_, c.Domain.ID)) << c.Domain.Name;
    EXPECT_FALSE(dns().GetDNSZoneByDomain(ctx_, c.Domain.ID)) << c.Domain.Name;
    EXPECT_FALSE(ZoneAnswers(c.Domain.Name)) << c.Domain.Name << " is still served by the DNS server";
    const std::string after =
        Page(c.Domain.Name, [&body](const std::string& r) { return !r.ends_with(body); });
    EXPECT_FALSE(after.starts_with("ERR")) << after;
    EXPECT_EQ(after.find(body), std::string::npos) << c.Domain.Name << "\n" << after;
    EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + c.Domain.Name + ".conf"));
  }
  EXPECT_FALSE(fs::exists(base::Format("/etc/php/%s/fpm/accounts/u%d.conf", kPHP, account_.UID)))
      << "the last domain of the version takes the pool along";
}

// An account made and deleted through the API: its deletion takes every site of it off the
// host before its user, so that nothing of it stays behind or answers.
TEST_F(DomainsE2ETest, DeletedAccountLeavesNothingOnTheHost) {
  types::Limits limits;
  limits.CPUQuotaPercent = 100;
  limits.MemoryMaxBytes = int64_t{256} << 20;
  limits.TasksMax = 100;
  limits.DiskQuotaBytes = int64_t{1} << 30;
  limits.InodeQuota = 50000;
  limits.PageCacheAllowed = true;
  auto package = Packages().CreatePackage(ctx_, "deletion", std::nullopt, limits);
  ASSERT_TRUE(package) << package.error().Message();
  // With a mail host name the mail domain publishes its records, a DKIM key among them.
  deps_->MailHostname = "mail.host.test";
  const int tag = ::getpid() % 10000;
  const types::Account admin = MakeAccount("vtdeladm" + std::to_string(tag), types::kRoleAdmin);
  const std::string admin_token = SessionFor(admin.ID);
  // A uid of the test's own: free on the host, with no home in the sandbox.
  uint32_t uid = host_account_->uid() + 100;
  while (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr ||
         fs::exists("/home/u" + std::to_string(uid)))
    ++uid;
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(uid - 1)));
  const std::string name = "vtdel" + std::to_string(tag);
  ASSERT_EQ(::getpwnam(name.c_str()), nullptr) << name << " exists already";
  struct RemoveUser {
    std::string Name;
    ~RemoveUser() {  // only when the test stopped before the deletion did it
      if (::getpwnam(Name.c_str()) == nullptr) return;
      base::ExecRunner runner;
      (void)runner.Run(base::Context(), {.Argv = {"userdel", "-f", Name}});
    }
  } const remove_user{name};

  auto w =
      Do("POST", "/api/accounts", admin_token,
         base::Format(R"({"username":%q,"package_id":%d,"password":"deletion-pass-1"})", name, *package));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto created = base::json::Unmarshal<accounts::CreateAccountResponse>(w.Body()).value();
  ASSERT_EQ(created.Account.UID, uid);
  const store::Job made = WaitJob(created.JobID);
  ASSERT_EQ(made.State, store::kJobStateDone) << made.Result;
  ASSERT_TRUE(apitest::Eventually(
      [&] { return accounts().GetAccount(ctx_, created.Account.ID)->State == types::kAccountStateActive; }));
  const std::string home = "/home/u" + std::to_string(uid);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710U);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, ::getgrnam("www-data")->gr_gid);

  // Two sites on one PHP version, each serving its page as the account.
  const std::string token = SessionFor(created.Account.ID);
  const std::string body = base::Format("served as %d\n", uid);
  const auto serves = [&body](const std::string& r) {
    return r.starts_with("HTTP/1.1 200") && r.ends_with(body);
  };
  std::vector<types::Domain> sites;
  for (const std::string site : {"shop", "blog"}) {
    const std::string domain = base::Format("%s-u%d.example", site, uid);
    w = Do("POST", "/api/domains", token,
           base::Format(R"({"name":%q,"type":"addon","account_id":%d,"php_version":%q})", domain,
                        created.Account.ID, kPHP));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto dom = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value();
    const store::Job job = WaitJob(dom.JobID);
    ASSERT_EQ(job.State, store::kJobStateDone) << job.Result;
    sites.push_back(dom.Domain);
  }
  for (const types::Domain& dom : sites) {
    ASSERT_TRUE(apitest::Eventually(
        [&] { return domains().GetDomain(ctx_, dom.ID)->State == types::kDomainStateActive; }));
    const std::string page = dom.DocRoot + "/index.php";
    ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'served as ', posix_getuid(), \"\\n\";\n"));
    ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);
    EXPECT_TRUE(serves(Page(dom.Name, serves))) << dom.Name;
    EXPECT_TRUE(apitest::Eventually([&] { return ZoneAnswers(dom.Name); })) << dom.Name;
  }
  const std::string pool = base::Format("/etc/php/%s/fpm/accounts/u%d.conf", kPHP, uid);
  ASSERT_TRUE(fs::exists(pool));
  const std::string logs = "/var/log/apache2/users/" + name;
  ASSERT_TRUE(fs::is_directory(logs));

  // A certificate bought elsewhere on the first site, the page cache on the second.
  const types::Domain& secured = sites.front();
  const ssl::testing::Minted bought = ssl::testing::Mint({.DNSNames = {secured.Name}});
  w = Do("POST", "/api/domains/" + std::to_string(secured.ID) + "/ssl/upload", token,
         base::Format(R"({"cert_pem":%q,"chain_pem":%q,"key_pem":%q})", bought.CertPEM, bought.CAPEM,
                      bought.KeyPEM));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string cert_dir = servers_->CertRoot() + "/" + secured.Name;
  ASSERT_TRUE(fs::is_directory(cert_dir));
  const types::Domain& cached = sites.back();
  w = Do("PATCH", "/api/domains/" + std::to_string(cached.ID) + "/cache", token,
         R"({"enabled":true,"ttl_seconds":300})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto has = [](std::string_view text) {
    return [text](const std::string& r) { return r.find(text) != std::string::npos; };
  };
  ASSERT_TRUE(has("X-Cache-Status: MISS")(Page(cached.Name, has("X-Cache-Status: MISS"))));
  ASSERT_TRUE(has("X-Cache-Status: HIT")(Page(cached.Name, has("X-Cache-Status: HIT"))));
  const std::string cache_file = agent::nginx::CachePath(
      agent::nginx::kCacheDir, agent::nginx::CacheKey("http", cached.Name, "/index.php"));
  ASSERT_TRUE(fs::exists(cache_file));

  // A cron job of the account, in the spool as its crontab.
  ASSERT_TRUE(cron_->manager().Apply(uid, name, {{.ID = 1, .Schedule = "@daily", .Command = "true"}}));
  const std::string crontab = cron_->manager().CrontabsDir() + "/" + name;
  ASSERT_TRUE(fs::exists(crontab));

  // The account's primary database user and a database, when the host has MariaDB.
  const std::string db_user = base::Format("u%d", uid);
  std::string db_password;
  const auto databases_of = [&] {
    return mariadbtest::Client(servers_->MariaDB->Socket(), "root", "")
        .Column(base::Format("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME "
                             "LIKE 'u%d\\_%%'",
                             uid));
  };
  if (servers_->MariaDB != nullptr) {
    w = Do("POST", base::Format("/api/accounts/%d/dbuser", created.Account.ID), token);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto user = base::json::Unmarshal<databases::CreateDBUserResponse>(w.Body()).value();
    ASSERT_EQ(WaitJob(user.JobID).State, store::kJobStateDone);
    db_password = user.Password;
    w = Do("POST", "/api/databases", token,
           base::Format(R"({"account_id":%d,"short_name":"shop"})", created.Account.ID));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto db = base::json::Unmarshal<databases::CreateDatabaseResponse>(w.Body()).value();
    ASSERT_EQ(WaitJob(db.JobID).State, store::kJobStateDone);
    ASSERT_TRUE(mariadbtest::Client(servers_->MariaDB->Socket(), db_user, db_password).OK());
    ASSERT_EQ(databases_of(), std::vector<std::string>{db_user + "_shop"});
  }

  // A mail domain of the first site with a mailbox, whose Maildir is the account's.
  w = Do("POST", "/api/mail/domains", token,
         base::Format(R"({"account_id":%d,"domain":%q})", created.Account.ID, secured.Name));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  w = Do("POST", "/api/mailboxes", token,
         base::Format(R"({"account_id":%d,"domain":%q,"local_part":"info","password":"mail-pass-4711"})",
                      created.Account.ID, secured.Name));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const std::string maildir = base::Format("%s/Maildir/%s/info/new", home, secured.Name);
  ASSERT_EQ(::stat(maildir.c_str(), &st), 0) << maildir;
  EXPECT_EQ(st.st_uid, uid);
  const std::string dkim_key = sockets_.Join("dkim/" + secured.Name + "/dkim.key");
  ASSERT_TRUE(fs::exists(dkim_key));

  // A file the malware watcher quarantined, where the agent keeps it: inside the home.
  const std::string quarantined = home + "/.vestrion-quarantine/" + std::string(32, 'a');
  ASSERT_TRUE(base::MkdirAll(home + "/.vestrion-quarantine", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(quarantined, "<?php eval($_POST['x']);\n"));
  ASSERT_EQ(::chown(quarantined.c_str(), uid, uid), 0);

  // An archive of the account in its ~/backups, its Maildir staged on the way.
  const rpc::BuildComponents archived{
      .Files = true, .Databases = servers_->MariaDB != nullptr, .Mail = true, .PHP = true};
  store::ArchiveBuild build{.AccountID = created.Account.ID,
                            .ComponentsJSON = *base::json::Marshal(archived)};
  ASSERT_TRUE(repos_->Backups.InsertArchiveBuild(ctx_, build));
  int64_t build_job = 0;
  ASSERT_TRUE(work().InTx(ctx_, [&](store::sqlite::Conn& conn) -> base::Result<void> {
    auto id = store::InsertJob(
        conn, {.Kind = std::string(jobs::kKindArchiveBuild),
               .Payload = *base::json::Marshal(jobs::ArchiveBuildPayload{
                   .ArchiveBuildID = build.ID, .AccountID = created.Account.ID, .Components = archived}),
               .AccountID = created.Account.ID});
    if (!id) return id.error();
    build_job = *id;
    return {};
  }));
  worker_->Wake();
  const store::Job archive_job = WaitJob(build_job);
  ASSERT_EQ(archive_job.State, store::kJobStateDone) << archive_job.Result;
  const std::string archive_path = repos_->Backups.GetArchiveBuild(ctx_, build.ID)->Path;
  ASSERT_TRUE(archive_path.starts_with(home + "/backups/vestrion-")) << archive_path;
  ASSERT_TRUE(fs::exists(archive_path));
  const auto staged_for_build = [&] {
    std::vector<std::string> left;
    const std::string prefix = base::Format("mail-%d-", build.ID);
    for (const auto& e : fs::directory_iterator(BuildStage())) {
      if (e.path().filename().string().starts_with(prefix)) left.push_back(e.path().string());
    }
    return left;
  };

  w = Do("DELETE", "/api/accounts/" + std::to_string(created.Account.ID), admin_token);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const store::Job deleted = WaitJob(base::json::Unmarshal<JobIDResponse>(w.Body()).value().JobID);
  ASSERT_EQ(deleted.State, store::kJobStateDone) << deleted.Result;

  EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << "the user is gone";
  EXPECT_FALSE(fs::exists(home)) << "the home is gone";
  EXPECT_FALSE(fs::exists(quarantined)) << "the quarantined file is gone";
  EXPECT_FALSE(fs::exists(archive_path)) << "the archive is gone";
  EXPECT_EQ(staged_for_build(), std::vector<std::string>{}) << "no Maildir of the account stays staged";
  EXPECT_FALSE(fs::exists(pool)) << "the pool is gone";
  EXPECT_FALSE(fs::exists(crontab)) << "the crontab is gone";
  EXPECT_FALSE(fs::exists(servers_->HostDir.Join("cage/etc/passwd-" + std::to_string(uid))));
  EXPECT_FALSE(fs::exists(cert_dir)) << "the certificate is gone";
  EXPECT_FALSE(fs::exists(cache_file)) << "the cached page is gone";
  EXPECT_FALSE(fs::exists(logs)) << "the web server logs are gone";
  for (const types::Domain& dom : sites) {
    EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + dom.Name + ".conf")) << dom.Name;
    EXPECT_FALSE(fs::exists("/etc/apache2/sites-enabled/" + dom.Name + ".conf")) << dom.Name;
    EXPECT_FALSE(ZoneAnswers(dom.Name)) << dom.Name << " is still served by the DNS server";
    const std::string after = Page(dom.Name, [&body](const std::string& r) { return !r.ends_with(body); });
    EXPECT_FALSE(after.starts_with("ERR")) << after;
    EXPECT_EQ(after.find(body), std::string::npos) << dom.Name << "\n" << after;
  }
  if (servers_->MariaDB != nullptr) {
    EXPECT_FALSE(mariadbtest::Client(servers_->MariaDB->Socket(), db_user, db_password).OK())
        << "the database user is gone";
    EXPECT_EQ(databases_of(), std::vector<std::string>{}) << "the databases are gone";
  }
  EXPECT_TRUE(apitest::Eventually([&] { return !accounts().GetAccount(ctx_, created.Account.ID); }))
      << "the row goes with the host account";
  EXPECT_FALSE(fs::exists(maildir)) << "the mail is gone";
  EXPECT_FALSE(fs::exists(dkim_key)) << "the DKIM key is gone";
  EXPECT_EQ(base::ReadFile(sockets_.Join("opendkim/SigningTable")).value_or("").find(secured.Name),
            std::string::npos)
      << "the signer names the key no more";
  EXPECT_FALSE(repos_->Mail.GetMailDomainByName(ctx_, secured.Name)) << "the mail domain is gone";
  EXPECT_TRUE(repos_->Mail.ListMailboxes(ctx_, created.Account.ID)->empty()) << "the mailboxes are gone";
}

// An archive the builder made of one account, imported as a new account through the upload
// and the URL routes: each stream ends "done", the account is provisioned with the archive's
// files under its own uid, the archived account is left as it was and the staged archive goes.
// No one who may not create the account can import one, nor push an archive into another's.
TEST_F(DomainsE2ETest, ImportedArchiveBecomesANewAccount) {
  const int tag = ::getpid() % 10000;
  const types::Account admin = MakeAccount("vtimpadm" + std::to_string(tag), types::kRoleAdmin);
  const types::Account reseller = MakeAccount("vtimpres" + std::to_string(tag), types::kRoleReseller);
  const types::Account other = MakeAccount("vtimpusr" + std::to_string(tag));
  const std::string admin_token = SessionFor(admin.ID);
  types::Limits limits;
  limits.CPUQuotaPercent = 100;
  limits.MemoryMaxBytes = int64_t{256} << 20;
  limits.TasksMax = 100;
  limits.DiskQuotaBytes = int64_t{1} << 30;
  limits.InodeQuota = 50000;
  auto package = Packages().CreatePackage(ctx_, "imported", std::nullopt, limits);
  ASSERT_TRUE(package) << package.error().Message();
  // Two uids of the test's own, free on the host and without a home in the sandbox.
  const auto free_uid = [](uint32_t uid) {
    return ::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr &&
           !fs::exists("/home/u" + std::to_string(uid));
  };
  uint32_t uid = host_account_->uid() + 200;
  while (!free_uid(uid) || !free_uid(uid + 1)) ++uid;
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(uid - 1)));
  struct RemoveUsers {
    std::vector<std::string> Names;
    ~RemoveUsers() {  // only when the test stopped before the deletion did it
      base::ExecRunner runner;
      for (const std::string& name : Names) {
        if (::getpwnam(name.c_str()) != nullptr)
          (void)runner.Run(base::Context(), {.Argv = {"userdel", "-f", name}});
      }
    }
  } const remove_users{{"vtimp" + std::to_string(tag), "vtimpurl" + std::to_string(tag)}};
  for (const std::string& name : remove_users.Names) ASSERT_EQ(::getpwnam(name.c_str()), nullptr) << name;

  // The archived account: a page and a private file of its own, into an archive of its files.
  const uint32_t old_uid = account_.UID;
  const std::string old_home = host_account_->Home();
  const std::string page = old_home + "/public_html/index.php";
  ASSERT_TRUE(base::MkdirAll(old_home + "/public_html", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'imported';\n"));
  ASSERT_EQ(::chown((old_home + "/public_html").c_str(), old_uid, old_uid), 0);
  ASSERT_EQ(::chown(page.c_str(), old_uid, old_uid), 0);
  auto w = Do("POST", base::Format("/api/accounts/%d/archives", account_.ID), token_, R"({"files":true})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto queued = base::json::Unmarshal<store::ArchiveBuild>(w.Body());
  ASSERT_TRUE(queued) << w.Body();
  store::ArchiveBuild built;
  ASSERT_TRUE(apitest::Eventually(
      [&] {
        worker_->Wake();
        built = repos_->Backups.GetArchiveBuild(ctx_, queued->ID).value_or(store::ArchiveBuild{});
        return built.State.str() == "ready" || built.State.str() == "failed";
      },
      std::chrono::seconds(120)))
      << JobStates();
  ASSERT_EQ(built.State.str(), "ready") << built.Error;
  const std::string archive_path = built.Path;
  const std::string archive = base::ReadFile(archive_path).value_or("");
  ASSERT_FALSE(archive.empty()) << archive_path;

  // Refused: a user may not import, a reseller only with its own package, and neither may
  // upload into an account outside its reach; nothing is staged or made.
  using api::archives::testing::FormField;
  const auto form = [&](const std::string& username, int64_t pkg) {
    return std::vector<FormField>{{"archive", archive, "shop.vra"},
                                  {"username", username},
                                  {"password", "import-pass-4711"},
                                  {"package_id", std::to_string(pkg)},
                                  {"components", R"({"files":true})"}};
  };
  const auto upload = [&](const std::string& target, const std::string& token,
                          const std::vector<FormField>& fields) {
    if (!handler_) handler_ = api::Handler(*deps_);
    httpserver::TestRequestOptions opts{.Body = api::archives::testing::Multipart(fields)};
    opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + token);
    opts.Header.Set("Content-Type",
                    "multipart/form-data; boundary=" + std::string(api::archives::testing::kBoundary));
    auto r = httpserver::NewTestRequest("POST", target, std::move(opts));
    httpserver::ResponseRecorder rec;
    handler_(rec, r);
    return rec;
  };
  const std::string into_archived = base::Format("/api/accounts/%d/archives/import", account_.ID);
  EXPECT_EQ(upload("/api/archives/import-as-new", SessionFor(other.ID), form("vtimpx", *package)).Code(),
            403);
  EXPECT_EQ(upload(into_archived, SessionFor(other.ID), form("", 0)).Code(), 403);
  EXPECT_EQ(upload(into_archived, SessionFor(reseller.ID), form("", 0)).Code(), 403);
  const auto refused =
      StreamOf(upload("/api/archives/import-as-new", SessionFor(reseller.ID), form("vtimpx", *package)));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().ErrorCode, "bad_package");
  EXPECT_FALSE(accounts().GetAccountByUsername(ctx_, "vtimpx"));
  EXPECT_EQ(StagedImports(), std::vector<std::string>{});

  // The upload route, then the URL route from a server that a public name leads to.
  httpserver::LoopbackServer server;
  ASSERT_TRUE(
      server.Start([&](httpserver::ResponseWriter& rw, httpserver::Request&) { (void)rw.Write(archive); }));
  const std::string addr = server.Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  deps_->ArchiveFetchResolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113.10"};
  };
  deps_->ArchiveFetchDial = [port](const std::string&, int) {
    return std::pair{std::string("127.0.0.1"), port};
  };
  handler_ = nullptr;
  std::vector<api::archives::ImportEvent> streams[2];
  streams[0] =
      StreamOf(upload("/api/archives/import-as-new", admin_token, form(remove_users.Names[0], *package)));
  streams[1] = StreamOf(
      Do("POST", "/api/archives/import-from-url", admin_token,
         base::Format(R"({"url":"http://archives.test:%d/shop.vra","username":%q,)"
                      R"("password":"import-pass-4711","package_id":%d,"components":{"files":true}})",
                      port, remove_users.Names[1], *package)));
  for (size_t i = 0; i < 2; ++i) {
    const std::string& name = remove_users.Names[i];
    ASSERT_FALSE(streams[i].empty()) << name;
    const api::archives::ImportEvent& done = streams[i].back();
    ASSERT_EQ(done.Phase, "done") << name << ": " << done.ErrorCode << " " << done.Message;
    ASSERT_EQ(done.JobIDs.size(), 2U);
    for (const int64_t job : done.JobIDs) {
      const store::Job ended = AwaitJob(job);
      ASSERT_EQ(ended.State, store::kJobStateDone) << name << " " << ended.Kind << ": " << ended.Result;
    }
    const auto acc = accounts().GetAccount(ctx_, done.AccountID);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->Username, name);
    EXPECT_EQ(acc->UID, uid + i);
    EXPECT_TRUE(apitest::Eventually(
        [&] { return accounts().GetAccount(ctx_, done.AccountID)->State == types::kAccountStateActive; }));
    const passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr) << name << " is a host user";
    EXPECT_EQ(pw->pw_uid, acc->UID);
    const std::string copied = base::Format("/home/u%d/public_html/index.php", acc->UID);
    EXPECT_EQ(base::ReadFile(copied).value_or("missing"), "<?php echo 'imported';\n");
    struct stat st {};
    ASSERT_EQ(::stat(copied.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, acc->UID) << "the files are the new account's";
    EXPECT_EQ(st.st_gid, acc->UID);
  }
  EXPECT_EQ(StagedImports(), std::vector<std::string>{}) << "the restores removed what they read";
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, old_uid) << "the archived account keeps its files";
  EXPECT_EQ(base::ReadFile(page).value_or("missing"), "<?php echo 'imported';\n");
  EXPECT_TRUE(fs::exists(archive_path)) << "and its archive";

  for (size_t i = 0; i < 2; ++i) {
    w = Do("DELETE", "/api/accounts/" + std::to_string(streams[i].back().AccountID), admin_token);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const store::Job deleted = AwaitJob(base::json::Unmarshal<JobIDResponse>(w.Body()).value().JobID);
    EXPECT_EQ(deleted.State, store::kJobStateDone) << deleted.Result;
    EXPECT_EQ(::getpwnam(remove_users.Names[i].c_str()), nullptr);
    EXPECT_FALSE(fs::exists(base::Format("/home/u%d", uid + i)));
  }
}

// An archive uploaded as a new account, and one fetched from a URL, whose database dump asks the
// client for a root-only file and for the editor: the accounts are made, their restores fail
// on the database, and neither the file nor a command reaches anyone.
TEST_F(DomainsE2ETest, AHostileDumpImportedAsANewAccountGetsNothing) {
  if (servers_->MariaDB == nullptr) GTEST_SKIP() << "MariaDB is not installed";
  const int tag = ::getpid() % 10000;
  const std::string admin_token =
      SessionFor(MakeAccount("vthosadm" + std::to_string(tag), types::kRoleAdmin).ID);
  types::Limits limits;
  limits.CPUQuotaPercent = 100;
  limits.MemoryMaxBytes = int64_t{256} << 20;
  limits.TasksMax = 100;
  auto package = Packages().CreatePackage(ctx_, "hostile", std::nullopt, limits);
  ASSERT_TRUE(package) << package.error().Message();
  const auto free_uid = [](uint32_t uid) {
    return ::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr &&
           !fs::exists("/home/u" + std::to_string(uid));
  };
  uint32_t uid = host_account_->uid() + 300;
  while (!free_uid(uid) || !free_uid(uid + 1)) ++uid;
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(uid - 1)));
  struct RemoveUsers {
    std::vector<std::string> Names;
    ~RemoveUsers() {
      base::ExecRunner runner;
      for (const std::string& name : Names) {
        if (::getpwnam(name.c_str()) != nullptr)
          (void)runner.Run(base::Context(), {.Argv = {"userdel", "-f", name}});
      }
    }
  } const remove_users{{"vthos" + std::to_string(tag), "vthosurl" + std::to_string(tag)}};

  const std::string secret = "/root/vestrion-import-secret";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root-only-secret\n", {.Mode = 0600}));
  const std::string mark = base::Format("/dev/shm/vestrion-import-mark-%d", ::getpid());
  ASSERT_EQ(::setenv("EDITOR", ("touch " + mark + " #").c_str(), 1), 0);
  const uint32_t old_uid = 4242;
  std::string archive;
  {
    archive::Manifest m{.SchemaVersion = "1"};
    m.Account = {.ID = 1, .Username = "shop", .UID = old_uid, .GID = old_uid, .HomeDir = "/home/u4242"};
    m.DBs.push_back({.Engine = "mariadb", .Name = "u4242_shop", .DumpFile = "mariadb/u4242_shop.sql"});
    archive::StringSink sink;
    auto w = archive::Writer::New(sink);
    ASSERT_TRUE(w) << w.error().Message();
    (*w)->SetManifest(&m);
    ASSERT_TRUE((*w)->WriteFile(m.DBs[0].DumpFile, 0640,
                                "CREATE TABLE loot (l TEXT);\nLOAD DATA LOCAL INFILE '" + secret +
                                    "' INTO TABLE loot;\n\\e\n" + std::string(100, '\n') + ":!touch " + mark +
                                    "\n:wq\n"));
    ASSERT_TRUE((*w)->Close());
    archive = std::move(sink.Data);
  }

  using api::archives::testing::FormField;
  if (!handler_) handler_ = api::Handler(*deps_);
  httpserver::TestRequestOptions opts{.Body = api::archives::testing::Multipart(
                                          std::vector<FormField>{{"archive", archive, "shop.vra"},
                                                                 {"username", remove_users.Names[0]},
                                                                 {"password", "import-pass-4711"},
                                                                 {"package_id", std::to_string(*package)},
                                                                 {"components", R"({"databases":true})"}})};
  opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + admin_token);
  opts.Header.Set("Content-Type",
                  "multipart/form-data; boundary=" + std::string(api::archives::testing::kBoundary));
  httpserver::ResponseRecorder uploaded;
  auto upload = httpserver::NewTestRequest("POST", "/api/archives/import-as-new", std::move(opts));
  handler_(uploaded, upload);

  httpserver::LoopbackServer server;
  ASSERT_TRUE(
      server.Start([&](httpserver::ResponseWriter& rw, httpserver::Request&) { (void)rw.Write(archive); }));
  const std::string addr = server.Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  deps_->ArchiveFetchResolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113.10"};
  };
  deps_->ArchiveFetchDial = [port](const std::string&, int) {
    return std::pair{std::string("127.0.0.1"), port};
  };
  handler_ = nullptr;
  const auto fetched =
      Do("POST", "/api/archives/import-from-url", admin_token,
         base::Format(R"({"url":"http://archives.test:%d/shop.vra","username":%q,)"
                      R"("password":"import-pass-4711","package_id":%d,"components":{"databases":true}})",
                      port, remove_users.Names[1], *package));
  const std::vector<api::archives::ImportEvent> streams[2] = {StreamOf(uploaded), StreamOf(fetched)};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& name = remove_users.Names[i];
    ASSERT_FALSE(streams[i].empty()) << name;
    const api::archives::ImportEvent& done = streams[i].back();
    ASSERT_EQ(done.Phase, "done") << name << ": " << done.ErrorCode << " " << done.Message;
    for (const int64_t job : done.JobIDs) {
      const store::Job ended = AwaitJob(job);
      if (ended.Kind != jobs::kKindArchiveRestore) continue;
      EXPECT_EQ(ended.State, store::kJobStateFailed) << name << ": " << ended.Result;
      EXPECT_EQ(ended.Result.find("root-only-secret"), std::string::npos) << ended.Result;
    }
    const auto acc = accounts().GetAccount(ctx_, done.AccountID);
    ASSERT_TRUE(acc) << name;
    EXPECT_EQ(
        mariadbtest::Client(servers_->MariaDB->Socket(), "root", "")
            .Query(base::Format(
                "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'u%d_shop'", acc->UID)),
        "0")
        << name;
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << name << ": a command ran";
    auto w = Do("DELETE", "/api/accounts/" + std::to_string(done.AccountID), admin_token);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    EXPECT_EQ(AwaitJob(base::json::Unmarshal<JobIDResponse>(w.Body()).value().JobID).State,
              store::kJobStateDone);
    (void)servers_->MariaDB->Admin({base::Format("DROP DATABASE IF EXISTS u%d_shop", acc->UID)});
  }
  ::unsetenv("EDITOR");
  (void)::unlink(secret.c_str());
  (void)::unlink(mark.c_str());
}

// A lost panel rebuilt on the same host. Panel A keeps two accounts (a site, a database with a
// table, a mailbox with a message) and its scheduler backs their files, databases and mail up
// to a local restic repository on the backup lane, each retention pass taking a snapshot of
// the panel's own state; the accounts then leave the host. Panel B, fresh, with its own store
// and key, finds the destination, dry-runs (and may still recover), recovers, starts again on
// the restored database, and its restore jobs bring the users, homes, sites and databases back.
TEST_F(DomainsE2ETest, RecoveredPanelBringsTheAccountsBack) {
  if (::access("/usr/bin/restic", X_OK) != 0) GTEST_SKIP() << "restic is not installed";
  if (servers_->MariaDB == nullptr) GTEST_SKIP() << "MariaDB is not installed";
  types::Limits limits;
  limits.CPUQuotaPercent = 100;
  limits.MemoryMaxBytes = int64_t{256} << 20;
  limits.TasksMax = 100;
  limits.DiskQuotaBytes = int64_t{1} << 30;
  limits.InodeQuota = 50000;
  auto package = Packages().CreatePackage(ctx_, "recovery", std::nullopt, limits);
  ASSERT_TRUE(package) << package.error().Message();
  const int tag = ::getpid() % 10000;
  const types::Account admin = MakeAccount("vtdradm" + std::to_string(tag), types::kRoleAdmin);
  const std::string admin_token = SessionFor(admin.ID);
  uint32_t uid = host_account_->uid() + 200;
  const auto taken = [](uint32_t u) {
    return ::getpwuid(u) != nullptr || ::getgrgid(u) != nullptr || fs::exists("/home/u" + std::to_string(u));
  };
  while (taken(uid) || taken(uid + 1)) ++uid;
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(uid - 1)));

  // One account of the host as panel A made it: its uid, site, database and mail.
  struct Kept {
    std::string Name;
    uint32_t UID = 0;
    int64_t ID = 0;
    types::Domain Site;
    std::string Home() const { return "/home/u" + std::to_string(UID); }
    std::string Message() const {
      return base::Format("%s/Maildir/%s/info/new/1767225600.kept", Home(), Site.Name);
    }
    std::string Database() const { return base::Format("u%d_shop", UID); }
    std::string DBPassword;  // of the account's own database user, as its sites have it
  };
  std::vector<Kept> kept;
  struct RemoveUsers {
    std::vector<std::string> Names;
    ~RemoveUsers() {  // only when the test stopped before its own clean-up
      base::ExecRunner runner;
      for (const std::string& n : Names) {
        if (::getpwnam(n.c_str()) != nullptr)
          (void)runner.Run(base::Context(), {.Argv = {"userdel", "-rf", n}});
      }
    }
  } remove_users;
  for (const std::string suffix : {"a", "b"}) {
    Kept k{.Name = base::Format("vtdr%d%s", tag, suffix)};
    ASSERT_EQ(::getpwnam(k.Name.c_str()), nullptr) << k.Name << " exists already";
    remove_users.Names.push_back(k.Name);
    auto w =
        Do("POST", "/api/accounts", admin_token,
           base::Format(R"({"username":%q,"package_id":%d,"password":"recovery-pass-1"})", k.Name, *package));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto created = base::json::Unmarshal<accounts::CreateAccountResponse>(w.Body()).value();
    ASSERT_EQ(WaitJob(created.JobID).State, store::kJobStateDone);
    k.ID = created.Account.ID;
    k.UID = created.Account.UID;
    const std::string token = SessionFor(k.ID);
    w = Do("POST", "/api/domains", token,
           base::Format(R"({"name":%q,"type":"addon","account_id":%d,"php_version":%q})",
                        base::Format("kept-u%d.example", k.UID), k.ID, kPHP));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto dom = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value();
    ASSERT_EQ(WaitJob(dom.JobID).State, store::kJobStateDone);
    k.Site = dom.Domain;
    const std::string page = k.Site.DocRoot + "/index.php";
    ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'kept by ', posix_getuid(), \"\\n\";\n"));
    ASSERT_EQ(::chown(page.c_str(), k.UID, k.UID), 0);
    w = Do("POST", base::Format("/api/accounts/%d/dbuser", k.ID), token);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto db_user = base::json::Unmarshal<databases::CreateDBUserResponse>(w.Body()).value();
    ASSERT_EQ(WaitJob(db_user.JobID).State, store::kJobStateDone);
    k.DBPassword = db_user.Password;
    w = Do("POST", "/api/databases", token, base::Format(R"({"account_id":%d,"short_name":"shop"})", k.ID));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    ASSERT_EQ(WaitJob(base::json::Unmarshal<databases::CreateDatabaseResponse>(w.Body())->JobID).State,
              store::kJobStateDone);
    mariadbtest::Client root(servers_->MariaDB->Socket(), "root", "");
    ASSERT_EQ(root.Query(base::Format("CREATE TABLE %s.orders (id INT PRIMARY KEY, item VARCHAR(40))",
                                      k.Database())),
              "");
    ASSERT_EQ(
        root.Query(base::Format("INSERT INTO %s.orders VALUES (1, 'kept by %s')", k.Database(), k.Name)), "");
    w = Do("POST", "/api/mail/domains", token,
           base::Format(R"({"account_id":%d,"domain":%q})", k.ID, k.Site.Name));
    ASSERT_EQ(w.Code(), 201) << w.Body();
    w = Do("POST", "/api/mailboxes", token,
           base::Format(R"({"account_id":%d,"domain":%q,"local_part":"info","password":"mail-pass-4711"})",
                        k.ID, k.Site.Name));
    ASSERT_EQ(w.Code(), 201) << w.Body();
    ASSERT_TRUE(base::WriteFileAtomic(k.Message(), "Subject: kept\n\nkept mail\n"));
    ASSERT_EQ(::chown(k.Message().c_str(), k.UID, k.UID), 0);
    kept.push_back(std::move(k));
  }
  const auto serves = [](const Kept& k) {
    const std::string body = base::Format("kept by %d\n", k.UID);
    const auto ok = [body](const std::string& r) {
      return r.starts_with("HTTP/1.1 200") && r.ends_with(body);
    };
    return ok(Page(k.Site.Name, ok));
  };
  for (const Kept& k : kept) ASSERT_TRUE(serves(k)) << k.Site.Name;

  // Panel A's destination and its three manual jobs, run through the scheduler and the lane.
  const std::string repo = sockets_.Join("repo");
  const std::string repo_password = "repo-pass-" + std::to_string(tag);
  agentclient::Client& agent = agent_.Client();
  ASSERT_TRUE(agent.ResticInit(ctx_, {.Repo = {.URL = repo, .Password = repo_password}}));
  const std::map<std::string, std::string> creds = {{"repo_password", repo_password}};
  auto sealed = backup_key_.Encrypt(*base::json::Marshal(creds));
  ASSERT_TRUE(sealed);
  store::BackupDestination dest{.Name = "local",
                                .Kind = "local",
                                .RepoURL = repo,
                                .EncCredentials = {sealed->begin(), sealed->end()},
                                .MetaEnabled = true};
  ASSERT_TRUE(repos_->Backups.InsertBackupDestination(ctx_, dest));
  const std::string state_a = sockets_.Join("panel-a");
  const std::string meta_stage = state_a + "/backup-stage/panel-meta";
  ASSERT_TRUE(base::MkdirAll(state_a + "/ssl/kept", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(state_a + "/ssl/kept/fullchain.pem", "KEPT PEM", {.Mode = 0600}));
  backupsched::KeyDecryptor decryptor(backup_key_);
  backupsched::Scheduler sched({.Backups = repos_->Backups,
                                .Accounts = accounts(),
                                .Work = work(),
                                .DecryptDest = &decryptor,
                                .Log = base::Logger::Discard(),
                                .Agents = {&agent},
                                .StageMeta =
                                    [&](const base::Context& c, std::vector<std::string>& passed_over) {
                                      return panelmeta::StageMetaAt(c, store().DB(), state_a, meta_stage,
                                                                    &passed_over);
                                    },
                                .CleanupMeta = [&] { return panelmeta::CleanupMetaStage(meta_stage); }});
  {
    jobs::Worker lane(jobs(),
                      jobs::PanelKinds({.Agent = agent, .Backup = &sched, .Log = base::Logger::Discard()}),
                      base::Logger::Discard(),
                      jobs::Config{.IdleInterval = std::chrono::milliseconds(100),
                                   .Concurrency = 1,
                                   .Lane = std::string(jobs::kBackupLane)});
    lane.SetBackupRunner(&sched);
    std::optional<RunningWorker> running(std::in_place, lane);
    const std::string include = base::Format(R"({"include":[%d,%d]})", kept[0].ID, kept[1].ID);
    for (const std::string component : {"files", "databases", "mail"}) {
      store::BackupJob job{.Name = "nightly-" + component,
                           .DestinationID = dest.ID,
                           .Component = component,
                           .ScheduleKind = "manual",
                           .KeepLast = 3,
                           .AccountFilter = include,
                           .Enabled = true};
      ASSERT_TRUE(repos_->Backups.InsertBackupJob(ctx_, job));
      ASSERT_TRUE(sched.Trigger(ctx_, job.ID));
    }
    const std::vector<std::string> lane_kinds = {std::string(jobs::kKindResticBackup),
                                                 std::string(jobs::kKindResticForget)};
    const auto lane_jobs = [&] {
      return jobs().ListJobs(ctx_, lane_kinds, std::nullopt, 100).value_or(std::vector<store::Job>{});
    };
    // Six items, then one retention pass per job, each with its panel snapshot.
    const bool settled = apitest::Eventually(
        [&] {
          const auto all = lane_jobs();
          return all.size() == 9 && std::all_of(all.begin(), all.end(), [](const store::Job& j) {
                   return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
                 });
        },
        std::chrono::seconds(90));
    running.reset();
    ASSERT_TRUE(settled) << JobStates();
    for (const store::Job& j : lane_jobs())
      EXPECT_EQ(j.State, store::kJobStateDone) << j.Kind << ": " << j.Result;
  }
  ASSERT_TRUE(repos_->Backups.GetBackupDestination(ctx_, dest.ID)->LastMetaAt.Valid) << "no panel snapshot";
  // The stage stays, as the agent made it for the panel's user, but holds nothing of the panel.
  EXPECT_TRUE(!fs::exists(meta_stage) || fs::is_empty(meta_stage))
      << "the panel's stage is emptied after its snapshot";

  // The accounts leave the host.
  for (const Kept& k : kept) {
    auto w = Do("DELETE", "/api/accounts/" + std::to_string(k.ID), admin_token);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    ASSERT_EQ(WaitJob(base::json::Unmarshal<JobIDResponse>(w.Body())->JobID).State, store::kJobStateDone);
  }
  const auto databases_of = [&](const Kept& k) {
    return mariadbtest::Client(servers_->MariaDB->Socket(), "root", "")
        .Query(base::Format("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '%s'",
                            k.Database()));
  };
  for (const Kept& k : kept) {
    ASSERT_EQ(::getpwnam(k.Name.c_str()), nullptr);
    ASSERT_FALSE(fs::exists(k.Home()));
    ASSERT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + k.Site.Name + ".conf"));
    ASSERT_EQ(databases_of(k), "0");
    ASSERT_NE(mariadbtest::Client(servers_->MariaDB->Socket(), base::Format("u%d", k.UID), k.DBPassword)
                  .Query("SELECT 1"),
              "1")
        << "the account's database user went with it";
    ASSERT_FALSE(ZoneAnswers(k.Site.Name)) << k.Site.Name;
  }

  // Panel B: a store and operator of its own, which the destination is named to through the
  // recovery routes. The operator kept panel A's backup key and put it in place on B: the key
  // is in no backup, and the passwords A kept sealed open only with it.
  const std::string state_b = sockets_.Join("panel-b");
  ASSERT_TRUE(base::MkdirAll(state_b, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      state_b + "/backup.key",
      base::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(backup_key_.Key.data()), backup_key_.Key.size())) +
          "\n",
      {.Mode = 0600}));
  auto key_b = backupkey::Load(state_b + "/backup.key");
  ASSERT_TRUE(key_b) << key_b.error().Message();
  const std::string db_b = state_b + "/panel.db";
  std::promise<void> exited;
  int64_t run_id = 0;
  {
    auto live_b = store::Store::Open(ctx_, db_b);
    ASSERT_TRUE(live_b) << live_b.error().Message();
    store::Repos live_repos(**live_b);
    auth::Service auth_b(
        {.Accounts = live_repos.Accounts, .Sessions = live_repos.Sessions, .Hierarchy = live_repos.Hierarchy},
        auth::Config{}, base::Logger(), clock_);
    auto package_b = live_repos.Packages.CreatePackage(ctx_, "basic", std::nullopt, types::Limits{});
    ASSERT_TRUE(package_b);
    auto operator_b = live_repos.Accounts.CreateAccount(
        ctx_, store::NewAccount{.Username = "vtdrops" + std::to_string(tag),
                                .Role = types::kRoleAdmin,
                                .PackageID = *package_b,
                                .Email = "ops@b.test",
                                .PasswordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$a2V5a2V5a2V5"});
    ASSERT_TRUE(operator_b);
    ASSERT_TRUE(live_repos.Accounts.SetAccountState(ctx_, operator_b->ID, types::kAccountStateActive));
    auto token = auth::NewSessionToken();
    ASSERT_TRUE(token);
    const base::Time now = base::Time::Now();
    ASSERT_TRUE(
        live_repos.Sessions.CreateSession(ctx_, store::Session{.ID = auth::SessionIDFromToken(*token),
                                                               .AccountID = operator_b->ID,
                                                               .CreatedAt = now,
                                                               .LastSeenAt = now,
                                                               .ExpiresAt = now.Add(std::chrono::hours(1))}));
    api::Deps deps_b{.Store = **live_b, .Repos = live_repos, .Auth = auth_b};
    deps_b.Agent = &agent;
    deps_b.BackupKey = &*key_b;
    deps_b.PanelDBPath = db_b;
    deps_b.DRStageDir = state_b + "/dr-stage";
    deps_b.DRMetaStageDir = meta_stage;
    deps_b.ProcessExit = [&exited] { exited.set_value(); };
    httpserver::Handler panel_b = api::Handler(deps_b);
    const auto at_b = [&](const std::string& method, const std::string& target, std::string body = "") {
      auto r = httpserver::NewTestRequest(method, target, WithCookie(*token, std::move(body)));
      httpserver::ResponseRecorder w;
      panel_b(w, r);
      return w;
    };
    const auto eligible = [&] {
      const auto w = at_b("GET", "/api/dr/eligibility");
      EXPECT_EQ(w.Code(), 200) << w.Body();
      return base::json::Unmarshal<api::dr::DREligibility>(w.Body())
          .value_or(api::dr::DREligibility{})
          .Eligible;
    };
    const std::string named = base::Format(
        R"("kind":"local","repo_url":%q,"credentials":{"repo_password":%q})", repo, repo_password);
    ASSERT_TRUE(eligible());
    auto w = at_b("POST", "/api/dr/probe", "{" + named + "}");
    ASSERT_EQ(w.Code(), 200) << w.Body();
    const auto probe = base::json::Unmarshal<api::dr::DRProbe>(w.Body()).value();
    EXPECT_EQ(probe.PanelMetaSnapshots.size(), 3U) << "one panel snapshot per retention pass";
    EXPECT_EQ(probe.AccountsInRepo, 2);
    EXPECT_EQ(probe.ComponentsPresent, (std::vector<std::string>{"databases", "files", "mail"}));

    w = at_b("POST", "/api/dr/start", "{" + named + R"(,"dry_run":true})");
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto tried = base::json::Unmarshal<api::dr::DRStarted>(w.Body()).value();
    EXPECT_EQ(store::DRRepo((*live_b)->DB()).GetDRRun(ctx_, tried.DRRunID)->State, store::kDRRunSucceeded);
    EXPECT_TRUE(eligible()) << "a dry run does not use up the recovery";
    EXPECT_FALSE(fs::exists(state_b + "/ssl"));

    w = at_b("POST", "/api/dr/start", "{" + named + R"(,"confirm_replace_db":true})");
    ASSERT_EQ(w.Code(), 202) << w.Body();
    run_id = base::json::Unmarshal<api::dr::DRStarted>(w.Body())->DRRunID;
    ASSERT_EQ(exited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(base::ReadFile(state_b + "/ssl/kept/fullchain.pem").value_or(""), "KEPT PEM");

  // The restart: the restored database, its worker, and the resume.
  auto restarted = store::Store::Open(ctx_, db_b);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  store::Repos repos_b(**restarted);
  jobs::Worker worker_b(repos_b.Jobs,
                        jobs::PanelKinds({.Agent = agent,
                                          .Log = base::Logger::Discard(),
                                          .Accounts = &repos_b.Accounts,
                                          .Domains = &repos_b.Domains,
                                          .DNS = &repos_b.DNS,
                                          .Mail = &repos_b.Mail,
                                          .Databases = &repos_b.Databases,
                                          .Archives = &repos_b.Backups,
                                          .BuildStageRoot = BuildStage(),
                                          .RestoreStageRoot = RestoreStage(),
                                          .BackupKey = &*key_b,
                                          .DR = &repos_b.DR,
                                          .Packages = &repos_b.Packages}),
                        base::Logger::Discard(),
                        jobs::Config{.IdleInterval = std::chrono::milliseconds(100)});
  ASSERT_TRUE(vestrion::dr::MaybeResume(ctx_, (*restarted)->DB(), &worker_b));
  const RunningWorker running_b(worker_b);
  const auto b_jobs_end = [&](std::span<const std::string> kinds) {
    apitest::Eventually(
        [&] {
          const auto all =
              repos_b.Jobs.ListJobs(ctx_, kinds, std::nullopt, 100).value_or(std::vector<store::Job>{});
          return std::all_of(all.begin(), all.end(), [](const store::Job& j) {
            return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
          });
        },
        std::chrono::seconds(90));
    return repos_b.Jobs.ListJobs(ctx_, kinds, std::nullopt, 100).value_or(std::vector<store::Job>{});
  };
  const std::vector<std::string> restore_kinds = {std::string(jobs::kKindDRRestoreAccount)};
  const auto restores = b_jobs_end(restore_kinds);
  ASSERT_FALSE(restores.empty());
  for (const store::Job& j : restores) EXPECT_EQ(j.State, store::kJobStateDone) << j.Result;
  for (const Kept& k : kept) {
    const struct passwd* pw = ::getpwnam(k.Name.c_str());
    ASSERT_NE(pw, nullptr) << k.Name << " is back";
    EXPECT_EQ(pw->pw_uid, k.UID);
    struct stat st {};
    ASSERT_EQ(::stat((k.Site.DocRoot + "/index.php").c_str(), &st), 0) << k.Site.DocRoot;
    EXPECT_EQ(st.st_uid, k.UID) << "the page is the account's again";
    EXPECT_EQ(base::ReadFile(k.Message()).value_or(""), "Subject: kept\n\nkept mail\n");
    EXPECT_TRUE(fs::exists("/etc/nginx/sites-enabled/" + k.Site.Name + ".conf")) << k.Site.Name;
    EXPECT_TRUE(serves(k)) << k.Site.Name;
    EXPECT_EQ(mariadbtest::Client(servers_->MariaDB->Socket(), "root", "")
                  .Query(base::Format("SELECT item FROM %s.orders WHERE id = 1", k.Database())),
              "kept by " + k.Name);
    // The site's own database user logs in with the password it had and reads its data.
    EXPECT_EQ(mariadbtest::Client(servers_->MariaDB->Socket(), base::Format("u%d", k.UID), k.DBPassword)
                  .Query(base::Format("SELECT item FROM %s.orders WHERE id = 1", k.Database())),
              "kept by " + k.Name);
    EXPECT_TRUE(apitest::Eventually([&] { return ZoneAnswers(k.Site.Name); })) << k.Site.Name << "'s zone";
  }
  for (const std::string& name : {admin.Username, "vtdrops" + std::to_string(tag)})
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << "no host user for the administrator " << name;
  const auto rows = store::DRRepo((*restarted)->DB()).ListDRRunAccounts(ctx_, run_id);
  ASSERT_TRUE(rows) << rows.error().Message();
  for (const auto& row : *rows) {
    EXPECT_EQ(row.State, store::kDRAccountSucceeded) << row.Username << ": " << row.Error;
    EXPECT_EQ(row.Error, "") << row.Username << ": everything made again, no warning";
  }

  // Clean-up through panel B, as its operator would delete them.
  for (const Kept& k : kept) {
    ASSERT_TRUE(repos_b.Work.InTx(ctx_, [&](store::sqlite::Conn& conn) -> base::Result<void> {
      auto id =
          jobs::Enqueue<jobs::AccountDelete>(conn, rpc::DeleteAccountReq{.UID = k.UID, .Purge = true}, k.ID);
      if (!id) return id.error();
      return {};
    }));
  }
  worker_b.Wake();
  const std::vector<std::string> delete_kinds = {std::string(jobs::kKindAccountDelete)};
  for (const store::Job& j : b_jobs_end(delete_kinds)) EXPECT_EQ(j.State, store::kJobStateDone) << j.Result;
  for (const Kept& k : kept) {
    EXPECT_EQ(::getpwnam(k.Name.c_str()), nullptr) << k.Name;
    EXPECT_FALSE(fs::exists(k.Home())) << k.Home();
    EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + k.Site.Name + ".conf")) << k.Site.Name;
    EXPECT_EQ(databases_of(k), "0") << k.Database();
  }
}

// The SOA record of a domain's zone names what the DNS settings give, not the DNS server's
// placeholder, from the zone's creation on; a change of the settings reaches it with a serial
// that counts up, so that secondaries take it.
TEST_F(DomainsE2ETest, ZonesCarryTheSOAOfTheDNSSettings) {
  const std::string name = base::Format("soa-u%d.example", account_.UID);
  const auto soa = [&]() -> std::vector<std::string> {
    auto got = agent::pdnstest::Query(servers_->PowerDNS->DNSPort(), name, "SOA");
    if (!got || got->size() != 1) return {};
    std::vector<std::string> fields;
    for (std::string_view f : base::Fields(got->front().Content)) fields.emplace_back(f);
    return fields;
  };
  auto w = Do("POST", "/api/domains", token_,
              base::Format(R"({"name":%q,"type":"primary","account_id":%d,"php_version":%q})", name,
                           account_.ID, kPHP));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto created = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value();
  ASSERT_TRUE(JobsEnd());
  const std::vector<std::string> first = soa();
  ASSERT_EQ(first.size(), 7U);
  EXPECT_EQ(first[0], "ns1.host.test.");
  EXPECT_EQ(first[1], "hostmaster.host.test.");

  const types::Account admin = MakeAccount(base::Format("soaadm%d", account_.UID), types::kRoleAdmin);
  w = Do("PUT", "/api/settings/dns", SessionFor(admin.ID),
         R"({"server_ip":"192.0.2.10","nameservers":["ns7.other.test","ns8.other.test"],)"
         R"("soa_email":"dns.team@other.test"})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  ASSERT_TRUE(JobsEnd());
  std::vector<std::string> changed;
  EXPECT_TRUE(apitest::Eventually([&] {
    changed = soa();
    return changed.size() == 7 && changed[0] == "ns7.other.test.";
  })) << base::Join(changed, " ");
  ASSERT_EQ(changed.size(), 7U);
  EXPECT_EQ(changed[1], "dns\\.team.other.test.");
  EXPECT_GT(std::stoll(changed[2]), std::stoll(first[2]));

  ASSERT_EQ(Do("DELETE", "/api/domains/" + std::to_string(created.Domain.ID), token_).Code(), 202);
  ASSERT_TRUE(JobsEnd());
}

// A domain whose setup failed on the host has nothing there: its deletion succeeds and takes
// the row; set up again, it serves. The routes refuse a version the host lacks, by the host's
// own word.
TEST_F(DomainsE2ETest, AFailedDomainIsDeletedOrSetUpAgain) {
  auto w = Do("GET", "/api/domains/php-versions", token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto offered = base::json::Unmarshal<PHPVersionsResponse>(w.Body()).value();
  EXPECT_TRUE(offered.FromHost);
  EXPECT_NE(std::ranges::find(offered.Versions, std::string(kPHP)), offered.Versions.end());
  for (const std::string_view v : types::SupportedPHPVersions()) {
    if (std::ranges::find(offered.Versions, std::string(v)) != offered.Versions.end()) continue;
    w = Do("POST", "/api/domains", token_,
           base::Format(R"({"name":"missing-u%d.example","type":"addon","account_id":%d,"php_version":%q})",
                        account_.UID, account_.ID, v));
    EXPECT_EQ(w.Code(), 400) << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Code, "php_version_not_installed") << v;
    break;
  }

  // A setup that fails on the host before it writes anything: its job names a document root
  // outside the home, which the agent refuses.
  const auto failed_domain = [&](const std::string& name) {
    const std::string doc_root = base::Format("/home/u%d/%s", account_.UID, name);
    const rpc::CreateDomainConfigReq req{.Domain = name,
                                         .UID = account_.UID,
                                         .Username = account_.Username,
                                         .DocumentRoot = "/srv/outside-the-home",
                                         .PHPVersion = kPHP};
    auto queued =
        work().InTx(ctx_, [&](store::sqlite::Conn& conn) -> base::Result<std::pair<int64_t, int64_t>> {
          auto row = store::InsertDomain(conn, store::NewDomain{.AccountID = account_.ID,
                                                                .Name = name,
                                                                .Type = types::kDomainTypeAddon,
                                                                .DocRoot = doc_root,
                                                                .PHPVersion = kPHP});
          if (!row) return row.error();
          auto job =
              jobs::Enqueue<jobs::DomainCreate>(conn, {.DomainID = row->ID, .Req = req}, account_.ID, name);
          if (!job) return job.error();
          return std::pair{row->ID, *job};
        });
    EXPECT_TRUE(queued) << queued.error().Message();
    worker_->Wake();
    EXPECT_EQ(WaitJob(queued->second).State, store::kJobStateFailed);
    EXPECT_EQ(domains().GetDomain(ctx_, queued->first)->State, types::kDomainStateFailed);
    return *queued;
  };

  const std::string gone = base::Format("gone-u%d.example", account_.UID);
  const auto [gone_id, gone_job] = failed_domain(gone);
  w = Do("DELETE", "/api/domains/" + std::to_string(gone_id), token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const store::Job deleted = WaitJob(base::json::Unmarshal<DeleteDomainResponse>(w.Body()).value().JobID);
  EXPECT_EQ(deleted.State, store::kJobStateDone) << deleted.Result;
  EXPECT_FALSE(domains().GetDomain(ctx_, gone_id)) << "the row goes with nothing on the host to remove";

  const std::string again = base::Format("again-u%d.example", account_.UID);
  const auto [again_id, again_job] = failed_domain(again);
  w = Do("GET", "/api/domains/" + std::to_string(again_id), token_);
  const auto seen = base::json::Unmarshal<types::Domain>(w.Body()).value();
  ASSERT_TRUE(seen.LastJob);
  EXPECT_EQ(seen.LastJob->ID, again_job);
  EXPECT_EQ(seen.LastJob->State, "failed");
  EXPECT_EQ(seen.LastJob->ErrorCode, "agent_failed");

  w = Do("POST", "/api/domains/" + std::to_string(again_id) + "/retry", token_, "{}");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const store::Job retried = WaitJob(base::json::Unmarshal<CreateDomainResponse>(w.Body()).value().JobID);
  EXPECT_EQ(retried.State, store::kJobStateDone) << retried.Result;
  const types::Domain active = domains().GetDomain(ctx_, again_id).value();
  EXPECT_EQ(active.State, types::kDomainStateActive);
  const std::string page = active.DocRoot + "/index.php";
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'set up again', \"\\n\";\n"));
  ASSERT_EQ(::chown(page.c_str(), account_.UID, account_.UID), 0);
  const auto serves = [](const std::string& r) {
    return r.starts_with("HTTP/1.1 200") && r.ends_with("set up again\n");
  };
  const std::string got = Page(again, serves);
  EXPECT_TRUE(serves(got)) << got;

  ASSERT_EQ(Do("DELETE", "/api/domains/" + std::to_string(again_id), token_).Code(), 202);
  ASSERT_TRUE(
      apitest::Eventually([&] { return !domains().GetDomain(ctx_, again_id); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vestrion::api::domains
