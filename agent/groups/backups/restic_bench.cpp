// "ResticBackup" of a 1 GiB home in 20,000 files through the agent's method against restic
// backup of the same tree run directly, first run (fresh repository) and second run (the
// parent snapshot known); "BackupDatabases" of a 100-table database against one mysqldump of
// it, on a private mariadbd. Needs root and restic.
//
//   build/bench/vestrion_agent_backups_restic_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "agent/groups/backups/backups.h"
#include "agent/groups/backups/beneath.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

// Times backups made through the agent's handlers against bare restic and mysqldump commands over
// the same data. One World, built on first use, holds the generated home, the database server and
// the handlers for every benchmark. A first-run benchmark has Fresh empty its repository while the
// clock is paused, then times AgentBackup or Shell; a failure in either marks the benchmark as
// skipped with an error. The second-run benchmarks take the repository the first run left, so they
// depend on the order of registration at the end.
constexpr uint32_t kUID = 20950;
constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
// The division rounds down: 1,073,741,824 / 20,000 gives 53,687 bytes a file, so the tree is 1,824
// bytes short of the full GiB that the throughput figures count.
constexpr size_t kFileBytes = (size_t{1} << 30) / (kDirs * kFilesPerDir);
constexpr int kTables = 100;
constexpr int kRowsPerTable = 5000;

class World {
 public:
  // Building fills the home and the database, which takes long; a benchmark that calls this ahead
  // of its loop keeps that work out of its time.
  static World& Get() {
    static World world;
    return world;
  }
  // Spells out the number in kUID, so the two must change together.
  std::string Home() const { return tmp_.Join("home/u20950"); }
  std::string Join(const std::string& n) const { return tmp_.Join(n); }
  Handlers& handlers() { return *handlers_; }
  const mariadbtest::Server* DB() const { return db_.get(); }
  rpc::ResticRepoWire Repo(const std::string& name) const {
    return {.URL = tmp_.Join(name), .Password = "bench", .Env = {}};
  }
  // Direct runs restic itself with the environment the agent gives it.
  std::string Direct(const std::string& repo, const std::string& args) const {
    // The line goes to a shell unquoted, so paths and args must hold no blanks or shell
    // characters. The password must equal the one in Repo, because Fresh creates the agent's
    // repositories through this command too.
    return base::Format(
        "env -i RESTIC_PASSWORD=bench XDG_CACHE_HOME=%s PATH=/usr/sbin:/usr/bin:/sbin:/bin "
        "restic --repo %s %s > /dev/null",
        tmp_.Join("cache"), tmp_.Join(repo), args);
  }

 private:
  World() {
    (void)base::MkdirAll(Home(), 0701);
    // A fixed seed gives the same tree on each run, which keeps results comparable.
    std::mt19937_64 rng(1);
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ",  "<?php ",
                           "echo ",  "$x; ",  "\n",     "return ", "12345 "};
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = base::Format("%s/d%03d", Home(), d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string body;
        body.reserve(kFileBytes);
        // Each file differs, as a real home's do, so that restic cannot fold them into one.
        body += std::to_string(rng()) + "\n";
        while (body.size() < kFileBytes) body += words[rng() % 10];
        // The last word may run past the size; the cut makes every file exactly kFileBytes long.
        body.resize(kFileBytes);
        (void)base::WriteFileAtomic(base::Format("%s/f%03d.php", dir, f), body);
      }
    }
    // Without a server db_ stays null; the restic benchmarks still run and the database ones skip
    // themselves.
    if (auto server = mariadbtest::Server::Start()) db_ = std::move(*server);
    if (db_) FillDatabase();
    handlers_ = std::make_unique<Handlers>(
        Deps{.MariaDB = {.Socket = db_ ? db_->Socket() : "", .User = "root"},
             .Homes = tmp_.Join("home"),
             .Restic = {.Runner = &runner_, .CacheDir = tmp_.Join("cache"), .StateDir = tmp_.Join("state")},
             .StageRoot = tmp_.Join("stage")});
  }

  void FillDatabase() {
    const std::string db = base::Format("u%d_shop", kUID);
    std::vector<std::string> sql = {
        "SET SESSION max_recursive_iterations = 1000000", "CREATE DATABASE " + db,
        "CREATE TABLE " + db + ".t000 (id INT PRIMARY KEY, name VARCHAR(64), body TEXT, n BIGINT)",
        base::Format("INSERT INTO %s.t000 WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
                     "WHERE i < %d) "
                     "SELECT i, CONCAT('name-', i), REPEAT(MD5(i), 4), i * 7 FROM s",
                     db, kRowsPerTable)};
    // Starts at 1 because t000 is already filled with 5,000 rows. LIKE copies only the definition,
    // so each further table needs its own INSERT; together they hold 500,000 rows.
    for (int t = 1; t < kTables; ++t) {
      sql.push_back(base::Format("CREATE TABLE %s.t%03d LIKE %s.t000", db, t, db));
      sql.push_back(base::Format("INSERT INTO %s.t%03d SELECT * FROM %s.t000", db, t, db));
    }
    if (std::string err = db_->Admin(sql); !err.empty()) std::fprintf(stderr, "fill: %s\n", err.c_str());
  }

  // Members are destroyed in reverse order: the handlers, which hold a pointer to runner_, go
  // before it, and the directory goes last.
  testutil::TempDir tmp_;
  base::ExecRunner runner_;
  std::unique_ptr<mariadbtest::Server> db_;
  std::unique_ptr<Handlers> handlers_;
};

void Shell(benchmark::State& state, const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// Callers pause the clock around this. The old repository has to go first, since restic init
// refuses one that already exists.
void Fresh(benchmark::State& state, World& w, const std::string& repo) {
  (void)RemoveAll(w.Join(repo));
  Shell(state, w.Direct(repo, "init"));
}

// Calls the handler in process, so no transport between panel and agent is in the figure.
void AgentBackup(benchmark::State& state, const std::string& repo) {
  World& w = World::Get();
  auto r =
      w.handlers().ResticBackup(base::Context::Background(), {.Repo = w.Repo(repo), .SrcPath = w.Home()});
  if (!r) state.SkipWithError(r.error().Message().c_str());
}

void BM_ResticBackupFirst(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(state, w, "agent-repo");
    state.ResumeTiming();
    AgentBackup(state, "agent-repo");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

// Needs the snapshot from BM_ResticBackupFirst as parent. The rate counts the whole tree, though
// restic need not read unchanged files again.
void BM_ResticBackupSecond(benchmark::State& state) {
  for (auto _ : state) AgentBackup(state, "agent-repo");
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void BM_DirectResticFirst(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(state, w, "direct-repo");
    state.ResumeTiming();
    Shell(state, w.Direct("direct-repo", "backup --json " + w.Home()));
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void BM_DirectResticSecond(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) Shell(state, w.Direct("direct-repo", "backup --json " + w.Home()));
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void BM_BackupDatabases(benchmark::State& state) {
  World& w = World::Get();
  // An error set before the loop keeps its body from running, so the handler is not called without
  // a server.
  if (w.DB() == nullptr) state.SkipWithError("no mariadbd");
  for (auto _ : state) {
    state.PauseTiming();
    Fresh(state, w, "db-repo");
    state.ResumeTiming();
    auto r =
        w.handlers().BackupDatabases(base::Context::Background(), {.UID = kUID, .Repo = w.Repo("db-repo")});
    if (!r) state.SkipWithError(r.error().Message().c_str());
    if (r) state.counters["bytes_dumped"] = static_cast<double>(r->BytesDumped);
  }
}

// Writes a plain file and no repository, so it measures the dump alone, whereas BM_BackupDatabases
// also stores its result.
void BM_OneMysqldump(benchmark::State& state) {
  World& w = World::Get();
  if (w.DB() == nullptr) state.SkipWithError("no mariadbd");
  for (auto _ : state)
    Shell(state, base::Format("mysqldump --socket=%s --user=root --single-transaction --quick u%d_shop > %s",
                              w.DB() ? w.DB()->Socket() : "", kUID, w.Join("one.sql")));
}

// One iteration keeps the library from repeating a long run until its minimum time is met. Real
// time is used because the work happens in child processes, which this process's CPU time would
// miss.
BENCHMARK(BM_ResticBackupFirst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ResticBackupSecond)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DirectResticFirst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DirectResticSecond)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BackupDatabases)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneMysqldump)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vestrion::agent::backups

BENCHMARK_MAIN();
