#include "agent/groups/roundcube/roundcube.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "agent/host/hometree/hometree.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::roundcube {
namespace {

using testutil::FakeRunner;

// Golden files are rewritten from the renders with VESTRION_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VESTRION_ROUNDCUBE_TESTDATA) + "/" + name;
  if (std::getenv("VESTRION_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(path, got));
    return;
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << path << " is missing; run with VESTRION_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, *want) << name;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Verifies tells whether the "{BLF-CRYPT}" hash of a Dovecot line takes password.
bool Verifies(const std::string& line, const std::string& password) {
  const size_t begin = line.find("{BLF-CRYPT}");
  if (begin == std::string::npos) return false;
  const std::string hash = line.substr(begin + 11, line.find(':', begin) - begin - 11);
  crypt_data data{};
  const char* got = crypt_r(password.c_str(), hash.c_str(), &data);
  return got != nullptr && hash == got;
}

TEST(RenderTest, EveryFileMatchesItsGolden) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"10-vestrion.inc.php", RenderConfig("0123456789abcdef01234567", "/var/lib/vestrion/roundcube")},
      {"roundcube.conf",
       RenderNginxSnippet("/var/lib/roundcube/public_html", "/run/php/vestrion-webmail.sock")},
      {"91-vestrion-master.conf", RenderDovecotMasterConf("/etc/dovecot/vestrion-master.passwd")},
      {"vestrion-master.passwd", RenderDovecotMasterLine("{BLF-CRYPT}$2y$10$hash")},
      {"debian-db.php", RenderDebianDB("/var/lib/vestrion/roundcube")},
      {"vestrion-webmail-signon.conf", RenderSignOnServer("/var/lib/vestrion/webmail-signon/nginx.sock",
                                                          "/etc/nginx/snippets/roundcube.conf")},
  };
  for (const auto& [name, text] : files) ExpectGolden(name, text);
}

TEST(IncludeTest, OneLineAtTheEndOfTheDebianFile) {
  const std::string line = IncludeLine("/etc/roundcube");
  EXPECT_EQ(
      line,
      "include('/etc/roundcube/conf.d/10-vestrion.inc.php');  // Managed by vestrion-agent. Do not edit "
      "by hand.");
  const struct {
    std::string In;
    std::string Want;
  } cases[] = {
      {"<?php\n$config = [];\n$config['skin'] = 'elastic';\n",
       "<?php\n$config = [];\n$config['skin'] = 'elastic';\n" + line + "\n"},
      {"<?php\n$config = [];", "<?php\n$config = [];\n" + line + "\n"},
      {"<?php\n$config = [];\n?>\n", "<?php\n$config = [];\n" + line + "\n?>\n"},
      {"", "<?php\n" + line + "\n"},
  };
  for (const auto& c : cases) {
    const std::string once = WithInclude(c.In, line);
    EXPECT_EQ(once, c.Want) << c.In;
    EXPECT_EQ(WithInclude(once, line), once) << "a second install adds nothing";
  }
}

class RoundcubeTest : public ::testing::Test {
 protected:
  Paths TestPaths() const {
    return {.NginxSnippet = dir_.Join("nginx/snippets/roundcube.conf"),
            .WebRoot = "/var/lib/roundcube/public_html",
            .ConfigDir = dir_.Join("roundcube"),
            .StateDir = dir_.Join("state/roundcube"),
            // An existing user stands for Roundcube's.
            .ServiceUser = "daemon",
            .MasterPassPath = dir_.Join("etc-vestrion/roundcube-master.pass"),
            .SignOnServer = dir_.Join("nginx/conf.d/vestrion-webmail-signon.conf"),
            .SignOnSocket = dir_.Join("signon/nginx.sock"),
            .DovecotDir = dir_.Join("dovecot"),
            .Pools = {.PoolRoot = dir_.Join("php"),
                      .RunDir = dir_.Join("run/php"),
                      .NginxConf = dir_.Join("nginx/nginx.conf")}};
  }
  std::string Call(const std::string& method, std::string_view params) {
    rpc::Request req{.ID = 1, .Method = method};
    req.Params.Text = std::string(params);
    const rpc::Response resp = dispatcher_.Dispatch(base::Context(), req);
    if (resp.Error) return "error: " + resp.Error->Message;
    return resp.Result.Text;
  }
  std::string Read(const std::string& rel) const {
    return base::ReadFile(dir_.Join(rel)).value_or("missing");
  }

  testutil::TempDir dir_;
  FakeRunner runner_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  Handlers handlers_{base::Logger(log_), runner_, TestPaths()};
  Dispatcher dispatcher_{std::nullopt};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives Roundcube's files to its user: needs root";
    if (::getpwnam("daemon") == nullptr) GTEST_SKIP() << "no user daemon to stand for Roundcube's";
    handlers_.Register(dispatcher_);
    runner_.On("apt-cache depends php-fpm", {.Out = "php-fpm\n  Depends: php8.2-fpm\n"});
    ASSERT_TRUE(base::MkdirAll(dir_.Join("roundcube"), 0755));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("dovecot"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("roundcube/config.inc.php"), "<?php\n$config = [];\n",
                                      {.Mode = 0640}));
  }
};

// A bare Debian 12 host: the packages of its own PHP release (there is no 8.3 there), its
// FPM's socket and service, and every file in place.
TEST_F(RoundcubeTest, InstallOnABareHostUsesTheHostsPHP) {
  runner_.On("dpkg -s", {.ExitCode = 1});
  EXPECT_EQ(Call("InstallRoundcube", R"({"server_hostname":""})"),
            R"({"url":"https://localhost/webmail/","installed":true})");
  std::vector<std::string> want = {"apt-cache depends php-fpm"};
  for (const char* p : {"roundcube", "roundcube-sqlite3", "php8.2-fpm", "php8.2-imap"}) {
    want.push_back(std::string("dpkg -s ") + p);
    want.push_back(std::string("apt-get install -y --no-install-recommends ") + p);
  }
  for (const std::string& line :
       {"chgrp vestrion " + dir_.Join("etc-vestrion/roundcube-master.pass"),
        "chgrp dovecot " + dir_.Join("dovecot/vestrion-master.passwd"),
        "chgrp daemon " + dir_.Join("roundcube/conf.d/10-vestrion.inc.php"),
        "chgrp daemon " + dir_.Join("roundcube/debian-db.php"),
        "chgrp daemon " + dir_.Join("roundcube/config.inc.php"),
        "php-fpm8.2 -t --fpm-config " + dir_.Join("php/8.2/fpm/php-fpm.conf"),
        std::string("systemctl enable --now php8.2-fpm"), std::string("systemctl reload php8.2-fpm"),
        std::string("systemctl reload nginx"), std::string("systemctl reload dovecot")})
    want.push_back(line);
  EXPECT_EQ(runner_.CallLines(), want);
  EXPECT_EQ(runner_.Calls()[2].Env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});

  const std::string password = Read("etc-vestrion/roundcube-master.pass");
  ASSERT_EQ(password.size(), 65U);
  EXPECT_EQ(ModeOf(dir_.Join("etc-vestrion/roundcube-master.pass")), 0640U);
  EXPECT_TRUE(Verifies(Read("dovecot/vestrion-master.passwd"), password.substr(0, 64)));
  EXPECT_EQ(Read("dovecot/conf.d/91-vestrion-master.conf"),
            RenderDovecotMasterConf(dir_.Join("dovecot/vestrion-master.passwd")));
  const std::string des = Read("state/roundcube/des_key");
  ASSERT_EQ(des.size(), 24U);
  EXPECT_EQ(Read("roundcube/conf.d/10-vestrion.inc.php"), RenderConfig(des, dir_.Join("state/roundcube")));
  EXPECT_EQ(ModeOf(dir_.Join("roundcube/conf.d/10-vestrion.inc.php")), 0640U);
  EXPECT_EQ(Read("roundcube/config.inc.php"),
            "<?php\n$config = [];\n" + IncludeLine(dir_.Join("roundcube")) + "\n");
  EXPECT_EQ(ModeOf(dir_.Join("roundcube/config.inc.php")), 0640U);
  EXPECT_EQ(Read("roundcube/debian-db.php"), RenderDebianDB(dir_.Join("state/roundcube")));
  // nginx reaches Roundcube on its own pool, which runs as its own user and keeps its state
  // for that user alone.
  const std::string socket = dir_.Join("run/php/vestrion-webmail.sock");
  EXPECT_EQ(Read("nginx/snippets/roundcube.conf"),
            RenderNginxSnippet("/var/lib/roundcube/public_html", socket));
  const std::string pool = Read("php/8.2/fpm/pool.d/vestrion-webmail.conf");
  EXPECT_NE(pool.find("\nuser = daemon\n"), std::string::npos) << pool;
  EXPECT_NE(pool.find("\nlisten = " + socket + "\n"), std::string::npos) << pool;
  // The panel's sign-on reaches the same location by a socket of its own, in a directory
  // only root and the panel's group enter: never by a name a site could hold.
  EXPECT_EQ(Read("nginx/conf.d/vestrion-webmail-signon.conf"),
            RenderSignOnServer(dir_.Join("signon/nginx.sock"), dir_.Join("nginx/snippets/roundcube.conf")));
  struct stat signon {};
  ASSERT_EQ(::stat(dir_.Join("signon").c_str(), &signon), 0);
  EXPECT_EQ(signon.st_mode & 07777, 0750U);
  EXPECT_EQ(signon.st_uid, 0U);
  EXPECT_EQ(signon.st_gid, hometree::GroupID("vestrion").value_or(0));
  const passwd* service = ::getpwnam("daemon");
  ASSERT_NE(service, nullptr);
  for (const char* dir : {"state/roundcube", "state/roundcube/tmp", "state/roundcube/sessions"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, service->pw_uid) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700U) << dir;
  }
}

// An install from before Roundcube had a user of its own left its database to the web
// servers' user: the database goes to Roundcube's user, a link in its place changes nothing.
TEST_F(RoundcubeTest, AnEarlierDatabaseGoesToRoundcubesUser) {
  const passwd* service = ::getpwnam("daemon");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state/roundcube"), 0750));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("state/roundcube/roundcube.sqlite"), "db",
                                    {.Mode = 0640, .UID = 33, .GID = 33}));
  const std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere, "root's", {.Mode = 0600}));
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.Join("state/roundcube/roundcube.sqlite-journal").c_str()), 0);
  ASSERT_TRUE(Call("InstallRoundcube", "{}").starts_with("{\"url\""));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("state/roundcube/roundcube.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, service->pw_uid);
  EXPECT_EQ(st.st_gid, service->pw_gid);
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U) << "the link's target changed owner";
}

// The master password and a 24-character DES key outlive installs; a key of another length
// is replaced, and the configuration follows it.
TEST_F(RoundcubeTest, SecretsAreReusedAndBadKeysReplaced) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("etc-vestrion"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("etc-vestrion/roundcube-master.pass"), " kept-secret \n\n"));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state/roundcube"), 0755));
  const struct {
    std::string Stored;
    bool Kept;
  } keys[] = {{"abcdefabcdefabcdefabcdef", true},
              {"abcdefabcdefabcdefabcde", false},
              {"abcdefabcdefabcdefabcdef0", false},
              {" abcdefabcdefabcdefabcdef\n", true}};
  for (const auto& k : keys) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("state/roundcube/des_key"), k.Stored));
    ASSERT_EQ(Call("InstallRoundcube", R"({"server_hostname":"mail.example.com"})"),
              R"({"url":"https://mail.example.com/webmail/","installed":true})");
    const std::string des = Read("state/roundcube/des_key");
    if (k.Kept) {
      EXPECT_EQ(des, k.Stored) << k.Stored;
    } else {
      EXPECT_EQ(des.size(), 24U) << k.Stored;
      EXPECT_NE(des, k.Stored);
    }
    EXPECT_NE(Read("roundcube/conf.d/10-vestrion.inc.php")
                  .find("$config['des_key']     = '" + std::string(base::Trim(des)) + "';"),
              std::string::npos);
  }
  EXPECT_EQ(Read("etc-vestrion/roundcube-master.pass"), " kept-secret \n\n");
  EXPECT_TRUE(Verifies(Read("dovecot/vestrion-master.passwd"), "kept-secret"));
  EXPECT_EQ(Call("RoundcubeMasterPass", "{}"), R"({"password":"kept-secret"})");
}

// An earlier version served the webmail from the web servers' shared pool, or left the panel's
// sign-on without its own server, or nginx's user changed since the install: the agent's start
// installs again; a host without the webmail, or with it in place, is left alone.
TEST_F(RoundcubeTest, StartMovesAnEarlierInstallOntoItsOwnPool) {
  const std::string snippet = dir_.Join("nginx/snippets/roundcube.conf");
  const std::string own =
      RenderNginxSnippet("/var/lib/roundcube/public_html", dir_.Join("run/php/vestrion-webmail.sock"));
  struct Case {
    std::string Name;
    std::function<void()> Before;
    bool Repaired;
  };
  const std::vector<Case> cases = {
      {"never installed", [] {}, false},
      {"on the shared pool",
       [&] {
         ASSERT_TRUE(base::MkdirAll(dir_.Join("nginx/snippets"), 0755));
         ASSERT_TRUE(base::WriteFileAtomic(
             snippet, RenderNginxSnippet("/var/lib/roundcube/public_html", "/run/php/php8.2-fpm.sock")));
       },
       true},
      {"in place", [] {}, false},
      {"without the sign-on's server",
       [&] { ASSERT_EQ(::unlink(dir_.Join("nginx/conf.d/vestrion-webmail-signon.conf").c_str()), 0); }, true},
      {"nginx's user changed",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx/nginx.conf"), "user front;\n")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Before();
    FakeRunner runner;
    runner.On("apt-cache depends php-fpm", {.Out = "php-fpm\n  Depends: php8.2-fpm\n"});
    Handlers handlers(base::Logger(log_), runner, TestPaths());
    handlers.Start(base::Context());
    EXPECT_EQ(runner.CallLines().size() > 1, c.Repaired) << "only a repair installs";
    EXPECT_EQ(base::ReadFile(snippet).value_or(""), c.Name == "never installed" ? "" : own);
  }
  EXPECT_NE(Read("php/8.2/fpm/pool.d/vestrion-webmail.conf").find("\nlisten.owner = front\n"),
            std::string::npos);
}

// The sign-on socket's directory lies in the panel's state directory: a link in its place is
// neither followed nor given to the panel's group.
TEST_F(RoundcubeTest, TheSignOnDirectoryIsNeverALink) {
  const std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.Join("signon").c_str()), 0);
  EXPECT_TRUE(Call("InstallRoundcube", "{}")
                  .starts_with("error: install_roundcube: roundcube: open " + dir_.Join("signon")));
  EXPECT_EQ(ModeOf(elsewhere), 0755U);
  EXPECT_EQ(Read("nginx/conf.d/vestrion-webmail-signon.conf"), "missing");
}

TEST_F(RoundcubeTest, DatabaseSettingsOfDbconfigAreKept) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("roundcube/debian-db.php"), "<?php $dbtype='mysql';\n"));
  ASSERT_TRUE(Call("InstallRoundcube", "{}").starts_with("{\"url\""));
  EXPECT_EQ(Read("roundcube/debian-db.php"), "<?php $dbtype='mysql';\n");
}

TEST_F(RoundcubeTest, FailuresAndStatus) {
  EXPECT_TRUE(Call("RoundcubeMasterPass", "").starts_with("error: roundcube: read master password: "));
  EXPECT_TRUE(Call("InstallRoundcube", "").starts_with("error: install_roundcube: bad params: "));
  runner_.On("dpkg -s php8.2-imap", {.ExitCode = 1});
  runner_.On("apt-get install -y --no-install-recommends php8.2-imap",
             {.Err = "E: broken\n", .ExitCode = 100});
  EXPECT_EQ(Call("InstallRoundcube", "{}"),
            "error: install_roundcube: roundcube: apt-get install php8.2-imap: exit status 100 (E: broken)");
  runner_.On("dpkg -s roundcube", {.ExitCode = 1});
  EXPECT_EQ(Call("RoundcubeStatus", "{"), R"({"installed":false})");
}

}  // namespace
}  // namespace vestrion::agent::roundcube
