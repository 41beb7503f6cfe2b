/*
 * Checks the conversion from stored amounts to chart units on hand-built buckets, with neither
 * store nor server behind it. Rate is tested alone first, then UsagePoints for raw samples, whose
 * span depends on the sample before, and for hourly and daily buckets, whose span is fixed. Bucket
 * and At build the input, so the expected figures can be worked out from the table rows.
 */
#include "panel/internal/api/metrics/usage.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vestrion::api::metrics {
namespace {

using std::chrono::minutes;

const base::Time kHour10 = base::Time::FromUnix(1714557600);  // 2024-05-01T10:00:00Z

base::Time At(int minute) {
  return kHour10.Add(minutes(minute));
}

// Reads, writes and outgoing traffic stand at 1 : 2 : 3, so a mix-up between the fields changes a
// checked rate. The two sizes are constant, since no span may alter them.
store::AggregateMetric Bucket(base::Time ts, int64_t cpu_usec, int64_t bytes) {
  return {.Timestamp = ts,
          .CPUUsec = cpu_usec,
          .MemBytesMax = 64 << 20,
          .IOReadBytes = bytes,
          .IOWriteBytes = 2 * bytes,
          .DiskBytesMax = 100 << 20,
          .BWOutBytes = 3 * bytes};
}

TEST(RateTest, Table) {
  struct Case {
    int64_t Amount;
    int64_t Seconds;
    std::optional<double> Want;
  };
  // 600 over 300 s is 2 a second. An amount of 0 over a known span is a measured 0, not an absent
  // rate; a zero or negative span and a negative amount give no rate at all.
  for (const Case& c : std::vector<Case>{{600, 300, 2.0},
                                         {0, 300, 0.0},
                                         {1, 3600, 1.0 / 3600},
                                         {600, 0, std::nullopt},
                                         {600, -60, std::nullopt},
                                         {-5, 300, std::nullopt}}) {
    // Exact comparison works because the table and Rate make the same single division.
    EXPECT_EQ(Rate(c.Amount, c.Seconds), c.Want) << c.Amount << " over " << c.Seconds;
  }
}

// Raw samples: each covers the time since the one before it, so a gap in the sampling
// spreads the gap's use over the gap; the account's first sample has no span at all.
TEST(UsagePointsTest, RawSamplesCoverTheTimeSinceTheSampleBefore) {
  struct Expected {
    int64_t Seconds;
    std::optional<double> CPUPercent;
    std::optional<double> ReadPerSec;
  };
  struct Case {
    std::string Name;
    // The time of the sample before the series; empty when the account has none.
    std::optional<base::Time> Previous;
    std::vector<store::AggregateMetric> Series;
    std::vector<Expected> Want;
  };
  // In the first case 150,000,000 µs over 300 s is 150,000,000 / (300 * 10^4) = 50 %, and 3000
  // bytes are 10 a second. In the second the gap from minute 5 to minute 25 is 1200 s, so four
  // times the use still gives 10 %.
  const std::vector<Case> cases = {
      {"steady five minutes",
       At(0),
       {Bucket(At(5), 150'000'000, 3000), Bucket(At(10), 300'000'000, 0)},
       {{300, 50.0, 10.0}, {300, 100.0, 0.0}}},
      {"a gap of twenty minutes after a sample",
       At(0),
       {Bucket(At(5), 30'000'000, 300), Bucket(At(25), 120'000'000, 1200)},
       {{300, 10.0, 1.0}, {1200, 10.0, 1.0}}},
      {"the account's first sample: counters of unknown age",
       std::nullopt,
       {Bucket(At(5), 9'000'000'000, 1 << 30), Bucket(At(10), 3'000'000, 300)},
       {{0, std::nullopt, std::nullopt}, {300, 1.0, 1.0}}},
      {"a tiny amount stays a tiny rate, not zero", At(0), {Bucket(At(5), 3, 3)}, {{300, 0.000001, 0.01}}},
      {"a negative amount is no spike",
       At(0),
       {Bucket(At(5), -500, -1)},
       {{300, std::nullopt, std::nullopt}}},
      {"no samples", At(0), {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<UsagePoint> got = UsagePoints(store::kMetricsTierRaw, c.Series, c.Previous);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.Want.size()) << c.Name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Timestamp, c.Series[i].Timestamp) << c.Name << " #" << i;
      EXPECT_EQ(got[i].Seconds, c.Want[i].Seconds) << c.Name << " #" << i;
      // Presence is compared first, because reading an empty optional is undefined.
      EXPECT_EQ(got[i].CPUPercent.has_value(), c.Want[i].CPUPercent.has_value()) << c.Name << " #" << i;
      if (got[i].CPUPercent && c.Want[i].CPUPercent) {
        EXPECT_DOUBLE_EQ(*got[i].CPUPercent, *c.Want[i].CPUPercent) << c.Name << " #" << i;
      }
      EXPECT_EQ(got[i].IOReadBytesPerSec.has_value(), c.Want[i].ReadPerSec.has_value()) << c.Name;
      if (got[i].IOReadBytesPerSec && c.Want[i].ReadPerSec) {
        EXPECT_DOUBLE_EQ(*got[i].IOReadBytesPerSec, *c.Want[i].ReadPerSec) << c.Name << " #" << i;
        // The factors 2 and 3 are those that Bucket applied.
        EXPECT_DOUBLE_EQ(*got[i].IOWriteBytesPerSec, 2 * *c.Want[i].ReadPerSec) << c.Name << " #" << i;
        EXPECT_DOUBLE_EQ(*got[i].BWOutBytesPerSec, 3 * *c.Want[i].ReadPerSec) << c.Name << " #" << i;
      }
      // Sizes are current values, whatever the span.
      EXPECT_EQ(got[i].MemBytes, 64 << 20) << c.Name;
      EXPECT_EQ(got[i].DiskBytes, 100 << 20) << c.Name;
    }
  }
}

TEST(UsagePointsTest, BucketsCoverTheirHourOrDay) {
  struct Case {
    std::string_view Tier;
    int64_t Seconds;
    double CPUPercent;
  };
  // 900,000,000 µs is a quarter of an hour of one core: 25 % of an hourly bucket, and a
  // twenty-fourth of that when spread over a day.
  for (const Case& c : std::vector<Case>{{store::kMetricsTierHourly, 3600, 25.0},
                                         {store::kMetricsTierDaily, 86400, 25.0 / 24}}) {
    const std::vector<store::AggregateMetric> series = {Bucket(At(0), 900'000'000, 7200)};
    // No previous sample is given, and the rates are still present: a bucket's span does not
    // depend on one.
    const std::vector<UsagePoint> got = UsagePoints(c.Tier, series, std::nullopt);
    ASSERT_EQ(got.size(), 1U) << c.Tier;
    EXPECT_EQ(got[0].Seconds, c.Seconds) << c.Tier;
    ASSERT_TRUE(got[0].CPUPercent) << c.Tier;
    EXPECT_DOUBLE_EQ(*got[0].CPUPercent, c.CPUPercent) << c.Tier;
    EXPECT_DOUBLE_EQ(got[0].IOReadBytesPerSec.value_or(-1), 7200.0 / c.Seconds) << c.Tier;
  }
}

}  // namespace
}  // namespace vestrion::api::metrics
