// The hourly roll-up over one day of raw rows (a sample every five minutes) of 1,000
// accounts, through the store against the same statement run by the sqlite3 command-line
// tool on the same file. Both rewrite every hourly row of the day on each run.
//
//   vestrion_store_metrics_bench   (items_per_second: raw rows rolled up per second)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "panel/internal/store/metrics.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::store {
namespace {

const base::Context kCtx;
constexpr int kAccounts = 1000;
constexpr int kSamplesPerDay = 24 * 12;
const base::Time kDayStart = base::Time::FromUnix(1714521600);  // 2024-05-01T00:00:00Z
const base::Time kNextDay = kDayStart.Add(std::chrono::hours(24));

// The statement of MetricsRepo::RollupRawToHourly, with its cut-off written in.
const std::string kRollupSQL =
    "INSERT OR REPLACE INTO resource_metrics_hourly (account_id, ts, cpu_usec, mem_bytes_max, "
    "mem_bytes_avg, io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes, cpu_usec_peak, "
    "io_read_peak, io_write_peak, bw_out_peak) SELECT account_id, strftime('%Y-%m-%dT%H:00:00Z', ts) AS "
    "bucket, SUM(cpu_usec_delta), MAX(mem_bytes), CAST(AVG(mem_bytes) AS INTEGER), SUM(io_read_delta), "
    "SUM(io_write_delta), MAX(disk_bytes), SUM(bw_out_delta), MAX(cpu_usec_delta), MAX(io_read_delta), "
    "MAX(io_write_delta), MAX(bw_out_delta) FROM resource_metrics_raw WHERE ts < '2024-05-02T00:00:00Z' "
    "GROUP BY account_id, bucket;";

// Day is a store whose metrics.db holds one day of raw rows of every account.
struct Day {
  Day() {
    auto opened = Store::Open(kCtx, Dir.Join("panel.db"));
    if (!opened) throw std::runtime_error(opened.error().Message());
    St = std::move(*opened);
    auto n = St->MetricsDB().Exec(
        kCtx,
        "WITH RECURSIVE a(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM a WHERE id < ?), "
        "s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < ? - 1) "
        "INSERT INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, io_read_delta, "
        "io_write_delta, disk_bytes, bw_out_delta) SELECT id, strftime('%Y-%m-%dT%H:%M:00Z', "
        "'2024-05-01', '+' || (n * 5) || ' minutes'), 1000 + id + n, 1048576 * id + n, 4096 * n, 8192 * n, "
        "1073741824, 512 * (id + n) FROM a, s",
        kAccounts, kSamplesPerDay);
    if (!n) throw std::runtime_error(n.error().Message());
    Repo = std::make_unique<MetricsRepo>(St->DB(), St->MetricsDB());
  }

  testutil::TempDir Dir;
  std::unique_ptr<Store> St;
  std::unique_ptr<MetricsRepo> Repo;
};

Day& Shared() {
  static Day day;
  return day;
}

void BM_RollupRawToHourly(benchmark::State& state) {
  Day& day = Shared();
  for (auto _ : state) {
    auto n = day.Repo->RollupRawToHourly(kCtx, kNextDay);
    if (!n || *n != int64_t{kAccounts} * 24) state.SkipWithError("roll-up failed");
  }
  state.SetItemsProcessed(state.iterations() * kAccounts * kSamplesPerDay);
}
BENCHMARK(BM_RollupRawToHourly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same statement through the sqlite3 tool, one process per run (its
// start-up included, a few milliseconds).
void BM_SqliteCLIRollup(benchmark::State& state) {
  Day& day = Shared();
  const std::string cmd = "sqlite3 " + MetricsPath(day.Dir.Join("panel.db")) + " >/dev/null";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "w");
    if (p == nullptr) {
      state.SkipWithError("popen sqlite3");
      break;
    }
    std::fputs(("PRAGMA busy_timeout=5000;\n" + kRollupSQL + "\n").c_str(), p);
    if (::pclose(p) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kAccounts * kSamplesPerDay);
}
BENCHMARK(BM_SqliteCLIRollup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vestrion::store

BENCHMARK_MAIN();
