// Every job kind through a running pool: what it sends, what it answers, and what its
// success and its final failure change in the store.
#include "panel/internal/jobs/kinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::jobs {
namespace {

using testing::JobsTest;
using testing::Pool;

// The records a job may act on; Observe tells their state as one text.
enum class Rec { kAccount, kDomain, kZone, kRecord, kDatabase, kDBUser, kMongo, kInstall, kPromoted, kCert };

// The ids and names of one account and the records that hang on it, filled by MakeTarget.
// Scenarios that change rows take a fresh target, so what one job did to its records cannot pass
// for the effect of the next.
struct Target {
  int64_t Account = 0;
  uint32_t UID = 0;
  std::string Username;
  int64_t Domain = 0;
  std::string DomainName;
  int64_t Zone = 0;
  int64_t Record = 0;
  int64_t Database = 0;
  int64_t DBUser = 0;
  int64_t Mongo = 0;
  int64_t Install = 0;
};

// Stands in for the certificate service. The pool's worker calls Issue while the test's own thread
// sets the failure and reads the calls, so each method takes the lock.
class FakeIssuer final : public SSLIssuer {
 public:
  base::Result<void> Issue(const base::Context& /*ctx*/, int64_t domain_id,
                           std::string_view domain_name) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure is looked at, so refused calls count as well; CertificateKinds
    // relies on this when it expects three calls of which two were refused.
    calls_.emplace_back(domain_id, std::string(domain_name));
    // An empty text means success. The text goes in as an argument of "%s", so a percent sign in
    // it is not read as a format.
    if (!fail_.empty()) return base::Errorf("%s", fail_);
    return {};
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  // Returns a copy made under the lock, so the caller can index and compare it while the worker
  // may still append.
  std::vector<std::pair<int64_t, std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string fail_;
  std::vector<std::pair<int64_t, std::string>> calls_;
};

// A request of the kind's type with one member set, so the test sees it arrive unchanged.
template <typename Req>
std::string ReqJSON() {
  // The member is chosen at compile time: a type with a UID gets 20001, and one without must have
  // a Zone, or the template does not compile. A new request type with neither needs a branch of
  // its own here.
  Req req{};
  if constexpr (requires { req.UID; }) {
    req.UID = 20001;
  } else {
    req.Zone = "zone.example.test";
  }
  return base::json::Marshal(req).value();
}

// Runs jobs through a real worker and pool over the fixture's store and fake agent. A test makes a
// target, sets the agent's answers, calls Run, and reads the rows back with Observe. Tests that
// need another issuer call Restart; those that must keep queued jobs from running call Stop.
class KindsTest : public JobsTest {
 protected:
  // The base fixture comes first, because the worker is built from what it sets up.
  void SetUp() override {
    JobsTest::SetUp();
    Restart(&issuer_);
  }
  // The pool must end while the store, the agent and the issuer still exist, since its worker uses
  // them until then.
  void TearDown() override { Stop(); }

  // One loop: a job's effects are in the store before the next job is claimed.
  void Restart(SSLIssuer* ssl) {
    // The old pool goes before the new worker is assigned: it was built on a reference to the old
    // worker, and two pools over one store would also break the one-at-a-time order that Run
    // depends on.
    Stop();
    worker_ = MakeWorker(Quick({.Concurrency = 1}), ssl);
    pool_ = std::make_unique<Pool>(*worker_);
  }
  void Stop() {
    // Pool before worker, as the pool holds a reference to it. Both resets do nothing on an empty
    // pointer, so Stop can be called twice, as happens when a test stops the pool itself and
    // TearDown follows.
    pool_.reset();
    worker_.reset();
  }

  // Run queues a job and answers its row once its effects are applied.
  store::Job Run(std::string_view kind, std::string_view payload,
                 std::optional<int64_t> account_id = std::nullopt) {
    const int64_t id = Enqueue(kind, payload, account_id);
    worker_->Wake();
    WaitFinal(id);
    // A final state on the first job does not yet prove that its effects are stored. With a
    // concurrency of one, a second job is claimed only after them, so its end marks the point
    // where the rows can be read. This kind suits that: it asks nothing of the agent and is
    // answered at once.
    const int64_t barrier = Enqueue(kKindResticRestore, "");
    WaitFinal(barrier);
    // Read again after the barrier, so the row is the one left once the job's effects were in.
    return GetJob(id);
  }

  // Makes an account with one record of each sort Observe knows, in the states the case table
  // calls Initial: the account, domain, databases and install "provisioning", the zone "pending",
  // the certificate "none".
  Target MakeTarget() {
    // Counted per test, as each test has its own fixture object. The first target is "u1" with the
    // domain "u1.example.test" and the database "u1_wp", the second "u2" and so on, so names that
    // must be unique do not clash.
    const int n = ++targets_;
    const std::string name = "u" + std::to_string(n);
    Target t;
    const auto acc = MakeAccount(name);
    t.Account = acc.ID;
    t.UID = acc.UID;
    t.Username = name;
    t.DomainName = name + ".example.test";
    t.Domain = Must(Domains().CreateDomain(ctx_, store::NewDomain{.AccountID = t.Account,
                                                                  .Name = t.DomainName,
                                                                  .Type = types::kDomainTypePrimary,
                                                                  .ParentID = std::nullopt,
                                                                  .DocRoot = "public_html",
                                                                  .PHPVersion = "8.3"}));
    t.Zone = Must(DNS().CreateDNSZone(ctx_, t.Domain, t.DomainName));
    t.Record = Must(DNS().CreateDNSRecord(
        ctx_, store::NewDNSRecord{.ZoneID = t.Zone, .Name = "www", .Type = "A", .Content = "192.0.2.1"}));
    t.Database = Must(Databases().CreateMariaDBDatabase(ctx_, t.Account, name + "_wp", "wp"));
    t.DBUser = Must(Databases().CreateMariaDBUserSuffixed(
        ctx_, store::NewMariaDBUser{
                  .AccountID = t.Account, .Username = name, .Suffix = "", .MaxConn = 0, .MaxQPH = 0}));
    // The id goes into the payloads only; Observe finds this row by its account.
    t.Mongo = Must(Databases().CreateMongoDatabase(ctx_, t.Account, name, name));
    // The install names the database and user made above, for the first target "u1_wp" and "u1".
    // Install and database thus belong to one site, which is what the promotion case watches as a
    // pair.
    t.Install = Must(ScriptInstalls().CreateScriptInstall(
        ctx_, store::ScriptInstallInsert{.AccountID = t.Account,
                                         .DomainID = t.Domain,
                                         .Kind = "wordpress",
                                         .InstallPath = "public_html/staging",
                                         .DBName = name + "_wp",
                                         .DBUser = name}));
    // A leftover error from an earlier try, which a success clears.
    EXPECT_TRUE(ScriptInstalls().SetScriptInstallState(ctx_, t.Install, "provisioning", "earlier try"));
    // Without this row a failed certificate job would have nothing to be recorded on, and Observe
    // would read "gone" where the tests expect "none" or "failed: ...".
    EXPECT_TRUE(Certificates().EnsureSSLCertificate(ctx_, t.Domain));
    return t;
  }

  // Reads the record afresh from the store on each call and folds state and error into one string,
  // so the case table can hold plain texts and a mismatch shows both at once.
  std::string Observe(Rec rec, const Target& t) {
    // Only a missing row reads as "gone". Another read error gives its own message, so a broken
    // query shows up in the comparison and does not pass for a deletion.
    const auto state = [](const auto& row, auto read) -> std::string {
      if (!row) return row.error().Is(store::ErrNotFound) ? "gone" : row.error().Message();
      return read(*row);
    };
    switch (rec) {
      case Rec::kAccount:
        return AccountState(t.Account);
      case Rec::kDomain:
        return state(Domains().GetDomain(ctx_, t.Domain), [](const auto& d) { return d.State.str(); });
      case Rec::kZone:
        return state(DNS().GetDNSZone(ctx_, t.Zone), [](const auto& z) { return z.State; });
      case Rec::kRecord:
        return state(DNS().GetDNSRecord(ctx_, t.Record), [](const auto&) { return std::string("present"); });
      case Rec::kDatabase:
        return state(Databases().GetMariaDBDatabase(ctx_, t.Database), [](const auto& d) { return d.State; });
      case Rec::kDBUser:
        return state(Databases().GetMariaDBUserByID(ctx_, t.DBUser), [](const auto& u) { return u.State; });
      case Rec::kMongo:
        return state(Databases().GetMongoDatabase(ctx_, t.Account), [](const auto& m) { return m.State; });
      case Rec::kInstall:
        // The error is appended only when there is one: "provisioning: earlier try" before the
        // job, plain "active" after a success. A success that left the old error behind would read
        // "active: earlier try" and fail the case.
        return state(ScriptInstalls().GetScriptInstall(ctx_, t.Install),
                     [](const auto& i) { return i.Error.empty() ? i.State : i.State + ": " + i.Error; });
      case Rec::kPromoted:
        // Joins two observations of one target, for example "gone db=gone", because a promotion
        // has to be judged on the install and its database together.
        return Observe(Rec::kInstall, t) + " db=" + Observe(Rec::kDatabase, t);
      case Rec::kCert:
        // Same form as the install: the status alone, or with the last issue error behind it, as
        // in "failed: acme: rate limited".
        return state(Certificates().GetSSLCertificate(ctx_, t.Domain), [](const auto& c) {
          return c.LastIssueErr.empty() ? c.Status.str() : c.Status.str() + ": " + c.LastIssueErr;
        });
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "?";
  }

  template <typename T>
  static T Must(base::Result<T> r) {
    // EXPECT and not ASSERT, because ASSERT returns from a void function only and this one has a
    // value to give. After a failure the test goes on with a default value, for ids 0. The message
    // is built only when the check fails, so error() is not asked of a good result.
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(T{});
  }

  // Declared before the worker and the pool, so it is destroyed after them; the worker keeps a
  // pointer to it.
  FakeIssuer issuer_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<Pool> pool_;
  int targets_ = 0;
};

// Expected texts may name the job's stored error as $ERR.
std::string Expand(std::string_view expected, const store::Job& job) {
  // Replaces the first $ERR only, which is as many as the table's texts hold. With the result
  // "handler_error: busy", "failed: $ERR db=provisioning" becomes "failed: handler_error: busy
  // db=provisioning"; a text without the mark comes back as it is.
  std::string out(expected);
  if (auto at = out.find("$ERR"); at != std::string::npos) out.replace(at, 4, job.Result);
  return out;
}

// One row of the table that AgentKinds walks: a kind, the agent method it ends in, and what the
// record looks like before and after each outcome. Rows that leave out the last two members get an
// empty text and an empty function, which stand for the usual behaviour.
struct AgentKindCase {
  std::string_view Kind;
  // Used to set the agent's answer and to count the requests that reached it, so it must be the
  // exact method name the kind sends.
  std::string Method;
  std::string Label;  // the kind as its decode errors name it
  std::string IDKey;  // the payload member naming the record; empty: the payload is the request
  Rec Row;
  std::string Req;  // the agent request as the payload carries it
  // The state MakeTarget leaves, checked before the successful run. It is also what a payload that
  // does not decode must leave behind, unless OnBadPayload says otherwise.
  std::string Initial;
  std::string OnSuccess;
  // Holds for a refusal by the agent and for a request that does not decode alike. It may contain
  // $ERR, as may OnSuccess, since both go through Expand.
  std::string OnFailure;
  // After a payload that does not decode; empty: unchanged. The account kinds act on the
  // job's own account, which needs no payload.
  std::string OnBadPayload;
  // The request the agent gets; none: Req unchanged. The account kinds send the account's
  // uid and name as its row has them.
  std::function<std::string(const Target&)> Sent;
};

std::vector<AgentKindCase> AgentKindCases() {
  using namespace rpc;  // NOLINT(google-build-using-namespace): the request records
  // Three patterns run through the rows. Creations end "active" or "failed"; deletions end "gone",
  // or unchanged when the host refuses; changes such as limits, PHP version and SOA leave the
  // state alone either way. The exceptions are the record upsert, whose failure takes the new row
  // away, the record delete, which leaves the row untouched, and the promotion, which removes on
  // success but is marked "failed" otherwise.
  return {
      {kKindAccountCreate, "CreateAccount", "create", "", Rec::kAccount, ReqJSON<CreateAccountReq>(),
       "provisioning", "active", "failed", "failed",
       [](const Target& t) { return base::json::Marshal(CreateAccountReq{.UID = t.UID}).value(); }},
      {kKindAccountDelete, "DeleteAccount", "delete", "", Rec::kAccount, ReqJSON<DeleteAccountReq>(),
       "provisioning", "gone", "provisioning", "",
       [](const Target& t) {
         // The payload carries the uid 20001 and no username; the request must carry both from the
         // account's row.
         return base::json::Marshal(DeleteAccountReq{.UID = t.UID, .Username = t.Username}).value();
       }},
      {kKindAccountSetLimits, "SetLimits", "set_limits", "", Rec::kAccount, ReqJSON<SetLimitsReq>(),
       "provisioning", "provisioning", "provisioning"},
      {kKindAccountFPMRetune, "RetuneFPMPools", "fpm_retune", "", Rec::kAccount, ReqJSON<RetuneFPMPoolsReq>(),
       "provisioning", "provisioning", "provisioning"},
      {kKindDomainCreate, "CreateDomainConfig", "domain.create", "domain_id", Rec::kDomain,
       ReqJSON<CreateDomainConfigReq>(), "provisioning", "active", "failed"},
      {kKindDomainDelete, "RemoveDomainConfig", "domain.delete", "domain_id", Rec::kDomain,
       ReqJSON<RemoveDomainConfigReq>(), "provisioning", "gone", "provisioning"},
      {kKindDomainPHPVersion, "SetPHPVersion", "domain.php_version", "domain_id", Rec::kDomain,
       ReqJSON<SetPHPVersionReq>(), "provisioning", "provisioning", "provisioning"},
      {kKindDNSZoneCreate, "CreateDNSZone", "dns.zone_create", "zone_id", Rec::kZone,
       ReqJSON<CreateDNSZoneReq>(), "pending", "active", "failed"},
      {kKindDNSZoneDelete, "DeleteDNSZone", "dns.zone_delete", "zone_id", Rec::kZone,
       ReqJSON<DeleteDNSZoneReq>(), "pending", "gone", "pending"},
      {kKindDNSZoneSOA, "SetDNSZoneSOA", "dns.zone_soa", "zone_id", Rec::kZone, ReqJSON<SetDNSZoneSOAReq>(),
       "pending", "pending", "pending"},
      {kKindDNSRecordUpsert, "UpsertDNSRecord", "dns.record_upsert", "record", Rec::kRecord,
       ReqJSON<UpsertDNSRecordReq>(), "present", "present", "gone"},
      {kKindDNSRecordDelete, "DeleteDNSRecord", "dns.record_delete", "record", Rec::kRecord,
       ReqJSON<DeleteDNSRecordReq>(), "present", "present", "present"},
      {kKindDBCreate, "CreateDatabase", "db.create", "database_id", Rec::kDatabase,
       ReqJSON<CreateDatabaseReq>(), "provisioning", "active", "failed"},
      {kKindDBDelete, "DropDatabase", "db.delete", "database_id", Rec::kDatabase, ReqJSON<DropDatabaseReq>(),
       "provisioning", "gone", "provisioning"},
      {kKindDBUserCreate, "CreateDBUser", "db.user_create", "mariadb_user_id", Rec::kDBUser,
       ReqJSON<CreateDBUserReq>(), "provisioning", "active", "failed"},
      {kKindMongoDBCreate, "CreateMongoDB", "mongo.db_create", "mongodb_id", Rec::kMongo,
       ReqJSON<CreateMongoDBReq>(), "provisioning", "active", "failed"},
      {kKindMongoDBDelete, "DropMongoDB", "mongo.db_delete", "mongodb_id", Rec::kMongo,
       ReqJSON<DropMongoDBReq>(), "provisioning", "gone", "provisioning"},
      {kKindWPInstall, "InstallWordPress", "installer.wp_install", "install_id", Rec::kInstall,
       ReqJSON<InstallWordPressReq>(), "provisioning: earlier try", "active", "failed: $ERR"},
      {kKindWPStage, "StageWordPress", "installer.wp_stage", "install_id", Rec::kInstall,
       ReqJSON<StageWordPressReq>(), "provisioning: earlier try", "active", "failed: $ERR"},
      {kKindWPPromote, "PromoteWordPress", "installer.wp_promote", "install_id", Rec::kPromoted,
       ReqJSON<PromoteWordPressReq>(), "provisioning: earlier try db=provisioning", "gone db=gone",
       "failed: $ERR db=provisioning"},
  };
}

// PayloadFor builds the case's payload around req.
std::string PayloadFor(const AgentKindCase& c, const Target& t, std::string_view req) {
  // The account kinds have no wrapper: the request itself is the payload, and the record is the
  // job's own account.
  if (c.IDKey.empty()) return std::string(req);
  // "record" is a marker for this shape, not a member of the payload: a record job names both its
  // zone and its record and says whether the row is new.
  if (c.IDKey == "record") {
    // Only an upsert made the row it names.
    return base::Format(R"({"zone_id":%d,"record_id":%d,"is_create":%t,"req":%s})", t.Zone, t.Record,
                        c.Kind == kKindDNSRecordUpsert, req);
  }
  // An IDKey missing from this map makes at() throw, so a mistyped key in the table stops the test
  // instead of sending a payload without an id.
  const std::map<std::string, int64_t> ids = {{"domain_id", t.Domain},     {"zone_id", t.Zone},
                                              {"database_id", t.Database}, {"mariadb_user_id", t.DBUser},
                                              {"mongodb_id", t.Mongo},     {"install_id", t.Install}};
  // The request is inserted as raw JSON, not quoted. That lets the test pass null or a JSON string
  // in its place, for example {"zone_id":7,"req":null}.
  return base::Format(R"({"%s":%d,"req":%s})", c.IDKey, ids.at(c.IDKey), req);
}

// Takes each row of the table through a success, a refusal by the agent, a payload that is no JSON
// and, where the payload wraps a request, a request that does not decode. Each run gets a target
// of its own.
TEST_F(KindsTest, AgentKinds) {
  // An account's deletion takes its sites off the host first.
  agent_.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  agent_.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  for (const AgentKindCase& c : AgentKindCases()) {
    SCOPED_TRACE(std::string(c.Kind));
    // An empty object is enough of an answer for these kinds, as the response's members may be
    // absent.
    agent_.On(c.Method, [](const rpc::Request&) { return agenttest::Answer::ResultJson("{}"); });

    {  // success: the request arrives unchanged, the answer is the result
      const Target t = MakeTarget();
      // Without this check a row whose Initial equals OnSuccess, or a target made in the wrong
      // state, could pass without saying anything about the job.
      ASSERT_EQ(Observe(c.Row, t), c.Initial);
      // A difference is counted, not a total: earlier rows may have sent the same method, as the
      // account's deletion sends RemoveDomainConfig before the domain.delete row does.
      const size_t sent = agent_.Requests(c.Method).size();
      const store::Job job = Run(c.Kind, PayloadFor(c, t, c.Req), t.Account);
      EXPECT_EQ(job.State, store::kJobStateDone) << job.Result;
      EXPECT_EQ(Observe(c.Row, t), Expand(c.OnSuccess, job));
      const auto requests = agent_.Requests(c.Method);
      ASSERT_EQ(requests.size(), sent + 1);
      // The text is compared byte for byte, so a member lost, added or reordered on the way to the
      // agent fails here. Rows with a Sent function build the expected text from the target.
      EXPECT_EQ(requests.back().Params.Text, c.Sent ? c.Sent(t) : c.Req);
      EXPECT_TRUE(job.Result.starts_with("{")) << job.Result;
    }
    {  // the agent refuses: its error is the job's
      // The agent's code and text are joined with ": " into the job's result, while the job's own
      // code is the general "agent_failed", because "handler_error" says nothing more precise.
      agent_.Fail(c.Method, "handler_error", std::string(c.Kind) + " refused");
      const Target t = MakeTarget();
      const store::Job job = Run(c.Kind, PayloadFor(c, t, c.Req), t.Account);
      EXPECT_EQ(job.State, store::kJobStateFailed);
      EXPECT_EQ(job.Result, "handler_error: " + std::string(c.Kind) + " refused");
      EXPECT_EQ(job.ErrorCode, "agent_failed") << "the agent's refusal without a code of its own";
      // Here $ERR stands for the refusal just stored on the job, so the install rows must carry
      // the same text as the job itself.
      EXPECT_EQ(Observe(c.Row, t), Expand(c.OnFailure, job));
    }
    // Taken after the refusal, so the check at the end of the loop covers just the runs with
    // broken payloads.
    const size_t sent = agent_.Requests(c.Method).size();
    {  // a payload that is no JSON at all names no record
      const Target t = MakeTarget();
      const store::Job job = Run(c.Kind, "not json", t.Account);
      EXPECT_EQ(job.State, store::kJobStateFailed);
      // "payload" in the prefix marks the outer decode; a broken inner request says "rpc" in the
      // same place. The two tell a maintainer which layer was wrong.
      EXPECT_TRUE(job.Result.starts_with("decode " + c.Label + " payload: ")) << job.Result;
      // The prefix alone is not enough: the decoder's reason has to follow it.
      EXPECT_GT(job.Result.size(), ("decode " + c.Label + " payload: ").size());
      // With no record named, the domain, zone, database and install kinds have nothing to mark
      // and leave the row as it was. Account creation still fails its account, which it knows from
      // the job.
      EXPECT_EQ(Observe(c.Row, t), c.OnBadPayload.empty() ? c.Initial : c.OnBadPayload);
    }
    // Skipped for the account kinds, where the request is the payload and a broken one is the case
    // above.
    if (!c.IDKey.empty()) {  // a request that does not decode fails the record the payload names
      const Target t = MakeTarget();
      // The wrapper is valid JSON and its id decodes; only the request is of the wrong type. So
      // the failure can be put on the right record, and the row must look as it does after a
      // refusal by the agent.
      const store::Job job = Run(c.Kind, PayloadFor(c, t, R"("not an object")"), t.Account);
      EXPECT_EQ(job.State, store::kJobStateFailed);
      EXPECT_TRUE(job.Result.starts_with("decode " + c.Label + " rpc: ")) << job.Result;
      EXPECT_EQ(Observe(c.Row, t), Expand(c.OnFailure, job));
      // A null request counts as one that does not decode. It must not reach the agent as a
      // request with empty members.
      const Target absent = MakeTarget();
      const store::Job no_req = Run(c.Kind, PayloadFor(c, absent, "null"), absent.Account);
      EXPECT_TRUE(no_req.Result.starts_with("decode " + c.Label + " rpc: ")) << no_req.Result;
    }
    EXPECT_EQ(agent_.Requests(c.Method).size(), sent) << "nothing reaches the agent after a decode error";
  }
}

// A switch the host could not make leaves the version that runs in the store, so that what
// is built from the store later (a cache change's vhost) serves the site; a switch stored
// after it is left alone. The job keeps the agent's code for the page to word.
TEST_F(KindsTest, AFailedPHPSwitchPutsTheRunningVersionBack) {
  const Target t = MakeTarget();
  // Wraps a switch between two versions into the payload form of the domain kinds. Both versions
  // matter: the new one goes to the host, the old one is what a failure may put back.
  const auto payload = [&](std::string_view from, std::string_view to) {
    const rpc::SetPHPVersionReq req{.Domain = t.DomainName,
                                    .UID = t.UID,
                                    .Username = t.Username,
                                    .OldVersion = std::string(from),
                                    .NewVersion = std::string(to)};
    return base::json::Marshal(DomainJob<rpc::SetPHPVersionReq>{.DomainID = t.Domain, .Req = req}).value();
  };
  // Queries the store on each call, so the checks below see the value after the job and not one
  // kept from before.
  const auto version = [&] { return Domains().GetDomain(ctx_, t.Domain)->PHPVersion; };

  // The store holds the new version before the job runs. The refused job must therefore write 8.3
  // back, which it takes from the payload's old version.
  ASSERT_TRUE(Domains().SetDomainPHPVersion(ctx_, t.Domain, "8.4"));
  // A queued answer serves one call. A code other than "handler_error" is kept as the job's own
  // code.
  agent_.Enqueue("SetPHPVersion", agenttest::Answer::Fail("php_not_installed", "PHP 8.4 is not installable"));
  const store::Job failed = Run(kKindDomainPHPVersion, payload("8.3", "8.4"), t.Account);
  EXPECT_EQ(failed.State, store::kJobStateFailed);
  EXPECT_EQ(failed.ErrorCode, "php_not_installed");
  EXPECT_EQ(version(), "8.3");

  ASSERT_TRUE(Domains().SetDomainPHPVersion(ctx_, t.Domain, "8.1"));  // a later switch, stored
  agent_.Enqueue("SetPHPVersion", agenttest::Answer::Fail("handler_error", "reload failed"));
  // The job wanted 8.4 but the store now says 8.1, so the stored version is no longer this job's
  // to undo. Writing 8.3 back here would lose the later switch.
  EXPECT_EQ(Run(kKindDomainPHPVersion, payload("8.3", "8.4"), t.Account).ErrorCode, "agent_failed");
  EXPECT_EQ(version(), "8.1");

  agent_.Reply("SetPHPVersion", rpc::SetPHPVersionResp{});
  ASSERT_TRUE(Domains().SetDomainPHPVersion(ctx_, t.Domain, "8.2"));
  const store::Job done = Run(kKindDomainPHPVersion, payload("8.1", "8.2"), t.Account);
  EXPECT_EQ(done.State, store::kJobStateDone);
  // A success stores no code, so a page cannot show an old failure beside a finished job.
  EXPECT_EQ(done.ErrorCode, "");
  // The version set before the run stays: on success there is nothing to put back.
  EXPECT_EQ(version(), "8.2");
}

// A failed install keeps the agent's code beside its text, for the page to word; a later
// success clears both.
TEST_F(KindsTest, AFailedInstallKeepsItsCode) {
  const Target t = MakeTarget();
  // The one payload serves both runs, so the second is a true retry on the same install row.
  const std::string payload = base::json::Marshal(InstallerJob<rpc::InstallWordPressReq>{
                                                      .InstallID = t.Install, .Req = {.UID = t.UID}})
                                  .value();
  agent_.Enqueue(
      "InstallWordPress",
      agenttest::Answer::Fail("wp_cli_unavailable", "installer.wp: ensure wp-cli: Could not resolve host"));
  const store::Job failed = Run(kKindWPInstall, payload, t.Account);
  EXPECT_EQ(failed.ErrorCode, "wp_cli_unavailable");
  auto row = ScriptInstalls().GetScriptInstall(ctx_, t.Install).value();
  EXPECT_EQ(row.State, "failed");
  // The code is checked on the install row as well as on the job, since the row is what outlives
  // the job for the page.
  EXPECT_EQ(row.ErrorCode, "wp_cli_unavailable");
  // Only a part of the text is compared, because what precedes the agent's words may change
  // without harm to the reader.
  EXPECT_NE(row.Error.find("Could not resolve host"), std::string::npos) << row.Error;

  agent_.Reply("InstallWordPress", rpc::InstallWordPressResp{});
  EXPECT_EQ(Run(kKindWPInstall, payload, t.Account).State, store::kJobStateDone);
  row = ScriptInstalls().GetScriptInstall(ctx_, t.Install).value();
  EXPECT_EQ(row.State, "active");
  // The sum is empty only if both are, so one check covers the text and the code.
  EXPECT_EQ(row.Error + row.ErrorCode, "");
}

// Jobs queued without an account id still ask the agent with the payload's uid, but have no row to
// act on. The target is a bystander: its state has to stay "provisioning" through a creation, a
// refused deletion and a finished one.
TEST_F(KindsTest, AccountKindsWithoutAccountChangeNoAccount) {
  agent_.Reply("CreateAccount", rpc::CreateAccountResp{});
  const Target t = MakeTarget();
  EXPECT_EQ(Run(kKindAccountCreate, ReqJSON<rpc::CreateAccountReq>()).State, store::kJobStateDone);
  // Refusal and success are both tried, as the two outcomes take different paths to the account's
  // row.
  agent_.Fail("DeleteAccount", "handler_error", "no");
  EXPECT_EQ(Run(kKindAccountDelete, ReqJSON<rpc::DeleteAccountReq>()).State, store::kJobStateFailed);
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  EXPECT_EQ(Run(kKindAccountDelete, ReqJSON<rpc::DeleteAccountReq>()).State, store::kJobStateDone);
  EXPECT_EQ(Observe(Rec::kAccount, t), "provisioning");
}

// The host holds the account's uid for someone else: the account moves to the next uid, as
// often as it takes, and is created there; other refusals fail it where it is.
TEST_F(KindsTest, AccountCreateMovesOffAUIDTheHostHolds) {
  const Target t = MakeTarget();
  // Puts the highest uid handed out ten above the account's own, so the next free one is not
  // simply the following number. With the account at 20005 the mark is 20015 and the uids tried
  // are 20005, 20016 and 20017.
  ASSERT_TRUE(store::SettingsRepo(store_->DB())
                  .SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(t.UID + 10)));
  // Two refusals in a row, one for the uid and one for the group of the same number. Both carry
  // the code "uid_taken", and the code is what makes the account move. The standing reply serves
  // the third call.
  agent_.Enqueue("CreateAccount", agenttest::Answer::Fail("uid_taken", "uid held by bob"));
  agent_.Enqueue("CreateAccount", agenttest::Answer::Fail("uid_taken", "gid held by web"));
  agent_.Reply("CreateAccount", rpc::CreateAccountResp{});
  const size_t before = agent_.Requests("CreateAccount").size();

  // The payload's uid is stale: the row's is the account's.
  const store::Job job = Run(kKindAccountCreate, ReqJSON<rpc::CreateAccountReq>(), t.Account);
  EXPECT_EQ(job.State, store::kJobStateDone) << job.Result;
  const auto requests = agent_.Requests("CreateAccount");
  // Two refused attempts and the one that went through, all within a single job.
  ASSERT_EQ(requests.size(), before + 3);
  std::vector<uint32_t> tried;
  for (size_t i = before; i < requests.size(); ++i) {
    tried.push_back(base::json::Unmarshal<rpc::CreateAccountReq>(requests[i].Params.Text)->UID);
  }
  // The first attempt uses the row's uid, not the payload's 20001, and each refusal takes a new
  // one from above the mark; no number is tried twice.
  EXPECT_EQ(tried, (std::vector<uint32_t>{t.UID, t.UID + 11, t.UID + 12}));
  const auto acc = Accounts().GetAccount(ctx_, t.Account);
  // The row must end on the uid the host accepted, or everything sent later for this account would
  // name the wrong user.
  EXPECT_EQ(acc->UID, t.UID + 12);
  EXPECT_EQ(acc->State, types::kAccountStateActive);
  // One line for each move, so two for the two refusals.
  EXPECT_EQ(LogCount("account uid held on the host; moved to the next"), 2U);

  const Target other = MakeTarget();
  // The text says "taken", but the code is the general one. A kind that searched the text would
  // move this account by mistake.
  agent_.Enqueue("CreateAccount", agenttest::Answer::Fail("handler_error", "create: username taken"));
  const store::Job refused = Run(kKindAccountCreate, ReqJSON<rpc::CreateAccountReq>(), other.Account);
  EXPECT_EQ(refused.Result, "handler_error: create: username taken");
  EXPECT_EQ(Accounts().GetAccount(ctx_, other.Account)->UID, other.UID) << "only a taken uid moves";
  EXPECT_EQ(Observe(Rec::kAccount, other), "failed");
}

// An account's deletion takes every site off the host (vhosts, pools, zones) before its
// user, names the user as the row has it, and a deletion cut short completes on retry.
// Archives staged for imports into the account go with it; another account's stay, and so
// does a name that only starts alike ("acct-1" is not "acct-12").
TEST_F(KindsTest, AccountDeleteRemovesItsStagedImports) {
  const Target t = MakeTarget();
  // Must return 0, so the directory must not exist yet: the files found later are only those this
  // test staged.
  ASSERT_EQ(::mkdir(StagingDir().c_str(), 0700), 0);
  // Writes a one-byte file under the given name and returns its full path, which the checks at the
  // end look up.
  const auto stage = [&](const std::string& name) {
    EXPECT_TRUE(base::WriteFileAtomic(StagingDir() + "/" + name, "x", {.Mode = 0600}));
    return StagingDir() + "/" + name;
  };
  // The name starts with "acct-", the account's id and a dash, and that dash is what bounds the
  // id. For account 7, "acct-7-..." is its own, while "acct-8-..." and "acct-71-..." belong to
  // others.
  const std::string own = stage(base::Format("acct-%d-1700000000-site.vra", t.Account));
  // The same name with "-2" behind the ending: matching has to go by the start of the name, not by
  // its end.
  const std::string own_clash = stage(base::Format("acct-%d-1700000000-site.vra-2", t.Account));
  const std::string other = stage(base::Format("acct-%d-1700000000-site.vra", t.Account + 1));
  const std::string alike = stage(base::Format("acct-%d1-1700000000-site.vra", t.Account));
  // Staged for an account still to be made, so it carries no account id and no existing account's
  // deletion may take it.
  const std::string new_account = stage("import-new-1700000000-site.vra");
  agent_.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  agent_.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  const std::string payload = base::json::Marshal(rpc::DeleteAccountReq{.UID = t.UID}).value();

  // A deletion the host refused keeps them: the account may still be restored into.
  agent_.Enqueue("DeleteAccount", agenttest::Answer::Fail("handler_error", "userdel failed"));
  // The refusal comes at the last step, after the sites are off the host; even then the files must
  // still be there.
  EXPECT_EQ(Run(kKindAccountDelete, payload, t.Account).State, store::kJobStateFailed);
  EXPECT_TRUE(std::filesystem::exists(own));

  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  // The account's row is still in place after the refusal, so the same payload runs again and
  // completes.
  EXPECT_EQ(Run(kKindAccountDelete, payload, t.Account).State, store::kJobStateDone);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(own_clash));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(alike));
  EXPECT_TRUE(std::filesystem::exists(new_account));
}

// An import that replaces an account deletes it at once as account.delete does: the sites and
// the user off the host, then the row. A host that refuses leaves it "deleting" with the
// account.delete job queued to finish, as a failed delete of the routes does.
TEST_F(KindsTest, DeleteAccountNowIsTheDeletionOfTheRoutes) {
  Stop();  // the queued job must wait, not run here
  store::Repos repos(*store_);
  // Built by hand, because the deletion is called directly here and not through the worker, which
  // Stop has taken down.
  const KindDeps deps{.Agent = *client_,
                      .Accounts = &Accounts(),
                      .Domains = &Domains(),
                      .DNS = &DNS(),
                      .ImportStagingDir = StagingDir(),
                      .Repos = &repos};
  agent_.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  agent_.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  const std::vector<std::string> kinds = {std::string(kKindAccountDelete)};

  const Target refused = MakeTarget();
  agent_.Enqueue("DeleteAccount", agenttest::Answer::Fail("handler_error", "userdel failed"));
  // The account is passed as its current row; the function takes the uid and the username for the
  // agent from there.
  const auto failed = DeleteAccountNow(deps, ctx_, Accounts().GetAccount(ctx_, refused.Account).value());
  ASSERT_FALSE(failed);
  // The agent's refusal comes back to the caller unchanged, so an import can report it as the
  // reason it stopped.
  EXPECT_EQ(failed.error().Message(), "handler_error: userdel failed");
  // Not rolled back to its earlier state: some of the sites may be gone from the host already, so
  // the account has to be finished off, not used again.
  EXPECT_EQ(Accounts().GetAccount(ctx_, refused.Account)->State, types::kAccountStateDeleting);
  // Filtered by kind and account. Exactly one job is expected, and it is still pending because no
  // pool runs; a second would repeat the deletion.
  const auto queued = Jobs().ListJobs(ctx_, kinds, refused.Account, 10);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1U);
  EXPECT_EQ(queued->front().State, store::kJobStatePending);

  // A second account for the path that succeeds, so the job left over from the first cannot blur
  // the result.
  const Target t = MakeTarget();
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  // Counts requests of all methods, because the order across methods is what is checked next.
  const size_t before = agent_.Requests().size();
  ASSERT_TRUE(DeleteAccountNow(deps, ctx_, Accounts().GetAccount(ctx_, t.Account).value()));
  EXPECT_TRUE(Accounts().GetAccount(ctx_, t.Account).error().Is(store::ErrNotFound));
  std::vector<std::string> sent;
  const auto requests = agent_.Requests();
  for (size_t i = before; i < requests.size(); ++i) sent.push_back(requests[i].Method);
  // The order matters on the host: site and zone first, then the PHP pools that run as the user,
  // and the user last.
  EXPECT_EQ(sent, (std::vector<std::string>{"RemoveDomainConfig", "DeleteDNSZone", "RemoveAccountPools",
                                            "DeleteAccount"}));
  // The name comes from the row, so the agent removes the user by the name the panel knows.
  EXPECT_EQ(agent_.LastParams<rpc::DeleteAccountReq>("DeleteAccount")->Username, t.Username);
}

// The account's mail domains go from the host before its user, their DKIM keys with them; a
// host that refuses one leaves the account "deleting", its user in place, for the deletion to
// be asked again.
TEST_F(KindsTest, AccountDeleteRemovesItsMailDomainsBeforeTheUser) {
  Stop();  // the queued job must wait, not run here
  store::Repos repos(*store_);
  // Unlike the test above, this one passes the mail store, which is where the deletion learns of
  // the account's mail domains.
  const KindDeps deps{.Agent = *client_,
                      .Accounts = &Accounts(),
                      .Domains = &Domains(),
                      .DNS = &DNS(),
                      .Mail = &repos.Mail,
                      .Repos = &repos};
  agent_.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  agent_.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  // The agent would accept the user's deletion at any moment. If the request is missing below, it
  // is because the deletion stopped in time, not because the fake had no answer.
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  agent_.Reply("RemoveMailDomain", rpc::RemoveMailDomainResp{});
  const Target t = MakeTarget();
  const Target other = MakeTarget();
  Must(repos.Mail.CreateMailDomain(ctx_, t.Account, t.DomainName));
  // Belongs to the second account and must be left out of the requests, though it stands in the
  // same table.
  Must(repos.Mail.CreateMailDomain(ctx_, other.Account, other.DomainName));

  agent_.Enqueue("RemoveMailDomain", agenttest::Answer::Fail("handler_error", "remove_mail_domain: busy"));
  size_t before = agent_.Requests().size();
  const auto refused = DeleteAccountNow(deps, ctx_, Accounts().GetAccount(ctx_, t.Account).value());
  ASSERT_FALSE(refused);
  // The error names the domain, so whoever reads it knows which mail domain to look at. Only that
  // part is compared.
  EXPECT_NE(refused.error().Message().find("remove mail domain " + t.DomainName), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(Accounts().GetAccount(ctx_, t.Account)->State, types::kAccountStateDeleting);
  // Looks at the requests since the count above; the removals of the sites may be among them, the
  // user's deletion may not.
  for (size_t i = before; i < agent_.Requests().size(); ++i) {
    EXPECT_NE(agent_.Requests()[i].Method, "DeleteAccount") << "the user stays while its mail domain does";
  }

  before = agent_.Requests().size();
  // The account is "deleting" by now and can be asked for again. The queued refusal is used up, so
  // the standing reply lets it through.
  ASSERT_TRUE(DeleteAccountNow(deps, ctx_, Accounts().GetAccount(ctx_, t.Account).value()));
  std::vector<std::string> sent;
  const auto requests = agent_.Requests();
  for (size_t i = before; i < requests.size(); ++i) sent.push_back(requests[i].Method);
  // The site and the zone are sent a second time, since their rows stay until the deletion is
  // complete; the host therefore has to bear repeated removals. One RemoveMailDomain shows that
  // the other account's domain was not touched.
  EXPECT_EQ(sent, (std::vector<std::string>{"RemoveDomainConfig", "DeleteDNSZone", "RemoveAccountPools",
                                            "RemoveMailDomain", "DeleteAccount"}));
  const auto removed = agent_.LastParams<rpc::RemoveMailDomainReq>("RemoveMailDomain").value();
  // The request names the owner's uid beside the domain.
  EXPECT_EQ(removed.UID, t.UID);
  EXPECT_EQ(removed.Domain, t.DomainName) << "another account's mail domain stays";
}

// Three sites with different PHP versions and zones. The first run is refused at the first site
// and must stop there; the retry must send the complete sequence, which is compared text by text,
// arguments included.
TEST_F(KindsTest, AccountDeleteRemovesTheSitesBeforeTheUser) {
  const Target t = MakeTarget();
  // Adds a further site to the account. The zone is optional, since a site without one must not
  // lead to a request for its deletion.
  const auto add_domain = [&](const std::string& name, const std::string& php, bool zone) {
    const int64_t id = Must(Domains().CreateDomain(ctx_, store::NewDomain{.AccountID = t.Account,
                                                                          .Name = name,
                                                                          .Type = types::kDomainTypeAddon,
                                                                          .ParentID = std::nullopt,
                                                                          .DocRoot = "public_html/" + name,
                                                                          .PHPVersion = php}));
    if (zone) Must(DNS().CreateDNSZone(ctx_, id, name));
  };
  // Together with the primary domain, which has PHP 8.3 and a zone, this gives one site alone on
  // 8.2 and two that share 8.3, of which the last has no zone.
  add_domain("shop-" + t.Username + ".example.test", "8.2", true);
  add_domain("blog-" + t.Username + ".example.test", "8.3", false);
  agent_.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  agent_.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  // Queued answers come before the standing one, so the first site removal is refused and the
  // later ones go through.
  agent_.Enqueue("RemoveDomainConfig", agenttest::Answer::Fail("handler_error", "nginx -t failed"));
  const size_t before = agent_.Requests().size();

  // A payload of the form without a name.
  const std::string payload = base::json::Marshal(rpc::DeleteAccountReq{.UID = t.UID, .Purge = true}).value();
  const store::Job cut = Run(kKindAccountDelete, payload, t.Account);
  EXPECT_EQ(cut.State, store::kJobStateFailed);
  // The site's name stands before the agent's text, because one job removes several sites and the
  // text alone would not tell which of them failed.
  EXPECT_EQ(cut.Result, "remove site " + t.DomainName + ": handler_error: nginx -t failed");
  // As a job, a refused deletion leaves the account's state as it found it.
  EXPECT_EQ(Observe(Rec::kAccount, t), "provisioning");
  const std::vector<rpc::Request> first_run = agent_.Requests();
  for (size_t i = before; i < first_run.size(); ++i) {
    EXPECT_NE(first_run[i].Method, "DeleteAccount") << "the user stays while a site is left";
  }

  // Marks where the retry begins, so that the requests of the run cut short are not compared.
  const size_t retry = agent_.Requests().size();
  const store::Job done = Run(kKindAccountDelete, payload, t.Account);
  EXPECT_EQ(done.State, store::kJobStateDone) << done.Result;
  std::vector<std::string> sent;
  const std::vector<rpc::Request> requests = agent_.Requests();
  // Method and parameters are joined into one string, so a single comparison covers order,
  // arguments and the absence of extra requests.
  for (size_t i = retry; i < requests.size(); ++i)
    sent.push_back(requests[i].Method + " " + requests[i].Params.Text);
  const std::string shop = "shop-" + t.Username + ".example.test";
  const std::string blog = "blog-" + t.Username + ".example.test";
  // The first removal keeps the 8.3 pool because the blog site still runs on it. The shop site is
  // the only one on 8.2, and the blog site is by then the last on 8.3, so neither carries
  // keep_pool. Zone names end in a dot, and blog has no zone request. The last entry keeps the
  // payload's purge and adds the username from the row.
  const std::vector<std::string> want = {
      base::Format(R"(RemoveDomainConfig {"domain":%q,"uid":%d,"php_version":"8.3","keep_pool":true})",
                   t.DomainName, t.UID),
      base::Format(R"(DeleteDNSZone {"zone":"%s."})", t.DomainName),
      base::Format(R"(RemoveDomainConfig {"domain":%q,"uid":%d,"php_version":"8.2"})", shop, t.UID),
      base::Format(R"(DeleteDNSZone {"zone":"%s."})", shop),
      base::Format(R"(RemoveDomainConfig {"domain":%q,"uid":%d,"php_version":"8.3"})", blog, t.UID),
      base::Format(R"(RemoveAccountPools {"uid":%d})", t.UID),
      base::Format(R"(DeleteAccount {"uid":%d,"purge":true,"username":%q})", t.UID, t.Username),
  };
  EXPECT_EQ(sent, want);
  EXPECT_EQ(Observe(Rec::kAccount, t), "gone");
  // The domain's row goes with the account's, though no separate job was queued for it.
  EXPECT_EQ(Observe(Rec::kDomain, t), "gone");
}

// The failure step reads the payload on its own, member by member. It can therefore undo a
// record's creation even when the payload as a whole was refused.
TEST_F(KindsTest, FailedRecordCreateRollsBackEvenWhenOnlySomeMembersDecode) {
  agent_.Fail("UpsertDNSRecord", "handler_error", "pdns: 422");
  const Target t = MakeTarget();
  // zone_id does not decode, so the job fails before the agent; record_id and is_create do.
  const std::string payload =
      base::Format(R"({"zone_id":"seven","record_id":%d,"is_create":true,"req":{}})", t.Record);
  // The error comes from the decode, so the agent's refusal set above plays no part in this first
  // run.
  const store::Job job = Run(kKindDNSRecordUpsert, payload);
  EXPECT_TRUE(job.Result.starts_with("decode dns.record_upsert payload: ")) << job.Result;
  // The record's id and the creation flag were enough to find the row and know it was new.
  EXPECT_EQ(Observe(Rec::kRecord, t), "gone");
  EXPECT_EQ(LogCount("rolled back failed dns record create"), 1U);

  // An update of an existing record leaves it when the agent refuses.
  const Target kept = MakeTarget();
  // This payload has no is_create, which then reads as false. The row existed before the job, so
  // removing it would lose a record that is still in use.
  const store::Job update =
      Run(kKindDNSRecordUpsert,
          base::Format(R"({"zone_id":%d,"record_id":%d,"req":{}})", kept.Zone, kept.Record));
  EXPECT_EQ(update.Result, "handler_error: pdns: 422");
  EXPECT_EQ(Observe(Rec::kRecord, kept), "present");
  // Still one: the count covers the whole test, so an unwanted rollback in the second run would
  // make it two.
  EXPECT_EQ(LogCount("rolled back failed dns record create"), 1U);
}

// A domain's children and zone leave the store with its row; their own deletion jobs may
// end after it and find nothing left to remove.
TEST_F(KindsTest, DeletionWhoseRowWentWithItsParentIsDone) {
  agent_.Reply("RemoveDomainConfig", rpc::RemoveDomainConfigResp{});
  agent_.Reply("DeleteDNSZone", rpc::DeleteDNSZoneResp{});
  const Target t = MakeTarget();
  // Removes the rows before the jobs run, as happens when the parent's deletion finishes first.
  ASSERT_TRUE(Domains().DeleteDomain(ctx_, t.Domain));
  const struct {
    std::string_view Kind;
    std::string Payload;
  } cases[] = {
      {kKindDomainDelete,
       base::Format(R"({"domain_id":%d,"req":%s})", t.Domain, ReqJSON<rpc::RemoveDomainConfigReq>())},
      {kKindDNSZoneDelete,
       base::Format(R"({"zone_id":%d,"req":%s})", t.Zone, ReqJSON<rpc::DeleteDNSZoneReq>())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Kind));
    // A missing row is what a deletion aims for, so it must not turn the job into a failure.
    EXPECT_EQ(Run(c.Kind, c.Payload, t.Account).State, store::kJobStateDone);
  }
  // The state alone could hide a problem: an effect that fails after the agent's answer would show
  // up only in the log.
  EXPECT_EQ(LogCount("job effect failed"), 0U);
}

// The install and its database are removed together on a promotion. A database row that is already
// gone must not stop the install's row from going, or the staging site would stay listed.
TEST_F(KindsTest, PromotionWhoseDatabaseRowIsGoneStillRemovesTheStagingInstall) {
  agent_.Reply("PromoteWordPress", rpc::PromoteWordPressResp{});
  const Target t = MakeTarget();
  // Only the row is deleted; the install still names the database.
  ASSERT_TRUE(Databases().DeleteMariaDBDatabase(ctx_, t.Database));
  const store::Job job =
      Run(kKindWPPromote, base::Format(R"({"install_id":%d,"req":{}})", t.Install), t.Account);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(Observe(Rec::kPromoted, t), "gone db=gone");
}

// Covers the certificate kinds, which go to the issuer and not to the agent: an issue that works,
// a refused renewal, payloads that name no certificate, and a worker without an issuer.
TEST_F(KindsTest, CertificateKinds) {
  const Target t = MakeTarget();
  const std::string payload = base::Format(R"({"domain_id":%d,"domain_name":%q})", t.Domain, t.DomainName);

  // Queued without an account: these kinds find their row by the payload's domain id.
  store::Job job = Run(kKindSSLIssue, payload);
  EXPECT_EQ(job.State, store::kJobStateDone);
  EXPECT_EQ(job.Result, base::Format(R"({"domain":%q,"status":"issued"})", t.DomainName));
  // ASSERT, because the next line reads the first element.
  ASSERT_EQ(issuer_.Calls().size(), 1U);
  EXPECT_EQ(issuer_.Calls()[0], std::make_pair(t.Domain, t.DomainName));
  EXPECT_EQ(Observe(Rec::kCert, t), "none") << "the issuer stores the certificate itself";

  // Stays in force for the runs that follow until the worker gets no issuer at all.
  issuer_.FailWith("acme: rate limited");
  job = Run(kKindSSLRenew, payload);
  EXPECT_EQ(job.Result, "acme: rate limited");
  // The failure's text is on the certificate row, where it can be shown without the job.
  EXPECT_EQ(Observe(Rec::kCert, t), "failed: acme: rate limited");

  const Target untouched = MakeTarget();
  // A domain id of 0 still reaches the issuer, which makes this the third call, but its failure
  // finds no certificate row to mark.
  job = Run(kKindSSLRenew, base::Format(R"({"domain_id":0,"domain_name":%q})", untouched.DomainName));
  EXPECT_EQ(job.State, store::kJobStateFailed);
  // The id is a string of digits and is not converted. The job fails at decoding, and the failure
  // step reads the id as 0 too, so the domain's certificate stays "none" although the payload
  // seems to name it.
  job = Run(kKindSSLIssue, base::Format(R"({"domain_id":"%d"})", untouched.Domain));
  EXPECT_TRUE(job.Result.starts_with("decode ssl payload: ")) << job.Result;
  EXPECT_EQ(Observe(Rec::kCert, untouched), "none");
  EXPECT_EQ(issuer_.Calls().size(), 3U) << "a payload that does not decode reaches no issuer";

  // Replaces the worker by one with a null issuer, as in a panel where none is configured. The
  // store and the target stay.
  Restart(nullptr);
  job = Run(kKindSSLIssue, payload);
  EXPECT_EQ(job.Result, "ssl issuer not configured (set acme_email in config.yaml)");
  // The new text replaces "acme: rate limited" from the renewal; the row keeps the last error
  // only.
  EXPECT_EQ(Observe(Rec::kCert, t), "failed: ssl issuer not configured (set acme_email in config.yaml)");
}

// Jobs that end inside the panel, before a request to the agent, in a worker whose optional parts
// are not set. The exact texts are compared, since they are what an administrator gets to read.
TEST_F(KindsTest, KindsWithoutAgentRequest) {
  struct Case {
    std::string Kind;
    std::string State;
    std::string Result;
  };
  const std::string unavailable = R"( is not available in this version of the panel)";
  // "account.Create" differs from a declared kind by one capital letter and is unknown all the
  // same, and an empty name is reported in quotes so that it can be seen. "restic.restore" is the
  // one that ends "done", which is also why Run can use it as its barrier.
  const std::vector<Case> cases = {
      {"restic.backup", "failed", R"(backup runner not configured for "restic.backup")"},
      {"restic.forget", "failed", R"(backup runner not configured for "restic.forget")"},
      {"restic.restore", "done", R"({"status":"deferred_to_backup_scheduler"})"},
      {"account.Create", "failed", R"(unknown job kind "account.Create")"},
      {"", "failed", R"(unknown job kind "")"},
      {"archive.build", "failed", "archive.build: the panel's stores are not configured for it"},
      {"archive.restore", "failed", "archive.restore: the panel's stores are not configured for it"},
      {"malware.scan", "failed", "malware scan: no security store"},
      {"dr.restore_account", "failed", "dr.restore_account: the panel's stores are not configured for it"},
      {"da.migrate_account", "failed",
       "da.migrate: no backup key configured (DirectAdmin migration requires encryption-at-rest)"},
      {"whm.migrate_account", "failed",
       "whm.migrate: no backup key configured (cPanel migration requires encryption-at-rest)"},
  };
  const Target t = MakeTarget();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    const store::Job job = Run(c.Kind, R"({"domain_id":1})", t.Account);
    EXPECT_EQ(job.State.str(), c.State);
    EXPECT_EQ(job.Result, c.Result);
  }
  EXPECT_EQ(Observe(Rec::kAccount, t), "provisioning");
  // Counted over all methods and all cases, so one stray request from one of them fails the test.
  EXPECT_TRUE(agent_.Requests().empty());
}

// FakeArchiveMail records the Maildirs the restore imports.
class FakeArchiveMail final : public ArchiveMail {
 public:
  base::Result<void> ExportMaildir(const base::Context&, uint32_t, std::string_view, std::string_view,
                                   const std::string&) override {
    // The restore only imports, so a call here is an error that would surface in the result.
    return base::New("not used");
  }
  base::Result<void> ImportMaildir(const base::Context&, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, std::string_view hash, int64_t quota,
                                   std::string_view tar) override {
    Imported.push_back(base::Format("%d %s@%s %s %d %s", uid, local_part, domain, hash, quota, tar));
    if (Fails) return *Fails;
    return {};
  }
  // No lock, unlike FakeIssuer: the tests that use this fake call the kind's Run themselves and
  // not through the pool.
  std::vector<std::string> Imported;
  // Empty means that each import succeeds; a test sets the error it wants returned.
  std::optional<base::Error> Fails;
};

// An archive an import staged is removed once a restore has read it; a failed run keeps it
// while an attempt may be left (the worker removes it once none is), and an archive elsewhere
// (an account's own build) always stays.
TEST_F(KindsTest, ArchiveRestoreRemovesTheStagedImportItRead) {
  const Target a = MakeTarget();
  store::MailRepo mail(store_->DB());
  store::PackageRepo packages(store_->DB());
  FakeArchiveMail importer;
  const KindDeps deps{.Agent = *client_,
                      .Log = Logger(),
                      .Accounts = &repos_->Accounts,
                      .Domains = &repos_->Domains,
                      .Mail = &mail,
                      .ArchiveMailImport = &importer,
                      .ImportStagingDir = StagingDir(),
                      .Packages = &packages};
  // Kept in a variable because the iterator found next points into it.
  const auto kinds = ArchiveKinds(deps);
  // Fetches the declared kind by its name, so the test calls the same Run the worker would, with
  // dependencies of its own choice.
  const auto restore = std::ranges::find(kinds, kKindArchiveRestore, &Kind::Name);
  ASSERT_NE(restore, kinds.end());
  ASSERT_EQ(::mkdir(StagingDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.Join("backups").c_str(), 0700), 0);
  struct Case {
    std::string Path;
    bool AgentFails;
    bool Stays;
  };
  // A staged file that is read, a staged file whose restore the agent refuses, and a file outside
  // the staging directory. Only the first may be gone afterwards.
  const std::vector<Case> cases = {
      {StagingDir() + "/acct-1-1700000000-a.vra", false, false},
      {StagingDir() + "/import-new-1700000000-b.vra", true, true},
      {dir_.Join("backups/vestrion-20260101-000000.vra"), false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(c.Path, "archive", {.Mode = 0600}));
    if (c.AgentFails) {
      agent_.Enqueue("RestoreArchive", agenttest::Answer::Fail("handler_error", "archive: bad"));
    } else {
      agent_.Enqueue("RestoreArchive",
                     agenttest::Answer::Result(rpc::RestoreArchiveResp{.Manifest = {"{}"}}));
    }
    const std::string payload =
        base::Format(R"({"account_id":%d,"path":%q,"components":{"files":true}})", a.Account, c.Path);
    // Run is called directly, so the step that follows a final failure does not take place. That
    // is why the refused case still finds its file here, while the next test sees it removed.
    auto out = restore->Run(
        ctx_, store::Job{.ID = 78, .Kind = std::string(kKindArchiveRestore), .Payload = payload});
    EXPECT_EQ(bool(out), !c.AgentFails) << c.Path;
    // Checked after both outcomes: success alone does not permit removal, the place of the file
    // counts as well.
    EXPECT_EQ(std::filesystem::exists(c.Path), c.Stays) << c.Path;
  }
}

// A restore that fails for good removes the archive an import staged for it: nothing will read
// it again. An archive elsewhere (an account's own build) stays.
TEST_F(KindsTest, ArchiveRestoreFailedForGoodRemovesTheStagedImport) {
  const Target a = MakeTarget();
  ASSERT_EQ(::mkdir(StagingDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.Join("backups").c_str(), 0700), 0);
  struct Case {
    std::string Path;
    bool Stays;
  };
  // Both forms of staged names are tried, the one with an account id and the one for a new
  // account, and one archive from the backups directory.
  const std::vector<Case> cases = {
      {base::Format("%s/acct-%d-1700000000-a.vra", StagingDir(), a.Account), false},
      {StagingDir() + "/import-new-1-1700000000-b.vra", false},
      {dir_.Join("backups/vestrion-20260101-000000.vra"), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(c.Path, "archive", {.Mode = 0600}));
    // The pool's kinds have no mail store: the restore fails before it reaches the agent.
    const store::Job job =
        Run(kKindArchiveRestore,
            base::Format(R"({"account_id":%d,"path":%q,"components":{"files":true}})", a.Account, c.Path),
            a.Account);
    EXPECT_EQ(job.State, store::kJobStateFailed) << c.Path;
    EXPECT_EQ(std::filesystem::exists(c.Path), c.Stays) << c.Path;
  }
}

// A restore makes no more databases and mailboxes than the account's package allows: the agent
// is told which databases it may make, and the mailboxes past the limit get neither a row nor
// their mail; the report names each with "limit_exceeded".
TEST_F(KindsTest, ArchiveRestoreStaysWithinThePackage) {
  const Target a = MakeTarget();  // holds one database
  store::Repos repos(*store_);
  types::Limits limits = repos.Packages.GetPackage(ctx_, MakePackage())->Limits;
  // The target already holds one database, so a limit of two leaves room for one of the archive's
  // two. The single mailbox allowed likewise meets two in the archive.
  limits.MaxDatabases = 2;
  limits.MaxMailboxes = 1;
  ASSERT_TRUE(repos.Packages.UpdatePackage(ctx_, MakePackage(), "basic", limits));
  FakeArchiveMail importer;
  const KindDeps deps{.Agent = *client_,
                      .Log = Logger(),
                      .Accounts = &repos.Accounts,
                      .Domains = &repos.Domains,
                      .Mail = &repos.Mail,
                      .ArchiveMailImport = &importer,
                      .Databases = &repos.Databases,
                      .RestoreStageRoot = dir_.Join("restore-stage"),
                      .Repos = &repos,
                      .Packages = &repos.Packages};
  ASSERT_EQ(::mkdir(deps.RestoreStageRoot.c_str(), 0700), 0);
  const auto kinds = ArchiveKinds(deps);
  const auto restore = std::ranges::find(kinds, kKindArchiveRestore, &Kind::Name);
  ASSERT_NE(restore, kinds.end());
  // Names two databases and two mailboxes. The order matters: the first of each fits within the
  // limit, the second does not.
  const std::string manifest = base::Format(
      R"({"account":{"uid":%d,"home_dir":"/home/u%d"},"databases":[{"engine":"mariadb","name":"u%d_shop"},)"
      R"({"engine":"mariadb","name":"u%d_blog"}],"mailboxes":[)"
      R"({"domain":"%s","local_part":"one","password_hash":"{X}a"},)"
      R"({"domain":"%s","local_part":"two","password_hash":"{X}b"}]})",
      a.UID, a.UID, a.UID, a.UID, a.DomainName, a.DomainName);
  // Filled by the agent's handler during the run and compared afterwards.
  std::optional<rpc::RestoreDatabasePlan> plan;
  agent_.On("RestoreArchive", [&](const rpc::Request& req) {
    auto r = base::json::Unmarshal<rpc::RestoreArchiveReq>(req.Params.Text);
    plan = r ? r->DatabasePlan : std::nullopt;
    // The panel chooses this directory and tells the agent; the paths of the mail archives
    // answered below lie in it.
    const std::string staging = r ? r->MailStagingDir : "";
    // As the agent does with that plan: the one database with room is made, the other is not.
    rpc::RestoreArchiveResp resp{.Manifest = {manifest},
                                 .SkippedDatabases = {base::Format("u%d_blog", a.UID)}};
    // Mail for both mailboxes is answered, so leaving out the second is the panel's decision. The
    // keys have the form "domain/local part".
    resp.MailTars = {{a.DomainName + "/one", staging + "/tars/one.tar.gz"},
                     {a.DomainName + "/two", staging + "/tars/two.tar.gz"}};
    return agenttest::Answer::ResultJson(*base::json::Marshal(resp));
  });
  const std::string payload = base::Format(
      R"({"account_id":%d,"path":"/nowhere.vra","components":{"databases":true,"mail":true}})", a.Account);
  // Called directly, so the result with its report is at hand as a value.
  auto out =
      restore->Run(ctx_, store::Job{.ID = 80, .Kind = std::string(kKindArchiveRestore), .Payload = payload});
  ASSERT_TRUE(out) << out.error().Message();

  ASSERT_TRUE(plan);
  // The existing database is listed by name, so restoring into it costs no room, and the limit of
  // two less the one held leaves one new one.
  EXPECT_EQ(*plan, (rpc::RestoreDatabasePlan{.Existing = {a.Username + "_wp"}, .NewAllowed = 1}));
  // The raw string needs the delimiter x because its text contains a closing parenthesis followed
  // by a quote, as in (2/2)", which would end a plain one. The count reads 2/2 since the first
  // database has taken the last place by then.
  const std::string dbs = base::Format(
      R"x("dbs_created":1,"dbs_failed":["u%d_blog: limit_exceeded: database limit reached (2/2)"])x", a.UID);
  EXPECT_NE(out->find(dbs), std::string::npos) << *out;
  // 1/1: the first mailbox fills the limit, and the second is named with its full address.
  const std::string boxes = base::Format(
      R"x("mailboxes_failed":["two@%s: limit_exceeded: mailbox limit reached (1/1)"])x", a.DomainName);
  EXPECT_NE(out->find(boxes), std::string::npos) << *out;
  // The database the target started with and the one that was made; the skipped one leaves no row.
  EXPECT_EQ(repos.Databases.CountMariaDBDatabases(ctx_, a.Account).value(), 2);
  EXPECT_FALSE(repos.Databases.GetMariaDBDatabaseByName(ctx_, a.Account, base::Format("u%d_blog", a.UID)));
  // Mail past the limit must not be imported either, or it would lie on the host without a mailbox
  // to own it.
  ASSERT_EQ(importer.Imported.size(), 1U);
  EXPECT_NE(importer.Imported[0].find("one@"), std::string::npos) << importer.Imported[0];
  EXPECT_EQ(repos.Mail.ListMailboxes(ctx_, a.Account)->size(), 1U);
}

// A mailbox the backend refuses is skipped, but a mail node in force that cannot be reached
// fails the restore (and keeps the staged import for the retry), as the mail routes do.
TEST_F(KindsTest, ArchiveRestoreFailsWhileTheMailNodeCannotBeReached) {
  const Target a = MakeTarget();
  store::MailRepo mail(store_->DB());
  store::PackageRepo packages(store_->DB());
  FakeArchiveMail importer;
  const KindDeps deps{.Agent = *client_,
                      .Log = Logger(),
                      .Accounts = &repos_->Accounts,
                      .Domains = &repos_->Domains,
                      .Mail = &mail,
                      .ArchiveMailImport = &importer,
                      .RestoreStageRoot = dir_.Join("restore-stage"),
                      .ImportStagingDir = StagingDir(),
                      .Packages = &packages};
  ASSERT_EQ(::mkdir(deps.RestoreStageRoot.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(StagingDir().c_str(), 0700), 0);
  const auto kinds = ArchiveKinds(deps);
  const auto restore = std::ranges::find(kinds, kKindArchiveRestore, &Kind::Name);
  ASSERT_NE(restore, kinds.end());
  // One mailbox in the account's own domain, so the import is attempted and its outcome alone
  // decides between the cases.
  const std::string manifest = base::Format(
      R"({"account":{"uid":%d},"mailboxes":[{"domain":"%s","local_part":"info","password_hash":"{X}a"}]})",
      a.UID, a.DomainName);
  agent_.On("RestoreArchive", [&](const rpc::Request& req) {
    auto r = base::json::Unmarshal<rpc::RestoreArchiveReq>(req.Params.Text);
    rpc::RestoreArchiveResp resp{.Manifest = {manifest}};
    resp.MailTars = {{a.DomainName + "/info", (r ? r->MailStagingDir : "") + "/tars/a.tar.gz"}};
    return agenttest::Answer::ResultJson(*base::json::Marshal(resp));
  });
  struct Case {
    std::string Name;
    base::Error Fails;
    bool Done;
  };
  // The first error is a plain one and concerns this mailbox. The second wraps ErrMailUnreachable
  // with %w; that identity, not the wording, makes the restore fail.
  const std::vector<Case> cases = {
      {"mailbox refused", base::New("mail: import maildir: quota"), true},
      {"node unreachable", base::Errorf("%w: mail node in force: no token", ErrMailUnreachable), false},
  };
  for (const Case& c : cases) {
    // The flag turns into 1 or 0 in the name, so the two cases stage different files and neither
    // finds the other's.
    const std::string path = StagingDir() + "/import-new-1700000000-" + std::to_string(c.Done) + ".vra";
    ASSERT_TRUE(base::WriteFileAtomic(path, "archive", {.Mode = 0600}));
    importer.Fails = c.Fails;
    const std::string payload =
        base::Format(R"({"account_id":%d,"path":%q,"components":{"files":true,"mail":true},"old_uid":20123})",
                     a.Account, path);
    auto out = restore->Run(
        ctx_, store::Job{.ID = 79, .Kind = std::string(kKindArchiveRestore), .Payload = payload});
    EXPECT_EQ(bool(out), c.Done) << c.Name;
    if (!c.Done) {
      // Is() looks through the wrapping, so the caller can still recognise the unreachable node in
      // the error that Run returns.
      EXPECT_TRUE(out.error().Is(ErrMailUnreachable)) << out.error().Message();
    }
    // A finished restore has used up the staged file, although a mailbox was skipped; a failed one
    // leaves it for the next attempt.
    EXPECT_EQ(std::filesystem::exists(path), !c.Done) << c.Name;
  }
  // One attempt in each case: a refused mailbox is not tried again within the run, and the
  // unreachable node was noticed by trying it.
  EXPECT_EQ(importer.Imported.size(), 2U);
}

// The restore replays the manifest the agent answered into the restored account: its report
// stands in the result, and the replay's domain has its row and vhost.
TEST_F(KindsTest, ArchiveRestoreReplaysTheManifest) {
  const Target a = MakeTarget();
  store::MailRepo mail(store_->DB());
  FakeArchiveMail importer;
  store::Repos repos(*store_);
  // Carries Repos, which the replay of the manifest works with, and the panel's own host name,
  // which it must not give to an account.
  const KindDeps deps{.Agent = *client_,
                      .Log = Logger(),
                      .Accounts = &repos_->Accounts,
                      .Domains = &repos_->Domains,
                      .Mail = &mail,
                      .ArchiveMailImport = &importer,
                      .Repos = &repos,
                      .PlatformNames = {.PanelHostname = "panel.example.test"}};
  const auto kinds = ArchiveKinds(deps);
  const auto restore = std::ranges::find(kinds, kKindArchiveRestore, &Kind::Name);
  ASSERT_NE(restore, kinds.end());
  // The first domain lies below the old home directory and should move to the new one. The second
  // is the panel's own name and has to be refused without stopping the first.
  const std::string manifest =
      R"({"account":{"home_dir":"/home/old"},"domains":[{"name":"replayed.example.test","type":"addon",)"
      R"("docroot":"/home/old/site"},{"name":"panel.example.test","type":"addon"}]})";
  agent_.Enqueue("RestoreArchive",
                 agenttest::Answer::Result(rpc::RestoreArchiveResp{.Manifest = {manifest}}));
  // Making the replayed domain sends this request; its parameters are checked at the end.
  agent_.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  const std::string payload =
      base::Format(R"({"account_id":%d,"path":"/nowhere.vra","components":{"files":true}})", a.Account);
  auto out =
      restore->Run(ctx_, store::Job{.ID = 79, .Kind = std::string(kKindArchiveRestore), .Payload = payload});
  ASSERT_TRUE(out) << out.error().Message();
  // One domain made and one failed with its reason. The restore as a whole still succeeds.
  EXPECT_NE(out->find(R"("replay":{"domains_created":1,"domains_skipped":0,"domains_failed":)"
                      R"(["panel.example.test: the panel's own host name"])"),
            std::string::npos)
      << *out;
  // A refused domain belongs in the report. The log line counted here is for a replay that could
  // not run, as in the test below without Repos.
  EXPECT_EQ(LogCount(kReplayFailed), 0U);
  auto dom = repos_->Domains.GetDomainByName(ctx_, "replayed.example.test");
  ASSERT_TRUE(dom);
  EXPECT_EQ(dom->AccountID, a.Account);
  // The old home is swapped for the new one and the rest of the path kept: "/home/old/site"
  // becomes "/home/u20001/site" for the uid 20001.
  EXPECT_EQ(dom->DocRoot, base::Format("/home/u%d/site", a.UID));
  // The host must serve the same directory the row names, so the two are compared with each other.
  EXPECT_EQ(agent_.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig")->DocumentRoot, dom->DocRoot);
}

// The restore job run by itself against the fake agent: the request it sends, the staging
// directory it makes and removes, and which mailboxes the mail replay takes.
TEST_F(KindsTest, ArchiveRestoreRequestAndMailReplay) {
  const Target a = MakeTarget();
  const Target b = MakeTarget();
  store::MailRepo mail(store_->DB());
  store::PackageRepo packages(store_->DB());
  FakeArchiveMail importer;
  // Leaves out Repos on purpose for the checks below: mail is still restored without it, while the
  // replay of domains is not possible.
  const KindDeps deps{.Agent = *client_,
                      .Log = Logger(),
                      .Accounts = &repos_->Accounts,
                      .Domains = &repos_->Domains,
                      .Mail = &mail,
                      .ArchiveMailImport = &importer,
                      .RestoreStageRoot = dir_.Join("restore-stage"),
                      .Packages = &packages};
  ASSERT_EQ(::mkdir(deps.RestoreStageRoot.c_str(), 0700), 0);
  const auto kinds = ArchiveKinds(deps);
  // Points into kinds, which lives to the end of the test and is not changed.
  const Kind* restore = nullptr;
  for (const Kind& k : kinds) {
    if (k.Name == kKindArchiveRestore) restore = &k;
  }
  ASSERT_NE(restore, nullptr);

  // B's mail domain exists already; the archive names mailboxes of A's domain, of B's domain
  // and of a domain nobody has.
  const int64_t b_mail = Must(mail.CreateMailDomain(ctx_, b.Account, b.DomainName));
  // The quota of 5 and the hashes {X}a, {X}b and {X}c are markers that make it visible which
  // mailbox was handed to the importer.
  const std::string manifest = base::Format(
      R"({"account":{"uid":%d,"home_dir":"/home/u%d"},"mailboxes":[)"
      R"({"domain":"%s","local_part":"info","password_hash":"{X}a","quota_bytes":5,"maildir_path":""},)"
      R"({"domain":"%s","local_part":"boss","password_hash":"{X}b","quota_bytes":5,"maildir_path":""},)"
      R"({"domain":"nobody.example.test","local_part":"x","password_hash":"{X}c","quota_bytes":5,"maildir_path":""}]})",
      a.UID, a.UID, a.DomainName, b.DomainName);
  // Kept outside the handler, because the directory's place and its removal are checked after the
  // run.
  std::string staging;
  agent_.On("RestoreArchive", [&](const rpc::Request& req) {
    auto r = base::json::Unmarshal<rpc::RestoreArchiveReq>(req.Params.Text);
    staging = r ? r->MailStagingDir : "";
    rpc::RestoreArchiveResp resp{.Manifest = {manifest}};
    // The agent answers mail for all three mailboxes, so it is the panel that has to hold back
    // those of other domains.
    resp.MailTars = {{a.DomainName + "/info", staging + "/tars/a.tar.gz"},
                     {b.DomainName + "/boss", staging + "/tars/b.tar.gz"},
                     {"nobody.example.test/x", staging + "/tars/c.tar.gz"}};
    return agenttest::Answer::ResultJson(*base::json::Marshal(resp));
  });
  // The old uid 20123 differs from the account's own, which is what calls for a remap. No mode is
  // given.
  const std::string payload = base::Format(
      R"({"account_id":%d,"path":"/home/u%d/backups/x.vra","components":{"files":true,"mail":true},"old_uid":20123})",
      a.Account, a.UID);
  auto out =
      restore->Run(ctx_, store::Job{.ID = 77, .Kind = std::string(kKindArchiveRestore), .Payload = payload});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->find(R"("status":"restored")") != std::string::npos) << *out;
  // A worker without the replay's store restores all the same, with a warning and an empty report.
  EXPECT_TRUE(out->find(R"("replay":{"domains_created":0,)") != std::string::npos) << *out;
  // The one line comes from the missing Repos; the restore's status is "restored" all the same.
  EXPECT_EQ(LogCount(kReplayFailed), 1U);

  const auto sent = agent_.Requests("RestoreArchive");
  ASSERT_EQ(sent.size(), 1U);
  auto req = base::json::Unmarshal<rpc::RestoreArchiveReq>(sent[0].Params.Text);
  ASSERT_TRUE(req);
  // The mode used when the payload names none.
  EXPECT_EQ(req->Mode, "overwrite");
  EXPECT_EQ(req->UID, a.UID);
  ASSERT_TRUE(req->Remap);
  // Files change from the old uid to the account's. The new group has the same number as the new
  // uid, and the home directory follows from it.
  EXPECT_EQ(*req->Remap, (rpc::RestoreArchiveRemap{.OldUID = 20123,
                                                   .NewUID = a.UID,
                                                   .NewGID = a.UID,
                                                   .NewUsername = a.Username,
                                                   .HomeDir = base::Format("/home/u%d", a.UID)}));
  // The directory lies directly below the configured root, so its removal cannot reach beyond it.
  EXPECT_EQ(std::filesystem::path(staging).parent_path(), deps.RestoreStageRoot);
  struct stat st {};
  // A stat that does not return 0 means the directory is gone, with the mail archives that were
  // unpacked there.
  EXPECT_NE(::stat(staging.c_str(), &st), 0) << "the staging directory is removed";

  // Only A's own domain gets a mail domain and a mailbox; B's rows are untouched.
  EXPECT_EQ(importer.Imported, (std::vector<std::string>{base::Format("%d info@%s {X}a 5 %s/tars/a.tar.gz",
                                                                      a.UID, a.DomainName, staging)}));
  // The mail domain for A did not exist before: the replay made it and gave it to the restored
  // account.
  auto a_mail = mail.GetMailDomainByName(ctx_, a.DomainName);
  ASSERT_TRUE(a_mail);
  EXPECT_EQ(a_mail->AccountID, a.Account);
  EXPECT_TRUE(mail.GetMailboxByAddress(ctx_, a_mail->ID, "info"));
  // Looked up in B's mail domain, which exists, so the missing mailbox is a decision of the replay
  // and not a result of a missing domain.
  EXPECT_FALSE(mail.GetMailboxByAddress(ctx_, b_mail, "boss"));
  EXPECT_FALSE(mail.GetMailDomainByName(ctx_, "nobody.example.test"));

  // Without the mail switch: no staging directory, no replay of mail.
  importer.Imported.clear();
  // The same kind run once more with no components and an explicit mode. The path need not exist,
  // as only the fake agent would read it.
  out = restore->Run(ctx_, store::Job{.ID = 78,
                                      .Kind = std::string(kKindArchiveRestore),
                                      .Payload = base::Format(
                                          R"({"account_id":%d,"path":"/x.vra","mode":"new"})", a.Account)});
  ASSERT_TRUE(out) << out.error().Message();
  // The last request is the one of this second run; the first is still in the list.
  req = base::json::Unmarshal<rpc::RestoreArchiveReq>(agent_.Requests("RestoreArchive").back().Params.Text);
  EXPECT_EQ(req->Mode, "new");
  EXPECT_TRUE(req->MailStagingDir.empty());
  // This payload has no old_uid, so there is no earlier owner to map from.
  EXPECT_FALSE(req->Remap);
  EXPECT_TRUE(importer.Imported.empty());
}

// Holds the kinds the panel declares against a written list, so adding or dropping one has to be
// done in both places.
TEST(KindTableTest, EveryKindDeclaredOnce) {
  const std::vector<std::string_view> named = {
      kKindAccountCreate,    kKindAccountDelete,    kKindAccountSetLimits,  kKindAccountFPMRetune,
      kKindDomainCreate,     kKindDomainDelete,     kKindDomainPHPVersion,  kKindDNSZoneCreate,
      kKindDNSZoneDelete,    kKindDNSZoneSOA,       kKindDNSRecordUpsert,   kKindDNSRecordDelete,
      kKindDBCreate,         kKindDBDelete,         kKindDBUserCreate,      kKindMongoDBCreate,
      kKindMongoDBDelete,    kKindWPInstall,        kKindWPStage,           kKindWPPromote,
      kKindSSLIssue,         kKindSSLRenew,         kKindResticBackup,      kKindResticForget,
      kKindResticRestore,    kKindArchiveBuild,     kKindArchiveRestore,    kKindMalwareScan,
      kKindDRRestoreAccount, kKindDAMigrateAccount, kKindWHMMigrateAccount,
  };
  // Serves only as something to dial; declaring the kinds needs a client, and no request is
  // expected here.
  agenttest::FakeAgent agent;
  auto client = agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(5));
  ASSERT_TRUE(client) << client.error().Message();
  // Only the agent is given. The kinds must be declared all the same and report a missing
  // dependency when they run, as KindsWithoutAgentRequest shows.
  const KindTable table = PanelKinds({.Agent = **client});

  std::vector<std::string_view> declared;
  for (const Kind& k : table.All()) {
    declared.push_back(k.Name);
    // A declaration without a Run would be found in the table but could not be carried out.
    EXPECT_TRUE(k.Run) << k.Name;
  }
  // Sorting brings equal names next to each other, which adjacent_find needs, and makes the
  // comparison below independent of the order of declaration.
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(std::adjacent_find(declared.begin(), declared.end()), declared.end()) << "a name declared twice";
  std::vector<std::string_view> expected = named;
  std::sort(expected.begin(), expected.end());
  // Compares both ways: a kind missing from the table and one missing from the list each fail
  // here.
  EXPECT_EQ(declared, expected);
  // Looks each name up and checks that the entry found is its own.
  for (std::string_view name : named) EXPECT_EQ(table.Find(name)->Name, name);
  // Names match by exact case, and an unknown one gives null, which callers have to test before
  // use.
  EXPECT_EQ(table.Find("account.Create"), nullptr);
}

// The tolerant decode behind the failure steps: a member of the wrong type keeps its default and
// the others are still filled. This lets a failed job mark its record even when its payload was
// refused as a whole.
TEST(KindTableTest, EffectsGetEveryMemberThatDecodes) {
  // The array in place of zone_id leaves 0 there, and the members after it must still arrive.
  const DNSRecordJobPayload rec =
      DecodeMembers<DNSRecordJobPayload>(R"({"zone_id":[],"record_id":40,"is_create":true,"req":{"a":1}})");
  EXPECT_EQ(rec.ZoneID, 0);
  EXPECT_EQ(rec.RecordID, 40);
  EXPECT_TRUE(rec.IsCreate);
  // The request stays as raw text, so a malformed one cannot spoil the ids beside it.
  EXPECT_EQ(rec.Req.Text, R"({"a":1})");
  // Valid JSON that is no object gives a payload of defaults, as does text that is no JSON.
  EXPECT_EQ(DecodeMembers<DNSRecordJobPayload>("[1]").RecordID, 0);
  EXPECT_EQ(DecodeMembers<DomainJobPayload>("not json").DomainID, 0);
  // A quoted number is not turned into one: 0 and not 12, the same strictness the full decode
  // shows in CertificateKinds.
  EXPECT_EQ(DecodeMembers<DomainJobPayload>(R"({"domain_id":"12"})").DomainID, 0);
  EXPECT_EQ(DecodeMembers<DomainJobPayload>(R"({"Domain_ID":12})").DomainID, 12)
      << "keys match as decoding does";
  // The number in place of the name is dropped, but the id survives, and the id is what recording
  // a failed certificate needs.
  const SSLJobPayload ssl = DecodeMembers<SSLJobPayload>(R"({"domain_id":3,"domain_name":7})");
  EXPECT_EQ(ssl.DomainID, 3);
  EXPECT_EQ(ssl.DomainName, "");
}

}  // namespace
}  // namespace vestrion::jobs
