/*
 * Checks the watcher's kill decisions, cache reloads, error handling and start-up against a
 * scripted server and a store opened in a temporary directory. The fixture puts accounts and
 * MariaDB users into the store, RefreshCache takes their limits over into the watcher, and
 * PollAndKill or Watch applies them to the rows the fake server returns. Results are read back
 * from the fake's list of kills, the kill records in the store and the captured log. A changed
 * setting counts only after a reload. The loop test polls from a second thread, which is why the
 * fake locks its state.
 */
#include "panel/internal/services/dbwatcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::dbwatcher {
namespace {

// FakeServer serves a fixed process list and records the kills asked for.
class FakeServer final : public Server {
 public:
  base::Result<std::vector<base::Result<Process>>> ListProcesses(const base::Context& /*ctx*/) override {
    const std::lock_guard lock(mu_);
    // Counted before the error check, so a poll that fails counts as well.
    ++polls_;
    if (list_error_) return list_error_;
    // Returns a copy and keeps rows_, so every poll sees the same processes, even those already
    // killed.
    return rows_;
  }
  base::Result<void> KillQuery(const base::Context& /*ctx*/, int64_t id) override {
    const std::lock_guard lock(mu_);
    // A refused id leaves before the push_back, so Killed() holds successful kills alone.
    if (refuse_.contains(id)) return base::New("Error 1094: Unknown thread id");
    killed_.push_back(id);
    return {};
  }

  void SetRows(std::vector<base::Result<Process>> rows) {
    const std::lock_guard lock(mu_);
    rows_ = std::move(rows);
  }
  void FailList(base::Error err) {
    const std::lock_guard lock(mu_);
    list_error_ = std::move(err);
  }
  void RefuseKill(int64_t id) {
    const std::lock_guard lock(mu_);
    refuse_.insert(id);
  }
  // Hands out a copy made under the lock, so a test can look at it while the loop's thread goes on
  // adding kills.
  std::vector<int64_t> Killed() const {
    const std::lock_guard lock(mu_);
    return killed_;
  }
  int Polls() const {
    const std::lock_guard lock(mu_);
    return polls_;
  }

 private:
  mutable std::mutex mu_;
  // Each row is a Result of its own, so a single row can carry a scan error between good ones;
  // list_error_ fails the whole list instead.
  std::vector<base::Result<Process>> rows_;  // guarded by mu_
  base::Error list_error_;                   // guarded by mu_
  std::set<int64_t> refuse_;                 // guarded by mu_
  std::vector<int64_t> killed_;              // guarded by mu_
  int polls_ = 0;                            // guarded by mu_
};

// The query text is derived from the id (7 gives "SELECT 7"), which lets a test tell that a kill
// record took its query from the right process.
Process Proc(int64_t id, std::string user, int64_t time) {
  return Process{.ID = id,
                 .User = std::move(user),
                 .Command = "Query",
                 .Time = time,
                 .Info = "SELECT " + std::to_string(id)};
}

class WatcherTest : public ::testing::Test {
 protected:
  // The order matters: the repositories need the open store, and accounts created later need
  // package_.
  void SetUp() override {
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
    // The empty Config leaves the watcher on its defaults, among them the 300 second limit the
    // tests count on. No DSN is needed because the tests pass server_ in themselves.
    watcher_ = std::make_unique<Watcher>(*databases_, Config{}, base::Logger(sink_, base::Level::kDebug));
  }

  int64_t Account(const std::string& name) {
    auto acc = Accounts().CreateAccount(
        ctx_, {.Username = name, .Role = types::kRoleUser, .PackageID = package_, .PasswordHash = "h"});
    EXPECT_TRUE(acc) << acc.error().Message();
    // After a failed creation the test is already marked as failed; the fallback value only avoids
    // reading a result that is not there.
    return acc.value_or(store::CreatedAccount{}).ID;
  }

  // Sets the state explicitly after creating the user, so a test can also have one that is not
  // active. The returned id serves for later state changes.
  int64_t MariaDBUser(int64_t account, const std::string& username, const std::string& state = "active") {
    auto id = databases().CreateMariaDBUserSuffixed(ctx_, {.AccountID = account, .Username = username});
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(databases().SetMariaDBUserState(ctx_, id.value_or(0), state));
    return id.value_or(0);
  }

  std::vector<store::WatcherKillEntry> Kills() {
    auto kills = databases().ListWatcherKills(ctx_, std::nullopt, 1000);
    EXPECT_TRUE(kills) << kills.error().Message();
    auto out = kills.value_or(std::vector<store::WatcherKillEntry>{});
    // Reversed so that the records line up with the order of the kills, as the tests compare them
    // index by index.
    std::reverse(out.begin(), out.end());
    return out;
  }

  bool Logged(std::string_view msg) {
    // The closing quote is part of the needle, so the whole message has to match: "dbwatcher:
    // kill" would not be found in a line with "dbwatcher: kill query". Lines from earlier steps of
    // the same test are searched too.
    const std::string needle = std::string(R"("msg":")").append(msg).append("\"");
    const auto lines = sink_->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  store::AccountRepo Accounts() { return store::AccountRepo(store_->DB()); }
  store::PackageRepo Packages() { return store::PackageRepo(store_->DB()); }
  store::DatabaseRepo& databases() { return *databases_; }

  // Members are destroyed in reverse order of declaration: the watcher goes before the repository,
  // that before the store, and the store before the directory that holds its file. Keep this order
  // when adding members.
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::DatabaseRepo> databases_;
  int64_t package_ = 0;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<Watcher> watcher_;
  FakeServer server_;
};

// Runs one poll over a table of processes on both sides of their limits. A query dies only when
// its time is greater than the limit: with alice's 60 seconds, 60 survives and 61 is killed, and
// her setting covers both of her users.
TEST_F(WatcherTest, KillsWhatRunsPastItsUsersLimit) {
  const int64_t alice = Account("alice");  // 60 seconds
  const int64_t bob = Account("bob");      // no setting: 300
  const int64_t carol = Account("carol");  // watcher off: back on the default
  const int64_t erin = Account("erin");    // 0 seconds
  const int64_t dave = Account("dave");    // user not active yet
  MariaDBUser(alice, "u20000");
  MariaDBUser(alice, "u20000_app");
  MariaDBUser(bob, "u20001");
  MariaDBUser(carol, "u20002");
  MariaDBUser(erin, "u20003");
  MariaDBUser(dave, "u20004", "provisioning");
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, alice, 60, true));
  // With the watcher off, the 10 seconds do not count: her query survives 299 seconds and dies at
  // 301. Its kill record names no account, unlike bob's, who has no setting but is still recorded.
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, carol, 10, false));
  // Zero is a real limit, not "unlimited": a query at 1 second is already over it.
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, erin, 0, true));
  // Dave's 5 seconds must not apply while his user is provisioning, so a query at 6 seconds
  // survives under the default.
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, dave, 5, true));
  watcher_->RefreshCache(ctx_);

  // Names without a cached entry fall under the default of 300 seconds. The rows for root, the two
  // vestrion_ users and the empty name must survive any time, here 100000 seconds; "Root" is
  // killed at 301 because the exemption minds letter case.
  const struct {
    Process P;
    bool Killed;
    std::optional<int64_t> Account;  // of the kill record
  } cases[] = {
      {Proc(1, "u20000", 61), true, alice},
      {Proc(2, "u20000_app", 60), false, {}},
      {Proc(3, "u20000_app", 61), true, alice},
      {Proc(4, "u20001", 300), false, {}},
      {Proc(5, "u20001", 301), true, bob},
      {Proc(6, "u20002", 299), false, {}},
      {Proc(7, "u20002", 301), true, std::nullopt},
      {Proc(8, "u20003", 1), true, erin},
      {Proc(9, "u20004", 6), false, {}},
      {Proc(10, "stranger", 300), false, {}},
      {Proc(11, "stranger", 301), true, std::nullopt},
      {Proc(12, "root", 100000), false, {}},
      {Proc(13, "vestrion_watcher", 100000), false, {}},
      {Proc(14, "vestrion_backup", 100000), false, {}},
      {Proc(15, "", 100000), false, {}},
      {Proc(16, "Root", 301), true, std::nullopt},
  };
  // The expected lists are filled in table order, so the comparisons below also require that kills
  // follow the order of the process list.
  std::vector<base::Result<Process>> rows;
  std::vector<int64_t> want_killed;
  std::vector<std::optional<int64_t>> want_accounts;
  for (const auto& c : cases) {
    rows.emplace_back(c.P);
    if (c.Killed) {
      want_killed.push_back(c.P.ID);
      want_accounts.push_back(c.Account);
    }
  }
  server_.SetRows(std::move(rows));
  watcher_->PollAndKill(ctx_, server_);

  EXPECT_EQ(server_.Killed(), want_killed);
  const auto kills = Kills();
  // Has to stop the test on a mismatch, because the loop indexes the wanted lists by the number of
  // records.
  ASSERT_EQ(kills.size(), want_killed.size());
  for (size_t i = 0; i < kills.size(); ++i) {
    EXPECT_EQ(kills[i].PID, want_killed[i]);
    EXPECT_EQ(kills[i].AccountID, want_accounts[i]) << "pid " << kills[i].PID;
    EXPECT_EQ(kills[i].Query, "SELECT " + std::to_string(want_killed[i]));
    EXPECT_FALSE(kills[i].KilledAt.IsZero());
  }
  EXPECT_EQ(kills[0].Username, "u20000");
  // The record holds how long the query had run, 61, not the limit of 60 it broke.
  EXPECT_EQ(kills[0].Duration, 61);
  EXPECT_TRUE(Logged("dbwatcher: killed slow query"));
}

// Puts a broken row and a refused kill between two good rows: reaching id 3 shows that neither
// ends the poll. No user is set up, so 400 seconds is measured against the default 300.
TEST_F(WatcherTest, FailuresAreLoggedAndThePollGoesOn) {
  server_.SetRows({Proc(1, "stranger", 400), base::New("column TIME: \"NULL\" is not an integer"),
                   Proc(2, "x", 400), Proc(3, "y", 400)});
  server_.RefuseKill(2);
  watcher_->PollAndKill(ctx_, server_);
  EXPECT_EQ(server_.Killed(), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(Logged("dbwatcher: scan processlist row"));
  EXPECT_TRUE(Logged("dbwatcher: kill query"));
  // A refused kill leaves no record.
  const auto kills = Kills();
  ASSERT_EQ(kills.size(), 2U);
  EXPECT_EQ(kills[0].PID, 1);
  EXPECT_EQ(kills[1].PID, 3);

  // The fake still holds its rows, so a poll that went on after this error would kill 1 and 3
  // again and raise the count above 2.
  server_.FailList(base::New("Error 2006: server has gone away"));
  watcher_->PollAndKill(ctx_, server_);
  EXPECT_TRUE(Logged("dbwatcher: query processlist"));
  EXPECT_EQ(server_.Killed().size(), 2U);
}

// Follows one cache through its states, each step building on the one before: empty, loaded, kept
// after a failed reload, kept when no user is active, then replaced.
TEST_F(WatcherTest, CacheReloads) {
  const int64_t alice = Account("alice");
  const int64_t alices_user = MariaDBUser(alice, "u20000");
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, alice, 60, true));
  const Watcher::Threshold alices{.AccountID = alice, .Seconds = 60};
  // An unknown user gets the default-constructed Threshold, which is how the steps below recognise
  // a missing entry.
  EXPECT_EQ(watcher_->ThresholdForUser("u20000"), Watcher::Threshold{});  // nothing loaded yet
  watcher_->RefreshCache(ctx_);
  EXPECT_EQ(watcher_->ThresholdForUser("u20000"), alices);
  EXPECT_TRUE(Logged("dbwatcher: cache refreshed"));

  // A store failure keeps the cache in force.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call, so the reload's store access fails while ctx_ itself stays usable
  // for the later steps.
  cancel();
  watcher_->RefreshCache(cancelled);
  EXPECT_TRUE(Logged("dbwatcher: refresh cache"));
  EXPECT_EQ(watcher_->ThresholdForUser("u20000"), alices);

  // No active user at all: the old entries stay.
  ASSERT_TRUE(databases().SetMariaDBUserState(ctx_, alices_user, "deleting"));
  watcher_->RefreshCache(ctx_);
  EXPECT_EQ(watcher_->ThresholdForUser("u20000"), alices);

  // Another active user: entries not listed any more go; a disabled account is not cached.
  const int64_t bob = Account("bob");
  // With bob the list of active users is no longer empty, so this reload takes effect and drops
  // alice's entry.
  MariaDBUser(bob, "u20001");
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, bob, 30, false));
  watcher_->RefreshCache(ctx_);
  EXPECT_EQ(watcher_->ThresholdForUser("u20000"), Watcher::Threshold{});
  EXPECT_EQ(watcher_->ThresholdForUser("u20001"), Watcher::Threshold{});
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, bob, 30, true));
  EXPECT_EQ(watcher_->ThresholdForUser("u20001"), Watcher::Threshold{});  // until the next reload
  watcher_->RefreshCache(ctx_);
  EXPECT_EQ(watcher_->ThresholdForUser("u20001"), (Watcher::Threshold{.AccountID = bob, .Seconds = 30}));
}

// The loop polls on its timer and reloads thresholds on the other; cancelling ends it
// with the context's error.
TEST_F(WatcherTest, WatchLoop) {
  // Bob has no setting yet, so his query at 100 seconds is under the default limit until the test
  // lowers it.
  const int64_t bob = Account("bob");
  MariaDBUser(bob, "u20001");
  server_.SetRows({Proc(7, "u20001", 100)});
  // A watcher of its own, since the fixture's runs on default intervals; 1 and 5 milliseconds make
  // both timers fire many times within the test.
  Watcher watcher(
      *databases_,
      Config{.PollInterval = std::chrono::milliseconds(1), .CacheRefresh = std::chrono::milliseconds(5)},
      base::Logger::Discard());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Error result;
  // The thread gets its own copy of the context. It writes result without a lock, so the test may
  // read it only after join.
  std::thread task([&, ctx = ctx] { result = watcher.Watch(ctx, server_); });

  // Checks the condition every 5 milliseconds for up to 20 seconds, then once more, so one that
  // comes true during the last wait still counts.
  const auto wait_for = [&](auto done) {
    auto [limit, stop] = base::WithTimeout(ctx_, std::chrono::seconds(20));
    while (!done() && !limit.Wait(std::chrono::milliseconds(5))) {
    }
    return done();
  };
  // Three polls show that the timer repeats, not just that the loop made its first pass.
  EXPECT_TRUE(wait_for([&] { return server_.Polls() >= 3; }));
  EXPECT_TRUE(server_.Killed().empty());  // 100 seconds is within the default
  // A lower limit reaches the loop at a reload.
  ASSERT_TRUE(databases().UpsertWatcherConfig(ctx_, bob, 50, true));
  // The new limit of 50 is below the row's 100 seconds, so a kill proves that the loop reloaded
  // the cache by itself.
  EXPECT_TRUE(wait_for([&] { return !server_.Killed().empty(); }));
  cancel();
  task.join();
  EXPECT_EQ(result, base::ErrCanceled);
}

// Each case gets one stage further than the last: no DSN, one that does not parse, and one that
// parses but names a socket that does not exist, which shows up at the ping.
TEST_F(WatcherTest, RunFailsAtOnceWhenItCannotStart) {
  const struct {
    std::string DSN, Want;
  } cases[] = {
      {"", "dbwatcher: DSN is required"},
      {"w:p@unix(mysqld.sock)",
       "dbwatcher: open mysql: invalid DSN: missing the slash separating the database name"},
      {"w:p@unix(" + dir_.Join("no.sock") + ")/", "dbwatcher: ping mysql: Error 2002: "},
  };
  for (const auto& c : cases) {
    Watcher watcher(*databases_, Config{.DSN = c.DSN}, base::Logger::Discard());
    const base::Error err = watcher.Run(ctx_);
    ASSERT_TRUE(err) << c.DSN;
    // Only the start is compared, because the text after "Error 2002: " is left open.
    EXPECT_TRUE(err.Message().starts_with(c.Want)) << err.Message();
  }
}

}  // namespace
}  // namespace vestrion::dbwatcher
