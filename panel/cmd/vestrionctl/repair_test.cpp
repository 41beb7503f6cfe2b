// `reapply-vhosts` against a fake agent; `reconcile-accounts` with the real shadow tools on
// throw-away host users.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "panel/cmd/vestrionctl/ctltest.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::vestrionctl::repairtest {

namespace fs = std::filesystem;
using ctltest::Outcome;

// The result is passed as --panel-user, so the command's identity check passes for whichever user
// runs the tests. An effective uid with no passwd entry gives "".
std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw == nullptr ? "" : pw->pw_name;
}

// Each test gets its own database and a fake agent whose standing answer to CreateDomainConfig is
// success. Members are built in declaration order, so dir_ has to stay above seeded_, which opens
// a file inside it.
class ReapplyTest : public ::testing::Test {
 protected:
  ReapplyTest() : seeded_(DB()) { agent_.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{}); }

  std::string DB() const { return dir_.Join("panel.db"); }
  Outcome Reapply(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"reapply-vhosts",     "--db",         DB(),         "--socket",
                                     agent_.socket_path(), "--panel-user", CurrentUser()};
    // extra goes after the defaults, so a flag repeated there replaces the default: the last test
    // passes "--socket=" to blank the agent's path.
    args.insert(args.end(), extra.begin(), extra.end());
    return ctltest::Run(args);
  }
  int64_t Domain(const types::Account& acc, const std::string& name,
                 const types::DomainState& state = types::kDomainStateActive) {
    store::DomainRepo domains(seeded_.store().DB());
    const int64_t id =
        domains
            .CreateDomain(seeded_.ctx(), {.AccountID = acc.ID,
                                          .Name = name,
                                          .Type = types::kDomainTypeAddon,
                                          .DocRoot = "/home/u" + std::to_string(acc.UID) + "/" + name,
                                          .PHPVersion = "8.2"})
            .value();
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns an id.
    EXPECT_TRUE(domains.SetDomainState(seeded_.ctx(), id, state));
    return id;
  }
  std::map<std::string, rpc::CreateDomainConfigReq> Sent() const {
    std::map<std::string, rpc::CreateDomainConfigReq> out;
    for (const auto& r : agent_.Requests("CreateDomainConfig")) {
      auto req = base::json::Unmarshal<rpc::CreateDomainConfigReq>(r.Params.Text).value();
      // A second request for the same domain replaces the first, so the size of the map counts
      // distinct domains, not calls.
      out[req.Domain] = req;
    }
    return out;
  }

  testutil::TempDir dir_;
  ctltest::Seeded seeded_;
  agenttest::FakeAgent agent_;
};

// Six domains exist and three are applied, yet only one counts as skipped. Two of broken.example,
// admin.example and carol.example are therefore left out of the summary altogether.
TEST_F(ReapplyTest, CountsRequestsAndSuspendedSites) {
  const auto alice = seeded_.Account("alice");
  Domain(alice, "alice.example");
  const int64_t shop = Domain(alice, "shop.example");
  // Only the domain is failed here while its account stays active. Carol below is the reverse, an
  // active domain under a failed account, so each state is shown to hold a site back by itself.
  Domain(alice, "broken.example", types::kDomainStateFailed);
  const auto admin = seeded_.Account("root-admin", types::kRoleAdmin);
  Domain(admin, "admin.example");
  const auto bob = seeded_.Account("bob");
  Domain(bob, "bob.example");
  // Bob is both suspended and without WAF, so his one request has to carry both flags. Alice, who
  // has neither, is the control.
  store::AccountRepo(seeded_.store().DB()).SetAccountSuspended(seeded_.ctx(), bob.ID, true).value();
  store::SecurityRepo(seeded_.store().DB(), seeded_.store().SecurityDB())
      .SetAccountWAFEnabled(seeded_.ctx(), bob.ID, false)
      .value();
  // A certificate with no key file serves no TLS.
  store::CertificateRepo certs(seeded_.store().DB());
  certs.EnsureSSLCertificate(seeded_.ctx(), shop).value();
  certs.SetSSLIssued(seeded_.ctx(), shop, {.Issuer = "test", .CertPath = "/etc/ssl/shop.pem"}).value();
  const auto carol = seeded_.Account("carol");
  Domain(carol, "carol.example");
  store::AccountRepo(seeded_.store().DB())
      .SetAccountState(seeded_.ctx(), carol.ID, types::kAccountStateFailed)
      .value();

  const Outcome o = Reapply();
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out, "reapply-vhosts: 3 applied, 1 skipped, 0 failed\n");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_TRUE(sent.contains("alice.example") && sent.contains("shop.example") &&
              sent.contains("bob.example"));
  const auto& a = sent.at("alice.example");
  EXPECT_EQ(a.UID, alice.UID);
  EXPECT_EQ(a.Username, "alice");
  // Nothing in this test sets a worker count, so 2 is what an account gets by default.
  EXPECT_EQ(a.FPMWarmWorkers, 2);
  EXPECT_FALSE(a.Suspended);
  EXPECT_FALSE(a.WAFDisabled);
  // The certificate path is stored in the database, but without a key the request must both deny
  // TLS and leave the path out.
  EXPECT_FALSE(sent.at("shop.example").HasSSL);
  EXPECT_EQ(sent.at("shop.example").SSLCertPath, "");
  // An upgrade must not reopen a suspended account's sites.
  EXPECT_TRUE(sent.at("bob.example").Suspended);
  EXPECT_TRUE(sent.at("bob.example").WAFDisabled);
}

TEST_F(ReapplyTest, AgentFailuresAndBestEffort) {
  const auto alice = seeded_.Account("alice");
  Domain(alice, "a.example");
  Domain(alice, "b.example");
  // The queued answer is used once, by the first request, and the next request gets the standing
  // success again. That gives 1 applied and 1 failed, and the message naming a.example shows that
  // it is sent before b.example.
  agent_.Enqueue("CreateDomainConfig", agenttest::Answer::Fail("handler_error", "nginx -t failed"));
  Outcome o = Reapply();
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Err, "reapply-vhosts: a.example: handler_error: nginx -t failed\n");
  EXPECT_EQ(o.Out, "reapply-vhosts: 1 applied, 0 skipped, 1 failed\n");
  // The first run used up the queued failure. Without a new one this run would succeed anyway and
  // show nothing about --best-effort.
  agent_.Enqueue("CreateDomainConfig", agenttest::Answer::Fail("handler_error", "nginx -t failed"));
  EXPECT_EQ(Reapply({"--best-effort"}).Status, 0);

  // An agent that is down fails every domain.
  o = ctltest::Run(
      {"reapply-vhosts", "--db", DB(), "--socket", dir_.Join("none.sock"), "--panel-user", CurrentUser()});
  // Both domains are tried and counted, so an unreachable socket shows up as a failure per domain
  // and does not end the run at the first one.
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Out, "reapply-vhosts: 0 applied, 0 skipped, 2 failed\n");
}

TEST_F(ReapplyTest, IdentityAndDatabaseRefusals) {
  Domain(seeded_.Account("alice"), "a.example");
  // Run as nobody, the process would match the panel user named below and the refusal could not be
  // seen.
  if (::geteuid() == 65534) GTEST_SKIP() << "runs as nobody";
  Outcome o = ctltest::Run(
      {"reapply-vhosts", "--db", DB(), "--socket", agent_.socket_path(), "--panel-user", "nobody"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Err,
            base::Format("reapply-vhosts: must run as the \"nobody\" user (uid 65534), but this process is "
                         "uid %d.\n  The agent only accepts connections from \"nobody\" (peer-UID auth).\n  "
                         "Try:  runuser -u nobody -- vestrionctl reapply-vhosts\n",
                         ::geteuid()));
  // With --best-effort the refusal still happens, but it turns into exit status 0 with nothing on
  // standard output.
  o = ctltest::Run({"reapply-vhosts", "--db", DB(), "--socket", agent_.socket_path(), "--panel-user",
                    "nobody", "--best-effort"});
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(o.Out, "");
  // Covers both runs above. It has to stay ahead of the next run, which gets past the identity
  // check and can reach the agent.
  EXPECT_TRUE(agent_.Requests().empty());
  // A panel user the host does not know is not checked.
  o = ctltest::Run(
      {"reapply-vhosts", "--db", DB(), "--socket", agent_.socket_path(), "--panel-user", "no-such-user-vtr"});
  EXPECT_EQ(o.Status, 0) << o.Err;

  // A missing database is reported, never created.
  const std::string missing = dir_.Join("missing.db");
  o = ctltest::Run(
      {"reapply-vhosts", "--db", missing, "--socket", agent_.socket_path(), "--panel-user", CurrentUser()});
  EXPECT_EQ(o.Status, 1);
  EXPECT_TRUE(o.Err.starts_with("reapply-vhosts: open store: ")) << o.Err;
  // SQLite by default creates a file that is not there, so an error message alone would not prove
  // that the path was left alone.
  EXPECT_FALSE(fs::exists(missing));
  // An empty socket path ends the run when the client is made, before any domain is tried, unlike
  // the missing socket file in the test above.
  EXPECT_EQ(Reapply({"--socket="}).Err, "reapply-vhosts: dial agent: rpc: socket path is required\n");
}

// ---- reconcile-accounts

// HostUsers makes throw-away host users and groups and removes them however the test ends.
class HostUsers {
 public:
  HostUsers() = default;
  // A copy would hold the same names, and both destructors would try to remove them.
  HostUsers(const HostUsers&) = delete;
  HostUsers& operator=(const HostUsers&) = delete;
  ~HostUsers() {
    // Results are ignored so that one failed removal does not keep the others from being tried.
    for (const auto& u : users_) (void)Exec({"userdel", u});
    for (const auto& g : groups_) (void)Exec({"groupdel", g});
  }
  // FreeUID finds a uid of 20000 or more that no user or group holds.
  static uint32_t FreeUID(uint32_t from) {
    // The lower limit is the caller's from; the scan only counts up from it until both lookups
    // find nobody. The uid is not reserved, so a caller that needs two must move its start past
    // the first.
    for (uint32_t uid = from;; ++uid) {
      if (::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr) return uid;
    }
  }
  bool User(const std::string& name, uint32_t uid, const std::string& home, const std::string& shell) {
    // -M makes no home directory, so a test that needs one creates it itself. -N with -g nogroup
    // keeps useradd from making a group of the user's own, which the destructor would not know
    // about.
    if (!Exec({"useradd", "-M", "-N", "-g", "nogroup", "-u", std::to_string(uid), "-d", home, "-s", shell,
               name}))
      return false;
    // Recorded only after useradd succeeded, so the destructor never deletes a user that was on
    // the host before.
    users_.push_back(name);
    return true;
  }
  bool Group(const std::string& name) {
    // groupadd also fails for a name that is already taken, and such a group is not recorded for
    // removal.
    if (!Exec({"groupadd", name})) return false;
    groups_.push_back(name);
    return true;
  }
  static bool Exec(std::vector<std::string> argv) {
    base::ExecRunner runner;
    auto r = runner.Run(base::Context(), {.Argv = std::move(argv)});
    // False covers both a run that gave no result and a command that ended without success.
    return r && r->Success();
  }

 private:
  std::vector<std::string> users_;
  std::vector<std::string> groups_;
};

// Splits the passwd entry at its colons: "x:x:20001:65534::/srv/x:/bin/sh" gives seven fields, an
// empty one at index 4, the home at 5 and the shell at 6. The user must exist, as callers index
// the result without checking its size.
std::vector<std::string> Passwd(const std::string& name) {
  base::ExecRunner runner;
  auto r = runner.Run(base::Context(), {.Argv = {"getent", "passwd", name}});
  std::vector<std::string> fields;
  std::string line(base::Trim(r->StdoutData));
  for (size_t start = 0;;) {
    const size_t colon = line.find(':', start);
    // For the last field colon is npos, and the huge length that results makes substr take the
    // rest of the line.
    fields.push_back(line.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fields;
}

// Works on real users and groups of the host; only the database and the homes are in dir_. Members
// are destroyed in reverse order, so the database closes and the host users go before the
// directory is deleted.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, which matters because seeded_ is
    // still null at this point.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the shadow tools";
    // A group that is already on the host is used as it is and left there afterwards. Only one
    // made here is removed with users_.
    if (::getgrnam("vestrion-users") == nullptr) {
      ASSERT_TRUE(users_.Group("vestrion-users"));
    }
    paths_.Home = dir_.Join("home");
    fs::create_directories(paths_.Home);
    seeded_ = std::make_unique<ctltest::Seeded>(dir_.Join("panel.db"));
    // Keeps names of test processes apart and short: pid 1234567 gives "vtrc34567", nine
    // characters at most before the suffix.
    prefix_ = "vtrc" + std::to_string(::getpid() % 100000);
  }

  // Account makes an account whose uid is a free one, and its host user.
  types::Account Account(const std::string& suffix, const std::string& home_field, const std::string& shell,
                         uint32_t host_uid_offset = 0) {
    types::Account acc = seeded_->Account(prefix_ + suffix);
    const uint32_t uid = HostUsers::FreeUID(next_uid_);
    next_uid_ = uid + 1;
    // The row is changed directly so that the command reads the free uid. acc was filled before
    // the update, so its UID has to be set by hand as well.
    seeded_->store()
        .DB()
        .Exec(seeded_->ctx(), "UPDATE accounts SET uid = ? WHERE id = ?", int64_t{uid}, acc.ID)
        .value();
    acc.UID = uid;
    uint32_t host_uid = uid;
    // Gives the host user another uid than the account's. With next_uid_ at 20000 and offset 7,
    // the account gets 20000 if it is free and the search for the host user starts at 20008.
    if (host_uid_offset != 0) {
      host_uid = HostUsers::FreeUID(next_uid_ + host_uid_offset);
      next_uid_ = host_uid + 1;
    }
    const std::string home = home_field.empty() ? Home(acc) : home_field;
    EXPECT_TRUE(users_.User(acc.Username, host_uid, home, shell));
    return acc;
  }
  std::string Home(const types::Account& acc) const { return base::Format("%s/u%d", paths_.Home, acc.UID); }
  Outcome Reconcile(std::vector<std::string> extra = {}) {
    // Fixes the locale of the tools that the command runs, so their output does not depend on the
    // host's language.
    base::ExecRunner runner({"LC_ALL=C"});
    std::vector<std::string> args = {"reconcile-accounts", "--db", dir_.Join("panel.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    return ctltest::Run(args, &runner, paths_);
  }

  testutil::TempDir dir_;
  HostPaths paths_;
  HostUsers users_;
  std::unique_ptr<ctltest::Seeded> seeded_;
  std::string prefix_;
  // Spreads the starting points of test processes: pid 12345 starts at 20000 + 12345 * 2 = 44690.
  // The start lies between 20000 and 59998.
  uint32_t next_uid_ = 20000 + static_cast<uint32_t>(::getpid() % 20000) * 2;
};

TEST_F(ReconcileTest, DryRunThenFixThenNothingLeft) {
  // Home field, shell, group membership and directory mode are all wrong at once, so one account
  // needs every repair. The summary still says 1 fixed, because it counts accounts and not
  // commands.
  const auto a = Account("a", "/home/" + prefix_ + "a", "/usr/sbin/nologin");
  fs::create_directories(Home(a));
  ::chmod(Home(a).c_str(), 0755);
  seeded_->Account(prefix_ + "adm", types::kRoleAdmin);
  // A reseller is a panel login with a uid but no host user: nothing to reconcile, no failure.
  seeded_->Account(prefix_ + "res", types::kRoleReseller);

  Outcome o = Reconcile({"--dry-run"});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out,
            base::Format("[dry-run] usermod -d %s -s /bin/bash %s\n[dry-run] usermod -aG vestrion-users %s\n"
                         "[dry-run] chown %d:www-data and chmod 710 %s (was %d:%d 755)\n"
                         "reconcile: 1 fixed, 2 skipped, 0 failed (total 3)\n",
                         Home(a), a.Username, a.Username, a.UID, Home(a), ::getuid(), ::getgid()));
  // The dry run printed the usermod command but must not have run it, so the old shell is still
  // there.
  EXPECT_EQ(Passwd(a.Username)[6], "/usr/sbin/nologin");

  o = Reconcile();
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_TRUE(o.Out.ends_with("reconcile: 1 fixed, 2 skipped, 0 failed (total 3)\n")) << o.Out;
  const auto pw = Passwd(a.Username);
  EXPECT_EQ(pw[5], Home(a));
  EXPECT_EQ(pw[6], "/bin/bash");
  struct stat st {};
  ASSERT_EQ(::stat(Home(a).c_str(), &st), 0);
  // Closed to other accounts, as a new account's home: the web servers' group alone passes.
  EXPECT_EQ(st.st_mode & 07777, 0710U);
  EXPECT_EQ(st.st_uid, a.UID);
  EXPECT_EQ(st.st_gid, getgrnam("www-data")->gr_gid);
  // A second run finds nothing to do, and the repaired account moves from fixed to skipped: 0 and
  // 3 instead of 1 and 2.
  EXPECT_EQ(Reconcile().Out, "reconcile: 0 fixed, 3 skipped, 0 failed (total 3)\n");
}

TEST_F(ReconcileTest, RefusalsAndLookalikes) {
  // A plain shell with the expected home stays; only the group is missing, and a group whose
  // name merely begins with "vestrion-users" is not it.
  const auto sh = Account("sh", "", "/bin/sh");
  const std::string lookalike = "vestrion-users" + std::to_string(::getpid() % 100000);
  ASSERT_TRUE(users_.Group(lookalike));
  // Puts the user into the lookalike group. A check that matched only the beginning of the name
  // would take it for the real group and never print the usermod -aG line expected below.
  ASSERT_TRUE(HostUsers::Exec({"usermod", "-aG", lookalike, sh.Username}));
  // An account whose name the host gives to another uid must not rewrite that user.
  const auto other = Account("o", "/srv/other", "/usr/sbin/nologin", 7);
  // An account with no host user.
  seeded_->Account(prefix_ + "gone");

  Outcome o = Reconcile({"--dry-run"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_NE(o.Out.find(base::Format("[dry-run] usermod -aG vestrion-users %s\n", sh.Username)),
            std::string::npos)
      << o.Out;
  // Holds for every account: the first keeps its /bin/sh, and the one with the foreign uid is
  // refused before any change is proposed.
  EXPECT_EQ(o.Out.find("usermod -d"), std::string::npos) << o.Out;
  EXPECT_NE(o.Err.find(base::Format("reconcile: %s (uid %d): host user \"%s\" has uid ", other.Username,
                                    other.UID, other.Username)),
            std::string::npos)
      << o.Err;
  EXPECT_NE(o.Err.find(base::Format("reconcile: %sgone (uid ", prefix_)), std::string::npos) << o.Err;
  // getent exits with 2 when the name is not in the database, which is how an account without a
  // host user shows up.
  EXPECT_NE(o.Err.find("): getent passwd: exit status 2\n"), std::string::npos) << o.Err;
  EXPECT_TRUE(o.Out.ends_with("reconcile: 1 fixed, 0 skipped, 2 failed (total 3)\n")) << o.Out;

  // This run is not a dry run, so the checks below prove that the refused user stays untouched
  // when changes are really made, even though the exit status is 0.
  o = Reconcile({"--best-effort"});
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(Passwd(other.Username)[5], "/srv/other");
  EXPECT_EQ(Passwd(other.Username)[6], "/usr/sbin/nologin");
  EXPECT_EQ(Passwd(sh.Username)[6], "/bin/sh");
}

// Uses no fixture and so needs no root: the command stops at the database before it deals with any
// host user.
TEST(Reconcile, MissingDatabaseIsNotCreated) {
  const testutil::TempDir dir;
  base::ExecRunner runner;
  const Outcome o = ctltest::Run({"reconcile-accounts", "--db", dir.Join("panel.db")}, &runner);
  EXPECT_EQ(o.Status, 1);
  EXPECT_TRUE(o.Err.starts_with("reconcile: open store: ")) << o.Err;
  EXPECT_FALSE(fs::exists(dir.Join("panel.db")));
  EXPECT_EQ(
      ctltest::Run({"reconcile-accounts", "--db", dir.Join("panel.db"), "--best-effort"}, &runner).Status, 0);
}

}  // namespace vestrion::vestrionctl::repairtest
