/*
 * Drives the usage history routes through the API test fixture, from samples written straight to
 * the store to the JSON a chart would read. The fixture makes an administrator, a reseller, that
 * reseller's customer and an unrelated account, gives the last three one sample two hours old and
 * rolls it up, so that both the raw and the hourly tier hold data. Get then decodes an answer into
 * one record that fits the account route as well as the pool route. The tests cover the tier and
 * window a range picks, who may read what, the figures reported as unmeasured, and the conversion
 * of amounts into rates.
 */
#include "panel/internal/store/metrics.h"

#include <gtest/gtest.h>

#include "panel/internal/api/metrics/records.h"
#include "panel/internal/api/metrics/usage.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::metrics {
namespace {

using apitest::ErrorOf;
using std::chrono::hours;

// One record decodes both routes' answers. The optional fields keep null apart from an empty list,
// and Accounts stays empty for the account route, whose answer has no such field.
struct Series {
  std::string Tier;
  base::Time Since;
  base::Time Until;
  std::optional<std::vector<int64_t>> Accounts;
  // The names cross over here: Points holds the JSON field "series", the stored amounts, while
  // Usage holds "points", the same series as rates.
  std::optional<std::vector<store::AggregateMetric>> Points;
  std::optional<std::vector<UsagePoint>> Usage;
  // Starts at a count that no answer gives, so an answer without "sampled" cannot pass for one
  // that says 0.
  int64_t Sampled = -1;
  std::vector<UnmeasuredFigure> Unmeasured;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("tier", &Series::Tier), Field("since", &Series::Since),
                              Field("until", &Series::Until), Field("accounts", &Series::Accounts),
                              Field("series", &Series::Points), Field("points", &Series::Usage),
                              Field("sampled", &Series::Sampled), Field("unmeasured", &Series::Unmeasured));
  }
};

class MetricsTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    // The parent puts this account in the reseller's pool; other_ has no parent, so of the pools
    // tested here it shows up only in the administrator's.
    cust_ = MakeAccount("cust", types::kRoleUser, res_.ID);
    other_ = MakeAccount("other");
    // Two hours ago each account used cpu and memory; rolled up into the hourly tier.
    const base::Time at = base::Time::Now().Add(-hours(2));
    // The amounts differ so that a sum tells whose samples it holds: 20 + 40 = 60 leaves out the
    // reseller's 10. Memory is a hundred times the CPU figure, which gives the customer 2000
    // bytes.
    for (const auto& [acc, cpu] : {std::pair{res_.ID, 10}, {cust_.ID, 20}, {other_.ID, 40}}) {
      ASSERT_TRUE(metrics().InsertResourceMetric(
          ctx_, store::ResourceMetric{
                    .AccountID = acc, .Timestamp = at, .CPUUsecDelta = cpu, .MemBytes = cpu * 100}));
    }
    // The pool route reads the hourly tier even for its default range, so without this step its
    // series would be empty.
    ASSERT_TRUE(metrics().RollupRawToHourly(ctx_, base::Time::Now()));
  }

  // A body that does not decode gives a default Series, and the status check does not stop the
  // test, so callers assert on the optional fields before they read through them.
  Series Get(const std::string& target, const std::string& token) {
    auto w = Do("GET", target, token);
    EXPECT_EQ(w.Code(), 200) << target << ": " << w.Body();
    return base::json::Unmarshal<Series>(w.Body()).value_or(Series{});
  }

  types::Account admin_, res_, cust_, other_;
};

TEST_F(MetricsTest, AccountSeries) {
  const std::string cust = SessionFor(cust_.ID);
  const std::string path = "/api/metrics/accounts/" + std::to_string(cust_.ID);
  const Series raw = Get(path, cust);
  EXPECT_EQ(raw.Tier, "raw");
  EXPECT_EQ(raw.Until.Sub(raw.Since), hours(24));
  ASSERT_TRUE(raw.Points);
  ASSERT_EQ(raw.Points->size(), 1U);
  // The customer's own 20, with nothing added from the two other accounts sampled at the same
  // moment.
  EXPECT_EQ(raw.Points->front().CPUUsec, 20);

  struct Case {
    std::string Range;
    std::string Tier;
    base::Duration Span;
  };
  // The range picks the tier as well as the window: a day reads raw samples, a week and a month
  // read hourly buckets, a year reads daily ones.
  for (const Case& c : std::vector<Case>{{"24h", "raw", hours(24)},
                                         {"7d", "hourly", hours(24 * 7)},
                                         {"30d", "hourly", hours(24 * 30)},
                                         {"1y", "daily", hours(24 * 365)}}) {
    const Series s = Get(path + "?range=" + c.Range, cust);
    EXPECT_EQ(s.Tier, c.Tier) << c.Range;
    EXPECT_EQ(s.Until.Sub(s.Since), c.Span) << c.Range;
  }
  // SetUp rolls up no further than hours, so the daily tier is empty. The body is searched as text
  // because the decoded optional looks the same for null and for a missing field.
  EXPECT_EQ(Do("GET", path + "?range=1y", cust).Body().find("\"series\":null") != std::string::npos, true)
      << "no daily buckets yet: null";

  // A range outside the four accepted ones is refused with a message that lists them; it does not
  // fall back to the default.
  auto w = Do("GET", path + "?range=90d", cust);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_range");
  EXPECT_EQ(ErrorOf(w).Message, "range must be one of: 24h, 7d, 30d, 1y");
  w = Do("GET", "/api/metrics/accounts/" + std::to_string(other_.ID), cust);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Message, "you do not have access to this resource");
  EXPECT_EQ(Do("GET", path, SessionFor(res_.ID)).Code(), 200) << "a reseller reads its customer";
}

TEST_F(MetricsTest, PoolCoversTheScope) {
  const Series admin = Get("/api/metrics/pool", SessionFor(admin_.ID));
  // The same default range reads raw samples on the account route, but hourly buckets here.
  EXPECT_EQ(admin.Tier, "hourly") << "the last day of sums comes from the hourly tier";
  EXPECT_EQ(admin.Until.Sub(admin.Since), hours(24));
  EXPECT_FALSE(admin.Accounts) << "an administrator's pool is every account";
  ASSERT_TRUE(admin.Points);
  // Both hosting accounts were sampled at the same moment, so their use falls into one hourly
  // bucket and is summed into one point.
  ASSERT_EQ(admin.Points->size(), 1U);
  // The reseller's login has samples (stored before panel logins were no longer sampled):
  // no hosting account's use, so no sum holds them.
  EXPECT_EQ(admin.Points->front().CPUUsec, 60);
  // A summed point belongs to no single account, hence the zero id.
  EXPECT_EQ(admin.Points->front().AccountID, 0);

  const Series res = Get("/api/metrics/pool?range=7d", SessionFor(res_.ID));
  // The reseller's own id is listed in the scope although its samples are left out of the sum: the
  // CPU figure below is the customer's 20, not 30.
  EXPECT_EQ(res.Accounts, (std::vector<int64_t>{res_.ID, cust_.ID}));
  ASSERT_TRUE(res.Points);
  EXPECT_EQ(res.Points->front().CPUUsec, 20);
  // 20 * 100, the customer's memory figure from SetUp.
  EXPECT_EQ(res.Points->front().MemBytesMax, 2000);

  const Series user = Get("/api/metrics/pool", SessionFor(cust_.ID));
  EXPECT_EQ(user.Accounts, std::vector<int64_t>{cust_.ID});
  EXPECT_EQ(user.Points->front().CPUUsec, 20);

  EXPECT_EQ(Do("GET", "/api/metrics/pool?range=2d", SessionFor(cust_.ID)).Code(), 400);
}

// The charts learn which figures the host did not measure, so that its zeros are not drawn
// as use: per account, and for a pool how many of its sampled accounts lack each figure.
TEST_F(MetricsTest, ChartsAreToldWhatTheHostDoesNotMeasure) {
  // Stores a sample taken now together with the names of the figures the host could not measure.
  // The assertion inside returns from the lambda only, so a failed store marks the test as failed
  // but does not end it.
  const auto record = [&](const types::Account& acc, std::vector<std::string> unmeasured) {
    ASSERT_TRUE(metrics().RecordSample(ctx_, {.AccountID = acc.ID, .Timestamp = base::Time::Now()},
                                       {.AccountID = acc.ID, .UID = acc.UID, .ReadAt = base::Time::Now()},
                                       unmeasured));
  };
  const std::string cust = SessionFor(cust_.ID);
  const std::string path = "/api/metrics/accounts/" + std::to_string(cust_.ID);
  Series before = Get(path, cust);
  // The sample from SetUp went in through InsertResourceMetric, which does not count here; the
  // count moves once RecordSample has run.
  EXPECT_EQ(before.Sampled, 0);
  EXPECT_EQ(before.Unmeasured, std::vector<UnmeasuredFigure>{}) << "nothing sampled, nothing claimed";

  record(cust_, {"traffic", "cpu", "io"});
  record(other_, {"cpu", "disk"});
  // Panel logins sampled by an earlier build: no counter of theirs is missing from a hosting
  // account's charts, so they count neither as sampled nor as unmeasured.
  record(admin_, {"traffic"});
  // "memory" is named for the reseller's login alone, so it would show up in the pools below if
  // that login were counted.
  record(res_, {"traffic", "memory"});
  const Series mine = Get(path, cust);
  EXPECT_EQ(mine.Sampled, 1);
  // Recorded as traffic, cpu, io, and answered as cpu, io, traffic.
  EXPECT_EQ(mine.Unmeasured, (std::vector<UnmeasuredFigure>{{"cpu", 1}, {"io", 1}, {"traffic", 1}}))
      << "in the charts' order";

  const Series res = Get("/api/metrics/pool", SessionFor(res_.ID));
  EXPECT_EQ(res.Sampled, 1) << "the reseller's own login is no hosting account";
  EXPECT_EQ(res.Unmeasured, (std::vector<UnmeasuredFigure>{{"cpu", 1}, {"io", 1}, {"traffic", 1}}));
  const Series all = Get("/api/metrics/pool", SessionFor(admin_.ID));
  EXPECT_EQ(all.Sampled, 2);
  // Both sampled hosting accounts lack cpu; io and traffic come from the customer, disk from the
  // other account. The reseller's "memory" does not appear.
  EXPECT_EQ(all.Unmeasured,
            (std::vector<UnmeasuredFigure>{{"cpu", 2}, {"io", 1}, {"disk", 1}, {"traffic", 1}}));

  // An empty list replaces the three figures recorded before: the answer describes the latest
  // sample and does not add up older ones.
  record(cust_, {});
  EXPECT_EQ(Get(path, cust).Unmeasured, std::vector<UnmeasuredFigure>{}) << "the latest sample counts";
}

// The samples the ticker stored reach the charts as CPU percent of one core, bytes in use and
// bytes per second, each over the time since the sample before it.
TEST_F(MetricsTest, StoredSamplesReachTheRouteInTheUnitsTheChartsShow) {
  // Whole minutes in the past: the samples lie about 30, 25 and 20 minutes back, inside the 24
  // hour window, later than the sample from SetUp and exactly 300 seconds apart.
  const base::Time start = base::Time::Now().Truncate(std::chrono::minutes(1)).Add(-std::chrono::minutes(30));
  constexpr int64_t kMiB = 1 << 20;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(metrics().InsertResourceMetric(
        ctx_, store::ResourceMetric{.AccountID = cust_.ID,
                                    .Timestamp = start.Add(std::chrono::minutes(5 * i)),
                                    .CPUUsecDelta = 30'000'000 * (i + 1),  // 10 %, 20 %, 30 % of 300 s
                                    .MemBytes = 256 * kMiB,
                                    .IOReadDelta = 300 * kMiB,  // 1 MiB/s
                                    .IOWriteDelta = 150 * kMiB,
                                    .DiskBytes = 40 * kMiB,
                                    .BWOutDelta = 0}));
  }
  const Series s = Get("/api/metrics/accounts/" + std::to_string(cust_.ID), SessionFor(cust_.ID));
  ASSERT_TRUE(s.Usage);
  ASSERT_TRUE(s.Points);
  // The two lists run in parallel, one usage point for each stored one.
  ASSERT_EQ(s.Usage->size(), s.Points->size());
  ASSERT_EQ(s.Usage->size(), 4U) << "the sample two hours ago and the three above";
  const UsagePoint& first = s.Usage->at(0);
  EXPECT_EQ(first.Seconds, 0) << "the account's first sample has no span";
  EXPECT_FALSE(first.CPUPercent);
  // 20 * 100 from SetUp. A size needs no span, so it is present where the rates are not.
  EXPECT_EQ(first.MemBytes, 2000);
  const UsagePoint& after_gap = s.Usage->at(1);
  EXPECT_EQ(after_gap.Seconds,
            std::chrono::duration_cast<std::chrono::seconds>(start.Sub(first.Timestamp)).count())
      << "spread over the gap since the sample before";
  // Two hours less about thirty minutes leaves a gap of roughly ninety minutes; the bound of
  // eighty allows for the cut to whole minutes.
  EXPECT_GT(after_gap.Seconds, 80 * 60);
  for (int i = 0; i < 3; ++i) {
    const UsagePoint& p = s.Usage->at(i + 1);
    EXPECT_EQ(p.Timestamp, start.Add(std::chrono::minutes(5 * i)));
    // The first of the three covers the long gap checked above, so the five minute figures hold
    // from the second on.
    if (i > 0) {
      EXPECT_EQ(p.Seconds, 300);
      ASSERT_TRUE(p.CPUPercent);
      // For i = 1, 60,000,000 µs over 300 s is 60,000,000 / (300 * 10^4) = 20 %.
      EXPECT_DOUBLE_EQ(*p.CPUPercent, 10.0 * (i + 1));
      // 300 MiB over 300 s is 1 MiB/s, and 150 MiB is half of that. The fallback of -1 makes an
      // absent rate fail, even where the expected rate is 0.
      EXPECT_DOUBLE_EQ(p.IOReadBytesPerSec.value_or(-1), 1.0 * kMiB);
      EXPECT_DOUBLE_EQ(p.IOWriteBytesPerSec.value_or(-1), 0.5 * kMiB);
      EXPECT_DOUBLE_EQ(p.BWOutBytesPerSec.value_or(-1), 0);
    }
    EXPECT_EQ(p.MemBytes, 256 * kMiB);
    EXPECT_EQ(p.DiskBytes, 40 * kMiB);
  }

  // A window that starts after the account's samples began still knows its first span.
  const base::Time two_hours_ago = s.Usage->at(0).Timestamp;
  // This puts a sample about 25 hours back, outside the window but before its first point, so the
  // route can hand its time to UsagePoints as the previous one.
  ASSERT_TRUE(metrics().InsertResourceMetric(
      ctx_, store::ResourceMetric{.AccountID = cust_.ID, .Timestamp = two_hours_ago.Add(-hours(23))}));
  const Series later = Get("/api/metrics/accounts/" + std::to_string(cust_.ID), SessionFor(cust_.ID));
  ASSERT_TRUE(later.Usage);
  ASSERT_EQ(later.Usage->size(), 4U) << "the sample a day ago is outside the window";
  EXPECT_EQ(later.Usage->at(0).Seconds, 23 * 3600) << "from the sample before the window";
  EXPECT_TRUE(later.Usage->at(0).CPUPercent);

  // The three new samples are not in the hourly tier until this second rollup.
  ASSERT_TRUE(metrics().RollupRawToHourly(ctx_, base::Time::Now()));
  const Series pool = Get("/api/metrics/pool", SessionFor(cust_.ID));
  ASSERT_TRUE(pool.Usage);
  ASSERT_FALSE(pool.Usage->empty());
  // A bucket's span comes from its tier and not from the distance between samples, so it is an
  // hour however many samples it sums.
  for (const UsagePoint& p : *pool.Usage) EXPECT_EQ(p.Seconds, 3600) << "an hourly bucket";
}

}  // namespace
}  // namespace vestrion::api::metrics
