/*
 * Sends requests to the installer routes and checks three things afterwards: the HTTP answer, the
 * calls that reached a fake agent, and the rows and job payloads left in the store. The fixture
 * gives each test an account with a session and one domain, plus agent replies that let an install
 * succeed. Jobs are read back here and never run, so a test moves an install to "active" or
 * "failed" itself before using a route that depends on that state. Refusal tests mostly compare
 * agent calls or stored rows, to show that nothing was changed before the refusal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "panel/internal/api/installer/records.h"
#include "panel/internal/jobs/kinds_installer.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_wordpress.h"

namespace vestrion::api::installer {
namespace {

using apitest::ErrorOf;

// GoogleTest builds a new fixture object for each test, so the accounts, agent replies and keys
// set in one test do not carry into the next.
class InstallerTest : public apitest::APITest {
 protected:
  // The base SetUp has to run first, because the agent, the account and the session all come from
  // it. The three empty replies cover the agent calls that prepare a database. CheckWordPressHost
  // gets no reply here, and a plain install is still expected to pass.
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    agent_->Reply("CreateDBUser", rpc::CreateDBUserResp{});
    agent_->Reply("SetDBUserPassword", rpc::SetDBUserPasswordResp{});
    agent_->Reply("CreateDatabase", rpc::CreateDatabaseResp{});
    // The key only has to stay the same within a test, so that a later install can open the
    // password an earlier one sealed. deps_ keeps a pointer to this member, not a copy.
    key_.Key.fill(7);
    deps_->BackupKey = &key_;
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
    // Built by hand in the form AccountHome gives, so UID 1001 means "/home/u1001" and the
    // expected paths do not depend on the code under test.
    home_ = "/home/u" + std::to_string(anna_.UID);
    domain_id_ = AddDomain(anna_, "anna.test");
  }

  // The document root ends in a slash on purpose: ResolveInstallDir must drop it, and the tests
  // expect "public_html" without one. If creation fails the test is marked failed and 0 comes
  // back, since a helper that returns a value cannot use ASSERT.
  int64_t AddDomain(const types::Account& acc, const std::string& name) {
    auto id = domains().CreateDomain(
        ctx_, store::NewDomain{.AccountID = acc.ID,
                               .Name = name,
                               .Type = types::kDomainTypePrimary,
                               .DocRoot = "/home/u" + std::to_string(acc.UID) + "/public_html/",
                               .PHPVersion = "8.3"});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // The extra text is spliced in as raw JSON before the closing brace, so it has to start with a
  // comma. It may repeat a key already present, such as admin_user, and the tests rely on the
  // later one winning. A domain_id of 0 selects the fixture's domain. The account is anna's
  // whichever token sends the body.
  std::string Body(std::string_view extra = "", int64_t domain_id = 0) {
    return R"({"account_id":)" + std::to_string(anna_.ID) + R"(,"domain_id":)" +
           std::to_string(domain_id == 0 ? domain_id_ : domain_id) +
           R"(,"admin_user":"boss","admin_email":"boss@anna.test")" + std::string(extra) + "}";
  }
  // Only for installs that should be accepted. Any other status fails the test but still returns
  // an empty response, with JobID 0, so later failures in the same test may only be consequences
  // of this one.
  InstallResponse Install(std::string_view extra = "") {
    auto w = Do("POST", "/api/installer/wordpress", token_, Body(extra));
    EXPECT_EQ(w.Code(), 202) << w.Body();
    return base::json::Unmarshal<InstallResponse>(w.Body()).value_or(InstallResponse{});
  }
  // Reads the request a worker would receive from the stored job. This is how the tests see values
  // that the HTTP answer leaves out, such as the absolute install path.
  rpc::InstallWordPressReq Queued(int64_t job_id) {
    auto job = jobs().GetJob(ctx_, job_id).value();
    EXPECT_EQ(job.Kind, "installer.wp_install");
    return base::json::Unmarshal<jobs::InstallerJob<rpc::InstallWordPressReq>>(job.Payload).value().Req;
  }
  // Changes the package anna is on, not the account. The package is read first so that its name
  // and other limits are written back unchanged. A failed ASSERT leaves only this helper, and the
  // calling test carries on.
  void SetMaxDatabases(int64_t n) {
    auto pkg = packages().GetPackage(ctx_, anna_.PackageID).value();
    pkg.Limits.MaxDatabases = n;
    ASSERT_TRUE(packages().UpdatePackage(ctx_, pkg.ID, pkg.Name, pkg.Limits));
  }
  // Both repositories are built on the database the handlers use, so they see what a request has
  // just written.
  store::DatabaseRepo Databases() { return store::DatabaseRepo(store().DB()); }
  store::ScriptInstallRepo Installs() { return store::ScriptInstallRepo(store().DB()); }
  // Takes the place of a finished job: an install stays "provisioning" in these tests until this
  // is called, and staging and promotion both demand "active".
  void Activate(int64_t install_id) {
    ASSERT_TRUE(Installs().SetScriptInstallState(ctx_, install_id, "active", ""));
  }

  agenttest::FakeAgent* agent_ = nullptr;
  backupkey::Material key_;
  types::Account anna_;
  std::string token_, home_;
  int64_t domain_id_ = 0;
};

TEST_F(InstallerTest, CatalogHasWordPress) {
  auto w = Do("GET", "/api/installer/catalog", token_);
  ASSERT_EQ(w.Code(), 200);
  const auto rows = base::json::Unmarshal<std::vector<CatalogEntry>>(w.Body()).value();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].Kind, "wordpress");
  // The comparison covers order as well as content, so a version added to the catalog or moved
  // within it has to be changed here too.
  EXPECT_EQ(rows[0].PHPVersions, (std::vector<std::string>{"8.1", "8.2", "8.3", "8.4"}));
}

// Follows one install through all its results. The password in the answer must be the one given to
// the agent and the one in the job, or the site could not log in to its database.
TEST_F(InstallerTest, InstallMakesUserDatabaseRowAndJob) {
  const auto got = Install();
  EXPECT_EQ(got.AdminPass.size(), 32U) << "generated";
  EXPECT_EQ(got.DBPassword.size(), 32U);
  EXPECT_EQ(got.DBUser, "u" + std::to_string(anna_.UID));
  // Only the start of the name can be checked, because NewDatabaseName draws the rest at random.
  EXPECT_TRUE(got.DBName.starts_with(got.DBUser + "_wp_")) << got.DBName;
  EXPECT_EQ(got.Install.State, "provisioning");
  EXPECT_EQ(got.Install.URL, "https://anna.test");
  // The install record holds the path relative to the home, while the job checked below gets the
  // absolute one. For UID 1001 that is "public_html" against "/home/u1001/public_html".
  EXPECT_EQ(got.Install.InstallPath, "public_html");
  const auto user = agent_->LastParams<rpc::CreateDBUserReq>("CreateDBUser").value();
  EXPECT_EQ(user.Password, got.DBPassword);
  EXPECT_EQ(user.MaxUserConnections, 10) << "a plan without a connection limit";
  EXPECT_EQ(user.ResourceGroup, "rg_high");
  const auto req = Queued(got.JobID);
  EXPECT_EQ(req.SiteTitle, "WordPress");
  EXPECT_EQ(req.InstallPath, home_ + "/public_html");
  EXPECT_EQ(req.DBPass, got.DBPassword);
  EXPECT_EQ(req.DBPrefix, "");
  EXPECT_EQ(req.PHPVersion, "8.3");
  EXPECT_EQ(Databases().CountMariaDBDatabases(ctx_, anna_.ID).value(), 1);
}

// One database user serves all the account's installs. The first creates it and stores its
// password sealed; the second opens that password, so it neither creates the user again nor
// changes the password.
TEST_F(InstallerTest, LaterInstallsReuseTheSealedPassword) {
  const auto first = Install();
  const auto second = Install(R"(,"subfolder":"blog")");
  EXPECT_EQ(second.DBPassword, first.DBPassword) << "the account's first site keeps working";
  EXPECT_TRUE(agent_->Requests("SetDBUserPassword").empty());
  EXPECT_EQ(agent_->Requests("CreateDBUser").size(), 1U);
  EXPECT_EQ(Queued(second.JobID).DBPass, first.DBPassword);

  // A password the panel cannot open is replaced, and the new one is kept for next time.
  const auto user = Databases().GetMariaDBUser(ctx_, anna_.ID).value();
  ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, user.ID, "bm61HXVoBMeeNU=="));
  // The user already exists, so the replacement goes out through SetDBUserPassword and not
  // CreateDBUser. The fourth install then gets the third's password, which shows that the
  // replacement was stored and can be opened.
  const auto third = Install(R"(,"subfolder":"shop")");
  EXPECT_NE(third.DBPassword, first.DBPassword);
  EXPECT_EQ(agent_->LastParams<rpc::SetDBUserPasswordReq>("SetDBUserPassword").value().Password,
            third.DBPassword);
  EXPECT_EQ(Install(R"(,"subfolder":"wiki")").DBPassword, third.DBPassword);
}

// With no key nothing can be sealed for later. The first install creates the user with a new
// password, and the second has to set another because it cannot recover the first.
TEST_F(InstallerTest, WithoutTheKeyEveryInstallSetsANewPassword) {
  deps_->BackupKey = nullptr;
  const auto first = Install();
  const auto second = Install(R"(,"subfolder":"blog")");
  EXPECT_NE(second.DBPassword, first.DBPassword);
  EXPECT_EQ(agent_->LastParams<rpc::SetDBUserPasswordReq>("SetDBUserPassword").value().Password,
            second.DBPassword);
}

TEST_F(InstallerTest, LimitIsCheckedBeforeTheUserIsTouched) {
  Install();
  SetMaxDatabases(2);
  // This row and the database from the install above make two, which fills the limit of 2, so the
  // next install is refused with "2/2".
  ASSERT_TRUE(Databases().CreateMariaDBDatabase(ctx_, anna_.ID, "u1_other", "other"));
  const auto user = Databases().GetMariaDBUser(ctx_, anna_.ID).value();
  ASSERT_TRUE(Databases().SetMariaDBUserPasswordEnc(ctx_, user.ID, ""));
  // Counts agent calls of every kind, so a password change would show up just as a new database
  // would.
  const size_t calls = agent_->Requests().size();
  auto w = Do("POST", "/api/installer/wordpress", token_, Body(R"(,"subfolder":"blog")"));
  EXPECT_EQ(w.Code(), 403) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded");
  EXPECT_EQ(ErrorOf(w).Message, "database limit reached (2/2)");
  EXPECT_EQ(agent_->Requests().size(), calls) << "a refused install changes nothing";
  EXPECT_EQ(Installs().ListScriptInstalls(ctx_, anna_.ID).value().size(), 1U);
}

// The cases that set admin_user add a second one after the one Body writes. Lengths are tried on
// both sides of the limit: 61 characters are refused and 60 pass. An empty name gets the general
// "bad_request", not the code for a badly formed name.
TEST_F(InstallerTest, BodyRefusals) {
  struct Case {
    std::string extra, code;
  };
  const std::vector<Case> cases = {
      {R"(,"admin_user":"a-b")", "bad_admin_user"},
      {R"(,"admin_user":")" + std::string(61, 'a') + "\"", "bad_admin_user"},
      {R"(,"admin_user":"")", "bad_request"},
      {R"(,"db_prefix":"wp")", "bad_db_prefix"},
      {R"(,"admin_pass":"short")", "weak_password"},
      {R"(,"subfolder":"a//b")", "bad_subfolder"},
      {R"(,"subfolder":"a/../b")", "bad_subfolder"},
      {R"(,"subfolder":".")", "bad_subfolder"},
      {R"(,"subfolder":"a b")", "bad_subfolder"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/api/installer/wordpress", token_, Body(c.extra));
    EXPECT_EQ(w.Code(), 400) << c.extra << " " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.code) << c.extra;
  }
  auto w = Do("POST", "/api/installer/wordpress", token_,
              Body(R"(,"admin_user":")" + std::string(60, 'a') + "\""));
  EXPECT_EQ(w.Code(), 202) << "60 characters pass";
  // Nine refusals and one accepted install leave exactly one CreateDBUser call, so none of the
  // refused bodies got as far as the agent.
  EXPECT_TRUE(agent_->Requests("CreateDBUser").size() == 1U);
}

TEST_F(InstallerTest, InstallDirectoryTable) {
  struct Case {
    std::string extra, want_dir, want_rel, want_url;
  };
  // " /blog/ " loses its spaces, then its slashes. When both fields are given, subfolder wins and
  // "/elsewhere" is ignored. "/" becomes the home itself, stored as ".". "../../etc" loses both
  // "..", leaving "//etc", which shrinks to "etc" below the home. Only a subfolder changes the
  // URL; an install_path leaves it at the bare domain.
  const std::vector<Case> cases = {
      {R"(,"subfolder":" /blog/ ")", home_ + "/public_html/blog", "public_html/blog",
       "https://anna.test/blog"},
      {R"(,"subfolder":"a/b","install_path":"/elsewhere")", home_ + "/public_html/a/b", "public_html/a/b",
       "https://anna.test/a/b"},
      {R"(,"install_path":"/")", home_, ".", "https://anna.test"},
      {R"(,"install_path":"../../etc")", home_ + "/etc", "etc", "https://anna.test"},
      {R"(,"install_path":"sites/one")", home_ + "/sites/one", "sites/one", "https://anna.test"},
  };
  for (const auto& c : cases) {
    const auto got = Install(c.extra);
    EXPECT_EQ(Queued(got.JobID).InstallPath, c.want_dir) << c.extra;
    EXPECT_EQ(got.Install.InstallPath, c.want_rel) << c.extra;
    EXPECT_EQ(got.Install.URL, c.want_url) << c.extra;
  }
}

TEST_F(InstallerTest, AnotherAccountsInstallsStayOutOfReach) {
  const auto mine = Install();
  const types::Account bob = MakeAccount("bob");
  const std::string bob_token = SessionFor(bob.ID);
  const int64_t bob_domain = AddDomain(bob, "bob.test");
  const std::string url = "/api/installer/installs/" + std::to_string(mine.Install.ID);
  // Reading, staging and promoting answer 404, as for an id that does not exist, so bob does not
  // learn that the install is there. Deleting answers 403 instead.
  EXPECT_EQ(Do("GET", url, bob_token).Code(), 404);
  EXPECT_EQ(Do("POST", url + "/stage", bob_token).Code(), 404);
  EXPECT_EQ(Do("POST", url + "/promote", bob_token).Code(), 404);
  EXPECT_EQ(Do("DELETE", url, bob_token).Code(), 403);
  EXPECT_EQ(Do("GET", "/api/installer/installs?account_id=" + std::to_string(anna_.ID), bob_token).Code(),
            403);
  auto w = Do("GET", "/api/installer/installs", bob_token);
  EXPECT_EQ(base::Trim(w.Body()), "[]") << "bob's own listing holds none of anna's";
  // Bob cannot install on anna's account, nor anna on bob's domain.
  EXPECT_EQ(Do("POST", "/api/installer/wordpress", bob_token, Body()).Code(), 403);
  w = Do("POST", "/api/installer/wordpress", token_, Body("", bob_domain));
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "domain is not owned by this account");
  // Runs after all the refused requests, so it also shows that bob's DELETE left the row in place.
  EXPECT_TRUE(Installs().GetScriptInstall(ctx_, mine.Install.ID));
}

// The page asks before the customer starts: what the host lacks comes as the agent's codes; a
// host that cannot be asked leaves it unknown.
TEST_F(InstallerTest, HostCheckTable) {
  struct Case {
    std::string Name;
    std::function<void()> Agent;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"ready",
       [&] { agent_->Reply("CheckWordPressHost", rpc::CheckWordPressHostResp{.WPCLIPresent = true}); },
       R"({"checked":true,"lacks":[]})"},
      {"offline",
       [&] {
         agent_->Reply("CheckWordPressHost",
                       rpc::CheckWordPressHostResp{.Lacks = {"wp_cli_unavailable", "wordpress_unreachable"}});
       },
       R"({"checked":true,"lacks":["wp_cli_unavailable","wordpress_unreachable"]})"},
      {"an agent without the check",
       [&] { agent_->Fail("CheckWordPressHost", "unknown_method", "no such method"); },
       R"({"checked":false,"lacks":[]})"},
  };
  // Each case sets its agent answer just before the request, replacing the one from the case
  // before. An agent error still gives 200, because not knowing is a valid answer here. The body
  // is compared as text, which also fixes the field order and requires an empty "lacks" to be []
  // and not absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Agent();
    auto w = Do("GET", "/api/installer/wordpress/check", token_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(base::Trim(w.Body()), c.Want);
  }
  // An empty token stands for a caller without a session.
  EXPECT_EQ(Do("GET", "/api/installer/wordpress/check", "").Code(), 401);
}

// An install the host cannot finish is refused before the account's database user or a
// database is touched.
TEST_F(InstallerTest, AHostThatLacksWhatWordPressNeedsIsRefusedFirst) {
  agent_->Reply("CheckWordPressHost", rpc::CheckWordPressHostResp{.Lacks = {"wp_cli_unavailable"}});
  auto w = Do("POST", "/api/installer/wordpress", token_, Body());
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "host_not_ready");
  EXPECT_TRUE(agent_->Requests("CreateDBUser").empty());
  EXPECT_TRUE(agent_->Requests("CreateDatabase").empty());
  // No install came before this one in the test, so zero databases and an empty list mean the
  // refused request left nothing behind.
  EXPECT_EQ(Databases().CountMariaDBDatabases(ctx_, anna_.ID).value(), 0);
  EXPECT_TRUE(Installs().ListScriptInstalls(ctx_, anna_.ID).value().empty());

  // The new reply replaces the earlier one. The same body now passes, so the refusal did not leave
  // anything that blocks a second try.
  agent_->Reply("CheckWordPressHost", rpc::CheckWordPressHostResp{.WPCLIPresent = true});
  EXPECT_EQ(Install().Install.State, "provisioning");
}

// A failed install reaches its account as a code the page words; the host's own text is for
// administrators.
TEST_F(InstallerTest, AFailedInstallsTextIsForAdministrators) {
  const auto got = Install();
  const std::string raw = "installer.wp: ensure wp-cli: wpcli: download: Could not resolve host";
  // Records the failure as a job would: the raw text for administrators and, separately, the code
  // that both kinds of reader receive.
  ASSERT_TRUE(Installs().SetScriptInstallState(ctx_, got.Install.ID, "failed", raw, "wp_cli_unavailable"));
  // This administrator owns no installs, so the list case also shows that an administrator's
  // listing reaches other accounts without an account_id.
  const std::string admin = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  const std::string one = "/api/installer/installs/" + std::to_string(got.Install.ID);
  struct Case {
    std::string Name, Token, Path;
    std::string WantError;
  };
  const Case cases[] = {
      {"the account's list", token_, "/api/installer/installs", ""},
      {"the account's install", token_, one, ""},
      {"an administrator's list", admin, "/api/installer/installs", raw},
      {"an administrator's read", admin, one, raw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto w = Do("GET", c.Path, c.Token);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    const std::string body(base::Trim(w.Body()));
    // A list answer "[{...}]" is cut down to "{...}" so that both routes share one parser. This
    // works only because the test has exactly one install; a second would leave two objects side
    // by side.
    auto inst = base::json::Unmarshal<store::ScriptInstall>(
        body.starts_with("[") ? body.substr(1, body.size() - 2) : body);
    ASSERT_TRUE(inst) << body;
    EXPECT_EQ(inst->State, "failed");
    EXPECT_EQ(inst->ErrorCode, "wp_cli_unavailable");
    EXPECT_EQ(inst->Error, c.WantError);
  }
}

// One DELETE on the live install must also remove the row of its staging copy, which is why the
// whole list is expected to be empty.
TEST_F(InstallerTest, DeleteForgetsTheRowAndItsStagingCopy) {
  const auto live = Install(R"(,"subfolder":"blog/")");
  Activate(live.Install.ID);
  auto w = Do("POST", "/api/installer/installs/" + std::to_string(live.Install.ID) + "/stage", token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  // Taken after staging, so that only calls made by the DELETE itself could change the count.
  const size_t calls = agent_->Requests().size();
  EXPECT_EQ(Do("DELETE", "/api/installer/installs/" + std::to_string(live.Install.ID), token_).Code(), 204);
  EXPECT_TRUE(Installs().ListScriptInstalls(ctx_, anna_.ID).value().empty());
  EXPECT_EQ(agent_->Requests().size(), calls) << "the host is not touched";
}

// Takes one install and its copy through their states in order; each refusal depends on the state
// the steps before it left. The first stage request fails because the install is still
// "provisioning".
TEST_F(InstallerTest, StagingAndPromotionCodes) {
  const auto live = Install(R"(,"subfolder":"blog")");
  const std::string live_url = "/api/installer/installs/" + std::to_string(live.Install.ID);
  auto w = Do("POST", live_url + "/stage", token_);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "not_active");

  Activate(live.Install.ID);
  w = Do("POST", live_url + "/stage", token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto staged = base::json::Unmarshal<StageResponse>(w.Body()).value();
  // Cuts "public_html/blog/" off the front to leave the copy's own directory name. The expected 16
  // characters are the 8 of "staging-" and 8 more that differ from copy to copy.
  const std::string name = staged.Install.InstallPath.substr(std::string("public_html/blog/").size());
  EXPECT_TRUE(name.starts_with("staging-") && name.size() == 16U) << staged.Install.InstallPath;
  EXPECT_EQ(staged.Install.URL, "https://anna.test/blog/" + name);
  EXPECT_EQ(staged.DBUser, live.DBUser);
  // The copy points back to its live install, and that link is what sets it apart from an ordinary
  // install.
  EXPECT_EQ(*staged.Install.ParentInstallID, live.Install.ID);
  const auto stage_req = base::json::Unmarshal<jobs::InstallerJob<rpc::StageWordPressReq>>(
                             jobs().GetJob(ctx_, staged.JobID).value().Payload)
                             .value()
                             .Req;
  EXPECT_EQ(stage_req.DstPath, home_ + "/public_html/blog/" + name);
  EXPECT_EQ(stage_req.DBPass, "") << "staging carries no database password";

  // A live install may have only one staging copy at a time, even while that copy is still being
  // made.
  w = Do("POST", live_url + "/stage", token_);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "staging_exists");
  const std::string copy_url = "/api/installer/installs/" + std::to_string(staged.Install.ID);
  // What an install is gets checked before its state: the copy is still "provisioning", yet
  // staging it answers "already_staging". Promoting the live install fails for its kind, and
  // promoting the copy fails only because it is not active yet.
  EXPECT_EQ(ErrorOf(Do("POST", copy_url + "/stage", token_)).Code, "already_staging");
  EXPECT_EQ(ErrorOf(Do("POST", live_url + "/promote", token_)).Code, "not_staging");
  EXPECT_EQ(ErrorOf(Do("POST", copy_url + "/promote", token_)).Code, "not_active");

  Activate(staged.Install.ID);
  const std::string admin = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  w = Do("POST", copy_url + "/promote", admin, "not json");
  ASSERT_EQ(w.Code(), 202) << "an administrator may promote: " << w.Body();
  auto promoted = base::json::Unmarshal<PromoteResponse>(w.Body()).value();
  EXPECT_EQ(promoted.Install.State, "provisioning");
  auto req = base::json::Unmarshal<jobs::InstallerJob<rpc::PromoteWordPressReq>>(
                 jobs().GetJob(ctx_, promoted.JobID).value().Payload)
                 .value()
                 .Req;
  EXPECT_TRUE(req.KeepBackup) << "a body that is not JSON keeps the snapshot";
  EXPECT_TRUE(req.BackupPath.starts_with(home_ + "/public_html/blog-prev-")) << req.BackupPath;
  // The time stamp is 8 digits, a dash and 6 digits, 15 characters in all. Only its length is
  // compared, because its value depends on when the test runs.
  EXPECT_EQ(req.BackupPath.size(), (home_ + "/public_html/blog-prev-").size() + 15U);
  EXPECT_EQ(req.LiveDB, live.DBName);
  EXPECT_EQ(req.ToURL, "https://anna.test/blog");

  // A promotion answers with the state "provisioning", so the copy has to be made active again
  // before it can be promoted a second time.
  Activate(staged.Install.ID);
  w = Do("POST", copy_url + "/promote", token_, R"({"keep_backup":false})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  promoted = base::json::Unmarshal<PromoteResponse>(w.Body()).value();
  EXPECT_FALSE(base::json::Unmarshal<jobs::InstallerJob<rpc::PromoteWordPressReq>>(
                   jobs().GetJob(ctx_, promoted.JobID).value().Payload)
                   .value()
                   .Req.KeepBackup);
  // An administrator may promote but not create a copy in a customer's account. The live install
  // still has its copy at this point, so this check must come before the one that answers
  // "staging_exists".
  EXPECT_EQ(ErrorOf(Do("POST", live_url + "/stage", admin)).Code, "admin_cannot_create_tenant_resource");
}

// A staging copy needs a database of its own. The live site already holds the one the plan allows,
// so the request is refused with "1/1" and no agent call is made.
TEST_F(InstallerTest, StagingCountsAgainstTheDatabaseLimit) {
  const auto live = Install();
  Activate(live.Install.ID);
  SetMaxDatabases(1);
  const size_t calls = agent_->Requests().size();
  auto w = Do("POST", "/api/installer/installs/" + std::to_string(live.Install.ID) + "/stage", token_);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Message, "database limit reached (1/1)");
  EXPECT_EQ(agent_->Requests().size(), calls);
}

}  // namespace
}  // namespace vestrion::api::installer
