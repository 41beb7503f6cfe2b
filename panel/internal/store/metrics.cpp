// Resource metrics in metrics.db: raw samples, hourly and daily buckets, their roll-ups
// and retention, and the listing of the accounts to sample (panel.db).
//
// Bucket times are whole hours or days in UTC time text, so comparing them as text orders
// them like the instants they stand for.
#include "panel/internal/store/metrics.h"

#include <chrono>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/strings.h"

namespace vestrion::store {
namespace {

// Tier is a metrics table and its CPU column.
struct Tier {
  std::string_view Table;
  // True for the raw table alone. MetricsRange uses it to pick the column expressions that fit the
  // table, and AggregateAcrossAccounts uses it to refuse the tier.
  bool Raw;
};

// The table name goes into the SQL text itself, since a table name cannot be a bound parameter. It
// is one of the three literals here and not the caller's string, and an unknown tier ends in an
// error before a query is built.
base::Result<Tier> ResolveTier(std::string_view tier) {
  if (tier == kMetricsTierRaw) return Tier{"resource_metrics_raw", true};
  if (tier == kMetricsTierHourly) return Tier{"resource_metrics_hourly", false};
  if (tier == kMetricsTierDaily) return Tier{"resource_metrics_daily", false};
  return base::Errorf("store: unknown metrics tier %q (want raw|hourly|daily)", tier);
}

// The columns of an AggregateMetric as a bucket table holds them, and as a raw sample gives
// them: each delta stands for both the total and the peak.
// AggregateColumns maps the expressions that give an AggregateMetric's values in field order.
template <typename... Names>
constexpr auto AggregateColumns(Names... n) {
  using M = AggregateMetric;
  // Names are matched to fields by position alone. Two swapped integer columns would still compile
  // and fill the wrong fields, so the thirteen arguments must keep the order of the Col list
  // below.
  const std::string_view names[] = {n...};
  return ColumnsOf<M>(Col(names[0], &M::AccountID), Col(names[1], &M::Timestamp), Col(names[2], &M::CPUUsec),
                      Col(names[3], &M::CPUUsecPeak), Col(names[4], &M::MemBytesMax),
                      Col(names[5], &M::MemBytesAvg), Col(names[6], &M::IOReadBytes),
                      Col(names[7], &M::IOReadPeak), Col(names[8], &M::IOWriteBytes),
                      Col(names[9], &M::IOWritePeak), Col(names[10], &M::DiskBytesMax),
                      Col(names[11], &M::BWOutBytes), Col(names[12], &M::BWOutPeak));
}

// An AggregateMetric as a bucket table holds it, as a raw sample gives it (each delta stands
// for both the total and the peak), and summed over several accounts' buckets.
constexpr auto kBucketColumns = AggregateColumns(
    "account_id", "ts", "cpu_usec", "cpu_usec_peak", "mem_bytes_max", "mem_bytes_avg", "io_read_bytes",
    "io_read_peak", "io_write_bytes", "io_write_peak", "disk_bytes_max", "bw_out_bytes", "bw_out_peak");
// A raw sample with cpu_usec_delta 10 and mem_bytes 100 reads as CPUUsec and CPUUsecPeak 10, and
// MemBytesMax and MemBytesAvg 100.
constexpr auto kRawAsBucketColumns = AggregateColumns(
    "account_id", "ts", "cpu_usec_delta", "cpu_usec_delta", "mem_bytes", "mem_bytes", "io_read_delta",
    "io_read_delta", "io_write_delta", "io_write_delta", "disk_bytes", "bw_out_delta", "bw_out_delta");
// Traffic, CPU and I/O add up over the accounts, but memory and disk do not: their maximum is that
// of the largest single account, and the memory average is the mean of the accounts' averages, cut
// to an integer (1000 and 4001 give 2500). The summed peaks are an upper bound, as the accounts
// need not have peaked at the same moment. The literal 0 fills AccountID.
constexpr auto kSumColumns = AggregateColumns(
    "0", "ts", "SUM(cpu_usec)", "SUM(cpu_usec_peak)", "MAX(mem_bytes_max)",
    "CAST(AVG(mem_bytes_avg) AS INTEGER)", "SUM(io_read_bytes)", "SUM(io_read_peak)", "SUM(io_write_bytes)",
    "SUM(io_write_peak)", "MAX(disk_bytes_max)", "SUM(bw_out_bytes)", "SUM(bw_out_peak)");

constexpr auto kRawColumns = [] {
  using M = ResourceMetric;
  return ColumnsOf<M>(Col("account_id", &M::AccountID), Col("ts", &M::Timestamp),
                      Col("cpu_usec_delta", &M::CPUUsecDelta), Col("mem_bytes", &M::MemBytes),
                      Col("io_read_delta", &M::IOReadDelta), Col("io_write_delta", &M::IOWriteDelta),
                      Col("disk_bytes", &M::DiskBytes), Col("bw_out_delta", &M::BWOutDelta));
}();

constexpr auto kReadingColumns = [] {
  using R = CounterReading;
  return ColumnsOf<R>(Col("account_id", &R::AccountID), Col("uid", &R::UID),
                      Col("cpu_usec_total", &R::CPUUsecTotal), Col("io_read_bytes", &R::IOReadBytes),
                      Col("io_write_bytes", &R::IOWriteBytes), Col("bw_out_bytes", &R::BWOutBytes),
                      Col("read_at", &R::ReadAt));
}();

constexpr auto kActiveAccountColumns =
    ColumnsOf<ActiveAccount>(Col("id", &ActiveAccount::ID), Col("uid", &ActiveAccount::UID));

// These are the widths of the buckets the roll-ups write. Trimming rounds by them, so they must
// stay in step with the strftime formats in the two roll-up statements.
constexpr base::Duration kHour = std::chrono::hours(1);
constexpr base::Duration kDay = std::chrono::hours(24);

}  // namespace

base::Result<std::vector<ActiveAccount>> MetricsRepo::ListActiveAccountUIDs(const base::Context& ctx) {
  // This query runs on db_; the others in the class run on metrics_db_.
  auto rows = db_->Query(
      ctx, "SELECT " + kActiveAccountColumns.Select() +
               " FROM accounts WHERE state = 'active' AND suspended = 0 AND role = 'user' ORDER BY uid");
  if (!rows) return base::Wrap(rows.error(), "store: list active accounts");
  return rows->All(kActiveAccountColumns);
}

// Writes the raw row alone and leaves the stored counter readings and unmeasured figures as they
// are; RecordSample is the call that keeps the three in step. The replacement rests on a unique
// key over account_id and ts in the table.
base::Result<void> MetricsRepo::InsertResourceMetric(const base::Context& ctx, const ResourceMetric& metric) {
  auto n = metrics_db_->Exec(
      ctx,
      "INSERT OR REPLACE INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, "
      "io_read_delta, io_write_delta, disk_bytes, bw_out_delta) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      metric.AccountID, metric.Timestamp, metric.CPUUsecDelta, metric.MemBytes, metric.IOReadDelta,
      metric.IOWriteDelta, metric.DiskBytes, metric.BWOutDelta);
  if (!n) return base::Wrap(n.error(), "store: insert metric");
  return {};
}

base::Result<std::optional<ResourceMetric>> MetricsRepo::LatestRawMetric(const base::Context& ctx,
                                                                         int64_t account_id) {
  // The same column set builds the SELECT list and reads the row, so the two cannot drift apart.
  auto metric =
      metrics_db_->QueryRow(ctx, kRawColumns,
                            "SELECT " + kRawColumns.Select() +
                                " FROM resource_metrics_raw WHERE account_id = ? ORDER BY ts DESC LIMIT 1",
                            account_id);
  if (!metric) {
    // Having no sample is an ordinary answer, given as an empty optional, so that a caller can
    // tell it from a failed read.
    if (metric.error().Is(ErrNotFound)) return std::optional<ResourceMetric>();
    // This error goes out without a prefix, unlike the one in RawMetricBefore; a test compares its
    // exact text.
    return metric.error();
  }
  return std::optional<ResourceMetric>(*metric);
}

base::Result<std::optional<ResourceMetric>> MetricsRepo::RawMetricBefore(const base::Context& ctx,
                                                                         int64_t account_id, base::Time t) {
  // The bound is strict: with samples at 10:00, 10:05 and 10:10, asking before 10:10 gives 10:05,
  // and asking before 10:00 gives none.
  auto metric = metrics_db_->QueryRow(
      ctx, kRawColumns,
      "SELECT " + kRawColumns.Select() +
          " FROM resource_metrics_raw WHERE account_id = ? AND ts < ? ORDER BY ts DESC LIMIT 1",
      account_id, t);
  if (!metric) {
    if (metric.error().Is(ErrNotFound)) return std::optional<ResourceMetric>();
    return base::Wrap(metric.error(), "store: metric before");
  }
  return std::optional<ResourceMetric>(*metric);
}

base::Result<std::optional<CounterReading>> MetricsRepo::LastCounterReading(const base::Context& ctx,
                                                                            int64_t account_id) {
  // There is no ORDER BY or LIMIT here: the query counts on the table holding one row per account,
  // which RecordSample replaces.
  auto reading = metrics_db_->QueryRow(
      ctx, kReadingColumns,
      "SELECT " + kReadingColumns.Select() + " FROM resource_counter_readings WHERE account_id = ?",
      account_id);
  if (!reading) {
    if (reading.error().Is(ErrNotFound)) return std::optional<CounterReading>();
    return base::Wrap(reading.error(), "store: counter reading");
  }
  return std::optional<CounterReading>(*reading);
}

base::Result<void> MetricsRepo::RecordSample(const base::Context& ctx, const ResourceMetric& metric,
                                             const CounterReading& reading,
                                             std::span<const std::string> unmeasured) {
  // The three statements run on conn, the transaction's connection, and not through metrics_db_.
  // An error returned from the callback undoes the statements that ran before it, so a raw row
  // does not outlive a failure to store its readings.
  auto done = InTx(*metrics_db_, ctx, [&](sqlite::Conn& conn) -> base::Result<void> {
    auto row = conn.Exec(
        "INSERT OR REPLACE INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, "
        "io_read_delta, io_write_delta, disk_bytes, bw_out_delta) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        metric.AccountID, metric.Timestamp, metric.CPUUsecDelta, metric.MemBytes, metric.IOReadDelta,
        metric.IOWriteDelta, metric.DiskBytes, metric.BWOutDelta);
    if (!row) return row.error();
    // The new totals take the place of the account's earlier ones, so the next sample is measured
    // from here.
    auto kept = conn.Exec(
        "INSERT OR REPLACE INTO resource_counter_readings (account_id, uid, cpu_usec_total, io_read_bytes, "
        "io_write_bytes, bw_out_bytes, read_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        reading.AccountID, reading.UID, reading.CPUUsecTotal, reading.IOReadBytes, reading.IOWriteBytes,
        reading.BWOutBytes, reading.ReadAt);
    if (!kept) return kept.error();
    // The row is written even when nothing was unmeasured: the empty list clears the gaps of the
    // previous sample and still marks the account as sampled. Names are joined by spaces and split
    // again in UnmeasuredAt, so a figure's name must not contain white space. No time is stored,
    // so the list belongs to the sample recorded last, whatever its timestamp.
    auto gaps = conn.Exec("INSERT OR REPLACE INTO resource_unmeasured (account_id, figures) VALUES (?, ?)",
                          metric.AccountID,
                          base::Join(std::vector<std::string>(unmeasured.begin(), unmeasured.end()), " "));
    if (!gaps) return gaps.error();
    return {};
  });
  if (!done) return base::Wrap(done.error(), "store: record metric");
  return {};
}

base::Result<Unmeasured> MetricsRepo::UnmeasuredAt(const base::Context& ctx,
                                                   std::span<const int64_t> account_ids) {
  Unmeasured out;
  // With no accounts the answer is zero sampled and no figures, without a query.
  if (account_ids.empty()) return out;
  std::string sql = "SELECT figures FROM resource_unmeasured WHERE account_id IN (";
  sqlite::Params params;
  for (size_t i = 0; i < account_ids.size(); ++i) {
    // One placeholder is added per id, so three ids give "?, ?, ?" and the values stay bound
    // parameters. An id given twice still counts once, because IN only tests membership.
    sql += i == 0 ? "?" : ", ?";
    params.Add(account_ids[i]);
  }
  sql += ")";
  auto rows = metrics_db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: unmeasured figures");
  auto lists = rows->All([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); });
  if (!lists) return base::Wrap(lists.error(), "store: unmeasured figures");
  for (const std::string& list : *lists) {
    // Counted before the list is split, so an account whose sample measured everything is
    // included. The lists "cpu io", "cpu io disk" and "" give Sampled 3 with cpu 2, io 2 and disk
    // 1.
    ++out.Sampled;
    for (const std::string_view figure : base::Fields(list)) ++out.Figures[std::string(figure)];
  }
  return out;
}

base::Result<std::vector<AggregateMetric>> MetricsRepo::MetricsRange(const base::Context& ctx,
                                                                     std::string_view tier,
                                                                     int64_t account_id, base::Time from,
                                                                     base::Time to) {
  auto t = ResolveTier(tier);
  if (!t) return t.error();
  // Both sets come from AggregateColumns with the same argument types and so share one type, which
  // lets a single reference stand for either. The upper bound on ts is exclusive, so adjoining
  // ranges do not repeat a point.
  const auto& columns = t->Raw ? kRawAsBucketColumns : kBucketColumns;
  const std::string sql = "SELECT " + columns.Select() + " FROM " + std::string(t->Table) +
                          " WHERE account_id = ? AND ts >= ? AND ts < ? ORDER BY ts";
  auto rows = metrics_db_->Query(ctx, sql, account_id, from, to);
  if (!rows) return base::Wrap(rows.error(), "store: metrics range");
  return rows->All(columns);
}

base::Result<std::vector<AggregateMetric>> MetricsRepo::AggregateAcrossAccounts(
    const base::Context& ctx, std::string_view tier, std::span<const int64_t> account_ids, base::Time from,
    base::Time to) {
  // This check comes before the tier is looked at, so an empty account list gives an empty series
  // even for the raw tier or an unknown one.
  if (account_ids.empty()) return std::vector<AggregateMetric>();
  auto t = ResolveTier(tier);
  if (!t) return t.error();
  // kSumColumns names columns of the bucket tables, which the raw table has under other names.
  // Buckets also start on whole hours or days, so different accounts' rows meet under one ts,
  // which raw samples need not do.
  if (t->Raw) return base::Errorf("store: aggregate across accounts not supported on raw tier");

  std::string sql =
      "SELECT " + kSumColumns.Select() + " FROM " + std::string(t->Table) + " WHERE account_id IN (";
  sqlite::Params params;
  for (size_t i = 0; i < account_ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.Add(account_ids[i]);
  }
  // An account without a bucket at some time adds no row there: it does not lower the memory
  // average, and a time at which none of the accounts has a bucket gives no point rather than a
  // zero.
  sql += ") AND ts >= ? AND ts < ? GROUP BY ts ORDER BY ts";
  // Parameters bind in order, so the two times must follow the ids, as their placeholders do in
  // the text.
  params.Add(from).Add(to);
  auto rows = metrics_db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: aggregate metrics");
  return rows->All(kSumColumns);
}

// The time is cut to its hour, and the samples sharing account and hour become one row. CPU deltas
// 10, 30 and 20 give a total of 60 and a peak of 30; memory 100, 200 and 301 gives a maximum of
// 301 and an average of 200. A cutoff inside an hour writes that hour from its earlier samples
// only, until a later run with a later cutoff replaces it. A replaced bucket counts once in the
// result.
base::Result<int64_t> MetricsRepo::RollupRawToHourly(const base::Context& ctx, base::Time cutoff) {
  auto n = metrics_db_->Exec(
      ctx,
      "INSERT OR REPLACE INTO resource_metrics_hourly (account_id, ts, cpu_usec, mem_bytes_max, "
      "mem_bytes_avg, io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes, cpu_usec_peak, "
      "io_read_peak, io_write_peak, bw_out_peak) SELECT account_id, strftime('%Y-%m-%dT%H:00:00Z', ts) AS "
      "bucket, SUM(cpu_usec_delta), MAX(mem_bytes), CAST(AVG(mem_bytes) AS INTEGER), SUM(io_read_delta), "
      "SUM(io_write_delta), MAX(disk_bytes), SUM(bw_out_delta), MAX(cpu_usec_delta), MAX(io_read_delta), "
      "MAX(io_write_delta), MAX(bw_out_delta) FROM resource_metrics_raw WHERE ts < ? GROUP BY account_id, "
      "bucket",
      cutoff);
  if (!n) return base::Wrap(n.error(), "store: rollup raw→hourly");
  return n;
}

// Works from the hourly table, so the day's hours must be rolled up first. The memory average is
// the mean of the hourly averages: an hour weighs the same however many samples it had, and hours
// of 500 and 1000 give 750. Peaks are the largest hourly peaks, and so remain the largest single
// sample's delta.
base::Result<int64_t> MetricsRepo::RollupHourlyToDaily(const base::Context& ctx, base::Time cutoff) {
  auto n = metrics_db_->Exec(
      ctx,
      "INSERT OR REPLACE INTO resource_metrics_daily (account_id, ts, cpu_usec, mem_bytes_max, "
      "mem_bytes_avg, io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes, cpu_usec_peak, "
      "io_read_peak, io_write_peak, bw_out_peak) SELECT account_id, strftime('%Y-%m-%dT00:00:00Z', ts) AS "
      "bucket, SUM(cpu_usec), MAX(mem_bytes_max), CAST(AVG(mem_bytes_avg) AS INTEGER), SUM(io_read_bytes), "
      "SUM(io_write_bytes), MAX(disk_bytes_max), SUM(bw_out_bytes), MAX(cpu_usec_peak), MAX(io_read_peak), "
      "MAX(io_write_peak), MAX(bw_out_peak) FROM resource_metrics_hourly WHERE ts < ? GROUP BY account_id, "
      "bucket",
      cutoff);
  if (!n) return base::Wrap(n.error(), "store: rollup hourly→daily");
  return n;
}

// Rows are deleted whether or not they were rolled up, so the roll-ups must have covered them
// before. A raw cut-off of 10:25 becomes 10:00 and keeps all of that hour's samples; an hourly one
// of 11:00 becomes midnight of that day. The daily cut-off is used as given, because nothing is
// rolled up from the daily table.
base::Result<void> MetricsRepo::TrimMetricsBefore(const base::Context& ctx, base::Time raw_cutoff,
                                                  base::Time hourly_cutoff, base::Time daily_cutoff) {
  // The roll-ups rebuild every bucket that still has source rows; a cut-off inside a bucket
  // would leave part of its rows and let the next roll-up overwrite the bucket with that
  // part. Trimming whole buckets keeps rolled-up buckets as they were.
  const std::pair<std::string_view, base::Time> tiers[] = {
      {"resource_metrics_raw", raw_cutoff.Truncate(kHour)},
      {"resource_metrics_hourly", hourly_cutoff.Truncate(kDay)},
      {"resource_metrics_daily", daily_cutoff},
  };
  // The deletes are separate statements without a common transaction: if one fails, the tables
  // before it stay trimmed. Calling again with the same cut-offs finishes the rest.
  for (const auto& [table, cutoff] : tiers) {
    auto n =
        metrics_db_->Exec(ctx, std::string("DELETE FROM ").append(table).append(" WHERE ts < ?"), cutoff);
    if (!n) return base::Wrap(n.error(), "store: trim %s", table);
  }
  return {};
}

}  // namespace vestrion::store
