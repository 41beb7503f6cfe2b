/*
 * Drives an account's cron routes over HTTP against a fake agent, and calls the archive import
 * functions directly. A request is judged by its answer and, where it matters, by the rows in the
 * store, the last CronApply the agent received and the audit log, so a test can tell a refused job
 * from one that was stored but not pushed. The fixture holds one account with its session, and a
 * PHP version catalog that the routes share. That catalog keeps the host's answer, so a test that
 * changes WebStatus does so before its first request or invalidates the catalog first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/cron/records.h"
#include "panel/internal/api/cron/routes.h"
#include "panel/internal/services/phpversions/phpversions.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_cron.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::api::cron {
namespace {

using apitest::ErrorOf;

// anna_ and token_ go together: Crons() builds its URL from the first and requests are sent with
// the second, so a test that moves to a new account has to replace both.
class CronTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The fake agent goes in before the catalog is built, since the catalog is handed deps_->Agent
    // and would otherwise ask another agent for the versions.
    agent_ = &UseAgent();
    agent_->Reply("CronApply", rpc::CronApplyResp{.Bytes = 1, .Changed = true});
    // The host starts with all four versions, so tests that are not about missing PHP can name 8.1
    // to 8.4 and have them accepted as installed.
    agent_->Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.1", "8.2", "8.3", "8.4"}});
    php_ = std::make_shared<phpversions::Catalog>(deps_->Agent, base::Logger::Discard());
    deps_->PHPVersions = php_;
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }

  // An id of 0 stands for the fixture's account, read at the time of the call: after a test
  // reassigns anna_, the same Crons() points at the new account.
  std::string Crons(int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/crons";
  }
  // The last push is enough to know the whole crontab, since each push carries the full set of
  // active jobs and not a change to it. Call it only after something was pushed, as value() is
  // taken unchecked.
  rpc::CronApplyReq Pushed() { return agent_->LastParams<rpc::CronApplyReq>("CronApply").value(); }
  std::vector<store::AuditEntry> AuditOf(std::string_view action) {
    return hierarchy().ListAudit(ctx_, std::nullopt, action, "", 10, 0).value();
  }
  // The limit belongs to the package, not to the account. The package is read first and written
  // back with its own name and other limits, so that only MaxCrons changes.
  void SetMaxCrons(int64_t n) {
    auto pkg = packages().GetPackage(ctx_, anna_.PackageID).value();
    pkg.Limits.MaxCrons = n;
    // ASSERT needs a function returning void, and when it fails it leaves this helper only; the
    // calling test goes on.
    ASSERT_TRUE(packages().UpdatePackage(ctx_, pkg.ID, pkg.Name, pkg.Limits));
  }
  // The state is set in a second step, after the domain exists, so that a test can have a failed
  // or provisioning domain as well as an active one.
  void AddDomain(std::string name, const types::DomainType& type, std::string php,
                 const types::DomainState& state) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = anna_.ID,
                                                            .Name = name,
                                                            .Type = type,
                                                            .DocRoot = "/home/anna/" + name,
                                                            .PHPVersion = std::move(php)});
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(domains().SetDomainState(ctx_, *id, state));
  }
  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. An answer
  // that does not parse gives an empty job, so the caller's own comparisons fail instead of the
  // test ending here.
  types::AccountCron Create(std::string_view body) {
    auto w = Do("POST", Crons(), token_, std::string(body));
    EXPECT_EQ(w.Code(), 201) << w.Body();
    return base::json::Unmarshal<types::AccountCron>(w.Body()).value_or(types::AccountCron{});
  }

  agenttest::FakeAgent* agent_ = nullptr;
  // The same object as deps_->PHPVersions, so Invalidate() called through it makes the routes ask
  // the host again.
  std::shared_ptr<phpversions::Catalog> php_;  // the routes' kept PHP versions
  types::Account anna_;
  std::string token_;
};

TEST_F(CronTest, CreateStoresPushesTheActiveSetAndAudits) {
  // The schedule has spaces around it and the comment too, but only the comment is trimmed: "
  // tick  " is stored as "tick", while the schedule keeps its spaces in the row and in the audit
  // detail. No state is sent, which gives "active".
  const auto job = Create(R"({"schedule":" */5 * * * * ","command":"php cron.php","comment":"  tick  "})");
  EXPECT_EQ(job.Schedule, " */5 * * * * ") << "stored as sent";
  EXPECT_EQ(job.Comment, "tick");
  EXPECT_EQ(job.State, "active");
  const auto req = Pushed();
  EXPECT_EQ(req.UID, anna_.UID);
  EXPECT_EQ(req.Username, "anna");
  ASSERT_EQ(req.Entries.size(), 1U);
  EXPECT_EQ(req.Entries[0].ID, job.ID);
  EXPECT_EQ(req.Entries[0].Command, "php cron.php");
  const auto audit = AuditOf("cron.create");
  ASSERT_EQ(audit.size(), 1U);
  // A create that succeeds is audited against the job itself; one whose push fails is audited
  // against the account, as FailedPushKeepsTheJobAndIsAuditedAsError shows.
  EXPECT_EQ(audit[0].Target, "cron:" + std::to_string(job.ID));
  EXPECT_EQ(audit[0].Detail, " */5 * * * * ");
}

TEST_F(CronTest, Refusals) {
  struct Case {
    std::string body, code, message;
  };
  // Each body after the first breaks one rule and is otherwise valid, so the code returned belongs
  // to that rule. "* * * *" has four fields where five are needed. Version 7.4 is refused as
  // bad_php_version, a different answer from php_version_not_installed, which is for a version the
  // panel supports but the host lacks. An empty message is not compared.
  const std::vector<Case> cases = {
      {"nope", "bad_request", "invalid json body"},
      {R"({"schedule":"@weekly2","command":"ls"})", "bad_schedule", R"(unknown shorthand "@weekly2")"},
      {R"({"schedule":"* * * *","command":"ls"})", "bad_schedule", "expected 5 fields, got 4"},
      {R"({"schedule":"@daily","command":""})", "bad_command", ""},
      {R"({"schedule":"@daily","command":"ls","state":"paused"})", "bad_state", ""},
      {R"({"schedule":"@daily","command":"ls","php_version":"7.4"})", "bad_php_version", ""},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", Crons(), token_, c.body);
    EXPECT_EQ(w.Code(), 400) << c.body;
    EXPECT_EQ(ErrorOf(w).Code, c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.message) << c.body;
    }
  }
  // Looked at after the loop, so one check covers every case above.
  EXPECT_TRUE(agent_->Requests("CronApply").empty()) << "a refusal pushes nothing";
  EXPECT_TRUE(AuditOf("cron.create").empty());
}

// Create() itself expects the 201, so these two calls are the whole test.
TEST_F(CronTest, ShorthandsPass) {
  Create(R"({"schedule":"@reboot","command":"ls"})");
  Create(R"({"schedule":"@annually","command":"ls"})");
}

// The limit in force is the package's MaxCrons up to a ceiling of 100, and 0 means that ceiling,
// not "no jobs": 5 gives 5, 0 gives 100 and 250 gives 100.
TEST_F(CronTest, CapCountsDisabledJobs) {
  struct Case {
    int64_t max_crons, limit;
  };
  for (const Case c : {Case{5, 5}, Case{0, 100}, Case{250, 100}}) {
    SCOPED_TRACE(c.max_crons);
    // A new account for each case, so that the jobs of one case do not count towards the next.
    anna_ = MakeAccount("cap" + std::to_string(c.max_crons));
    token_ = SessionFor(anna_.ID);
    SetMaxCrons(c.max_crons);
    // Fills the account exactly to its limit through the store, past the route's checks. The rows
    // are disabled, so a count of active jobs would be 0 and the request below would pass.
    for (int64_t i = 0; i < c.limit; ++i) {
      ASSERT_TRUE(account_settings().CreateCron(
          ctx_,
          store::NewCron{.AccountID = anna_.ID, .Schedule = "@daily", .Command = "ls", .State = "disabled"}));
    }
    auto w = Do("POST", Crons(), token_, R"({"schedule":"@daily","command":"ls"})");
    EXPECT_EQ(w.Code(), 409) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "too_many");
    // The message names the limit in force, so the package with 250 is told 100.
    EXPECT_EQ(ErrorOf(w).Message, "max " + std::to_string(c.limit) + " cron jobs per account");
  }
}

TEST_F(CronTest, DefaultPHPVersion) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, types::DomainType, std::string, types::DomainState>> domains;
    std::string body_php;  // the member as sent, "" for none
    std::string want;
  };
  // The primary domain's version is used whatever its state, here failed, and wherever it stands
  // in the list. With the primary on the unsupported 7.4, the addon on 8.1 is passed over because
  // it is still provisioning, and the active one gives 8.2.
  const std::vector<Case> cases = {
      {"primary wins",
       {{"a.test", types::kDomainTypeAddon, "8.2", types::kDomainStateActive},
        {"p.test", types::kDomainTypePrimary, "8.3", types::kDomainStateFailed}},
       "",
       "8.3"},
      {"unsupported primary: first active",
       {{"p.test", types::kDomainTypePrimary, "7.4", types::kDomainStateActive},
        {"b.test", types::kDomainTypeAddon, "8.1", types::kDomainStateProvisioning},
        {"a.test", types::kDomainTypeAddon, "8.2", types::kDomainStateActive}},
       "",
       "8.2"},
      {"no domains", {}, "", ""},
      {"empty asks for none",
       {{"p.test", types::kDomainTypePrimary, "8.3", types::kDomainStateActive}},
       R"(,"php_version":"")",
       ""},
      {"null asks for the default",
       {{"p.test", types::kDomainTypePrimary, "8.3", types::kDomainStateActive}},
       R"(,"php_version":null)",
       "8.3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    anna_ = MakeAccount("case" + std::to_string(++n));
    token_ = SessionFor(anna_.ID);
    // The case number goes in front of the domain name because the cases reuse names such as
    // p.test; the second case gets 2p.test.
    for (const auto& [name, type, php, state] : c.domains)
      AddDomain(std::to_string(n) + name, type, php, state);
    // body_php is raw JSON put in before the closing brace, hence its leading comma. That keeps
    // three requests apart: no member and null both ask for the default, while an empty string
    // asks for no version.
    const auto job = Create(R"({"schedule":"@daily","command":"php x.php")" + c.body_php + "}");
    EXPECT_EQ(job.PHPVersion, c.want);
  }
}

// A job runs only a PHP version the host has installed: one it lacks, asked for or the
// account's default, is refused before anything is stored or pushed.
TEST_F(CronTest, OnlyInstalledPHPVersionsReachTheCrontab) {
  // Replaces the reply from SetUp before any request is made, because the catalog would go on
  // using the first answer it kept.
  agent_->Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2"}, .PHPDefault = "8.2"});
  const auto not_installed = [](const std::string& v) {
    return "PHP " + v +
           " is not installed on this server (installed: 8.2); choose an installed version, or ask an "
           "administrator to install PHP " +
           v;
  };
  // Makes 8.4 the account's default while the host has only 8.2, so a job that names no version is
  // refused just like one that asks for 8.4.
  AddDomain("p.test", types::kDomainTypePrimary, "8.4", types::kDomainStateActive);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code, message, php;
  };
  const std::vector<Case> cases = {
      {"a version the host lacks", R"({"schedule":"@daily","command":"php a.php","php_version":"8.4"})", 400,
       "php_version_not_installed", not_installed("8.4")},
      {"a default the host lacks", R"({"schedule":"@daily","command":"php a.php"})", 400,
       "php_version_not_installed", not_installed("8.4")},
      {"an installed version", R"({"schedule":"@daily","command":"php a.php","php_version":"8.2"})", 201, "",
       "", "8.2"},
      {"none", R"({"schedule":"@daily","command":"php a.php","php_version":""})", 201, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted jobs push as well, so a refusal is measured against the count just before its own
    // request and not against zero.
    const size_t pushes = agent_->Requests("CronApply").size();
    auto w = Do("POST", Crons(), token_, c.body);
    ASSERT_EQ(w.Code(), c.status) << w.Body();
    if (c.status != 201) {
      EXPECT_EQ(ErrorOf(w).Code, c.code);
      EXPECT_EQ(ErrorOf(w).Message, c.message);
      EXPECT_EQ(agent_->Requests("CronApply").size(), pushes) << "a refusal pushes nothing";
      continue;
    }
    EXPECT_EQ(base::json::Unmarshal<types::AccountCron>(w.Body()).value().PHPVersion, c.php);
    // The crontab lists jobs oldest first, so back() is the job just created. After the second
    // accepted job the entries hold 8.2 and then an empty version.
    EXPECT_EQ(Pushed().Entries.back().PHPVersion, c.php);
  }
  const auto stored = account_settings().ListCrons(ctx_, anna_.ID).value();
  ASSERT_EQ(stored.size(), 2U) << "only the accepted jobs are stored";

  // A change to a version the host lacks is refused and leaves the job as it was.
  const std::string url = Crons() + "/" + std::to_string(stored.front().ID);
  // The store lists newest first, the reverse of the crontab, so front() is the job created last,
  // the one with no PHP version.
  const std::string before = stored.front().PHPVersion;
  auto w = Do("PUT", url, token_, R"({"php_version":"8.3"})");
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "php_version_not_installed");
  EXPECT_EQ(ErrorOf(w).Message, not_installed("8.3"));
  EXPECT_EQ(account_settings().GetCron(ctx_, stored.front().ID).value().PHPVersion, before);
  w = Do("PUT", url, token_, R"({"php_version":"8.2"})");
  EXPECT_EQ(w.Code(), 200) << w.Body();

  // A host that cannot say which versions it has names none in the crontab. The kept answer
  // goes first, as after an install, so that the host is asked again.
  php_->Invalidate();
  // The request below asks for 8.2, which was accepted a moment ago. With the host failing it gets
  // 503 and not 400, as nothing is known to be wrong with the request, and the count of two stored
  // jobs shows it was turned away before being saved.
  agent_->Fail("WebStatus", "internal", "boom");
  w = Do("POST", Crons(), token_, R"({"schedule":"@daily","command":"php a.php","php_version":"8.2"})");
  EXPECT_EQ(w.Code(), 503) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "php_versions_unknown");
  EXPECT_EQ(account_settings().ListCrons(ctx_, anna_.ID).value().size(), 2U);
}

TEST_F(CronTest, UpdateReadsMembersOneByOne) {
  const auto job = Create(R"({"schedule":"@daily","command":"ls","comment":"c"})");
  const std::string url = Crons() + "/" + std::to_string(job.ID);

  // A value of the wrong type is refused with the member's name; it is not skipped as if it had
  // not been sent.
  auto w = Do("PUT", url, token_, R"({"schedule":5})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "schedule must be string");

  w = Do("PUT", url, token_, R"({"state":"disabled","comment":null})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto got = base::json::Unmarshal<types::AccountCron>(w.Body()).value();
  EXPECT_EQ(got.State, "disabled");
  EXPECT_EQ(got.Comment, "") << "null reads as empty";
  // Disabling the only job sends an empty set. The push must still go out, or the agent would keep
  // the old entry in the crontab.
  EXPECT_TRUE(Pushed().Entries.empty()) << "a disabled job leaves the crontab";
  EXPECT_EQ(account_settings().ListCrons(ctx_, anna_.ID).value().size(), 1U) << "and stays stored";

  const size_t pushes = agent_->Requests("CronApply").size();
  // Sending no members changes nothing in the job but hands the crontab to the agent again, which
  // gives a way to repeat a push that failed earlier.
  w = Do("PUT", url, token_, "{}");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(agent_->Requests("CronApply").size(), pushes + 1) << "an empty update still pushes";

  // An empty state reads as "active", as it does on create, so the disabled job comes back into
  // the crontab.
  w = Do("PUT", url, token_, R"({"state":""})");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(base::json::Unmarshal<types::AccountCron>(w.Body()).value().State, "active");
  EXPECT_EQ(Pushed().Entries.size(), 1U);
}

// The job is stored before the push and is not taken back when the push fails. The caller gets 502
// although the row exists, so sending the same request again would add a second job.
TEST_F(CronTest, FailedPushKeepsTheJobAndIsAuditedAsError) {
  agent_->Fail("CronApply", "handler_error", "crontab group missing");
  auto w = Do("POST", Crons(), token_, R"({"schedule":"@daily","command":"ls"})");
  EXPECT_EQ(w.Code(), 502) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "agent_push_failed");
  EXPECT_EQ(account_settings().ListCrons(ctx_, anna_.ID).value().size(), 1U);
  const auto audit = AuditOf("cron.create");
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].Result, "error");
  EXPECT_EQ(audit[0].Target, "account:" + std::to_string(anna_.ID));
}

TEST_F(CronTest, AnotherAccountsJobsStayOutOfReach) {
  const auto job = Create(R"({"schedule":"@daily","command":"ls"})");
  const types::Account bob = MakeAccount("bob");
  const std::string bob_token = SessionFor(bob.ID);
  // Bob under anna's id: the account reads as missing.
  for (const auto& [method, url] :
       std::vector<std::pair<std::string, std::string>>{{"GET", Crons()},
                                                        {"POST", Crons()},
                                                        {"PUT", Crons() + "/" + std::to_string(job.ID)},
                                                        {"DELETE", Crons() + "/" + std::to_string(job.ID)}}) {
    // One body serves all four methods. It is a complete create body, so the POST cannot be turned
    // down for its contents and the 404 has to come from the account check.
    auto w = Do(method, url, bob_token, R"({"schedule":"@daily","command":"rm -rf ~"})");
    EXPECT_EQ(w.Code(), 404) << method << " " << url;
    EXPECT_EQ(ErrorOf(w).Message, "account not found");
  }
  // Anna's job id under bob's own id: the job reads as missing.
  const std::string bob_url = Crons(bob.ID) + "/" + std::to_string(job.ID);
  // Here the account in the URL is Bob's own, so the account check passes and the job has to be
  // matched against that account too. Looking it up by job id alone would let Bob change Anna's
  // command.
  for (const std::string method : {"PUT", "DELETE"}) {
    auto w = Do(method, bob_url, bob_token, R"({"command":"rm -rf ~"})");
    EXPECT_EQ(w.Code(), 404) << method;
    EXPECT_EQ(ErrorOf(w).Message, "cron not found");
  }
  // Read from the store, so it shows that neither a PUT nor a DELETE above took effect, whatever
  // was answered.
  EXPECT_EQ(account_settings().GetCron(ctx_, job.ID).value().Command, "ls");
}

TEST_F(CronTest, ResellerReachesItsCustomerAdminOnlyImpersonating) {
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  // The last argument puts the customer under the reseller, which is what brings it within the
  // reseller's reach in the request below.
  const types::Account cust = MakeAccount("cust", types::kRoleUser, reseller.ID);
  auto w = Do("POST", Crons(cust.ID), SessionFor(reseller.ID), R"({"schedule":"@daily","command":"ls"})");
  EXPECT_EQ(w.Code(), 201) << w.Body();
  const types::Account admin = MakeAccount("root", types::kRoleAdmin);
  // The admin is told 403 with a code of its own, unlike the 404 an unrelated account gets: the
  // customer is visible to the admin, but a job may not be created for it from the admin's own
  // session.
  w = Do("POST", Crons(cust.ID), SessionFor(admin.ID), R"({"schedule":"@daily","command":"ls"})");
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Code, "admin_cannot_create_tenant_resource");
}

// Deleting is pushed as the remaining set without the job, so the last request must hold b alone.
TEST_F(CronTest, DeletePushesTheRest) {
  const auto a = Create(R"({"schedule":"@daily","command":"a"})");
  const auto b = Create(R"({"schedule":"@daily","command":"b"})");
  auto w = Do("DELETE", Crons() + "/" + std::to_string(a.ID), token_);
  ASSERT_EQ(w.Code(), 204) << w.Body();
  const auto req = Pushed();
  ASSERT_EQ(req.Entries.size(), 1U);
  EXPECT_EQ(req.Entries[0].ID, b.ID);
}

TEST_F(CronTest, IngestSkipsBadEntriesAndPushesOnce) {
  // The first and last entries are stored, the first after its state and version are replaced. The
  // second has a bad schedule and the third an empty command; neither has a usable replacement, so
  // both are refused.
  const std::vector<ManifestCronEntry> entries = {
      {.Schedule = "@daily", .Command = "ls", .Comment = "ok", .State = "weird", .PHPVersion = "9.9"},
      {.Schedule = "bad", .Command = "ls"},
      {.Schedule = "@hourly", .Command = "", .State = "active"},
      {.Schedule = "0 3 * * *", .Command = "php x", .State = "disabled", .PHPVersion = "8.1"},
  };
  agentclient::Interface& agent = *deps_->Agent;
  const CronStore s{
      .Accounts = accounts(), .Domains = domains(), .Crons = account_settings(), .Agent = agent};
  // The default HostPHP is a host that could not say what it has, so no version is swapped and 8.1
  // is kept as asked.
  const CronIngest n = IngestImportedCrons(s, ctx_, anna_.ID, types::Limits{}, HostPHP{}, entries);
  ASSERT_FALSE(n.PushErr) << n.PushErr.Message();
  EXPECT_EQ(n.Stored, 2);
  EXPECT_EQ(n.Refused, 2);
  EXPECT_EQ(agent_->Requests("CronApply").size(), 1U);
  const auto jobs = account_settings().ListCrons(ctx_, anna_.ID).value();
  ASSERT_EQ(jobs.size(), 2U);
  // Newest first: jobs[1] is the first entry, "@daily", and jobs[0] the last one, "0 3 * * *".
  EXPECT_EQ(jobs[1].State, "active") << "a bad state is stored active";
  EXPECT_EQ(jobs[1].PHPVersion, "") << "a bad version takes the default (none here)";
  EXPECT_EQ(jobs[0].PHPVersion, "8.1");
  EXPECT_EQ(IngestImportedCrons(s, ctx_, anna_.ID, types::Limits{}, HostPHP{}, {}).Stored, 0);
  EXPECT_EQ(agent_->Requests("CronApply").size(), 1U) << "nothing to store pushes nothing";
  const std::vector<ManifestCronEntry> refused = {{.Schedule = "bad", .Command = "ls"}};
  // A list with nothing but refused entries is counted but not pushed; the push depends on jobs
  // stored, not on entries given.
  EXPECT_EQ(IngestImportedCrons(s, ctx_, anna_.ID, types::Limits{}, HostPHP{}, refused).Refused, 1);
  EXPECT_EQ(agent_->Requests("CronApply").size(), 1U) << "nothing stored pushes nothing";
}

TEST(RunnablePHPTest, TheVersionAskedForOrTheInstalledOneNearestToIt) {
  const HostPHP two{.Known = true, .Versions = {"7.4", "8.2"}};
  const HostPHP around{.Known = true, .Versions = {"8.1", "8.3"}};
  // With 7.4 and 8.2 installed, 8.4 falls back to 8.2 and 7.3 goes up to 7.4. With 8.1 and 8.3, a
  // job on 8.2 is as near to both and takes 8.3. A host that could not say leaves 8.4 as it is,
  // while one known to have no PHP gives an empty version.
  const struct {
    const char* name;
    HostPHP host;
    std::string asked, runs;
  } cases[] = {
      {"installed", two, "8.2", "8.2"},
      {"newer than any installed", two, "8.4", "8.2"},
      {"nearer the older", two, "7.3", "7.4"},
      {"between two as near: the newer", around, "8.2", "8.3"},
      {"none asked", two, "", ""},
      {"a host that could not say", HostPHP{}, "8.4", "8.4"},
      {"a host with none", HostPHP{.Known = true}, "8.4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnablePHP(c.host, c.asked), c.runs) << c.name;
}

// An archive's job asking for a PHP version this host lacks is kept, runs with the nearest
// installed one, and the import says so; the crontab never names the missing binary.
TEST_F(CronTest, IngestRunsAJobOnAMissingPHPWithAnInstalledOne) {
  AddDomain("p.test", types::kDomainTypePrimary, "8.4", types::kDomainStateActive);
  const std::vector<ManifestCronEntry> entries = {
      {.Schedule = "@daily", .Command = "php a.php", .PHPVersion = "8.4"},
      {.Schedule = "@daily", .Command = "php b.php", .PHPVersion = "8.2"},
      {.Schedule = "@daily", .Command = "php c.php"},  // the account's default: 8.4
      {.Schedule = "@daily", .Command = "php d.php", .PHPVersion = "8.1"},
  };
  agentclient::Interface& agent = *deps_->Agent;
  const CronStore s{
      .Accounts = accounts(), .Domains = domains(), .Crons = account_settings(), .Agent = agent};
  // The import goes by the host passed in and not by the agent's WebStatus reply, which in this
  // fixture still lists 8.4.
  const HostPHP host{.Known = true, .Versions = {"8.2"}};
  const CronIngest n = IngestImportedCrons(s, ctx_, anna_.ID, types::Limits{}, host, entries);
  ASSERT_FALSE(n.PushErr) << n.PushErr.Message();
  EXPECT_EQ(n.Stored, 4) << "nothing is lost";
  std::vector<std::string> notes;
  for (const auto& swap : n.PHPSwaps) notes.push_back(PHPSwapNote(swap));
  // Three of the four jobs are swapped. The third asked for nothing but is reported too, since its
  // default of 8.4 is missing; the second already asked for 8.2, so it has no note.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "cron job 1: PHP 8.4 is not installed here; it runs with PHP 8.2",
                       "cron job 3: PHP 8.4 is not installed here; it runs with PHP 8.2",
                       "cron job 4: PHP 8.1 is not installed here; it runs with PHP 8.2",
                   }));
  const auto jobs = account_settings().ListCrons(ctx_, anna_.ID);
  ASSERT_TRUE(jobs) << jobs.error().Message();
  for (const auto& job : *jobs) {
    EXPECT_EQ(job.PHPVersion, "8.2") << job.Command;
  }
  for (const auto& e : Pushed().Entries) EXPECT_EQ(e.PHPVersion, "8.2") << e.Command;

  // Known with no versions means the host has no PHP at all. The first entry is imported again as
  // a fifth job, stored without a version and still reported as a swap.
  const CronIngest none = IngestImportedCrons(s, ctx_, anna_.ID, types::Limits{}, HostPHP{.Known = true},
                                              std::span(entries).first(1));
  ASSERT_EQ(none.PHPSwaps.size(), 1U);
  EXPECT_EQ(PHPSwapNote(none.PHPSwaps[0]),
            "cron job 1: PHP 8.4 is not installed here, nor any other; it runs without a PHP version");
  // The job just imported is the newest and so the last in the crontab.
  EXPECT_EQ(Pushed().Entries.back().PHPVersion, "");
}

// A job stored before the versions were checked, on one the host lacks, is marked on the list in
// words; the others are not, and a host that cannot say marks none.
TEST_F(CronTest, ListMarksAJobOnAPHPTheHostLacks) {
  agent_->Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2"}, .PHPDefault = "8.2"});
  // Written straight to the store because the create route would refuse 8.4 on this host.
  for (const std::string php : {"", "8.2", "8.4"}) {  // listed newest first
    ASSERT_TRUE(account_settings().CreateCron(ctx_, store::NewCron{.AccountID = anna_.ID,
                                                                   .Schedule = "@daily",
                                                                   .Command = "php " + php,
                                                                   .State = "active",
                                                                   .PHPVersion = php}));
  }
  // Returns "version: notice" for each listed job, so a job with nothing to report ends in ": ".
  // If the body does not parse it returns an empty list, which fails the caller's comparison.
  const auto notices = [&] {
    auto w = Do("GET", Crons(), token_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string> out;
    const auto listed = base::json::Unmarshal<std::vector<ListedCron>>(w.Body());
    EXPECT_TRUE(listed) << w.Body();
    if (!listed) return out;
    for (const auto& job : *listed) out.push_back(job.PHPVersion + ": " + job.PHPNotice);
    return out;
  };
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           "8.4: PHP 8.4 is not installed on this server; edit the job to pick one",
                           "8.2: ",
                           ": ",
                       }));
  // Without this the list would go on using the kept answer and still mark the 8.4 job. With the
  // host failing, the list still answers 200 and leaves the notices out, where a create in the
  // same state gets 503.
  php_->Invalidate();
  agent_->Fail("WebStatus", "internal", "boom");
  EXPECT_EQ(notices(), (std::vector<std::string>{"8.4: ", "8.2: ", ": "}));
}

}  // namespace
}  // namespace vestrion::api::cron
