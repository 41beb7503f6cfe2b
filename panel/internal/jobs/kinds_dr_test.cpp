// The account restore of a recovery run against the fake agent: what it asks for, in which
// order, and how the account's progress row ends.
#include "panel/internal/jobs/kinds_dr.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_dns.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_rspamd.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::jobs {
namespace {

using testing::JobsTest;

// Runs the account restore against a real store and a fake agent, then checks the requests sent,
// the job's answer and the account's progress row. DRRestoreTest sets up the run, its sealed
// destination, the account and default answers; DRRecreateTest adds database users, mail and a
// zone on top. Each test changes an answer or a row first, calls RunJob, and reads the outcome
// back with Row and the agent's recorded requests. Snapshots are made hours apart from one fixed
// moment, so that which one is newest is plain from the test itself.
rpc::ResticSnapshotWire Snap(const std::string& id, int hour) {
  return {.ID = id, .ShortID = id, .Time = base::Time::FromUnix(1767225600 + hour * 3600)};
}

// The defaults are deliberately imperfect: the user already exists, one site of three is refused
// and there is no mail snapshot. A test that needs other answers replaces them before RunJob.
class DRRestoreTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // The repositories need the open database, which is there only after the base SetUp; hence
    // they are optionals filled here.
    backups_.emplace(store_->DB());
    dr_.emplace(store_->DB());
    // The same key seals the credentials here and is handed to RunJob, so the job can open them.
    // Another test fills a second key with 9 to get a password that this one cannot open.
    key_.Key.fill(7);
    // These are the two entries RepoOf takes for an sftp destination: one becomes the repository's
    // password, the other a variable.
    auto sealed = key_.Encrypt(std::string(R"({"repo_password":"pw","known_host":"h ssh-ed25519 AAAA"})"));
    ASSERT_TRUE(sealed);
    store::BackupDestination dest{.Name = "nightly",
                                  .Kind = "sftp",
                                  .RepoURL = "sftp:backup@h:/r",
                                  .EncCredentials = {sealed->begin(), sealed->end()}};
    // The insert fills in dest.ID, which the run below must carry, or the job stops before it
    // reads a destination.
    ASSERT_TRUE(backups_->InsertBackupDestination(ctx_, dest));
    store::DRRun run{.State = store::kDRRunRestoring};
    run.DestinationID = {.Int64 = dest.ID, .Valid = true};
    ASSERT_TRUE(dr_->InsertDRRun(ctx_, run));
    run_id_ = run.ID;
    acc_ = MakeAccount("alice");
    // The refused site is the middle one, so a request for the third proves that the rebuild goes
    // on after an error.
    for (const char* name : {"a.example.test", "b.example.test", "c.example.test"}) {
      ASSERT_TRUE(Domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc_.ID,
                                                                .Name = name,
                                                                .Type = types::kDomainTypePrimary,
                                                                .DocRoot = "public_html",
                                                                .PHPVersion = "8.3"}));
    }
    // The progress row is put in without a state and reads back as "pending" until the job first
    // marks it.
    ASSERT_TRUE(
        store_->DB().Exec(ctx_, "INSERT INTO dr_run_accounts (run_id, account_id, username) VALUES (?, ?, ?)",
                          run_id_, acc_.ID, "alice"));

    // Every test starts from a refused CreateAccount, so each success below also shows that the
    // restore carries on past it.
    agent_.Fail("CreateAccount", "handler_error", "user exists");
    agent_.On("ResticSnapshots", [](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::ResticSnapshotsReq>(r.Params.Text).value();
      rpc::ResticSnapshotsResp out;
      // The component is read from the last tag, so this handler depends on the order in which
      // RestoreComponent lists its tags. The newer files snapshot stands last here, and taking the
      // first of the list would pick the wrong one. Mail matches neither line and gets an empty
      // list.
      if (req.Tags.back() == "component=files") out.Snapshots = {Snap("files-1am", 1), Snap("files-3am", 3)};
      if (req.Tags.back() == "component=databases") out.Snapshots = {Snap("db-2am", 2)};
      return agenttest::Answer::Result(out);
    });
    agent_.Reply("ResticRestore", rpc::ResticRestoreResp{});
    agent_.Reply("RestoreDatabases", rpc::RestoreDatabasesResp{});
    // The answer depends on the domain, so the refusal hits the same site whatever order the sites
    // are asked for in.
    agent_.On("CreateDomainConfig", [](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::CreateDomainConfigReq>(r.Params.Text).value();
      if (req.Domain == "b.example.test") return agenttest::Answer::Fail("handler_error", "nginx -t failed");
      return agenttest::Answer::Result(rpc::CreateDomainConfigResp{});
    });
  }

  // Builds the kinds anew and runs the job to its end before returning, which is why the package
  // and mail repositories can be locals although the kinds point to them. A null key stands for a
  // worker without one.
  base::Result<std::string> RunJob(const backupkey::Material* key) {
    store::PackageRepo packages(store_->DB());
    store::MailRepo mail(store_->DB());
    const std::vector<Kind> kinds = DRKinds({.Agent = *client_,
                                             .Log = Logger(),
                                             .Accounts = &Accounts(),
                                             .Domains = &Domains(),
                                             .DNS = &DNS(),
                                             .Mail = &mail,
                                             .Databases = &Databases(),
                                             .Archives = &*backups_,
                                             .DefaultNameservers = {"ns1.host.test", "ns2.host.test"},
                                             .BackupKey = key,
                                             .DR = &*dr_,
                                             .Packages = &packages});
    // The payload is written out as text, so the field names of DRRestorePayload are tested along
    // with the job.
    store::Job job{.Kind = std::string(kKindDRRestoreAccount),
                   .Payload = base::Format(R"({"dr_run_id":%d,"account_id":%d})", run_id_, acc_.ID)};
    return kinds.front().Run(ctx_, job);
  }

  // Gives the state and error as one text. A clean success therefore reads "succeeded: " with a
  // space at its end, and a missing row reads "none".
  std::string Row() {
    auto rows = dr_->ListDRRunAccounts(ctx_, run_id_);
    if (!rows || rows->empty()) return "none";
    return rows->front().State.str() + ": " + rows->front().Error;
  }

  backupkey::Material key_;
  std::optional<store::BackupRepo> backups_;
  std::optional<store::DRRepo> dr_;
  store::CreatedAccount acc_;
  int64_t run_id_ = 0;
};

// Covers the whole path with the default answers: files and databases come back, mail has no
// snapshot, and one refused site leaves a warning on a succeeded row.
TEST_F(DRRestoreTest, RestoresTheLatestSnapshotsIntoTheAccountAndRebuildsItsSites) {
  auto result = RunJob(&key_);
  ASSERT_TRUE(result) << result.error().Message();
  // One of three sites without its configuration: the account is back, the site is named.
  EXPECT_EQ(*result, R"({"status":"succeeded_with_warnings"})");
  // The text grows on its way up: the agent's error, the site's name from RebuildDomains, then
  // "domains: " from Run.
  EXPECT_EQ(Row(), "succeeded: domains: b.example.test: handler_error: nginx -t failed");

  // The request was sent with the stored UID and the package's limits, even though the agent
  // refused it.
  auto created = agent_.LastParams<rpc::CreateAccountReq>("CreateAccount");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->UID, acc_.UID);
  EXPECT_EQ(created->Limits.CPUQuotaPercent, 100);
  // Files and mail go back confined to the account's home, from the newest snapshot.
  auto files = agent_.LastParams<rpc::ResticRestoreReq>("ResticRestore");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->SnapshotID, "files-3am");
  EXPECT_EQ(files->UID, acc_.UID);
  // Restic puts a snapshot's paths below the target, so "/" returns them to where they were; the
  // UID sent with it names the account they belong to.
  EXPECT_EQ(files->TargetDir, "/");
  // The whole map is compared, so a further variable sent for an sftp destination would fail the
  // test.
  EXPECT_EQ(files->Repo.Env,
            (std::map<std::string, std::string>{{"VESTRION_SFTP_KNOWN_HOST", "h ssh-ed25519 AAAA"}}));
  EXPECT_EQ(files->Repo.Password, "pw");
  auto dbs = agent_.LastParams<rpc::RestoreDatabasesReq>("RestoreDatabases");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->SnapshotID, "db-2am");
  EXPECT_EQ(dbs->UID, acc_.UID);
  EXPECT_TRUE(dbs->CreateMissing) << "the recovered panel lists the databases the host lost";
  EXPECT_EQ(agent_.Requests("ResticRestore").size(), 1U) << "no mail snapshot, no mail restore";
  EXPECT_EQ(agent_.Requests("CreateDomainConfig").size(), 3U);
}

// A component that fails must stop the restore at once, with neither the next component nor the
// sites asked for.
TEST_F(DRRestoreTest, FailedComponentEndsTheRestore) {
  agent_.Fail("RestoreDatabases", "handler_error", "mariadb down");
  // Each component gets a snapshot here. With the default answers mail has none, and its missing
  // request would prove nothing about stopping.
  agent_.On("ResticSnapshots", [](const rpc::Request&) {
    return agenttest::Answer::Result(rpc::ResticSnapshotsResp{.Snapshots = {Snap("s", 1)}});
  });
  auto result = RunJob(&key_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "handler_error: mariadb down");
  // The row names the component that failed, while the job's error above is the agent's own.
  EXPECT_EQ(Row(), "failed: restore databases: handler_error: mariadb down");
  // Files come before databases, so the one request is theirs; a second would be mail.
  EXPECT_EQ(agent_.Requests("ResticRestore").size(), 1U) << "files restored, mail not";
  EXPECT_TRUE(agent_.Requests("CreateDomainConfig").empty());
}

// A database the agent could not bring back fails the account, named with its cause.
TEST_F(DRRestoreTest, ADatabaseLeftBehindFailsTheAccount) {
  // The request itself succeeds and even counts a database as restored. The entry in Failed alone
  // must be enough to fail the account.
  agent_.Reply("RestoreDatabases", rpc::RestoreDatabasesResp{.DatabasesRestored = 1,
                                                             .Failed = {{"u7_b", "definitions: denied"}}});
  auto result = RunJob(&key_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "databases not restored: u7_b: definitions: denied");
  EXPECT_EQ(Row(), "failed: restore databases: databases not restored: u7_b: definitions: denied");
}

// Checks the early way out for an account that is not a plain user: a clean row and no request
// that would make or restore something.
TEST_F(DRRestoreTest, AResellerIsAPanelLoginWithNothingMadeOnTheHost) {
  // The role is changed in the store after the fixture made the account, which works because the
  // job reads the account afresh.
  ASSERT_TRUE(store_->DB().Exec(ctx_, "UPDATE accounts SET role = 'reseller' WHERE id = ?", acc_.ID));
  auto result = RunJob(&key_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Row(), "succeeded: ");
  EXPECT_TRUE(agent_.Requests("CreateAccount").empty()) << "no Linux user for a panel login";
  EXPECT_TRUE(agent_.Requests("ResticRestore").empty());
  EXPECT_TRUE(agent_.Requests("CreateDomainConfig").empty());
}

// The credentials are opened before the first Mark, so this error shows in the job's answer and
// not on the row.
TEST_F(DRRestoreTest, WithoutBackupKeyTheRowStaysPending) {
  auto result = RunJob(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "decrypt creds: backup key not configured on worker");
  EXPECT_EQ(Row(), "pending: ");
  // No request of any kind went out: the repository must be known before the host is touched.
  EXPECT_TRUE(agent_.Requests().empty());
}

// What the store holds of the account besides its files: database users with sealed
// passwords and a grant, a mail domain with a mailbox and a DKIM record, and a zone.
class DRRecreateTest : public DRRestoreTest {
 protected:
  // Builds on the base fixture but answers every request of the rebuilding steps with success, so
  // that a test sees just the warnings it causes itself.
  void SetUp() override {
    DRRestoreTest::SetUp();
    // Takes back the base fixture's refusal of one site, which would otherwise put a warning on
    // each row.
    agent_.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
    // For UID 1001 the names are "u1001", "u1001_blog" and "u1001_shop".
    own_ = base::Format("u%d", acc_.UID);
    named_ = base::Format("u%d_blog", acc_.UID);
    shop_ = base::Format("u%d_shop", acc_.UID);
    // The account's own user has no suffix and is expected back through CreateDBUser; the one with
    // a suffix goes through CreateDBUserNamed.
    auto own_id = Databases().CreateMariaDBUserSuffixed(ctx_, {.AccountID = acc_.ID, .Username = own_});
    auto named_id = Databases().CreateMariaDBUserSuffixed(
        ctx_, {.AccountID = acc_.ID, .Username = named_, .Suffix = "blog"});
    ASSERT_TRUE(own_id && named_id);
    named_id_ = *named_id;
    // Both passwords are sealed under the key that RunJob passes on, so the job can read them back
    // and send them unchanged.
    ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, *own_id, key_.SealText("own-pass").value()));
    ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, *named_id, key_.SealText("blog-pass").value()));
    auto shop = Databases().CreateMariaDBDatabase(ctx_, acc_.ID, shop_, "shop");
    ASSERT_TRUE(shop);
    // Just the named user gets a stored grant. The own user's rights on the database are expected
    // without one.
    ASSERT_TRUE(Databases().UpsertMariaDBGrant(ctx_, *shop, *named_id, "SELECT,INSERT"));

    store::MailRepo mail(store_->DB());
    auto md = mail.CreateMailDomain(ctx_, acc_.ID, "a.example.test");
    ASSERT_TRUE(md);
    ASSERT_TRUE(mail.CreateMailbox(ctx_, acc_.ID, *md, "info", "{BLF-CRYPT}$2a$10$x", 0));
    ASSERT_TRUE(mail.AddSpamListEntry(ctx_, *md, "whitelist", "boss@partner.test"));
    ASSERT_TRUE(mail.AddSpamListEntry(ctx_, *md, "blacklist", "@spam.test"));

    auto dom = Domains().GetDomainByName(ctx_, "a.example.test");
    ASSERT_TRUE(dom);
    auto zone = DNS().CreateDNSZone(ctx_, dom->ID, "a.example.test");
    ASSERT_TRUE(zone);
    // Three record sets of one zone. The TXT record holds the old key "p=OLD" while the agent
    // answers with "p=NEW", so a record served unchanged would be noticed.
    for (const auto& [name, type, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a.example.test", "A", "192.0.2.7"},
             {"a.example.test", "MX", "10 mail.a.example.test"},
             {"default._domainkey.a.example.test", "TXT", "\"v=DKIM1; k=rsa; p=OLD\""}}) {
      ASSERT_TRUE(DNS().CreateDNSRecord(
          ctx_, {.ZoneID = *zone, .Name = name, .Type = type, .Content = content, .TTL = 300}));
    }
    zone_id_ = *zone;

    for (const char* m : {"CreateDBUser", "CreateDBUserNamed", "GrantDBPrivileges"}) {
      agent_.Reply(m, rpc::CreateDBUserNamedResp{});
    }
    agent_.Reply("EnsureMailDomain", rpc::EnsureMailDomainResp{});
    agent_.Reply("CreateMailbox", rpc::CreateMailboxResp{});
    agent_.Reply("RenderRspamdMaps", rpc::RenderRspamdMapsResp{});
    agent_.Reply("EnsureDKIMKey",
                 rpc::EnsureDKIMKeyResp{.Selector = "default", .DNSRecord = "v=DKIM1; k=rsa; p=NEW"});
    agent_.Reply("CreateDNSZone", rpc::CreateDNSZoneResp{});
    agent_.Reply("UpsertDNSRecord", rpc::UpsertDNSRecordResp{});
  }

  // Decodes every request of one method in the order sent, for checks where the last one is not
  // enough.
  template <typename T>
  std::vector<T> All(std::string_view method) {
    std::vector<T> out;
    for (const auto& r : agent_.Requests(method))
      out.push_back(base::json::Unmarshal<T>(r.Params.Text).value());
    return out;
  }

  std::string own_, named_, shop_;
  int64_t named_id_ = 0;
  int64_t zone_id_ = 0;
};

// With nothing refused, all that the store holds must reach the agent and the row must end without
// a warning.
TEST_F(DRRecreateTest, DatabaseUsersMailAndZonesComeBackAsTheStoreHoldsThem) {
  auto result = RunJob(&key_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, R"({"status":"succeeded"})");
  EXPECT_EQ(Row(), "succeeded: ");

  // The users log in with the passwords their sites have, within the package's limits.
  auto own = agent_.LastParams<rpc::CreateDBUserReq>("CreateDBUser");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (rpc::CreateDBUserReq{.UID = acc_.UID,
                                        .Password = "own-pass",
                                        .MaxUserConnections = 10,
                                        .MaxQueriesPerHour = 0,
                                        .ResourceGroup = "rg_high"}));
  auto named = agent_.LastParams<rpc::CreateDBUserNamedReq>("CreateDBUserNamed");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Username, named_);
  EXPECT_EQ(named->Password, "blog-pass");
  // The list is compared in order: the own user with "ALL", then the named user with exactly the
  // privileges its grant stores.
  EXPECT_EQ(All<rpc::GrantDBPrivilegesReq>("GrantDBPrivileges"),
            (std::vector<rpc::GrantDBPrivilegesReq>{
                {.Username = own_, .DBName = shop_, .Privileges = "ALL"},
                {.Username = named_, .DBName = shop_, .Privileges = "SELECT,INSERT"}}));

  EXPECT_EQ(agent_.LastParams<rpc::EnsureMailDomainReq>("EnsureMailDomain").value(),
            (rpc::EnsureMailDomainReq{.UID = acc_.UID, .Domain = "a.example.test"}));
  EXPECT_EQ(agent_.LastParams<rpc::CreateMailboxReq>("CreateMailbox").value(),
            (rpc::CreateMailboxReq{.UID = acc_.UID, .Domain = "a.example.test", .LocalPart = "info"}));
  EXPECT_EQ(
      agent_.LastParams<rpc::RenderRspamdMapsReq>("RenderRspamdMaps").value(),
      (rpc::RenderRspamdMapsReq{
          .Domain = "a.example.test", .Whitelist = {"boss@partner.test"}, .Blacklist = {"@spam.test"}}));

  // The zone is served from the store alone, its DKIM record naming this host's new key.
  auto zone = agent_.LastParams<rpc::CreateDNSZoneReq>("CreateDNSZone");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->Zone, "a.example.test");
  EXPECT_EQ(zone->Nameservers, (std::vector<std::string>{"ns1.host.test", "ns2.host.test"}));
  EXPECT_EQ(zone->InitialA, "");
  // Keyed by type and name, so the check does not depend on the order in which the sets are sent.
  std::map<std::string, std::vector<std::string>> served;
  for (const auto& set : All<rpc::UpsertDNSRecordReq>("UpsertDNSRecord")) {
    // The zone's name ends with a dot in record requests, unlike in the request that creates the
    // zone.
    EXPECT_EQ(set.Zone, "a.example.test.");
    served[set.Type + " " + set.Name] = set.Contents;
  }
  // The agent's answer has no quotes around the key record; the content served and stored must
  // have them.
  const std::string dkim = "\"v=DKIM1; k=rsa; p=NEW\"";
  EXPECT_EQ(served, (std::map<std::string, std::vector<std::string>>{
                        {"A a.example.test", {"192.0.2.7"}},
                        {"MX a.example.test", {"10 mail.a.example.test"}},
                        {"TXT default._domainkey.a.example.test", {dkim}}}));
  const auto records = DNS().ListDNSRecords(ctx_, zone_id_);
  ASSERT_TRUE(records);
  // Any record with the new content will do, so the check holds whatever order the store lists
  // them in.
  bool stored = false;
  for (const auto& rec : *records) stored |= rec.Content == dkim;
  EXPECT_TRUE(stored) << "the store names the key the host signs with";
}

// Three unrelated things go wrong in one run, and each must appear on the row without hiding the
// others or failing the account.
TEST_F(DRRecreateTest, EachThingNotMadeAgainIsNamedOnTheSucceededRow) {
  // The named user's password was sealed under the lost server's key.
  backupkey::Material lost;
  // Other key bytes stand for the lost server's key: the sealed text is there but cannot be
  // opened.
  lost.Key.fill(9);
  ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, named_id_, lost.SealText("blog-pass").value()));
  agent_.Fail("CreateMailbox", "handler_error", "disk full");
  agent_.On("UpsertDNSRecord", [](const rpc::Request& r) {
    auto req = base::json::Unmarshal<rpc::UpsertDNSRecordReq>(r.Params.Text).value();
    // Just the MX set is refused, so the warning must name that set and not the zone as a whole.
    if (req.Type == "MX") return agenttest::Answer::Fail("handler_error", "pdns refused");
    return agenttest::Answer::Result(rpc::UpsertDNSRecordResp{});
  });

  auto result = RunJob(&key_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, R"({"status":"succeeded_with_warnings"})");
  // The parts follow the order of the work, database users, then mailboxes, then zones, joined by
  // "; " as Finish does it.
  const std::string missed = base::Format(
      "database user %s: password not recovered (never kept, or sealed under the lost server's backup key); "
      "made with a new one: set the password its sites use; "
      "mailbox info@a.example.test: handler_error: disk full; "
      "zone a.example.test: MX a.example.test: handler_error: pdns refused",
      named_);
  EXPECT_EQ(Row(), "succeeded: " + missed);

  // The user is there, with a new password that this panel holds for sign-on and a reset.
  auto named = agent_.LastParams<rpc::CreateDBUserNamedReq>("CreateDBUserNamed");
  ASSERT_TRUE(named);
  EXPECT_NE(named->Password, "blog-pass");
  EXPECT_EQ(named->Password.size(), 32U);
  // The new password must open with the panel's present key and equal the one sent to the server,
  // or the store and the server would disagree.
  EXPECT_EQ(key_.OpenText(Databases().GetMariaDBUserPasswordEnc(ctx_, named_id_).value()).value(),
            named->Password);
  // One grant for each user: making up a new password must not cost the named user its privileges.
  EXPECT_EQ(All<rpc::GrantDBPrivilegesReq>("GrantDBPrivileges").size(), 2U) << "its grant still holds";
}

// Unlike a lost password, a refused user is not on the server, so its grant is not sent and adds
// no second warning.
TEST_F(DRRecreateTest, AUserTheServerRefusesLosesItsGrants) {
  agent_.Fail("CreateDBUserNamed", "handler_error", "mariadb down");
  auto result = RunJob(&key_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Row(), base::Format("succeeded: database user %s: handler_error: mariadb down", named_));
  EXPECT_EQ(
      All<rpc::GrantDBPrivilegesReq>("GrantDBPrivileges"),
      (std::vector<rpc::GrantDBPrivilegesReq>{{.Username = own_, .DBName = shop_, .Privileges = "ALL"}}));
}

// Data that did not come back fails the account; a thing the panel can set up again (a site's
// configuration, a database user, mail, a zone) is a warning named on the succeeded row.
TEST_F(DRRecreateTest, OnlyDataNotBroughtBackFailsTheAccount) {
  // The refused cases that end as a warning share this answer; the two data cases expect the
  // agent's error instead.
  const std::string warned = R"({"status":"succeeded_with_warnings"})";
  struct Case {
    std::string Name;
    std::string Method;  // the agent request that is refused, once
    std::string Row;     // the account's row as the job ends it
    std::string Result;  // the job's answer, or its error when the row failed
  };
  const std::vector<Case> cases = {
      {"site configuration", "CreateDomainConfig",
       "succeeded: domains: a.example.test: handler_error: refused", warned},
      {"database user", "CreateDBUser",
       base::Format("succeeded: database user %s: handler_error: refused", own_), warned},
      {"grant", "GrantDBPrivileges",
       base::Format("succeeded: grant %s on %s: handler_error: refused", own_, shop_), warned},
      {"mailbox", "CreateMailbox", "succeeded: mailbox info@a.example.test: handler_error: refused", warned},
      {"zone", "CreateDNSZone", "succeeded: zone a.example.test: handler_error: refused", warned},
      {"files", "ResticRestore", "failed: restore files: handler_error: refused", "handler_error: refused"},
      {"databases", "RestoreDatabases", "failed: restore databases: handler_error: refused",
       "handler_error: refused"},
  };
  // All cases use the same account and row, so each run also shows that a new restore overwrites
  // what the one before left, a failure included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The refusal is used up by one request, after which the fixture's standing answer applies
    // again and the next case starts clean.
    agent_.Enqueue(c.Method, agenttest::Answer::Fail("handler_error", "refused"));
    auto result = RunJob(&key_);
    // The answer or the error message is compared in one check, so a case that wrongly succeeds or
    // fails shows up as a text that differs.
    EXPECT_EQ(result ? *result : result.error().Message(), c.Result);
    EXPECT_EQ(Row(), c.Row);
  }
  // Nothing refused: a clean row.
  ASSERT_TRUE(RunJob(&key_));
  // The last case left a failed row with a text. A clean run must clear both, which it does
  // because Finish marks success with an empty error.
  EXPECT_EQ(Row(), "succeeded: ");
}

}  // namespace
}  // namespace vestrion::jobs
