#include "agent/groups/web/apache/apache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::apache {
namespace {

namespace fs = std::filesystem;

const char* const kWithAliases = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: example.com  owner: u20001
<VirtualHost 127.0.0.1:880>
    ServerName example.com
    ServerAlias www.example.com *.shop.example.com
    AssignUserID #20001 #20001
    VestrionTenant 20001
    DocumentRoot "/home/u20001/public_html"

    <Directory "/home/u20001/public_html">
        Options -FollowSymLinks +SymLinksIfOwnerMatch -Indexes
        AllowOverride All
        Require all granted
    </Directory>

    <FilesMatch "\.php$">
        SetHandler "proxy:unix:/run/php/php8.3-fpm-u20001.sock|fcgi://localhost"
    </FilesMatch>

    ErrorLog /var/log/apache2/users/u20001/example.com-error.log
    CustomLog /var/log/apache2/users/u20001/example.com-access.log combined
</VirtualHost>
)";

// Blanks, quotes, a backslash and ">" stay inside the one quoted word.
const char* const kOddRoot = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: example.org  owner: u20002
<VirtualHost 127.0.0.1:880>
    ServerName example.org
    AssignUserID #20002 #20002
    VestrionTenant 20002
    DocumentRoot "/home/u20002/my \"best\" site>\\x"

    <Directory "/home/u20002/my \"best\" site>\\x">
        Options -FollowSymLinks +SymLinksIfOwnerMatch -Indexes
        AllowOverride All
        Require all granted
    </Directory>

    <FilesMatch "\.php$">
        SetHandler "proxy:unix:/run/php/php8.2-fpm-u20002.sock|fcgi://localhost"
    </FilesMatch>

    ErrorLog /logs/u20002/example.org-error.log
    CustomLog /logs/u20002/example.org-access.log combined
</VirtualHost>
)";

const char* const kSuspended = R"(# Managed by vestrion-agent. Do not edit by hand.
# domain: example.com (SUSPENDED)
<VirtualHost 127.0.0.1:880>
    ServerName example.com
    DocumentRoot /etc/vestrion/site-pages

    <Directory "/etc/vestrion/site-pages">
        Options -Indexes -FollowSymLinks
        AllowOverride None
        Require all granted
    </Directory>

    ErrorDocument 503 /suspended.html
    RewriteEngine On
    RewriteRule ^/suspended\.html$ - [L]
    RewriteRule ^ - [R=503,L]

    ErrorLog /var/log/apache2/users/u20001/example.com-error.log
    CustomLog /var/log/apache2/users/u20001/example.com-access.log combined
</VirtualHost>
)";

TEST(ApacheRenderTest, Golden) {
  struct Case {
    Vhost Input;
    std::string LogDir;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {{.Domain = "example.com",
        .Aliases = {"www.example.com", "*.shop.example.com"},
        .UID = 20001,
        .Username = "u20001",
        .DocumentRoot = "/home/u20001/public_html",
        .PoolSocket = "/run/php/php8.3-fpm-u20001.sock",
        .PHPVersion = "8.3"},
       "/var/log/apache2/users/u20001",
       kWithAliases},
      {{.Domain = "example.org",
        .UID = 20002,
        .Username = "u20002",
        .DocumentRoot = "/home/u20002/my \"best\" site>\\x",
        .PoolSocket = "/run/php/php8.2-fpm-u20002.sock",
        .PHPVersion = "8.2"},
       "/logs/u20002",
       kOddRoot},
  };
  for (const Case& c : cases) {
    auto text = Render(c.Input, c.LogDir);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.Want);
  }
  EXPECT_EQ(RenderSuspended({.Domain = "example.com", .Username = "u20001"}, "/var/log/apache2/users/u20001"),
            kSuspended);
  const std::string with_alias =
      RenderSuspended({.Domain = "example.com", .Aliases = {"www.example.com"}, .Username = "u1"}, "/l");
  EXPECT_NE(with_alias.find("    ServerName example.com\n    ServerAlias www.example.com\n    DocumentRoot"),
            std::string::npos);
}

// The agent's probe directory is served below its path, before the logs, with nothing of the
// account's .htaccess and never kept in a cache.
TEST(ApacheRenderTest, TheProbeDirectoryIsServedOnlyWhenSet) {
  const Vhost vhost{.Domain = "example.com",
                    .UID = 20001,
                    .Username = "u20001",
                    .DocumentRoot = "/home/u20001/public_html",
                    .PoolSocket = "/run/php/php8.3-fpm-u20001.sock"};
  auto with = Render(vhost, "/l", "/var/lib/vestrion/acme/.well-known/acme-challenge");
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_NE(with->find(R"(
    Alias "/.well-known/vestrion-probe/" "/var/lib/vestrion/acme/.well-known/acme-challenge/"
    <Directory "/var/lib/vestrion/acme/.well-known/acme-challenge">
        Options None
        AllowOverride None
        Require all granted
        Header always set Cache-Control "no-store"
    </Directory>

    ErrorLog )"),
            std::string::npos)
      << *with;
  auto without = Render(vhost, "/l");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("vestrion-probe"), std::string::npos) << *without;
}

// mpm-itk would serve a vhost of uid 0 as root.
TEST(ApacheRenderTest, UIDZeroIsRefused) {
  auto text =
      Render({.Domain = "example.com", .UID = 0, .Username = "u1", .DocumentRoot = "/home/u1/a"}, "/l");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().Message().find("uid 0"), std::string::npos) << text.error().Message();
}

TEST(ApacheRenderTest, DocumentRootWithALineBreakIsRefused) {
  for (const std::string& root : std::vector<std::string>{"/home/u1/a\nInclude /etc/shadow", "/home/u1/a\rb",
                                                          std::string("/a\0b", 4)}) {
    auto text = Render({.Domain = "example.com", .Username = "u1", .DocumentRoot = root}, "/l");
    ASSERT_FALSE(text) << root;
    EXPECT_TRUE(text.error().Message().starts_with("apache: invalid document root "))
        << text.error().Message();
  }
}

// EarlierForm is a vhost as agents wrote it before sites were served as their accounts: no
// AssignUserID and no VestrionTenant line, no probe directory.
std::string EarlierForm(std::string_view current) {
  std::string out;
  for (size_t at = 0; at < current.size();) {
    const size_t nl = current.find('\n', at);
    const std::string_view line = current.substr(at, nl - at + 1);
    at = nl + 1;
    if (!line.starts_with("    AssignUserID ") && !line.starts_with("    VestrionTenant ")) out += line;
  }
  return out;
}

// A vhost Render wrote, in this form or the earlier one, reads back as what it was rendered
// from; the earlier form names its uid only in its pool's socket.
TEST(ApacheParseTest, ReadsBackWhatRenderWrote) {
  const std::vector<Vhost> vhosts = {
      {.Domain = "example.com",
       .Aliases = {"www.example.com", "*.shop.example.com"},
       .UID = 20001,
       .Username = "alice",
       .DocumentRoot = "/home/u20001/public_html",
       .PoolSocket = "/run/php/php8.3-fpm-u20001.sock",
       .PHPVersion = "8.3"},
      {.Domain = "example.org",
       .UID = 20002,
       .Username = "u20002",
       .DocumentRoot = "/home/u20002/my \"best\" site>\\x",
       .PoolSocket = "/run/php/php8.2-fpm-u20002.sock",
       .PHPVersion = "8.2"},
  };
  for (const Vhost& vhost : vhosts) {
    SCOPED_TRACE(vhost.Domain);
    for (const std::string& probe : {std::string(), std::string("/var/lib/vestrion/acme/x")}) {
      const std::string text = *Render(vhost, "/var/log/apache2/users/" + vhost.Username, probe);
      EXPECT_EQ(ParseVhost(text), vhost);
      EXPECT_EQ(ParseVhost(EarlierForm(text)), vhost);
    }
  }
}

TEST(ApacheParseTest, OtherTextsAreNoSiteVhost) {
  const std::string site = kWithAliases;
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = site;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"suspended", kSuspended},
      {"not the agent's", site.substr(site.find('\n') + 1)},
      {"another domain's server name", replaced("ServerName example.com", "ServerName other.test")},
      {"no owner", replaced("  owner: u20001", "")},
      {"an unquoted document root",
       replaced("DocumentRoot \"/home/u20001/public_html\"", "DocumentRoot /home/u20001/public_html")},
      {"no pool", replaced("SetHandler \"proxy:unix:/run/php/php8.3-fpm-u20001.sock|fcgi://localhost\"", "")},
      {"a socket of no pool",
       EarlierForm(replaced("/run/php/php8.3-fpm-u20001.sock", "/run/php/other.sock"))},
      {"uid 0", replaced("AssignUserID #20001 #20001", "AssignUserID #0 #0")},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(ParseVhost(text)) << name;
}

class ApacheManagerTest : public ::testing::Test {
 protected:
  Config MakeConfig() const { return {.SitesDir = dir_.Join("sites"), .LogDir = dir_.Join("logs")}; }
  static Vhost Site() {
    return {.Domain = "example.com",
            .UID = 20001,
            .Username = "u20001",
            .DocumentRoot = "/home/u20001/public_html",
            .PoolSocket = "/run/php/php8.3-fpm-u20001.sock",
            .PHPVersion = "8.3"};
  }
  std::string VhostFile() const { return dir_.Join("sites/example.com.conf"); }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  const base::Context ctx_;
};

TEST_F(ApacheManagerTest, ApplyWritesTestsAndReloadsOnlyOnChange) {
  Manager m(runner_, MakeConfig());
  ASSERT_TRUE(m.Apply(ctx_, Site()));
  EXPECT_EQ(*base::ReadFile(VhostFile()), *Render(Site(), dir_.Join("logs/u20001")));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("logs/u20001").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Root's, open to the account's group alone: no other account reads the site's logs.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 20001u);
  ASSERT_EQ(::stat(VhostFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"apachectl configtest", "apachectl graceful"}));

  ASSERT_TRUE(m.Apply(ctx_, Site()));
  EXPECT_EQ(runner_.CallLines().size(), 2u) << "an unchanged vhost is neither tested nor reloaded";

  // The suspended and the normal vhost share the file and replace each other.
  ASSERT_TRUE(m.ApplySuspended(ctx_, {.Domain = "example.com", .Username = "u20001"}));
  EXPECT_EQ(*base::ReadFile(VhostFile()),
            RenderSuspended({.Domain = "example.com", .Username = "u20001"}, dir_.Join("logs/u20001")));
  ASSERT_TRUE(m.Apply(ctx_, Site()));
  EXPECT_EQ(*base::ReadFile(VhostFile()), *Render(Site(), dir_.Join("logs/u20001")));
  EXPECT_EQ(runner_.CallLines().size(), 6u);
}

TEST_F(ApacheManagerTest, FailedTestPutsThePreviousTextBack) {
  struct Case {
    std::string Name;
    std::optional<std::string> Before;
    bool Suspended;
    std::string WantPrefix;
  };
  const std::vector<Case> cases = {
      {"new vhost", std::nullopt, false, "apache: configtest failed after writing "},
      {"existing vhost", "# old\n<VirtualHost 127.0.0.1:8080>\n</VirtualHost>\n", false,
       "apache: configtest failed after writing "},
      {"existing vhost, suspended text", "# old\n", true,
       "apache: configtest failed after writing suspended "},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    runner.On("apachectl configtest", {.Err = "AH00526: Syntax error on line 7\n", .ExitCode = 1});
    Manager m(runner, {.SitesDir = dir.Join("sites"), .LogDir = dir.Join("logs")});
    const std::string path = dir.Join("sites/example.com.conf");
    if (c.Before) {
      ASSERT_TRUE(base::MkdirAll(dir.Join("sites"), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.Before));
    }
    auto r = c.Suspended ? m.ApplySuspended(ctx_, {.Domain = "example.com", .Username = "u20001"})
                         : m.Apply(ctx_, Site());
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.WantPrefix + path +
                                       ": apache: apachectl configtest: exit status 1 (AH00526: Syntax error "
                                       "on line 7)")
        << c.Name;
    if (c.Before) {
      EXPECT_EQ(*base::ReadFile(path), *c.Before) << c.Name;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.Name;
    }
    EXPECT_EQ(runner.CallLines(), std::vector<std::string>{"apachectl configtest"}) << c.Name;
    EXPECT_TRUE(fs::is_directory(dir.Join("logs/u20001"))) << "the log directory stays";
  }
}

TEST_F(ApacheManagerTest, RefusedInputWritesNothing) {
  struct Case {
    Vhost Input;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {{.Domain = "example.com", .Aliases = {"ok.example.com", "not ok"}, .Username = "u1"},
       "apache: invalid alias \"not ok\": "},
      {{.Domain = "../../../etc/cron.d/x", .Username = "u1"}, "apache: invalid domain "},
      {{.Domain = "example.com", .Username = "../u1"}, "apache: invalid username \"../u1\": not a file name"},
      {{.Domain = "example.com", .Username = "u1", .DocumentRoot = "/a\nb"},
       "apache: invalid document root "},
  };
  Manager m(runner_, MakeConfig());
  for (const Case& c : cases) {
    auto r = m.Apply(ctx_, c.Input);
    ASSERT_FALSE(r) << c.Want;
    EXPECT_TRUE(r.error().Message().starts_with(c.Want)) << r.error().Message();
    if (!c.Want.starts_with("apache: invalid document root")) {
      EXPECT_FALSE(m.ApplySuspended(
          ctx_, {.Domain = c.Input.Domain, .Aliases = c.Input.Aliases, .Username = c.Input.Username}))
          << c.Want;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.Join("sites/example.com.conf")));
  EXPECT_TRUE(runner_.CallLines().empty());
}

TEST_F(ApacheManagerTest, RemoveReloadsWithoutATest) {
  Manager m(runner_, MakeConfig());
  ASSERT_TRUE(m.Apply(ctx_, Site()));
  ASSERT_TRUE(m.Remove(ctx_, "example.com"));
  EXPECT_FALSE(fs::exists(VhostFile()));
  ASSERT_TRUE(m.Remove(ctx_, "example.com"));
  EXPECT_EQ(runner_.CallLines(), (std::vector<std::string>{"apachectl configtest", "apachectl graceful",
                                                           "apachectl graceful", "apachectl graceful"}));

  testutil::FakeRunner failing;
  failing.On("apachectl graceful", {.Err = "httpd (no pid file) not running\n", .ExitCode = 1});
  auto r = Manager(failing, MakeConfig()).Remove(ctx_, "example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "apache: reload after removing " + VhostFile() +
                                     ": apache: apachectl graceful: exit status 1 (httpd (no pid file) not "
                                     "running)");
}

TEST_F(ApacheManagerTest, FailedReloadKeepsTheNewFile) {
  runner_.On("apachectl graceful", {.Err = "no pid\n", .ExitCode = 1});
  Manager m(runner_, MakeConfig());
  auto r = m.Apply(ctx_, Site());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "apache: reload after writing " + VhostFile() +
                                     ": apache: apachectl graceful: exit status 1 (no pid)");
  EXPECT_TRUE(fs::exists(VhostFile()));
}

// The status and information modules go wherever they are enabled (a link, dangling or not),
// and only then is Apache tested and reloaded; a failure says which step failed.
TEST_F(ApacheManagerTest, TurnOffServerPagesDisablesOnlyWhatIsEnabled) {
  struct Case {
    std::string Name;
    std::vector<std::string> Enabled;  // "<name>.load" links in the modules directory
    std::string FailingCall;           // a call that fails, or empty
    bool WantChanged;
    std::vector<std::string> WantCalls;
    std::string WantError;
  };
  const std::vector<Case> cases = {
      {"none enabled", {"rewrite"}, "", false, {}, ""},
      {"both enabled",
       {"status", "info", "rewrite"},
       "",
       true,
       {"a2dismod -q -f status", "a2dismod -q -f info", "apachectl configtest", "apachectl configtest",
        "apachectl graceful"},
       ""},
      {"a2dismod fails",
       {"status"},
       "a2dismod",
       false,
       {"a2dismod -q -f status"},
       "apache: a2dismod status: exit status 1 (refused)"},
      {"the test fails",
       {"info"},
       "apachectl configtest",
       false,
       {"a2dismod -q -f info", "apachectl configtest"},
       "apache: apachectl configtest: exit status 1 (refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    if (!c.FailingCall.empty()) runner.On(c.FailingCall, {.Err = "refused\n", .ExitCode = 1});
    const std::string mods = dir.Join("mods-enabled");
    ASSERT_TRUE(base::MkdirAll(mods, 0755));
    for (const std::string& name : c.Enabled) {
      const std::string target = "../mods-available/" + name + ".load";
      ASSERT_EQ(::symlink(target.c_str(), (mods + "/" + name + ".load").c_str()), 0);
    }
    Manager m(runner, {.SitesDir = dir.Join("sites"), .ModsDir = mods, .LogDir = dir.Join("logs")});
    auto got = m.TurnOffServerPages(ctx_);
    EXPECT_EQ(runner.CallLines(), c.WantCalls);
    if (!c.WantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.WantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.WantChanged);
  }
}

// The vhosts of an earlier form are found by their text, brought to the current form in one
// test and one reload, and found no more: a second look changes nothing.
TEST_F(ApacheManagerTest, OutdatedVhostsGoToTheCurrentFormInOneBatch) {
  Manager m(runner_, MakeConfig());
  ASSERT_TRUE(m.Apply(ctx_, Site()));  // current already
  Vhost shop = Site();
  shop.Domain = "shop.test";
  Vhost blog = Site();
  blog.Domain = "blog.test";
  blog.Aliases = {"www.blog.test"};
  blog.UID = 20002;
  blog.Username = "bob";
  blog.PoolSocket = "/run/php/php8.2-fpm-u20002.sock";
  blog.PHPVersion = "8.2";
  const auto plant = [&](const std::string& file, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("sites/" + file), text));
  };
  for (const Vhost& v : {shop, blog})
    plant(v.Domain + ".conf", EarlierForm(*Render(v, dir_.Join("logs/" + v.Username))));
  plant("held.test.conf",
        RenderSuspended({.Domain = "held.test", .Username = "u20001"}, dir_.Join("logs/u20001")));
  plant("renamed.conf", EarlierForm(*Render(Site(), dir_.Join("logs/u20001"))));
  plant("default.conf", "<VirtualHost *:8080>\n</VirtualHost>\n");
  const std::string untouched = *base::ReadFile(dir_.Join("sites/renamed.conf"));
  const auto since = [&, before = runner_.CallLines().size()] {
    const std::vector<std::string> all = runner_.CallLines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  const std::vector<Vhost> outdated = m.OutdatedVhosts();
  EXPECT_EQ(outdated, (std::vector<Vhost>{blog, shop}));
  const auto applied = m.ApplyAll(ctx_, outdated);
  for (const auto& r : applied) EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(since(), (std::vector<std::string>{"apachectl configtest", "apachectl graceful"}));
  for (const Vhost& v : {shop, blog}) {
    EXPECT_EQ(*base::ReadFile(dir_.Join("sites/" + v.Domain + ".conf")),
              *Render(v, dir_.Join("logs/" + v.Username)));
  }
  EXPECT_EQ(*base::ReadFile(dir_.Join("sites/renamed.conf")), untouched) << "not named after its domain";

  EXPECT_TRUE(m.OutdatedVhosts().empty());
  EXPECT_EQ(since().size(), 2U);
}

TEST_F(ApacheManagerTest, SitePagesFile) {
  const std::string page = dir_.Join("pages/deeper/suspended.html");
  auto first = Manager::WriteSitePagesFile(page, "<p>down</p>");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = Manager::WriteSitePagesFile(page, "<p>down</p>");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace vestrion::agent::apache
