// The database methods through the agent's socket against a private mariadbd, each against a
// reference in the same run: the statements the MariaDB manager sends, on one plain client
// connection.
//
//   build/bench/vestrion_agent_databases_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/groups/databases/databases.h"
#include "pkg/base/format.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::databases {
namespace {

// Accounts made per timed iteration. It has to stay at or below 1000, the distance between the
// first uids of two rounds, or neighbouring rounds would share accounts.
constexpr int kAccounts = 100;
constexpr int kListedDatabases = 1000;
// Lies below the uid ranges of the account benchmarks, which start at 40000, so Clean never drops
// the listed databases.
constexpr uint32_t kListUID = 39000;

// World is the server and the agent serving the database methods on a socket, made once.
class World {
 public:
  // Built on the first call and shared by all benchmarks, so that starting the server and the
  // agent falls outside their timed loops. It is destroyed when the process exits.
  static World& Get() {
    static World world;
    return world;
  }
  rpc::Client& client() { return *client_; }
  Handlers& handlers() { return *handlers_; }
  mariadbtest::Server& server() { return *server_; }
  // Without a server the constructor returns early and the client, the handlers and the server
  // stay null. Each benchmark therefore asks this before it touches any of them.
  bool ok() const { return server_ != nullptr; }

  World(const World&) = delete;
  World& operator=(const World&) = delete;
  // The order matters: the client closes first, then the serving loop is cancelled and joined
  // while the dispatcher and handlers it uses still exist. A std::thread destroyed while joinable
  // would terminate the process. After a failed start there is no thread, and the block is
  // skipped.
  ~World() {
    client_.reset();
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
  }

 private:
  World() {
    auto server = mariadbtest::Server::Start();
    if (!server) {
      std::fprintf(stderr, "no server: %s\n", server.error().Message().c_str());
      return;
    }
    server_ = std::move(*server);
    // Given the private server's socket, so that the statements reach that server and not one the
    // host may run.
    mariadb_ =
        std::make_unique<mariadb::Manager>(runner_, systemd_, mariadb::Paths{.Socket = server_->Socket()});
    handlers_ = std::make_unique<Handlers>(
        Deps{.Logger = base::Logger::Discard(), .MariaDB = *mariadb_, .PhpMyAdmin = pma_, .MongoDB = mongo_});
    // Every method is registered before the serving thread starts, so no call can arrive at a
    // half-filled dispatcher.
    handlers_->Register(dispatcher_);
    auto [stop, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    // The context is copied into the lambda because the constructor's local is gone long before
    // the thread ends. The process dials its own agent, so its own uid is the one to allow.
    serving_ = std::thread([this, stop = stop] {
      (void)Serve(
          stop, dispatcher_,
          ServerConfig{.SocketPath = socket_, .AllowedUID = ::getuid(), .Logger = base::Logger::Discard()});
    });
    while (!std::filesystem::exists(socket_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client_ = std::move(*rpc::Client::Dial(socket_, {rpc::WithCallTimeout(std::chrono::minutes(10))}));
  }

  // The declaration order carries dependencies: the socket path is made from run_, systemd_ takes
  // the runner and the lock, and pma_ and mongo_ take systemd_. Destruction runs backwards, so the
  // handlers go before the managers they refer to.
  testutil::TempDir run_;
  std::string socket_ = run_.Join("agent.sock");
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  std::unique_ptr<mariadbtest::Server> server_;
  std::unique_ptr<mariadb::Manager> mariadb_;
  phpmyadmin::Manager pma_{runner_, systemd_};
  mongodb::Manager mongo_{runner_, systemd_};
  std::unique_ptr<Handlers> handlers_;
  Dispatcher dispatcher_{std::nullopt};
  base::CancelFunc cancel_;
  std::thread serving_;
  std::unique_ptr<rpc::Client> client_;
};

// Clean drops what one round made, outside the timing.
void Clean(mariadbtest::Client& root, uint32_t first_uid) {
  for (int i = 0; i < kAccounts; ++i) {
    const uint32_t uid = first_uid + static_cast<uint32_t>(i);
    // IF EXISTS lets the loop pass over accounts that were not made. For a first uid of 41000 it
    // covers u41000 to u41099 and their _blog databases.
    root.Query(base::Format("DROP USER IF EXISTS u%d@localhost", uid));
    root.Query(base::Format("DROP DATABASE IF EXISTS u%d_blog", uid));
  }
}

// An account's primary user, its database and a grant, through the agent.
void BM_AccountsViaAgent(benchmark::State& state) {
  World& w = World::Get();
  if (!w.ok()) return state.SkipWithError("no mariadbd");
  mariadbtest::Client root(w.server().Socket(), "root", "");
  const base::Context ctx;
  uint32_t round = 0;
  for (auto _ : state) {
    // Rounds cycle through 20 first uids: 40000, 41000 and so on up to 59000, then 40000 again.
    // Names come back after 20 rounds, and the upper ones are also used by the next benchmark, so
    // each round relies on Clean having removed the users and databases before it.
    const uint32_t first = 40000 + 1000 * (round++ % 20);
    for (int i = 0; i < kAccounts; ++i) {
      const uint32_t uid = first + static_cast<uint32_t>(i);
      const std::string user = base::Format("u%d", uid);
      // The password is bench-pw'\x once C++ has read the literal. Its quote and backslash make
      // the manager's escaping part of the measured work.
      auto made = w.client().CreateDBUser(ctx, {.UID = uid,
                                                .Password = "bench-pw'\\x",
                                                .MaxUserConnections = 10,
                                                .MaxQueriesPerHour = 5000,
                                                .ResourceGroup = "rg_normal"});
      auto db = w.client().CreateDatabase(ctx, {.UID = uid, .Name = "blog"});
      // The grant takes the full database name, while CreateDatabase above took the short one;
      // both mean the same database, such as u40000_blog.
      auto grant = w.client().GrantDBPrivileges(
          ctx, {.Username = user, .DBName = user + "_blog", .Privileges = "SELECT, INSERT"});
      if (!made || !db || !grant) return state.SkipWithError("a call failed");
    }
    state.PauseTiming();
    Clean(root, first);
    state.ResumeTiming();
  }
  state.counters["accounts"] = kAccounts;
}
// Real time, because the work is done in the server process and the serving thread; the CPU time
// of this thread would leave most of it out.
BENCHMARK(BM_AccountsViaAgent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same calls on the handlers in-process: the manager's part of the agent's time.
void BM_AccountsViaHandlers(benchmark::State& state) {
  World& w = World::Get();
  if (!w.ok()) return state.SkipWithError("no mariadbd");
  mariadbtest::Client root(w.server().Socket(), "root", "");
  const base::Context ctx;
  uint32_t round = 0;
  for (auto _ : state) {
    const uint32_t first = 50000 + 1000 * (round++ % 20);
    for (int i = 0; i < kAccounts; ++i) {
      const uint32_t uid = first + static_cast<uint32_t>(i);
      const std::string user = base::Format("u%d", uid);
      // The same arguments as in BM_AccountsViaAgent, but without encoding, socket and dispatcher.
      // Keep the two alike, or their difference no longer shows what the transport costs.
      auto made = w.handlers().CreateDBUser(ctx, {.UID = uid,
                                                  .Password = "bench-pw'\\x",
                                                  .MaxUserConnections = 10,
                                                  .MaxQueriesPerHour = 5000,
                                                  .ResourceGroup = "rg_normal"});
      auto db = w.handlers().CreateDatabase(ctx, {.UID = uid, .Name = "blog"});
      auto grant = w.handlers().GrantDBPrivileges(
          ctx, {.Username = user, .DBName = user + "_blog", .Privileges = "SELECT, INSERT"});
      if (!made || !db || !grant) return state.SkipWithError("a call failed");
    }
    state.PauseTiming();
    Clean(root, first);
    state.ResumeTiming();
  }
  state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_AccountsViaHandlers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statements on one plain connection.
void BM_AccountsPlainClient(benchmark::State& state) {
  World& w = World::Get();
  if (!w.ok()) return state.SkipWithError("no mariadbd");
  mariadbtest::Client root(w.server().Socket(), "root", "");
  uint32_t round = 0;
  for (auto _ : state) {
    const uint32_t first = 60000 + 1000 * (round++ % 20);
    for (int i = 0; i < kAccounts; ++i) {
      const uint32_t uid = first + static_cast<uint32_t>(i);
      const std::string account = base::Format("`u%d`@'localhost'", uid);
      // In a GRANT the underscore of a database name is a wildcard for any one character, so it is
      // escaped to \_ here. The backticks alone would not stop that.
      const std::string on = base::Format("`u%d\\_blog`.*", uid);
      // Nine statements per account, 900 per iteration: the first three belong to creating the
      // user, the next three to creating the database and the last three to the grant. The strings
      // are built inside the timed part.
      for (const std::string& sql : {
               "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY 'bench-pw\\'\\\\x'",
               "ALTER USER " + account + " WITH MAX_USER_CONNECTIONS 10 MAX_QUERIES_PER_HOUR 5000",
               "ALTER USER " + account + " RESOURCE GROUP rg_normal",  // refused: MariaDB has none
               base::Format("CREATE DATABASE IF NOT EXISTS `u%d_blog` CHARACTER SET utf8mb4 COLLATE "
                            "utf8mb4_unicode_ci",
                            uid),
               "GRANT ALL PRIVILEGES ON " + on + " TO " + account,
               std::string("FLUSH PRIVILEGES"),
               "REVOKE ALL PRIVILEGES ON " + on + " FROM " + account,
               "GRANT SELECT, INSERT ON " + on + " TO " + account,
               std::string("FLUSH PRIVILEGES"),
           }) {
        // The answer is not checked, since the RESOURCE GROUP statement is expected to fail each
        // time.
        benchmark::DoNotOptimize(root.Query(sql));
      }
    }
    state.PauseTiming();
    Clean(root, first);
    state.ResumeTiming();
  }
  state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_AccountsPlainClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void MakeListedDatabases(mariadbtest::Client& root) {
  // The library may call a benchmark function several times while it looks for an iteration count,
  // and two benchmarks need these databases. The flag limits the slow setup to once per process.
  static bool made = false;
  if (made) return;
  for (int i = 0; i < kListedDatabases; ++i)
    root.Query(base::Format("CREATE DATABASE IF NOT EXISTS u%d_db%04d", kListUID, i));
  // Neighbours whose names begin alike.
  root.Query(base::Format("CREATE DATABASE IF NOT EXISTS u%d1_shop", kListUID));
  made = true;
}

// An account's 1,000 databases listed through the agent.
void BM_ListUserDatabasesViaAgent(benchmark::State& state) {
  World& w = World::Get();
  if (!w.ok()) return state.SkipWithError("no mariadbd");
  mariadbtest::Client root(w.server().Socket(), "root", "");
  MakeListedDatabases(root);
  const base::Context ctx;
  for (auto _ : state) {
    auto listed = w.client().ListUserDatabases(ctx, {.UID = kListUID});
    // The databases are u39000_db0000 to u39000_db0999. The neighbour u390001_shop begins with
    // u39000 but not with u39000_, so a listing that ignored the underscore would hold 1001 names
    // and fail here.
    if (!listed || listed->Databases.size() != kListedDatabases) return state.SkipWithError("wrong listing");
  }
}
BENCHMARK(BM_ListUserDatabasesViaAgent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing with SHOW DATABASES on a plain connection.
void BM_ListDatabasesPlainClient(benchmark::State& state) {
  World& w = World::Get();
  if (!w.ok()) return state.SkipWithError("no mariadbd");
  mariadbtest::Client root(w.server().Socket(), "root", "");
  MakeListedDatabases(root);
  for (auto _ : state) {
    // LIKE treats a bare underscore as any one character, so 'u39000_%' would also match
    // u390001_shop; the escape prevents that. The doubled percent sign comes out of Format as a
    // single one.
    auto names = root.Column(base::Format("SHOW DATABASES LIKE 'u%d\\_%%'", kListUID));
    if (names.size() != kListedDatabases) return state.SkipWithError("wrong listing");
  }
}
BENCHMARK(BM_ListDatabasesPlainClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vestrion::agent::databases

BENCHMARK_MAIN();
