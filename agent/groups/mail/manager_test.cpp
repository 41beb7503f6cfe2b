/*
 * Checks the mail stack's configuration renders and the manager that installs them, without
 * running a real package manager or service. The render test compares generated text with golden
 * files. The manager tests work in a temporary directory: Manager writes real files there, while
 * the commands it would run go to a FakeRunner, which records them and gives scripted results. A
 * test therefore scripts failures first, calls the manager, then compares the recorded command
 * lines, the files on disk and the error text. Where two runs must be told apart, a second runner
 * and Manager share the same paths, so files carry over but the command log starts empty.
 */
#include "agent/groups/mail/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "agent/groups/mail/dovecot/dovecot.h"
#include "agent/groups/mail/opendkim/opendkim.h"
#include "agent/groups/mail/postfix/postfix.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::mail {
namespace {

using testutil::FakeRunner;

// Golden files are rewritten from the renders with VESTRION_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(VESTRION_MAIL_TESTDATA) + "/" + name;
  // Only the variable's presence is tested, so VESTRION_UPDATE_GOLDEN=0 or an empty value also
  // rewrites the files.
  if (std::getenv("VESTRION_UPDATE_GOLDEN") != nullptr) {
    // A failed ASSERT returns from this helper alone, not from the test that called it, so the
    // caller's loop still goes on to the remaining files.
    ASSERT_TRUE(base::WriteFileAtomic(path, got));
    return;
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << path << " is missing; run with VESTRION_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, *want) << name;
}

// The main.cf that the OpenDKIM, spam-filter and rate-limit installs leave, in that order.
std::string EditedMainCf() {
  std::string text = postfix::RenderMainCf("mail.example.com", "", "");
  // The OpenDKIM socket comes first and the spam filter's TCP address second. The second pass sets
  // the two scalars to the values they already have and adds its address to milter lists that
  // already hold the socket, so the golden file covers both the first edit and the repeated one.
  for (const std::string address : {"unix:opendkim/opendkim.sock", "inet:127.0.0.1:11332"}) {
    text = postfix::EnsureScalar(text, "milter_default_action", "accept");
    text = postfix::EnsureScalar(text, "milter_protocol", "6");
    text = postfix::EnsureMilterSocket(text, "smtpd_milters", address);
    text = postfix::EnsureMilterSocket(text, "non_smtpd_milters", address);
    // The next edit, or the policy service after the loop, must start from text whose last line is
    // ended; a newline is added only when the edit left none.
    if (!text.ends_with('\n')) text += '\n';
  }
  return postfix::EnsurePolicyService(text, "inet:127.0.0.1:10040") + "\n";
}

TEST(RenderTest, EveryWrittenFileMatchesItsGolden) {
  const std::string db = "/var/lib/vestrion/panel.db";
  // Each entry pairs a golden file's name with its render. The position matters: the checks after
  // the loop take main.cf as files[0] and 90-vestrion.conf as files[9], so an entry inserted
  // earlier shifts those indexes.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"main.cf", postfix::RenderMainCf("mail.example.com", "", "")},
      {"main.cf.tls", postfix::RenderMainCf("mail.example.com", "/etc/ssl/mail.pem", "/etc/ssl/mail.key")},
      {"main.cf.edited", EditedMainCf()},
      {"master.cf", postfix::RenderMasterCf({})},
      {"sqlite-domains.cf", postfix::RenderLookup(postfix::Lookup::kDomains, db)},
      {"sqlite-mailboxes.cf", postfix::RenderLookup(postfix::Lookup::kMailboxes, db)},
      {"sqlite-aliases.cf", postfix::RenderLookup(postfix::Lookup::kAliases, db)},
      {"sqlite-senders.cf", postfix::RenderLookup(postfix::Lookup::kSenders, db)},
      {"dovecot-sql.conf.ext", dovecot::RenderSQLConf(db)},
      {"90-vestrion.conf", dovecot::RenderDropIn("", "")},
      {"90-vestrion.conf.tls", dovecot::RenderDropIn("/etc/ssl/mail.pem", "/etc/ssl/mail.key")},
      {"10-auth.conf", dovecot::RenderAuth()},
      {"10-ssl.conf", dovecot::RenderSSL()},
      {"opendkim.conf", opendkim::RenderConf()},
      {"TrustedHosts", opendkim::RenderTrustedHosts()},
      {"InternalHosts", opendkim::RenderInternalHosts()},
  };
  for (const auto& [name, text] : files) ExpectGolden(name, text);
  // One TLS path alone is no TLS.
  EXPECT_EQ(postfix::RenderMainCf("mail.example.com", "/c.pem", ""), files[0].second);
  // The mirror case of the one above: here the key is given and the certificate is empty, and the
  // result must equal the render with neither.
  EXPECT_EQ(dovecot::RenderDropIn("", "/k.pem"), files[9].second);
}

// googletest builds a new fixture object for each test, so the directory, runner and manager start
// fresh and nothing written by one test is visible to another.
class MailManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("db"), 0755));
    // An empty file is enough, since only its path goes into the renders and commands. It is
    // written without an explicit mode, and the gate test below uses it as an example of a file
    // that not everyone may run.
    ASSERT_TRUE(base::WriteFileAtomic(db_, ""));
    // The gate must exist and be executable by everyone, or Install refuses before it writes the
    // stack; 0755 meets that check.
    ASSERT_TRUE(base::WriteFileAtomic(gate_, "#!/bin/sh\n", {.Mode = 0755}));
  }

  // Every path lies below the temporary directory. SocketDir sits inside QueueDir because Postfix
  // resolves the milter address unix:opendkim/opendkim.sock relative to its queue directory. A new
  // value is returned each time, so a test can change one path for its own Manager.
  Paths TestPaths() const {
    return {.PostfixDir = dir_.Join("postfix"),
            .DovecotDir = dir_.Join("dovecot"),
            .HomeRoot = dir_.Join("home"),
            .DKIM = {.KeyDir = dir_.Join("dkim"),
                     .ConfPath = dir_.Join("opendkim.conf"),
                     .TableDir = dir_.Join("opendkim"),
                     .SocketDir = dir_.Join("spool/opendkim")},
            .Gate = {.Program = gate_},
            .QueueDir = dir_.Join("spool")};
  }
  // The TLS paths stay empty, which is why the tests expect the renders made with two empty TLS
  // arguments.
  InstallRequest Request(std::string hostname = "mail.example.com") const {
    return {.Hostname = std::move(hostname), .PanelDBPath = db_};
  }
  // The commands that follow the package step, the same on a first install and on a rerun. The
  // tests compare the whole list, so a command added, dropped or moved in Install has to be
  // changed here too.
  std::vector<std::string> InstallTail() const {
    // Some of the order is needed: the mail gate's user must exist before setfacl can name it, and
    // the chgrp calls need the lookup files already written. On the database directory, x lets
    // postfix pass through, and the default ACL (-d) gives it read access to files created there
    // later; the database itself already exists and so needs its own entry.
    return {
        "usermod -a -G vestrion postfix",
        "usermod -a -G vestrion dovecot",
        "chmod g+rx " + dir_.Join("db"),
        "setfacl -m u:postfix:x " + dir_.Join("db"),
        "setfacl -d -m u:postfix:r " + dir_.Join("db"),
        "setfacl -m u:postfix:r " + db_,
        "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
        "vestrion-mailgate",
        "setfacl -m u:vestrion-mailgate:x " + dir_.Join("spool/public"),
        "chgrp postfix " + dir_.Join("postfix/sqlite-domains.cf") + " " +
            dir_.Join("postfix/sqlite-mailboxes.cf") + " " + dir_.Join("postfix/sqlite-aliases.cf") + " " +
            dir_.Join("postfix/sqlite-senders.cf"),
        "chgrp dovecot " + dir_.Join("dovecot/dovecot-sql.conf.ext"),
        "systemctl enable postfix dovecot",
        "systemctl restart postfix",
        "systemctl restart dovecot"};
  }

  // Members are initialised in the order of declaration: db_ and gate_ are built from dir_, and
  // manager_ calls TestPaths(), which reads dir_ and gate_. Moving dir_ or gate_ below their users
  // would read them before construction. All this happens before SetUp, so the manager is built
  // while the gate file does not exist yet.
  testutil::TempDir dir_;
  std::string db_ = dir_.Join("db/panel.db");
  std::string gate_ = dir_.Join("vestrion-mail-gate");
  // Tests add scripts after manager_ has been built, and they still take effect. A command without
  // a script succeeds with no output.
  FakeRunner runner_;
  Manager manager_{runner_, TestPaths()};
};

TEST_F(MailManagerTest, InstallOnABareHostInstallsThePackagesThenConfigures) {
  // The shorter text also answers longer commands such as "dpkg -s postfix"; exit status 1 reports
  // the package as not installed.
  runner_.On("dpkg -s", {.ExitCode = 1});
  auto already = manager_.Install(base::Context(), Request());
  ASSERT_TRUE(already) << already.error().Message();
  // The value tells whether the packages were there already; success alone does not.
  EXPECT_FALSE(*already);
  // The first missing package settles the question, so dovecot-core is not queried here, unlike in
  // the rerun test. The debconf answers must be set before apt-get, which would otherwise
  // configure Postfix without them. The host name reaches the shell as $1, with
  // vestrion-mail-preseed filling $0, so it is not part of the script text.
  std::vector<std::string> want = {
      "dpkg -s postfix",
      "sh -c printf '%s\\n' 'postfix postfix/main_mailer_type select Internet Site' | debconf-set-selections "
      "&& printf 'postfix postfix/mailname string %s\\n' \"$1\" | debconf-set-selections "
      "vestrion-mail-preseed "
      "mail.example.com",
      "apt-get install -y -o Dpkg::Options::=--force-confnew postfix postfix-sqlite dovecot-core "
      "dovecot-imapd "
      "dovecot-lmtpd dovecot-sqlite dovecot-sieve dovecot-managesieved acl"};
  for (const std::string& line : InstallTail()) want.push_back(line);
  EXPECT_EQ(runner_.CallLines(), want);
  // Index 2 is the apt-get call, after dpkg at 0 and the preseed shell at 1.
  EXPECT_EQ(runner_.Calls()[2].Env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});

  // The SQL files are 0640, so the chgrp commands in InstallTail are what give each daemon its
  // read access; the other files are readable by all.
  const struct {
    std::string Path;
    std::string Text;
    mode_t Mode;
  } files[] = {
      {"postfix/main.cf", postfix::RenderMainCf("mail.example.com", "", ""), 0644},
      {"postfix/master.cf", postfix::RenderMasterCf({.Program = gate_}), 0644},
      {"postfix/sqlite-senders.cf", postfix::RenderLookup(postfix::Lookup::kSenders, db_), 0640},
      {"postfix/sqlite-mailboxes.cf", postfix::RenderLookup(postfix::Lookup::kMailboxes, db_), 0640},
      {"dovecot/dovecot-sql.conf.ext", dovecot::RenderSQLConf(db_), 0640},
      {"dovecot/conf.d/90-vestrion.conf", dovecot::RenderDropIn("", ""), 0644},
      {"dovecot/conf.d/10-auth.conf", dovecot::RenderAuth(), 0644},
      {"dovecot/conf.d/10-ssl.conf", dovecot::RenderSSL(), 0644},
  };
  for (const auto& f : files) {
    // A file that cannot be read compares as "<missing>", which fails with a clear message and
    // lets the loop continue.
    EXPECT_EQ(base::ReadFile(dir_.Join(f.Path)).value_or("<missing>"), f.Text) << f.Path;
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(f.Path).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits: a regular file's
    // 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, f.Mode) << f.Path;
  }
}

TEST_F(MailManagerTest, RerunWithThePackagesWritesNothingAndStillRestarts) {
  // No script is set, so both dpkg queries succeed: the package step is skipped, yet the files are
  // written for the rerun to find.
  ASSERT_TRUE(manager_.Install(base::Context(), Request()));
  struct stat before {};
  ASSERT_EQ(::stat(dir_.Join("postfix/main.cf").c_str(), &before), 0);
  FakeRunner again;
  Manager rerun(again, TestPaths());
  auto already = rerun.Install(base::Context(), Request());
  ASSERT_TRUE(already);
  EXPECT_TRUE(*already);
  std::vector<std::string> want = {"dpkg -s postfix", "dpkg -s dovecot-core"};
  for (const std::string& line : InstallTail()) want.push_back(line);
  EXPECT_EQ(again.CallLines(), want);
  struct stat after {};
  ASSERT_EQ(::stat(dir_.Join("postfix/main.cf").c_str(), &after), 0);
  // Replacing the file by rename would give it a new inode even with equal contents, so this
  // catches a rewrite that comparing text would miss.
  EXPECT_EQ(after.st_ino, before.st_ino) << "main.cf was rewritten";
}

// A host name that would add settings to main.cf or the debconf answer, or any name outside
// host-name syntax, is refused before a command runs.
TEST_F(MailManagerTest, InstallRefusesBadInputBeforeRunningAnything) {
  struct Case {
    InstallRequest Req;
    std::string Want;
  };
  // The messages quote the refused value with its newline escaped, so the error stays on one line.
  // In the last case the key path is absolute, which leaves the relative certificate path as the
  // cause.
  const std::vector<Case> cases = {
      {{.Hostname = "", .PanelDBPath = db_}, "mail: hostname required"},
      {{.Hostname = "mail.example.com", .PanelDBPath = ""}, "mail: panel db path required"},
      {{.Hostname = "mail.example.com\nrelayhost = evil.example", .PanelDBPath = db_},
       "mail: domain name \"mail.example.com\\nrelayhost = evil.example\" is not a valid hostname"},
      {{.Hostname = "$(reboot).example.com", .PanelDBPath = db_},
       "mail: domain name \"$(reboot).example.com\" is not a valid hostname"},
      {{.Hostname = "localhost", .PanelDBPath = db_},
       "mail: domain name \"localhost\" is not a valid hostname"},
      {{.Hostname = "mail.example.com", .PanelDBPath = "/x.db\nquery = SELECT 1"},
       "mail: panel db path \"/x.db\\nquery = SELECT 1\" must be an absolute path on one line"},
      {{.Hostname = "mail.example.com", .PanelDBPath = db_, .TLSCertPath = "c.pem", .TLSKeyPath = "/k"},
       "mail: tls cert path \"c.pem\" must be an absolute path on one line"},
  };
  for (const Case& c : cases) {
    auto r = manager_.Install(base::Context(), c.Req);
    ASSERT_FALSE(r) << c.Want;
    EXPECT_EQ(r.error().Message(), c.Want);
  }
  // All cases share manager_ and runner_, so one check after the loop covers every refusal.
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_FALSE(base::ReadFile(dir_.Join("postfix/main.cf")));
}

// Without the gate Postfix would bounce every message of the sendmail command, and without its
// user or its way into public/ it would hold them: Install stops before writing the stack.
TEST_F(MailManagerTest, InstallNeedsTheLocalMailGate) {
  struct Case {
    std::string Name;
    std::function<void(FakeRunner&)> Script;
    std::string Gate;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"no program", [](FakeRunner&) {}, dir_.Join("none"),
       "mail: local mail gate " + dir_.Join("none") + ": no such file or directory"},
      {"program others may not run", [](FakeRunner&) {}, db_,
       "mail: local mail gate " + db_ + " is not a program everyone may run"},
      {"useradd fails",
       [](FakeRunner& r) { r.On("useradd", {.Err = "useradd: cannot open\n", .ExitCode = 1}); }, gate_,
       "mail: add user vestrion-mailgate: exit status 1 (useradd: cannot open)"},
      {"setfacl fails",
       [](FakeRunner& r) {
         r.On("setfacl -m u:vestrion-mailgate:x", {.Err = "setfacl: nope\n", .ExitCode = 1});
       },
       gate_, "mail: let the local mail gate into postfix's public directory: exit status 1 (setfacl: nope)"},
  };
  // The cases share dir_, so a master.cf written by one would also fail the check in those after
  // it. The successful install has to come after the loop for the same reason.
  for (const Case& c : cases) {
    FakeRunner runner;
    c.Script(runner);
    Paths paths = TestPaths();
    paths.Gate.Program = c.Gate;
    Manager m(runner, paths);
    auto r = m.Install(base::Context(), Request());
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Want) << c.Name;
    EXPECT_FALSE(base::ReadFile(dir_.Join("postfix/master.cf"))) << c.Name;
  }
  // A user that exists already is the one wanted.
  runner_.On("useradd", {.Err = "useradd: user 'vestrion-mailgate' already exists\n", .ExitCode = 9});
  // Exit status 9 is useradd's code for a name already in use and counts as success, while the
  // exit status 1 above stops Install.
  auto r = manager_.Install(base::Context(), Request());
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(MailManagerTest, FailedRestartOfPostfixStopsBeforeDovecot) {
  // The spaces in front and the newline at the end are there to show that the error text is
  // trimmed before it goes into the message.
  runner_.On("systemctl restart postfix", {.Err = "  Job for postfix.service failed.\n", .ExitCode = 1});
  auto r = manager_.Install(base::Context(), Request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mail: restart postfix: exit status 1 (Job for postfix.service failed.)");
  // The dovecot restart would be the next command, so the last recorded one shows where Install
  // stopped.
  EXPECT_EQ(runner_.CallLines().back(), "systemctl restart postfix");
}

TEST_F(MailManagerTest, FailedPackageInstallLeavesEveryFileUntouched) {
  runner_.On("dpkg -s", {.ExitCode = 1});
  // The preseed shell has no script and succeeds, so apt-get is the first step to fail.
  runner_.On("apt-get", {.Err = "E: Unable to locate package\n", .ExitCode = 100});
  auto r = manager_.Install(base::Context(), Request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mail: apt-get install: exit status 100 (E: Unable to locate package)");
  EXPECT_FALSE(base::ReadFile(dir_.Join("postfix/main.cf")));
}

TEST_F(MailManagerTest, StatusReadsPackagesAndUnits) {
  struct Case {
    std::string Name;
    std::function<void(FakeRunner&)> Script;
    StackStatus Want;
  };
  // One missing package makes the whole stack count as not installed, with both units inactive. In
  // the last case Postfix still reports active: a failed unit affects its own flag and leaves
  // Installed true.
  const std::vector<Case> cases = {
      {"no dovecot", [](FakeRunner& r) { r.On("dpkg -s dovecot-core", {.ExitCode = 1}); }, {}},
      {"both active",
       [](FakeRunner& r) { r.On("systemctl is-active", {.Out = "active\n"}); },
       {.Installed = true, .PostfixActive = true, .DovecotActive = true}},
      {"dovecot failed",
       [](FakeRunner& r) {
         r.On("systemctl is-active postfix", {.Out = "active\n"});
         r.On("systemctl is-active dovecot", {.Out = "failed\n", .ExitCode = 3});
       },
       {.Installed = true, .PostfixActive = true}},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    c.Script(runner);
    Manager m(runner, TestPaths());
    const StackStatus got = m.Status(base::Context());
    EXPECT_EQ(got.Installed, c.Want.Installed) << c.Name;
    EXPECT_EQ(got.PostfixActive, c.Want.PostfixActive) << c.Name;
    EXPECT_EQ(got.DovecotActive, c.Want.DovecotActive) << c.Name;
  }
}

TEST_F(MailManagerTest, InstallOpenDKIMWiresTheMilterAndAReinstallKeepsIt) {
  ASSERT_TRUE(manager_.Install(base::Context(), Request()));
  // The key must exist before OpenDKIM is installed: the tables list the domains whose directory
  // under KeyDir holds a dkim.key, and Ensure creates the key without touching them. This is where
  // the SigningTable line for example.com comes from.
  ASSERT_TRUE(manager_.DKIM().Ensure("example.com"));
  FakeRunner runner;
  runner.On("dpkg -s opendkim", {.ExitCode = 1});
  Manager dkim(runner, TestPaths());
  auto r = dkim.InstallOpenDKIM(base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  // Ensure makes the domain directory 0700 and the key 0600; g+rX would turn them into 0750 and
  // 0640, since X adds execute to directories but not to a plain file. In 2750 the leading 2 makes
  // the socket inherit the directory's group, postfix, and UMask 007 in opendkim.conf keeps it
  // open to that group. OpenDKIM restarts before Postfix reloads, so Postfix is not pointed at a
  // milter that has yet to start.
  EXPECT_EQ(runner.CallLines(),
            (std::vector<std::string>{
                "dpkg -s opendkim", "apt-get install -y opendkim opendkim-tools",
                "chgrp -R opendkim " + dir_.Join("dkim"), "chmod -R g+rX " + dir_.Join("dkim"),
                "chown opendkim:postfix " + dir_.Join("spool/opendkim"),
                "chmod 2750 " + dir_.Join("spool/opendkim"), "systemctl enable opendkim",
                "systemctl restart opendkim", "systemctl reload postfix"}));
  EXPECT_EQ(*base::ReadFile(dir_.Join("opendkim.conf")), opendkim::RenderConf());
  EXPECT_EQ(*base::ReadFile(dir_.Join("opendkim/InternalHosts")), opendkim::RenderInternalHosts());
  EXPECT_EQ(*base::ReadFile(dir_.Join("opendkim/SigningTable")),
            "*@example.com default._domainkey.example.com\n");
  const std::string wired = *base::ReadFile(dir_.Join("postfix/main.cf"));
  EXPECT_EQ(wired, postfix::RenderMainCf("mail.example.com", "", "") +
                       "\nmilter_default_action = accept\nmilter_protocol = 6\n"
                       "smtpd_milters = unix:opendkim/opendkim.sock\n"
                       "non_smtpd_milters = unix:opendkim/opendkim.sock\n");

  // A host-name change reruns Install: the milter stays, so mail is still signed.
  ASSERT_TRUE(manager_.Install(base::Context(), Request("mx.example.net")));
  // The tail is cut from the earlier text starting at the blank line before milter_default_action.
  // Equality shows that the new host name is in place and that the milter settings were carried
  // over once, not repeated.
  EXPECT_EQ(
      *base::ReadFile(dir_.Join("postfix/main.cf")),
      postfix::RenderMainCf("mx.example.net", "", "") + wired.substr(wired.find("\nmilter_default_action")));
}

// A host whose main.cf wires OpenDKIM over TCP, as earlier installs did, has the socket in the
// TCP address's place after the next OpenDKIM install: the other milters and their order stay,
// and the directory Postfix reaches the socket through is made.
TEST_F(MailManagerTest, InstallOpenDKIMReplacesTheTCPMilter) {
  const std::string rendered = postfix::RenderMainCf("mail.example.com", "", "");
  struct Case {
    std::string Name;
    std::string Milters;
    std::string Want;
  };
  // The old address appears as host:port and as port@host, and both must be recognised. The socket
  // takes the place of the first OpenDKIM entry and further ones are dropped, so three entries in
  // the last case become one. The lists are written back with a comma and a space, even where the
  // input had only a comma.
  const std::vector<Case> cases = {
      {"before rspamd",
       "smtpd_milters = inet:localhost:8891, inet:127.0.0.1:11332\n"
       "non_smtpd_milters = inet:localhost:8891, inet:127.0.0.1:11332\n",
       "smtpd_milters = unix:opendkim/opendkim.sock, inet:127.0.0.1:11332\n"
       "non_smtpd_milters = unix:opendkim/opendkim.sock, inet:127.0.0.1:11332\n"},
      {"after rspamd, in OpenDKIM's notation",
       "smtpd_milters = inet:127.0.0.1:11332, inet:8891@localhost\n"
       "non_smtpd_milters = inet:127.0.0.1:11332,inet:8891@localhost\n",
       "smtpd_milters = inet:127.0.0.1:11332, unix:opendkim/opendkim.sock\n"
       "non_smtpd_milters = inet:127.0.0.1:11332, unix:opendkim/opendkim.sock\n"},
      {"both old forms and the socket",
       "smtpd_milters = inet:8891@localhost, unix:opendkim/opendkim.sock, inet:localhost:8891\n"
       "non_smtpd_milters = inet:localhost:8891\n",
       "smtpd_milters = unix:opendkim/opendkim.sock\nnon_smtpd_milters = unix:opendkim/opendkim.sock\n"},
  };
  // Install is not run here, so the directory for the hand-written main.cf has to be made first.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("postfix"), 0755));
  for (const Case& c : cases) {
    const std::string head = rendered + "\nmilter_default_action = accept\nmilter_protocol = 6\n";
    // The restriction line after the milters shows that settings below the edited lines keep their
    // place and text.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("postfix/main.cf"),
                                      head + c.Milters + "\nsmtpd_end_of_data_restrictions = permit\n"));
    FakeRunner runner;
    Manager dkim(runner, TestPaths());
    auto r = dkim.InstallOpenDKIM(base::Context());
    ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
    EXPECT_EQ(*base::ReadFile(dir_.Join("postfix/main.cf")),
              head + c.Want + "\nsmtpd_end_of_data_restrictions = permit\n")
        << c.Name;
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join("spool/opendkim").c_str(), &st), 0) << c.Name;
    // The fake runner creates nothing on disk, so the directory can only come from the manager's
    // own file operations.
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.Name;
  }
}

TEST_F(MailManagerTest, RatePolicyReloadsOnlyOnChange) {
  ASSERT_TRUE(manager_.Install(base::Context(), Request()));
  FakeRunner runner;
  Manager policy(runner, TestPaths());
  ASSERT_TRUE(policy.EnsureRatePolicy(base::Context(), "inet:127.0.0.1:10040"));
  ASSERT_TRUE(policy.EnsureRatePolicy(base::Context(), "inet:127.0.0.1:10040"));
  // The second call finds the service already in main.cf and succeeds without a command. Install
  // used the other runner, so its commands are not in this list.
  EXPECT_EQ(runner.CallLines(), std::vector<std::string>{"systemctl reload postfix"});
}

}  // namespace
}  // namespace vestrion::agent::mail
