// End to end, as root: the web group as the agent serves it (the method table that the main
// routine builds for the main node, with the real runners) configures a domain of a
// throw-away account, real nginx, Apache and PHP-FPM serve its PHP page as that account in
// the web test sandbox, and the removal takes all of it away again. systemctl is the
// development stand-in, which reloads the PHP-FPM master that the test started.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/groups/web/servers.h"
#include "agent/host/hometree/hometree.h"
#include "agent/host/systemd/systemd.h"
#include "agent/main/groups.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModSecurityModule = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";

// The servers run once per test binary: the sandbox, and nginx, Apache and PHP-FPM in it.
struct Servers {
  std::unique_ptr<webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<webtest::Service>> Services;  // after the sandbox: stopped first
};

// Eventually waits a while (generous, for a loaded machine) for what a reload brings in
// asynchronously.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ServedWebGroupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl", "python3",
                                         "useradd", "groupadd", "userdel"});
        !why.empty()) {
      skip_ = why;
      return;
    }
    auto box = webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    servers_ = std::make_unique<Servers>(Servers{.Sandbox = std::move(*box), .Services = {}});
    broken_ = Start();
  }

  static void TearDownTestSuite() { servers_.reset(); }

  // Start sets up and starts the servers, and puts the stand-in systemctl first on the PATH
  // that the runners search; it gives what failed, or empty.
  static std::string Start() { return webtest::StartWebStack(servers_->Services, "8.2"); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    auto account = webtest::Account::Make(*servers_->Sandbox);
    ASSERT_TRUE(account) << account.error().Message();
    account_ = std::move(*account);
    groups_.Register(dispatcher_);
  }

  // Call sends one request through the method table as the RPC server does, and gives the
  // answer's result, or its error as a failure.
  template <typename Resp>
  base::Result<Resp> Call(const std::string& method, const std::string& params) {
    const rpc::Response resp = dispatcher_.Dispatch(ctx_, {.ID = 1, .Method = method, .Params = {params}});
    if (resp.Error) return base::New(resp.Error->Text());
    return base::json::Unmarshal<Resp>(resp.Result.Text);
  }

  // Page fetches the PHP page of host from nginx on port 80; as a reload may be under way,
  // it waits until ready accepts the response.
  static std::string Page(const std::string& host, const std::function<bool(const std::string&)>& ready) {
    auto got = webtest::AwaitHttp(ready, 80, host, "/index.php");
    return got ? *got : "ERR " + got.error().Message();
  }

  static inline std::unique_ptr<Servers> servers_;
  static inline std::string skip_;    // why the servers cannot run here
  static inline std::string broken_;  // what failed in starting them

  std::unique_ptr<webtest::Account> account_;
  const base::Context ctx_;
  // The main node's groups, built as the agent's main routine builds them.
  base::ExecRunner c_runner_{{"LC_ALL=C"}};
  base::ExecRunner plain_runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{c_runner_, systemctl_lock_};
  NodeGroups groups_{types::kNodeTypeMain, NodeDeps{.Logger = base::Logger::Discard(),
                                                    .Runner = c_runner_,
                                                    .PlainRunner = plain_runner_,
                                                    .Systemd = systemd_,
                                                    .CPUs = types::HostCPUs::FromAffinity(),
                                                    .FPMPlaceLibrary = VESTRION_FPM_PLACE_SO}};
  Dispatcher dispatcher_{std::nullopt};
};

TEST_F(ServedWebGroupTest, CreateServesPHPAsTheAccountAndRemoveTakesItAllAway) {
  const uint32_t uid = account_->uid();
  const std::string domain = base::Format("shop-%d.example", uid);
  const std::string root = account_->Home() + "/web/" + domain + "/public_html";
  const std::string params = base::Format(
      R"({"domain":%q,"aliases":["www.%s"],"uid":%d,"username":%q,"document_root":%q,)"
      R"("php_version":"8.2","has_ssl":false,"waf_disabled":%s})",
      domain, domain, uid, account_->name(), root, fs::exists(kModSecurityModule) ? "false" : "true");

  auto created = Call<rpc::CreateDomainConfigResp>("CreateDomainConfig", params);
  ASSERT_TRUE(created) << created.error().Message();
  const rpc::CreateDomainConfigResp want{
      .NginxConfig = "/etc/nginx/sites-enabled/" + domain + ".conf",
      .ApacheConfig = "/etc/apache2/sites-enabled/" + domain + ".conf",
      .PHPFPMPool = base::Format("/etc/php/8.2/fpm/accounts/u%d.conf", uid),
      .PHPFPMSocket = base::Format("/run/php/php8.2-fpm-u%d.sock", uid)};
  EXPECT_EQ(*created, want);
  for (const std::string& file : {want.NginxConfig, want.ApacheConfig, want.PHPFPMPool})
    EXPECT_TRUE(fs::exists(file)) << file;
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);

  // The account's own page: its uid can only come from a PHP worker running as the account.
  const std::string page = root + "/index.php";
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'served as ', posix_getuid(), \"\\n\";\n"));
  ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);
  const std::string body = base::Format("served as %d\n", uid);
  auto serves = [&body](const std::string& r) { return r.starts_with("HTTP/1.1 200") && r.ends_with(body); };
  for (const std::string& host : {domain, "www." + domain}) {
    const std::string got = Page(host, serves);
    EXPECT_TRUE(serves(got)) << host << "\n" << got;
  }
  EXPECT_TRUE(fs::exists(want.PHPFPMSocket));
  // nginx handed the requests to Apache rather than to PHP-FPM itself.
  auto backend_log =
      base::ReadFile(base::Format("/var/log/apache2/users/%s/%s-access.log", account_->name(), domain));
  ASSERT_TRUE(backend_log) << backend_log.error().Message();
  EXPECT_NE(backend_log->find("GET /index.php"), std::string::npos) << *backend_log;

  auto removed = Call<rpc::RemoveDomainConfigResp>(
      "RemoveDomainConfig", base::Format(R"({"domain":%q,"uid":%d,"php_version":"8.2"})", domain, uid));
  ASSERT_TRUE(removed) << removed.error().Message();
  for (const std::string& file : {want.NginxConfig, want.ApacheConfig, want.PHPFPMPool})
    EXPECT_FALSE(fs::exists(file)) << file;
  // The domain falls to the default server, which knows nothing of the account's page.
  const std::string after = Page(domain, [&body](const std::string& r) { return !r.ends_with(body); });
  EXPECT_FALSE(after.starts_with("ERR")) << after;
  EXPECT_EQ(after.find(body), std::string::npos) << after;
  EXPECT_TRUE(fs::exists(page)) << "the account's files stay";
  // The reloaded PHP-FPM master closes the pool's socket.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(want.PHPFPMSocket); })) << want.PHPFPMSocket;
}

// EarlierForm gives text with the lines that begin with one of drop taken out and each (from,
// to) line of swap replaced: a file as an earlier agent wrote it.
std::string EarlierForm(const std::string& text, const std::vector<std::string>& drop,
                        const std::vector<std::pair<std::string, std::string>>& swap) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (std::ranges::any_of(drop, [&](const std::string& d) { return line.starts_with(d); })) continue;
    for (const auto& [from, to] : swap) {
      if (line == from) line = to;
    }
    out += line + "\n";
  }
  return out;
}

// A host an earlier agent set up: the site's vhost served as Apache's own user, its pool's
// socket open to that user. A pool re-rendered alone (the account's retune) shuts that vhost
// out of PHP; the web group of the next agent, started as the agent starts it, brings the
// vhost to the current form and PHP answers again, with no re-application of the vhosts. A
// host where both are of the earlier form gets both upgraded, and a start with nothing of an
// earlier form left touches no file.
TEST_F(ServedWebGroupTest, AnAgentStartedOnAHostOfTheEarlierFormServesPHPAgain) {
  const uint32_t uid = account_->uid();
  const std::string user = account_->name();
  const std::string domain = base::Format("early-%d.example", uid);
  const std::string root = account_->Home() + "/web/" + domain + "/public_html";
  auto created = Call<rpc::CreateDomainConfigResp>(
      "CreateDomainConfig",
      base::Format(
          R"({"domain":%q,"uid":%d,"username":%q,"document_root":%q,"php_version":"8.2","waf_disabled":true})",
          domain, uid, user, root));
  ASSERT_TRUE(created) << created.error().Message();
  const std::string page = root + "/index.php";
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'served as ', posix_getuid(), \"\\n\";\n"));
  ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);
  const std::string body = base::Format("served as %d\n", uid);
  auto serves = [&body](const std::string& r) { return r.starts_with("HTTP/1.1 200") && r.ends_with(body); };
  auto shut_out = [](const std::string& r) { return r.starts_with("HTTP/1.1 503"); };
  ASSERT_TRUE(serves(Page(domain, serves)));

  const std::string vhost = *base::ReadFile(created->ApacheConfig);
  const std::string pool = *base::ReadFile(created->PHPFPMPool);
  const std::string old_vhost = EarlierForm(vhost, {"    AssignUserID ", "    VestrionTenant "}, {});
  const std::string old_pool = EarlierForm(pool, {},
                                           {{"listen.owner = " + user, "listen.owner = www-data"},
                                            {"listen.group = " + user, "listen.group = www-data"},
                                            {"listen.mode = 0600", "listen.mode = 0660"}});
  base::ExecRunner runner({"LC_ALL=C"});
  apache::Manager apache(runner, apache::HostServer({}));
  const auto run = [&](const std::vector<std::string>& argv) {
    auto done = runner.Run(ctx_, {.Argv = argv});
    ASSERT_TRUE(done && done->Success())
        << argv[1] << ": " << (done ? done->Combined : done.error().Message());
  };
  // The earlier form in place and read by both servers, as an earlier agent left the host: the
  // vhost served as Apache's own user, the pool on the version's distribution master (pool.d).
  const std::string shared_pool = base::Format("/etc/php/8.2/fpm/pool.d/u%d.conf", uid);
  const auto put_earlier_form = [&] {
    ASSERT_TRUE(base::WriteFileAtomic(created->ApacheConfig, old_vhost));
    ASSERT_TRUE(apache.Reload(ctx_));
    // The accounts' master lets the socket go; it has no other pool to serve.
    run({"systemctl", "disable", "--now", phpfpm::MasterUnitName("8.2")});
    ASSERT_EQ(::unlink(created->PHPFPMPool.c_str()), 0);
    ASSERT_TRUE(base::WriteFileAtomic(shared_pool, old_pool));
    run({"systemctl", "reload-or-restart", "php8.2-fpm.service"});
  };
  const auto start_agent = [&] {
    const std::unique_ptr<web::Stack> web = web::NewGroup(NodeDeps{.Logger = base::Logger::Discard(),
                                                                   .Runner = c_runner_,
                                                                   .PlainRunner = plain_runner_,
                                                                   .Systemd = systemd_,
                                                                   .CPUs = types::HostCPUs::FromAffinity(),
                                                                   .FPMPlaceLibrary = VESTRION_FPM_PLACE_SO});
    web->Start(ctx_);
  };
  const auto retune = [&] {
    auto r = Call<rpc::RetuneFPMPoolsResp>("RetuneFPMPools",
                                           base::Format(R"({"uid":%d,"username":%q})", uid, user));
    ASSERT_TRUE(r) << r.error().Message();
  };

  put_earlier_form();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(serves(Page(domain, serves))) << "the earlier form serves";
  retune();
  ASSERT_FALSE(HasFatalFailure());
  const std::string broken = Page(domain, shut_out);
  ASSERT_TRUE(shut_out(broken)) << "a pool re-rendered alone shuts the earlier vhost out\n" << broken;
  start_agent();
  EXPECT_EQ(*base::ReadFile(created->ApacheConfig), vhost);
  const std::string back = Page(domain, serves);
  EXPECT_TRUE(serves(back)) << back;

  put_earlier_form();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(serves(Page(domain, serves)));
  start_agent();
  EXPECT_EQ(*base::ReadFile(created->ApacheConfig), vhost);
  EXPECT_EQ(base::ReadFile(created->PHPFPMPool).value_or("(none)"), pool);
  EXPECT_FALSE(fs::exists(shared_pool)) << "the pool left the distribution master";
  EXPECT_TRUE(serves(Page(domain, serves)));
  // The socket keeps the owner and mode it was made with: it is the account's alone only once
  // it has been made anew.
  struct stat socket_st {};
  ASSERT_EQ(::stat(created->PHPFPMSocket.c_str(), &socket_st), 0) << created->PHPFPMSocket;
  EXPECT_EQ(socket_st.st_uid, uid);
  EXPECT_EQ(socket_st.st_mode & 07777, 0600U);
  retune();
  const std::string retuned = Page(domain, serves);
  EXPECT_TRUE(serves(retuned)) << retuned;

  struct stat vhost_st {
  }, pool_st{};
  ASSERT_EQ(::stat(created->ApacheConfig.c_str(), &vhost_st), 0);
  ASSERT_EQ(::stat(created->PHPFPMPool.c_str(), &pool_st), 0);
  start_agent();
  struct stat vhost_again {
  }, pool_again{};
  ASSERT_EQ(::stat(created->ApacheConfig.c_str(), &vhost_again), 0);
  ASSERT_EQ(::stat(created->PHPFPMPool.c_str(), &pool_again), 0);
  EXPECT_EQ(vhost_again.st_ino, vhost_st.st_ino) << "a start with nothing to upgrade writes nothing";
  EXPECT_EQ(pool_again.st_ino, pool_st.st_ino);

  EXPECT_TRUE(Call<rpc::RemoveDomainConfigResp>(
      "RemoveDomainConfig", base::Format(R"({"domain":%q,"uid":%d,"php_version":"8.2"})", domain, uid)));
}

TEST_F(ServedWebGroupTest, SuspendedSitesAnswer503WithTheAdministratorsPage) {
  const uint32_t uid = account_->uid();
  const std::string domain = base::Format("held-%d.example", uid);
  const std::string root = account_->Home() + "/web/" + domain + "/public_html";
  auto created = Call<rpc::CreateDomainConfigResp>(
      "CreateDomainConfig",
      base::Format(
          R"({"domain":%q,"uid":%d,"username":%q,"document_root":%q,"php_version":"8.2","waf_disabled":true})",
          domain, uid, account_->name(), root));
  ASSERT_TRUE(created) << created.error().Message();
  const std::string page = root + "/index.php";
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'live site';\n"));
  ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);
  const std::string live = Page(domain, [](const std::string& r) { return r.ends_with("live site"); });
  ASSERT_TRUE(live.ends_with("live site")) << live;

  auto pages = Call<rpc::WriteSitePagesResp>("WriteSitePages", R"({"suspended_html":"<h1>on hold</h1>\n"})");
  ASSERT_TRUE(pages) << pages.error().Message();
  EXPECT_EQ(pages->SuspendedPath, "/etc/vestrion/site-pages/suspended.html");
  auto suspended = Call<rpc::SetWebSuspendedResp>(
      "SetWebSuspended", base::Format(R"({"uid":%d,"suspended":true,"username":%q,"domains":[{"name":%q}]})",
                                      uid, account_->name(), domain));
  ASSERT_TRUE(suspended) << suspended.error().Message();
  EXPECT_FALSE(fs::exists(created->PHPFPMPool));
  auto held = [](const std::string& r) {
    return r.starts_with("HTTP/1.1 503") && r.ends_with("<h1>on hold</h1>\n");
  };
  for (const std::string path : {"/index.php", "/wp-admin/"}) {
    auto got = webtest::AwaitHttp(held, 80, domain, path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(held(*got)) << path << "\n" << *got;
  }

  // Lifting the suspension is re-applying the domain.
  auto restored = Call<rpc::CreateDomainConfigResp>(
      "CreateDomainConfig",
      base::Format(
          R"({"domain":%q,"uid":%d,"username":%q,"document_root":%q,"php_version":"8.2","waf_disabled":true})",
          domain, uid, account_->name(), root));
  ASSERT_TRUE(restored) << restored.error().Message();
  const std::string back = Page(domain, [](const std::string& r) { return r.ends_with("live site"); });
  EXPECT_TRUE(back.ends_with("live site")) << back;
  EXPECT_TRUE(Call<rpc::RemoveDomainConfigResp>(
      "RemoveDomainConfig", base::Format(R"({"domain":%q,"uid":%d,"php_version":"8.2"})", domain, uid)));
}

TEST_F(ServedWebGroupTest, PurgeEmptiesWhatNginxCached) {
  const uint32_t uid = account_->uid();
  const std::string domain = base::Format("cached-%d.example", uid);
  const std::string root = account_->Home() + "/web/" + domain + "/public_html";
  auto created = Call<rpc::CreateDomainConfigResp>(
      "CreateDomainConfig",
      base::Format(R"({"domain":%q,"uid":%d,"username":%q,"document_root":%q,)"
                   R"("php_version":"8.2","waf_disabled":true,"cache_enabled":true,"cache_ttl":600})",
                   domain, uid, account_->name(), root));
  ASSERT_TRUE(created) << created.error().Message();
  const std::string page = root + "/index.php";
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'cached page';\n"));
  ASSERT_EQ(::chown(page.c_str(), uid, uid), 0);

  auto status = [&domain](const std::string& path) {
    auto got = webtest::AwaitHttp([](const std::string& r) { return r.starts_with("HTTP/1.1 200"); }, 80,
                                  domain, path);
    if (!got) return std::string("ERR");
    for (const char* s : {"MISS", "HIT", "EXPIRED", "BYPASS"}) {
      if (got->find(std::string("X-Cache-Status: ") + s) != std::string::npos) return std::string(s);
    }
    return std::string("NONE");
  };
  auto purge = [this, &domain](const std::string& extra) {
    auto r =
        Call<rpc::PurgePageCacheResp>("PurgePageCache", base::Format(R"({"domain":%q,%s})", domain, extra));
    return r ? r->Purged : -1;
  };
  EXPECT_EQ(status("/index.php?p=1"), "MISS");
  EXPECT_EQ(status("/index.php?p=1"), "HIT");
  EXPECT_EQ(status("/index.php?p=2"), "MISS");
  EXPECT_EQ(purge(R"("paths":["/index.php?p=1","/never"])"), 1);
  EXPECT_EQ(status("/index.php?p=1"), "MISS");
  EXPECT_EQ(status("/index.php?p=2"), "HIT") << "other paths stay cached";
  EXPECT_EQ(purge(R"("all":true)"), 2);
  EXPECT_EQ(status("/index.php?p=1"), "MISS");
  EXPECT_EQ(status("/index.php?p=2"), "MISS");
  EXPECT_TRUE(Call<rpc::RemoveDomainConfigResp>(
      "RemoveDomainConfig", base::Format(R"({"domain":%q,"uid":%d,"php_version":"8.2"})", domain, uid)));
}

TEST_F(ServedWebGroupTest, PanelVhostForwardsAndSurvivesABadCertificate) {
  const std::string host = base::Format("panel-%d.example", account_->uid());
  auto written =
      Call<rpc::WritePanelAutohostResp>("WritePanelAutohost", base::Format(R"({"hostname":%q})", host));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->NginxConfig, "/etc/nginx/sites-enabled/" + host + ".conf");
  const std::string first = *base::ReadFile(written->NginxConfig);
  // nginx forwards to the backend (Apache here, which knows no such host and answers with
  // its default site) and adds nothing of the page cache.
  auto got =
      webtest::AwaitHttp([](const std::string& r) { return !r.starts_with("HTTP/1.1 502"); }, 80, host, "/");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->find("X-Cache-Status"), std::string::npos) << *got;

  // A certificate nginx cannot load fails its test; the working vhost stays.
  auto bad = Call<rpc::WritePanelAutohostResp>(
      "WritePanelAutohost",
      base::Format(
          R"({"hostname":%q,"has_ssl":true,"ssl_cert_path":"/nonexistent/f.pem","ssl_key_path":"/nonexistent/k.pem"})",
          host));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("write_panel_autohost: nginx: test failed"), std::string::npos)
      << bad.error().Message();
  EXPECT_EQ(*base::ReadFile(written->NginxConfig), first);
  ASSERT_EQ(::unlink(written->NginxConfig.c_str()), 0);
}

// Two accounts on the host, with their homes as the agent makes them: neither may read or
// list the other's files, through its PHP, through a link the web servers would follow, or
// through a process of its own (its shell, cron or file transfer run so), while the web
// servers still serve both sites.
TEST_F(ServedWebGroupTest, AnAccountReadsNothingOfAnothers) {
  auto other = webtest::Account::Make(*servers_->Sandbox);
  ASSERT_TRUE(other) << other.error().Message();
  const webtest::Account& a = *account_;
  const webtest::Account& b = **other;
  const group* web = ::getgrnam("www-data");
  ASSERT_NE(web, nullptr);
  for (const webtest::Account* acc : {&a, &b}) {
    ASSERT_TRUE(hometree::SecureHome(acc->Home(), acc->uid(), web->gr_gid));
  }
  auto owned = [](const std::string& path, const std::string& content, uint32_t uid) {
    ASSERT_TRUE(base::WriteFileAtomic(path, content));
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // readable to anyone who reaches it
  };
  const std::string secret = b.Home() + "/secret.txt";
  owned(secret, "b's secret\n", b.uid());
  owned(a.Home() + "/own.txt", "a's own\n", a.uid());

  auto site = [&](const webtest::Account& acc, const std::string& label) {
    const std::string domain = base::Format("%s-%d.example", label, acc.uid());
    const std::string root = acc.Home() + "/web/" + domain + "/public_html";
    auto created = Call<rpc::CreateDomainConfigResp>(
        "CreateDomainConfig",
        base::Format(
            R"({"domain":%q,"uid":%d,"username":%q,"document_root":%q,"php_version":"8.2","waf_disabled":true})",
            domain, acc.uid(), acc.name(), root));
    EXPECT_TRUE(created) << created.error().Message();
    return std::pair{domain, root};
  };
  const auto [a_domain, a_root] = site(a, "prober");
  const auto [b_domain, b_root] = site(b, "victim");
  owned(b_root + "/index.php", "<?php echo 'b page';\n", b.uid());
  owned(b_root + "/style.css", "b static\n", b.uid());
  owned(a_root + "/probe.php",
        base::Format("<?php\n"
                     "echo 'own:', shell_exec('cat %s/own.txt 2>&1');\n"
                     "echo 'read:', @file_get_contents('%s'), \"\\n\";\n"
                     "echo 'cat:', shell_exec('cat %s 2>&1');\n"
                     "echo 'ls:', shell_exec('ls %s 2>&1');\n",
                     a.Home(), secret, secret, b.Home()),
        a.uid());
  ASSERT_EQ(::symlink(secret.c_str(), (a_root + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::lchown((a_root + "/leak.txt").c_str(), a.uid(), a.uid()), 0);

  // A's PHP runs as A: its own files, and none of B's.
  auto probe =
      webtest::AwaitHttp([](const std::string& r) { return r.find("own:a's own") != std::string::npos; }, 80,
                         a_domain, "/probe.php");
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_NE(probe->find("own:a's own"), std::string::npos) << *probe;
  EXPECT_EQ(probe->find("b's secret"), std::string::npos) << *probe;
  EXPECT_EQ(probe->find("secret.txt\n"), std::string::npos) << "B's home was listed\n" << *probe;
  EXPECT_NE(probe->find("Permission denied"), std::string::npos) << *probe;
  // A link in A's site to B's file: the web servers may pass through B's home, but do not
  // follow a link of A's to a file of B's.
  auto leak = webtest::HttpGet(80, a_domain, "/leak.txt");
  ASSERT_TRUE(leak) << leak.error().Message();
  EXPECT_EQ(leak->find("b's secret"), std::string::npos) << *leak;

  // A process of A's (uid, gid and A's groups), as its shell, cron jobs and file transfers run.
  base::ExecRunner runner({"LC_ALL=C"});
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"cat", secret}, std::vector<std::string>{"ls", b.Home()},
        std::vector<std::string>{"ls", b_root}}) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(a.uid()),
                                     "--regid=" + std::to_string(a.uid()), "--init-groups"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto run = runner.Run(ctx_, {.Argv = argv});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_FALSE(run->Success()) << cmd.back() << ": " << run->Combined;
    EXPECT_NE(run->Combined.find("Permission denied"), std::string::npos) << run->Combined;
    EXPECT_EQ(run->Combined.find("b's secret"), std::string::npos);
  }
  auto own = runner.Run(
      ctx_, {.Argv = {"setpriv", "--reuid=" + std::to_string(a.uid()), "--regid=" + std::to_string(a.uid()),
                      "--init-groups", "cat", a.Home() + "/own.txt"}});
  ASSERT_TRUE(own && own->Success()) << (own ? own->Combined : own.error().Message());

  // B's site still serves its static file and its PHP page through the closed home.
  auto page = webtest::AwaitHttp([](const std::string& r) { return r.ends_with("b page"); }, 80, b_domain,
                                 "/index.php");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200") && page->ends_with("b page")) << *page;
  auto css = webtest::HttpGet(80, b_domain, "/style.css");
  ASSERT_TRUE(css) << css.error().Message();
  EXPECT_TRUE(css->starts_with("HTTP/1.1 200") && css->ends_with("b static\n")) << *css;

  for (const auto& [acc, domain] : {std::pair{&a, a_domain}, std::pair{&b, b_domain}}) {
    EXPECT_TRUE(Call<rpc::RemoveDomainConfigResp>(
        "RemoveDomainConfig",
        base::Format(R"({"domain":%q,"uid":%d,"php_version":"8.2"})", domain, acc->uid())));
  }
}

}  // namespace
}  // namespace vestrion::agent
