/*
 * Drives the database routes in process and checks four things after a request: the answer, the
 * rows in the store, the queued job and the calls that reached a fake agent. The fake records
 * requests in order and answers with scripted replies, so no database server is involved. Some
 * routes answer 202 and leave the host work to a job, which the tests read back from the store;
 * the wizard calls the agent within the request, so its steps and their undoing show in the
 * recorded calls. Requests share one handler: a test that changes the dependencies after its first
 * request resets the handler first.
 */
#include "panel/internal/store/databases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/internal/api/databases/internal.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/jobs/kinds_databases.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/pmatoken/pmatoken.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::databases {
namespace {

using apitest::ErrorOf;

// The key's bytes all get the value of fill, so two different fills give two different keys: the
// fixture seals with KeyOf(7), and the sign-on test then tries KeyOf(9) to make opening fail.
backupkey::Material KeyOf(uint8_t fill) {
  backupkey::Material key;
  key.Key.fill(fill);
  return key;
}

// Sets up a fake agent that answers the user, database and grant calls with success, an
// administrator and two tenants without any database rows. A test then needs to script just the
// replies that differ, and an empty request list means that no route called the host.
class DatabasesTest : public apitest::APITest {
 protected:
  // The base class comes first, since the dependencies and accounts used below are built on what
  // it prepares.
  void SetUp() override {
    APITest::SetUp();
    // The fixture keeps a pointer to the agent that the base hands out by reference; it does not
    // own it.
    agent_ = &UseAgent();
    // Empty success replies for the user, database and grant calls. A later Reply or Fail for the
    // same method takes the place of the one set here and stays until it is changed again. The
    // install and phpMyAdmin status calls have no reply here, so tests that need one script it.
    agent_->Reply("CreateDBUser", rpc::CreateDBUserResp{});
    agent_->Reply("DropDBUser", rpc::DropDBUserResp{});
    agent_->Reply("ListUserDatabases", rpc::ListUserDatabasesResp{});
    agent_->Reply("CreateDBUserNamed", rpc::CreateDBUserNamedResp{});
    agent_->Reply("SetDBUserNamedPassword", rpc::SetDBUserNamedPasswordResp{});
    agent_->Reply("SetDBUserPassword", rpc::SetDBUserPasswordResp{});
    agent_->Reply("DropDBUserNamed", rpc::DropDBUserNamedResp{});
    agent_->Reply("CreateDatabase", rpc::CreateDatabaseResp{});
    agent_->Reply("DropDatabase", rpc::DropDatabaseResp{});
    agent_->Reply("GrantDBPrivileges", rpc::GrantDBPrivilegesResp{});
    agent_->Reply("RevokeDBPrivileges", rpc::RevokeDBPrivilegesResp{});
    // The dependency is a pointer to the fixture's own member, not a copy of the key. A test that
    // points it at another key must keep that object alive for as long as requests use it.
    deps_->BackupKey = &key_;
    // Token files land in a temporary directory, so tests can read them back, check their mode, or
    // name a subdirectory that does not exist to make the write fail.
    deps_->PMASignonDir = signon_.path();
    deps_->PanelHostname = "panel.example.test";  // whose vhost serves the sign-on
    // The administrator reaches the role-guarded routes; alice and bob are two ordinary accounts,
    // so one can be tried against what the other owns.
    admin_ = MakeAccount("root", types::kRoleAdmin);
    alice_ = MakeAccount("alice");
    bob_ = MakeAccount("bob");
  }

  store::DatabaseRepo& dbs() { return repos_->Databases; }

  // UsePackage puts the account on a new package with these limits.
  void UsePackage(const types::Account& acc, const types::Limits& limits) {
    // The package name comes from the account's user name, so alice and bob can each have one in
    // the same test without sharing a name.
    const int64_t pkg = Packages().CreatePackage(ctx_, "p" + acc.Username, std::nullopt, limits).value();
    // ASSERT_TRUE returns from the function it stands in, which must return void. A failure here
    // is reported and ends this helper, while the calling test runs on.
    ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, acc.ID, pkg, std::nullopt));
  }

  // NamedUser and Database put rows of acc in the store as the routes leave them.
  store::MariaDBUser NamedUser(const types::Account& acc, const std::string& suffix) {
    // Names are built from the UID, not from the account's ID: UID 1005 with the suffix "app"
    // gives "u1005_app". Two accounts can therefore use the same suffix without their names
    // meeting.
    const std::string name = "u" + std::to_string(acc.UID) + "_" + suffix;
    // Written straight to the store, so the agent sees no call. No password is stored with the
    // row, which the sign-on test relies on for its no_password answer.
    const int64_t id =
        dbs()
            .CreateMariaDBUserSuffixed(ctx_, {.AccountID = acc.ID, .Username = name, .Suffix = suffix})
            .value();
    // The row is read back so that the test holds the ID and state as the store has them.
    return dbs().GetMariaDBUserByID(ctx_, id).value();
  }
  // Like NamedUser, this bypasses the routes: no job is queued, no package limit is checked and
  // the agent gets no request. Both the full name, such as "u1005_blog", and the short one are
  // stored.
  store::MariaDBDatabase Database(const types::Account& acc, const std::string& short_name) {
    const std::string name = "u" + std::to_string(acc.UID) + "_" + short_name;
    const int64_t id = dbs().CreateMariaDBDatabase(ctx_, acc.ID, name, short_name).value();
    return dbs().GetMariaDBDatabase(ctx_, id).value();
  }

  // Builds the wizard's JSON by joining strings, without escaping: the arguments must hold no
  // quotes or backslashes. The password is the same for each caller, and an empty privs is sent as
  // an empty string rather than left out of the body.
  std::string Wizard(const types::Account& acc, const std::string& user, const std::string& db,
                     const std::string& privs = "") {
    return R"({"account_id":)" + std::to_string(acc.ID) + R"(,"user_suffix":")" + user +
           R"(","password":"s3cret","db_suffix":")" + db + R"(","privileges":")" + privs + R"("})";
  }

  // The methods in the order the agent received them since the test began. To look at one
  // request's calls, a test notes the number of requests before it and reads from that index on.
  std::vector<std::string> MethodsCalled() {
    std::vector<std::string> out;
    for (const auto& req : agent_->Requests()) out.push_back(req.Method);
    return out;
  }

  // Borrowed from the base class and set in SetUp, so it is null until then.
  agenttest::FakeAgent* agent_ = nullptr;
  // Must stay in place while requests run, because the dependencies point at it.
  backupkey::Material key_ = KeyOf(7);
  testutil::TempDir signon_;
  types::Account admin_, alice_, bob_;
};

// The group changes at 5000 and at 100000 queries per hour, and both bounds belong to the higher
// group: 4999 is low, 5000 normal, 99999 normal, 100000 high. Zero is the exception and counts as
// high, in line with MariaDB, where a limit of 0 means unlimited. A negative number falls to low.
TEST(ResourceGroupForLimits, Boundaries) {
  const struct {
    int64_t QPH;
    std::string Group;
  } cases[] = {{0, "rg_high"},      {100000, "rg_high"}, {1000000, "rg_high"}, {99999, "rg_normal"},
               {5000, "rg_normal"}, {4999, "rg_low"},    {1, "rg_low"},        {-1, "rg_low"}};
  for (const auto& c : cases) EXPECT_EQ(ResourceGroupForLimits(c.QPH), c.Group) << c.QPH;
}

// Follows the package's limits from the account to the answer and on into the job's payload, which
// is what the host will be asked to apply.
TEST_F(DatabasesTest, PrimaryUserQueuesItsJobWithThePackagesLimits) {
  types::Limits limits;
  // A package value of 0 is not passed on as it is: both the answer and the job below carry 10
  // connections instead.
  limits.MaxDBConnections = 0;
  // One below the bound of 5000, so the job must carry rg_low, while the number itself goes
  // through unchanged.
  limits.MaxDBQueriesPerHour = 4999;
  UsePackage(alice_, limits);
  const std::string path = "/api/accounts/" + std::to_string(alice_.ID) + "/dbuser";
  auto w = Do("POST", path, SessionFor(alice_.ID));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto resp = base::json::Unmarshal<CreateDBUserResponse>(w.Body()).value();
  EXPECT_EQ(resp.User.Username, "u" + std::to_string(alice_.UID));
  EXPECT_EQ(resp.User.State, "provisioning");
  EXPECT_EQ(resp.User.MaxConn, 10);
  // 32 hex digits stand for 16 bytes. The decoding check below makes sure that the string is hex
  // and not just of the right length.
  EXPECT_EQ(resp.Password.size(), 32U);
  EXPECT_TRUE(base::HexDecode(resp.Password).has_value());

  const auto job = jobs().GetJob(ctx_, resp.JobID).value();
  EXPECT_EQ(job.Kind, jobs::kKindDBUserCreate);
  EXPECT_EQ(job.AccountID, alice_.ID);
  // The password is made when the request is answered, but the login is made later by the job. The
  // payload must therefore carry the same password that the caller was shown, or the caller would
  // hold one that does not work.
  const auto payload = base::json::Unmarshal<jobs::DBUserCreate::Payload>(job.Payload).value();
  EXPECT_EQ(payload.Req, (rpc::CreateDBUserReq{.UID = alice_.UID,
                                               .Password = resp.Password,
                                               .MaxUserConnections = 10,
                                               .MaxQueriesPerHour = 4999,
                                               .ResourceGroup = "rg_low"}));
  EXPECT_FALSE(dbs().GetMariaDBUserPasswordEnc(ctx_, resp.User.ID).value().empty())
      << "the primary user's password is kept sealed for sign-on";

  // The first user is still provisioning, yet a second request is refused: the row alone is
  // enough, whether or not its job has run.
  w = Do("POST", path, SessionFor(alice_.ID));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "user_exists");
}

// The limit goes by rows and not by working databases, and both ways of making a database must
// respect it.
TEST_F(DatabasesTest, DatabaseLimitCountsEveryRowAndHoldsForTheWizard) {
  types::Limits limits;
  limits.MaxDatabases = 3;
  UsePackage(alice_, limits);
  // The rows go in directly, so the package is full before any route is called and the agent's
  // request list stays empty for the last check.
  Database(alice_, "one");
  Database(alice_, "two");
  const auto third = Database(alice_, "three");
  // A failed database still takes up a place: two others and this one make the 3/3 in the message
  // below. Were failed rows left out, the fourth database would be accepted.
  ASSERT_TRUE(dbs().SetMariaDBDatabaseState(ctx_, third.ID, "failed"));
  const std::string token = SessionFor(alice_.ID);

  auto w = Do("POST", "/api/databases", token,
              R"({"account_id":)" + std::to_string(alice_.ID) + R"(,"short_name":"four"})");
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded");
  EXPECT_EQ(ErrorOf(w).Message, "database limit reached (3/3)");

  // The wizard has to check the limit at its start. A refusal after its host steps would mean
  // undoing users it had already made.
  w = Do("POST", "/api/dbwizard", token, Wizard(alice_, "app", "four"));
  EXPECT_EQ(w.Code(), 403) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded");
  EXPECT_TRUE(agent_->Requests().empty()) << "refused before any host step";
}

TEST_F(DatabasesTest, CreateDatabaseQueuesAndDuplicateQueuesNothing) {
  const std::string token = SessionFor(alice_.ID);
  const std::string body = R"({"account_id":)" + std::to_string(alice_.ID) + R"(,"short_name":"blog"})";
  auto w = Do("POST", "/api/databases", token, body);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto resp = base::json::Unmarshal<CreateDatabaseResponse>(w.Body()).value();
  EXPECT_EQ(resp.Database.Name, "u" + std::to_string(alice_.UID) + "_blog");
  const auto job = jobs().GetJob(ctx_, resp.JobID).value();
  // The order key comes from the full name, prefix included, so two accounts that both have a
  // "blog" get different keys.
  EXPECT_EQ(job.OrderKey, jobs::MariaDBOrderKey(resp.Database.Name));

  // The package still has room as far as the answer tells: it is the name, already stored, that
  // makes this fail, and it answers as an internal error rather than a conflict.
  w = Do("POST", "/api/databases", token, body);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "internal");
  // One job for two requests: the failed one left no job behind that would act on the first one's
  // database.
  EXPECT_EQ(jobs().ListJobs(ctx_, {}, alice_.ID, 10).value().size(), 1U);

  // Deleting marks the row and queues the work. The row is still there afterwards, because the
  // database is gone from the host only once the job has run.
  w = Do("DELETE", "/api/databases/" + std::to_string(resp.Database.ID), token);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_EQ(dbs().GetMariaDBDatabase(ctx_, resp.Database.ID).value().State, "deleting");
}

// One account never reaches another's databases or users, by id or by name.
TEST_F(DatabasesTest, AnotherAccountsDatabasesAndUsersAreOutOfReach) {
  // Both accounts get a user "app" and a database "shop". The full names differ by UID alone, so a
  // lookup that went by the short name would find the wrong account's row.
  const auto db = Database(alice_, "shop");
  const auto user = NamedUser(alice_, "app");
  const auto bobs_user = NamedUser(bob_, "app");
  const auto bobs_db = Database(bob_, "shop");
  const std::string bob = SessionFor(bob_.ID), alice = SessionFor(alice_.ID);
  const std::string a = std::to_string(alice_.ID), d = std::to_string(db.ID), u = std::to_string(user.ID);
  // Bob's requests, with three kinds of answer. A database or user that he names by its ID is "not
  // found", so the answer does not tell him that it exists. An account that is not his is mostly
  // "forbidden", though reading its primary user answers 404. Routes for administrators say
  // "insufficient role", even where the path names an account.
  const struct {
    std::string Method, Path, Body;
    int Status;
    std::string Code, Message;
  } cases[] = {
      {"GET", "/api/databases/" + d, "", 404, "not_found", "database not found"},
      {"DELETE", "/api/databases/" + d, "", 404, "not_found", "database not found"},
      {"GET", "/api/databases/" + d + "/grants", "", 404, "not_found", "database not found"},
      {"POST", "/api/databases/" + d + "/grants", R"({"db_user_id":)" + std::to_string(bobs_user.ID) + "}",
       404, "not_found", "database not found"},
      {"DELETE", "/api/databases/" + d + "/grants/" + u, "", 404, "not_found", "database not found"},
      {"GET", "/api/databases?account_id=" + a, "", 403, "forbidden",
       "you do not have access to this resource"},
      {"POST", "/api/databases", R"({"account_id":)" + a + R"(,"short_name":"x"})", 403, "forbidden",
       "you do not have access to this resource"},
      {"GET", "/api/accounts/" + a + "/dbuser", "", 404, "not_found",
       "mariadb user not found for this account"},
      {"POST", "/api/accounts/" + a + "/dbuser", "", 403, "forbidden",
       "you do not have access to this resource"},
      {"PATCH", "/api/accounts/" + a + "/dbuser/password", "{}", 403, "forbidden",
       "you do not have access to this resource"},
      {"GET", "/api/dbusers?account_id=" + a, "", 403, "forbidden",
       "you do not have access to this resource"},
      {"GET", "/api/dbusers/" + u, "", 404, "not_found", "db user not found"},
      {"PATCH", "/api/dbusers/" + u + "/password", R"({"password":"x"})", 404, "not_found",
       "db user not found"},
      {"DELETE", "/api/dbusers/" + u, "", 404, "not_found", "db user not found"},
      {"POST", "/api/dbusers/" + u + "/phpmyadmin-signon", "", 404, "not_found", "db user not found"},
      {"POST", "/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":"x","password":"p"})", 403, "forbidden",
       "you do not have access to this resource"},
      {"POST", "/api/dbwizard", Wizard(alice_, "x", "y"), 403, "forbidden",
       "you do not have access to this resource"},
      {"POST", "/api/accounts/" + a + "/mongodb", "", 403, "forbidden",
       "you do not have access to this resource"},
      {"DELETE", "/api/accounts/" + a + "/mongodb", "", 403, "forbidden",
       "you do not have access to this resource"},
      {"POST", "/api/mariadb/install", "", 403, "forbidden", "insufficient role"},
      {"POST", "/api/phpmyadmin/install", "", 403, "forbidden", "insufficient role"},
      {"POST", "/api/mongodb/install", "", 403, "forbidden", "insufficient role"},
      {"GET", "/api/dbwatcher/config/" + a, "", 403, "forbidden", "insufficient role"},
      {"PATCH", "/api/dbwatcher/config/" + a, "{}", 403, "forbidden", "insufficient role"},
      {"GET", "/api/dbwatcher/kills", "", 403, "forbidden", "insufficient role"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run shows each route that answers
  // wrongly; the method and path in the message tell which.
  for (const auto& c : cases) {
    auto w = Do(c.Method, c.Path, bob, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Method << " " << c.Path << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Method << " " << c.Path;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Method << " " << c.Path;
  }
  // The rows above were put in the store directly, so a request in the list could come only from
  // one of bob's refused calls.
  EXPECT_TRUE(agent_->Requests().empty()) << "no refused request reached the host";
  // The body is compared as text: the marshalled list and the newline that ends the answer. It
  // must hold bob's "shop" and nothing of alice's database of the same short name.
  EXPECT_EQ(Do("GET", "/api/databases", bob).Body(),
            base::json::Marshal(std::vector<store::MariaDBDatabase>{bobs_db}).value() + "\n")
      << "a listing without account_id holds the caller's own databases only";

  // Alice may not put bob's user on her database, nor take it off.
  auto w = Do("POST", "/api/databases/" + d + "/grants", alice,
              R"({"db_user_id":)" + std::to_string(bobs_user.ID) + "}");
  // Here the database is alice's own and the user is not, so the ownership check on the database
  // passes and the one on the user has to refuse. Granting answers 400, while taking the grant
  // away treats bob's user as not found.
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "cross_account");
  w = Do("DELETE", "/api/databases/" + d + "/grants/" + std::to_string(bobs_user.ID), alice);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "db user not found");
  EXPECT_TRUE(agent_->Requests().empty());
}

// Administrators may look at tenants' databases, but what counts against a tenant's package is
// made by the tenant. The primary user is the exception that an administrator may create.
TEST_F(DatabasesTest, AdministratorsReadAllButCreateNoTenantResources) {
  const auto db = Database(alice_, "shop");
  const std::string admin = SessionFor(admin_.ID);
  const std::string a = std::to_string(alice_.ID);
  // The test makes no database user, so the ID 1 in the last body names none. The 403 there shows
  // that the caller's role is looked at before the user is.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/databases", R"({"account_id":)" + a + R"(,"short_name":"x"})"},
           {"/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":"x","password":"p"})"},
           {"/api/dbwizard", Wizard(alice_, "x", "y")},
           {"/api/databases/" + std::to_string(db.ID) + "/grants", R"({"db_user_id":1})"}}) {
    auto w = Do("POST", path, admin, body);
    EXPECT_EQ(w.Code(), 403) << path;
    EXPECT_EQ(ErrorOf(w).Code, "admin_cannot_create_tenant_resource") << path;
  }
  EXPECT_EQ(Do("GET", "/api/databases/" + std::to_string(db.ID), admin).Code(), 200);
  // The same administrator who was refused above gets a 202 here.
  EXPECT_EQ(Do("POST", "/api/accounts/" + a + "/dbuser", admin).Code(), 202);
  EXPECT_EQ(Do("GET", "/api/databases", admin).Code(), 200);
}

// A suspended account's database logins are locked on the host: its users read so, in the
// list and one by one, until the suspension is lifted; one still being made says that.
TEST_F(DatabasesTest, ASuspendedAccountsUsersReadSuspended) {
  // Two users in different states, since suspension must change how an active one reads and leave
  // one that is still being made as it is.
  const auto shop = NamedUser(alice_, "shop");
  const auto blog = NamedUser(alice_, "blog");
  ASSERT_TRUE(dbs().SetMariaDBUserState(ctx_, shop.ID, "active"));
  ASSERT_TRUE(dbs().SetMariaDBUserState(ctx_, blog.ID, "provisioning"));
  const std::string admin = SessionFor(admin_.ID);
  // Gives the states as both routes report them. The list is sorted so that its order does not
  // matter, and the single user is added after the sort, so "one ..." stays last: "blog
  // provisioning", "shop active", "one active".
  const auto states = [&] {
    auto w = Do("GET", "/api/dbusers?account_id=" + std::to_string(alice_.ID), admin);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string> out;
    const auto users = base::json::Unmarshal<std::vector<store::MariaDBUser>>(w.Body()).value();
    for (const auto& u : users) out.push_back(u.Suffix + " " + u.State);
    std::ranges::sort(out);
    auto one = Do("GET", "/api/dbusers/" + std::to_string(shop.ID), admin);
    out.push_back("one " + base::json::Unmarshal<store::MariaDBUser>(one.Body()).value().State);
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"blog provisioning", "shop active", "one active"}));
  // Only the account is changed, through the store and not the suspend route. The users' rows are
  // not touched, so "suspended" must be worked out when they are read.
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, alice_.ID, true, store::kSuspendedForMalware));
  EXPECT_EQ(states(), (std::vector<std::string>{"blog provisioning", "shop suspended", "one suspended"}));
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, alice_.ID, false));
  EXPECT_EQ(states(), (std::vector<std::string>{"blog provisioning", "shop active", "one active"}));
  EXPECT_EQ(dbs().GetMariaDBUserByID(ctx_, shop.ID).value().State, "active") << "the row itself is kept";
}

// The codes and messages of malformed requests, sent by an account that may use these routes, so
// that the input and not the access check is what refuses them.
TEST_F(DatabasesTest, BadInputAnswersItsCode) {
  const std::string token = SessionFor(alice_.ID);
  const std::string a = std::to_string(alice_.ID);
  // The longest suffix allowed. The table adds one more letter to it and expects a refusal at 49;
  // the request after the loop sends it as it is and expects success.
  const std::string longest(48, 'a');
  // An empty Message means that the text is not checked for that row. The last row names a
  // database that the test never made and still gets 400, so the IDs in the path are parsed before
  // the database is looked up.
  const struct {
    std::string Method, Path, Body;
    int Status;
    std::string Code, Message;
  } cases[] = {
      {"GET", "/api/databases/x", "", 400, "bad_request", "id must be an integer"},
      {"GET", "/api/databases?account_id=x", "", 400, "bad_request", "account_id must be an integer"},
      {"GET", "/api/dbusers", "", 400, "bad_request", "account_id is required"},
      {"PATCH", "/api/accounts/" + a + "/dbuser/password", "", 400, "bad_request", "invalid json body"},
      {"POST", "/api/databases", R"({"account_id":)" + a + "}", 400, "bad_request", "short_name is required"},
      {"POST", "/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":")" + longest + R"(a","password":"p"})",
       400, "bad_suffix",
       "suffix must start with a lowercase letter and contain only lowercase letters, digits, underscores "
       "(max 48 "
       "chars)"},
      {"POST", "/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":"1a","password":"p"})", 400,
       "bad_suffix", ""},
      {"POST", "/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":"a-b","password":"p"})", 400,
       "bad_suffix", ""},
      {"POST", "/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":"Ab","password":"p"})", 400,
       "bad_suffix", ""},
      {"POST", "/api/dbusers", R"({"account_id":)" + a + R"(,"suffix":"ab"})", 400, "bad_password",
       "password is required"},
      {"POST", "/api/dbwizard", Wizard(alice_, "A", "db"), 400, "bad_user_suffix", "invalid user suffix"},
      {"POST", "/api/dbwizard", Wizard(alice_, "app", ""), 400, "bad_db_suffix", "database name is required"},
      {"POST", "/api/dbwizard", Wizard(alice_, "app", "9db"), 400, "bad_db_suffix",
       R"(database name "9db" must match ^[a-z][a-z0-9_]{0,47}$)"},
      {"DELETE", "/api/databases/1/grants/x", "", 400, "bad_request", "userId must be an integer"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.Method, c.Path, token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Method << " " << c.Path << " " << c.Body << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Body;
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Body;
    }
  }
  // The other side of the bound: one letter more was refused above, so the two requests together
  // pin the limit at exactly 48.
  auto w = Do("POST", "/api/dbusers", token,
              R"({"account_id":)" + a + R"(,"suffix":")" + longest + R"(","password":"p"})");
  EXPECT_EQ(w.Code(), 201) << "a suffix of 48 characters is taken: " << w.Body();
}

// When registering a user fails, cleaning up by name would remove a login that belongs to the row
// already there.
TEST_F(DatabasesTest, NamedUserWhoseNameIsRegisteredIsNeverDropped) {
  const auto existing = NamedUser(alice_, "app");
  auto w = Do("POST", "/api/dbusers", SessionFor(alice_.ID),
              R"({"account_id":)" + std::to_string(alice_.ID) + R"(,"suffix":"app","password":"new"})");
  // The agent is scripted to succeed, so the failure comes from the name that the store already
  // holds.
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "internal");
  // The name is shared with the existing user, so a drop meant to undo this request would take
  // away that user's login.
  EXPECT_TRUE(agent_->Requests("DropDBUserNamed").empty());
  EXPECT_TRUE(dbs().GetMariaDBUserByID(ctx_, existing.ID).has_value());
}

// The wizard works in steps and, when one fails, takes back the earlier ones in reverse. Three
// runs cover a failure at the last step, a name the panel holds, and a database that was on the
// host before.
TEST_F(DatabasesTest, WizardUndoesItsHostStepsInReverse) {
  const std::string token = SessionFor(alice_.ID);
  const std::string uid = std::to_string(alice_.UID);
  // The grant is the last host step, so failing it leaves the most to undo. This reply stays in
  // force for the rest of the test; the later runs stop before they reach it.
  agent_->Fail("GrantDBPrivileges", "handler_error", R"(grant_db_privileges: unknown privilege "FLY")");
  auto w = Do("POST", "/api/dbwizard", token, Wizard(alice_, "app", "shop", "select, fly"));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "grant_failed");
  EXPECT_EQ(ErrorOf(w).Message,
            "The privileges of u" + uid + "_app on u" + uid + "_shop could not be granted on this server.")
      << "the host's own text stays in the log";
  // Alice has no primary user: the wizard made it first, and takes it back last.
  EXPECT_EQ(MethodsCalled(),
            (std::vector<std::string>{"CreateDBUser", "SetDBUserPassword", "CreateDBUserNamed",
                                      "SetDBUserNamedPassword", "ListUserDatabases", "CreateDatabase",
                                      "GrantDBPrivileges", "DropDatabase", "DropDBUserNamed", "DropDBUser"}));
  // The drop is asked for with the UID and the short name "shop", whereas the named user below
  // goes by its full name.
  EXPECT_EQ(agent_->LastParams<rpc::DropDatabaseReq>("DropDatabase").value(),
            (rpc::DropDatabaseReq{.UID = alice_.UID, .Name = "shop"}));
  EXPECT_EQ(agent_->LastParams<rpc::DropDBUserNamedReq>("DropDBUserNamed").value().Username,
            "u" + uid + "_app");
  EXPECT_EQ(agent_->LastParams<rpc::DropDBUserReq>("DropDBUser").value().UID, alice_.UID);
  // The rows must go as well as the host parts. A row left here would make a retry with the same
  // names fail as taken.
  EXPECT_TRUE(dbs().ListMariaDBUsers(ctx_, alice_.ID).value().empty());
  EXPECT_TRUE(dbs().ListMariaDBDatabases(ctx_, alice_.ID).value().empty());

  // A database whose name the store holds is somebody's: the wizard refuses it before the host.
  Database(alice_, "kept");
  // Noted before the request, so that the comparison after it shows whether the refused wizard
  // called the host at all.
  size_t before = agent_->Requests().size();
  w = Do("POST", "/api/dbwizard", token, Wizard(alice_, "other", "kept"));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "database_taken");
  EXPECT_EQ(agent_->Requests().size(), before);

  // A database the host has already (the panel lists none of that name) keeps its data.
  agent_->Reply("ListUserDatabases", rpc::ListUserDatabasesResp{.Databases = {"u" + uid + "_found"}});
  agent_->Fail("CreateDatabase", "handler_error", "create_database: Error 1133: Can't find any matching row");
  before = agent_->Requests().size();
  w = Do("POST", "/api/dbwizard", token, Wizard(alice_, "other", "found"));
  EXPECT_EQ(ErrorOf(w).Code, "create_db_failed");
  EXPECT_EQ(ErrorOf(w).Message, "The database u" + uid + "_found could not be created on this server.");
  // The recorded calls go back to the start of the test, so only those from this request on are
  // compared. Against the first run, DropDatabase is missing from the undo: the name was in the
  // host's list before CreateDatabase, so dropping it would destroy data that the wizard did not
  // make. The two users are dropped as before.
  const auto calls = MethodsCalled();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<std::string>{"CreateDBUser", "SetDBUserPassword", "CreateDBUserNamed",
                                      "SetDBUserNamedPassword", "ListUserDatabases", "CreateDatabase",
                                      "DropDBUserNamed", "DropDBUser"}));
}

// Every database is granted to the account's primary user as well: the wizard makes it when
// the account has none, registers it beside the new user, and uses the one that is there.
TEST_F(DatabasesTest, WizardMakesThePrimaryUserWhereTheAccountHasNone) {
  const std::string token = SessionFor(alice_.ID);
  auto w = Do("POST", "/api/dbwizard", token, Wizard(alice_, "app", "shop"));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto resp = base::json::Unmarshal<DBWizardResponse>(w.Body()).value();
  ASSERT_TRUE(resp.PrimaryUser.has_value());
  EXPECT_EQ(resp.PrimaryUser->Username, "u" + std::to_string(alice_.UID));
  EXPECT_EQ(resp.PrimaryUser->State, "active");
  // What the host was asked to create: the account's UID and a password of 32 characters that the
  // caller did not choose, unlike the one in the wizard's body.
  const auto made = agent_->LastParams<rpc::CreateDBUserReq>("CreateDBUser").value();
  EXPECT_EQ(made.UID, alice_.UID);
  EXPECT_EQ(made.Password.size(), 32U);
  EXPECT_EQ(agent_->LastParams<rpc::SetDBUserPasswordReq>("SetDBUserPassword").value().Password,
            made.Password)
      << "the password in force is the one kept for sign-on";
  EXPECT_FALSE(dbs().GetMariaDBUserPasswordEnc(ctx_, resp.PrimaryUser->ID).value_or("").empty());
  // The new primary user and "app", both registered, so the panel lists each login that the wizard
  // made.
  EXPECT_EQ(dbs().ListMariaDBUsers(ctx_, alice_.ID).value().size(), 2U);

  // The second run finds the primary user and makes no other.
  const size_t made_before = agent_->Requests("CreateDBUser").size();
  // New suffixes, since "app" and "shop" are taken by the first run and would be refused with a
  // conflict.
  w = Do("POST", "/api/dbwizard", token, Wizard(alice_, "app2", "blog"));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  // The field tells the caller about a primary user made by this very request, so it stays empty
  // when one was there already.
  EXPECT_FALSE(base::json::Unmarshal<DBWizardResponse>(w.Body())->PrimaryUser.has_value());
  EXPECT_EQ(agent_->Requests("CreateDBUser").size(), made_before);

  // A primary user still being set up is waited for, not made twice.
  const int64_t pending =
      dbs()
          .CreateMariaDBUserSuffixed(ctx_, {.AccountID = bob_.ID, .Username = "u" + std::to_string(bob_.UID)})
          .value();
  // The row was just created and has no suffix, which marks it as the primary user. Going on here
  // could set a second password for a login that another request is still making.
  w = Do("POST", "/api/dbwizard", SessionFor(bob_.ID), Wizard(bob_, "app", "shop"));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "primary_user_pending");
  // One whose creation failed for good is made on the host now and becomes active.
  ASSERT_TRUE(dbs().SetMariaDBUserState(ctx_, pending, "failed"));
  // The same row is taken up again: its ID is the one created above, and it is this row that turns
  // active, so the account does not end up with two primary users.
  w = Do("POST", "/api/dbwizard", SessionFor(bob_.ID), Wizard(bob_, "app", "shop"));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(dbs().GetMariaDBUserByID(ctx_, pending)->State, "active");
}

// Each failing step answers a sentence that names what failed, never the host's text, and
// leaves neither a row nor a host part behind.
TEST_F(DatabasesTest, WizardFailuresAreSentencesAndLeaveNothing) {
  const std::string uid = std::to_string(alice_.UID);
  // Undone lists the drops expected after a failure at Method. It includes the drop for the
  // failing step itself, since a step that reports an error may have done part of its work: a
  // failed CreateDBUser is followed by DropDBUser.
  const struct {
    std::string Method;
    std::string Code;
    std::string Message;
    std::vector<std::string> Undone;
  } cases[] = {
      {"CreateDBUser",
       "create_primary_failed",
       "The account's own database user could not be created on this server.",
       {"DropDBUser"}},
      {"CreateDBUserNamed",
       "create_user_failed",
       "The database user u" + uid + "_app could not be created on this server.",
       {"DropDBUserNamed", "DropDBUser"}},
      {"CreateDatabase",
       "create_db_failed",
       "The database u" + uid + "_shop could not be created on this server.",
       {"DropDatabase", "DropDBUserNamed", "DropDBUser"}},
  };
  for (const auto& c : cases) {
    // The scripted text looks like a real server error. Comparing the whole message below shows
    // that none of it reaches the caller.
    agent_->Fail(c.Method, "handler_error", c.Method + ": Error 1133 (28000): Can't find any matching row");
    const size_t before = agent_->Requests().size();
    auto w = Do("POST", "/api/dbwizard", SessionFor(alice_.ID), Wizard(alice_, "app", "shop"));
    EXPECT_EQ(w.Code(), 500) << c.Method;
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Method;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Method;
    std::vector<std::string> undone;
    const auto calls = MethodsCalled();
    // Starts at this case's first request, because the list still holds the drops of the cases
    // before. Keeping just the names that begin with "Drop" leaves the undo in its order and skips
    // the steps going forward.
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].starts_with("Drop")) undone.push_back(calls[i]);
    }
    EXPECT_EQ(undone, c.Undone) << c.Method;
    // Checked for each case, and needed by the next one too: it asks for "app" and "shop" again,
    // which a leftover row would turn into a conflict.
    EXPECT_TRUE(dbs().ListMariaDBUsers(ctx_, alice_.ID).value().empty()) << c.Method;
    EXPECT_TRUE(dbs().ListMariaDBDatabases(ctx_, alice_.ID).value().empty()) << c.Method;
    // Success is restored before the next case; otherwise a CreateDBUser that still failed would
    // stop the wizard before it reached CreateDBUserNamed. The branches are there because each
    // method has a reply type of its own.
    if (c.Method == "CreateDBUser") {
      agent_->Reply(c.Method, rpc::CreateDBUserResp{});
    } else if (c.Method == "CreateDBUserNamed") {
      agent_->Reply(c.Method, rpc::CreateDBUserNamedResp{});
    } else {
      agent_->Reply(c.Method, rpc::CreateDatabaseResp{});
    }
  }
  // A user name the panel holds is refused before the host is asked.
  NamedUser(alice_, "app");
  // Only the user's name is taken here and the database "shop" is free, so the refusal must come
  // from the user check.
  const size_t before = agent_->Requests().size();
  auto w = Do("POST", "/api/dbwizard", SessionFor(alice_.ID), Wizard(alice_, "app", "shop"));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "user_taken");
  EXPECT_EQ(agent_->Requests().size(), before);
}

// A whole run that succeeds. The wizard has done its host steps by the time it answers 201, so the
// rows are active at once and no job is waited for.
TEST_F(DatabasesTest, WizardRecordsUserDatabaseAndGrant) {
  auto w =
      Do("POST", "/api/dbwizard", SessionFor(alice_.ID), Wizard(alice_, "app", "shop", "select, insert"));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto resp = base::json::Unmarshal<DBWizardResponse>(w.Body()).value();
  EXPECT_EQ(resp.User.State, "active");
  EXPECT_EQ(resp.Database.State, "active");
  ASSERT_TRUE(resp.Grant.has_value());
  EXPECT_EQ(resp.Grant->Privileges, "select, insert") << "the text as sent";
  // The grant names the user and the database in full, with the account's prefix, and passes on
  // the privileges as they were sent.
  EXPECT_EQ(
      agent_->LastParams<rpc::GrantDBPrivilegesReq>("GrantDBPrivileges").value(),
      (rpc::GrantDBPrivilegesReq{
          .Username = resp.User.Username, .DBName = resp.Database.Name, .Privileges = "select, insert"}));
}

// Walks one sign-on through its failures by changing one dependency or the stored credential at a
// time. What an earlier step left broken shows which check comes first.
TEST_F(DatabasesTest, SignonCodes) {
  const std::string token = SessionFor(alice_.ID);
  const auto user = NamedUser(alice_, "app");
  const std::string path = "/api/dbusers/" + std::to_string(user.ID) + "/phpmyadmin-signon";

  // The user was put in the store without a password, so there is nothing to sign on with.
  auto w = Do("POST", path, token);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "no_password");
  EXPECT_EQ(ErrorOf(w).Message,
            "no stored credential \u2014 set this DB user's password first to enable single sign-on");

  // Setting the password through the route is what stores it sealed under the fixture's key. The
  // quote and the backslash check that it survives sealing and encoding: the doubled backslash in
  // the JSON body is a single one in the password.
  ASSERT_EQ(
      Do("PATCH", "/api/dbusers/" + std::to_string(user.ID) + "/password", token, R"({"password":"pa'ss\\"})")
          .Code(),
      200);
  w = Do("POST", path, token);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto url = base::json::Unmarshal<SignonResponse>(w.Body()).value().URL;
  ASSERT_TRUE(url.starts_with("/phpmyadmin-sso?t=")) << url;
  // The token in the URL is also the file's name in the sign-on directory, which is how the file
  // is found below.
  const std::string tok = url.substr(std::string("/phpmyadmin-sso?t=").size());
  EXPECT_TRUE(pmatoken::IsToken(tok)) << tok;
  const auto content = base::ReadFile(signon_.path() + "/" + tok).value();
  EXPECT_EQ(content, pmatoken::Encode(user.Username, "pa'ss\\"));
  // Mode 0640: the owner writes the file and the group reads it. Others get nothing, because the
  // file holds the password.
  EXPECT_EQ(std::filesystem::status(signon_.path() + "/" + tok).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  // Sealed under another key: the credential cannot be opened.
  const backupkey::Material other = KeyOf(9);
  deps_->BackupKey = &other;
  // The handler was built with the earlier dependencies. Clearing it makes the next request use
  // the changed ones, and the same is done after each change below.
  handler_ = nullptr;
  w = Do("POST", path, token);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "decrypt");

  deps_->BackupKey = &key_;
  // With the right key back, the credential opens again, and it is the write into a directory that
  // does not exist that fails.
  deps_->PMASignonDir = signon_.Join("missing");
  handler_ = nullptr;
  w = Do("POST", path, token);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(ErrorOf(w).Code, "signon_write");

  // The sign-on directory is still the missing one, yet the answer is no_key: the key is checked
  // before anything is written.
  deps_->BackupKey = nullptr;
  handler_ = nullptr;
  w = Do("POST", path, token);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(ErrorOf(w).Code, "no_key");
  EXPECT_EQ(Do("POST", "/api/dbusers/99999/phpmyadmin-signon", token).Code(), 404)
      << "a missing user answers before the missing key";

  // Text that is not base64 fails a step earlier than a wrong key does, so it answers "decode"
  // where the sealed text under the other key answered "decrypt".
  ASSERT_TRUE(dbs().SetMariaDBUserPasswordEnc(ctx_, user.ID, "not base64!"));
  deps_->BackupKey = &key_;
  handler_ = nullptr;
  w = Do("POST", path, token);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "decode");
}

// The pages read phpMyAdmin's state from the host: the answer is the agent's, whoever asks,
// and a sign-on where the host has no token directory is refused in a sentence.
TEST_F(DatabasesTest, PhpMyAdminStateIsTheHostsAndASignOnWithoutItIsRefusedInWords) {
  const std::string token = SessionFor(alice_.ID);
  // Two states of the host with the exact body for each. Without phpMyAdmin the url key is left
  // out rather than sent empty, while the panel's host name is given in both.
  for (const auto& [status, body] : std::vector<std::pair<rpc::PhpMyAdminStatusResp, std::string>>{
           {{.Installed = false}, R"({"installed":false,"panel_hostname":"panel.example.test"})"},
           {{.Installed = true, .URL = "/phpmyadmin"},
            R"({"installed":true,"url":"/phpmyadmin","panel_hostname":"panel.example.test"})"}}) {
    agent_->Reply("PhpMyAdminStatus", status);
    // A tenant and an administrator must get the same text, unlike the install route, which
    // refuses tenants.
    for (const std::string& who : {token, SessionFor(admin_.ID)}) {
      auto w = Do("GET", "/api/phpmyadmin/status", who);
      ASSERT_EQ(w.Code(), 200) << w.Body();
      EXPECT_EQ(w.Body(), body + "\n");
    }
  }

  const auto user = NamedUser(alice_, "app");
  // A stored password is needed first; without one the sign-on would answer no_password and never
  // get as far as the directory.
  ASSERT_EQ(Do("PATCH", "/api/dbusers/" + std::to_string(user.ID) + "/password", token,
               R"({"password":"pw-12345"})")
                .Code(),
            200);
  // It is the missing directory that decides: the agent's last scripted status says installed, and
  // the sign-on still answers that phpMyAdmin is not.
  deps_->PMASignonDir = signon_.Join("missing");
  handler_ = nullptr;
  auto w = Do("POST", "/api/dbusers/" + std::to_string(user.ID) + "/phpmyadmin-signon", token);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(ErrorOf(w).Code, "signon_write");
  EXPECT_EQ(ErrorOf(w).Message, "phpMyAdmin is not installed on this server");
}

// phpMyAdmin is served by the panel's own vhost alone. A panel without a host name of its own
// says so in its state, and refuses the sign-on before a password goes into a token file that
// no page could spend.
TEST_F(DatabasesTest, WithoutThePanelsHostNameTheSignOnIsRefusedAndNoTokenWritten) {
  const std::string token = SessionFor(alice_.ID);
  const auto user = NamedUser(alice_, "app");
  // With the password in place, the missing host name is the one thing left that can refuse the
  // sign-on.
  ASSERT_EQ(Do("PATCH", "/api/dbusers/" + std::to_string(user.ID) + "/password", token,
               R"({"password":"pw-12345"})")
                .Code(),
            200);
  agent_->Reply("PhpMyAdminStatus", rpc::PhpMyAdminStatusResp{.Installed = true, .URL = "/phpmyadmin"});
  // Changed after a request has been served, so the handler has to be cleared for the empty name
  // to take effect.
  deps_->PanelHostname = "";
  handler_ = nullptr;

  // An empty host name is left out of the answer, so a page can tell by the missing key that
  // sign-on is not to be had.
  EXPECT_EQ(Do("GET", "/api/phpmyadmin/status", token).Body(), R"({"installed":true,"url":"/phpmyadmin"})"
                                                               "\n");
  auto w = Do("POST", "/api/dbusers/" + std::to_string(user.ID) + "/phpmyadmin-signon", token);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "no_panel_hostname");
  // The directory exists and is writable in this test, so its being empty shows that the refusal
  // came before the write and not from a failed one.
  EXPECT_TRUE(std::filesystem::is_empty(signon_.path())) << "no token holds the password";
}

// Covers the watcher's per-account settings and the list of queries it has killed, both read as an
// administrator.
TEST_F(DatabasesTest, WatcherSettings) {
  const std::string admin = SessionFor(admin_.ID);
  const std::string path = "/api/dbwatcher/config/" + std::to_string(alice_.ID);
  // Nothing has been saved for alice yet, so these are the defaults: 300 seconds, enabled.
  EXPECT_EQ(Do("GET", path, admin).Body(), R"({"account_id":)" + std::to_string(alice_.ID) +
                                               R"(,"max_query_seconds":300,"enabled":true})"
                                               "\n");
  EXPECT_EQ(Do("GET", "/api/dbwatcher/config/424242", admin).Code(), 200) << "no account is checked";

  // A PATCH changes just the fields it carries. The first one sends enabled alone and keeps the
  // 300 seconds; the second sends the seconds alone and must keep enabled at false, which shows
  // that it builds on the saved settings and not on the defaults.
  auto w = Do("PATCH", path, admin, R"({"enabled":false})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto cfg = base::json::Unmarshal<store::WatcherConfig>(w.Body()).value();
  EXPECT_EQ(cfg.MaxQuerySeconds, 300);
  EXPECT_FALSE(cfg.Enabled);
  w = Do("PATCH", path, admin, R"({"max_query_seconds":30})");
  cfg = base::json::Unmarshal<store::WatcherConfig>(w.Body()).value();
  EXPECT_EQ(cfg.MaxQuerySeconds, 30);
  EXPECT_FALSE(cfg.Enabled) << "enabled is kept";

  w = Do("PATCH", path, admin, "");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "invalid json body");
  // Reading the settings of an unknown account gave 200 with no check, but saving them fails, even
  // with a body that changes nothing.
  w = Do("PATCH", "/api/dbwatcher/config/424242", admin, "{}");
  EXPECT_EQ(w.Code(), 500) << "an id that names no account";
  w = Do("GET", "/api/dbwatcher/config/x", admin);
  EXPECT_EQ(ErrorOf(w).Message, "accountId must be an integer");

  // The kills get the PIDs 0, 1 and 2 in the order they are logged, so the PID tells how old an
  // entry is.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        dbs().LogWatcherKill(ctx_, {.AccountID = alice_.ID, .PID = i, .Username = "u", .Query = "q"}));
  }
  // A limit that is zero, too large, not a number or empty is not an error: the list still comes,
  // with all three entries. An account_id that is not a number is refused, as the end of the test
  // shows.
  for (const std::string limit : {"0", "1001", "word", ""}) {
    auto kills = base::json::Unmarshal<std::vector<store::WatcherKillEntry>>(
                     Do("GET", "/api/dbwatcher/kills?limit=" + limit, admin).Body())
                     .value();
    EXPECT_EQ(kills.size(), 3U) << limit;
  }
  // Two of three entries: PIDs 2 and 1 are kept and the oldest, 0, is cut off, so the order is
  // applied before the limit.
  auto kills = base::json::Unmarshal<std::vector<store::WatcherKillEntry>>(
                   Do("GET", "/api/dbwatcher/kills?limit=2", admin).Body())
                   .value();
  ASSERT_EQ(kills.size(), 2U);
  EXPECT_EQ(kills[0].PID, 2) << "newest first";
  EXPECT_EQ(ErrorOf(Do("GET", "/api/dbwatcher/kills?account_id=x", admin)).Message,
            "account_id must be an integer");
}

// An account has at most one MongoDB database, which is why the path names the account and needs
// no database ID.
TEST_F(DatabasesTest, MongoDatabaseOncePerAccount) {
  const std::string token = SessionFor(alice_.ID);
  const std::string path = "/api/accounts/" + std::to_string(alice_.ID) + "/mongodb";
  auto w = Do("DELETE", path, token);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Message, "mongodb database not found for this account");

  w = Do("POST", path, token);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto resp = base::json::Unmarshal<CreateMongoDBResponse>(w.Body()).value();
  EXPECT_EQ(resp.Database.Username, "u" + std::to_string(alice_.UID));
  // User and database share the name made from the UID, without a suffix, as there is only one per
  // account.
  EXPECT_EQ(resp.Database.DBName, resp.Database.Username);
  EXPECT_EQ(resp.Password.size(), 32U);
  // Refused although the first one's job has not run: the row counts, as with the MariaDB primary
  // user.
  w = Do("POST", path, token);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "mongo_exists");

  w = Do("DELETE", path, token);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  // The row stays, marked as deleting, after the request has been answered.
  EXPECT_EQ(dbs().GetMongoDatabase(ctx_, alice_.ID).value().State, "deleting");
}

TEST_F(DatabasesTest, HostRoutesWithoutAgentAnswerNoAgent) {
  // Taken away before the first request, so the handler is built without an agent and needs no
  // clearing.
  deps_->Agent = nullptr;
  // The install routes refuse other roles with 403, so an administrator is needed to get as far as
  // the missing agent.
  const std::string admin = SessionFor(admin_.ID);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/phpmyadmin/status"},
                                                        {"POST", "/api/phpmyadmin/install"},
                                                        {"GET", "/api/mongodb/status"},
                                                        {"POST", "/api/mongodb/install"},
                                                        {"POST", "/api/mariadb/install"}}) {
    auto w = Do(method, path, admin);
    EXPECT_EQ(w.Code(), 503) << path;
    EXPECT_EQ(ErrorOf(w).Code, "no_agent") << path;
  }
}

// How an install's result is passed on: success with its flags, failure under a single code.
TEST_F(DatabasesTest, InstallsAnswerWhatTheAgentSaid) {
  const std::string admin = SessionFor(admin_.ID);
  // The agent returns a DSN, but this test sets no function to start the watcher, so the answer
  // must say that a restart is required.
  agent_->Reply("InstallMariaDB",
                rpc::InstallMariaDBResp{.AlreadyInstalled = false, .WatcherDSN = "u:p@unix(/s)/"});
  auto w = Do("POST", "/api/mariadb/install", admin);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"already_installed":false,"watcher_dsn_persisted":true,"restart_required":true})"
                      "\n")
      << "the DSN itself stays on the host; without a watcher to start, the next start watches";
  agent_->Fail("InstallMariaDB", "handler_error", "install_mariadb: apt failed");
  w = Do("POST", "/api/mariadb/install", admin);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "install_failed");

  agent_->Reply("InstallPhpMyAdmin", rpc::InstallPhpMyAdminResp{.URL = "https://localhost/phpmyadmin"});
  w = Do("POST", "/api/phpmyadmin/install", admin);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The name sent to the host is "localhost", not the panel host name that the fixture sets.
  EXPECT_EQ(agent_->LastParams<rpc::InstallPhpMyAdminReq>("InstallPhpMyAdmin").value().ServerHostname,
            "localhost");
}

// The install hands the new DSN to the slow-query watcher, which then runs without a restart;
// an install that made no DSN (the watcher's account failed) starts nothing.
TEST_F(DatabasesTest, InstallStartsTheWatcher) {
  std::vector<std::string> handed;
  bool running = false;
  // Stands in for the launcher and notes each DSN it is given. Its return value says whether the
  // watcher runs, and true is what turns restart_required to false below. It refers to the test's
  // locals, so it is valid only while the test's body runs.
  deps_->StartDBWatcher = [&](const std::string& dsn) {
    handed.push_back(dsn);
    running = true;
    return running;
  };
  const std::string admin = SessionFor(admin_.ID);
  // No DSN in the reply: nothing is stored, nothing is handed on, and no restart is asked for,
  // since a restart would have nothing to watch with either.
  agent_->Reply("InstallMariaDB", rpc::InstallMariaDBResp{.AlreadyInstalled = false});
  auto w = Do("POST", "/api/mariadb/install", admin);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"already_installed":false,"watcher_dsn_persisted":false,"restart_required":false})"
                      "\n");
  EXPECT_TRUE(handed.empty());

  agent_->Reply("InstallMariaDB",
                rpc::InstallMariaDBResp{.AlreadyInstalled = true, .WatcherDSN = "u:p@unix(/s)/"});
  // Asked twice on a host that has MariaDB already. What counts is that the reply has a DSN, not
  // that the install was new, so the launcher is called both times and must cope with being called
  // again.
  for (int i = 0; i < 2; ++i) {
    w = Do("POST", "/api/mariadb/install", admin);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(w.Body(), R"({"already_installed":true,"watcher_dsn_persisted":true,"restart_required":false})"
                        "\n");
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"u:p@unix(/s)/", "u:p@unix(/s)/"}))
      << "each install hands the DSN on; the launcher starts one watcher";
}

}  // namespace
}  // namespace vestrion::api::databases
