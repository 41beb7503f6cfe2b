// The watcher against a real MariaDB server, started for these tests on a socket in a
// temporary directory. Skipped where the server is not installed.
#include "panel/internal/services/dbwatcher/mariadb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "panel/internal/services/dbwatcher/launcher.h"
#include "panel/internal/services/dbwatcher/watcher.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::dbwatcher {
namespace {

using mariadbtest::Client;

// The "vestrion_" prefix puts this user among those the watcher exempts, and the tests find the
// watcher's connections in the process list by this name.
constexpr const char* kWatcherUser = "vestrion_watcher";
constexpr const char* kWatcherPassword = "watcher-pw";

std::string WatcherDSN(const mariadbtest::Server& server, const std::string& password = kWatcherPassword) {
  return std::string(kWatcherUser) + ":" + password + "@unix(" + server.Socket() + ")/";
}

// One MariaDB server serves the whole suite, while each test gets a new store in its own temporary
// directory. MariaDB accounts therefore outlive a test but panel records do not, so the tests use
// separate user names, u20000 to u20003, and can expect exactly one recorded kill.
class MariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = mariadbtest::Server::Start();
    if (!server) {
      (server.error().Is(mariadbtest::ErrNotInstalled) ? skip_ : failure_) = server.error().Message();
      return;
    }
    server_ = std::move(*server);
    // Admin answers with an empty string on success. PROCESS lets the watcher see other users'
    // statements, and CONNECTION ADMIN lets it kill them.
    failure_ = server_->Admin(
        {std::string("CREATE USER '") + kWatcherUser + "'@'localhost' IDENTIFIED BY '" + kWatcherPassword +
             "'",
         std::string("GRANT PROCESS, CONNECTION ADMIN ON *.* TO '") + kWatcherUser + "'@'localhost'"});
    if (!failure_.empty()) server_.reset();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The skip has to come before the assertion: server_ is null in both cases, and a machine
    // without MariaDB would otherwise count as a failure.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << failure_;
    auto s = store::Store::Open(ctx_, dir_.Join("panel.db"));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    databases_ = std::make_unique<store::DatabaseRepo>(store_->DB());
    types::Limits limits;
    limits.CPUQuotaPercent = 100;
    limits.MemoryMaxBytes = int64_t{1} << 30;
    auto pkg = Packages().CreatePackage(ctx_, "basic", std::nullopt, limits);
    ASSERT_TRUE(pkg) << pkg.error().Message();
    package_ = *pkg;
  }

  // User makes a hosting account with one active MariaDB user, on the server as well,
  // and the account's watcher limit.
  int64_t User(const std::string& name, int64_t max_query_seconds) {
    auto acc = Accounts().CreateAccount(
        ctx_,
        {.Username = "acct_" + name, .Role = types::kRoleUser, .PackageID = package_, .PasswordHash = "h"});
    EXPECT_TRUE(acc) << acc.error().Message();
    // The fallback to an empty account lets the helper run on and report its failures. ASSERT
    // macros cannot be used here because the function returns a value.
    const int64_t account = acc.value_or(store::CreatedAccount{}).ID;
    auto id = databases().CreateMariaDBUserSuffixed(ctx_, {.AccountID = account, .Username = name});
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(databases().SetMariaDBUserState(ctx_, id.value_or(0), "active"));
    EXPECT_TRUE(databases().UpsertWatcherConfig(ctx_, account, max_query_seconds, true));
    // The server keeps accounts between tests, so a leftover of the same name is dropped before
    // CREATE USER could fail on it.
    EXPECT_EQ(server_->Admin({"DROP USER IF EXISTS '" + name + "'@'localhost'",
                              "CREATE USER '" + name + "'@'localhost' IDENTIFIED BY 'pw'"}),
              "");
    return account;
  }

  // WaitFor polls done for up to 20 seconds.
  template <typename F>
  bool WaitFor(F done) {
    auto [limit, stop] = base::WithTimeout(ctx_, std::chrono::seconds(20));
    while (!done() && !limit.Wait(std::chrono::milliseconds(20))) {
    }
    // done runs once more after the loop, so a condition met just as the time ran out still
    // counts. After a success this is a second call, so done must be repeatable and its answer
    // must hold.
    return done();
  }

  static inline std::unique_ptr<mariadbtest::Server> server_;
  static inline std::string skip_;
  static inline std::string failure_;

  base::Context ctx_;
  testutil::TempDir dir_;
  store::AccountRepo Accounts() { return store::AccountRepo(store_->DB()); }
  store::PackageRepo Packages() { return store::PackageRepo(store_->DB()); }
  store::DatabaseRepo& databases() { return *databases_; }

  std::unique_ptr<store::Store> store_;
  // Declared after store_, whose database it uses, so it is destroyed first.
  std::unique_ptr<store::DatabaseRepo> databases_;
  int64_t package_ = 0;
};

// A statement that runs a second or more is interrupted when its user's limit is 0; the
// kill is recorded with the account, and the connection stays open.
TEST_F(MariaDBTest, RunKillsASlowStatement) {
  // With a limit of 0, KillIfSlow spares only a Time of 0 or less, so the sleep is killed by the
  // first poll that shows it at Time 1. The limit must be stored before the watcher runs, because
  // Run loads the cache at its start and the next reload is 30 seconds away.
  const int64_t account = User("u20000", 0);
  Client sleeper(server_->Socket(), "u20000", "pw");
  ASSERT_TRUE(sleeper.OK()) << sleeper.error();
  const int64_t thread_id = sleeper.ThreadID();
  std::string slept;
  // Query blocks until the kill or the full 30 seconds, so it needs its own thread. slept may be
  // read only after the join.
  std::thread statement([&] { slept = sleeper.Query("SELECT SLEEP(30)"); });

  Watcher watcher(*databases_,
                  Config{.DSN = WatcherDSN(*server_), .PollInterval = std::chrono::milliseconds(100)},
                  base::Logger::Discard());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Error result;
  std::thread task([&, ctx = ctx] { result = watcher.Run(ctx); });
  // Waits for the kill's record and not just for the interrupted statement: the record is written
  // after the kill with the same ctx, which must not be cancelled before then.
  const bool killed = WaitFor([&] {
    auto kills = databases().ListWatcherKills(ctx_, std::nullopt, 10);
    return kills && !kills->empty();
  });
  // Both threads are joined before the result is asserted. A failing ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole process.
  cancel();
  task.join();
  statement.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(result, base::ErrCanceled);

  EXPECT_EQ(slept, "error: Query execution was interrupted");
  EXPECT_EQ(sleeper.Query("SELECT 7"), "7");
  auto kills = databases().ListWatcherKills(ctx_, std::nullopt, 10);
  ASSERT_TRUE(kills && kills->size() == 1U);
  const store::WatcherKillEntry& k = kills->front();
  EXPECT_EQ(k.AccountID, account);
  EXPECT_EQ(k.PID, thread_id);
  EXPECT_EQ(k.Username, "u20000");
  EXPECT_EQ(k.Query, "SELECT SLEEP(30)");
  EXPECT_GE(k.Duration, 1);
}

// One poll against two statements that both ran a second: the one within its user's
// limit finishes, the other is interrupted. The process list comes back as the server
// gave it: no database reads as empty text, the statement cut at 200 characters.
TEST_F(MariaDBTest, PollKillsOnlyPastTheLimit) {
  const int64_t slow_account = User("u20001", 0);
  User("u20002", 3600);
  Client over(server_->Socket(), "u20001", "pw");
  Client within(server_->Socket(), "u20002", "pw");
  ASSERT_TRUE(over.OK() && within.OK()) << over.error() << within.error();
  // The text is 20 + 300 + 3 = 323 characters long, so the list should show the first 20 and then
  // 180 of the x's.
  const std::string long_sql = "SELECT SLEEP(30) /* " + std::string(300, 'x') + " */";
  std::string over_result;
  std::string within_result;
  std::thread t1([&] { over_result = over.Query(long_sql); });
  std::thread t2([&] { within_result = within.Query("SELECT SLEEP(4)"); });

  auto server = MariaDBServer::Open(WatcherDSN(*server_));
  ASSERT_TRUE(server) << server.error().Message();
  std::vector<Process> seen;
  ASSERT_TRUE(WaitFor([&] {
    auto list = (*server)->ListProcesses(ctx_);
    if (!list) return false;
    // WaitFor calls this again after it has succeeded, so without the clear the rows would be
    // collected twice.
    seen.clear();
    for (const auto& p : *list) {
      if (p && (p->User == "u20001" || p->User == "u20002")) seen.push_back(*p);
    }
    return seen.size() == 2;
  }));
  for (const Process& p : seen) {
    EXPECT_GE(p.Time, 1);
    EXPECT_EQ(p.DB, "");
    EXPECT_EQ(p.Command, "Query");
    if (p.User == "u20001") {
      EXPECT_EQ(p.Info, long_sql.substr(0, 200));
      EXPECT_EQ(p.ID, over.ThreadID());
    }
  }

  // This watcher is driven by hand, without Run. RefreshCache must come first: with an empty cache
  // both users would get the default limit instead of 0 and 3600 seconds.
  Watcher watcher(*databases_, Config{.DSN = WatcherDSN(*server_)}, base::Logger::Discard());
  watcher.RefreshCache(ctx_);
  watcher.PollAndKill(ctx_, **server);
  t1.join();
  t2.join();
  EXPECT_EQ(over_result, "error: Query execution was interrupted");
  // SLEEP gives 0 only when it ran its full time, which shows that this statement was left alone.
  EXPECT_EQ(within_result, "0");
  auto kills = databases().ListWatcherKills(ctx_, std::nullopt, 10);
  ASSERT_TRUE(kills && kills->size() == 1U);
  EXPECT_EQ(kills->front().AccountID, slow_account);
  EXPECT_EQ(kills->front().Username, "u20001");
}

TEST_F(MariaDBTest, ReconnectsAfterTheServerDroppedTheConnection) {
  auto server = MariaDBServer::Open(WatcherDSN(*server_));
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Ping(ctx_));
  ASSERT_TRUE((*server)->ListProcesses(ctx_));
  Client root(server_->Socket(), "root", "");
  ASSERT_TRUE(root.OK()) << root.error();
  const std::string id = root.Query(
      std::string("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '") + kWatcherUser + "'");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(root.Query("KILL CONNECTION " + id), "");
  // The statement that meets the dead connection fails and is not retried. Exec drops the
  // connection, and the next call makes a new one.
  EXPECT_FALSE((*server)->ListProcesses(ctx_));
  EXPECT_TRUE((*server)->ListProcesses(ctx_));
  // Killing a statement that no longer runs is an error the watcher logs and passes over.
  auto gone = (*server)->KillQuery(ctx_, 999999);
  ASSERT_FALSE(gone);
  // 1094 is the server's own refusal, below the client library's error range that starts at 2000,
  // so Exec keeps the connection and the list below still works.
  EXPECT_TRUE(gone.error().Message().starts_with("Error 1094: ")) << gone.error().Message();
  EXPECT_TRUE((*server)->ListProcesses(ctx_));
}

TEST_F(MariaDBTest, RefusedLoginStopsTheStart) {
  // Opening only parses the DSN, so the wrong password first shows at Run's ping. Run returns
  // before its loop, which is why ctx_ need not be cancelled here.
  Watcher watcher(*databases_, Config{.DSN = WatcherDSN(*server_, "wrong")}, base::Logger::Discard());
  const base::Error err = watcher.Run(ctx_);
  EXPECT_EQ(err.Message(),
            "dbwatcher: ping mysql: Error 1045: Access denied for user 'vestrion_watcher'@'localhost' (using "
            "password: YES)");
}

// The launcher starts one watcher however often it is handed the DSN (the panel's start and
// each install through it): one connection of the watcher's user, one kill of a slow
// statement. A watcher that could not log in has ended, and a later start tries again.
TEST_F(MariaDBTest, LauncherStartsOneWatcher) {
  User("u20003", 0);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  Client root(server_->Socket(), "root", "");
  ASSERT_TRUE(root.OK()) << root.error();
  const auto watcher_connections = [&] {
    return root.Column(std::string("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '") +
                       kWatcherUser + "'");
  };
  // The server may still list a connection that an earlier test has just closed. The count of one
  // further down means something only when it starts from none.
  ASSERT_TRUE(WaitFor([&] { return watcher_connections().empty(); }));
  {
    Launcher launcher(ctx, *databases_, Config{.PollInterval = std::chrono::milliseconds(100)},
                      base::Logger::Discard());
    EXPECT_FALSE(launcher.Start("")) << "no DSN, nothing to watch";
    // Start answers true as soon as the thread is launched, without waiting for the login.
    ASSERT_TRUE(launcher.Start(WatcherDSN(*server_, "wrong")));
    // Until the refused watcher has ended, another Start would find it running and ignore the
    // right password.
    ASSERT_TRUE(WaitFor([&] { return !launcher.Running(); })) << "a refused login ends the watcher";

    std::vector<std::thread> starts;
    std::atomic<int> running = 0;
    // The three calls race for the launcher's lock. One starts the watcher and the other two find
    // it running, yet all answer true, hence 3. That sum counts answers; the number of watchers is
    // checked below by their connections.
    for (int i = 0; i < 3; ++i) {
      starts.emplace_back([&] { running += launcher.Start(WatcherDSN(*server_)) ? 1 : 0; });
    }
    for (std::thread& t : starts) t.join();
    EXPECT_EQ(running.load(), 3);
    EXPECT_TRUE(launcher.Start(WatcherDSN(*server_)));

    Client sleeper(server_->Socket(), "u20003", "pw");
    ASSERT_TRUE(sleeper.OK()) << sleeper.error();
    std::string slept;
    std::thread statement([&] { slept = sleeper.Query("SELECT SLEEP(30)"); });
    const bool killed = WaitFor([&] {
      auto kills = databases().ListWatcherKills(ctx_, std::nullopt, 10);
      return kills && !kills->empty();
    });
    statement.join();
    ASSERT_TRUE(killed);
    EXPECT_EQ(slept, "error: Query execution was interrupted");
    EXPECT_EQ(watcher_connections().size(), 1U) << "one watcher runs";
    EXPECT_TRUE(launcher.Running());
    // The launcher's destructor, at the end of this block, joins the watcher's thread, and that
    // thread ends only once ctx does. Without the cancel the test would hang there.
    cancel();
  }
  // Read after the watcher's thread is gone, so no further kill can be added to the count.
  auto kills = databases().ListWatcherKills(ctx_, std::nullopt, 10);
  ASSERT_TRUE(kills);
  EXPECT_EQ(kills->size(), 1U);
}

}  // namespace
}  // namespace vestrion::dbwatcher
