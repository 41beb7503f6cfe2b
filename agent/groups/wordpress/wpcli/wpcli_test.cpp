/*
 * Tests a WP-CLI manager by the effects it leaves behind: files and their owners, database rows,
 * and a log written by a shell script that stands in for wp. A test builds a Manager from a
 * runner, an HTTP client and Opts(), calls it, then reads the log back with ReadRuns and the file
 * system with StatOf. The basic fixture creates a real account once per suite and a fresh
 * directory tree per test, and skips its tests when it lacks root or sudo. The staging fixture
 * adds a private MariaDB server shared by its tests, so its SetUp rebuilds the databases each
 * time. HookRunner slips directory swaps in between the manager's commands, and TreeState shows
 * whether anything behind them changed.
 */
#include "agent/groups/wordpress/wpcli/wpcli.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::wpcli {
namespace {

// Each test runs in a process of its own, several at once: each takes a uid and user of its own.
uint32_t PickUID() {
  // Both uid and uid + 1 must be free, because kU2 is built from the second as the neighbouring
  // account. For pid 12345 the remainder is 645, so the search starts at 29645; if 29645 or 29646
  // is taken, it goes on with 29647.
  uint32_t uid = 29000 + static_cast<uint32_t>(::getpid() % 900);
  while (::getpwuid(uid) != nullptr || ::getpwuid(uid + 1) != nullptr) uid += 2;
  return uid;
}
// The strings below are built from this value during static initialisation, which follows the
// order of definition within a file, so it has to stay above them.
const uint32_t kUID = PickUID();
const std::string kU = "u" + std::to_string(kUID);
const std::string kU2 = "u" + std::to_string(kUID + 1);
const std::string kUser = "vtwp" + std::to_string(kUID);
// The view covers a whole literal, so data() is null-terminated and can be handed to putenv. The
// install test looks for this name in the environment that wp received.
constexpr std::string_view kSecretEnv = "VESTRION_TEST_AGENT_SECRET=do-not-leak";

// The defaults describe a path that could not be examined, so a failed lookup needs no separate
// error value.
struct Stat {
  bool Exists = false;
  bool IsDir = false;
  mode_t Mode = 0;
  uid_t UID = 0;
};
Stat StatOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link itself rather than its target, so a link to a directory has
  // IsDir false. Any failure, not just a missing path, ends as Exists false.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 040711 becomes
  // 0711.
  return {true, S_ISDIR(st.st_mode), st.st_mode & 07777, st.st_uid};
}

// The result is the raw status of std::system, in which a command's exit code 1 shows up as 256 on
// Linux. Compare it with 0 and read no more into it.
int Shell(const std::string& cmd) {
  return std::system(cmd.c_str());
}  // NOLINT(cert-env33-c)

// The stand-in wp: records every run (argv, environment, standard input) in the log, answers
// "core version" with a version, and is larger than 1024 bytes so that it counts as present.
std::string StandIn(const std::string& log) {
  // The argument and environment lines are written before standard input is read, and one input
  // line is read for each --prompt= argument. The version answer looks at $2 and $3 because the
  // manager passes --no-color first, so a change to that order would silence it.
  std::string script = base::Format(R"(#!/bin/bash
LOG=%s
{
  echo "RUN"
  echo "ID $(id -u) $(id -G) $(grep NoNewPrivs /proc/self/status | tr -d '[:space:]') ${PWD}"
  for a in "$@"; do echo "ARG $a"; done
  env | sort | sed 's/^/ENV /'
} >> "$LOG"
for a in "$@"; do
  case "$a" in
    --prompt=*) IFS= read -r line; echo "STDIN $line" >> "$LOG" ;;
  esac
done
if [ "$2" = "core" ] && [ "$3" = "version" ]; then echo "6.4.2"; fi
if [ -n "$WP_FAIL" ]; then exit 1; fi
exit 0
)",
                                    log);
  // This padding alone is 1103 bytes (2 + 1100 + 1), so the size does not hinge on the script
  // above. Bash has already left through exit 0 before it gets here.
  script += "# " + std::string(1100, '-') + "\n";
  return script;
}

struct WPRun {
  std::string ID;  // uid, groups, the no-new-privileges flag and the working directory
  // In command-line order and without the program's own name, so the tests can compare the whole
  // list at once.
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  // Holds one line per --prompt= argument, not the whole of standard input.
  std::vector<std::string> Stdin;
};
std::vector<WPRun> ReadRuns(const std::string& log) {
  std::vector<WPRun> runs;
  auto text = base::ReadFile(log);
  if (!text) return runs;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a closing newline nl is npos, substr then takes all that remains, and the next line
    // empties rest so that the loop ends.
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Each RUN line opens a new record and the lines after it fill that record. Anything before
    // the first RUN has no record to go to and is skipped.
    if (line == "RUN") runs.emplace_back();
    if (runs.empty()) continue;
    if (line.starts_with("ID ")) runs.back().ID = line.substr(3);
    if (line.starts_with("ARG ")) runs.back().Args.emplace_back(line.substr(4));
    if (line.starts_with("ENV ")) runs.back().Env.emplace_back(line.substr(4));
    if (line.starts_with("STDIN ")) runs.back().Stdin.emplace_back(line.substr(6));
  }
  return runs;
}

class FakeHTTP final : public httpclient::Client {
 public:
  // Keyed by the exact URL. A URL without an entry fails like a broken connection, while a bad
  // HTTP status has to be given as an entry of its own.
  std::map<std::string, httpclient::Response> Answers;
  std::vector<std::string> Asked;
  base::Result<httpclient::Response> Do(const base::Context& /*ctx*/,
                                        const httpclient::Request& req) override {
    // Recorded before the lookup, so a request that ends in an error still counts as asked.
    Asked.push_back(req.URL);
    auto it = Answers.find(req.URL);
    if (it == Answers.end()) return base::New("connection refused");
    return it->second;
  }
};

// One throw-away account for the suite: sudo runs the stand-in as it, for real.
class WPCLITest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving early keeps ok_ false, which SetUp turns into a skip for each test; nothing has been
    // created at that point.
    if (::geteuid() != 0 || ::access("/usr/bin/sudo", X_OK) != 0) return;
    (void)Shell(base::Format("userdel %s >/dev/null 2>&1", kUser));
    // -M makes no home, because each test builds its own under the temporary directory. -U gives
    // the account a group of its own, and the install test expects that group's number to equal
    // kUID.
    ok_ =
        Shell(base::Format("useradd -M -u %d -U -d /nonexistent -s /usr/sbin/nologin %s", kUID, kUser)) == 0;
  }
  static void TearDownTestSuite() {
    if (ok_) (void)Shell(base::Format("userdel %s >/dev/null 2>&1", kUser));
  }

  void SetUp() override {
    // GTEST_SKIP returns from this function only, so a derived SetUp that calls this one has to
    // ask IsSkipped() itself.
    if (!ok_) GTEST_SKIP() << "needs root, sudo and useradd";
    // The account has to pass through this directory to reach its home, the wp program and the
    // log.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::MkdirAll(home_, 0711));
    // The test runs as root, so the new home belongs to root until it is handed over here.
    ASSERT_EQ(::chown(home_.c_str(), kUID, kUID), 0);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("log"), 0777));
    ASSERT_EQ(::chmod(dir_.Join("log").c_str(), 0777), 0);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(program_, StandIn(log_), {.Mode = 0755}));
    ::putenv(const_cast<char*>(kSecretEnv.data()));  // NOLINT: a literal that lives forever
    ::setenv("EDITOR", "vi", 1);
    ::setenv("VISUAL", "vi", 1);
    ::setenv("PAGER", "less", 1);
  }

  Options Opts() {
    // FakeHTTP takes these URLs as plain keys, and EnsureInstalledTable reads them back from here
    // to register its answers. HomeRoot is the parent of home_, which adds the u<uid> part.
    return {.Program = program_,
            .DownloadURL = "http://127.0.0.1:1/wp-cli.phar",
            .DigestURL = "http://127.0.0.1:1/wp-cli.phar.sha512",
            .HomeRoot = dir_.Join("home")};
  }
  InstallParams Params(std::string install_path) const {
    // Both passwords contain the word Secret, so one search over the arguments covers them both.
    // The empty title is deliberate: the install test expects it to arrive as a bare --title=
    // argument.
    return {.UID = kUID,
            .InstallPath = std::move(install_path),
            .SiteURL = "https://blog.example.com",
            .SiteTitle = "",
            .AdminUser = "admin",
            .AdminPass = "admin-Secret-1",
            .AdminEmail = "a@example.com",
            .DBName = kU + "_wp",
            .DBUser = kU,
            .DBPass = "db-Secret-2"};
  }

  // Static because the account belongs to the suite, while the members below are built anew for
  // each test.
  static inline bool ok_ = false;
  // Has to stay ahead of home_, program_ and log_, whose initialisers call Join on it; members are
  // initialised in order of declaration.
  testutil::TempDir dir_;
  std::string home_ = dir_.Join(base::Format("home/u%d", kUID));
  std::string program_ = dir_.Join("bin/wp");
  std::string log_ = dir_.Join("log/wp.log");
  base::ExecRunner runner_;
  FakeHTTP http_;
};

TEST_F(WPCLITest, InstallRunsAsTheAccountWithPasswordsOnStandardInput) {
  Manager m(runner_, http_, Opts());
  auto done = m.Install(base::Context(), Params(""));
  ASSERT_TRUE(done) << done.error().str();
  const std::string dir = home_ + "/public_html";
  EXPECT_EQ(done->first, dir);
  EXPECT_EQ(done->second, "6.4.2");
  const Stat made = StatOf(dir);
  EXPECT_TRUE(made.IsDir);
  EXPECT_EQ(made.UID, kUID) << "the install directory is the account's";

  const std::vector<WPRun> runs = ReadRuns(log_);
  ASSERT_EQ(runs.size(), 4U);
  const std::vector<std::string> download = {"--no-color", "core", "download", "--force", "--path=" + dir};
  EXPECT_EQ(runs[0].Args, download);
  const std::vector<std::string> config = {"--no-color",
                                           "config",
                                           "create",
                                           "--path=" + dir,
                                           "--dbname=" + kU + "_wp",
                                           "--dbuser=" + kU,
                                           "--dbhost=localhost",
                                           "--dbprefix=wp_",
                                           "--skip-check",
                                           "--force",
                                           "--prompt=dbpass"};
  EXPECT_EQ(runs[1].Args, config);
  // The log holds the password although the arguments name only the field, which shows that it
  // travelled over standard input.
  EXPECT_EQ(runs[1].Stdin, std::vector<std::string>{"db-Secret-2"});
  const std::vector<std::string> install = {"--no-color",
                                            "core",
                                            "install",
                                            "--path=" + dir,
                                            "--url=https://blog.example.com",
                                            "--title=",
                                            "--admin_user=admin",
                                            "--admin_email=a@example.com",
                                            "--skip-email",
                                            "--prompt=admin_password"};
  EXPECT_EQ(runs[2].Args, install);
  EXPECT_EQ(runs[2].Stdin, std::vector<std::string>{"admin-Secret-1"});
  for (const WPRun& run : runs) {
    // Looks at each argument of each run, so a password that moved into an unexpected option or
    // into the fourth run would be noticed too.
    for (const std::string& a : run.Args) {
      EXPECT_EQ(a.find("Secret"), std::string::npos) << "a password on the command line: " << a;
    }
    for (const std::string& e : run.Env) {
      EXPECT_FALSE(e.starts_with("VESTRION_TEST_AGENT_SECRET")) << "the agent's environment reached WP-CLI";
      for (const char* name : {"EDITOR=", "VISUAL=", "PAGER="}) EXPECT_FALSE(e.starts_with(name)) << e;
    }
    // The account alone, its own group, nothing to gain by exec, in the site's directory.
    EXPECT_EQ(run.ID, base::Format("%d %d NoNewPrivs:1 %s", kUID, kUID, dir));
    EXPECT_NE(std::ranges::find(run.Env, "USER=" + std::string(kUser)), run.Env.end());
    EXPECT_NE(std::ranges::find(run.Env, "PATH=/usr/local/bin:/usr/bin:/bin"), run.Env.end());
  }
}

TEST_F(WPCLITest, InstallPathTable) {
  // The neighbour's directory really exists, so the refusal of that path cannot be put down to a
  // missing target.
  ASSERT_TRUE(base::MkdirAll(dir_.Join(base::Format("home/u%d/site", kUID + 1)), 0755));
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (home_ + "/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(dir_.Join("outside"), 0777));
  struct Case {
    std::string Path;
    std::string Want;  // the directory, or empty when refused
  };
  // Relative paths start at the home, and dot segments are resolved before the check:
  // blog/../shop/ ends as shop. The entry home_ + "x/site" begins with the same text as the home,
  // as /home/u29645x/site does with /home/u29645, yet lies outside it, so comparing prefixes
  // without a path boundary would accept it. The link entries stay inside the home as text but
  // lead out of it on disk.
  const std::vector<Case> cases = {
      {"", home_ + "/public_html"},
      {"blog", home_ + "/blog"},
      {"blog/../shop/", home_ + "/shop"},
      {home_, home_},
      {home_ + "x/site", ""},
      {"../site", ""},
      {home_ + "/../" + kU2 + "/site", ""},
      {"link/site", ""},
      {"link", ""},
  };
  for (const Case& c : cases) {
    Manager m(runner_, http_, Opts());
    auto done = m.Install(base::Context(), Params(c.Path));
    if (c.Want.empty()) {
      // Either message will do: one comes from judging the path, the other from creating the
      // directory.
      ASSERT_FALSE(done) << c.Path;
      EXPECT_TRUE(done.error().str().starts_with("wpcli: install_path ") ||
                  done.error().str().starts_with("wpcli: ensure install dir: "))
          << done.error().str();
    } else {
      ASSERT_TRUE(done) << c.Path << ": " << done.error().str();
      EXPECT_EQ(done->first, c.Want);
    }
  }
  EXPECT_FALSE(StatOf(dir_.Join("outside/site")).Exists) << "nothing was made through the link";
}

TEST_F(WPCLITest, ExistingWordPressFilesAndMissingPHPRefuse) {
  // A wp-load.php alone is enough to count as an existing site; the rest of WordPress is not
  // needed for the refusal.
  ASSERT_TRUE(base::MkdirAll(home_ + "/public_html", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/public_html/wp-load.php", "<?php"));
  Manager m(runner_, http_, Opts());
  auto r = m.Install(base::Context(), Params(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().str(),
            "wpcli: wp-load.php already exists at " + home_ + "/public_html \u2014 refusing to overwrite");

  // Uses another directory, as public_html now holds wp-load.php and would be refused for that
  // reason instead of for the PHP version.
  InstallParams p = Params("blog");
  p.PHPVersion = "7.0";
  r = m.Install(base::Context(), p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().str().starts_with("wpcli: mysqli extension not loaded for php 7.0 \u2014"))
      << r.error().str();
  EXPECT_EQ(StatOf(home_ + "/blog").UID, kUID) << "the directory is made before the check";
  EXPECT_TRUE(ReadRuns(log_).empty()) << "nothing downloaded";
}

TEST_F(WPCLITest, EnsureInstalledTable) {
  // The body is 2019 bytes long (19 + 2000), above the 1024-byte limit, so once installed it would
  // itself count as present.
  const std::string phar = "#!/usr/bin/env php\n" + std::string(2000, 'x');
  struct Case {
    std::string Name;
    size_t Existing;  // bytes at the program's path before; 0: none
    int Status;
    std::string Digest;
    bool WantOK;
    bool WantFetched;
  };
  // The expected digest comes from the sha512sum program rather than from the project's own crypto
  // code, so an error there cannot confirm itself.
  auto sha512 = [&] {
    testutil::TempDir d;
    EXPECT_TRUE(base::WriteFileAtomic(d.Join("f"), phar));
    FILE* p = ::popen(("sha512sum " + d.Join("f")).c_str(), "r");  // NOLINT(cert-env33-c)
    // fgets stores at most 199 characters here, which holds the digest even when the file name
    // after it is cut off.
    char buf[200] = {};
    EXPECT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    // A SHA-512 digest is 64 bytes, hence 128 hexadecimal digits; the separator and file name that
    // follow are dropped.
    return std::string(buf).substr(0, 128);
  }();
  // The size limit is tested from both sides: 1025 bytes are kept and 1024 are replaced. The first
  // case also offers status 500, so a needless download would fail it. The digest is accepted both
  // bare and in sha512sum's form with a file name behind it.
  const std::vector<Case> cases = {
      {"1025 bytes stay", 1025, 500, sha512, true, false},
      {"1024 bytes are replaced", 1024, 200, sha512 + "  wp-cli.phar\n", true, true},
      {"missing is fetched", 0, 200, sha512, true, true},
      {"bad status", 0, 404, sha512, false, true},
      {"digest mismatch", 0, 200, std::string(128, 'a'), false, true},
  };
  for (const Case& c : cases) {
    ::unlink(program_.c_str());
    if (c.Existing > 0) {
      ASSERT_TRUE(base::WriteFileAtomic(program_, std::string(c.Existing, 'o')));
    }
    FakeHTTP http;
    http.Answers[Opts().DownloadURL] = {.Status = c.Status, .Body = phar};
    // The digest request always succeeds, so the bad-status case fails because of the program
    // download alone.
    http.Answers[Opts().DigestURL] = {.Status = 200, .Body = c.Digest};
    Manager m(runner_, http, Opts());
    auto r = m.EnsureInstalled(base::Context());
    EXPECT_EQ(static_cast<bool>(r), c.WantOK) << c.Name << ": " << (r ? "" : r.error().str());
    EXPECT_EQ(!http.Asked.empty(), c.WantFetched) << c.Name;
    EXPECT_FALSE(StatOf(program_ + ".tmp").Exists) << c.Name << ": the temporary file is gone";
    const Stat st = StatOf(program_);
    // The case that keeps its old file is left out here, because its content is the filler written
    // above and not the phar.
    if (c.WantOK && c.WantFetched) {
      EXPECT_EQ(*base::ReadFile(program_), phar) << c.Name;
      EXPECT_EQ(st.Mode, 0755U) << c.Name;
    }
    if (!c.WantOK) {
      EXPECT_FALSE(st.Exists) << c.Name << ": a refused download leaves no program";
    }
  }
  using Rel = std::pair<std::string, bool>;
  EXPECT_EQ(RelativePath("/a/b/", "/a/b"), Rel(".", true));
  // /a/bc starts with the text /a/b but is not inside it; the match has to end at a path
  // separator.
  EXPECT_EQ(RelativePath("/a/b", "/a/bc"), Rel("", false));
  EXPECT_EQ(RelativePath("/a/b", "/a/b/c/d"), Rel("c/d", true));
}

// Staging and promotion with real cp, rsync, mysqldump and mysql against a private server.
class WPStagingTest : public WPCLITest {
 protected:
  // Hides the base function of the same name, so the account has to be set up by an explicit call.
  // If the server does not start, server_ stays null and SetUp skips the tests.
  static void SetUpTestSuite() {
    WPCLITest::SetUpTestSuite();
    if (!ok_) return;
    auto server = mariadbtest::Server::Start();
    if (!server) return;
    server_ = std::move(*server);
    // The clients read this option file after the host's, so they reach the private server.
    client_conf_ = std::make_unique<testutil::TempDir>();
    if (!base::WriteFileAtomic(client_conf_->Join("my.cnf"), "[client]\nsocket=" + server_->Socket() + "\n"))
      return;
    ::setenv("MYSQL_UNIX_PORT", server_->Socket().c_str(), 1);
    ::setenv("MYSQL_HOME", client_conf_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("MYSQL_UNIX_PORT");
    ::unsetenv("MYSQL_HOME");
    // Statics would otherwise live until the process exits; resetting them here ends the server
    // and removes its option file with the suite.
    server_.reset();
    client_conf_.reset();
    WPCLITest::TearDownTestSuite();
  }
  void SetUp() override {
    WPCLITest::SetUp();
    // The base SetUp may have skipped, which ends only that function. Without this check the lines
    // below would go on without an account or a home.
    if (IsSkipped()) return;
    if (!server_) GTEST_SKIP() << "mariadbd not available";
    // The server outlives each test and a promotion drops the staging database, so both databases
    // are made afresh. The single row live-row later tells which database a copy came from. Admin
    // returns an empty string when all statements succeed.
    ASSERT_EQ(server_->Admin({"DROP DATABASE IF EXISTS " + kU + "_live",
                              "DROP DATABASE IF EXISTS " + kU + "_wp_stage",
                              "CREATE DATABASE " + kU + "_live", "CREATE DATABASE " + kU + "_wp_stage",
                              "CREATE TABLE " + kU + "_live.wp_options (v VARCHAR(100))",
                              "INSERT INTO " + kU + "_live.wp_options VALUES ('live-row')"}),
              "");
    live_ = home_ + "/blog";
    MakeSite(live_, "live");
    // MakeSite writes as root, while the manager's steps act as the account, so the tree is handed
    // over after it is complete.
    ASSERT_EQ(Shell("chown -R " + std::to_string(kUID) + ":" + std::to_string(kUID) + " " + home_), 0);
  }
  // The dumper and the confined loader reach the private server; an import's journal is the
  // test's own.
  Options Opts() {
    // Opts is not virtual: tests of this fixture get this version because it hides the base one,
    // which is called here for the common fields.
    Options o = WPCLITest::Opts();
    o.MariaDB = {.Socket = server_->Socket(), .User = "root", .ImportJournal = dir_.Join("db-imports")};
    return o;
  }
  // The marker becomes both the content of index.php and the name of a file no other marker has. A
  // test can thus tell which tree a file came from and whether a synchronisation removed the extra
  // one. A failed ASSERT leaves only this helper, not the calling test.
  static void MakeSite(const std::string& dir, const std::string& marker) {
    ASSERT_TRUE(base::MkdirAll(dir + "/wp-includes", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/wp-includes/version.php", "<?php $wp_version = '6.4.2';"));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/index.php", marker));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + marker + "-only.txt", marker));
  }
  std::string Query(const std::string& sql) {
    mariadbtest::Client c(server_->Socket(), "root", "");
    return c.Query(sql);
  }
  // The destination lies inside the source, so the copy must leave itself out. Both database names
  // carry the account's u<uid>_ prefix.
  StageParams Stage() const {
    return {.UID = kUID,
            .SrcPath = live_,
            .DstPath = live_ + "/staging-0a1b2c3d",
            .SrcDBName = kU + "_live",
            .DstDBName = kU + "_wp_stage",
            .DBUser = kU,
            .FromURL = "https://blog.example.com",
            .ToURL = "https://blog.example.com/staging-0a1b2c3d"};
  }
  // The reverse of Stage(): the databases and URLs change places. The backup is a sibling of the
  // live site, named with the site's path plus -prev-.
  PromoteParams Promote() const {
    return {.UID = kUID,
            .StagingPath = live_ + "/staging-0a1b2c3d",
            .LivePath = live_,
            .BackupPath = live_ + "-prev-20260101-120000",
            .StagingDB = kU + "_wp_stage",
            .LiveDB = kU + "_live",
            .FromURL = "https://blog.example.com/staging-0a1b2c3d",
            .ToURL = "https://blog.example.com",
            .KeepBackup = true};
  }

  static inline std::unique_ptr<mariadbtest::Server> server_;
  static inline std::unique_ptr<testutil::TempDir> client_conf_;
  std::string live_;
};

TEST_F(WPStagingTest, StageThenPromote) {
  Manager m(runner_, http_, Opts());
  auto staged = m.Stage(base::Context(), Stage());
  ASSERT_TRUE(staged) << staged.error().str();
  const std::string staging = live_ + "/staging-0a1b2c3d";
  EXPECT_EQ(staged->first, staging);
  EXPECT_EQ(staged->second, "6.4.2");
  EXPECT_EQ(*base::ReadFile(staging + "/index.php"), "live");
  EXPECT_FALSE(StatOf(staging + "/staging-0a1b2c3d").Exists) << "the copy did not copy into itself";
  EXPECT_EQ(StatOf(staging).UID, kUID);
  EXPECT_EQ(Query("SELECT v FROM " + kU + "_wp_stage.wp_options"), "live-row");
  std::vector<WPRun> runs = ReadRuns(log_);
  ASSERT_EQ(runs.size(), 3U);
  // The copied configuration still names the live database. It has to be switched before
  // search-replace runs, or the URLs would be rewritten in the live site's tables.
  EXPECT_EQ(runs[0].Args,
            (std::vector<std::string>{"--no-color", "config", "set", "DB_NAME", kU + "_wp_stage",
                                      "--path=" + staging, "--type=constant"}));
  EXPECT_EQ(runs[1].Args,
            (std::vector<std::string>{"--no-color", "search-replace", "https://blog.example.com",
                                      "https://blog.example.com/staging-0a1b2c3d", "--path=" + staging,
                                      "--all-tables", "--skip-columns=guid", "--report-changed-only"}));
  for (const auto& e : std::filesystem::directory_iterator(home_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".wp-stage-tmp-")) << e.path();

  // The staging copy changes; older snapshots of this site go, another site's stay.
  ASSERT_TRUE(base::WriteFileAtomic(staging + "/index.php", "staged"));
  ::unlink((staging + "/live-only.txt").c_str());
  // Together with the two lines above this makes one change of each kind: altered file content, a
  // missing file and an altered row. Each is looked for again after the promotion.
  ASSERT_EQ(server_->Admin({"UPDATE " + kU + "_wp_stage.wp_options SET v = 'staged-row'"}), "");
  // This name is the live path plus -prev-, so it counts as an older snapshot of the site. In
  // blog2-prev-x a 2 follows blog, which makes it another site's snapshot.
  ASSERT_TRUE(base::MkdirAll(live_ + "-prev-x", 0755));
  ASSERT_TRUE(base::MkdirAll(home_ + "/blog2-prev-x", 0755));
  ::truncate(log_.c_str(), 0);

  auto promoted = m.Promote(base::Context(), Promote());
  ASSERT_TRUE(promoted) << promoted.error().str();
  const std::string snapshot = live_ + "-prev-20260101-120000";
  EXPECT_EQ(*promoted, snapshot);
  EXPECT_EQ(*base::ReadFile(live_ + "/index.php"), "staged");
  EXPECT_FALSE(StatOf(live_ + "/live-only.txt").Exists) << "files the staging copy lacks are deleted";
  EXPECT_FALSE(StatOf(staging).Exists) << "the staging directory is cleaned up";
  EXPECT_EQ(Query("SELECT v FROM " + kU + "_live.wp_options"), "staged-row");
  EXPECT_EQ(
      Query("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" + kU + "_wp_stage'"),
      "0");

  // The live content as it was before the promotion, which shows that the snapshot is taken before
  // the files are synchronised.
  EXPECT_EQ(*base::ReadFile(snapshot + "/index.php"), "live");
  EXPECT_FALSE(StatOf(snapshot + "/staging-0a1b2c3d").Exists) << "the staging copy is not in the snapshot";
  const Stat dump = StatOf(snapshot + "/" + std::string(kSnapshotDumpName));
  EXPECT_EQ(dump.Mode, 0600U);
  EXPECT_EQ(dump.UID, kUID);
  EXPECT_NE(base::ReadFile(snapshot + "/" + std::string(kSnapshotDumpName))->find("live-row"),
            std::string::npos)
      << "the live database is in the snapshot";
  // Older snapshots are removed even though KeepBackup is set; the flag spares the one just made.
  EXPECT_FALSE(StatOf(live_ + "-prev-x").Exists);
  EXPECT_TRUE(StatOf(home_ + "/blog2-prev-x").Exists);
  runs = ReadRuns(log_);
  ASSERT_GE(runs.size(), 2U);
  // The synchronised files bring the staging copy's configuration along, so DB_NAME is set back to
  // the live database.
  EXPECT_EQ(runs[0].Args, (std::vector<std::string>{"--no-color", "config", "set", "DB_NAME", kU + "_live",
                                                    "--path=" + live_, "--type=constant"}));
}

// HookRunner runs real programs and lets a test act right before or after the first command
// that a predicate picks: the moment where a tenant's process would swap a directory for a link.
class HookRunner final : public base::Runner {
 public:
  struct Hook {
    // Called for each command until it first returns true; after that the hook is spent.
    std::function<bool(const base::Command&)> Picks;
    std::function<void()> Before;
    std::function<void()> After;
    bool Fired = false;
  };
  explicit HookRunner(std::vector<Hook> hooks) : hooks_(std::move(hooks)) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    Hook* hook = nullptr;
    for (Hook& h : hooks_) {
      // At most one hook acts on a command. Two hooks with the same predicate would therefore fire
      // on the first and the second matching command.
      if (!h.Fired && h.Picks(cmd)) {
        h.Fired = true;
        hook = &h;
        break;
      }
    }
    // An empty std::function tests as false, so a case fills in only the side it needs and leaves
    // the other as {}.
    if (hook != nullptr && hook->Before) hook->Before();
    auto r = real_.Run(ctx, cmd);
    if (hook != nullptr && hook->After) hook->After();
    return r;
  }
  // Also true for an empty list of hooks, so it means something only when at least one was given.
  bool AllFired() const { return std::ranges::all_of(hooks_, &Hook::Fired); }

 private:
  std::vector<Hook> hooks_;
  base::ExecRunner real_;
};

// Matches part of an argument as well, so setpriv is found in a full path to the program or inside
// a longer shell string.
bool ArgvHas(const base::Command& cmd, std::string_view word) {
  return std::ranges::any_of(cmd.Argv,
                             [&](const std::string& a) { return a.find(word) != std::string::npos; });
}

// TreeState is everything of a tree that a write, chown or removal would change.
std::string TreeState(const std::string& root) {
  std::string s;
  // The iterator does not descend into linked directories by default, and lstat describes the
  // links themselves, so the state covers this tree and not what its links point to.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    s += base::Format("%s %o %d:%d", e.path().string(), st.st_mode, st.st_uid, st.st_gid);
    // With the content included, a rewrite that keeps mode and owner still shows as a difference.
    if (S_ISREG(st.st_mode)) s += " " + *base::ReadFile(e.path().string());
    s += "\n";
  }
  return s;
}

// The account swaps a directory of its tree for a link (or flips a parent) at the moment
// between two steps of a promotion or a staging; root used to write, chown or remove through
// it. Every step now acts as the account: the tree behind the link stays as it was.
TEST_F(WPStagingTest, SwappedDirectoriesLeadNowhere) {
  // The site sits one level below the home, so that a test can replace its parent directory while
  // the home itself stays in place.
  const std::string sites = home_ + "/sites";
  const std::string live = sites + "/blog";
  const std::string staging = live + "/staging-0a1b2c3d";
  const std::string backup = live + "-prev-20260101-120000";
  // Behind the links: root's tree, shaped like the site so that every step finds its way.
  const std::string victim = dir_.Join("victim");
  // The real directory is moved aside rather than deleted, and the link then takes over its exact
  // path, as a tenant could do with two calls.
  auto swap = [](const std::string& dir, const std::string& target) {
    ASSERT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0) << dir;
    ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0) << dir;
    // lchown changes the owner of the link and leaves its target alone; plain chown would alter
    // the very tree that must stay unchanged.
    ASSERT_EQ(::lchown(dir.c_str(), kUID, kUID), 0);
  };
  // The directory's name is known only while the staging runs, so it is searched for when the hook
  // fires. If none is found, the empty path makes the rename in swap fail and the test reports it.
  auto tmp_dir = [&] {
    for (const auto& e : std::filesystem::directory_iterator(live))
      if (e.path().filename().string().starts_with(".wp-stage-tmp-")) return e.path().string();
    return std::string();
  };
  // A hook fires once, so this picks the first rsync, the snapshot's copy. The later
  // synchronisation is told apart by its --delete option.
  auto is_rsync = [](const base::Command& c) { return c.Argv.front() == "rsync"; };
  auto is_sync = [](const base::Command& c) { return c.Argv.front() == "rsync" && ArgvHas(c, "--delete"); };
  auto is_snapshot_dump = [](const base::Command& c) { return ArgvHas(c, "setpriv"); };
  auto is_last_wp = [](const base::Command& c) { return ArgvHas(c, "search-replace"); };
  struct Case {
    std::string Name;
    bool Stage;  // the staging copy; else the promotion
    std::vector<HookRunner::Hook> Hooks;
  };
  // Each case places one swap, either right before a command or right after it, so that the next
  // step meets a link where it expects a directory.
  std::vector<Case> cases = {
      {"staging: the copy's new directory swapped before the copy",
       true,
       {{[](const base::Command& c) { return c.Argv.front() == "cp"; },
         [&] { swap(tmp_dir(), victim); },
         {}}}},
      {"staging: the live site's parent flipped before the copy",
       true,
       {{[](const base::Command& c) { return c.Argv.front() == "cp"; }, [&] { swap(sites, victim); }, {}}}},
      {"promotion: the snapshot swapped before its copy",
       false,
       {{is_rsync, [&] { swap(backup, victim); }, {}}}},
      {"promotion: the snapshot swapped before the database dump",
       false,
       {{is_snapshot_dump, [&] { swap(backup, victim); }, {}}}},
      {"promotion: the parent flipped before old snapshots are pruned",
       false,
       {{is_snapshot_dump, {}, [&] { swap(sites, victim); }}}},
      {"promotion: the parent flipped before the synchronisation",
       false,
       {{is_sync, [&] { swap(sites, victim); }, {}}}},
      {"promotion: the staging directory swapped before its removal",
       false,
       {{is_last_wp, {}, [&] { swap(staging, victim + "/blog/staging-0a1b2c3d"); }}}},
      {"promotion: the parent flipped before the clean-up",
       false,
       {{is_last_wp, {}, [&] { swap(sites, victim); }}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The previous case may have left a link at this path. remove_all deletes a link without
    // following it, so the real tree is then removed under its .moved name and the tree behind the
    // link on its own.
    std::filesystem::remove_all(sites);
    std::filesystem::remove_all(sites + ".moved");
    std::filesystem::remove_all(victim);
    MakeSite(live, "live");
    if (!c.Stage) MakeSite(staging, "staged");
    // Runs before the tree behind the links is created, and only on the site's own path, so that
    // other tree stays root's.
    ASSERT_EQ(Shell("chown -R " + std::to_string(kUID) + ":" + std::to_string(kUID) + " " + sites), 0);
    // With sites replaced by a link to victim, the path sites/blog leads to victim/blog. A step
    // that followed the link would find a complete site there instead of stopping at a missing
    // path.
    MakeSite(victim + "/blog", "root");
    MakeSite(victim + "/blog/staging-0a1b2c3d", "root-staged");
    // An old snapshot name that fits the -prev- pattern, so pruning through a flipped parent would
    // have something to delete.
    ASSERT_TRUE(base::MkdirAll(victim + "/blog-prev-20250101-000000/keep", 0755));
    ASSERT_TRUE(base::MkdirAll(victim + "/blog-prev-20250101-000000/wp-includes", 0755));
    // Taken after the tree is complete and before the manager starts, so that any difference comes
    // from the run.
    const std::string before = TreeState(victim);
    // An earlier promotion may have got as far as dropping this database, and the next case needs
    // it again.
    ASSERT_EQ(server_->Admin({"CREATE DATABASE IF NOT EXISTS " + kU + "_wp_stage"}), "");

    // Moving the hooks out empties the case, which is why the loop takes it by non-const
    // reference.
    HookRunner runner(std::move(c.Hooks));
    Manager m(runner, http_, Opts());
    // The result is dropped in both branches, because the manager may either finish or refuse;
    // only the tree behind the link decides.
    if (c.Stage) {
      StageParams p = Stage();
      p.SrcPath = live;
      p.DstPath = staging;
      (void)m.Stage(base::Context(), p);
    } else {
      PromoteParams p = Promote();
      p.StagingPath = staging;
      p.LivePath = live;
      p.BackupPath = backup;
      p.KeepBackup = false;
      (void)m.Promote(base::Context(), p);
    }
    // If a predicate matched no command, nothing would be swapped and the comparison below would
    // hold without testing anything.
    EXPECT_TRUE(runner.AllFired()) << "the swap happened";
    EXPECT_EQ(TreeState(victim), before) << "nothing was written, chowned or removed behind the link";
  }
}

// Honest input still works: a site at the home's own top copies through a directory inside it.
TEST_F(WPStagingTest, StagesASiteAtTheTopOfTheHome) {
  MakeSite(home_, "top");
  ASSERT_EQ(Shell("chown -R " + std::to_string(kUID) + ":" + std::to_string(kUID) + " " + home_), 0);
  // Sets the mode that the check on the copy expects, so the test does not depend on how the home
  // was created.
  ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
  Manager m(runner_, http_, Opts());
  StageParams p = Stage();
  p.SrcPath = home_;
  p.DstPath = home_ + "/staging-0a1b2c3d";
  auto staged = m.Stage(base::Context(), p);
  ASSERT_TRUE(staged) << staged.error().str();
  EXPECT_EQ(*base::ReadFile(p.DstPath + "/index.php"), "top");
  // SetUp already placed the blog site in the home, so copying the home has to bring that nested
  // site along.
  EXPECT_EQ(*base::ReadFile(p.DstPath + "/blog/index.php"), "live");
  EXPECT_EQ(StatOf(p.DstPath).Mode, 0711U) << "the copy keeps the source's mode";
  EXPECT_EQ(StatOf(p.DstPath + "/blog/index.php").UID, kUID);
  for (const auto& e : std::filesystem::directory_iterator(home_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".wp-stage-tmp-")) << e.path();
  EXPECT_FALSE(StatOf(p.DstPath + "/staging-0a1b2c3d").Exists);
}

// What the account wrote into its database reaches the loader as dump text: a routine whose
// body holds a client command, and a LOAD DATA LOCAL of a root-only file. The dumper here puts
// them in front of the real dump, as a server that keeps such a body would; staged or promoted,
// the command runs nowhere, the file is read by no one, and the target database stays as it was.
TEST_F(WPStagingTest, ADumpsClientCommandsRunNowhere) {
  // The process id in the name keeps test processes that run side by side apart.
  const std::string mark = base::Format("/dev/shm/vestrion-wp-mark-%d", ::getpid());
  const std::string secret = base::Format("/root/vestrion-wp-secret-%d", ::getpid());
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root-only-secret\n", {.Mode = 0600}));
  // The confined loader runs the programs of this directory too, so it lies outside the trees
  // it hides (/tmp among them).
  char bin[] = "/usr/local/lib/vestrion-wp-test-XXXXXX";
  // mkdtemp replaces the six X characters in the buffer itself, which is why bin is an array and
  // not a pointer to a literal.
  ASSERT_NE(::mkdtemp(bin), nullptr);
  // mkdtemp creates the directory with mode 0700, which would shut out programs that run under
  // another account.
  ASSERT_EQ(::chmod(bin, 0755), 0);
  ASSERT_EQ(::symlink(base::LookPath("mysql").value_or("/usr/bin/mysql").c_str(),
                      (std::string(bin) + "/mysql").c_str()),
            0);
  // Kept as a separate path because the wrapper in bin is also called mysqldump; it hands over to
  // the real program through this one.
  const std::string real_dump = base::LookPath("mysqldump").value_or("/usr/bin/mysqldump");
  struct Case {
    std::string Name;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {"a client command in a routine body", "DELIMITER ;;\nCREATE PROCEDURE `hostile`()\nBEGIN\n\\! touch " +
                                                 mark +
                                                 "\nSELECT 1;\nEND ;;\n"
                                                 "DELIMITER ;\n"},
      {"LOAD DATA LOCAL of a root-only file",
       "CREATE TABLE loot (l TEXT);\nLOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE loot;\n"},
  };
  // One manager serves all cases: Bin names the directory, and the files in it are rewritten
  // before each case.
  Manager m(runner_, http_, [&] {
    Options o = Opts();
    o.MariaDB.Bin = bin;
    return o;
  }());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(base::WriteFileAtomic(std::string(bin) + "/hostile.sql", c.Text, {.Mode = 0644}));
    // The wrapper prints the prepared text and then becomes the real dumper with the same
    // arguments, so the loader reads both as one stream.
    ASSERT_TRUE(base::WriteFileAtomic(
        std::string(bin) + "/mysqldump",
        base::Format("#!/bin/sh\ncat %s/hostile.sql\nexec %s \"$@\"\n", bin, real_dump), {.Mode = 0755}));
    (void)Shell("rm -rf " + live_ + "/staging-0a1b2c3d");
    // Called after the staging and again after the promotion. It looks at both databases, so it
    // also catches an object that was created in the wrong one.
    const auto unchanged = [&] {
      EXPECT_FALSE(StatOf(mark).Exists) << "a command ran";
      for (const std::string& db : {kU + "_live", kU + "_wp_stage"}) {
        EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                        "' AND TABLE_NAME = 'loot'"),
                  "0")
            << db;
        EXPECT_EQ(
            Query("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '" + db + "'"),
            "0")
            << db;
      }
      EXPECT_EQ(Query("SELECT v FROM " + kU + "_live.wp_options"), "live-row");
      // The backslash makes the underscore literal, since a bare one matches any character in
      // LIKE. No database account whose name starts with vra_ may be left behind, even though the
      // load failed.
      EXPECT_EQ(Query("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'vra\\_%'"), "0");
    };
    auto staged = m.Stage(base::Context(), Stage());
    ASSERT_FALSE(staged);
    // The error message is checked too, as text read from the file could otherwise reach the
    // caller through it.
    EXPECT_EQ(staged.error().str().find("root-only-secret"), std::string::npos) << staged.error().str();
    EXPECT_EQ(
        Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + kU + "_wp_stage'"),
        "0")
        << "the staging database is as it was";
    unchanged();

    // The staging step above failed, so the promotion is given a staging directory made by hand
    // and handed to the account.
    MakeSite(live_ + "/staging-0a1b2c3d", "staged");
    ASSERT_EQ(Shell("chown -R " + std::to_string(kUID) + ":" + std::to_string(kUID) + " " + home_), 0);
    (void)Shell("rm -rf " + live_ + "-prev-20260101-120000");
    auto promoted = m.Promote(base::Context(), Promote());
    ASSERT_FALSE(promoted);
    EXPECT_EQ(promoted.error().str().find("root-only-secret"), std::string::npos) << promoted.error().str();
    EXPECT_EQ(*base::ReadFile(live_ + "/index.php"), "live") << "nothing promoted";
    unchanged();
  }
  (void)::unlink(secret.c_str());
  // With an error code, a failed clean-up is ignored instead of throwing out of a test that has
  // already finished its checks.
  std::error_code ec;
  std::filesystem::remove_all(bin, ec);
}

TEST_F(WPStagingTest, RefusalsChangeNothing) {
  Manager m(runner_, http_, Opts());
  const std::string victim = dir_.Join("victim");
  ASSERT_TRUE(base::MkdirAll(victim, 0755));
  // The snapshot path used by Promote() is occupied by a link from the start, so the unedited
  // promotion below has to be refused because of it.
  ASSERT_EQ(::symlink(victim.c_str(), (live_ + "-prev-20260101-120000").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (home_ + "/elsewhere").c_str()), 0);

  struct StageCase {
    std::string Name;
    // Each edit changes one field of otherwise valid parameters, so a refusal can be traced to
    // that field.
    std::function<void(StageParams&)> Edit;
  };
  // A value that starts with dashes would be read by wp as an option instead of a URL. In the last
  // entry, blog/../elsewhere/copy resolves to a path inside the home, yet elsewhere is a link that
  // leads out, so checking the text alone would not be enough.
  const std::vector<StageCase> stage_cases = {
      {"foreign source db", [](StageParams& p) { p.SrcDBName = "mysql"; }},
      {"other account's db", [](StageParams& p) { p.DstDBName = kU2 + "_wp"; }},
      {"option as url", [](StageParams& p) { p.ToURL = "--url=https://evil"; }},
      {"not http", [](StageParams& p) { p.FromURL = "ftp://blog.example.com"; }},
      {"destination outside", [this](StageParams& p) { p.DstPath = dir_.Join("copy"); }},
      {"destination through a link", [](StageParams& p) { p.DstPath = p.SrcPath + "/../elsewhere/copy"; }},
  };
  for (const StageCase& c : stage_cases) {
    StageParams p = Stage();
    c.Edit(p);
    EXPECT_FALSE(m.Stage(base::Context(), p)) << c.Name;
  }
  PromoteParams p = Promote();
  auto r = m.Promote(base::Context(), p);
  ASSERT_FALSE(r);
  // Here the link is a parent of the snapshot path and not its last part, so looking only at the
  // final component would miss it.
  p.BackupPath = home_ + "/elsewhere/snap";
  EXPECT_FALSE(m.Promote(base::Context(), p)) << "a snapshot through a link";
  p = Promote();
  p.LiveDB = kU + "_live`; DROP DATABASE mysql; --";
  EXPECT_FALSE(m.Promote(base::Context(), p));
  EXPECT_TRUE(std::filesystem::is_empty(victim)) << "nothing was written through the links";
  // An empty log means that the refusals came before wp was started at all.
  EXPECT_TRUE(ReadRuns(log_).empty());
  EXPECT_EQ(Query("SELECT v FROM " + kU + "_live.wp_options"), "live-row");
}

}  // namespace
}  // namespace vestrion::agent::wpcli
