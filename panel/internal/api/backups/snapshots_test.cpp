// An account's snapshots: one account never reaches another's, the wipe's phrase, the
// restore runs the page follows, the contents listing and the overrides.
#include <gtest/gtest.h>

#include "panel/internal/api/backups/backups_testing.h"
#include "panel/internal/store/hierarchy.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::backups {
namespace {

using testing::BackupsTest;

// Fixture with two unrelated accounts and one backup destination. The tests send requests through
// the routes, then check what reached the fake scheduler, the fake agent and the store, so a
// status code is seldom the only proof.
class SnapshotsTest : public BackupsTest {
 protected:
  // Calls the base by name because an override replaces the base's SetUp instead of adding to it.
  void SetUp() override {
    BackupsTest::SetUp();
    owner_ = MakeAccount("shop");
    other_ = MakeAccount("rival");
    // The password is set here so that the contents test can find it in the agent's request and
    // check that it stays out of the HTTP answer.
    dest_ = Destination("d", "local", "/srv/r", {{"repo_password", "rp-secret"}});
  }
  // Gives the account's snapshot list route; the tests append "/<snapshot>/restore",
  // "/<snapshot>/contents", "/restore-runs" or "/overrides" to it.
  std::string Base(const types::Account& acc) {
    return "/api/accounts/" + std::to_string(acc.ID) + "/backups";
  }
  // Reads the runs from the store, past the route and its limit rules. A failed query comes back
  // as an empty list, so a test that expects runs asserts the size before it indexes.
  std::vector<store::BackupRestoreRun> Runs(const types::Account& acc) {
    return backups()
        .ListBackupRestoreRunsForAccount(ctx_, acc.ID, 200)
        .value_or(std::vector<store::BackupRestoreRun>{});
  }
  types::Account owner_, other_;
  int64_t dest_ = 0;
};

// As a hostile tenant: another account's snapshot is out of reach by its own path and by
// the other account's path alike, and nothing is restored or listed.
TEST_F(SnapshotsTest, AnotherAccountsSnapshotIsOutOfReach) {
  const std::string theirs = Snapshot(other_.ID, dest_, "files", "aaaa1111");
  auto& agent = UseAgent();
  // The listing has an answer ready, so a request that got past the account check would succeed
  // and be noticed.
  agent.Reply("ResticLs", rpc::ResticLsResp{.Paths = {"/home/x"}});
  const std::string me = SessionFor(owner_.ID);
  // The first two pairs put a foreign snapshot under the caller's own account, which tests who
  // owns the snapshot; the others use the foreign account's path, which tests who owns the
  // account. Both kinds must give the same answer.
  const std::vector<std::pair<std::string, std::string>> tries = {
      {"POST", Base(owner_) + "/" + theirs + "/restore"},
      {"GET", Base(owner_) + "/" + theirs + "/contents"},
      {"POST", Base(other_) + "/" + theirs + "/restore"},
      {"GET", Base(other_) + "/" + theirs + "/contents"},
      {"GET", Base(other_)},
      {"GET", Base(other_) + "/restore-runs"},
      {"GET", Base(other_) + "/overrides"},
  };
  for (const auto& [method, path] : tries) {
    SCOPED_TRACE(method + " " + path);
    // The body is a complete wipe request with the right phrase, so a refused restore cannot be
    // put down to a missing confirmation, which would be 400 and not 403.
    auto w = Send(method, path, me, R"({"mode":"wipe","confirmation":"I AGREE TO DELETE AND RESTORE"})");
    EXPECT_EQ(w.Code(), 403) << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Message, "not your account");
  }
  // Also in the default mode, where an unknown snapshot would go ahead.
  EXPECT_EQ(Send("POST", Base(owner_) + "/" + theirs + "/restore", me, "").Code(), 403);
  // A 403 alone would not show that nothing was started before the refusal, so the scheduler, the
  // agent and both accounts' runs are checked too.
  EXPECT_TRUE(scheduler_.restores.empty());
  EXPECT_TRUE(agent.Requests("ResticLs").empty());
  EXPECT_TRUE(Runs(owner_).empty());
  EXPECT_TRUE(Runs(other_).empty());
  // A reseller reaches its own account only, not a customer's, nor another reseller's
  // customer's; acting as its customer, it reads and restores the customer's snapshots.
  const auto reseller = MakeAccount("res1", types::kRoleReseller);
  const auto customer = MakeAccount("cust1", types::kRoleUser, reseller.ID);
  const auto stranger = MakeAccount("res2", types::kRoleReseller);
  // This session is turned into one acting as the customer. The 403 checks below take another
  // session for the same reseller, so the difference in outcome comes from the impersonation and
  // not from the user.
  const std::string acting = SessionFor(reseller.ID);
  Impersonate(acting, reseller.ID, customer.ID);
  const std::string mine = Snapshot(customer.ID, dest_, "files", "cccc3333");
  for (const std::string& path :
       {Base(customer), Base(customer) + "/" + mine + "/contents", Base(customer) + "/overrides"}) {
    EXPECT_EQ(Send("GET", path, SessionFor(stranger.ID), "").Code(), 403) << path;
    EXPECT_EQ(Send("GET", path, SessionFor(reseller.ID), "").Code(), 403) << path;
    EXPECT_EQ(Send("GET", path, acting, "").Code(), 200) << path;
  }
  EXPECT_EQ(Send("POST", Base(customer) + "/" + mine + "/restore", SessionFor(stranger.ID), "").Code(), 403);
  EXPECT_EQ(Send("POST", Base(customer) + "/" + mine + "/restore", SessionFor(reseller.ID), "").Code(), 403);
  EXPECT_EQ(Send("POST", Base(customer) + "/" + mine + "/restore", acting, "").Code(), 202);
  // A token that belongs to no session is 401, before any question of ownership.
  EXPECT_EQ(Send("GET", Base(owner_), "abc", "").Code(), 401);
  // Account 0 is a malformed request, 400, even with a valid session: the id is checked before
  // ownership could answer 403.
  EXPECT_EQ(Send("GET", "/api/accounts/0/backups", me, "").Code(), 400);
}

// Runs one table of wipe requests against two snapshots of the same account, then checks the exact
// refusal texts and that the one accepted wipe left one restore and one audit entry.
TEST_F(SnapshotsTest, WipeNeedsThePhraseAndAFilesSnapshot) {
  const std::string files = Snapshot(owner_.ID, dest_, "files", "f1");
  const std::string dbs = Snapshot(owner_.ID, dest_, "databases", "d1");
  const std::string me = SessionFor(owner_.ID);
  struct Case {
    std::string name, snapshot, confirmation;
    int status;
    std::string code;
  };
  // The phrase is trimmed but compared with its case: blanks and a newline around it pass, lower
  // case does not. The last two cases carry the right phrase, so their refusals come from the
  // snapshot's component and its absence. An empty code marks a case with no error to decode.
  const std::vector<Case> cases = {
      {"phrase with blanks around", files, "  I AGREE TO DELETE AND RESTORE \n", 202, ""},
      {"phrase in lower case", files, "i agree to delete and restore", 400, "missing_confirmation"},
      {"no phrase", files, "", 400, "missing_confirmation"},
      {"databases snapshot", dbs, "I AGREE TO DELETE AND RESTORE", 400, "wipe_unsupported"},
      {"unknown snapshot", "nope", "I AGREE TO DELETE AND RESTORE", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marshalling escapes the newline in the first case; pasted raw into a JSON string it would
    // make the body invalid.
    auto body = base::json::Marshal(RestoreBody{.Mode = "wipe", .Confirmation = c.confirmation});
    auto w = Send("POST", Base(owner_) + "/" + c.snapshot + "/restore", me, *body);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    if (!c.code.empty()) {
      EXPECT_EQ(apitest::ErrorOf(w).Code, c.code);
    }
  }
  auto w = Send("POST", Base(owner_) + "/" + dbs + "/restore", me,
                R"({"mode":"wipe","confirmation":"I AGREE TO DELETE AND RESTORE"})");
  EXPECT_EQ(apitest::ErrorOf(w).Message,
            "wipe mode is supported only for files snapshots; this snapshot is databases");
  w = Send("POST", Base(owner_) + "/" + files + "/restore", me, R"({"mode":"wipe"})");
  EXPECT_EQ(apitest::ErrorOf(w).Message,
            R"(wipe mode requires {"confirmation":"I AGREE TO DELETE AND RESTORE"} in the body)");
  // Seven requests were sent and only the first table case was accepted, so a second entry here
  // would mean a refused wipe reached the scheduler.
  ASSERT_EQ(scheduler_.restores.size(), 1U);
  EXPECT_EQ(scheduler_.restores[0].Opts.Mode, "wipe");
  // The refused attempts leave no entry under this action, and the accepted one records that the
  // phrase was given without repeating it.
  auto audits = repos_->Hierarchy.ListAudit(ctx_, std::nullopt, "backup.restore.wipe", "", 0, 0);
  ASSERT_TRUE(audits);
  ASSERT_EQ(audits->size(), 1U);
  EXPECT_EQ((*audits)[0].Target, "snapshot:f1");
  EXPECT_EQ((*audits)[0].Detail, "account=" + std::to_string(owner_.ID) + " phrase=ok");
}

// Goes through a restore that succeeds, one refused for an unknown snapshot, one that fails and
// one with no scheduler. The steps share state: the later counts depend on the earlier requests.
TEST_F(SnapshotsTest, RestoreIsRecordedAsARun) {
  const std::string files = Snapshot(owner_.ID, dest_, "files", "f1");
  const std::string me = SessionFor(owner_.ID);
  // An empty body restores everything in place.
  auto w = Send("POST", Base(owner_) + "/" + files + "/restore", me, "");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto started = base::json::Unmarshal<RestoreStarted>(w.Body());
  EXPECT_EQ(started->SnapshotID, "f1");
  // With no mode in the body the scheduler receives "overwrite", and with no includes an empty
  // list.
  ASSERT_EQ(scheduler_.restores.size(), 1U);
  EXPECT_EQ(scheduler_.restores[0].Opts.Mode, "overwrite");
  EXPECT_TRUE(scheduler_.restores[0].Opts.Includes.empty());

  // A snapshot no record holds (retention removed it) is refused in words: no run starts
  // that could only end failed.
  const std::string site = "/home/u" + std::to_string(owner_.UID) + "/public_html";
  // The included path lies inside the account's home, so the refusal can come only from the
  // snapshot and not from the path rule.
  w = Send("POST", Base(owner_) + "/gone/restore", me, R"({"includes":[")" + site + R"("]})");
  ASSERT_EQ(w.Code(), 404) << w.Body();
  EXPECT_EQ(apitest::ErrorOf(w).Message,
            "this snapshot is no longer in the repository: retention removed it");
  EXPECT_EQ(scheduler_.restores.size(), 1U);

  // A failed restore is recorded as such.
  scheduler_.restore_error = "restic restore: exit status 1";
  // The answer is still 202 although the restore fails: the failure is told in the run, which is
  // why the page has to follow the runs.
  ASSERT_EQ(Send("POST", Base(owner_) + "/" + files + "/restore", me, "").Code(), 202);

  auto runs = base::json::Unmarshal<std::vector<store::BackupRestoreRun>>(
      Send("GET", Base(owner_) + "/restore-runs", me, "").Body());
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2U) << "the refused restore left no run";
  // Sorts the two runs by ID so the checks do not depend on the order the route lists them in. The
  // lower ID is the first restore, the higher one the restore that failed.
  const auto& ok = (*runs)[0].ID < (*runs)[1].ID ? (*runs)[0] : (*runs)[1];
  const auto& failed = (*runs)[0].ID < (*runs)[1].ID ? (*runs)[1] : (*runs)[0];
  EXPECT_EQ(ok.State, "ok");
  EXPECT_EQ(ok.Component, "files");
  EXPECT_EQ(ok.InitiatedBy, "shop");
  EXPECT_TRUE(ok.FinishedAt.Valid);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Component, "files");
  EXPECT_EQ(failed.Error, scheduler_.restore_error);

  // Dropping handler_ makes the next Send work with the changed deps_; without it the request
  // would go to the handler set up with the scheduler.
  deps_->BackupScheduler = nullptr;
  handler_ = nullptr;
  w = Send("POST", Base(owner_) + "/" + files + "/restore", me, "");
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(apitest::ErrorOf(w).Code, "no_scheduler");
}

// A database the restore left behind makes the run partial, never ok, and names it.
TEST_F(SnapshotsTest, ADatabaseLeftBehindMakesTheRunPartial) {
  const std::string dbs = Snapshot(owner_.ID, dest_, "databases", "d1");
  // The failures sit in the restore's result and restore_error stays unset: the restore as a whole
  // went through, and these entries alone turn the run from ok to partial.
  scheduler_.restore_result.DatabasesFailed = {{"u1_a", "definitions: ERROR 1142"},
                                               {"u1_b", "table t: gone"}};
  auto w = Send("POST", Base(owner_) + "/" + dbs + "/restore", SessionFor(owner_.ID), "");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto runs = Runs(owner_);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].State, "partial");
  // Each pair becomes "name: reason" and the pairs are joined with "; ", in the order the
  // scheduler gave them.
  EXPECT_EQ(runs[0].Error, "databases not restored: u1_a: definitions: ERROR 1142; u1_b: table t: gone");
}

TEST_F(SnapshotsTest, ListsAndTheirLimits) {
  // An empty list is encoded as null and not as [], so whoever reads these routes has to accept
  // null.
  EXPECT_EQ(Text(Send("GET", Base(owner_), admin_token_, "")), "null");
  EXPECT_EQ(Text(Send("GET", Base(owner_) + "/restore-runs", admin_token_, "")), "null");
  Snapshot(owner_.ID, dest_, "mail", "m1");
  auto snaps = base::json::Unmarshal<std::vector<store::BackupSnapshot>>(
      Send("GET", Base(owner_), admin_token_, "").Body());
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1U);
  EXPECT_EQ((*snaps)[0].ResticSnapshotID, "m1");
  // 25 runs are more than the default limit of 20 and fewer than 200, so a cut list and a complete
  // one differ in size.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(backups().InsertBackupRestoreRun(ctx_, {.AccountID = owner_.ID,
                                                        .SnapshotID = "m1",
                                                        .Component = "mail",
                                                        .Mode = "overwrite",
                                                        .InitiatedBy = "shop",
                                                        .InitiatorIP = "x"}));
  }
  // A limit out of range or not a number falls back to 20; it is not clamped. "?limit=500" shows
  // it: clamped to 200 it would return all 25 runs, but 20 come back. A limit of 200 is still
  // accepted.
  for (const auto& [query, want] : std::vector<std::pair<std::string, size_t>>{{"", 20},
                                                                               {"?limit=0", 20},
                                                                               {"?limit=500", 20},
                                                                               {"?limit=abc", 20},
                                                                               {"?limit=3", 3},
                                                                               {"?limit=200", 25}}) {
    SCOPED_TRACE(query);
    auto runs = base::json::Unmarshal<std::vector<store::BackupRestoreRun>>(
        Send("GET", Base(owner_) + "/restore-runs" + query, admin_token_, "").Body());
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), want);
  }
}

// Checks the parser by itself, without the fixture, on paths for uid 20001.
TEST(DatabasesContentsTest, GroupsByDatabaseAndTable) {
  const std::string p = "/var/lib/vestrion/backup-stage/u20001/databases/mariadb/";
  // A database appears once a file lies in it, so "dironly", seen only as a directory, is left
  // out. Neither __schema.sql nor notes.txt counts as a table, which leaves "only" with an empty
  // list. The path under u20002 is dropped. Names are sorted: "posts" comes before "authors" here
  // but after it in the result.
  const auto got = ParseDatabasesContents(
      {p + "shop", p + "shop/__schema.sql", p + "shop/orders.sql", p + "blog/posts.sql",
       p + "blog/authors.sql", p + "only/__schema.sql", p + "only/notes.txt",
       "/var/lib/vestrion/backup-stage/u20002/databases/mariadb/x/y.sql", p + "dironly"},
      20001);
  auto text = base::json::Marshal(got);
  EXPECT_EQ(*text, R"({"component":"databases","databases":[{"name":"blog","tables":["authors","posts"]},)"
                   R"({"name":"only","tables":[]},{"name":"shop","tables":["orders"]}]})");
}

// Follows a listing from the route to the agent and back, for a databases snapshot, a files
// snapshot, a failing repository, a busy lane and a missing snapshot.
TEST_F(SnapshotsTest, ContentsGoThroughTheBackupLane) {
  const std::string dbs = Snapshot(owner_.ID, dest_, "databases", "d1");
  const std::string files = Snapshot(owner_.ID, dest_, "files", "f1");
  auto& shared = UseAgent();
  // The backup lane's connections: listings never take the shared one, and each lease is
  // given back.
  agenttest::FakeAgent lane;
  auto lane_client = agentclient::DialWithCallTimeout(lane.socket_path(), std::chrono::seconds(10));
  ASSERT_TRUE(lane_client);
  int lent = 0;
  int returned = 0;
  // The pointer's deleter only counts the return and destroys nothing, because lane_client still
  // owns the connection. The count rises when the last copy of the lease is dropped, so a handler
  // that kept one would show up below.
  deps_->BorrowBackupAgent =
      [&](const base::Context&) -> base::Result<std::shared_ptr<agentclient::Interface>> {
    ++lent;
    return std::shared_ptr<agentclient::Interface>(lane_client->get(),
                                                   [&](agentclient::Interface*) { ++returned; });
  };
  // The staging path must carry the owner's UID, since the parser drops paths staged for another
  // one.
  const std::string stage =
      "/var/lib/vestrion/backup-stage/u" + std::to_string(owner_.UID) + "/databases/mariadb/";
  lane.Reply("ResticLs", rpc::ResticLsResp{.Paths = {stage + "shop/orders.sql"}});
  const std::string me = SessionFor(owner_.ID);

  auto w = Send("GET", Base(owner_) + "/" + dbs + "/contents", me, "");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(Text(w), R"({"component":"databases","databases":[{"name":"shop","tables":["orders"]}]})");
  // The agent has to receive the destination's password to open the repository; the check on the
  // body below makes sure it goes no further.
  auto sent = lane.LastParams<rpc::ResticLsReq>("ResticLs");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->SnapshotID, "d1");
  EXPECT_EQ(sent->Repo.Password, "rp-secret");
  EXPECT_TRUE(shared.Requests().empty());
  EXPECT_EQ(w.Body().find("rp-secret"), std::string::npos);

  lane.Reply("ResticLs", rpc::ResticLsResp{});
  // The path query is handed to the agent as SubPath. With nothing listed, paths is null while
  // home is still given.
  w = Send("GET", Base(owner_) + "/" + files + "/contents?path=/home/x", me, "");
  EXPECT_EQ(Text(w),
            R"({"component":"files","paths":null,"home":"/home/u)" + std::to_string(owner_.UID) + R"("})");
  EXPECT_EQ(lane.LastParams<rpc::ResticLsReq>("ResticLs")->SubPath, "/home/x");

  // An unreadable repository is a soft answer the page shows.
  lane.Fail("ResticLs", "handler_error", "repository locked");
  w = Send("GET", Base(owner_) + "/" + files + "/contents", me, "");
  ASSERT_EQ(w.Code(), 200);
  // The status stays 200 and the agent's reason travels in the body, together with the snapshot it
  // concerns.
  auto soft = base::json::Unmarshal<ContentsUnreadable>(w.Body());
  EXPECT_NE(soft->Error.find("repository locked"), std::string::npos) << w.Body();
  EXPECT_EQ(soft->Snapshot, "f1");

  // Three listings borrowed a connection, and the failed one gave its lease back as well.
  EXPECT_EQ(lent, 3);
  EXPECT_EQ(returned, 3);

  // No free connection within the deadline is the same soft answer.
  deps_->BorrowBackupAgent =
      [](const base::Context&) -> base::Result<std::shared_ptr<agentclient::Interface>> {
    return base::Errorf("backup lane busy");
  };
  handler_ = nullptr;
  w = Send("GET", Base(owner_) + "/" + files + "/contents", me, "");
  EXPECT_EQ(base::json::Unmarshal<ContentsUnreadable>(w.Body())->Error, "backup lane busy");

  // The borrow function still fails at this point, so a 404 in place of "backup lane busy" shows
  // that the snapshot is looked up before a connection is asked for.
  w = Send("GET", Base(owner_) + "/missing/contents", me, "");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(apitest::ErrorOf(w).Message, "sql: no rows in result set");
}

// A snapshot offers, and a restore takes, only what lies in the account's home: the
// directories above it, another account's home and the quarantine folder are neither listed
// nor restored, and a refused path is told in words before any run starts.
TEST_F(SnapshotsTest, OnlyWhatLiesInTheHomeIsOfferedAndRestored) {
  const std::string files = Snapshot(owner_.ID, dest_, "files", "f1");
  const std::string home = "/home/u" + std::to_string(owner_.UID);
  auto& agent = UseAgent();
  // Some names differ from allowed or refused ones only by a suffix. For UID 20001, /home/u20001x
  // starts with the home's text but lies outside it, and .vestrion-quarantined-not starts like the
  // quarantine folder but is not in it. A plain prefix comparison would get both wrong.
  agent.Reply("ResticLs", rpc::ResticLsResp{
                              .Paths = {"/home", home, home + "/public_html", home + "/public_html/index.php",
                                        home + "/.vestrion-quarantine", home + "/.vestrion-quarantine/q1",
                                        home + "/.vestrion-quarantined-not", home + "x", "/home/u1/secret"}});
  const std::string me = SessionFor(owner_.ID);
  auto w = Send("GET", Base(owner_) + "/" + files + "/contents", me, "");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(Text(w), R"({"component":"files","paths":[")" + home + R"(",")" + home + R"(/public_html",")" +
                         home + R"(/public_html/index.php",")" + home +
                         R"(/.vestrion-quarantined-not"],"home":")" + home + R"("})");

  struct Case {
    std::string Include;
    bool Taken;
  };
  // Paths are judged after they are normalised: a doubled slash and "/./" still lead into the
  // home, while home + "/../u1" becomes /home/u1 and is refused. The home itself may be restored
  // whole; a relative path is refused even if that folder exists in the home.
  const Case cases[] = {
      {home, true},
      {home + "/public_html", true},
      {home + "//public_html/./index.php", true},
      {"/home", false},
      {"/", false},
      {home + "x", false},
      {"/home/u1/secret", false},
      {home + "/../u1", false},
      {home + "/.vestrion-quarantine", false},
      {home + "/.vestrion-quarantine/q1", false},
      {"public_html", false},
  };
  for (const Case& c : cases) {
    // Accepted cases add up in the scheduler, so each case is compared with the count just before
    // it and not with a fixed number.
    const size_t before = scheduler_.restores.size();
    w = Send("POST", Base(owner_) + "/" + files + "/restore", me, R"({"includes":[")" + c.Include + R"("]})");
    if (c.Taken) {
      EXPECT_EQ(w.Code(), 202) << c.Include << ": " << w.Body();
      EXPECT_EQ(scheduler_.restores.size(), before + 1) << c.Include;
      continue;
    }
    EXPECT_EQ(w.Code(), 400) << c.Include << ": " << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Code, "outside_home") << c.Include;
    EXPECT_EQ(scheduler_.restores.size(), before) << c.Include << ": no run starts";
  }
  EXPECT_EQ(
      apitest::ErrorOf(Send("POST", Base(owner_) + "/" + files + "/restore", me, R"({"includes":["/home"]})"))
          .Message,
      "\"/home\" cannot be restored: only paths in the account's home " + home +
          ", outside its quarantine folder, come back from a snapshot");
}

// Each component reports whether the account has its own setting and what is in effect; without
// one it is enabled. The steps build on each other: set, read back, clear, then send bad bodies.
TEST_F(SnapshotsTest, Overrides) {
  const std::string path = Base(owner_) + "/overrides";
  EXPECT_EQ(Text(Send("GET", path, admin_token_, "")),
            R"({"files":{"override":false,"enabled":true},"databases":{"override":false,"enabled":true},)"
            R"("mail":{"override":false,"enabled":true}})");
  // Only the named components change: databases keeps its default, while mail counts as overridden
  // even though its value equals the default. The "logs" key does not fail the request and does
  // not show up in the answer.
  ASSERT_EQ(Send("PUT", path, admin_token_, R"({"files":false,"mail":true,"logs":false})").Code(), 200);
  EXPECT_EQ(Text(Send("GET", path, SessionFor(owner_.ID), "")),
            R"({"files":{"override":true,"enabled":false},"databases":{"override":false,"enabled":true},)"
            R"("mail":{"override":true,"enabled":true}})");
  // null removes the override, which differs from false, a stored choice to switch the component
  // off.
  ASSERT_EQ(Send("PUT", path, admin_token_, R"({"files":null})").Code(), 200);
  // The arrow goes through the Result to an optional inside it; an empty optional means no
  // override is stored.
  EXPECT_FALSE(backups().GetAccountComponentEnabled(ctx_, owner_.ID, "files")->has_value());
  // Covers JSON that is cut short, a value of the wrong type and a top level that is not an
  // object.
  for (const std::string body : {"{", R"({"files":"no"})", "[]"}) {
    auto w = Send("PUT", path, admin_token_, body);
    EXPECT_EQ(w.Code(), 400) << body;
    EXPECT_EQ(apitest::ErrorOf(w).Code, "bad_request");
  }
}

}  // namespace
}  // namespace vestrion::api::backups
