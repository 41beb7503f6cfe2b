/*
 * Exercises MetricsRepo against a real store: samples go in through the repository, and the
 * results are read back through it or straight from the metrics file with SQL. A second database
 * handle on that file lets tests look at whole tables, plant rows the repository would not write,
 * and break a table on purpose. The roll-up and trim tests depend on the order of their calls,
 * since each step works on the rows the previous one left. Expected values are worked out by hand
 * from a few small samples around 10:00 on one day.
 */
#include "panel/internal/store/metrics.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

const base::Time kHour10 = base::Time::FromUnix(1714557600);  // 2024-05-01T10:00:00Z
const base::Time kMay1 = base::Time::FromUnix(1714521600);    // 2024-05-01T00:00:00Z

// The offset may leave the hour in either direction: At(kHour10, -1) is 09:59 and At(kHour10, 60)
// is 11:00, the first instant of the next bucket.
base::Time At(base::Time base, int minutes) {
  return base.Add(std::chrono::minutes(minutes));
}

// Adds to the store fixture a direct handle on the metrics file and short forms for writing
// samples and reading buckets.
class MetricsTest : public testing::StoreTest {
 protected:
  // Opened on first use and kept for the rest of the test. It is a connection of its own beside
  // the store's, so it sees what the repository has committed.
  sqlite::Database& MetricsFile() {
    if (!metrics_) metrics_ = std::make_unique<sqlite::Database>(MetricsPath(Path()));
    return *metrics_;
  }

  // Written I/O is set to twice the read I/O and disk to ten times the memory, so values that
  // landed in each other's columns would show up in the comparisons. The row goes in through
  // InsertResourceMetric, without counter readings. A failed ASSERT leaves only this helper, not
  // the calling test.
  void Sample(int64_t account, base::Time ts, int64_t cpu, int64_t mem, int64_t io = 0, int64_t bw = 0) {
    auto r = Metrics().InsertResourceMetric(ctx_, {.AccountID = account,
                                                   .Timestamp = ts,
                                                   .CPUUsecDelta = cpu,
                                                   .MemBytes = mem,
                                                   .IOReadDelta = io,
                                                   .IOWriteDelta = 2 * io,
                                                   .DiskBytes = mem * 10,
                                                   .BWOutDelta = bw});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // EXPECT is used because ASSERT cannot return from a function with a result. A failed read is
  // reported and then gives an empty series, so callers check the size before they index.
  std::vector<AggregateMetric> Range(std::string_view tier, int64_t account, base::Time from, base::Time to) {
    auto r = Metrics().MetricsRange(ctx_, tier, account, from, to);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::vector<AggregateMetric>{});
  }

  // Puts the hourly table into one line, ordered by account and time, as
  // account@hour:total/peak/largest/average, the first two for CPU and the last two for memory.
  // "1@10:60/30/301/200" is account 1 at 10 o'clock. The hour is the two characters of ts from
  // position 12.
  std::string Hourly() {
    return QueryText(
        MetricsFile(),
        "SELECT group_concat(row, ' ') FROM (SELECT account_id || '@' || substr(ts, 12, 2) || ':' || "
        "cpu_usec || '/' || cpu_usec_peak || '/' || mem_bytes_max || '/' || mem_bytes_avg AS row "
        "FROM resource_metrics_hourly ORDER BY account_id, ts)");
  }

  std::unique_ptr<sqlite::Database> metrics_;
};

// Each account left out fails one condition of the query: b is suspended, d has failed, one was
// never made active, and two have other roles. That leaves a and c.
TEST_F(MetricsTest, ActiveAccountsAreActiveUnsuspendedHostingAccounts) {
  const int64_t pkg = MakePackage();
  const CreatedAccount a = MakeAccount("a", pkg);
  const CreatedAccount b = MakeAccount("b", pkg);
  const CreatedAccount c = MakeAccount("c", pkg);
  const CreatedAccount d = MakeAccount("d", pkg);
  MakeAccount("provisioning", pkg);
  // Panel logins are active too, but nothing of theirs runs on the host to be sampled.
  const CreatedAccount admin = MakeAccount("root", pkg, std::nullopt, types::kRoleAdmin);
  const CreatedAccount reseller = MakeAccount("res", pkg, std::nullopt, types::kRoleReseller);
  // Account d becomes active here as well and is set to failed afterwards, so it is left out for
  // its present state.
  for (const int64_t id : {a.ID, b.ID, c.ID, d.ID, admin.ID, reseller.ID})
    ASSERT_TRUE(Accounts().SetAccountState(ctx_, id, types::kAccountStateActive));
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, b.ID, true));
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, d.ID, types::kAccountStateFailed));
  // Account a was made before c, so once its uid is raised an order by id would give a first, and
  // the expected order holds only when sorting by uid.
  Exec(DB(), "UPDATE accounts SET uid = 30000 WHERE id = " + std::to_string(a.ID));  // a sorts last by uid
  auto active = Metrics().ListActiveAccountUIDs(ctx_);
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(*active, (std::vector<ActiveAccount>{{c.ID, c.UID}, {a.ID, 30000}}));
}

TEST_F(MetricsTest, SamplesReplaceTheirMinuteAndTheLatestIsFound) {
  auto none = Metrics().LatestRawMetric(ctx_, 1);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, std::nullopt);
  Sample(1, At(kHour10, 1), 10, 100);
  Sample(1, At(kHour10, 2), 20, 200);
  Sample(1, At(kHour10, 1), 15, 150);  // the same minute again
  Sample(2, At(kHour10, 9), 1, 1);
  // Four samples were written, but the second one for 10:01 took the place of the first, which
  // leaves three rows.
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT count(*) FROM resource_metrics_raw"), "3");
  EXPECT_EQ(QueryText(MetricsFile(),
                      "SELECT cpu_usec_delta FROM resource_metrics_raw WHERE ts = '2024-05-01T10:01:00Z'"),
            "15");
  auto latest = Metrics().LatestRawMetric(ctx_, 1);
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_TRUE(latest->has_value());
  // Account 2 has a newer sample at 10:09, which must not be taken for account 1's latest.
  EXPECT_EQ((*latest)->Timestamp, At(kHour10, 2));
  EXPECT_EQ((*latest)->CPUUsecDelta, 20);
  EXPECT_EQ((*latest)->DiskBytes, 2000);
  // Pins the JSON form: the field names, their order and the UTC time text.
  EXPECT_EQ(base::json::Marshal(**latest).value_or(""),
            R"({"account_id":1,"ts":"2024-05-01T10:02:00Z","cpu_usec_delta":20,"mem_bytes":200,)"
            R"("io_read_delta":0,"io_write_delta":0,"disk_bytes":2000,"bw_out_delta":0})");
  // A stored time that cannot be read is the error, not a sample.
  Exec(MetricsFile(), "INSERT INTO resource_metrics_raw VALUES (3, 'later', 0, 0, 0, 0, 0, 0)");
  auto bad = Metrics().LatestRawMetric(ctx_, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: parse time \"later\"");
}

// The sample before a chart's first point tells the span that point covers.
TEST_F(MetricsTest, TheSampleBeforeATimeIsTheNewestOfThatAccountBeforeIt) {
  // Account 2's sample at 10:07 lies between account 1's at 10:05 and 10:10, so a lookup that
  // ignored the account would return it in the first case.
  Sample(1, At(kHour10, 0), 10, 100);
  Sample(1, At(kHour10, 5), 20, 200);
  Sample(2, At(kHour10, 7), 1, 1);
  Sample(1, At(kHour10, 10), 30, 300);
  struct Case {
    int64_t Account;
    base::Time Before;
    std::optional<base::Time> Want;
  };
  // The bound itself is excluded: before 10:10 gives 10:05, while before 10:11 gives 10:10.
  // Nothing lies before account 1's first sample, and account 3 has no samples; both give an
  // absent value and not an error.
  for (const Case& c : std::vector<Case>{{1, At(kHour10, 10), At(kHour10, 5)},
                                         {1, At(kHour10, 6), At(kHour10, 5)},
                                         {1, At(kHour10, 11), At(kHour10, 10)},
                                         {1, At(kHour10, 0), std::nullopt},
                                         {2, At(kHour10, 10), At(kHour10, 7)},
                                         {3, At(kHour10, 10), std::nullopt}}) {
    auto got = Metrics().RawMetricBefore(ctx_, c.Account, c.Before);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->has_value() ? std::optional<base::Time>((*got)->Timestamp) : std::nullopt, c.Want)
        << c.Account << " before " << c.Before.Sub(kHour10).count();
  }
}

// A row and the readings it was computed from are stored together: a row without its
// readings would make the next sample count the same interval again.
TEST_F(MetricsTest, ASampleAndItsReadingsAreOneChange) {
  auto none = Metrics().LastCounterReading(ctx_, 1);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, std::nullopt);

  const CounterReading reading{.AccountID = 1,
                               .UID = 20001,
                               .CPUUsecTotal = 900,
                               .IOReadBytes = 80,
                               .IOWriteBytes = 70,
                               .BWOutBytes = 60,
                               .ReadAt = At(kHour10, 1)};
  // The unmeasured figures are left to their default, an empty list.
  ASSERT_TRUE(Metrics().RecordSample(ctx_, {.AccountID = 1, .Timestamp = At(kHour10, 1), .CPUUsecDelta = 5},
                                     reading));
  EXPECT_EQ(Metrics().LastCounterReading(ctx_, 1).value(), reading);
  EXPECT_EQ(Metrics().LastCounterReading(ctx_, 2).value(), std::nullopt);

  // Without this table the second statement of RecordSample fails after the raw row has gone in.
  // The count stays at 1 because the transaction takes the 10:02 row back; without it the count
  // would be 2.
  Exec(MetricsFile(), "DROP TABLE resource_counter_readings");
  EXPECT_FALSE(Metrics().RecordSample(ctx_, {.AccountID = 1, .Timestamp = At(kHour10, 2)}, reading));
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT count(*) FROM resource_metrics_raw"), "1")
      << "the row went with its failed readings";
}

// What each account's latest sample could not measure is kept with it, replaced by the next
// sample, and counted over the accounts asked for.
TEST_F(MetricsTest, WhatTheLatestSamplesCouldNotMeasureIsCounted) {
  // Stores a sample that carries little more than its account, time and gaps. The ASSERT returns
  // from the lambda alone, so the test goes on after a failure.
  const auto record = [&](int64_t account, int minute, std::vector<std::string> unmeasured) {
    ASSERT_TRUE(Metrics().RecordSample(ctx_, {.AccountID = account, .Timestamp = At(kHour10, minute)},
                                       {.AccountID = account, .ReadAt = At(kHour10, minute)}, unmeasured));
  };
  record(1, 0, {"cpu", "io", "traffic"});
  record(1, 5, {"cpu", "io"});  // the latest sample counts
  record(2, 5, {"cpu", "io", "disk"});
  record(3, 5, {});
  struct Case {
    std::vector<int64_t> IDs;
    Unmeasured Want;
  };
  // For accounts 1 to 4 the count is 3, as account 4 was never sampled. "traffic" is missing
  // because account 1's second sample replaced the list that held it. Account 3 measured
  // everything and still counts as sampled, with no figures.
  const Case cases[] = {
      {{1}, {.Sampled = 1, .Figures = {{"cpu", 1}, {"io", 1}}}},
      {{1, 2, 3, 4}, {.Sampled = 3, .Figures = {{"cpu", 2}, {"disk", 1}, {"io", 2}}}},
      {{3}, {.Sampled = 1}},
      {{4}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = Metrics().UnmeasuredAt(ctx_, c.IDs);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.IDs.size();
  }
}

TEST_F(MetricsTest, RangesAreHalfOpenAndRawPointsRepeatTheirDeltas) {
  // Read I/O of 5 makes the helper store 10 written, and memory of 100 makes it store 1000 of
  // disk; both appear in the first point below.
  Sample(1, At(kHour10, 0), 10, 100, 5, 7);
  Sample(1, At(kHour10, 5), 30, 200);
  Sample(1, At(kHour10, 10), 20, 300);
  Sample(2, At(kHour10, 5), 99, 99);
  // The range ends at 10:10, so the sample at exactly that time is left out, while the one at
  // 10:00 is included. Account 2's sample at 10:05 is inside the range but belongs to another
  // series.
  const auto points = Range(kMetricsTierRaw, 1, At(kHour10, 0), At(kHour10, 10));
  ASSERT_EQ(points.size(), 2U);
  EXPECT_EQ(points[0], (AggregateMetric{.AccountID = 1,
                                        .Timestamp = kHour10,
                                        .CPUUsec = 10,
                                        .CPUUsecPeak = 10,
                                        .MemBytesMax = 100,
                                        .MemBytesAvg = 100,
                                        .IOReadBytes = 5,
                                        .IOReadPeak = 5,
                                        .IOWriteBytes = 10,
                                        .IOWritePeak = 10,
                                        .DiskBytesMax = 1000,
                                        .BWOutBytes = 7,
                                        .BWOutPeak = 7}));
  EXPECT_EQ(points[1].Timestamp, At(kHour10, 5));

  // The tier name is checked before a query is made, and the message lists the accepted names.
  auto weekly = Metrics().MetricsRange(ctx_, "weekly", 1, kHour10, At(kHour10, 60));
  ASSERT_FALSE(weekly);
  EXPECT_EQ(weekly.error().Message(), "store: unknown metrics tier \"weekly\" (want raw|hourly|daily)");
  // No roll-up has run, so the hourly table is empty although raw samples exist: a range reads its
  // own tier and does not fall back to another.
  EXPECT_TRUE(Range(kMetricsTierHourly, 1, kHour10, At(kHour10, 60)).empty());
}

TEST_F(MetricsTest, RawSamplesRollUpIntoWholeHours) {
  Sample(1, At(kHour10, 0), 10, 100, 1, 4);
  Sample(1, At(kHour10, 20), 30, 200, 3, 2);
  // A time with a fraction of a second, less than a minute before the cut-off, must still count
  // towards the 10 o'clock bucket.
  Sample(1, At(kHour10, 59).Add(std::chrono::nanoseconds(123456789)), 20, 301, 2, 9);
  Sample(1, At(kHour10, 60), 1000, 1000);  // the current hour: not rolled up yet
  Sample(2, At(kHour10, -1), 5, 50);       // the hour before
  const base::Time cutoff = At(kHour10, 60);
  auto n = Metrics().RollupRawToHourly(ctx_, cutoff);
  ASSERT_TRUE(n) << n.error().Message();
  // One bucket for account 1 at 10:00 and one for account 2 at 09:00. The sample at 11:00 equals
  // the cut-off and is not before it.
  EXPECT_EQ(*n, 2);
  // For account 1 the CPU total is 10 + 30 + 20 = 60 with a peak of 30, and the memory average is
  // 601 / 3, cut to 200.
  EXPECT_EQ(Hourly(), "1@10:60/30/301/200 2@09:5/5/50/50");
  auto bucket = Range(kMetricsTierHourly, 1, kHour10, cutoff);
  ASSERT_EQ(bucket.size(), 1U);
  // Reads sum to 1 + 3 + 2 = 6 with a peak of 3, and writes are twice that. Disk is ten times the
  // largest memory value, and traffic is 4 + 2 + 9 = 15 with a peak of 9.
  EXPECT_EQ(bucket[0], (AggregateMetric{.AccountID = 1,
                                        .Timestamp = kHour10,
                                        .CPUUsec = 60,
                                        .CPUUsecPeak = 30,
                                        .MemBytesMax = 301,
                                        .MemBytesAvg = 200,
                                        .IOReadBytes = 6,
                                        .IOReadPeak = 3,
                                        .IOWriteBytes = 12,
                                        .IOWritePeak = 6,
                                        .DiskBytesMax = 3010,
                                        .BWOutBytes = 15,
                                        .BWOutPeak = 9}));
  // Idempotent while the samples are unchanged; a late sample rebuilds its whole bucket.
  ASSERT_TRUE(Metrics().RollupRawToHourly(ctx_, cutoff));
  EXPECT_EQ(Hourly(), "1@10:60/30/301/200 2@09:5/5/50/50");
  Sample(1, At(kHour10, 30), 40, 400);
  ASSERT_TRUE(Metrics().RollupRawToHourly(ctx_, cutoff));
  // The late sample brings the total to 100 and the peak to 40. The average is taken anew over all
  // four samples, 1001 / 4 cut to 250, and not blended into the old 200.
  EXPECT_EQ(Hourly(), "1@10:100/40/400/250 2@09:5/5/50/50");
}

TEST_F(MetricsTest, HoursRollUpIntoDaysAndSumAcrossAccounts) {
  // Hourly buckets of two accounts: account 1 at 00:00 and 01:00, account 2 at 01:00 only.
  Exec(MetricsFile(),
       "INSERT INTO resource_metrics_hourly VALUES "
       "(1, '2024-05-01T00:00:00Z', 100, 1000, 500, 10, 20, 7000, 30, 60, 5, 9, 11),"
       "(1, '2024-05-01T01:00:00Z', 300, 3000, 1000, 30, 40, 8000, 50, 40, 7, 3, 13),"
       "(2, '2024-05-01T01:00:00Z', 1, 6000, 4001, 1, 1, 100, 1, 1, 1, 1, 1),"
       "(1, '2024-05-02T00:00:00Z', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9)");
  auto sums = Metrics().AggregateAcrossAccounts(ctx_, kMetricsTierHourly, std::vector<int64_t>{1, 2}, kMay1,
                                                kMay1.Add(std::chrono::hours(24)));
  ASSERT_TRUE(sums) << sums.error().Message();
  // There is one point per hour and not per account: 00:00 comes from account 1 alone, 01:00 from
  // both accounts.
  ASSERT_EQ(sums->size(), 2U);
  // At 01:00 totals and peaks both add up, CPU to 300 + 1 and its peak to 40 + 1. Memory keeps the
  // larger maximum, 6000, and averages 1000 and 4001 to 2500.5, cut to 2500.
  EXPECT_EQ((*sums)[1], (AggregateMetric{.AccountID = 0,
                                         .Timestamp = At(kMay1, 60),
                                         .CPUUsec = 301,
                                         .CPUUsecPeak = 41,
                                         .MemBytesMax = 6000,
                                         .MemBytesAvg = 2500,
                                         .IOReadBytes = 31,
                                         .IOReadPeak = 8,
                                         .IOWriteBytes = 41,
                                         .IOWritePeak = 4,
                                         .DiskBytesMax = 8000,
                                         .BWOutBytes = 51,
                                         .BWOutPeak = 14}));

  auto n = Metrics().RollupHourlyToDaily(ctx_, kMay1.Add(std::chrono::hours(24)));
  ASSERT_TRUE(n) << n.error().Message();
  // Both accounts have hours on 1 May, which makes two daily buckets.
  EXPECT_EQ(*n, 2);
  const auto day = Range(kMetricsTierDaily, 1, kMay1, kMay1.Add(std::chrono::hours(48)));
  ASSERT_EQ(day.size(), 1U);  // 2024-05-02 is not before the cut-off
  // Unlike the sums over accounts, peaks over a day's hours are the largest and not the sum: CPU
  // keeps 60 out of 60 and 40. The I/O peaks come from different hours, reads (7) from 01:00 and
  // writes (9) from 00:00. Average memory is the mean of 500 and 1000.
  EXPECT_EQ(day[0], (AggregateMetric{.AccountID = 1,
                                     .Timestamp = kMay1,
                                     .CPUUsec = 400,
                                     .CPUUsecPeak = 60,
                                     .MemBytesMax = 3000,
                                     .MemBytesAvg = 750,
                                     .IOReadBytes = 40,
                                     .IOReadPeak = 7,
                                     .IOWriteBytes = 60,
                                     .IOWritePeak = 9,
                                     .DiskBytesMax = 8000,
                                     .BWOutBytes = 80,
                                     .BWOutPeak = 13}));

  // The raw tier is refused only when there are accounts to sum; an empty list is answered first.
  auto empty = Metrics().AggregateAcrossAccounts(ctx_, kMetricsTierRaw, {}, kMay1, kMay1);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  auto raw = Metrics().AggregateAcrossAccounts(ctx_, kMetricsTierRaw, std::vector<int64_t>{1}, kMay1, kMay1);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "store: aggregate across accounts not supported on raw tier");
}

// The ticker trims raw samples at now less a day, which lies inside an hour; a later
// roll-up must not rebuild that hour from the samples the trim left.
TEST_F(MetricsTest, TrimKeepsRolledUpBucketsWhole) {
  // Six samples, from 10:00 to 10:50, with a CPU delta of 10 each, so the full bucket holds 60.
  for (int m = 0; m < 60; m += 10) Sample(1, At(kHour10, m), 10, 100);
  ASSERT_TRUE(Metrics().RollupRawToHourly(ctx_, At(kHour10, 60)));
  EXPECT_EQ(Hourly(), "1@10:60/10/100/100");
  Exec(MetricsFile(),
       "INSERT INTO resource_metrics_daily (account_id, ts, cpu_usec, mem_bytes_max, mem_bytes_avg, "
       "io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes) VALUES "
       "(1, '2024-04-01T00:00:00Z', 1, 1, 1, 1, 1, 1, 1), (1, '2024-04-03T00:00:00Z', 1, 1, 1, 1, 1, 1, 1)");

  // The raw cut-off 10:25 is rounded to 10:00 and the hourly one, 11:00, to midnight of 1 May, so
  // neither touches the 10 o'clock data. The daily cut-off is exact: the row of 1 April goes, and
  // the row at the cut-off itself stays.
  ASSERT_TRUE(Metrics().TrimMetricsBefore(ctx_, At(kHour10, 25), kMay1.Add(std::chrono::hours(11)),
                                          base::Time::FromUnix(1712102400)));  // 2024-04-03T00:00:00Z
  // Without the rounding, the samples at 10:00, 10:10 and 10:20 would be gone and three would be
  // left.
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT count(*) FROM resource_metrics_raw"), "6");
  // This run writes the bucket again from whatever raw rows remain. From three samples it would
  // replace the total of 60 with 30.
  ASSERT_TRUE(Metrics().RollupRawToHourly(ctx_, At(kHour10, 60)));
  EXPECT_EQ(Hourly(), "1@10:60/10/100/100");
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT group_concat(ts) FROM resource_metrics_daily"),
            "2024-04-03T00:00:00Z");

  // Whole buckets before the cut-off go.
  ASSERT_TRUE(Metrics().TrimMetricsBefore(ctx_, At(kHour10, 60), At(kMay1, 24 * 60 + 1), kMay1));
  // The raw cut-off 11:00 is already a whole hour, so all six samples go. The hourly one, 00:01 on
  // 2 May, rounds to midnight and still takes the buckets of 1 May, and the daily one takes the
  // row of 3 April.
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT count(*) FROM resource_metrics_raw"), "0");
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT count(*) FROM resource_metrics_hourly"), "0");
  EXPECT_EQ(QueryText(MetricsFile(), "SELECT count(*) FROM resource_metrics_daily"), "0");
}

}  // namespace
}  // namespace vestrion::store
