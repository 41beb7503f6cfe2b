/*
 * Tests the ticker on a store with its databases and a fake agent, with a hand-set clock in place
 * of the system's. The collection tests script samples, set the clock, run Collect and mostly
 * compare the raw table as text with rows built by Row. Scripted answers queue up in the fake
 * agent, so each must be in place before the Collect that uses it. The roll-up tests write hourly
 * rows directly or collect raw ones, then call Rollup and read the coarser tables. One test runs
 * the whole ticker on a thread and ends it through its context.
 */
#include "panel/internal/services/metricsticker/metricsticker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/metrics.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/rpc/messages_metrics.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::metricsticker {
namespace {

using store::testing::Exec;
using store::testing::QueryText;

const base::Time kMay2 = base::Time::FromUnix(1714608000);  // 2024-05-02T00:00:00Z

// Hours may be negative or pass 23: At(-21, 0) is May 1 at 03:00 and At(33, 0) is May 3 at 09:00.
base::Time At(int hour, int minute, int second = 0) {
  return kMay2.Add(std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second));
}

TEST(AmountTest, CountersBecomeAmounts) {
  struct Case {
    std::optional<int64_t> Previous;
    int64_t Current;
    int64_t Want;
  };
  const Case cases[] = {
      {std::nullopt, 1000, 1000},  // the first reading is its own amount
      {1000, 1500, 500},
      {1500, 1500, 0},
      {1500, 200, 200},  // the counter started again
  };
  // A missing previous reading prints as -1 in the failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(Amount(c.Previous, c.Current), c.Want) << c.Previous.value_or(-1) << " → " << c.Current;
  }
}

// Gives each test two active accounts, a fake agent and a clock. alice is created before bob, and
// the expected texts list her rows first because Raw sorts by account id.
class TickerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The client dials the fake agent's socket, so requests and samples travel as real calls.
    auto client = agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    metrics_ = std::make_unique<store::MetricsRepo>(store().DB(), store().MetricsDB());
    const int64_t pkg = MakePackage();
    alice_ = Active("alice", pkg);
    bob_ = Active("bob", pkg);
  }

  // An account from MakeAccount alone is not yet one the ticker asks for; setting its state to
  // active makes it so.
  store::CreatedAccount Active(const std::string& name, int64_t pkg) {
    const store::CreatedAccount acc = MakeAccount(name, pkg);
    EXPECT_TRUE(Accounts().SetAccountState(ctx_, acc.ID, types::kAccountStateActive));
    return acc;
  }

  // Tickers made here share the test's repo, client and clock and hold no readings themselves, so
  // a second one goes on where the first stopped.
  Ticker MakeTicker() {
    return Ticker({.Store = *metrics_, .Agent = *client_, .Log = base::Logger::Discard(), .Clock = &clock_});
  }

  // Answer scripts the next sample of each given account: cpu as the CPU counter, and the
  // other counters derived from it.
  void Answer(std::vector<std::pair<uint32_t, int64_t>> cpu_by_uid) {
    rpc::GetResourceMetricsResp resp;
    for (const auto& [uid, cpu] : cpu_by_uid) {
      // The different factors make a mix-up of two counters show: cpu 1000 goes with 2000, 3000
      // and 5000 bytes.
      resp.Samples.push_back({.UID = uid,
                              .CPUUsecTotal = cpu,
                              .MemBytes = 4096,
                              .IOReadBytes = 2 * cpu,
                              .IOWriteBytes = 3 * cpu,
                              .DiskBytes = 8192,
                              .BWOutBytes = 5 * cpu});
    }
    agent_.Enqueue("GetResourceMetrics", agenttest::Answer::Result(resp));
  }

  // Raw lists the raw rows as "account@HH:MM cpu/read/write/bw mem disk".
  std::string Raw() {
    // coalesce turns the null of an empty table into an empty text. substr(ts, 12, 5) cuts 10:05
    // out of 2024-05-02T10:05:00Z, as SQL counts characters from 1.
    return QueryText(metrics_db(),
                     "SELECT coalesce(group_concat(row, ' '), '') FROM (SELECT account_id || '@' || "
                     "substr(ts, 12, 5) || ':' || cpu_usec_delta || '/' || io_read_delta || '/' || "
                     "io_write_delta || '/' || bw_out_delta || ',' || mem_bytes || ',' || disk_bytes AS row "
                     "FROM resource_metrics_raw ORDER BY account_id, ts)");
  }

  store::sqlite::Database& metrics_db() { return store().MetricsDB(); }

  // Builds the text Raw gives for a sample of Answer, so the factors here must match those there.
  // They hold for amounts as well: cpu going from 1000 to 1500 gives 500/1000/1500/2500.
  std::string Row(const store::CreatedAccount& acc, std::string_view hhmm, int64_t cpu) {
    return std::to_string(acc.ID) + "@" + std::string(hhmm) + ":" + std::to_string(cpu) + "/" +
           std::to_string(2 * cpu) + "/" + std::to_string(3 * cpu) + "/" + std::to_string(5 * cpu) +
           ",4096,8192";
  }

  // Declared ahead of client_, so it is destroyed after the client that is connected to its
  // socket.
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  // Starts 30 seconds into a minute, so the expected 10:00 also shows that the row's time is
  // truncated.
  testutil::ManualClock clock_{At(10, 0, 30)};
  // Works on the databases of the store open at the time; a test that reopens the store must make
  // it anew.
  std::unique_ptr<store::MetricsRepo> metrics_;
  store::CreatedAccount alice_, bob_;
};

TEST_F(TickerTest, CountersBecomeOneRowPerAccountAndMinute) {
  Ticker ticker = MakeTicker();
  Answer({{alice_.UID, 1000}, {bob_.UID, 7}, {99999, 5}});  // 99999 was not asked for
  ticker.Collect(ctx_);
  EXPECT_EQ(Raw(), Row(alice_, "10:00", 1000) + " " + Row(bob_, "10:00", 7))
      << "first readings give themselves";

  // The second round falls in the minute 10:05 and gives 1500 - 1000 = 500 for alice and 9 - 7 = 2
  // for bob.
  clock_.Set(At(10, 5, 10));
  Answer({{alice_.UID, 1500}, {bob_.UID, 9}});
  ticker.Collect(ctx_);
  clock_.Set(At(10, 10, 0));
  Answer({{alice_.UID, 200}});  // alice's slice was made anew; bob's sample is missing
  ticker.Collect(ctx_);
  // 200 lies below alice's last 1500 and counts whole; bob, without a sample, gets no 10:10 row.
  EXPECT_EQ(Raw(), Row(alice_, "10:00", 1000) + " " + Row(alice_, "10:05", 500) + " " +
                       Row(alice_, "10:10", 200) + " " + Row(bob_, "10:00", 7) + " " + Row(bob_, "10:05", 2));

  // A second collection in the same minute replaces the minute's row with the later amount.
  clock_.Set(At(10, 10, 40));
  // The reading stored at 10:10:00 is 200, so this round's amount is 260 - 200 = 60.
  Answer({{alice_.UID, 260}});
  ticker.Collect(ctx_);
  EXPECT_EQ(QueryText(metrics_db(),
                      "SELECT group_concat(cpu_usec_delta) FROM resource_metrics_raw WHERE "
                      "account_id = " +
                          std::to_string(alice_.ID) + " AND ts LIKE '%T10:10%'"),
            "60");
}

// Three accounts must be left out: one suspended while active, one never made active and one that
// failed after being active.
TEST_F(TickerTest, OnlyActiveUnsuspendedAccountsAreAsked) {
  const int64_t pkg = MakePackage("other");
  const store::CreatedAccount suspended = Active("carol", pkg);
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, suspended.ID, true));
  MakeAccount("provisioning", pkg);
  const store::CreatedAccount failed = Active("dave", pkg);
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, failed.ID, types::kAccountStateFailed));

  // The agent answers for everyone; only the accounts asked for get rows.
  Answer({{alice_.UID, 1}, {bob_.UID, 2}, {suspended.UID, 3}, {failed.UID, 4}});
  MakeTicker().Collect(ctx_);
  const auto sent = agent_.LastParams<rpc::GetResourceMetricsReq>("GetResourceMetrics").value();
  // The request is checked as well as the rows: Collect drops samples it did not ask for, so the
  // rows alone would not show who was asked about.
  EXPECT_EQ(sent.UIDs, (std::vector<uint32_t>{alice_.UID, bob_.UID}));
  EXPECT_EQ(Raw(), Row(alice_, "10:00", 1) + " " + Row(bob_, "10:00", 2));
}

TEST_F(TickerTest, NoAccountsNoAgentCall) {
  // With both accounts suspended the list is empty and Collect returns before it reaches the
  // agent.
  Exec(DB(), "UPDATE accounts SET suspended = 1");
  MakeTicker().Collect(ctx_);
  EXPECT_TRUE(agent_.Requests("GetResourceMetrics").empty());
}

// The failed probe at 10:05 leaves the 10:00 reading in place as the baseline, so the 10:10 row
// holds the growth of both intervals: 1800 - 1000 = 800.
TEST_F(TickerTest, AFailedProbeStoresNothingAndKeepsTheReadings) {
  Ticker ticker = MakeTicker();
  Answer({{alice_.UID, 1000}});
  ticker.Collect(ctx_);
  agent_.Enqueue("GetResourceMetrics", agenttest::Answer::Fail("handler_error", "cgroup gone"));
  clock_.Set(At(10, 5));
  ticker.Collect(ctx_);
  clock_.Set(At(10, 10));
  Answer({{alice_.UID, 1800}});
  ticker.Collect(ctx_);
  EXPECT_EQ(Raw(), Row(alice_, "10:00", 1000) + " " + Row(alice_, "10:10", 800));
}

// The readings live in metrics.db: a panel restarted between two collections goes on from
// them instead of storing the whole counters as one amount.
// What the agent could not measure is kept with each account's latest sample, for the
// charts to say instead of drawing its zeros.
TEST_F(TickerTest, TheFiguresTheHostDidNotMeasureAreKept) {
  Ticker ticker = MakeTicker();
  rpc::GetResourceMetricsResp resp;
  // The counters stay at their defaults; the two samples differ only in uid and in the list of
  // unmeasured figures.
  resp.Samples.push_back({.UID = alice_.UID, .Unmeasured = {"cpu", "io", "traffic"}});
  resp.Samples.push_back({.UID = bob_.UID});
  agent_.Enqueue("GetResourceMetrics", agenttest::Answer::Result(resp));
  ticker.Collect(ctx_);
  const int64_t ids[] = {alice_.ID, bob_.ID};
  // Both accounts count as sampled, while each figure counts alice alone. If the query fails, the
  // default value takes its place and the comparison fails.
  EXPECT_EQ(metrics_->UnmeasuredAt(ctx_, ids).value_or(store::Unmeasured{}),
            (store::Unmeasured{.Sampled = 2, .Figures = {{"cpu", 1}, {"io", 1}, {"traffic", 1}}}));
}

TEST_F(TickerTest, ARestartBetweenCollectionsGivesNoSpike) {
  Answer({{alice_.UID, 1'000'000}});
  MakeTicker().Collect(ctx_);

  // After closing and reopening the same path, the previous reading can only come from disk:
  // 1,000,300 - 1,000,000 = 300.
  ASSERT_TRUE(store_->Close());
  auto reopened = store::Store::Open(ctx_, Path());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  store_ = std::move(*reopened);
  // The old repo was made for the databases of the closed store, so it is replaced before the next
  // ticker is made.
  metrics_ = std::make_unique<store::MetricsRepo>(store().DB(), store().MetricsDB());

  clock_.Set(At(10, 5));
  Answer({{alice_.UID, 1'000'300}});
  MakeTicker().Collect(ctx_);
  EXPECT_EQ(Raw(), Row(alice_, "10:00", 1'000'000) + " " + Row(alice_, "10:05", 300));
}

// An account id used again by a new account does not inherit the old account's readings.
TEST_F(TickerTest, AReadingOfAnotherUIDIsNotAPreviousReading) {
  Answer({{alice_.UID, 1000}});
  MakeTicker().Collect(ctx_);
  // A changed uid under the same id looks to the ticker like a new account that took over the id.
  Exec(DB(), "UPDATE accounts SET uid = uid + 500 WHERE id = " + std::to_string(alice_.ID));
  clock_.Set(At(10, 5));
  Answer({{alice_.UID + 500, 1200}});
  MakeTicker().Collect(ctx_);
  // 1200 counts whole; measured against the old reading it would have been 200.
  EXPECT_EQ(Raw(), Row(alice_, "10:00", 1000) + " " + Row(alice_, "10:05", 1200));
}

// Adds writing alice's hourly rows directly and reading the daily totals, so a daily roll-up can
// be tested without collecting a day of raw rows.
class RollupTest : public TickerTest {
 protected:
  // Replacing lets a test change an hour it wrote before. The other figures are zero because only
  // cpu is compared.
  void Hourly(base::Time ts, int64_t cpu) {
    Exec(metrics_db(),
         "INSERT OR REPLACE INTO resource_metrics_hourly (account_id, ts, cpu_usec, mem_bytes_max, "
         "mem_bytes_avg, io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes) VALUES (" +
             std::to_string(alice_.ID) + ", '" + base::FormatRFC3339(ts) + "', " + std::to_string(cpu) +
             ", 0, 0, 0, 0, 0, 0)");
  }
  std::string Daily() {
    return QueryText(metrics_db(),
                     "SELECT coalesce(group_concat(substr(ts, 1, 10) || '=' || cpu_usec, ' '), '') "
                     "FROM (SELECT * FROM resource_metrics_daily ORDER BY ts)");
  }
};

// The 04:00 row changes between roll-ups: 10 + 5 = 15, then 10 + 7 = 17, which shows that the day
// is rebuilt and not added to. At 02:30 the hours sum to 19, yet the daily row keeps 17.
TEST_F(RollupTest, DailyRowsAreRewrittenInTheFirstTwoHoursOfTheDay) {
  Hourly(At(-24 + 3, 0), 10);  // 2024-05-01T03:00
  Hourly(At(-24 + 4, 0), 5);
  struct Case {
    base::Time Now;
    int64_t HourlyAfter;  // the 04:00 row, changed before this roll-up
    std::string Want;
  };
  const Case cases[] = {
      {At(0, 30), 5, "2024-05-01=15"},
      {At(1, 30), 7, "2024-05-01=17"},
      {At(2, 30), 9, "2024-05-01=17"},  // past the first two hours: no daily roll-up
  };
  // The cases share one database, so their order matters: the last one expects the row the second
  // one wrote.
  for (const Case& c : cases) {
    Hourly(At(-24 + 4, 0), c.HourlyAfter);
    clock_.Set(c.Now);
    MakeTicker().Rollup(ctx_);
    EXPECT_EQ(Daily(), c.Want) << base::FormatRFC3339(c.Now);
  }
}

TEST_F(RollupTest, CompleteHoursRollUpAndOldRawRowsGo) {
  Ticker ticker = MakeTicker();
  // The three samples fall on May 2 at 08:30 and May 3 at 09:00 and 09:05, with the amounts 40,
  // 100 - 40 = 60 and 130 - 100 = 30.
  clock_.Set(At(8, 30));  // 25 hours before the roll-up below
  Answer({{alice_.UID, 40}});
  ticker.Collect(ctx_);
  clock_.Set(At(33, 0));
  Answer({{alice_.UID, 100}});
  ticker.Collect(ctx_);
  clock_.Set(At(33, 5));
  Answer({{alice_.UID, 130}});
  ticker.Collect(ctx_);

  // At 09:30 on May 3 raw rows are kept from 09:30 on May 2, so the 08:30 row goes. It reaches the
  // hourly table first because Rollup trims last.
  clock_.Set(At(33, 30));
  ticker.Rollup(ctx_);
  EXPECT_EQ(Raw(), Row(alice_, "09:00", 60) + " " + Row(alice_, "09:05", 30))
      << "the raw row of 25 hours ago is trimmed; the current hour's stay";
  EXPECT_EQ(QueryText(metrics_db(),
                      "SELECT group_concat(ts || '=' || cpu_usec, ' ') FROM "
                      "resource_metrics_hourly"),
            "2024-05-02T08:00:00Z=40")
      << "its hour lives on; the current hour is not complete";
}

TEST_F(TickerTest, RunCollectsAtOnceAndEndsWithTheContext) {
  Answer({{alice_.UID, 1}});
  // A child context lets the test end Run while ctx_ stays usable.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The intervals are left at their defaults of minutes and more, so only the immediate first
  // collection should run before the cancel.
  Ticker ticker({.Store = *metrics_, .Agent = *client_, .Log = base::Logger::Discard(), .Clock = &clock_});
  std::thread run([&, c = ctx] { ticker.Run(c); });
  // A cancel before the first request could end Loop at its opening check, with no collection to
  // count.
  agent_.WaitForRequests(1);
  cancel();
  // Returns only once both loops have seen the end of the context; a loop that missed it would
  // hang the test here.
  run.join();
  EXPECT_EQ(agent_.Requests("GetResourceMetrics").size(), 1U);
}

}  // namespace
}  // namespace vestrion::metricsticker
