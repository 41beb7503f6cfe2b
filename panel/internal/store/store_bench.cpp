// Throughput of the store's hot paths against raw SQLite running the same statements on
// the same kind of file (one connection behind a mutex, statements prepared once).
//
//   vestrion_store_bench   (items_per_second: jobs or accounts per second)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::store {
namespace {

// The number of worker threads Drain starts. Each takes kQueueJobs / kThreads jobs by integer
// division, so a value that does not divide 20000 would leave the remainder in the queue while the
// item count still includes it.
constexpr int kThreads = 1;

const base::Context kCtx;

// Returns a store that is not null, or throws, so callers dereference the result unchecked. The
// name panel.db is fixed: a second call on the same directory reopens what the first one seeded,
// and RawDB opens that same file.
std::unique_ptr<Store> OpenStore(const testutil::TempDir& dir) {
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  if (!store) throw std::runtime_error(store.error().Message());
  return std::move(*store);
}

// Makes the package that the seeded accounts refer to through package_id, and returns its id.
int64_t SeedPackage(Store& store) {
  types::Limits limits;
  limits.CPUQuotaPercent = 100;
  limits.MemoryMaxBytes = int64_t{1} << 30;
  limits.TasksMax = 100;
  limits.DiskQuotaBytes = int64_t{1} << 30;
  limits.InodeQuota = 100000;
  return PackageRepo(store.DB()).CreatePackage(kCtx, "basic", std::nullopt, limits).value();
}

// FillQueue queues jobs without an order key, or spread over keys order keys (a zone's jobs).
void FillQueue(Store& store, int jobs, int keys = 0) {
  // The insert below names no lane, so each job takes the column's default, while both drains
  // claim from the lane "default".
  auto conn = store.DB().Acquire(kCtx).value();
  // One transaction holds all the inserts, so filling the queue costs one commit instead of one
  // for each job.
  auto tx = conn.Begin().value();
  for (int i = 0; i < jobs; ++i) {
    const std::string now = NowText();
    // Keys go round in turn: with 20000 jobs and 200 keys, jobs 0, 200, 400 and so on share
    // "dns.zone:z0.test", 100 jobs to a key. With keys at 0 the order key is empty, which the
    // claim treats as no ordering, and the modulo is never evaluated.
    const std::string key = keys > 0 ? "dns.zone:z" + std::to_string(i % keys) + ".test" : "";
    (void)conn
        .Exec(
            "INSERT INTO jobs (created_at, updated_at, kind, state, payload, order_key) VALUES (?, ?, ?, "
            "'pending', ?, ?)",
            now, now, "account.create", "{}", key)
        .value();
  }
  (void)tx.Commit().value();
}

// --- Raw SQLite: the same statements, prepared once, one connection behind a mutex --------

class RawDB {
 public:
  // Without SQLITE_OPEN_CREATE the file must already exist, so a Store has to have made it and its
  // tables first. SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection; threads
  // that share a RawDB must hold Mu around their use of it and its statements.
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("open");
    }
    sqlite3_busy_timeout(db_, 5000);
    // WAL mode is recorded in the database file, but synchronous and foreign_keys belong to the
    // connection and have to be set on each one that is opened.
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON",
                 nullptr, nullptr, nullptr);
  }
  // The object owns the connection and the cached statements; a copy would finalize and close them
  // a second time.
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;
  ~RawDB() {
    // Statements go before the connection, because sqlite3_close refuses with SQLITE_BUSY while
    // any of them is still open.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  // Prepares each SQL text once and hands out the same statement afterwards. The cache keeps
  // ownership, so callers reset the statement but never finalize it. Bindings survive a reset, so
  // a caller binds every parameter again before the next run.
  sqlite3_stmt* Stmt(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    cache_.emplace(sql, stmt);
    return stmt;
  }
  void Text(sqlite3_stmt* s, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers pass temporaries such
    // as FormatTime(...), which are gone before the statement is stepped.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  std::mutex Mu;  // the one connection, as the store has it

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// Picks and marks a job in one statement, so no other claim can come between the two. Parameters
// are, in order: lease end, worker, update time, lane, current time, and the limit of running jobs
// per resource key, twice. A job with an order key waits while an earlier one of its key is
// pending or running: of jobs 0 and 200 on key z0, the second becomes claimable only once the
// first has left both states. The reader uses RETURNING columns by position, so their order must
// stay in step with it.
constexpr const char* kRawClaim =
    "UPDATE jobs SET state = 'running', attempts = attempts + 1, lease_until = ?, worker_id = ?, updated_at "
    "= ? "
    "WHERE id = (SELECT j.id FROM jobs j WHERE j.lane = ? AND j.state = 'pending' "
    "AND (j.not_before = '' OR j.not_before <= ?) AND (? <= 0 OR (SELECT COUNT(*) FROM jobs r "
    "WHERE r.lane = j.lane AND r.state = 'running' AND r.resource_key = j.resource_key) < ?) "
    "AND (j.order_key = '' OR NOT EXISTS (SELECT 1 FROM jobs o WHERE o.order_key = j.order_key "
    "AND o.state IN ('pending', 'running') AND o.id < j.id)) "
    "ORDER BY j.id LIMIT 1) RETURNING id, created_at, updated_at, kind, state, attempts, payload, result, "
    "lease_until, account_id, worker_id, lane, resource_key, not_before, max_attempts, order_key";
constexpr const char* kRawComplete =
    "UPDATE jobs SET state = 'done', result = ?, updated_at = ?, lease_until = '' WHERE id = ?";

// --- Claim + complete: four workers drain one queue -----------------------------------------

constexpr int kQueueJobs = 20000;

// Drain runs four workers until each has claimed and completed its share of the queue; one
// benchmark iteration is one drain of kQueueJobs jobs.
template <typename Work>
void Drain(benchmark::State& state, Work&& work) {
  // Set by the first worker whose call fails; the others see it before their next job and stop. It
  // is read for the report only after every thread has joined, so state is touched by the
  // benchmark's own thread alone.
  std::atomic<bool> failed = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    // Every worker calls the same work object, so with more than one thread it must bear
    // concurrent calls. The worker's number is captured by value because the loop goes on changing
    // w.
    workers.emplace_back([&, w] {
      const std::string worker = "w" + std::to_string(w);
      for (int i = 0; i < kQueueJobs / kThreads && !failed; ++i) {
        if (!work(worker)) failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) state.SkipWithError("a claim or completion failed");
}

// BM_StoreClaimComplete drains jobs without an order key (range 0) or spread over order keys
// (range 200): each claim then looks for an earlier job of its key.
void BM_StoreClaimComplete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const testutil::TempDir dir;
    // Filled through a store of its own, closed again, as for the raw run: the process's
    // allocator then starts both drains in the same state.
    FillQueue(*OpenStore(dir), kQueueJobs, static_cast<int>(state.range(0)));
    auto store = OpenStore(dir);
    JobRepo jobs(store->DB());
    state.ResumeTiming();
    Drain(state, [&](const std::string& worker) {
      const base::Time now = base::Time::Now();
      auto job = jobs.ClaimNextJobInLane(kCtx, "default", worker, 0, now.Add(std::chrono::seconds(300)), now);
      // A failed claim ends the expression before job->ID is read, and counts as a failed drain
      // just as a failed completion does.
      return job && jobs.CompleteJob(kCtx, job->ID, R"({"ok":true})");
    });
    state.PauseTiming();
    // Closing the store here, with the clock stopped, keeps the close out of the measured time.
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kQueueJobs);
}
// The drain happens on worker threads, so real time is used: the CPU time of the main thread,
// which mostly waits in join, would not show it. Three iterations of 20000 jobs give 60000 items.
BENCHMARK(BM_StoreClaimComplete)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawClaimComplete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const testutil::TempDir dir;
    // The temporary store lives until the end of this statement, so it is closed before RawDB
    // opens the file.
    FillQueue(*OpenStore(dir), kQueueJobs);
    RawDB raw(dir.Join("panel.db"));
    state.ResumeTiming();
    Drain(state, [&](const std::string& worker) {
      const base::Time now = base::Time::Now();
      // Two operations, each taking the connection for itself, as the store's do.
      std::unique_lock lock(raw.Mu);
      sqlite3_stmt* claim = raw.Stmt(kRawClaim);
      raw.Text(claim, 1, FormatTime(now.Add(std::chrono::seconds(300))));
      raw.Text(claim, 2, worker);
      raw.Text(claim, 3, NowText());
      raw.Text(claim, 4, "default");
      raw.Text(claim, 5, FormatTime(now));
      // Zero for both limit parameters makes "? <= 0" true, so the count of running jobs does not
      // restrict the claim.
      sqlite3_bind_int64(claim, 6, 0);
      sqlite3_bind_int64(claim, 7, 0);
      // An empty result gives SQLITE_DONE and counts as failure: the drain asks for no more jobs
      // than were queued. On SQLITE_ROW the update is already made, since SQLite applies all
      // changes of a RETURNING statement before it yields the first row.
      if (sqlite3_step(claim) != SQLITE_ROW) return false;
      // Read the row as the store does (times parsed), so both sides do the same work.
      Job job;
      job.ID = sqlite3_column_int64(claim, 0);
      for (const int col : {1, 2, 8}) {
        (void)ParseTime(reinterpret_cast<const char*>(sqlite3_column_text(claim, col)));  // NOLINT
      }
      job.Kind = reinterpret_cast<const char*>(sqlite3_column_text(claim, 3));       // NOLINT
      job.Payload = reinterpret_cast<const char*>(sqlite3_column_text(claim, 6));    // NOLINT
      job.WorkerID = reinterpret_cast<const char*>(sqlite3_column_text(claim, 10));  // NOLINT
      job.Lane = reinterpret_cast<const char*>(sqlite3_column_text(claim, 11));      // NOLINT
      // The reset ends the statement and its implicit transaction. It also invalidates the column
      // text pointers, so the fields are copied into job beforehand.
      sqlite3_reset(claim);
      lock.unlock();
      lock.lock();
      sqlite3_stmt* complete = raw.Stmt(kRawComplete);
      raw.Text(complete, 1, R"({"ok":true})");
      raw.Text(complete, 2, NowText());
      sqlite3_bind_int64(complete, 3, job.ID);
      // SQLITE_DONE alone would also come back for an id that matches no row; the change count of
      // 1 shows that the job was really updated.
      const bool done =
          sqlite3_step(complete) == SQLITE_DONE && sqlite3_changes(sqlite3_db_handle(complete)) == 1;
      sqlite3_reset(complete);
      return done;
    });
  }
  state.SetItemsProcessed(state.iterations() * kQueueJobs);
}
BENCHMARK(BM_RawClaimComplete)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- CreateAccount + GetAccount, one thread ------------------------------------------------

void BM_StoreCreateGetAccount(benchmark::State& state) {
  const testutil::TempDir dir;
  const int64_t package = SeedPackage(*OpenStore(dir));  // as for the raw run
  auto store = OpenStore(dir);
  AccountRepo accounts(store->DB());
  // Runs on through all iterations, which share one database, so each username is new and the
  // accounts table grows as the benchmark proceeds.
  int64_t n = 0;
  for (auto _ : state) {
    auto created = accounts.CreateAccount(
        kCtx, NewAccount{.Username = "user" + std::to_string(n++),
                         .Role = types::kRoleUser,
                         .PackageID = package,
                         .PasswordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"});
    if (!created) {
      state.SkipWithError(created.error().Message().c_str());
      break;
    }
    auto acc = accounts.GetAccount(kCtx, created->ID);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreCreateGetAccount)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawCreateGetAccount(benchmark::State& state) {
  const testutil::TempDir dir;
  int64_t package = 0;
  {
    auto store = OpenStore(dir);
    package = SeedPackage(*store);
  }
  RawDB raw(dir.Join("panel.db"));
  int64_t n = 0;
  for (auto _ : state) {
    const std::lock_guard lock(raw.Mu);
    // IMMEDIATE takes the write lock before the highest uid is read, so no other connection can
    // add an account between that read and the insert.
    raw.Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* max = raw.Stmt("SELECT MAX(uid) FROM accounts");
    sqlite3_step(max);
    // MAX over an empty table still yields one row, holding NULL, which counts as 0 here.
    const int64_t max_uid = sqlite3_column_type(max, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(max, 0);
    sqlite3_reset(max);
    sqlite3_stmt* mark = raw.Stmt("SELECT value FROM system_settings WHERE key = ?");
    raw.Text(mark, 1, std::string(kUIDHighWaterKey));
    const int64_t high = sqlite3_step(mark) == SQLITE_ROW ? sqlite3_column_int64(mark, 0) : 0;
    sqlite3_reset(mark);
    // The next uid is one above the larger of the highest uid in use and the stored mark, but at
    // least kFirstHostingUID. With a highest uid of 100005 and a mark of 100009 the result is
    // 100010, so uids of removed accounts above 100005 are not given out again.
    const uint32_t uid =
        std::max<uint32_t>(types::kFirstHostingUID, static_cast<uint32_t>(std::max(max_uid, high)) + 1U);
    const std::string now = NowText();
    sqlite3_stmt* insert = raw.Stmt(
        "INSERT INTO accounts (username, uid, role, package_id, email, password_hash, parent_id, state, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'provisioning', ?, ?)");
    raw.Text(insert, 1, "user" + std::to_string(n++));
    sqlite3_bind_int64(insert, 2, uid);
    raw.Text(insert, 3, "user");
    sqlite3_bind_int64(insert, 4, package);
    raw.Text(insert, 5, "");
    raw.Text(insert, 6, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
    sqlite3_bind_null(insert, 7);
    raw.Text(insert, 8, now);
    raw.Text(insert, 9, now);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    sqlite3_reset(insert);
    const int64_t id = sqlite3_last_insert_rowid(sqlite3_db_handle(insert));
    // Raises the mark in the same transaction as the insert, so account and mark are committed
    // together. The first account creates the settings row and later ones overwrite it.
    sqlite3_stmt* upsert = raw.Stmt(
        "INSERT INTO system_settings (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    raw.Text(upsert, 1, std::string(kUIDHighWaterKey));
    raw.Text(upsert, 2, std::to_string(uid));
    raw.Text(upsert, 3, now);
    sqlite3_step(upsert);
    sqlite3_reset(upsert);
    raw.Exec("COMMIT");

    sqlite3_stmt* get = raw.Stmt(
        "SELECT id, username, uid, role, package_id, email, state, suspended, parent_id, created_at, "
        "updated_at "
        "FROM accounts WHERE id = ?");
    sqlite3_bind_int64(get, 1, id);
    if (sqlite3_step(get) == SQLITE_ROW) {
      types::Account acc;
      acc.ID = sqlite3_column_int64(get, 0);
      acc.Username = reinterpret_cast<const char*>(sqlite3_column_text(get, 1));  // NOLINT
      acc.UID = static_cast<uint32_t>(sqlite3_column_int64(get, 2));
      acc.Role = types::Role(reinterpret_cast<const char*>(sqlite3_column_text(get, 3)));           // NOLINT
      acc.State = types::AccountState(reinterpret_cast<const char*>(sqlite3_column_text(get, 6)));  // NOLINT
      acc.CreatedAt =
          ParseTime(reinterpret_cast<const char*>(sqlite3_column_text(get, 9))).value();  // NOLINT
      acc.UpdatedAt =
          ParseTime(reinterpret_cast<const char*>(sqlite3_column_text(get, 10))).value();  // NOLINT
      benchmark::DoNotOptimize(acc);
    }
    sqlite3_reset(get);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCreateGetAccount)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- Listing 10,000 accounts, several clients at once ---------------------------------------

constexpr int kListed = 10000;
constexpr int kListsPerClient = 4;

// SeedListed makes a reseller with kListed accounts below it and returns its id.
int64_t SeedListed(Store& store) {
  const int64_t package = SeedPackage(store);
  const int64_t reseller = AccountRepo(store.DB())
                               .CreateAccount(kCtx, NewAccount{.Username = "reseller",
                                                               .Role = types::kRoleReseller,
                                                               .PackageID = package,
                                                               .PasswordHash = "x"})
                               .value()
                               .ID;
  // The recursive query counts i from 1 to kListed and inserts all accounts in one statement, past
  // the repository. The last row is 'listed10000' with uid 110000. Each has the reseller as its
  // direct parent.
  const std::string now = NowText();
  (void)store.DB()
      .Exec(kCtx,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO accounts (username, uid, role, package_id, email, password_hash, parent_id, state, "
            "created_at, updated_at) SELECT 'listed' || i, 100000 + i, 'user', ?, 'listed' || i || "
            "'@example.test', 'x', ?, 'active', ?, ? FROM n",
            kListed, package, reseller, now, now)
      .value();
  return reseller;
}

// The values are the benchmark's third argument, cast straight to this type, so they must match
// the list given to ArgsProduct.
enum class Listing : int64_t {
  kAdministrator = 0,   // every account
  kReseller = 1,        // the reseller's subtree in one statement
  kResellerTwoStep = 2  // the descendants' ids, then the accounts by id list
};

// BM_ListAccounts: arguments are the readers of panel.db (0: every statement on the one
// connection), the clients listing at once, and the listing. One item is one listing.
void BM_ListAccounts(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const auto listing = static_cast<Listing>(state.range(2));
  const testutil::TempDir dir;
  const int64_t reseller = SeedListed(*OpenStore(dir));
  // Opened directly instead of through Store, whose Open passes no options, so that the number of
  // readers can be set. The seeding store is closed by then.
  sqlite::Database db(dir.Join("panel.db"), sqlite::Database::Options{.Readers = readers});
  AccountRepo accounts(db);
  HierarchyRepo hierarchy(db);
  // All client threads call this one closure at the same time, and through it the same two
  // repositories.
  const auto list = [&]() -> base::Result<std::vector<types::Account>> {
    switch (listing) {
      case Listing::kAdministrator:
        return accounts.ListAccounts(kCtx, {});
      case Listing::kReseller:
        return hierarchy.ListSubtreeAccounts(kCtx, reseller);
      case Listing::kResellerTwoStep: {
        auto below = hierarchy.Descendants(kCtx, reseller);
        if (!below) return below.error();
        // Puts the reseller's own id in front of those below it, so that the second step fetches
        // its account too.
        below->insert(below->begin(), reseller);
        return accounts.GetAccounts(kCtx, *below);
      }
    }
    // Reached only when the argument is a number outside the enum, which the cast above lets
    // through.
    return base::New("unknown listing");
  };
  for (auto _ : state) {
    std::atomic<bool> failed = false;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (int i = 0; i < kListsPerClient; ++i) {
          auto found = list();
          // SeedListed makes 10001 accounts, the reseller included. The test asks for at least
          // 10000, so it holds whether or not a listing counts the reseller itself.
          if (!found || found->size() < static_cast<size_t>(kListed)) failed = true;
          benchmark::DoNotOptimize(found);
        }
      });
    }
    // The threads refer to failed and to list on this stack frame, so all must end before the
    // result is read and the iteration's variables go away.
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("a listing failed or came back short");
      break;
    }
  }
  // With 8 clients one iteration is 8 × 4 = 32 listings.
  state.SetItemsProcessed(state.iterations() * clients * kListsPerClient);
}
// The product gives 27 runs: three reader counts, three client counts and three listings.
BENCHMARK(BM_ListAccounts)
    ->ArgNames({"readers", "clients", "listing"})
    ->ArgsProduct({{0, 4, 8}, {1, 8, 16}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::store

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
