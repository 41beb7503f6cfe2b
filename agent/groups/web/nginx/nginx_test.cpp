#include "agent/groups/web/nginx/nginx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::nginx {
namespace {

namespace fs = std::filesystem;

const char* const kPlainWAFCache = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: example.com  owner: u20001

upstream vestrion-example.com {
    server 127.0.0.1:880;
    keepalive 64;
    keepalive_timeout 4s;
    keepalive_requests 100000;
}

server {
    listen 80;
    listen [::]:80;
    server_name example.com www.example.com *.shop.example.com;

    modsecurity on;

    location /.well-known/acme-challenge/ {
        root /var/lib/vestrion/acme;
        try_files $uri =404;
    }

    client_max_body_size 50G;
    location / {
        proxy_cache vestrion;
        proxy_cache_key "$scheme://$host$request_uri";
        proxy_cache_bypass $vestrion_skip_cache;
        proxy_no_cache $vestrion_skip_cache;
        proxy_cache_valid 200 301 302 300s;
        add_header X-Cache-Status $upstream_cache_status always;
        proxy_pass http://vestrion-example.com;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $connection_upgrade;
        include /etc/nginx/vestrion-proxy-key.con[f];
        proxy_request_buffering off;
        proxy_read_timeout 3600s;
        proxy_send_timeout 3600s;
    }
}
)";

const char* const kTLSWAFCacheNoTTL = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: example.com  owner: u20001

upstream vestrion-example.com {
    server 127.0.0.1:880;
    keepalive 64;
    keepalive_timeout 4s;
    keepalive_requests 100000;
}

server {
    listen 80;
    listen [::]:80;
    server_name example.com;

    location /.well-known/acme-challenge/ {
        root /var/lib/vestrion/acme;
        try_files $uri =404;
    }

    location /.well-known/vestrion-probe/ {
        proxy_pass http://vestrion-example.com;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        include /etc/nginx/vestrion-proxy-key.con[f];
    }

    location / {
        return 301 https://$host$request_uri;
    }
}

server {
    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    server_name example.com;

    modsecurity on;

    ssl_certificate     /var/lib/vestrion/ssl/example.com/fullchain.pem;
    ssl_certificate_key /var/lib/vestrion/ssl/example.com/privkey.pem;

    client_max_body_size 50G;
    location / {
        proxy_cache vestrion;
        proxy_cache_key "$scheme://$host$request_uri";
        proxy_cache_bypass $vestrion_skip_cache;
        proxy_no_cache $vestrion_skip_cache;
        add_header X-Cache-Status $upstream_cache_status always;
        proxy_pass http://vestrion-example.com;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $connection_upgrade;
        include /etc/nginx/vestrion-proxy-key.con[f];
        proxy_request_buffering off;
        proxy_read_timeout 3600s;
        proxy_send_timeout 3600s;
    }
}
)";

// The panel's own vhost: no WAF, no cache, its own backend.
const char* const kTLSPanel = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: panel.example.net  owner: u0

server {
    listen 80;
    listen [::]:80;
    server_name panel.example.net;

    location /.well-known/acme-challenge/ {
        root /var/lib/vestrion/acme;
        try_files $uri =404;
    }

    location / {
        return 301 https://$host$request_uri;
    }
}

server {
    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    server_name panel.example.net;

    ssl_certificate     /c.pem;
    ssl_certificate_key /k.pem;

    include /etc/nginx/snippets/phpmyadmin*.conf;

    client_max_body_size 50G;
    location / {
        proxy_pass http://127.0.0.1:8090;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $connection_upgrade;
        proxy_request_buffering off;
        proxy_read_timeout 3600s;
        proxy_send_timeout 3600s;
    }
}
)";

const char* const kPlainNoWAFNoCache = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: example.org  owner: u20002

upstream vestrion-example.org {
    server 127.0.0.1:880;
    keepalive 64;
    keepalive_timeout 4s;
    keepalive_requests 100000;
}

server {
    listen 80;
    listen [::]:80;
    server_name example.org;

    location /.well-known/acme-challenge/ {
        root /srv/acme;
        try_files $uri =404;
    }

    client_max_body_size 50G;
    location / {
        proxy_pass http://vestrion-example.org;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $connection_upgrade;
        include /etc/nginx/vestrion-proxy-key.con[f];
        proxy_request_buffering off;
        proxy_read_timeout 3600s;
        proxy_send_timeout 3600s;
    }
}
)";

TEST(NginxRenderTest, Golden) {
  struct Case {
    std::string Name;
    VhostSpec Spec;
    std::string ACMERoot;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"plain with WAF and cache",
       {.Domain = "example.com",
        .Aliases = {"www.example.com", "*.shop.example.com"},
        .UID = 20001,
        .DocumentRoot = "/home/u20001/public_html",
        .CacheEnabled = true,
        .CacheTTL = 300},
       "/var/lib/vestrion/acme",
       kPlainWAFCache},
      {"TLS with WAF, cache without lifetime",
       {.Domain = "example.com",
        .UID = 20001,
        .CertPath = "/var/lib/vestrion/ssl/example.com/fullchain.pem",
        .KeyPath = "/var/lib/vestrion/ssl/example.com/privkey.pem",
        .TLS = true,
        .CacheEnabled = true,
        .ProbePath = "/.well-known/vestrion-probe/"},
       "/var/lib/vestrion/acme",
       kTLSWAFCacheNoTTL},
      {"panel vhost",
       {.Domain = "panel.example.net",
        .CertPath = "/c.pem",
        .KeyPath = "/k.pem",
        .TLS = true,
        .Backend = "127.0.0.1:8090",
        .WAFDisabled = true,
        .Includes = {std::string(kPhpMyAdminSnippets)}},
       "/var/lib/vestrion/acme",
       kTLSPanel},
      {"plain without WAF or cache; lifetime without cache writes nothing",
       {.Domain = "example.org", .UID = 20002, .WAFDisabled = true, .CacheTTL = 60},
       "/srv/acme",
       kPlainNoWAFNoCache},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.Spec, c.ACMERoot), c.Want) << c.Name;
}

TEST(NginxRenderTest, CachePathFollowsTheLevelsOfTheZone) {
  // md5("https://example.com/index.php?p=1") = 00088820ef2d7b8996336209e1c4df0f
  EXPECT_EQ(CacheKey("https", "example.com", "/index.php?p=1"), "https://example.com/index.php?p=1");
  EXPECT_EQ(CachePath(kCacheDir, CacheKey("https", "example.com", "/index.php?p=1")),
            "/var/cache/vestrion/pagecache/f/f0/00088820ef2d7b8996336209e1c4df0f");
}

// NumberAfter gives the number after the first line of text that begins with name, or -1.
int64_t NumberAfter(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = base::Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ' ') continue;
    std::string_view value = base::Trim(line.substr(name.size()));
    while (!value.empty() && (value.back() == ';' || value.back() == 's')) value.remove_suffix(1);
    return base::ParseInt<int64_t>(value).value_or(-1);
  }
  return -1;
}

// A kept connection must end on nginx's side: Apache closing it first, after its keep-alive
// time or a count of requests, would meet a request nginx has just sent on it.
TEST(NginxRenderTest, KeptConnectionsToApacheEndOnNginxsSide) {
  const std::string vhost = Render({.Domain = "example.org", .UID = 20002, .WAFDisabled = true}, "/srv/acme");
  auto apache = base::ReadFile(std::string(VESTRION_SOURCE_DIR) + "/deploy/apache2/vestrion.conf");
  ASSERT_TRUE(apache) << apache.error().Message();

  const int64_t nginx_idle = NumberAfter(vhost, "keepalive_timeout");
  const int64_t apache_idle = NumberAfter(*apache, "KeepAliveTimeout");
  ASSERT_GT(nginx_idle, 0);
  ASSERT_GT(apache_idle, 0);
  EXPECT_LT(nginx_idle, apache_idle);

  const int64_t nginx_requests = NumberAfter(vhost, "keepalive_requests");
  const int64_t apache_requests = NumberAfter(*apache, "MaxKeepAliveRequests");
  ASSERT_GT(nginx_requests, 0);
  ASSERT_GE(apache_requests, 0);
  EXPECT_TRUE(apache_requests == 0 || apache_requests >= nginx_requests) << apache_requests;
}

class NginxManagerTest : public ::testing::Test {
 protected:
  Config MakeConfig() const { return {.SitesDir = dir_.Join("sites"), .AcmeRoot = "/var/lib/vestrion/acme"}; }
  static VhostSpec Spec() { return {.Domain = "example.com", .UID = 20001, .WAFDisabled = true}; }
  std::string Vhost() const { return dir_.Join("sites/example.com.conf"); }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  const base::Context ctx_;
};

TEST_F(NginxManagerTest, ApplyWritesTestsAndReloadsOnlyOnChange) {
  Manager m(runner_, MakeConfig());
  ASSERT_TRUE(m.Apply(ctx_, Spec()));
  EXPECT_EQ(*base::ReadFile(Vhost()), Render(Spec(), "/var/lib/vestrion/acme"));
  struct stat st {};
  ASSERT_EQ(::stat(Vhost().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"nginx -t", "nginx -s reload"}));

  ASSERT_TRUE(m.Apply(ctx_, Spec()));
  EXPECT_EQ(runner_.CallLines().size(), 2u) << "an unchanged vhost is neither tested nor reloaded";

  VhostSpec cached = Spec();
  cached.CacheEnabled = true;
  ASSERT_TRUE(m.Apply(ctx_, cached));
  EXPECT_EQ(runner_.CallLines().size(), 4u);
  EXPECT_EQ(m.VhostPath("example.com"), Vhost());
}

// nginx reads a certificate only when it loads its configuration: a replaced certificate or
// key must test and reload like a changed vhost, an unchanged one must not.
TEST_F(NginxManagerTest, AReplacedCertificateOrKeyReloads) {
  const std::string cert = dir_.Join("tls/fullchain.pem");
  const std::string key = dir_.Join("tls/privkey.pem");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("tls"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(cert, "cert one\n"));
  ASSERT_TRUE(base::WriteFileAtomic(key, "key one\n"));
  VhostSpec tls = Spec();
  tls.TLS = true;
  tls.CertPath = cert;
  tls.KeyPath = key;
  Manager m(runner_, MakeConfig());

  struct Step {
    std::string Name;
    std::function<void()> Change;
    bool Reloads;
  };
  const std::vector<Step> steps = {
      {"first apply", [] {}, true},
      {"nothing changed", [] {}, false},
      {"new certificate", [&] { ASSERT_TRUE(base::WriteFileAtomic(cert, "cert two\n")); }, true},
      {"same bytes written again", [&] { ASSERT_TRUE(base::WriteFileAtomic(cert, "cert two\n")); }, false},
      {"new key", [&] { ASSERT_TRUE(base::WriteFileAtomic(key, "key two\n")); }, true},
      {"bytes moved between the files",
       [&] {
         ASSERT_TRUE(base::WriteFileAtomic(cert, "cert two\nk"));
         ASSERT_TRUE(base::WriteFileAtomic(key, "ey two\n"));
       },
       true},
  };
  for (const Step& step : steps) {
    step.Change();
    const size_t before = runner_.CallLines().size();
    auto r = m.Apply(ctx_, tls);
    ASSERT_TRUE(r) << step.Name << ": " << r.error().Message();
    const std::vector<std::string> all = runner_.CallLines();
    const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::vector<std::string> want =
        step.Reloads ? std::vector<std::string>{"nginx -t", "nginx -s reload"} : std::vector<std::string>{};
    EXPECT_EQ(calls, want) << step.Name;
  }
  // The head names a digest of the files, never their bytes.
  const std::string text = *base::ReadFile(Vhost());
  EXPECT_NE(text.find("\n# tls files: sha256 " + TLSStamp(tls) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ey two"), std::string::npos);
  EXPECT_EQ(TLSStamp(tls).size(), 64U);

  // Without TLS, or with a file that is not there, nothing is read and the text has no stamp.
  VhostSpec plain = tls;
  plain.TLS = false;
  EXPECT_EQ(TLSStamp(plain), "");
  VhostSpec missing = tls;
  missing.KeyPath = dir_.Join("tls/none.pem");
  EXPECT_EQ(TLSStamp(missing), "");
  VhostSpec fifo = tls;
  fifo.CertPath = dir_.Join("tls/fifo");
  ASSERT_EQ(::mkfifo(fifo.CertPath.c_str(), 0600), 0);
  EXPECT_EQ(TLSStamp(fifo), "") << "a fifo must neither block nor count as a certificate";
}

TEST_F(NginxManagerTest, ServerNamesReadsTheVhost) {
  Manager m(runner_, MakeConfig());
  ASSERT_TRUE(m.Apply(ctx_, {.Domain = "example.com", .Aliases = {"www.example.com", "*.example.com"}}));
  EXPECT_EQ(m.ServerNames("example.com"),
            (std::vector<std::string>{"example.com", "www.example.com", "*.example.com"}));
  EXPECT_TRUE(m.ServerNames("example.org").empty());
  EXPECT_TRUE(m.ServerNames("../sites/example.com").empty());
}

TEST_F(NginxManagerTest, FailedTestPutsThePreviousStateBack) {
  struct Case {
    std::string Name;
    std::optional<std::string> Before;  // nullopt: no vhost yet
  };
  const std::vector<Case> cases = {
      {"new domain: the file goes again", std::nullopt},
      {"existing domain: the old text comes back", "# hand-made\nserver { listen 80; }\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    runner.On("nginx -t",
              {.Err = "nginx: [emerg] unknown directive \"modsecurity\"\nnginx: configuration file "
                      "/etc/nginx/nginx.conf test failed\n",
               .ExitCode = 1});
    Manager m(runner, {.SitesDir = dir.path(), .AcmeRoot = "/acme"});
    const std::string path = dir.Join("example.com.conf");
    if (c.Before) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.Before));
    }

    auto r = m.Apply(ctx_, {.Domain = "example.com", .UID = 7});
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(
        r.error().Message(),
        "nginx: test failed after writing example.com, rolled back: nginx -t: exit status 1 (nginx: "
        "[emerg] unknown directive \"modsecurity\"\nnginx: configuration file /etc/nginx/nginx.conf test "
        "failed)")
        << c.Name;
    if (c.Before) {
      EXPECT_EQ(*base::ReadFile(path), *c.Before) << c.Name;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.Name;
    }
    EXPECT_EQ(runner.CallLines(), std::vector<std::string>{"nginx -t"}) << c.Name << ": no reload";
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename(), "example.com.conf") << c.Name << ": left behind";
    }
  }
}

TEST_F(NginxManagerTest, BadAliasOrDomainWritesNothing) {
  struct Case {
    VhostSpec Spec;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {{.Domain = "example.com", .Aliases = {"www.example.com", "bad alias.com"}},
       "nginx: invalid alias \"bad alias.com\": "},
      {{.Domain = "example.com", .Aliases = {"Www.example.com"}},
       "nginx: invalid alias \"Www.example.com\": "},
      {{.Domain = "example.com", .Aliases = {""}}, "nginx: invalid alias \"\": "},
      {{.Domain = "../../etc/cron.d/x"}, "nginx: invalid domain \"../../etc/cron.d/x\": not a file name"},
      {{.Domain = ""}, "nginx: invalid domain \"\": not a file name"},
  };
  Manager m(runner_, MakeConfig());
  for (const Case& c : cases) {
    auto r = m.Apply(ctx_, c.Spec);
    ASSERT_FALSE(r) << c.Want;
    EXPECT_TRUE(r.error().Message().starts_with(c.Want)) << r.error().Message();
  }
  EXPECT_FALSE(fs::exists(dir_.Join("sites")));
  EXPECT_TRUE(runner_.CallLines().empty());

  ASSERT_TRUE(m.Apply(ctx_, {.Domain = "example.com", .Aliases = {"*.example.com", "www.example.com"}}));
}

TEST_F(NginxManagerTest, Remove) {
  Manager m(runner_, MakeConfig());
  ASSERT_TRUE(m.Apply(ctx_, Spec()));
  ASSERT_TRUE(m.Remove(ctx_, "example.com"));
  EXPECT_FALSE(fs::exists(Vhost()));
  ASSERT_TRUE(m.Remove(ctx_, "example.com")) << "a missing vhost is removed already";
  EXPECT_EQ(runner_.CallLines(),
            (std::vector<std::string>{"nginx -t", "nginx -s reload", "nginx -t", "nginx -s reload",
                                      "nginx -t", "nginx -s reload"}));

  testutil::FakeRunner failing;
  failing.On("nginx -t", {.Err = "broken\n", .ExitCode = 1});
  Manager m2(failing, MakeConfig());
  ASSERT_TRUE(base::WriteFileAtomic(Vhost(), "x"));
  auto r = m2.Remove(ctx_, "example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "nginx: test failed after removing example.com: nginx -t: exit status 1 (broken)");
  EXPECT_FALSE(fs::exists(Vhost())) << "the file stays removed";
  EXPECT_EQ(failing.CallLines(), std::vector<std::string>{"nginx -t"});
}

TEST_F(NginxManagerTest, FailureTexts) {
  struct Case {
    std::string Name;
    testutil::FakeRunner::Reply Reply;
    std::function<base::Result<void>(Manager&)> Call;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"reload",
       {.Err = " nginx: [error] invalid PID number \"\"\n", .ExitCode = 1},
       [&](Manager& m) { return m.Reload(ctx_); },
       "nginx reload: exit status 1 (nginx: [error] invalid PID number \"\")"},
      {"test not startable",
       {.StartError = base::New("exec: nginx: not found")},
       [&](Manager& m) { return m.TestConfig(ctx_); },
       "nginx -t: exec: nginx: not found ()"},
      {"reload after apply",
       {.Err = "no pid\n", .ExitCode = 1},
       [&](Manager& m) { return m.Apply(ctx_, Spec()); },
       "nginx reload: exit status 1 (no pid)"},
  };
  for (const Case& c : cases) {
    testutil::FakeRunner runner;
    runner.On(c.Name == "test not startable" ? "nginx -t" : "nginx -s reload", c.Reply);
    testutil::TempDir dir;
    Manager m(runner, {.SitesDir = dir.path(), .AcmeRoot = "/acme"});
    auto r = c.Call(m);
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Want) << c.Name;
  }
}

// GateRunner holds the first "nginx -t" until released and records how many calls were
// inside the runner at once.
class GateRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    std::unique_lock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    ++calls_;
    cv_.notify_all();
    if (cmd.Argv.at(1) == "-t" && calls_ == 1) cv_.wait(lock, [&] { return released_; });
    --inside_;
    return base::CommandResult{};
  }
  void WaitCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  int calls_ = 0;
  bool released_ = false;
};

TEST_F(NginxManagerTest, ChangesOfOneManagerDoNotInterleave) {
  GateRunner runner;
  Manager m(runner, MakeConfig());
  std::thread first([&] { EXPECT_TRUE(m.Apply(ctx_, Spec())); });
  runner.WaitCalls(1);  // the first change is inside its test
  std::thread second([&] { EXPECT_TRUE(m.Remove(ctx_, "example.com")); });
  // The second change must wait for the lock; give it the chance to run ahead wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(Vhost())) << "the removal ran while the write was being tested";
  runner.Release();
  first.join();
  second.join();
  EXPECT_EQ(runner.max_inside(), 1);
  EXPECT_FALSE(fs::exists(Vhost()));
}

// Vhosts written together (a bulk of new domains, a renewal sweep) cost one test and one
// reload; a vhost that breaks the test fails alone and is put back.
TEST_F(NginxManagerTest, ChangesArrivingTogetherShareOneTestAndReload) {
  Config config = MakeConfig();
  config.BatchWindow = std::chrono::seconds(2);  // every caller of this test gets in
  constexpr int kDomains = 8;
  {
    Manager m(runner_, config);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kDomains; ++i) {
      callers.emplace_back([&, i] {
        VhostSpec spec = Spec();
        spec.Domain = base::Format("site%d.example", i);
        auto r = m.Apply(ctx_, spec);
        EXPECT_TRUE(r) << spec.Domain << ": " << r.error().Message();
      });
    }
  }
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"nginx -t", "nginx -s reload"}));
  for (int i = 0; i < kDomains; ++i)
    EXPECT_TRUE(fs::exists(dir_.Join(base::Format("sites/site%d.example.conf", i))));
}

// SitesRunner answers "nginx -t" as nginx would for the sites directory as it is: it fails
// while the vhost bad names is there. Every call is recorded.
class SitesRunner final : public base::Runner {
 public:
  explicit SitesRunner(std::string bad) : bad_(std::move(bad)) {}
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    std::lock_guard lock(mu_);
    lines_.push_back(base::Join(cmd.Argv, " "));
    if (cmd.Argv.at(1) == "-t" && fs::exists(bad_))
      return base::CommandResult{.StderrData = "emerg in bad\n", .Combined = "emerg in bad\n", .ExitCode = 1};
    return base::CommandResult{};
  }
  std::vector<std::string> CallLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const std::string bad_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST_F(NginxManagerTest, ABadVhostInABatchFailsOnlyItsOwnChange) {
  Config config = MakeConfig();
  // Long enough for both changes to meet in one batch, in whichever order they arrive.
  config.BatchWindow = std::chrono::seconds(2);
  SitesRunner runner(dir_.Join("sites/bad.example.conf"));
  base::Result<void> good = base::Result<void>{};
  base::Result<void> bad = base::Result<void>{};
  {
    Manager m(runner, config);
    std::jthread first([&] { good = m.Apply(ctx_, {.Domain = "good.example", .UID = 20001}); });
    std::jthread second([&] { bad = m.Apply(ctx_, {.Domain = "bad.example", .UID = 20002}); });
  }
  EXPECT_TRUE(good) << good.error().Message();
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      "nginx: test failed after writing bad.example, rolled back: nginx -t: exit status 1 (emerg in bad)");
  EXPECT_TRUE(fs::exists(dir_.Join("sites/good.example.conf")));
  EXPECT_FALSE(fs::exists(dir_.Join("sites/bad.example.conf")));
  const std::vector<std::string> calls = runner.CallLines();
  EXPECT_EQ(std::ranges::count(calls, "nginx -s reload"), 1) << base::Join(calls, ", ");
}

TEST(CheckWrapperTest, KeepsTheHttpLevelAndIncludesOnlyTheChangedVhosts) {
  const std::string main =
      "user www-data;\n"
      "include /etc/nginx/modules-enabled/*.conf;\n"
      "http {\n"
      "\tinclude mime.types;\n"
      "\tinclude /etc/nginx/conf.d/*.conf;\n"
      "\t# include /etc/nginx/sites-enabled/old;\n"
      "\tinclude /etc/nginx/sites-enabled/*;\n"
      "}\n";
  struct Case {
    std::string Name;
    std::string Main;
    std::optional<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"sites replaced, relative include made absolute", main,
       "user www-data;\n"
       "include /etc/nginx/modules-enabled/*.conf;\n"
       "http {\n"
       "include /etc/nginx/mime.types;\n"
       "\tinclude /etc/nginx/conf.d/*.conf;\n"
       "\t# include /etc/nginx/sites-enabled/old;\n"
       "include /etc/nginx/sites-enabled/a.example.conf;\n"
       "include /etc/nginx/sites-enabled/b.example.conf;\n"
       "}\n"},
      {"sites included from elsewhere", "http {\n\tinclude /srv/sites/*;\n}\n", std::nullopt},
      {"sites only in a comment", "http {\n\t# include /etc/nginx/sites-enabled/*;\n}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        CheckWrapper(c.Main, "/etc/nginx/nginx.conf", "/etc/nginx/sites-enabled",
                     {"/etc/nginx/sites-enabled/a.example.conf", "/etc/nginx/sites-enabled/b.example.conf"}),
        c.Want)
        << c.Name;
  }
}

// WrapperRunner answers nginx's commands as a server whose check fails when its configuration
// includes the vhost bad; it keeps what each check's configuration held.
class WrapperRunner final : public base::Runner {
 public:
  explicit WrapperRunner(std::string bad) : bad_(std::move(bad)) {}
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    std::lock_guard lock(mu_);
    lines_.push_back(base::Join(cmd.Argv, " "));
    if (cmd.Argv.size() == 5 && cmd.Argv[3] == "-c") {
      configs_.push_back(base::ReadFile(cmd.Argv[4]).value_or("<none>"));
      if (configs_.back().find(bad_) != std::string::npos)
        return base::CommandResult{
            .StderrData = "emerg in bad\n", .Combined = "emerg in bad\n", .ExitCode = 1};
    }
    return base::CommandResult{};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Configs() {
    std::lock_guard lock(mu_);
    return configs_;
  }

 private:
  const std::string bad_;
  std::mutex mu_;  // guards lines_ and configs_
  std::vector<std::string> lines_;
  std::vector<std::string> configs_;
};

// With the main configuration known, a batch of changes is checked once with a configuration
// that includes only its vhosts, whatever else the sites directory holds; a bad vhost fails
// alone, and the batch reloads once.
TEST_F(NginxManagerTest, ABatchIsCheckedOnceOnItsOwnVhosts) {
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_.Join("nginx.conf"),
      "http {\n    include conf.d/*.conf;\n    include " + dir_.Join("sites") + "/*;\n}\n"));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("sites"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("sites/other.example.conf"), "server {}\n"));
  Config config = MakeConfig();
  config.MainConfig = dir_.Join("nginx.conf");
  config.BatchWindow = std::chrono::seconds(2);  // every caller gets in
  const std::vector<std::string> domains = {"a.example", "b.example", "bad.example", "c.example"};
  WrapperRunner runner(dir_.Join("sites/bad.example.conf"));
  std::vector<base::Result<void>> got(domains.size(), base::Result<void>{});
  {
    Manager m(runner, config);
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < domains.size(); ++i)
      callers.emplace_back([&, i] { got[i] = m.Apply(ctx_, {.Domain = domains[i], .UID = 20001}); });
  }
  for (size_t i = 0; i < domains.size(); ++i) {
    EXPECT_EQ(static_cast<bool>(got[i]), domains[i] != "bad.example") << domains[i];
    EXPECT_EQ(fs::exists(dir_.Join("sites/" + domains[i] + ".conf")), domains[i] != "bad.example")
        << domains[i];
  }
  EXPECT_EQ(
      got[2].error().Message(),
      "nginx: test failed after writing bad.example, rolled back: nginx -t: exit status 1 (emerg in bad)");
  const std::vector<std::string> configs = runner.Configs();
  ASSERT_EQ(configs.size(), 1U + domains.size()) << "the batch, then each vhost alone";
  EXPECT_TRUE(configs[0].starts_with("http {\ninclude " + dir_.path() + "/conf.d/*.conf;\n")) << configs[0];
  for (const std::string& domain : domains)
    EXPECT_NE(configs[0].find("include " + dir_.Join("sites/" + domain + ".conf") + ";\n"),
              std::string::npos);
  EXPECT_EQ(configs[0].find("other.example"), std::string::npos) << "only the changed vhosts are read";
  const std::vector<std::string> lines = runner.Lines();
  EXPECT_EQ(std::ranges::count(lines, "nginx -t"), 0) << base::Join(lines, ", ");
  EXPECT_EQ(std::ranges::count(lines, "nginx -s reload"), 1) << base::Join(lines, ", ");
  // The wrapper's private directory goes with the check.
  const std::string wrapper_dir = fs::path(base::Fields(lines.front()).back()).parent_path().string();
  EXPECT_FALSE(fs::exists(wrapper_dir)) << wrapper_dir;
}

}  // namespace
}  // namespace vestrion::agent::nginx
