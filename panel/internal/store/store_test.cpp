#include "panel/internal/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "panel/internal/store/jobs.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::MigrationRange;
using testing::QueryText;

const base::Context kCtx;

constexpr std::string_view kMetricsTables =
    "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table'"
    " AND name LIKE 'resource_metrics_%' ORDER BY name)";

// PanelWithMetricsRows makes a panel.db at the final schema that still holds the
// resource-metrics tables, with rows, as a release before the move left it.
void PanelWithMetricsRows(const std::string& path) {
  sqlite::Database db(path);
  auto r = RunMigrations(kCtx, db, StoreMigrationFiles());
  ASSERT_TRUE(r) << r.error().Message();
  Exec(db,
       "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, "
       "inode_quota,"
       " created_at, updated_at) VALUES ('basic', 100, 1073741824, 100, 1073741824, 100000, 't', 't');"
       "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
       " VALUES ('alice', 20000, 'user', 1, 'h', 't', 't');"
       "INSERT INTO resource_metrics_raw VALUES (1, '2024-05-01T10:00:00Z', 1, 2, 3, 4, 5, 6);"
       "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T10:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, "
       "10, 11);"
       "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T11:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, "
       "10, 11);"
       "INSERT INTO resource_metrics_daily VALUES (1, '2024-05-01T00:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "
       "11);");
}

TEST(StoreOpenTest, NewDirectoryGetsThreeFilesWithTheirSchemas) {
  testutil::TempDir dir;
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_TRUE(store) << store.error().Message();
  for (const char* file : {"panel.db", "panel.db-wal", "metrics.db", "security.db"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.Join(file))) << file;
  }
  sqlite::Database& panel = (*store)->DB();
  EXPECT_EQ(QueryText(panel, "SELECT count(*) FROM schema_migrations"), "42");
  EXPECT_EQ(QueryText(panel, kMetricsTables), "");
  EXPECT_TRUE((*store)->Ping(kCtx));
  ASSERT_TRUE((*store)->Close());

  sqlite::Database metrics(dir.Join("metrics.db"));
  EXPECT_EQ(QueryText(metrics, kMetricsTables),
            "resource_metrics_daily,resource_metrics_hourly,resource_metrics_raw");
  EXPECT_EQ(QueryText(metrics, "PRAGMA journal_mode"), "wal");
  sqlite::Database security(dir.Join("security.db"));
  EXPECT_EQ(QueryText(security, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            "5");  // + sqlite_sequence
  EXPECT_EQ(QueryText(security, "PRAGMA journal_mode"), "wal");
}

TEST(StoreOpenTest, MetricsTablesMoveToMetricsDBOnce) {
  testutil::TempDir dir;
  PanelWithMetricsRows(dir.Join("panel.db"));
  {
    // metrics.db already holds one of the hours: its values win.
    sqlite::Database metrics(dir.Join("metrics.db"));
    Exec(metrics, embed::FS(StoreSchemaFiles()).Read("schema/metrics.sql").value_or(""));
    Exec(metrics,
         "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T11:00:00Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 99)");
  }
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    auto store = Store::Open(kCtx, dir.Join("panel.db"));
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(QueryText((*store)->DB(), kMetricsTables), "");
    EXPECT_EQ(QueryText((*store)->DB(), "SELECT count(*) FROM pragma_database_list"), "1");  // m detached
    ASSERT_TRUE((*store)->Close());

    sqlite::Database metrics(dir.Join("metrics.db"));
    EXPECT_EQ(QueryText(metrics, "SELECT count(*) FROM resource_metrics_raw"), "1");
    EXPECT_EQ(QueryText(metrics, "SELECT bw_out_delta FROM resource_metrics_raw"), "6");
    EXPECT_EQ(QueryText(metrics,
                        "SELECT group_concat(cpu_usec_peak || '|' || bw_out_peak) FROM"
                        " (SELECT * FROM resource_metrics_hourly ORDER BY ts)"),
              "8|11,0|99");
    EXPECT_EQ(QueryText(metrics, "SELECT io_write_peak FROM resource_metrics_daily"), "10");
  }
}

TEST(StoreOpenTest, FailedMoveLeavesPanelDBUnchanged) {
  testutil::TempDir dir;
  PanelWithMetricsRows(dir.Join("panel.db"));
  {
    // A metrics.db whose daily table has another shape: the copy of that table fails.
    sqlite::Database metrics(dir.Join("metrics.db"));
    Exec(metrics, "CREATE TABLE resource_metrics_daily (account_id INTEGER, ts TEXT)");
  }
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_FALSE(store);
  EXPECT_EQ(
      store.error().Message(),
      "store: copy resource_metrics_daily → metrics.db: table m.resource_metrics_daily has 2 columns but 13 "
      "values were supplied");
  sqlite::Database panel(dir.Join("panel.db"));
  EXPECT_EQ(QueryText(panel, kMetricsTables),
            "resource_metrics_daily,resource_metrics_hourly,resource_metrics_raw");
  EXPECT_EQ(QueryText(panel, "SELECT count(*) FROM resource_metrics_hourly"), "2");
}

TEST(StoreOpenTest, MissingDirectoryFailsAtThePing) {
  testutil::TempDir dir;
  const std::string path = dir.Join("missing/panel.db");
  auto store = Store::Open(kCtx, path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "store: ping " + path + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

TEST(StoreOpenTest, MigrationFailureFailsTheOpen) {
  testutil::TempDir dir;
  {
    // A table that migration 2 creates is already there (made by hand, not recorded).
    sqlite::Database db(dir.Join("panel.db"));
    ASSERT_TRUE(RunMigrations(kCtx, db, MigrationRange(1, 1)));
    Exec(db, "CREATE TABLE domains (x)");
  }
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(),
            "store: migration migrations/0002_domains.sql: table domains already exists");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("metrics.db")));
}

TEST(StoreOpenTest, ClosedStoreRefusesWork) {
  testutil::TempDir dir;
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Close());
  auto job = JobRepo((*store)->DB()).GetJob(kCtx, 1);
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Is(ErrClosed));
  EXPECT_TRUE((*store)->Close());
}

TEST(StoreOpenTest, CancelledContextEndsAnOperation) {
  testutil::TempDir dir;
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_TRUE(store);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  auto id = JobRepo((*store)->DB()).CreateJob(ctx, "account.create", "{}", std::nullopt);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(base::ErrCanceled));
  EXPECT_EQ(id.error().Message(), "store: create job: context canceled");
}

TEST(StorePathsTest, SideFilesSitBesidePanelDB) {
  struct Case {
    std::string panel, metrics, security;
  };
  const std::vector<Case> cases = {
      {"/var/lib/vestrion/panel.db", "/var/lib/vestrion/metrics.db", "/var/lib/vestrion/security.db"},
      {"panel.db", "metrics.db", "security.db"},
      {"data/p.db", "data/metrics.db", "data/security.db"},
      {":memory:", ":memory:", ":memory:"},
      {"file::memory:?cache=shared", "file::memory:?cache=shared", "file::memory:?cache=shared"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetricsPath(c.panel), c.metrics) << c.panel;
    EXPECT_EQ(SecurityPath(c.panel), c.security) << c.panel;
  }
}

TEST(TimeTextTest, FormatTime) {
  EXPECT_EQ(FormatTime(base::Time()), "");
  EXPECT_EQ(FormatTime(base::Time::FromUnix(1714558830)), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatTime(base::Time::FromUnix(1714558830, 500'000'000)), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(FormatTime(base::Time::FromUnix(1714558830, 123'456'789)), "2024-05-01T10:20:30.123456789Z");
  EXPECT_TRUE(NowText().ends_with("Z"));
}

TEST(TimeTextTest, ParseTime) {
  const base::Time instant = base::Time::FromUnix(1714558830);
  struct Case {
    std::string text;
    base::Time want;
  };
  const std::vector<Case> cases = {
      {"", base::Time()},
      {"2024-05-01T10:20:30Z", instant},
      {"2024-05-01T12:20:30+02:00", instant},
      {"2024-05-01 10:20:30", instant},
      {"2024-05-01 10:20:30.25", base::Time::FromUnix(1714558830, 250'000'000)},
      {"2024-05-01T10:20:30.000000001Z", base::Time::FromUnix(1714558830, 1)},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  auto bad = ParseTime("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: parse time \"yesterday\"");
}

TEST(UniqueViolationTest, MatchesTheTextAnywhere) {
  EXPECT_TRUE(IsUniqueViolation(base::New("UNIQUE constraint failed: accounts.username")));
  EXPECT_TRUE(IsUniqueViolation(base::Wrap(base::New("UNIQUE constraint failed: x.y"), "store: insert")));
  EXPECT_FALSE(IsUniqueViolation(base::New("FOREIGN KEY constraint failed")));
  EXPECT_FALSE(IsUniqueViolation(base::Error()));
}

}  // namespace
}  // namespace vestrion::store
