// Resource metrics in metrics.db, and the accounts they are sampled for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Database;
}  // namespace sqlite

// --- Metrics database (metrics.db) -------------------------------------------------------------

// ResourceMetric is one raw sample of an account's resource use.
struct ResourceMetric {
  int64_t AccountID = 0;
  base::Time Timestamp;
  int64_t CPUUsecDelta = 0;
  int64_t MemBytes = 0;
  int64_t IOReadDelta = 0;
  int64_t IOWriteDelta = 0;
  int64_t DiskBytes = 0;
  int64_t BWOutDelta = 0;

  friend bool operator==(const ResourceMetric&, const ResourceMetric&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using M = ResourceMetric;
    return base::json::Fields(Field("account_id", &M::AccountID), Field("ts", &M::Timestamp),
                              Field("cpu_usec_delta", &M::CPUUsecDelta), Field("mem_bytes", &M::MemBytes),
                              Field("io_read_delta", &M::IOReadDelta),
                              Field("io_write_delta", &M::IOWriteDelta), Field("disk_bytes", &M::DiskBytes),
                              Field("bw_out_delta", &M::BWOutDelta));
  }
};

// AggregateMetric is one point of a chart series: an hourly or daily bucket, a raw sample
// (totals and peaks both the sample's deltas), or the sum over several accounts.
struct AggregateMetric {
  int64_t AccountID = 0;  // 0 for sums over several accounts
  base::Time Timestamp;
  int64_t CPUUsec = 0;
  int64_t CPUUsecPeak = 0;
  int64_t MemBytesMax = 0;
  int64_t MemBytesAvg = 0;
  int64_t IOReadBytes = 0;
  int64_t IOReadPeak = 0;
  int64_t IOWriteBytes = 0;
  int64_t IOWritePeak = 0;
  int64_t DiskBytesMax = 0;
  int64_t BWOutBytes = 0;
  int64_t BWOutPeak = 0;

  friend bool operator==(const AggregateMetric&, const AggregateMetric&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using M = AggregateMetric;
    return base::json::Fields(
        Field("account_id", &M::AccountID), Field("ts", &M::Timestamp), Field("cpu_usec", &M::CPUUsec),
        Field("cpu_usec_peak", &M::CPUUsecPeak), Field("mem_bytes_max", &M::MemBytesMax),
        Field("mem_bytes_avg", &M::MemBytesAvg), Field("io_read_bytes", &M::IOReadBytes),
        Field("io_read_peak", &M::IOReadPeak), Field("io_write_bytes", &M::IOWriteBytes),
        Field("io_write_peak", &M::IOWritePeak), Field("disk_bytes_max", &M::DiskBytesMax),
        Field("bw_out_bytes", &M::BWOutBytes), Field("bw_out_peak", &M::BWOutPeak));
  }
};

// CounterReading is an account's growing counters as last sampled, kept so that the next
// sample becomes amounts; UID tells a reading of an earlier account of the same id apart.
struct CounterReading {
  int64_t AccountID = 0;
  uint32_t UID = 0;
  int64_t CPUUsecTotal = 0;
  int64_t IOReadBytes = 0;
  int64_t IOWriteBytes = 0;
  int64_t BWOutBytes = 0;
  base::Time ReadAt;

  friend bool operator==(const CounterReading&, const CounterReading&) = default;
};

// Unmeasured counts, over some accounts' latest samples, the accounts whose host could not
// measure each figure ("cpu", "memory", "io", "disk", "traffic").
struct Unmeasured {
  int64_t Sampled = 0;                     // accounts with a latest sample
  std::map<std::string, int64_t> Figures;  // figure -> accounts that lack it

  friend bool operator==(const Unmeasured&, const Unmeasured&) = default;
};

// ActiveAccount is an account whose resources are sampled.
struct ActiveAccount {
  int64_t ID = 0;
  uint32_t UID = 0;

  friend bool operator==(const ActiveAccount&, const ActiveAccount&) = default;
};

// The metrics tiers that name a table.
inline constexpr std::string_view kMetricsTierRaw = "raw";
inline constexpr std::string_view kMetricsTierHourly = "hourly";
inline constexpr std::string_view kMetricsTierDaily = "daily";

class MetricsRepo {
 public:
  MetricsRepo(sqlite::Database& db, sqlite::Database& metrics_db) : db_(&db), metrics_db_(&metrics_db) {}

  // --- Metrics database (metrics.db); tiers are "raw", "hourly" and "daily"
  // ListActiveAccountUIDs reads panel.db: active, unsuspended hosting accounts by uid (a
  // panel login has no processes, quota or traffic counter of its own to sample).
  base::Result<std::vector<ActiveAccount>> ListActiveAccountUIDs(const base::Context& ctx);
  // InsertResourceMetric replaces a sample of the same account and time.
  base::Result<void> InsertResourceMetric(const base::Context& ctx, const ResourceMetric& metric);
  // LatestRawMetric gives the account's newest sample, absent when it has none.
  base::Result<std::optional<ResourceMetric>> LatestRawMetric(const base::Context& ctx, int64_t account_id);
  // RawMetricBefore gives the account's newest sample taken before t, absent when it has none.
  base::Result<std::optional<ResourceMetric>> RawMetricBefore(const base::Context& ctx, int64_t account_id,
                                                              base::Time t);
  // LastCounterReading gives the account's latest counter readings, absent when it has none.
  base::Result<std::optional<CounterReading>> LastCounterReading(const base::Context& ctx,
                                                                 int64_t account_id);
  // RecordSample stores the row (replacing one of the same account and time), the readings
  // it was computed from and the figures the sample could not measure as one change: a row is
  // never stored without its readings, nor the readings without their row.
  base::Result<void> RecordSample(const base::Context& ctx, const ResourceMetric& metric,
                                  const CounterReading& reading,
                                  std::span<const std::string> unmeasured = {});
  // UnmeasuredAt counts what the accounts' latest samples could not measure.
  base::Result<Unmeasured> UnmeasuredAt(const base::Context& ctx, std::span<const int64_t> account_ids);
  // MetricsRange gives the account's points with from <= ts < to, oldest first.
  base::Result<std::vector<AggregateMetric>> MetricsRange(const base::Context& ctx, std::string_view tier,
                                                          int64_t account_id, base::Time from, base::Time to);
  // AggregateAcrossAccounts sums the accounts' buckets per time (not on the raw tier).
  base::Result<std::vector<AggregateMetric>> AggregateAcrossAccounts(const base::Context& ctx,
                                                                     std::string_view tier,
                                                                     std::span<const int64_t> account_ids,
                                                                     base::Time from, base::Time to);
  // The roll-ups rebuild every bucket that has source rows before cutoff; they return the
  // number of buckets written.
  base::Result<int64_t> RollupRawToHourly(const base::Context& ctx, base::Time cutoff);
  base::Result<int64_t> RollupHourlyToDaily(const base::Context& ctx, base::Time cutoff);
  // TrimMetricsBefore deletes each tier's rows before its cut-off. The raw and hourly
  // cut-offs are rounded down to whole buckets, so a later roll-up never rebuilds a bucket
  // from part of its samples.
  base::Result<void> TrimMetricsBefore(const base::Context& ctx, base::Time raw_cutoff,
                                       base::Time hourly_cutoff, base::Time daily_cutoff);

 private:
  sqlite::Database* db_;          // panel.db
  sqlite::Database* metrics_db_;  // metrics.db
};

}  // namespace vestrion::store
