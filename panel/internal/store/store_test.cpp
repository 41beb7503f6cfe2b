/*
 * Checks Store::Open against real files in temporary directories: which databases appear, how the
 * resource-metrics tables leave panel.db for metrics.db, what a failed open leaves behind, and who
 * may read the files. A test typically prepares the directory through raw SQLite handles, opens
 * the store, and then looks at the outcome through the store or through fresh handles. The file
 * mode tests fork a child under another uid and so run only as root. The last tests need no files:
 * they cover the side files' paths, the store's time text and the recognition of unique
 * violations.
 */
#include "panel/internal/store/store.h"

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::MigrationRange;
using testing::QueryText;

const base::Context kCtx;

// The inner query sorts the names so that the joined text can be compared as a whole. With no such
// table group_concat answers NULL, which QueryText gives as "", so "" means that the tables are
// gone.
constexpr std::string_view kMetricsTables =
    "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table'"
    " AND name LIKE 'resource_metrics_%' ORDER BY name)";

// PanelWithMetricsRows makes a panel.db at the final schema that still holds the
// resource-metrics tables, with rows, as a release before the move left it.
void PanelWithMetricsRows(const std::string& path) {
  sqlite::Database db(path);
  // Only the migrations run here, not Store::Open, because the open would move the metrics tables
  // out of panel.db.
  auto r = RunMigrations(kCtx, db, StoreMigrationFiles());
  ASSERT_TRUE(r) << r.error().Message();
  // The values within a metrics row mostly count upwards, so a copied column can be told by its
  // number: in the hourly and daily rows cpu_usec_peak is 8, io_write_peak 10 and bw_out_peak 11.
  // The inserts name no columns and so depend on the tables' column order.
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
  // The files are looked for while the store is open, since SQLite removes the -wal file when the
  // last connection closes cleanly.
  for (const char* file : {"panel.db", "panel.db-wal", "metrics.db", "security.db"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.Join(file))) << file;
  }
  sqlite::Database& panel = (*store)->DB();
  // This is the number of recorded migrations, so adding a migration means raising it.
  EXPECT_EQ(QueryText(panel, "SELECT count(*) FROM schema_migrations"), "54");
  // The migrations do create these tables in panel.db, as PanelWithMetricsRows relies on; the open
  // has to take them away even when they hold no rows.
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
    // The embedded schema gives metrics.db the tables the store itself would make. If it could not
    // be read the script would be empty, and the insert below would fail for want of its table.
    Exec(metrics, embed::FS(StoreSchemaFiles()).Read("schema/metrics.sql").value_or(""));
    // This row has the same account and hour as the second hourly row in panel.db, but ends in 99
    // instead of 11, which shows afterwards which of the two was kept.
    Exec(metrics,
         "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T11:00:00Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 99)");
  }
  // The first open moves the rows. The second finds no metrics tables in panel.db and must leave
  // metrics.db as it is, so both rounds expect the same counts and values.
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
    // The 10:00 hour exists only in panel.db and arrives as 8|11. The 11:00 hour was in both files
    // and stays 0|99, the values metrics.db already had.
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
    // Two columns meet rows of thirteen values (account, time and eleven numbers), so SQLite
    // rejects the copy.
    Exec(metrics, "CREATE TABLE resource_metrics_daily (account_id INTEGER, ts TEXT)");
  }
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_FALSE(store);
  // The part after the store's own prefix is SQLite's wording, with m as the name under which
  // metrics.db is attached.
  EXPECT_EQ(
      store.error().Message(),
      "store: copy resource_metrics_daily → metrics.db: table m.resource_metrics_daily has 2 columns but 13 "
      "values were supplied");
  // A fresh handle shows what is really on disk: all three tables are still there and both hourly
  // rows with them, so a later open can try the move again.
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
  // SQLite can create a missing database file but not a missing directory, and the store reports
  // that at its first real use of the file, the ping.
  EXPECT_EQ(store.error().Message(), "store: ping " + path + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

TEST(StoreOpenTest, MigrationFailureFailsTheOpen) {
  testutil::TempDir dir;
  {
    // A table that migration 2 creates is already there (made by hand, not recorded).
    sqlite::Database db(dir.Join("panel.db"));
    // Only version 1 is applied and recorded, so the open starts with version 2 and runs into the
    // table made by hand.
    ASSERT_TRUE(RunMigrations(kCtx, db, MigrationRange(1, 1)));
    Exec(db, "CREATE TABLE domains (x)");
  }
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(),
            "store: migration migrations/0002_domains.sql: table domains already exists");
  // The migrations of panel.db come before metrics.db is made, so a failure there leaves no side
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("metrics.db")));
}

TEST(StoreOpenTest, ClosedStoreRefusesWork) {
  testutil::TempDir dir;
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Close());
  // A repository can still be built on a closed store; it is the operation that fails, with
  // ErrClosed.
  auto job = JobRepo((*store)->DB()).GetJob(kCtx, 1);
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Is(ErrClosed));
  // Closing a second time is no error.
  EXPECT_TRUE((*store)->Close());
}

TEST(StoreOpenTest, CancelledContextEndsAnOperation) {
  testutil::TempDir dir;
  auto store = Store::Open(kCtx, dir.Join("panel.db"));
  ASSERT_TRUE(store);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  auto n = JobRepo((*store)->DB()).RecoverStaleJobs(ctx, base::Time::Now());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrCanceled));
  // The repository puts its own prefix before the context's error, and Is still finds ErrCanceled
  // beneath it.
  EXPECT_EQ(n.error().Message(), "store: recover stale jobs: context canceled");
}

// A hosting account's uid and group, owning none of the store's files.
constexpr uid_t kTenantUID = types::kFirstHostingUID + 4242;

// RefusedTo reports, per path, whether a process running as uid is refused reading it
// ('r'); 'o' marks a file it could open, 'e' another error, 'x' a child that could not drop
// to the uid. The child runs as the uid; the parent reads the marks from a pipe.
std::string RefusedTo(uid_t uid, const std::vector<std::string>& paths) {
  // The C strings are collected before the fork because allocating memory in the child is not
  // async-signal-safe. They point into paths, which must stay unchanged meanwhile.
  std::vector<const char*> names;
  for (const std::string& p : paths) names.push_back(p.c_str());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int out = write_end.get();
    // The order matters: groups and gid go first, because once the uid is given up the process may
    // no longer change them. The supplementary groups are cleared so that none inherited from root
    // grants access. The uid's number also serves as the gid.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
      (void)!write(out, "x", 1);
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // exit would run and flush a second time.
      _exit(1);
    }
    for (const char* name : names) {
      const int fd = open(name, O_RDONLY | O_CLOEXEC);
      // Only EACCES counts as a refusal. A missing file gives 'e', so it cannot pass for a
      // protected one.
      const char mark = fd >= 0 ? 'o' : (errno == EACCES ? 'r' : 'e');
      (void)!write(out, &mark, 1);
    }
    _exit(0);
  }
  // The parent must drop its own write end, or ReadAll would never see the end of the pipe after
  // the child exits.
  write_end.reset();
  auto marks = base::ReadAll(read_end.get());
  int status = 0;
  waitpid(pid, &status, 0);
  return marks.value_or("read failed");
}

// The mask drops the file type and keeps the permission and special bits. A file that cannot be
// examined gives 0, which does not equal the 0600 that ExpectPrivate wants.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The store's files as a hosting account would try them, in a directory it may search.
class StoreFileModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another uid";
    // Others must be able to search the directory. Otherwise the child would be refused there, and
    // an 'r' would say nothing about the mode of the file itself.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }

  // OpenAndWrite opens the store and writes a row, so that panel.db's -wal and -shm exist
  // while the store stays open.
  std::unique_ptr<Store> OpenAndWrite() {
    auto store = Store::Open(kCtx, dir_.Join("panel.db"));
    // The ASSERT macros work only in functions returning void, so a failure is recorded here and
    // answered as null, which the callers then assert on.
    EXPECT_TRUE(store) << store.error().Message();
    if (!store) return nullptr;
    // The counter gives basic1, then basic2, so that a second open in the same directory does not
    // insert a name already present.
    const std::string name = "basic" + std::to_string(++opens_);
    auto pkg = PackageRepo((*store)->DB()).CreatePackage(kCtx, name, std::nullopt, types::Limits{});
    EXPECT_TRUE(pkg) << pkg.error().Message();
    return std::move(*store);
  }

  // Call this while the store is open: the -wal and -shm files are required to exist.
  void ExpectPrivate() {
    const std::vector<std::string> names = {"panel.db", "panel.db-wal", "panel.db-shm", "metrics.db",
                                            "security.db"};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      paths.push_back(dir_.Join(name));
      EXPECT_TRUE(std::filesystem::exists(paths.back())) << name;
    }
    // Any other side file SQLite left is held to the same rule.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (std::find(paths.begin(), paths.end(), entry.path().string()) == paths.end()) {
        paths.push_back(entry.path().string());
      }
    }
    for (const std::string& path : paths) EXPECT_EQ(ModeOf(path), 0600U) << path;
    // One 'r' is wanted per path, so five files need "rrrrr". A child that could not change its
    // uid answers "x" and fails the comparison too.
    EXPECT_EQ(RefusedTo(kTenantUID, paths), std::string(paths.size(), 'r'));
  }

  testutil::TempDir dir_;
  int opens_ = 0;
};

TEST_F(StoreFileModeTest, NewFilesAreTheOwnersAlone) {
  auto store = OpenAndWrite();
  ASSERT_TRUE(store);
  ExpectPrivate();
}

TEST_F(StoreFileModeTest, WiderFilesAreNarrowedAtOpen) {
  // The returned store is a temporary and is destroyed within this statement, so the test goes on
  // without an open store.
  ASSERT_TRUE(OpenAndWrite());
  // A former release's files, with a write-ahead log still held open by another connection.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("panel.db").c_str(), &other), SQLITE_OK);
  // The connection lives until the test ends, which keeps the -wal and -shm files in place for the
  // next open to find with their wide modes.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> close_other(other, &sqlite3_close);
  // A write is needed for the log to exist again; without it the chmod of panel.db-wal below would
  // fail.
  ASSERT_EQ(sqlite3_exec(other, "UPDATE packages SET name = 'wide'", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* name : {"panel.db", "panel.db-wal", "panel.db-shm", "metrics.db", "security.db"}) {
    ASSERT_EQ(chmod(dir_.Join(name).c_str(), 0644), 0) << name;
  }
  ASSERT_NE(RefusedTo(kTenantUID, {dir_.Join("panel.db")}), "r");  // the fixture shows the fault

  auto store = OpenAndWrite();
  ASSERT_TRUE(store);
  ExpectPrivate();
}

// A reader the administrator's agent granted by name (the mail server reads the mail tables:
// the files, and by the directory's default ACL the logs SQLite makes anew) keeps its access
// when the panel opens the files again; everyone else stays refused.
TEST_F(StoreFileModeTest, ReadersGrantedByACLKeepTheirAccess) {
  const std::string panel = dir_.Join("panel.db");
  const std::vector<std::string> files = {panel, panel + "-wal", panel + "-shm"};
  const std::string reader = "u:" + std::to_string(kTenantUID) + ":r";
  {
    auto store = OpenAndWrite();
    ASSERT_TRUE(store);
    // A default entry on the directory reaches only files created later, so the three files
    // already there each get an entry of their own.
    std::vector<std::vector<std::string>> grants = {{"setfacl", "-d", "-m", reader, dir_.path()}};
    for (const std::string& path : files) grants.push_back({"setfacl", "-m", reader, path});
    for (auto& argv : grants) {
      auto granted = base::ExecRunner().Run(kCtx, {.Argv = std::move(argv)});
      // The tool may be absent or the file system may not support ACLs; neither says anything
      // about the store.
      if (!granted || granted->ExitCode != 0) GTEST_SKIP() << "setfacl is not usable here";
    }
    // The grants are proved to work before the store is opened again, so a refusal later can only
    // come from that second open.
    ASSERT_EQ(RefusedTo(kTenantUID, files), "ooo");
  }
  auto store = OpenAndWrite();
  ASSERT_TRUE(store);
  EXPECT_EQ(RefusedTo(kTenantUID, files), "ooo");
  // The neighbouring uid has no entry, so its refusal shows that the access comes from the ACL and
  // not from a wide mode.
  EXPECT_EQ(RefusedTo(kTenantUID + 1, files), "rrr");
  // Only the bits for others are compared. On a file with an ACL the group bits show the ACL's
  // mask, so the mode need not be 0600 here.
  for (const std::string& path : files) EXPECT_EQ(ModeOf(path) & 07, 0U) << path;
}

TEST(StorePathsTest, SideFilesSitBesidePanelDB) {
  struct Case {
    std::string Panel, Metrics, Security;
  };
  // The side files have fixed names and take only the directory from panel.db's path: data/p.db
  // gives data/metrics.db. In-memory names have no directory and come back unchanged.
  const std::vector<Case> cases = {
      {"/var/lib/vestrion/panel.db", "/var/lib/vestrion/metrics.db", "/var/lib/vestrion/security.db"},
      {"panel.db", "metrics.db", "security.db"},
      {"data/p.db", "data/metrics.db", "data/security.db"},
      {":memory:", ":memory:", ":memory:"},
      {"file::memory:?cache=shared", "file::memory:?cache=shared", "file::memory:?cache=shared"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetricsPath(c.Panel), c.Metrics) << c.Panel;
    EXPECT_EQ(SecurityPath(c.Panel), c.Security) << c.Panel;
  }
}

TEST(TimeTextTest, FormatTime) {
  EXPECT_EQ(FormatTime(base::Time()), "");
  EXPECT_EQ(FormatTime(base::Time::FromUnix(1714558830)), "2024-05-01T10:20:30Z");
  // The second argument counts nanoseconds: 500'000'000 is printed as .5, while 123'456'789 needs
  // all nine digits.
  EXPECT_EQ(FormatTime(base::Time::FromUnix(1714558830, 500'000'000)), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(FormatTime(base::Time::FromUnix(1714558830, 123'456'789)), "2024-05-01T10:20:30.123456789Z");
  EXPECT_TRUE(NowText().ends_with("Z"));
}

TEST(TimeTextTest, ParseTime) {
  const base::Time instant = base::Time::FromUnix(1714558830);
  struct Case {
    std::string Text;
    base::Time Want;
  };
  // The same instant is written in several ways: 12:20:30 at +02:00 is 10:20:30 in UTC, and the
  // form with a space carries no offset and is read as UTC.
  const std::vector<Case> cases = {
      {"", base::Time()},
      {"2024-05-01T10:20:30Z", instant},
      {"2024-05-01T12:20:30+02:00", instant},
      {"2024-05-01 10:20:30", instant},
      {"2024-05-01 10:20:30.25", base::Time::FromUnix(1714558830, 250'000'000)},
      {"2024-05-01T10:20:30.000000001Z", base::Time::FromUnix(1714558830, 1)},
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.Text);
    ASSERT_TRUE(t) << c.Text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.Want) << c.Text;
  }
  auto bad = ParseTime("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: parse time \"yesterday\"");
}

TEST(UniqueViolationTest, MatchesTheTextAnywhere) {
  EXPECT_TRUE(IsUniqueViolation(base::New("UNIQUE constraint failed: accounts.username")));
  // Wrapping puts text in front of SQLite's message, so a match at the start alone would miss it.
  EXPECT_TRUE(IsUniqueViolation(base::Wrap(base::New("UNIQUE constraint failed: x.y"), "store: insert")));
  EXPECT_FALSE(IsUniqueViolation(base::New("FOREIGN KEY constraint failed")));
  // An empty error stands for no error and is no violation.
  EXPECT_FALSE(IsUniqueViolation(base::Error()));
}

}  // namespace
}  // namespace vestrion::store
