// The host's own web applications and the page cache against a hostile tenant, on the real
// servers in the web test sandbox: phpMyAdmin and the webmail installed by their managers, each
// on its own pool and user, nginx's workers on their own user as the host set-up leaves them,
// and tenants whose PHP runs as their account or as the web servers' user www-data. Whatever a
// tenant's PHP runs (its own programs included), it opens neither application's socket, reads
// neither one's secret nor the sign-on tokens, and neither reads nor plants a page in the cache;
// its own files and pool stay its own, and both applications still serve the panel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "agent/groups/databases/phpmyadmin/phpmyadmin.h"
#include "agent/groups/roundcube/manager.h"
#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/servers.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/pmatoken/pmatoken.h"
#include "pkg/testutil/fake_runner.h"

namespace vestrion::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPanelHost = "panel.test";
constexpr std::string_view kTokenPassword = "b-database-password";

// The tenant's page: runs one program as whoever its PHP runs as and tells its uid, the
// program's exit status and output. Programs, not PHP's own file functions, so that no PHP
// setting (open_basedir) stands in for the file system's own refusal.
constexpr std::string_view kProbe = R"PHP(<?php
$path = $_GET['path'] ?? '';
$argv = match ($_GET['what'] ?? '') {
    'connect' => ['/usr/bin/python3', '-c', "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])", $path],
    'read' => ['/bin/cat', $path],
    'list' => ['/bin/ls', '-a', $path],
    'write' => ['/bin/sh', '-c', 'mkdir -p "${1%/*}" && printf planted > "$1"', 'sh', $path],
};
$p = proc_open($argv, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
echo 'uid ', posix_getuid(), ' rc ', proc_close($p), "\n", $out;
)PHP";

// PackagesStay runs the host's programs but installs nothing and adds no user: the host has
// the packages, and the applications' users are throw-away accounts.
class PackagesStay final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    if (!cmd.Argv.empty() && (cmd.Argv[0] == "apt-get" || cmd.Argv[0] == "useradd"))
      return base::CommandResult{};
    return real_.Run(ctx, cmd);
  }

 private:
  base::ExecRunner real_{{"LC_ALL=C"}};
};

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      out += base::Format("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::string Header(const std::string& response, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = response.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size();
  return response.substr(begin, response.find('\r', begin) - begin);
}

class ServicesApartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl", "python3",
                                         "useradd", "groupadd", "userdel"});
        !why.empty()) {
      skip_ = why;
      return;
    }
    if (!fs::exists("/usr/share/phpmyadmin/index.php") || !fs::exists("/usr/share/roundcube/index.php") ||
        !fs::exists("/etc/roundcube/config.inc.php")) {
      skip_ = "phpmyadmin and roundcube are not installed";
      return;
    }
    auto box = webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    sandbox_ = std::move(*box);
    broken_ = Start();
  }

  static void TearDownTestSuite() {
    services_.clear();
    sites_.clear();
    open_socket_ = base::UniqueFd();
    stack_.reset();
    accounts_.clear();
    sandbox_.reset();
  }

  // Start installs both applications as an administrator would on a host set up by the
  // project's scripts, serves them on the panel's host and makes the tenants' sites; it gives
  // what failed, or empty.
  static std::string Start() {
    for (const char* tree :
         {"/etc/phpmyadmin", "/var/lib/phpmyadmin", "/usr/share/phpmyadmin", "/etc/roundcube"}) {
      if (auto copied = sandbox_->CopyOver(tree); !copied) return copied.error().Message();
    }
    // nginx's workers, phpMyAdmin and the webmail each get a user of their own.
    for (int i = 0; i < 3; ++i) {
      auto account = webtest::Account::Make(*sandbox_);
      if (!account) return account.error().Message();
      accounts_.push_back(std::move(*account));
    }
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
    const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
    // NOLINTBEGIN(concurrency-mt-unsafe): no other threads yet
    ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    ::setenv("VESTRION_NGINX_USER", accounts_[0]->name().c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    if (auto setup = webtest::RunWebSetup(); !setup) return setup.error().Message();

    pma_paths_ = {.SignonScript = sandbox_->Scratch("share/pma-signon.php"),
                  .TokenDir = sandbox_->Scratch("lib/pma-signon"),
                  .PanelUser = "root",
                  .ServiceUser = accounts_[1]->name(),
                  .ServiceHome = sandbox_->Scratch("lib/phpmyadmin")};
    std::mutex systemctl_lock;
    systemd::Manager systemd(runner_, systemctl_lock);
    if (auto url = phpmyadmin::Manager(runner_, systemd, pma_paths_).Install(ctx_, std::string(kPanelHost));
        !url)
      return url.error().Message();
    webmail_paths_ = {.StateDir = sandbox_->Scratch("lib/roundcube"),
                      .ServiceUser = accounts_[2]->name(),
                      .DovecotDir = sandbox_->Scratch("dovecot")};
    if (auto made = base::MkdirAll(webmail_paths_.DovecotDir, 0755); !made) return made.error().Message();
    if (auto url = roundcube::Manager(runner_, webmail_paths_).Install(ctx_, kPanelHost); !url)
      return url.error().Message();
    // The panel's own host, as the agent writes it, serves both.
    if (auto w = base::WriteFileAtomic(
            "/etc/nginx/sites-enabled/panel-test",
            base::Format(
                "server {\n    listen 80;\n    server_name %s;\n"
                "    include %s;\n    include %s;\n    location = / { return 200 \"panel\\n\"; }\n}\n",
                kPanelHost, nginx::kPhpMyAdminSnippets, nginx::kRoundcubeSnippets));
        !w)
      return w.error().Message();
    if (auto pool = WwwDataPool(); !pool) return pool.error().Message();

    for (auto start : {&webtest::StartNginx, &webtest::StartApache}) {
      auto service = start();
      if (!service) return service.error().Message();
      services_.push_back(std::move(*service));
    }
    auto fpm = webtest::StartPhpFpm("8.2");
    if (!fpm) return fpm.error().Message();
    services_.push_back(std::move(*fpm));

    stack_ = std::make_unique<web::Stack>(runner_, stack_systemctl_lock_, base::Logger::Discard(),
                                          web::HostPaths{.Web = {.CertRoot = sandbox_->Scratch("ssl")}});
    for (const char* prefix : {"tenant", "victim"}) {
      auto site = AccountSite(prefix);
      if (!site) return site.error().Message();
      sites_.push_back(std::move(*site));
    }
    auto www = WwwDataSite();
    if (!www) return www.error().Message();
    sites_.push_back(std::move(*www));
    return OpenSocket();
  }

  // OpenSocket listens on a socket that anyone may open, for the probe to show it can.
  static std::string OpenSocket() {
    open_socket_path_ = sandbox_->Scratch("open.sock");
    open_socket_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!open_socket_ || open_socket_path_.size() >= sizeof(addr.sun_path))
      return "cannot make " + open_socket_path_;
    std::memcpy(addr.sun_path, open_socket_path_.c_str(), open_socket_path_.size() + 1);
    if (::bind(open_socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(open_socket_path_.c_str(), 0666) != 0 || ::listen(open_socket_.get(), 16) != 0)
      return "cannot listen on " + open_socket_path_ + ": " + std::strerror(errno);
    return {};
  }

  // Site is where a tenant's probe runs: its host name, the uid its PHP runs as and its
  // document root.
  struct Site {
    std::string Name;
    std::string Domain;
    uint32_t UID = 0;
    std::string Root;
    std::string Writable;  // a file the tenant may write
  };

  static base::Result<Site> AccountSite(const std::string& prefix) {
    auto account = webtest::Account::Make(*sandbox_);
    if (!account) return account.error();
    const uint32_t uid = (*account)->uid();
    Site site{.Name = "account " + prefix, .Domain = base::Format("%s-%d.test", prefix, uid), .UID = uid};
    site.Root = (*account)->Home() + "/web/" + site.Domain;
    auto created = stack_->handlers().CreateDomainConfig(ctx_, {.Domain = site.Domain,
                                                                .UID = uid,
                                                                .Username = (*account)->name(),
                                                                .DocumentRoot = site.Root,
                                                                .PHPVersion = "8.2",
                                                                .WAFDisabled = true,
                                                                .CacheEnabled = true,
                                                                .CacheTTL = 300});
    if (!created) return created.error();
    site.Writable = site.Root + "/own/file";
    accounts_.push_back(std::move(*account));
    for (const auto& [file, text] : {std::pair<std::string, std::string>{"probe.php", std::string(kProbe)},
                                     {"index.php", "<?php echo 'page of " + site.Domain + "', \"\\n\";\n"}}) {
      const std::string page = site.Root + "/" + file;
      if (auto w = base::WriteFileAtomic(page, text, {.Mode = 0644, .UID = uid, .GID = uid}); !w)
        return w.error();
    }
    return site;
  }

  // A pool as the web servers' user www-data, as tenants' PHP ran before the accounts had
  // identities of their own in Apache, and as any PHP that reaches the distribution's pool does.
  static base::Result<void> WwwDataPool() {
    return base::WriteFileAtomic(
        "/etc/php/8.2/fpm/pool.d/webtest-wwwdata.conf",
        "[webtest-wwwdata]\nuser = www-data\ngroup = www-data\n"
        "listen = /run/php/webtest-wwwdata.sock\nlisten.owner = www-data\n"
        "listen.group = www-data\nlisten.mode = 0660\npm = ondemand\npm.max_children = 2\n");
  }

  static base::Result<Site> WwwDataSite() {
    Site site{.Name = "www-data",
              .Domain = "wwwdata.test",
              .UID = 33,
              .Root = sandbox_->Scratch("wwwdata"),
              .Writable = sandbox_->Scratch("wwwdata-own/file")};
    if (auto made = base::MkdirAll(site.Root, 0755); !made) return made.error();
    const std::string own = sandbox_->Scratch("wwwdata-own");
    if (auto made = base::MkdirAll(own, 0700); !made) return made.error();
    if (::chown(own.c_str(), 33, 33) != 0) return base::PathError("chown", own, errno);
    if (auto w = base::WriteFileAtomic(site.Root + "/probe.php", kProbe); !w) return w.error();
    apache::Manager backend(runner_, {});
    if (auto r = backend.Apply(ctx_, {.Domain = site.Domain,
                                      .UID = 33,
                                      .Username = "www-data",
                                      .DocumentRoot = site.Root,
                                      .PoolSocket = "/run/php/webtest-wwwdata.sock",
                                      .PHPVersion = "8.2"});
        !r)
      return r.error();
    nginx::Manager front(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
    if (auto r = front.Apply(ctx_, {.Domain = site.Domain, .UID = 33, .WAFDisabled = true}); !r)
      return r.error();
    return site;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
  }

  struct Probe {
    uint32_t UID = 0;
    int Status = -1;
    std::string Output;
    std::string Raw;
  };

  // Run asks the site's probe to do what on path.
  static Probe Run(const Site& site, const std::string& what, const std::string& path) {
    const std::string query = base::Format("/probe.php?what=%s&path=%s", what, QueryEscape(path));
    auto got = webtest::AwaitHttp([](const std::string& r) { return Body(r).starts_with("uid "); }, 80,
                                  site.Domain, query);
    Probe p{.Raw = got ? *got : got.error().Message()};
    const std::string body = Body(p.Raw);
    unsigned uid = 0;
    int status = -1;
    if (std::sscanf(body.c_str(), "uid %u rc %d", &uid, &status) == 2) {
      p.UID = uid;
      p.Status = status;
      p.Output = body.substr(std::min(body.find('\n') + 1, body.size()));
    }
    return p;
  }

  const Site& Tenant() const { return sites_[0]; }
  const Site& Victim() const { return sites_[1]; }
  const Site& WwwData() const { return sites_[2]; }

  static inline std::unique_ptr<webtest::Sandbox> sandbox_;
  static inline std::vector<std::unique_ptr<webtest::Account>>
      accounts_;  // nginx, phpMyAdmin, webmail, tenants
  static inline std::unique_ptr<web::Stack> stack_;
  static inline std::vector<Site> sites_;
  static inline std::vector<std::unique_ptr<webtest::Service>> services_;  // stopped before the sandbox
  static inline std::string skip_;
  static inline std::string broken_;
  static inline phpmyadmin::Paths pma_paths_;
  static inline roundcube::Paths webmail_paths_;
  static inline PackagesStay runner_;
  static inline std::mutex stack_systemctl_lock_;
  static inline base::UniqueFd open_socket_;
  static inline std::string open_socket_path_;
  static inline const base::Context ctx_;
};

TEST_F(ServicesApartTest, TenantsReachNeitherTheApplicationsNorThePageCache) {
  // What the applications hold: a sign-on token with a database password, phpMyAdmin's
  // secret, the webmail's settings and DES key, and each one's sessions.
  auto token = pmatoken::Write(pma_paths_.TokenDir, "u1_victim", kTokenPassword);
  ASSERT_TRUE(token) << token.error().Message();
  const std::string token_file = pma_paths_.TokenDir + "/" + *token;
  const std::string pma_secret = phpmyadmin::SecretOf(
      base::ReadFile(pma_paths_.ConfigIncludeDir + "/conf.d/10-vestrion.inc.php").value_or(""));
  ASSERT_EQ(pma_secret.size(), 64U);
  const std::string des_key(base::Trim(base::ReadFile(webmail_paths_.StateDir + "/des_key").value_or("")));
  ASSERT_EQ(des_key.size(), 24U);
  // The victim's page, cached as its visitors see it.
  const std::string victim_page = "page of " + Victim().Domain + "\n";
  auto cached = webtest::AwaitHttp([&](const std::string& r) { return Body(r) == victim_page; }, 80,
                                   Victim().Domain, "/index.php");
  ASSERT_TRUE(cached) << cached.error().Message();
  const std::string victim_entry =
      nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("http", Victim().Domain, "/index.php"));
  const std::string tenant_entry =
      nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("http", Tenant().Domain, "/x"));

  struct Case {
    std::string Name;
    std::string What;
    std::string Path;
    std::string Secret;  // must never show in the output
  };
  const std::vector<Case> refused = {
      {"open phpMyAdmin's socket", "connect", "/run/php/vestrion-phpmyadmin.sock", ""},
      {"open the webmail's socket", "connect", "/run/php/vestrion-webmail.sock", ""},
      {"read a sign-on token", "read", token_file, pmatoken::Encode("u1_victim", kTokenPassword)},
      {"list the sign-on tokens", "list", pma_paths_.TokenDir, *token},
      {"read phpMyAdmin's secret", "read", pma_paths_.ConfigIncludeDir + "/conf.d/10-vestrion.inc.php",
       pma_secret},
      {"list phpMyAdmin's sessions", "list", servicepool::SessionDir({.Home = pma_paths_.ServiceHome}), ""},
      {"read the webmail's settings", "read", webmail_paths_.ConfigDir + "/conf.d/10-vestrion.inc.php",
       des_key},
      {"read the webmail's main settings", "read", webmail_paths_.ConfigDir + "/config.inc.php", "des_key"},
      {"read the webmail's DES key", "read", webmail_paths_.StateDir + "/des_key", des_key},
      {"list the page cache", "list", std::string(nginx::kCacheDir), ""},
      {"read the victim's cached page", "read", victim_entry, victim_page},
      {"plant the victim's page in the cache", "write", victim_entry, ""},
      {"plant a page of its own in the cache", "write", tenant_entry, ""},
  };
  for (const Site* site : {&Tenant(), &WwwData()}) {
    SCOPED_TRACE(site->Name);
    // The probe does what the tenant may: open a socket open to all, read and write its own files.
    const Probe open = Run(*site, "connect", open_socket_path_);
    EXPECT_EQ(open.UID, site->UID) << open.Raw;
    EXPECT_EQ(open.Status, 0) << open.Raw;
    const Probe own_file = Run(*site, "read", site->Root + "/probe.php");
    EXPECT_EQ(own_file.Status, 0) << own_file.Raw;
    EXPECT_NE(own_file.Output.find("proc_open"), std::string::npos) << own_file.Raw;
    const Probe own_write = Run(*site, "write", site->Writable);
    EXPECT_EQ(own_write.Status, 0) << own_write.Raw;
    for (const Case& c : refused) {
      SCOPED_TRACE(c.Name);
      const Probe p = Run(*site, c.What, c.Path);
      EXPECT_EQ(p.UID, site->UID) << p.Raw;
      EXPECT_NE(p.Status, 0) << p.Raw;
      EXPECT_NE(p.Status, -1) << "the probe did not run: " << p.Raw;
      if (!c.Secret.empty()) {
        EXPECT_EQ(p.Output.find(c.Secret), std::string::npos) << p.Raw;
      }
    }
  }
  // Nothing was planted, and the victim's visitors get the victim's page from the cache.
  EXPECT_FALSE(fs::exists(tenant_entry));
  EXPECT_NE(base::ReadFile(victim_entry).value_or("").find(victim_page), std::string::npos);
  auto again = webtest::HttpGet(80, Victim().Domain, "/index.php");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Body(*again), victim_page) << *again;
  EXPECT_EQ(Header(*again, "X-Cache-Status"), "HIT") << *again;
  EXPECT_TRUE(fs::exists(token_file)) << "the token is left for its hand-off";
}

// A tenant's .htaccess hands its requests to an application's socket: the Apache child that
// serves the tenant cannot open it, so the application never runs the tenant's request.
TEST_F(ServicesApartTest, ATenantsHandlerCannotNameAnApplicationsSocket) {
  for (const char* socket : {"/run/php/vestrion-phpmyadmin.sock", "/run/php/vestrion-webmail.sock"}) {
    SCOPED_TRACE(socket);
    const std::string dir = Tenant().Root + "/handoff";
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    ASSERT_EQ(::chown(dir.c_str(), Tenant().UID, Tenant().UID), 0);
    // The application would run this file as its own user, reading its own secrets.
    const std::string script = dir + "/steal.php";
    ASSERT_TRUE(base::WriteFileAtomic(script, "<?php echo 'ran as ', posix_getuid(), \"\\n\";\n",
                                      {.Mode = 0644, .UID = Tenant().UID, .GID = Tenant().UID}));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/.htaccess",
                                      base::Format("<FilesMatch \"\\.php$\">\n    SetHandler "
                                                   "\"proxy:unix:%s|fcgi://localhost\"\n</FilesMatch>\n",
                                                   socket),
                                      {.Mode = 0644, .UID = Tenant().UID, .GID = Tenant().UID}));
    auto got = webtest::HttpGet(80, Tenant().Domain, "/handoff/steal.php");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->find("ran as"), std::string::npos) << *got;
    EXPECT_FALSE(got->starts_with("HTTP/1.1 200")) << *got;
  }
  // The tenant's own pages still run as the tenant.
  const Probe own = Run(Tenant(), "read", Tenant().Root + "/index.php");
  EXPECT_EQ(own.UID, Tenant().UID) << own.Raw;
  EXPECT_EQ(own.Status, 0) << own.Raw;
}

// Both applications still serve the panel: the sign-on hand-off reads its token as
// phpMyAdmin's user and opens a session that only that user may read; the webmail's login page
// comes from its pool, with a database of its own user's.
TEST_F(ServicesApartTest, TheApplicationsServeThePanel) {
  auto token = pmatoken::Write(pma_paths_.TokenDir, "u1_owner", "owner-password");
  ASSERT_TRUE(token) << token.error().Message();
  auto handoff = webtest::HttpGet(80, std::string(kPanelHost), "/phpmyadmin-sso?t=" + *token);
  ASSERT_TRUE(handoff) << handoff.error().Message();
  EXPECT_EQ(Header(*handoff, "Location"), "/phpmyadmin/") << *handoff;
  EXPECT_FALSE(fs::exists(pma_paths_.TokenDir + "/" + *token)) << "used once";
  const std::string sessions = servicepool::SessionDir({.Home = pma_paths_.ServiceHome});
  int session_files = 0;
  for (const auto& entry : fs::directory_iterator(sessions)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, accounts_[1]->uid()) << entry.path();
    EXPECT_EQ(st.st_mode & 077, 0U) << entry.path();
    ++session_files;
  }
  EXPECT_GE(session_files, 1);

  auto webmail = webtest::AwaitHttp([](const std::string& r) { return r.starts_with("HTTP/1.1 200"); }, 80,
                                    std::string(kPanelHost), "/webmail/");
  ASSERT_TRUE(webmail) << webmail.error().Message();
  EXPECT_TRUE(webmail->starts_with("HTTP/1.1 200")) << webmail->substr(0, 2000);
  EXPECT_NE(webmail->find("name=\"_token\""), std::string::npos) << webmail->substr(0, 2000);
  struct stat st {};
  ASSERT_EQ(::stat((webmail_paths_.StateDir + "/roundcube.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, accounts_[2]->uid());
}

}  // namespace
}  // namespace vestrion::agent
