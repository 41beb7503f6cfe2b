/*
 * Runs archive builds and backup destinations through BackupRepo against a real test database, so
 * that the table constraints and cascades are tested along with the C++ code. Each test starts
 * from one owner and one admin account, creates rows through the Build and Destination helpers,
 * and reads them back through the repo. Raw SQL is used where the repo offers no way to a state,
 * such as chosen creation times or flag values other than 0 and 1. Several expectations quote
 * exact ids, which relies on each test starting with empty tables.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Stored and returned as plain text, so the tests compare it character by character; the order of
// its keys matters.
constexpr std::string_view kComponents =
    R"({"files":true,"databases":true,"mail":false,"dns":true,"ssh":true,"php":true,"ssl":true})";

class ArchivesTest : public testing::StoreTest {
 protected:
  // The order counts: the owner gets account id 1 and the admin id 2, and the JSON expected in the
  // first test spells out both.
  void SetUp() override {
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    owner_ = MakeAccount("owner", pkg).ID;
    // A separate account, so that a test can delete the requester of a build while the account it
    // belongs to stays.
    admin_ = MakeAccount("admin", pkg, std::nullopt, types::kRoleAdmin).ID;
  }

  // Returns the struct as the insert left it and not as stored, so the caller can see which fields
  // the insert fills. Without a requester, RequestedBy keeps its invalid default.
  ArchiveBuild Build(std::optional<int64_t> requested_by) {
    ArchiveBuild b{.AccountID = owner_, .ComponentsJSON = std::string(kComponents)};
    if (requested_by) b.RequestedBy = NullInt64{.Int64 = *requested_by, .Valid = true};
    auto r = Backups().InsertArchiveBuild(ctx_, b);
    EXPECT_TRUE(r) << r.error().Message();
    return b;
  }

  // The default credentials begin with a zero byte and end in 0xff, which would be cut short or
  // rejected if they were handled as C strings or UTF-8 text.
  BackupDestination Destination(const std::string& name, std::vector<uint8_t> creds = {0, 1, 2, 0xff}) {
    BackupDestination d{.Name = name,
                        .Kind = "s3",
                        .RepoURL = "s3:https://s3.example.test/" + name,
                        .EncCredentials = std::move(creds),
                        .MetaEnabled = true};
    auto r = Backups().InsertBackupDestination(ctx_, d);
    EXPECT_TRUE(r) << r.error().Message();
    return d;
  }

  int64_t owner_ = 0;
  int64_t admin_ = 0;
};

TEST_F(ArchivesTest, InsertFillsIdAndStateButNotTheTimes) {
  const ArchiveBuild b = Build(admin_);
  EXPECT_EQ(b.ID, 1);
  EXPECT_EQ(b.State, kArchiveBuildPending);
  // The times exist only in the row, which is why the JSON of this struct shows year 1 while the
  // stored build read below has a real creation time.
  EXPECT_TRUE(b.CreatedAt.IsZero());
  // Pins the whole JSON form: the requester is an object with Int64 and Valid, and the components
  // are a quoted string with escaped inner quotes, not a nested object.
  EXPECT_EQ(base::json::Marshal(b).value_or(""),
            R"({"id":1,"account_id":1,"requested_by":{"Int64":2,"Valid":true},"state":"pending",)"
            R"("components":"{\"files\":true,\"databases\":true,\"mail\":false,\"dns\":true,\"ssh\":true,)"
            R"(\"php\":true,\"ssl\":true}","path":"","size_bytes":0,"error":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  auto stored = Backups().GetArchiveBuild(ctx_, b.ID);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_FALSE(stored->CreatedAt.IsZero());
  EXPECT_EQ(stored->ComponentsJSON, kComponents);
  EXPECT_TRUE(Backups().GetArchiveBuild(ctx_, 99).error().Is(ErrNotFound));
}

TEST_F(ArchivesTest, BuildOutlivesItsRequesterButNotItsAccount) {
  const ArchiveBuild by_admin = Build(admin_);
  const ArchiveBuild unattended = Build(std::nullopt);
  // Deleting the requester only clears requested_by, after which both builds read alike, whether
  // an admin asked for them or nobody did.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, admin_));
  for (const int64_t id : {by_admin.ID, unattended.ID}) {
    auto b = Backups().GetArchiveBuild(ctx_, id);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->RequestedBy, NullInt64{});
    EXPECT_NE(base::json::Marshal(*b)->find(R"("requested_by":{"Int64":0,"Valid":false})"),
              std::string::npos);
  }
  // The owner is different: its builds are removed with the account.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, owner_));
  EXPECT_EQ(Count("archive_builds"), 0);
}

TEST_F(ArchivesTest, StateChangesWriteWhatTheWorkerPasses) {
  const ArchiveBuild b = Build(std::nullopt);
  ASSERT_TRUE(Backups().UpdateArchiveBuildState(ctx_, b.ID, kArchiveBuildRunning, "", 0, ""));
  // The path and size arrive with the ready state; the running state before it wrote empty values.
  ASSERT_TRUE(
      Backups().UpdateArchiveBuildState(ctx_, b.ID, kArchiveBuildReady, "/home/u20000/owner.vra", 4096, ""));
  auto ready = Backups().GetArchiveBuild(ctx_, b.ID);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->State, kArchiveBuildReady);
  EXPECT_EQ(ready->Path, "/home/u20000/owner.vra");
  EXPECT_EQ(ready->SizeBytes, 4096);
  // Missing rows are no error for updates and deletes.
  EXPECT_TRUE(Backups().UpdateArchiveBuildState(ctx_, 99, kArchiveBuildFailed, "", 0, "boom"));
  EXPECT_TRUE(Backups().DeleteArchiveBuild(ctx_, 99));
  // A state outside the four is the database's own error, unprefixed.
  auto bad = Backups().UpdateArchiveBuildState(ctx_, b.ID, ArchiveBuildState("lost"), "", 0, "");
  ASSERT_FALSE(bad);
  // Only the start is compared, as the rest of the message depends on how the constraint is
  // written in the schema.
  EXPECT_TRUE(bad.error().Message().starts_with("CHECK constraint failed")) << bad.error().Message();
  ASSERT_TRUE(Backups().DeleteArchiveBuild(ctx_, b.ID));
  EXPECT_EQ(Count("archive_builds"), 0);
}

TEST_F(ArchivesTest, ListingIsNewestFirstWithADefaultLimit) {
  // Five more than the default limit of 50, so a default that is not applied shows up as 55 rows.
  for (int i = 0; i < 55; ++i) Build(std::nullopt);
  // Distinct creation times, the oldest first by id.
  Exec(DB(),
       "UPDATE archive_builds SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', '2024-01-01', id || ' "
       "minutes')");
  struct Case {
    int64_t Limit;
    size_t Want;
  };
  // Limits 0 and -1 fall back to 50, 3 is taken as it is, and 100 finds just the 55 rows there
  // are. Build 55 was moved to 00:55, the latest time, so it leads each list.
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{3, 3}, Case{100, 55}}) {
    auto list = Backups().ListArchiveBuildsForAccount(ctx_, owner_, c.Limit);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), c.Want) << "limit " << c.Limit;
    EXPECT_EQ(list->front().ID, 55);
  }
  // Filtering goes by the account that a build belongs to, and the admin has none.
  EXPECT_TRUE(Backups().ListArchiveBuildsForAccount(ctx_, admin_, 0)->empty());
}

TEST_F(ArchivesTest, DestinationsKeepSealedBytesAndTheirFlags) {
  // Zero bytes at both ends and in the middle show that the length is kept and nothing is trimmed.
  const std::vector<uint8_t> sealed = {0, 0x10, 0x00, 0xfe, 0xff, 0};
  const BackupDestination d = Destination("offsite", sealed);
  auto got = Backups().GetBackupDestination(ctx_, d.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->EncCredentials, sealed);
  EXPECT_TRUE(got->MetaEnabled);
  EXPECT_FALSE(got->Disabled);
  EXPECT_FALSE(got->RequiresRecredential);
  // A destination that has emitted no meta yet holds empty text here and not NULL.
  EXPECT_EQ(got->LastMetaAt, (NullString{.String = "", .Valid = true}));
  EXPECT_FALSE(got->CreatedAt.IsZero());

  // Flags are set only by 1; times that do not parse read as zero.
  Exec(DB(),
       "UPDATE backup_destinations SET disabled = 2, meta_enabled = 1, requires_recredential = -1, "
       "created_at = 'soon'");
  // The row now holds 2 and -1 in two flags; both must read as false, although C++ would turn
  // either number into true.
  got = Backups().GetBackupDestination(ctx_, d.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Disabled);
  EXPECT_TRUE(got->MetaEnabled);
  EXPECT_FALSE(got->RequiresRecredential);
  EXPECT_TRUE(got->CreatedAt.IsZero());
  EXPECT_TRUE(Backups().GetBackupDestination(ctx_, 99).error().Is(ErrNotFound));
}

TEST_F(ArchivesTest, DuplicateNamesFailWithTheDatabaseError) {
  const BackupDestination first = Destination("offsite");
  BackupDestination second{
      .Name = "offsite", .Kind = "local", .RepoURL = "/srv/restic", .EncCredentials = {1}};
  auto dup = Backups().InsertBackupDestination(ctx_, second);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: backup_destinations.name");
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  // The failed insert returns before it sets the ID, so the struct can be corrected and used
  // again, as happens next.
  EXPECT_EQ(second.ID, 0);
  EXPECT_EQ(Backups().GetBackupDestination(ctx_, first.ID)->RepoURL, first.RepoURL);
  // With a free name, the unknown kind is the only thing left for the database to refuse.
  second.Name = "nas";
  second.Kind = "ftp";
  auto kind = Backups().InsertBackupDestination(ctx_, second);
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().Message().starts_with("CHECK constraint failed")) << kind.error().Message();
}

TEST_F(ArchivesTest, UpdatesKeepCreationAndMetaTimes) {
  BackupDestination d = Destination("offsite");
  Exec(DB(), "UPDATE backup_destinations SET created_at = '2024-01-01T00:00:00Z'");
  // The seconds stand for 2024-05-01T10:20:30 UTC; the nanoseconds show that all nine digits are
  // stored.
  const base::Time meta = base::Time::FromUnix(1714558830, 123456789);
  ASSERT_TRUE(Backups().MarkBackupDestinationMetaEmitted(ctx_, d.ID, meta));
  EXPECT_EQ(QueryText(DB(), "SELECT last_meta_at FROM backup_destinations"),
            "2024-05-01T10:20:30.123456789Z");

  d.Name = "renamed";
  d.Kind = "sftp";
  d.RepoURL = "sftp:backup@host:/repo";
  d.EncCredentials = {9, 9};
  d.Disabled = true;
  d.MetaEnabled = false;
  d.RequiresRecredential = false;
  // d was filled before the meta time was marked and does not carry it, so last_meta_at survives
  // only because the update leaves that column out.
  ASSERT_TRUE(Backups().UpdateBackupDestination(ctx_, d));
  ASSERT_TRUE(Backups().UpdateBackupDestinationRepoURL(ctx_, d.ID, "sftp:backup@host:/moved"));
  auto got = Backups().GetBackupDestination(ctx_, d.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->Kind, "sftp");
  EXPECT_EQ(got->RepoURL, "sftp:backup@host:/moved");
  EXPECT_EQ(got->EncCredentials, (std::vector<uint8_t>{9, 9}));
  EXPECT_TRUE(got->Disabled);
  EXPECT_FALSE(got->MetaEnabled);
  // 1704067200 is 2024-01-01T00:00:00 UTC, the time set by hand above.
  EXPECT_EQ(got->CreatedAt, base::Time::FromUnix(1704067200));
  EXPECT_EQ(got->LastMetaAt.String, "2024-05-01T10:20:30.123456789Z");
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);
  // A missing row is no error.
  d.ID = 99;
  EXPECT_TRUE(Backups().UpdateBackupDestination(ctx_, d));
  EXPECT_TRUE(Backups().UpdateBackupDestinationRepoURL(ctx_, 99, "/x"));
  EXPECT_TRUE(Backups().MarkBackupDestinationMetaEmitted(ctx_, 99, meta));
}

TEST_F(ArchivesTest, DestinationsListByNameAndDeleteWithEverythingOnThem) {
  // Created in reverse order of name, so a list in order of insertion would fail the check below.
  const BackupDestination b = Destination("b-site");
  const BackupDestination a = Destination("a-site");
  auto list = Backups().ListBackupDestinations(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].Name, "a-site");

  // Builds a chain of job, run and snapshot on b-site, so the delete has to reach rows that hang
  // on the destination through others.
  BackupJob job{.Name = "nightly",
                .DestinationID = b.ID,
                .Component = "files",
                .ScheduleKind = "daily",
                .ScheduleHHMM = "03:00",
                .AccountFilter = "{}",
                .Enabled = true};
  ASSERT_TRUE(Backups().InsertBackupJob(ctx_, job));
  auto run = Backups().InsertBackupJobRun(ctx_, job.ID, 1);
  ASSERT_TRUE(run) << run.error().Message();
  BackupSnapshot snap{.AccountID = owner_,
                      .JobRunID = *run,
                      .DestinationID = b.ID,
                      .Component = "files",
                      .ResticSnapshotID = "abc123"};
  ASSERT_TRUE(Backups().InsertBackupSnapshot(ctx_, snap));

  ASSERT_TRUE(Backups().DeleteBackupDestination(ctx_, b.ID));
  ASSERT_TRUE(Backups().DeleteBackupDestination(ctx_, 99));
  for (const char* table : {"backup_jobs", "backup_job_runs", "backup_snapshots"})
    EXPECT_EQ(Count(table), 0) << table;
  // Only a-site is left, so the delete did not spread to another destination.
  EXPECT_EQ(Count("backup_destinations"), 1);
  EXPECT_TRUE(Backups().GetBackupDestination(ctx_, a.ID));
}

}  // namespace
}  // namespace vestrion::store
