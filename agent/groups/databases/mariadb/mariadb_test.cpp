// The manager against a real private mariadbd, one per test binary; what it makes is proven
// by logging in as the users it made. Skipped where the server is not installed.
#include "agent/groups/databases/mariadb/mariadb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::mariadb {
namespace {

using mariadbtest::Client;

// The fixture shares one server across the suite, while each test gets its own temporary
// directory, fake runner and manager. Users and databases therefore outlive a test, and tests must
// use names that do not clash or clean up after themselves.
class MariaDBManagerTest : public ::testing::Test {
 protected:
  // Runs once before the first test. A missing server package fills skip_, any other failure to
  // start fills failure_, and SetUp turns these into a skip or a failed test.
  static void SetUpTestSuite() {
    auto server = mariadbtest::Server::Start();
    if (!server) {
      (server.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : failure_) = server.error().Message();
      return;
    }
    server_ = std::move(*server);
  }
  // Releases the server when the suite ends instead of leaving it to static destruction at exit.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // A fatal failure in SetUp keeps the test body from running, so no test touches an empty
    // server_.
    ASSERT_TRUE(server_) << failure_;
    manager_ = NewManager();
  }

  // The new manager has no connection yet. Its first statement opens one, which takes the server's
  // global settings of that moment, so tests that change sql_mode call this again afterwards.
  std::unique_ptr<Manager> NewManager() {
    return std::make_unique<Manager>(
        runner_, systemd_, Paths{.Socket = server_->Socket(), .WatcherDSN = dir_.Join("etc/watcher.dsn")});
  }

  // Each test uses uids of its own: the server is shared by the whole binary.
  static uint32_t NextUID() {
    static std::atomic<uint32_t> next{21000};
    // Gives the value after the addition: 21010 first, then 21020. The fixed uids 2001, 20000 and
    // 20011 used by some tests lie below this range.
    return next += 10;
  }
  static AccountNames NamesOf(uint32_t uid) {
    return {.User = "u" + std::to_string(uid), .Prefix = "u" + std::to_string(uid) + "_"};
  }

  // LogsIn reports whether user can log in with password ("" when it can, else why not).
  std::string Login(const std::string& user, const std::string& password) {
    Client c(server_->Socket(), user, password);
    return c.OK() ? "" : c.error();
  }
  // Runs sql through the server's own helper, outside the manager under test; "" means it
  // succeeded.
  std::string Admin(const std::string& sql) { return server_->Admin({sql}); }
  // Logs in anew for each query, so what it reads does not hang on the state of an earlier
  // session.
  std::string RootQuery(const std::string& sql) {
    Client root(server_->Socket(), "root", "");
    return root.Query(sql);
  }

  // These three are static because the suite-wide setup, which has no fixture object, fills them.
  static inline std::unique_ptr<mariadbtest::Server> server_;
  static inline std::string skip_;
  static inline std::string failure_;

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  // Declared after runner_ and systemd_, to which the manager keeps references: members are
  // destroyed in reverse order, so the manager goes first.
  std::unique_ptr<Manager> manager_;
  base::Context ctx_;
};

TEST_F(MariaDBManagerTest, CreateUserSetsLimitsAndKeepsAnExistingPassword) {
  const std::string user = NamesOf(NextUID()).User;
  ASSERT_TRUE(
      manager_->CreateUser(ctx_, user, "first-pw", {.MaxUserConnections = 3, .MaxQueriesPerHour = 500}));
  EXPECT_EQ(Login(user, "first-pw"), "");
  // mysql.user keeps the statements per hour in max_questions. Joining both columns lets one
  // answer check both limits.
  EXPECT_EQ(
      RootQuery("SELECT CONCAT(max_user_connections, '/', max_questions) FROM mysql.user WHERE User = '" +
                user + "'"),
      "3/500");

  // Created again: the password stays, the limits are the new ones.
  ASSERT_TRUE(
      manager_->CreateUser(ctx_, user, "second-pw", {.MaxUserConnections = 0, .MaxQueriesPerHour = 0}));
  // Both logins are tried: the old password working and the new one failing together show that the
  // second call left the password alone.
  EXPECT_EQ(Login(user, "first-pw"), "");
  EXPECT_NE(Login(user, "second-pw"), "");
  // Zero is written like any other value and does not mean "keep the old limit": 3/500 becomes
  // 0/0.
  EXPECT_EQ(
      RootQuery("SELECT CONCAT(max_user_connections, '/', max_questions) FROM mysql.user WHERE User = '" +
                user + "'"),
      "0/0");

  // Changing the password of an existing user takes this call, as creating the user again does not
  // do it.
  ASSERT_TRUE(manager_->SetUserPassword(ctx_, user, "third-pw"));
  EXPECT_EQ(Login(user, "third-pw"), "");
  ASSERT_TRUE(manager_->SetUserLimits(ctx_, user, {.MaxUserConnections = 7, .MaxQueriesPerHour = 9}));
  EXPECT_EQ(
      RootQuery("SELECT CONCAT(max_user_connections, '/', max_questions) FROM mysql.user WHERE User = '" +
                user + "'"),
      "7/9");

  ASSERT_TRUE(manager_->DropUser(ctx_, user));
  EXPECT_NE(Login(user, "third-pw"), "");
  // Gone: dropping again is fine, a new password is refused.
  EXPECT_TRUE(manager_->DropUser(ctx_, user));
  auto missing = manager_->SetUserPassword(ctx_, user, "x");
  ASSERT_FALSE(missing);
  // The text shows the layering: the operation and user first, then the server's number and words.
  // 1396 is the server's failed account operation, here on a user that is gone.
  EXPECT_TRUE(missing.error().Message().starts_with("mariadb: set password " + user + ": Error 1396: "))
      << missing.error().Message();
}

// MariaDB has no resource groups: the groups are skipped and the users keep their limits.
TEST_F(MariaDBManagerTest, ResourceGroupsOnAServerWithoutThem) {
  // The server rejects the first group statement, and the manager reports that as success.
  EXPECT_TRUE(manager_->EnsureResourceGroups(ctx_));
  const std::string user = NamesOf(NextUID()).User;
  ASSERT_TRUE(manager_->CreateUser(ctx_, user, "pw", {.MaxUserConnections = 4, .ResourceGroup = "rg_low"}));
  ASSERT_TRUE(manager_->SetUserLimits(ctx_, user, {.MaxUserConnections = 5, .ResourceGroup = "rg_high"}));
  // 5 comes from SetUserLimits, so the limit was applied although the group it was sent with does
  // not exist here.
  EXPECT_EQ(RootQuery("SELECT max_user_connections FROM mysql.user WHERE User = '" + user + "'"), "5");

  // A name outside the three would enter the statement unquoted: refused before any statement.
  const std::string other = NamesOf(NextUID()).User;
  // Unquoted, this name would add a clause of its own to the statement.
  auto bad = manager_->CreateUser(ctx_, other, "pw", {.ResourceGroup = "rg_low MAX_USER_CONNECTIONS 1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "mariadb: create user " + other +
                                       R"(: resource group "rg_low MAX_USER_CONNECTIONS 1" is not one of )"
                                       "rg_high, rg_normal, rg_low");
  // No user row exists, so the refusal came before the user was made and not after.
  EXPECT_EQ(RootQuery("SELECT COUNT(*) FROM mysql.user WHERE User = '" + other + "'"), "0");
  // A name that MySQL itself uses for a group is refused as well: only the three listed names and
  // "" pass.
  EXPECT_FALSE(manager_->SetUserLimits(ctx_, user, {.ResourceGroup = "USR_default"}));
}

// The dpkg check finds the package: nothing is installed, and the groups are still tried.
TEST_F(MariaDBManagerTest, EnsureInstalledWithThePackagePresent) {
  auto already = manager_->EnsureInstalled(ctx_);
  ASSERT_TRUE(already) << already.error().Message();
  EXPECT_TRUE(*already);
  // The whole call list is compared, so a run of apt-get or systemctl would fail the test. The
  // group statements go over the connection and do not appear here.
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s mariadb-server"});
}

TEST_F(MariaDBManagerTest, HostilePasswordsLogInUnderEitherQuotingMode) {
  // Each entry breaks a different careless quoting: a bare quote, a backslash that would vanish, a
  // quote behind a backslash, a backslash that would swallow the closing quote, a second
  // statement, and control characters with other quote signs.
  const std::vector<std::string> passwords = {R"(it's)",
                                              R"(back\slash)",
                                              R"(\' OR 1=1 -- )",
                                              R"(end\)",
                                              R"('; DROP USER root@'localhost'; -- )",
                                              "tab\tline\nnul-free \"double\" `tick`"};
  // The modes need opposite treatment. By default a backslash must be doubled to survive; under
  // NO_BACKSLASH_ESCAPES a doubled one would be stored as two.
  for (const std::string_view mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    ASSERT_EQ(Admin("SET GLOBAL sql_mode = '" + std::string(mode) + "'"), "");
    // A new manager's connection takes the server's mode, and its quoting follows it.
    std::unique_ptr<Manager> manager = NewManager();
    for (const std::string& pw : passwords) {
      const std::string user = NamesOf(NextUID()).User;
      ASSERT_TRUE(manager->CreateUser(ctx_, user, pw, {})) << mode << " " << pw;
      // The login sends the password outside any SQL text, so it succeeds only if the server
      // stored exactly these bytes.
      EXPECT_EQ(Login(user, pw), "") << mode << " " << pw;
      // Covers the second statement that carries a password. The added digit also puts a character
      // behind the backslash of the fourth entry.
      ASSERT_TRUE(manager->SetUserPassword(ctx_, user, pw + "2")) << mode << " " << pw;
      EXPECT_EQ(Login(user, pw + "2"), "") << mode << " " << pw;
    }
  }
  // The setting is global and the server shared, so later tests would inherit the last mode.
  ASSERT_EQ(Admin("SET GLOBAL sql_mode = DEFAULT"), "");
  // The fifth password holds a statement that would have dropped root had it run.
  EXPECT_EQ(Login("root", ""), "") << "root keeps its login";
}

TEST_F(MariaDBManagerTest, DatabaseWithOwnerGrantAndPrefixListing) {
  ASSERT_TRUE(manager_->CreateUser(ctx_, "u20000", "pw", {}));
  ASSERT_TRUE(manager_->CreateDatabase(ctx_, "u20000_blog", "u20000"));
  // Created again: no error, the owner's grant is given again.
  ASSERT_TRUE(manager_->CreateDatabase(ctx_, "u20000_blog", "u20000"));
  EXPECT_EQ(RootQuery("SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, '/', DEFAULT_COLLATION_NAME) FROM "
                      "information_schema.SCHEMATA WHERE SCHEMA_NAME = 'u20000_blog'"),
            "utf8mb4/utf8mb4_unicode_ci");
  // Neighbours whose names share the account's digits or lack the underscore.
  ASSERT_EQ(
      server_->Admin({"CREATE DATABASE IF NOT EXISTS u200001_shop", "CREATE DATABASE IF NOT EXISTS u20000xyz",
                      "CREATE DATABASE IF NOT EXISTS `U20000_caps`"}),
      "");

  Client owner(server_->Socket(), "u20000", "pw");
  ASSERT_TRUE(owner.OK()) << owner.error();
  // The owner itself creates the table, which shows that CreateDatabase gave it rights and not
  // just the database.
  EXPECT_EQ(owner.Query("CREATE TABLE u20000_blog.posts (id INT)"), "");
  // A user without the SHOW DATABASES privilege sees only databases it has rights on, so this list
  // also shows that the neighbours stay out of reach.
  EXPECT_EQ(owner.Column("SHOW DATABASES"), (std::vector<std::string>{"information_schema", "u20000_blog"}));

  auto listed = manager_->ListDatabases(ctx_, "u20000_");
  ASSERT_TRUE(listed) << listed.error().Message();
  // As a plain LIKE pattern, "u20000_%" would also match u20000xyz and u200001_shop, since "_"
  // stands for any character. A comparison that ignores case would add U20000_caps.
  EXPECT_EQ(*listed, std::vector<std::string>{"u20000_blog"});
  // A prefix without databases gives an empty list, not an error.
  auto none = manager_->ListDatabases(ctx_, "u29999_");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(manager_->DropDatabase(ctx_, "u20000_blog"));
  EXPECT_TRUE(manager_->DropDatabase(ctx_, "u20000_blog"));
  listed = manager_->ListDatabases(ctx_, "u20000_");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The names are fixed and the server is shared, so they are removed by hand.
  ASSERT_EQ(server_->Admin({"DROP DATABASE u200001_shop", "DROP DATABASE u20000xyz",
                            "DROP DATABASE `U20000_caps`", "DROP USER u20000@localhost"}),
            "");
}

// A database's owner must exist: without it nothing is made, and a server whose sql_mode would
// let the grant create the user gets no login without a password.
TEST_F(MariaDBManagerTest, DatabaseOfAMissingOwnerIsNotMade) {
  // The values are spliced in as they stand: DEFAULT is a keyword, and the empty mode brings its
  // own quotes. In the empty mode a GRANT to an unknown user may create it.
  for (const std::string_view mode : {"DEFAULT", "''"}) {
    ASSERT_EQ(Admin("SET GLOBAL sql_mode = " + std::string(mode)), "");
    std::unique_ptr<Manager> manager = NewManager();
    const AccountNames acc = NamesOf(NextUID());
    auto made = manager->CreateDatabase(ctx_, acc.Prefix + "shop", acc.User);
    ASSERT_FALSE(made) << mode;
    EXPECT_NE(made.error().Message().find("its owner " + acc.User + " does not exist"), std::string::npos)
        << made.error().Message();
    // The error alone would not show that nothing was left behind, so the user and the database
    // are both looked up.
    EXPECT_EQ(RootQuery("SELECT COUNT(*) FROM mysql.user WHERE User = '" + acc.User + "'"), "0") << mode;
    EXPECT_EQ(RootQuery("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                        acc.Prefix + "shop'"),
              "0")
        << mode;
  }
  ASSERT_EQ(Admin("SET GLOBAL sql_mode = DEFAULT"), "");
}

TEST_F(MariaDBManagerTest, GrantReplacesAndNamesOneDatabase) {
  const AccountNames acc = NamesOf(NextUID());
  const std::string user = acc.Prefix + "app";
  const std::string db = acc.Prefix + "my_db";
  const std::string lookalike = acc.Prefix + "myxdb";  // matched by my_db were "_" a wildcard
  ASSERT_TRUE(manager_->CreateUser(ctx_, user, "pw", {}));
  // The account's own user is needed as owner of the two databases; the grants under test go to
  // the further user.
  ASSERT_TRUE(manager_->CreateUser(ctx_, acc.User, "pw", {}));
  ASSERT_TRUE(manager_->CreateDatabase(ctx_, db, acc.User));
  ASSERT_TRUE(manager_->CreateDatabase(ctx_, lookalike, acc.User));
  ASSERT_EQ(Admin("CREATE TABLE " + db + ".t (id INT)"), "");
  ASSERT_EQ(Admin("CREATE TABLE " + lookalike + ".t (id INT)"), "");

  // Lower case on purpose: the privilege text is upper-cased before it is checked.
  ASSERT_TRUE(manager_->GrantPrivileges(ctx_, user, db, "select"));
  Client app(server_->Socket(), user, "pw");
  ASSERT_TRUE(app.OK()) << app.error();
  EXPECT_EQ(app.Query("SELECT COUNT(*) FROM " + db + ".t"), "0");
  EXPECT_TRUE(app.Query("INSERT INTO " + db + ".t VALUES (1)").starts_with("error: INSERT command denied"));
  // With "_" read as a wildcard, the grant on my_db would reach myxdb and this query would
  // succeed.
  EXPECT_TRUE(
      app.Query("SELECT COUNT(*) FROM " + lookalike + ".t").starts_with("error: SELECT command denied"));
  EXPECT_TRUE(app.Query("CREATE DATABASE " + acc.Prefix + "myzdb").starts_with("error: Access denied"));

  // The second grant replaces the first.
  ASSERT_TRUE(manager_->GrantPrivileges(ctx_, user, db, "INSERT"));
  // A new login, so the result does not depend on rights the first session may still hold.
  Client again(server_->Socket(), user, "pw");
  EXPECT_EQ(again.Query("INSERT INTO " + db + ".t VALUES (1)"), "");
  // SELECT is gone, so the second grant replaced the first and did not add to it.
  EXPECT_TRUE(again.Query("SELECT COUNT(*) FROM " + db + ".t").starts_with("error: SELECT command denied"));

  // An unknown privilege fails before anything runs: the earlier grant stays.
  auto bad = manager_->GrantPrivileges(ctx_, user, db, "INSERT, FILE");
  ASSERT_FALSE(bad);
  // The message quotes the piece as it stood between the commas, leading blank included; only the
  // comparison uses the trimmed form.
  EXPECT_EQ(bad.error().Message(), "mariadb: grant " + user + " on " + db + R"(: unknown privilege " FILE")");
  // The valid INSERT in the same list changed nothing either: the user can still insert as before.
  EXPECT_EQ(Client(server_->Socket(), user, "pw").Query("INSERT INTO " + db + ".t VALUES (2)"), "");

  ASSERT_TRUE(manager_->RevokePrivileges(ctx_, user, db));
  EXPECT_TRUE(Client(server_->Socket(), user, "pw")
                  .Query("INSERT INTO " + db + ".t VALUES (3)")
                  .starts_with("error:"));
  EXPECT_TRUE(manager_->RevokePrivileges(ctx_, user, db)) << "nothing left to revoke is no error";

  // Both databases and both users carry the account's names, so this one call clears the test's
  // traces.
  ASSERT_TRUE(manager_->RemoveAccount(ctx_, acc));
}

TEST_F(MariaDBManagerTest, AccountLockCoversEveryUserAndEndsTheirSessions) {
  const AccountNames acc = NamesOf(NextUID());
  const AccountNames neighbour = NamesOf(NextUID());
  for (const std::string& u : {acc.User, acc.Prefix + "app", neighbour.User}) {
    ASSERT_TRUE(manager_->CreateUser(ctx_, u, "pw", {}));
  }
  // Opened before the lock, because locking an account in the server stops only new logins; an
  // open session has to be ended separately.
  Client open(server_->Socket(), acc.Prefix + "app", "pw");
  ASSERT_TRUE(open.OK()) << open.error();
  // Shows that the session works, so its later failure comes from the lock.
  ASSERT_EQ(open.Query("SELECT 1"), "1");

  auto locked = manager_->SetAccountLocked(ctx_, acc, true);
  ASSERT_TRUE(locked) << locked.error().Message();
  // The account's own user and its "app" user; the neighbour is not counted.
  EXPECT_EQ(*locked, 2);
  EXPECT_NE(Login(acc.User, "pw"), "");
  EXPECT_NE(Login(acc.Prefix + "app", "pw"), "");
  EXPECT_TRUE(open.Query("SELECT 1").starts_with("error: ")) << "the open session ended";
  EXPECT_EQ(Login(neighbour.User, "pw"), "") << "another account's user is not touched";

  auto unlocked = manager_->SetAccountLocked(ctx_, acc, false);
  ASSERT_TRUE(unlocked);
  // The old passwords work again: locking did not replace them.
  EXPECT_EQ(Login(acc.User, "pw"), "");
  EXPECT_EQ(Login(acc.Prefix + "app", "pw"), "");

  // An account without users: nothing to lock, no error.
  auto empty = manager_->SetAccountLocked(ctx_, NamesOf(NextUID()), true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  ASSERT_TRUE(manager_->RemoveAccount(ctx_, acc));
  ASSERT_TRUE(manager_->RemoveAccount(ctx_, neighbour));
}

TEST_F(MariaDBManagerTest, RemoveAccountTakesItsUsersAndDatabasesOnly) {
  // uid 2001 against 20011: one prefix is the other's start, but for the underscore.
  const AccountNames acc{.User = "u2001", .Prefix = "u2001_"};
  const AccountNames neighbour{.User = "u20011", .Prefix = "u20011_"};
  // Both accounts get the same set, two users and one database, so whatever is missing afterwards
  // was taken by the removal.
  for (const AccountNames& a : {acc, neighbour}) {
    ASSERT_TRUE(manager_->CreateUser(ctx_, a.User, "pw", {}));
    ASSERT_TRUE(manager_->CreateUser(ctx_, a.Prefix + "app", "pw", {}));
    ASSERT_TRUE(manager_->CreateDatabase(ctx_, a.Prefix + "shop", a.User));
  }
  Client open(server_->Socket(), acc.Prefix + "app", "pw");
  ASSERT_TRUE(open.OK());

  ASSERT_TRUE(manager_->RemoveAccount(ctx_, acc));
  // The pattern covers both accounts. Of four users two remain, u20011 and u20011_app.
  EXPECT_EQ(RootQuery("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'u2001%'"), "2");
  // The names are joined into one value, so a leftover u2001_shop or a missing u20011_shop would
  // both show.
  EXPECT_EQ(
      RootQuery("SELECT GROUP_CONCAT(SCHEMA_NAME) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
                "'u2001%'"),
      "u20011_shop");
  EXPECT_TRUE(open.Query("SELECT 1").starts_with("error: ")) << "the dropped user's session ended";
  EXPECT_EQ(Login(neighbour.Prefix + "app", "pw"), "");
  EXPECT_TRUE(manager_->RemoveAccount(ctx_, acc)) << "a removed account removes again";
  ASSERT_TRUE(manager_->RemoveAccount(ctx_, neighbour));
}

TEST_F(MariaDBManagerTest, WatcherDSNLogsInAndIsKeptAcrossCalls) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("etc"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("etc/watcher.dsn"), " \n\n"));  // blank: absent
  auto dsn = manager_->EnsureWatcherUser(ctx_);
  ASSERT_TRUE(dsn) << dsn.error().Message();
  const std::string prefix = "vestrion_watcher:";
  const std::string suffix = "@unix(" + server_->Socket() + ")/";
  ASSERT_TRUE(dsn->starts_with(prefix) && dsn->ends_with(suffix)) << *dsn;
  // Cuts the password out of "vestrion_watcher:<password>@unix(<socket>)/" by taking both known
  // ends off the length.
  const std::string password = dsn->substr(prefix.size(), dsn->size() - prefix.size() - suffix.size());
  // 48 hexadecimal digits, which is 24 bytes.
  EXPECT_EQ(password.size(), 48U);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file ends in a newline that the returned DSN does not have.
  EXPECT_EQ(base::ReadFile(dir_.Join("etc/watcher.dsn")).value_or(""), *dsn + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("etc/watcher.dsn").c_str(), &st), 0);
  // The owner may write, the group may read, others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640U);

  // The watcher logs in, sees every session and may end another user's statement.
  Client watcher(server_->Socket(), "vestrion_watcher", password);
  ASSERT_TRUE(watcher.OK()) << watcher.error();
  const std::string user = NamesOf(NextUID()).User;
  ASSERT_TRUE(manager_->CreateUser(ctx_, user, "pw", {}));
  Client sleeper(server_->Socket(), user, "pw");
  ASSERT_TRUE(sleeper.OK());
  // Read before the statement starts, since the connection then belongs to the other thread until
  // it is joined.
  const int64_t id = sleeper.ThreadID();
  std::string slept;
  // slept is written by this thread and read only after join, so it needs no lock.
  std::thread statement([&] { slept = sleeper.Query("SELECT SLEEP(30)"); });
  // Waits until the server shows the statement as running; an earlier KILL QUERY would find
  // nothing to end. The wait is at most 500 times 20 ms, 10 seconds, well inside the 30 of the
  // sleep.
  for (int i = 0; i < 500 && watcher.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                           std::to_string(id) + " AND INFO LIKE 'SELECT SLEEP%'") != "1";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The statement belongs to another user, so this needs the privilege to end foreign statements
  // as well as the right to see them.
  EXPECT_EQ(watcher.Query("KILL QUERY " + std::to_string(id)), "");
  statement.join();
  EXPECT_EQ(slept, "error: Query execution was interrupted");
  EXPECT_NE(RootQuery("SHOW GRANTS FOR vestrion_watcher@localhost").find("PROCESS"), std::string::npos);

  // The file is trusted from now on: the same DSN, the account not re-keyed.
  auto second = NewManager()->EnsureWatcherUser(ctx_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *dsn);
  EXPECT_EQ(Login("vestrion_watcher", password), "");
  ASSERT_TRUE(manager_->DropUser(ctx_, user));
}

TEST_F(MariaDBManagerTest, StatusReadsPackageServiceAndVersion) {
  runner_.On("systemctl is-active mariadb", {.Out = "active\n"});
  Status s = manager_->GetStatus(ctx_);
  EXPECT_TRUE(s.Installed);
  EXPECT_TRUE(s.Running);
  // Ties the test to a server of the 10 series.
  EXPECT_TRUE(s.Version.starts_with("10.")) << s.Version;

  testutil::FakeRunner absent;
  absent.On("dpkg -s", {.ExitCode = 1});
  // The socket leads to the live server, yet Version stays empty below: a missing package ends the
  // status before any query.
  Manager no_package(absent, systemd_, Paths{.Socket = server_->Socket()});
  s = no_package.GetStatus(ctx_);
  EXPECT_FALSE(s.Installed);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Version, "");

  testutil::FakeRunner stopped;
  // The command succeeds here, so it is the word alone that makes Running false.
  stopped.On("systemctl is-active mariadb", {.Out = "activating\n"});
  Manager down(stopped, systemd_, Paths{.Socket = dir_.Join("no.sock")});
  s = down.GetStatus(ctx_);
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Running);
  // The socket does not exist; the failed query leaves Version empty and the rest of the status
  // stands.
  EXPECT_EQ(s.Version, "");
}

// Without a server the account operations tell a host that runs none from a server that is down.
TEST_F(MariaDBManagerTest, AccountOperationsWithoutAServer) {
  testutil::FakeRunner runner;
  // systemctl is-enabled prints "disabled" and exits with a failure, and the fake does the same.
  runner.On("systemctl is-enabled mariadb", {.Out = "disabled\n", .ExitCode = 1});
  Manager none(runner, systemd_, Paths{.Socket = dir_.Join("no.sock")});
  auto locked = none.SetAccountLocked(ctx_, NamesOf(20000), true);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(ErrNotInService));
  EXPECT_TRUE(none.RemoveAccount(ctx_, NamesOf(20000)).error().Is(ErrNotInService));

  testutil::FakeRunner enabled;
  enabled.On("systemctl is-enabled mariadb", {.Out = "enabled\n"});
  Manager down(enabled, systemd_, Paths{.Socket = dir_.Join("no.sock")});
  auto removed = down.RemoveAccount(ctx_, NamesOf(20000));
  ASSERT_FALSE(removed);
  // An enabled service means the server ought to run, so the failure stays a connection error and
  // the caller cannot take the account for absent.
  EXPECT_FALSE(removed.error().Is(ErrNotInService));
  EXPECT_TRUE(removed.error().Is(ErrUnreachable));
  // 2002 is the client library's number for a failed connection over a local socket. The text also
  // shows that listing the users is the step that failed.
  EXPECT_TRUE(removed.error().Message().starts_with("mariadb: list users: Error 2002: "))
      << removed.error().Message();

  auto plain = down.CreateUser(ctx_, "u20000", "pw", {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with("mariadb: create user u20000: Error 2002: "));
}

}  // namespace
}  // namespace vestrion::agent::mariadb
