// The migration-run routes through the route table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "panel/internal/api/migrations/migrations_testing.h"
#include "panel/internal/store/foreign.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::migrations {
namespace {

using apitest::ErrorOf;

// The fixture gives each test an administrator with a session and one registered server of each
// kind, both without an owner. Tests send requests through the route table with Do, then check the
// outcome in the repositories, so a wrong row shows even when the answer looks right.
class RunsTest : public testing::MigrationsTest {
 protected:
  void SetUp() override {
    MigrationsTest::SetUp();
    admin_ = MakeAccount("root1", types::kRoleAdmin);
    admin_token_ = SessionFor(admin_.ID);
    // Written straight through the repository, so no registration route and no probe runs.
    // CredentialEnc is a single byte rather than sealed text, which serves only while a test does
    // not open it.
    auto da = repos_->Foreign.CreateDAServer(ctx_, {.Hostname = "da.example.com", .CredentialEnc = {1}});
    auto whm = repos_->Foreign.CreateWHMServer(ctx_, {.Hostname = "whm.example.com", .CredentialEnc = {1}});
    // Both results must hold before they are dereferenced below. A fatal failure here also makes
    // gtest skip the test body, so no test runs with server id 0.
    ASSERT_TRUE(da && whm);
    da_server_ = *da;
    whm_server_ = *whm;
  }

  // Items is the "items" list of source users, each of package pkg.
  static std::string Items(const std::vector<std::string>& users, const std::string& pkg = "") {
    std::string out = "[";
    for (const auto& u : users) {
      // The opening bracket alone has size 1, so a larger size means an item is already written
      // and a comma is due. Names are pasted in unescaped: they must not hold quotes or
      // backslashes.
      if (out.size() > 1) out += ",";
      out += R"({"source_user":")" + u + R"(","source_package":")" + pkg + R"("})";
    }
    return out + "]";
  }
  // The pieces are spliced as raw JSON, so items must be a whole array and extra must begin with
  // its own comma. DARun(3, "[]") gives {"da_server_id":3,"items":[],"default_package_id":1}; an
  // empty extra leaves the default package out.
  std::string DARun(int64_t server, const std::string& items,
                    const std::string& extra = R"(,"default_package_id":1)") {
    return R"({"da_server_id":)" + std::to_string(server) + R"(,"items":)" + items + extra + "}";
  }
  // Start starts a DirectAdmin run as token and answers its id.
  int64_t Start(const std::string& token, const std::string& body) {
    auto w = Do("POST", "/api/da/migrations", token, body);
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
    // answering an id cannot do. After a refusal the id is that of a default MigrationCreated.
    EXPECT_EQ(w.Code(), 202) << w.Body();
    return base::json::Unmarshal<MigrationCreated>(w.Body()).value_or(MigrationCreated{}).MigrationID;
  }
  // The listing is dereferenced unchecked, so it must succeed. Tests index the result by the
  // item's place in the request.
  std::vector<store::MigrationItemRow> ItemsOf(int64_t run) {
    return *repos_->Foreign.ListDAMigrationItems(ctx_, run);
  }
  // Takes the jobs of both kinds from all runs of the test, at most 100, so a test that compares
  // counts must stay below that.
  std::vector<store::Job> Jobs() {
    const std::vector<std::string> kinds = {"da.migrate_account", "whm.migrate_account"};
    return repos_->Jobs.ListJobs(ctx_, kinds, std::nullopt, 100).value_or(std::vector<store::Job>{});
  }

  types::Account admin_;
  std::string admin_token_;
  int64_t da_server_ = 0, whm_server_ = 0;
};

// Each body has one fault, so the expected code belongs to that fault alone. The checks after the
// loop cover all the cases at once.
TEST_F(RunsTest, CreateRefusesBadRuns) {
  std::vector<std::string> many;
  // One more than the 1000 items the refusal names as the maximum.
  for (int i = 0; i < 1001; ++i) many.push_back("u" + std::to_string(i));
  // An empty Message means that only the status and the error code are compared.
  struct Case {
    std::string Body;
    int Code;
    std::string ErrCode, Message;
  };
  // Cases worth noting: a package_map entry of 0 with no default leaves "gold" unresolved, and the
  // first such item, a, is named. "Root!" has no target_username, so the source name is judged as
  // the target name. The repeated user and the unknown package 777 are expected as 500 and not
  // 400.
  const std::vector<Case> cases = {
      {R"({"items":[{"source_user":"a"}],"default_package_id":1})", 400, "missing", "da_server_id required"},
      {DARun(999, Items({"a"})), 404, "not_found", "server not found"},
      {DARun(da_server_, "[]"), 400, "empty", "items must be non-empty"},
      {DARun(da_server_, Items(many)), 400, "too_many", "max 1000 items per migration"},
      {DARun(da_server_, Items({"a"}), R"(,"default_package_id":1,"collision_policy":"merge")"), 400,
       "bad_policy", ""},
      {DARun(da_server_, Items({"a"}), ""), 400, "missing_package",
       "default_package_id or package_map is required"},
      {DARun(da_server_, Items({"a", "b"}, "gold"), R"(,"package_map":{"gold":0})"), 400, "missing_package",
       "item a has no resolvable package_id"},
      {DARun(da_server_, R"([{"source_user":""}])"), 400, "bad_item", "source_user required on every item"},
      {DARun(da_server_, R"([{"source_user":"a","target_username":"Bad Name"}])"), 400, "bad_username", ""},
      {DARun(da_server_, R"([{"source_user":"Root!"}])"), 400, "bad_username", ""},
      {DARun(da_server_, Items({"a", "a"})), 500, "internal", ""},
      {DARun(da_server_, Items({"a"}), R"(,"default_package_id":777)"), 500, "internal", ""},
  };
  for (const Case& c : cases) {
    auto w = Do("POST", "/api/da/migrations", admin_token_, c.Body);
    // The body is cut to 200 characters because the one with 1001 items would flood the failure
    // message.
    EXPECT_EQ(w.Code(), c.Code) << c.Body.substr(0, 200) << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.ErrCode) << c.Body.substr(0, 200);
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message);
    }
  }
  // Nothing of a refused run stays: no run, no job.
  EXPECT_TRUE(repos_->Foreign.ListDAMigrations(ctx_, "")->empty());
  EXPECT_TRUE(Jobs().empty());
}

// Starts four runs of one item to check the run's own settings, then one run of three items to
// check how packages, names, passwords and jobs come out per item.
TEST_F(RunsTest, CreateStoresTheRunAndQueuesOneJobPerItem) {
  auto gold = packages().CreatePackage(ctx_, "gold", std::nullopt, types::Limits{});
  ASSERT_TRUE(gold);
  struct Case {
    std::string Extra;
    std::string Policy;
    int64_t Concurrency;
  };
  // An absent policy becomes skip, and "  OverWrite " is trimmed and lower-cased. Concurrency is 2
  // when absent or negative, 50 is cut to 16, and 5 is within range and stays.
  for (const Case& c : std::vector<Case>{
           {R"(,"default_package_id":1)", "skip", 2},
           {R"(,"default_package_id":1,"collision_policy":"  OverWrite ","concurrency":-3)", "overwrite", 2},
           {R"(,"default_package_id":1,"collision_policy":"rename","concurrency":50)", "rename", 16},
           {R"(,"default_package_id":1,"concurrency":5)", "skip", 5},
       }) {
    const int64_t id = Start(admin_token_, DARun(da_server_, Items({"alice"}), c.Extra));
    auto run = repos_->Foreign.GetDAMigration(ctx_, id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->CollisionPolicy.str(), c.Policy) << c.Extra;
    EXPECT_EQ(run->Concurrency, c.Concurrency) << c.Extra;
    // A run started by an administrator belongs to nobody; InitiatedBy alone records who started
    // it.
    EXPECT_FALSE(run->OwnerAccountID.has_value());
    EXPECT_EQ(run->InitiatedBy, admin_.ID);
  }

  // The package map wins over the default; its 0 falls back to the default.
  const int64_t id =
      Start(admin_token_, DARun(da_server_,
                                R"([{"source_user":"g","source_package":"gold_da","target_username":"gnew"},
                                     {"source_user":"z","source_package":"zinc"},
                                     {"source_user":"s","source_package":"silver"}])",
                                R"(,"default_package_id":1,"package_map":{"gold_da":)" +
                                    std::to_string(*gold) + R"(,"zinc":0})"));
  // The rows come in request order: g, z, s. The map sends gold_da to the new package, zinc maps
  // to 0 and so gets package 1, and s names no target and so keeps its source name.
  const auto items = ItemsOf(id);
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].Item.TargetPackageID, *gold);
  EXPECT_EQ(items[0].Item.TargetUsername, "gnew");
  EXPECT_EQ(items[1].Item.TargetPackageID, 1);
  EXPECT_EQ(items[2].Item.TargetUsername, "s");
  // Each item has a sealed password of its own that opens to 24 unambiguous characters.
  auto pw = key_.Decrypt(base::AsText(items[0].TargetPasswordEnc));
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 24U);
  // The characters searched for are those easily mistaken for one another when a password is read
  // or typed by hand.
  EXPECT_EQ(std::string(base::AsText(*pw)).find_first_of("IOilo01"), std::string::npos);
  EXPECT_NE(items[0].TargetPasswordEnc, items[1].TargetPasswordEnc);

  // One job per item, naming it, for no account.
  std::vector<std::string> payloads;
  for (const auto& job : Jobs()) {
    EXPECT_EQ(job.Kind, "da.migrate_account");
    EXPECT_FALSE(job.AccountID.has_value());
    payloads.push_back(job.Payload);
  }
  // Jobs() also returns those of the runs above: four runs of one item and one run of three make
  // 7.
  EXPECT_EQ(payloads.size(), 7U);
  for (const auto& item : items) {
    // The payload is compared as text, so spacing counts: item 5 must read exactly {"item_id":5}.
    const std::string want = R"({"item_id":)" + std::to_string(item.Item.ID) + "}";
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), want), payloads.end()) << want;
  }
  // No answer carries a password.
  auto w = Do("GET", "/api/da/migrations/" + std::to_string(id) + "/items", admin_token_);
  ASSERT_EQ(w.Code(), 200);
  // Searching the raw body also catches a field whose name contains the word, even if its value is
  // empty.
  EXPECT_EQ(w.Body().find("password"), std::string::npos) << w.Body();
}

TEST_F(RunsTest, AResellersRunTakesOnlyItsOwnPackagesWithinItsPool) {
  const auto res = MakeAccount("resa", types::kRoleReseller);
  const std::string t = SessionFor(res.ID);
  // The package's memory limit is 1 << 30 bytes, 1 GiB, so that a small pool further down cannot
  // hold even one account of it.
  auto own =
      packages().CreatePackage(ctx_, "resa_basic", res.ID, types::Limits{.MemoryMaxBytes = int64_t{1} << 30});
  ASSERT_TRUE(own);
  // The reseller owns this server, so the first two refusals can come only from the package.
  auto server = repos_->Foreign.CreateDAServer(
      ctx_, {.Hostname = "r.example.com", .CredentialEnc = {1}, .OwnerAccountID = res.ID});
  ASSERT_TRUE(server);
  // The administrator's package, or the administrator's server, are not the reseller's to use.
  auto w = Do("POST", "/api/da/migrations", t, DARun(*server, Items({"a"})));
  // DARun's default extra names package 1, which exists but is not the reseller's.
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "bad_package");
  // Here the default is the reseller's own and only the map points at package 1: an allowed
  // default does not excuse a mapped package.
  w = Do("POST", "/api/da/migrations", t,
         DARun(*server, Items({"a"}, "p"),
               R"(,"package_map":{"p":1},"default_package_id":)" + std::to_string(*own)));
  EXPECT_EQ(ErrorOf(w).Code, "bad_package");
  // The other way round: own package, administrator's server. The answer is 404, as for a server
  // that does not exist.
  w = Do("POST", "/api/da/migrations", t,
         DARun(da_server_, Items({"a"}), R"(,"default_package_id":)" + std::to_string(*own)));
  EXPECT_EQ(w.Code(), 404);

  // The same body is sent twice with only the limits changed in between, so the pool alone
  // explains the 409 and then the 202.
  const std::string mine = DARun(*server, Items({"a"}), R"(,"default_package_id":)" + std::to_string(*own));
  // A pool of 1 byte against the 1073741824 bytes one account of the package needs.
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res.ID, {.MaxMemoryMaxBytes = 1}));
  w = Do("POST", "/api/da/migrations", t, mine);
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "allocation_exceeded");
  // Limits with no field set lift the cap again.
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res.ID, {}));
  const int64_t id = Start(t, mine);
  // Unlike an administrator's run, this one carries its owner, which later decides who may see it.
  EXPECT_EQ(repos_->Foreign.GetDAMigration(ctx_, id)->OwnerAccountID, res.ID);
}

// Two resellers and an administrator share the table. The reseller who does not own the run must
// get the same 404 on each route of a single run, change nothing by asking, and not find the run
// in the list.
TEST_F(RunsTest, AnotherResellersRunReadsAsMissing) {
  const auto a = MakeAccount("resa", types::kRoleReseller), b = MakeAccount("resb", types::kRoleReseller);
  auto pkg = packages().CreatePackage(ctx_, "resa_basic", a.ID, types::Limits{});
  auto server = repos_->Foreign.CreateDAServer(
      ctx_, {.Hostname = "r.example.com", .CredentialEnc = {1}, .OwnerAccountID = a.ID});
  ASSERT_TRUE(pkg && server);
  const std::string ta = SessionFor(a.ID), tb = SessionFor(b.ID);
  const int64_t run =
      Start(ta, DARun(*server, Items({"a"}), R"(,"default_package_id":)" + std::to_string(*pkg)));
  // A run without an owner, to show that a reseller does not see the administrator's runs either.
  const int64_t admins = Start(admin_token_, DARun(da_server_, Items({"x"})));
  const int64_t item = ItemsOf(run)[0].Item.ID;
  // A failed item is one its owner could retry, so the 404 on the retry route below comes from
  // ownership and not from the item's state.
  ASSERT_TRUE(repos_->Foreign.SetDAItemState(ctx_, item, types::kMigrationItemStateFailed, "boom"));
  const std::string p = "/api/da/migrations/" + std::to_string(run);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", p},
           {"GET", p + "/items"},
           {"POST", p + "/pause"},
           {"POST", p + "/resume"},
           {"POST", p + "/cancel"},
           {"POST", p + "/items/" + std::to_string(item) + "/retry"}}) {
    auto w = Do(method, path, tb);
    EXPECT_EQ(w.Code(), 404) << method << " " << path << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Message, "migration not found");
  }
  EXPECT_EQ(Do("GET", "/api/da/migrations/" + std::to_string(admins), ta).Code(), 404);
  // The refused requests must have had no effect: pause, resume or cancel would have moved the run
  // from queued, and a retry would have moved the item from failed.
  EXPECT_EQ(repos_->Foreign.GetDAMigration(ctx_, run)->State.str(), "queued");
  EXPECT_EQ(ItemsOf(run)[0].Item.State.str(), "failed");

  // Gives the run ids a token sees, in answer order. A body that does not parse gives an empty
  // list.
  const auto ids = [&](const std::string& token, const std::string& query = "") {
    auto runs = base::json::Unmarshal<std::vector<types::DAMigration>>(
        Do("GET", "/api/da/migrations" + query, token).Body());
    std::vector<int64_t> out;
    for (const auto& r : runs.value_or(std::vector<types::DAMigration>{})) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(ta), std::vector<int64_t>{run});
  EXPECT_TRUE(ids(tb).empty());
  // The administrator sees both runs, the later one first.
  EXPECT_EQ(ids(admin_token_), (std::vector<int64_t>{admins, run}));
  EXPECT_TRUE(ids(admin_token_, "?state=paused").empty());
}

// Covers which item states may be retried, what a retry does to the failure count, and that the
// item must belong to the run in the path.
TEST_F(RunsTest, RetryRequeuesFailedAndSkippedItemsAndCountsOnlyFailures) {
  const int64_t run = Start(admin_token_, DARun(da_server_, Items({"a", "b", "c"})));
  const auto items = ItemsOf(run);
  auto& foreign = repos_->Foreign;
  // The states are written directly, as no worker runs here.
  ASSERT_TRUE(foreign.SetDAItemState(ctx_, items[0].Item.ID, types::kMigrationItemStateFailed, "boom"));
  ASSERT_TRUE(foreign.SetDAItemState(ctx_, items[1].Item.ID, types::kMigrationItemStateSkipped, "exists"));
  ASSERT_TRUE(foreign.SetDAItemState(ctx_, items[2].Item.ID, types::kMigrationItemStateDone, ""));
  // Setting an item's state does not raise the run's counters, so they are raised by hand; the
  // cases below start from one failed item.
  ASSERT_TRUE(foreign.IncrementDAMigrationCounters(ctx_, run, 1, 1));
  const auto retry = [&](int64_t item) {
    return Do("POST",
              "/api/da/migrations/" + std::to_string(run) + "/items/" + std::to_string(item) + "/retry",
              admin_token_);
  };
  const size_t jobs_before = Jobs().size();
  struct Case {
    int64_t Item;
    int Code;
    int64_t FailedAfter;
  };
  // The order matters, as each case builds on the one before. FailedItems starts at 1, stays 1
  // through the done and the skipped item, drops to 0 with the failed one, and must stay 0 when
  // that item is tried again.
  for (const Case& c : std::vector<Case>{{items[2].Item.ID, 409, 1},
                                         {items[1].Item.ID, 202, 1},     // skipped: never counted as failed
                                         {items[0].Item.ID, 202, 0},     // failed: leaves the count
                                         {items[0].Item.ID, 409, 0}}) {  // queued again: no second job
    auto w = retry(c.Item);
    EXPECT_EQ(w.Code(), c.Code) << c.Item << ": " << w.Body();
    EXPECT_EQ(foreign.GetDAMigration(ctx_, run)->FailedItems, c.FailedAfter) << c.Item;
  }
  EXPECT_EQ(ErrorOf(retry(items[2].Item.ID)).Message, "cannot retry from state done");
  // Two retries were accepted, so two jobs were added; the refused ones queued none.
  EXPECT_EQ(Jobs().size(), jobs_before + 2);
  // The retry replaces the log text "boom" left by the failure.
  EXPECT_EQ(foreign.GetDAMigrationItem(ctx_, items[0].Item.ID)->Item.Log, "retry");

  const int64_t other = Start(admin_token_, DARun(da_server_, Items({"z"})));
  // The run and the item both exist and the administrator may use both, so only their mismatch can
  // explain the 404.
  auto w = Do(
      "POST",
      "/api/da/migrations/" + std::to_string(other) + "/items/" + std::to_string(items[1].Item.ID) + "/retry",
      admin_token_);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "item not in this migration");
  EXPECT_EQ(ErrorOf(Do("POST", "/api/da/migrations/1/items/x/retry", admin_token_)).Message,
            "itemID must be an integer");
}

// Begins from done, a state in which a run has ended, to show that none of the three actions asks
// which state it starts from.
TEST_F(RunsTest, PauseResumeAndCancelSetTheStateFromAnyState) {
  const int64_t run = Start(admin_token_, DARun(da_server_, Items({"a"})));
  const std::string p = "/api/da/migrations/" + std::to_string(run);
  ASSERT_TRUE(repos_->Foreign.SetDAMigrationState(ctx_, run, types::kMigrationStateDone));
  // The steps chain: done to paused, to cancelled, to running. The item has not ended, so the last
  // resume leaves the run running and does not end it.
  for (const auto& [action, want] : std::vector<std::pair<std::string, std::string>>{
           {"pause", "paused"}, {"cancel", "cancelled"}, {"resume", "running"}}) {
    EXPECT_EQ(Do("POST", p + "/" + action, admin_token_).Code(), 204) << action;
    EXPECT_EQ(repos_->Foreign.GetDAMigration(ctx_, run)->State.str(), want);
  }
  EXPECT_EQ(Do("POST", "/api/da/migrations/999/pause", admin_token_).Code(), 404);
}

// Resume queues one job for each item whose job ended while the run was paused, and none for
// an item whose job has yet to run; a run whose items all ended while it was paused ends.
TEST_F(RunsTest, ResumeQueuesTheDeferredItemsAndEndsAFinishedRun) {
  auto& foreign = repos_->Foreign;
  const int64_t run = Start(admin_token_, DARun(da_server_, Items({"a", "b", "c"})));
  const std::string p = "/api/da/migrations/" + std::to_string(run);
  const auto items = ItemsOf(run);
  ASSERT_EQ(Do("POST", p + "/pause", admin_token_).Code(), 204);
  // Marks items a and c as those whose job ended during the pause and leaves b alone. The result
  // is opened because the answer itself must be true, not just the call succeed.
  for (const size_t i : {0, 2}) ASSERT_TRUE(*foreign.DA().DeferItem(ctx_, items[i].Item.ID));
  const size_t jobs_before = Jobs().size();
  ASSERT_EQ(Do("POST", p + "/resume", admin_token_).Code(), 204);
  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), jobs_before + 2);
  // Matches jobs by their exact payload, which holds nothing but the item id.
  const auto jobs_of = [&](const store::MigrationItemRow& item) {
    return std::ranges::count_if(jobs, [&](const store::Job& j) {
      return j.Payload == base::Format(R"({"item_id":%d})", item.Item.ID);
    });
  };
  // Two jobs: the one queued when the run started and the one queued by the resume.
  EXPECT_EQ(jobs_of(items[0]), 2);
  EXPECT_EQ(jobs_of(items[1]), 1) << "its first job has yet to run";
  EXPECT_EQ(jobs_of(items[2]), 2);
  EXPECT_EQ(foreign.GetDAMigration(ctx_, run)->State, types::kMigrationStateRunning);
  // The first resume must have cleared the deferral, or a repeated request would run the same
  // items twice.
  ASSERT_EQ(Do("POST", p + "/resume", admin_token_).Code(), 204);
  EXPECT_EQ(Jobs().size(), jobs_before + 2) << "a second resume queues nothing again";

  const int64_t ended = Start(admin_token_, DARun(da_server_, Items({"d"})));
  const std::string q = "/api/da/migrations/" + std::to_string(ended);
  ASSERT_EQ(Do("POST", q + "/pause", admin_token_).Code(), 204);
  // The only item ends during the pause, so no later job is left to close the run; the resume has
  // to do it, and the state goes to done instead of running.
  ASSERT_TRUE(foreign.SetDAItemState(ctx_, ItemsOf(ended)[0].Item.ID, types::kMigrationItemStateDone, ""));
  ASSERT_EQ(Do("POST", q + "/resume", admin_token_).Code(), 204);
  EXPECT_EQ(foreign.GetDAMigration(ctx_, ended)->State, types::kMigrationStateDone);
  EXPECT_EQ(Do("POST", "/api/da/migrations/999/resume", admin_token_).Code(), 404);
}

TEST_F(RunsTest, WHMRunsQueueTheirOwnKind) {
  auto w = Do("POST", "/api/whm/migrations", admin_token_,
              R"({"whm_server_id":)" + std::to_string(whm_server_) +
                  R"(,"items":[{"source_user":"carol"}],"default_package_id":1})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_NE(w.Body().find(R"("status":"queued")"), std::string::npos);
  const auto jobs = Jobs();
  // Exactly one job, so the run put nothing into the DirectAdmin queue.
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].Kind, "whm.migrate_account");
  EXPECT_EQ(Do("GET", "/api/whm/migrations/1", admin_token_).Code(), 200);
  // The missing server is reported ahead of the empty item list.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/whm/migrations", admin_token_, R"({"items":[]})")).Message,
            "whm_server_id required");
}

TEST_F(RunsTest, WithoutTheBackupKeyNoRunStarts) {
  // The key is taken away after SetUp, and the body below is otherwise valid, so the 503 can come
  // only from the missing key.
  deps_->BackupKey = nullptr;
  auto w = Do("POST", "/api/da/migrations", admin_token_, DARun(da_server_, Items({"a"})));
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(ErrorOf(w).Message, "DA migrations require the panel encryption key");
  // Reading runs opens no secret and keeps working without the key.
  EXPECT_EQ(Do("GET", "/api/da/migrations", admin_token_).Code(), 200);
}

}  // namespace
}  // namespace vestrion::api::migrations
