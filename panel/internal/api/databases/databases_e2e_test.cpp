// The database routes end to end: the panel's handlers and job worker, the agent's database
// group on a socket, and a private mariadbd. What an account makes is proven by logging in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/databases/databases.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::databases {
namespace {

using std::chrono::seconds;

// Eventually polls done until it holds or limit has passed.
bool Eventually(const std::function<bool()>& done, seconds limit = seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The one server of the test binary.
mariadbtest::Server* server = nullptr;
std::string skip;

class DatabasesE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    auto started = mariadbtest::Server::Start();
    if (!started) {
      skip = started.error().Message();
      return;
    }
    server = started->release();
  }
  static void TearDownTestSuite() {
    delete server;  // NOLINT(cppcoreguidelines-owning-memory): the suite's one server
    server = nullptr;
  }

  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << skip;
    APITest::SetUp();
    mariadb_ = std::make_unique<agent::mariadb::Manager>(runner_, systemd_,
                                                         agent::mariadb::Paths{.Socket = server->Socket()});
    pma_ = std::make_unique<agent::phpmyadmin::Manager>(
        runner_, systemd_, agent::phpmyadmin::Paths{.TokenDir = run_.Join("tokens")});
    mongo_ = std::make_unique<agent::mongodb::Manager>(runner_, systemd_);
    handlers_ = std::make_unique<agent::databases::Handlers>(agent::databases::Deps{
        .Logger = base::Logger::Discard(), .MariaDB = *mariadb_, .PhpMyAdmin = *pma_, .MongoDB = *mongo_});
    handlers_->Register(dispatcher_);
    std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background());
    const std::string socket = run_.Join("agent.sock");
    serving_ = std::jthread([this, socket] {
      (void)agent::Serve(
          stop_, dispatcher_,
          agent::ServerConfig{
              .SocketPath = socket, .AllowedUID = ::getuid(), .Logger = base::Logger::Discard()});
    });
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, seconds(10)));
    UseAgentAt(socket);
    worker_ = std::make_unique<jobs::Worker>(
        jobs(), jobs::PanelKinds({.Agent = *deps_->Agent, .Accounts = &accounts()}), base::Logger::Discard(),
        jobs::Config{.IdleInterval = std::chrono::hours(1)});
    deps_->Worker = worker_.get();
    worker_thread_ = std::jthread([this] { (void)worker_->Run(stop_); });
    admin_ = SessionFor(MakeAccount("dbadmin", types::kRoleAdmin).ID);
  }

  void TearDown() override {
    if (server == nullptr) return;
    // What the accounts made goes, so that the next test starts from a clean server.
    for (const int64_t id : made_)
      (void)handlers_->RemoveAccountData(base::Context(), static_cast<uint32_t>(id));
    cancel_();
    if (worker_thread_.joinable()) worker_thread_.join();
    if (serving_.joinable()) serving_.join();
    APITest::TearDown();
  }

  // Tenant is an active account with an account-bound uid of its own.
  types::Account Tenant(const std::string& name) {
    types::Account acc = MakeAccount(name);
    made_.push_back(acc.UID);
    return acc;
  }

  store::Job WaitJob(int64_t id) {
    store::Job job;
    EXPECT_TRUE(Eventually([&] {
      job = jobs().GetJob(ctx_, id).value_or(store::Job{});
      return job.State == store::kJobStateDone || job.State == store::kJobStateFailed;
    }));
    return job;
  }

  // Databases is what user sees on the server, its own schemas only.
  static std::vector<std::string> Databases(const std::string& user, const std::string& password) {
    mariadbtest::Client c(server->Socket(), user, password);
    if (!c.OK()) return {"login failed: " + c.error()};
    auto names = c.Column("SHOW DATABASES");
    std::erase(names, "information_schema");
    return names;
  }

  testutil::TempDir run_;
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  agent::systemd::Manager systemd_{runner_, systemctl_lock_};
  std::unique_ptr<agent::mariadb::Manager> mariadb_;
  std::unique_ptr<agent::phpmyadmin::Manager> pma_;
  std::unique_ptr<agent::mongodb::Manager> mongo_;
  std::unique_ptr<agent::databases::Handlers> handlers_;
  agent::Dispatcher dispatcher_{std::nullopt};
  base::Context stop_;
  base::CancelFunc cancel_;
  std::jthread serving_;
  std::unique_ptr<jobs::Worker> worker_;
  std::jthread worker_thread_;
  std::string admin_;
  std::vector<int64_t> made_;  // uids whose data the test leaves on the server
};

TEST_F(DatabasesE2ETest, PrimaryUserDatabaseAndWizardEachReachOnlyTheirOwn) {
  const types::Account alice = Tenant("dbalice"), bob = Tenant("dbbob");
  const std::string token = SessionFor(alice.ID);
  const std::string primary = base::Format("u%d", alice.UID);

  auto w = Do("POST", base::Format("/api/accounts/%d/dbuser", alice.ID), token);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto user = base::json::Unmarshal<CreateDBUserResponse>(w.Body()).value();
  ASSERT_EQ(WaitJob(user.JobID).State, store::kJobStateDone);
  EXPECT_EQ(repos_->Databases.GetMariaDBUserByID(ctx_, user.User.ID)->State, "active");
  const std::string stored = jobs().GetJob(ctx_, user.JobID)->Payload;
  EXPECT_EQ(stored.find(user.Password), std::string::npos) << "the ended job forgot the password: " << stored;

  w = Do("POST", "/api/databases", token, base::Format(R"({"account_id":%d,"short_name":"blog"})", alice.ID));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto blog = base::json::Unmarshal<CreateDatabaseResponse>(w.Body()).value();
  ASSERT_EQ(WaitJob(blog.JobID).State, store::kJobStateDone);
  EXPECT_EQ(Databases(primary, user.Password), std::vector<std::string>{primary + "_blog"});

  w = Do(
      "POST", "/api/dbwizard", token,
      base::Format(R"({"account_id":%d,"user_suffix":"app","password":"it's\\ \"app\"","db_suffix":"shop",)"
                   R"("privileges":"select, insert"})",
                   alice.ID));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(Databases(primary + "_app", R"(it's\ "app")"), std::vector<std::string>{primary + "_shop"})
      << "the new user sees only its database";
  auto both = Databases(primary, user.Password);
  std::ranges::sort(both);
  EXPECT_EQ(both, (std::vector<std::string>{primary + "_blog", primary + "_shop"}));

  // Bob's wizard: his user reaches nothing of alice's. His databases go to his primary user
  // too, which must exist first.
  w = Do("POST", base::Format("/api/accounts/%d/dbuser", bob.ID), SessionFor(bob.ID));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  ASSERT_EQ(WaitJob(base::json::Unmarshal<CreateDBUserResponse>(w.Body())->JobID).State,
            store::kJobStateDone);
  w = Do("POST", "/api/dbwizard", SessionFor(bob.ID),
         base::Format(R"({"account_id":%d,"user_suffix":"app","password":"bob-pass-1","db_suffix":"shop"})",
                      bob.ID));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  EXPECT_EQ(Databases(base::Format("u%d_app", bob.UID), "bob-pass-1"),
            std::vector<std::string>{base::Format("u%d_shop", bob.UID)});
  mariadbtest::Client bobs(server->Socket(), base::Format("u%d_app", bob.UID), "bob-pass-1");
  EXPECT_TRUE(bobs.Query("SELECT COUNT(*) FROM " + primary + "_shop.t").starts_with("error:"));

  // Deleting the database drops it on the host and its row with it.
  w = Do("DELETE", base::Format("/api/databases/%d", blog.Database.ID), token);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  ASSERT_EQ(WaitJob(base::json::Unmarshal<JobResponse>(w.Body())->JobID).State, store::kJobStateDone);
  EXPECT_EQ(Databases(primary, user.Password), std::vector<std::string>{primary + "_shop"});
  EXPECT_FALSE(repos_->Databases.GetMariaDBDatabase(ctx_, blog.Database.ID));
}

TEST_F(DatabasesE2ETest, SuspensionRefusesThePrimaryUsersLoginUntilUnsuspended) {
  const types::Account carol = Tenant("dbcarol");
  const std::string primary = base::Format("u%d", carol.UID);
  auto w = Do("POST", base::Format("/api/accounts/%d/dbuser", carol.ID), SessionFor(carol.ID));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto user = base::json::Unmarshal<CreateDBUserResponse>(w.Body()).value();
  ASSERT_EQ(WaitJob(user.JobID).State, store::kJobStateDone);
  ASSERT_TRUE(mariadbtest::Client(server->Socket(), primary, user.Password).OK());

  // The web group is not served here: the suspension is partial, but the logins are locked.
  w = Do("POST", base::Format("/api/accounts/%d/suspend", carol.ID), admin_);
  ASSERT_TRUE(w.Code() == 200 || w.Code() == 202) << w.Body();
  EXPECT_FALSE(mariadbtest::Client(server->Socket(), primary, user.Password).OK());

  w = Do("POST", base::Format("/api/accounts/%d/unsuspend", carol.ID), admin_);
  ASSERT_TRUE(w.Code() == 200 || w.Code() == 202) << w.Body();
  mariadbtest::Client back(server->Socket(), primary, user.Password);
  EXPECT_TRUE(back.OK()) << back.error();
}

// A customer who never made the account's primary user runs the wizard to its end: the
// primary user is made first, since every database is granted to it. A step the server
// refuses leaves no login and no database behind, and the retry succeeds.
TEST_F(DatabasesE2ETest, WizardEndsWholeForAnAccountWithoutAPrimaryUser) {
  const types::Account dora = Tenant("dbdora");
  const std::string token = SessionFor(dora.ID);
  const std::string prefix = base::Format("u%d", dora.UID);
  mariadbtest::Client root(server->Socket(), "root", "");
  ASSERT_TRUE(root.OK()) << root.error();
  const auto logins = [&] {
    return root.Column("SELECT User FROM mysql.user WHERE User = '" + prefix + "' OR User LIKE '" + prefix +
                       "\\_%' ORDER BY User");
  };
  const auto schemas = [&] {
    return root.Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" +
                       prefix + "\\_%'");
  };
  const auto wizard = [&](const std::string& privileges) {
    return Do(
        "POST", "/api/dbwizard", token,
        base::Format(R"({"account_id":%d,"user_suffix":"app","password":"dora-pass-1","db_suffix":"shop",)"
                     R"("privileges":"%s"})",
                     dora.ID, privileges));
  };

  // The grant is refused by the server: everything made before it goes again.
  auto w = wizard("select, fly");
  ASSERT_EQ(w.Code(), 500) << w.Body();
  EXPECT_EQ(apitest::ErrorOf(w).Code, "grant_failed");
  EXPECT_EQ(apitest::ErrorOf(w).Message.find("FLY"), std::string::npos)
      << "the server's text stays in the log";
  EXPECT_EQ(logins(), std::vector<std::string>{}) << "no login the panel does not list";
  EXPECT_EQ(schemas(), std::vector<std::string>{});
  EXPECT_TRUE(repos_->Databases.ListMariaDBUsers(ctx_, dora.ID)->empty());

  w = wizard("select, insert");
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto made = base::json::Unmarshal<DBWizardResponse>(w.Body()).value();
  ASSERT_TRUE(made.PrimaryUser.has_value());
  EXPECT_EQ(made.PrimaryUser->Username, prefix);
  EXPECT_EQ(logins(), (std::vector<std::string>{prefix, prefix + "_app"}));
  EXPECT_EQ(Databases(prefix + "_app", "dora-pass-1"), std::vector<std::string>{prefix + "_shop"});
  // The panel lists every login the server has for the account.
  std::vector<std::string> listed;
  const auto users = repos_->Databases.ListMariaDBUsers(ctx_, dora.ID);
  ASSERT_TRUE(users) << users.error().Message();
  for (const auto& u : *users) listed.push_back(u.Username);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, logins());
}

}  // namespace
}  // namespace vestrion::api::databases
