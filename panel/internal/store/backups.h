// Archive builds, backup destinations, jobs, runs, snapshots and restore runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "panel/internal/store/records.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Archive builds and backup destinations --------------------------------------------------

using ArchiveBuildState = base::StringEnum<struct ArchiveBuildStateTag>;
inline const ArchiveBuildState kArchiveBuildPending{"pending"};
inline const ArchiveBuildState kArchiveBuildRunning{"running"};
inline const ArchiveBuildState kArchiveBuildReady{"ready"};
inline const ArchiveBuildState kArchiveBuildFailed{"failed"};

// ArchiveBuild is one on-demand archive of an account.
struct ArchiveBuild {
  int64_t ID = 0;
  int64_t AccountID = 0;
  NullInt64 RequestedBy;  // the account that asked; NULL once that account is gone
  ArchiveBuildState State;
  std::string ComponentsJSON;  // the component switches as JSON text, kept verbatim
  std::string Path;            // the finished archive file
  int64_t SizeBytes = 0;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const ArchiveBuild&, const ArchiveBuild&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &ArchiveBuild::ID), Field("account_id", &ArchiveBuild::AccountID),
        Field("requested_by", &ArchiveBuild::RequestedBy), Field("state", &ArchiveBuild::State),
        Field("components", &ArchiveBuild::ComponentsJSON), Field("path", &ArchiveBuild::Path),
        Field("size_bytes", &ArchiveBuild::SizeBytes), Field("error", &ArchiveBuild::Error),
        Field("created_at", &ArchiveBuild::CreatedAt), Field("updated_at", &ArchiveBuild::UpdatedAt));
  }
};

// InsertArchiveBuild stores a "pending" build through conn, inside the caller's transaction
// (the build's job goes in with it), and sets build.ID and build.State.
base::Result<void> InsertArchiveBuild(sqlite::Conn& conn, ArchiveBuild& build);

// BackupDestination is a restic repository. EncCredentials are sealed by the caller with
// the panel's backup key and kept as opaque bytes; the record has no JSON form.
struct BackupDestination {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;  // "s3", "sftp" or "local"
  std::string RepoURL;
  std::vector<uint8_t> EncCredentials;
  bool Disabled = false;
  bool MetaEnabled = false;
  bool RequiresRecredential = false;
  NullString LastMetaAt;  // "" until the first panel-meta snapshot
  // The last panel-meta snapshot that failed since one succeeded: its code, text and time.
  std::string MetaErrorCode;
  std::string MetaError;
  std::string MetaErrorAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const BackupDestination&, const BackupDestination&) = default;
};

// --- Backup jobs, runs, snapshots and restore runs ---------------------------------------------

// ErrNoRows is how GetBackupSnapshotByResticID reports a missing row; the restore handlers
// answer its text.
inline const base::Error ErrNoRows = base::Sentinel("sql: no rows in result set");

// BackupJob is one scheduled backup of a component; JSON keys are its field names.
struct BackupJob {
  int64_t ID = 0;
  std::string Name;
  int64_t DestinationID = 0;
  std::string Component;     // "files", "databases" or "mail"
  std::string ScheduleKind;  // "hourly", "daily", "weekly" or "manual"
  std::string ScheduleHHMM;  // "HH:MM" of daily and weekly jobs
  int64_t ScheduleDOW = 0;   // 0 = Sunday
  int64_t KeepLast = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepYearly = 0;
  std::string AccountFilter;  // JSON text: "{}" = every active account, else {"include":[ids]}
  bool Enabled = false;
  NullString LastRunAt;
  NullString NextRunAt;  // NULL = due now
  base::Time CreatedAt;
  base::Time UpdatedAt;

  friend bool operator==(const BackupJob&, const BackupJob&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using J = BackupJob;
    return base::json::Fields(
        Field("ID", &J::ID), Field("Name", &J::Name), Field("DestinationID", &J::DestinationID),
        Field("Component", &J::Component), Field("ScheduleKind", &J::ScheduleKind),
        Field("ScheduleHHMM", &J::ScheduleHHMM), Field("ScheduleDOW", &J::ScheduleDOW),
        Field("KeepLast", &J::KeepLast), Field("KeepDaily", &J::KeepDaily),
        Field("KeepWeekly", &J::KeepWeekly), Field("KeepMonthly", &J::KeepMonthly),
        Field("KeepYearly", &J::KeepYearly), Field("AccountFilter", &J::AccountFilter),
        Field("Enabled", &J::Enabled), Field("LastRunAt", &J::LastRunAt), Field("NextRunAt", &J::NextRunAt),
        Field("CreatedAt", &J::CreatedAt), Field("UpdatedAt", &J::UpdatedAt));
  }
};

// BackupJobRun is one start of a backup job.
struct BackupJobRun {
  int64_t ID = 0;
  int64_t JobID = 0;
  std::string State;  // "running", then "success", "partial" or "failed"
  NullString StartedAt;
  NullString FinishedAt;  // NULL while running
  int64_t AccountsTotal = 0;
  int64_t AccountsSucceeded = 0;
  int64_t AccountsFailed = 0;
  std::string Error;
  base::Time CreatedAt;

  friend bool operator==(const BackupJobRun&, const BackupJobRun&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = BackupJobRun;
    return base::json::Fields(Field("ID", &R::ID), Field("JobID", &R::JobID), Field("State", &R::State),
                              Field("StartedAt", &R::StartedAt), Field("FinishedAt", &R::FinishedAt),
                              Field("AccountsTotal", &R::AccountsTotal),
                              Field("AccountsSucceeded", &R::AccountsSucceeded),
                              Field("AccountsFailed", &R::AccountsFailed), Field("Error", &R::Error),
                              Field("CreatedAt", &R::CreatedAt));
  }
};

// BackupRunAccount is one account's outcome in a run; a failure keeps its code and text.
struct BackupRunAccount {
  int64_t RunID = 0;
  int64_t AccountID = 0;
  std::string Username;
  std::string State;  // "succeeded" or "failed"
  std::string ErrorCode;
  std::string Error;
  std::string FinishedAt;

  friend bool operator==(const BackupRunAccount&, const BackupRunAccount&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using A = BackupRunAccount;
    return base::json::Fields(Field("AccountID", &A::AccountID), Field("Username", &A::Username),
                              Field("State", &A::State), Field("ErrorCode", &A::ErrorCode),
                              Field("Error", &A::Error), Field("FinishedAt", &A::FinishedAt));
  }
};

// RunProgress is a run's counts after BumpRunProgress.
struct RunProgress {
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Total = 0;

  friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

// BackupSnapshot points at one restic snapshot of one account and component.
struct BackupSnapshot {
  int64_t ID = 0;
  int64_t AccountID = 0;
  int64_t JobRunID = 0;
  int64_t DestinationID = 0;
  std::string Component;
  std::string ResticSnapshotID;
  int64_t SizeBytes = 0;
  base::Time CreatedAt;

  friend bool operator==(const BackupSnapshot&, const BackupSnapshot&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using S = BackupSnapshot;
    return base::json::Fields(Field("ID", &S::ID), Field("AccountID", &S::AccountID),
                              Field("JobRunID", &S::JobRunID), Field("DestinationID", &S::DestinationID),
                              Field("Component", &S::Component),
                              Field("ResticSnapshotID", &S::ResticSnapshotID),
                              Field("SizeBytes", &S::SizeBytes), Field("CreatedAt", &S::CreatedAt));
  }
};

// BackupRestoreRun is one snapshot restore a user asked for; its times are the stored text.
struct BackupRestoreRun {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string SnapshotID;
  std::string Component;  // "" when the snapshot had no pointer row
  std::string Mode;
  std::string State;  // "running", then the caller's end state ("ok" or "failed")
  std::string StartedAt;
  NullString FinishedAt;  // NULL while running
  std::string Error;
  std::string InitiatedBy;
  std::string InitiatorIP;
  std::string CreatedAt;

  friend bool operator==(const BackupRestoreRun&, const BackupRestoreRun&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = BackupRestoreRun;
    return base::json::Fields(Field("ID", &R::ID), Field("AccountID", &R::AccountID),
                              Field("SnapshotID", &R::SnapshotID), Field("Component", &R::Component),
                              Field("Mode", &R::Mode), Field("State", &R::State),
                              Field("StartedAt", &R::StartedAt), Field("FinishedAt", &R::FinishedAt),
                              Field("Error", &R::Error), Field("InitiatedBy", &R::InitiatedBy),
                              Field("InitiatorIP", &R::InitiatorIP), Field("CreatedAt", &R::CreatedAt));
  }
};

// NewBackupRestoreRun is the input of InsertBackupRestoreRun.
struct NewBackupRestoreRun {
  int64_t AccountID = 0;
  std::string SnapshotID;
  std::string Component;
  std::string Mode;
  std::string InitiatedBy;
  std::string InitiatorIP;
};

class BackupRepo {
 public:
  explicit BackupRepo(sqlite::Database& db) : db_(&db) {}

  // --- Archive builds and backup destinations. Database errors come back unchanged;
  // updates and deletes of a missing row do nothing.
  // InsertArchiveBuild stores a "pending" build and sets build.ID and build.State.
  base::Result<void> InsertArchiveBuild(const base::Context& ctx, ArchiveBuild& build);
  base::Result<void> UpdateArchiveBuildState(const base::Context& ctx, int64_t id,
                                             const ArchiveBuildState& state, std::string_view path,
                                             int64_t size_bytes, std::string_view error_text);
  // ListArchiveBuildsForAccount gives the newest builds first; a limit below 1 means 50.
  base::Result<std::vector<ArchiveBuild>> ListArchiveBuildsForAccount(const base::Context& ctx,
                                                                      int64_t account_id, int64_t limit);
  base::Result<ArchiveBuild> GetArchiveBuild(const base::Context& ctx, int64_t id);
  base::Result<void> DeleteArchiveBuild(const base::Context& ctx, int64_t id);
  // InsertBackupDestination sets dest.ID; a duplicate name is the database's UNIQUE error.
  base::Result<void> InsertBackupDestination(const base::Context& ctx, BackupDestination& dest);
  // UpdateBackupDestination rewrites everything but created_at and last_meta_at.
  base::Result<void> UpdateBackupDestination(const base::Context& ctx, const BackupDestination& dest);
  base::Result<void> UpdateBackupDestinationRepoURL(const base::Context& ctx, int64_t id,
                                                    std::string_view url);
  // MarkBackupDestinationMetaEmitted also clears the last failure.
  base::Result<void> MarkBackupDestinationMetaEmitted(const base::Context& ctx, int64_t id, base::Time at);
  base::Result<void> MarkBackupDestinationMetaFailed(const base::Context& ctx, int64_t id,
                                                     std::string_view code, std::string_view error_text,
                                                     base::Time at);
  // ListBackupDestinations orders by name.
  base::Result<std::vector<BackupDestination>> ListBackupDestinations(const base::Context& ctx);
  base::Result<BackupDestination> GetBackupDestination(const base::Context& ctx, int64_t id);
  // DeleteBackupDestination also deletes its jobs, their runs and its snapshot pointers.
  base::Result<void> DeleteBackupDestination(const base::Context& ctx, int64_t id);

  // --- Backup jobs, runs, snapshots and restore runs. Database errors come back unchanged.
  // InsertBackupJob sets job.ID and stores job.NextRunAt as given (NULL: due at once).
  base::Result<void> InsertBackupJob(const base::Context& ctx, BackupJob& job);
  // UpdateBackupJob rewrites name through enabled; the run times stay.
  base::Result<void> UpdateBackupJob(const base::Context& ctx, const BackupJob& job);
  base::Result<std::vector<BackupJob>> ListBackupJobs(const base::Context& ctx);
  base::Result<BackupJob> GetBackupJob(const base::Context& ctx, int64_t id);
  base::Result<void> UpdateBackupJobRunTimes(const base::Context& ctx, int64_t id, base::Time last_run,
                                             base::Time next_run);
  // ClaimDueBackupJobs reads up to limit enabled jobs whose next run is unset or not after
  // now; it marks nothing (the scheduler moves next_run_at). Jobs gone meanwhile are left out.
  base::Result<std::vector<BackupJob>> ClaimDueBackupJobs(const base::Context& ctx, base::Time now,
                                                          int64_t limit);
  base::Result<void> DeleteBackupJob(const base::Context& ctx, int64_t id);
  base::Result<int64_t> InsertBackupJobRun(const base::Context& ctx, int64_t job_id, int64_t total);
  // BumpRunProgress counts one finished item atomically; ErrNotFound for an unknown run.
  base::Result<RunProgress> BumpRunProgress(const base::Context& ctx, int64_t run_id, bool succeeded);
  base::Result<void> FinishBackupJobRun(const base::Context& ctx, int64_t run_id, std::string_view state,
                                        int64_t total, int64_t succeeded, int64_t failed,
                                        std::string_view error_text);
  // RecordRunAccount keeps an account's outcome in a run; a second outcome replaces the first.
  base::Result<void> RecordRunAccount(const base::Context& ctx, const BackupRunAccount& outcome);
  // ListRunAccountFailures gives the run's failed accounts in account order.
  base::Result<std::vector<BackupRunAccount>> ListRunAccountFailures(const base::Context& ctx,
                                                                     int64_t run_id);
  base::Result<bool> JobHasInFlightRun(const base::Context& ctx, int64_t job_id);
  // FinalizeStuckRuns closes running runs whose items have all finished; returns how many.
  base::Result<int64_t> FinalizeStuckRuns(const base::Context& ctx);
  // ListBackupJobRuns gives the newest runs first; a limit of 0 or less means 50.
  base::Result<std::vector<BackupJobRun>> ListBackupJobRuns(const base::Context& ctx, int64_t job_id,
                                                            int64_t limit);
  // InsertBackupSnapshot sets snapshot.ID.
  base::Result<void> InsertBackupSnapshot(const base::Context& ctx, BackupSnapshot& snapshot);
  base::Result<bool> HasPriorSnapshot(const base::Context& ctx, int64_t account_id,
                                      std::string_view component, int64_t destination_id);
  // GetBackupSnapshotByResticID reports a missing row as ErrNoRows, not ErrNotFound. A
  // stored short id (8 or more characters) matches a whole id that it begins.
  base::Result<BackupSnapshot> GetBackupSnapshotByResticID(const base::Context& ctx,
                                                           std::string_view restic_id);
  // ListBackupSnapshotsForAccount gives the newest first; a limit of 0 or less means 200.
  base::Result<std::vector<BackupSnapshot>> ListBackupSnapshotsForAccount(const base::Context& ctx,
                                                                          int64_t account_id, int64_t limit);
  // ListBackupSnapshotsAt gives every snapshot pointer of one component in one destination,
  // oldest first.
  base::Result<std::vector<BackupSnapshot>> ListBackupSnapshotsAt(const base::Context& ctx,
                                                                  int64_t destination_id,
                                                                  std::string_view component);
  // DeleteBackupSnapshot removes a pointer whose snapshot the repository no longer holds.
  base::Result<void> DeleteBackupSnapshot(const base::Context& ctx, int64_t id);
  // GetAccountComponentEnabled gives the override of the account's component, absent when
  // the account follows its jobs.
  base::Result<std::optional<bool>> GetAccountComponentEnabled(const base::Context& ctx, int64_t account_id,
                                                               std::string_view component);
  // SetAccountComponentOverride stores the override; absent removes it.
  base::Result<void> SetAccountComponentOverride(const base::Context& ctx, int64_t account_id,
                                                 std::string_view component, std::optional<bool> enabled);
  base::Result<int64_t> InsertBackupRestoreRun(const base::Context& ctx, const NewBackupRestoreRun& run);
  base::Result<void> FinishBackupRestoreRun(const base::Context& ctx, int64_t id, std::string_view state,
                                            std::string_view error_text);
  // FailInterruptedRestoreRuns ends every restore still "running" as "failed" with error_text
  // (at start: no restore survives a restart); returns how many.
  base::Result<int64_t> FailInterruptedRestoreRuns(const base::Context& ctx, std::string_view error_text);
  // ListBackupRestoreRunsForAccount gives the newest first; a limit below 1 means 20.
  base::Result<std::vector<BackupRestoreRun>> ListBackupRestoreRunsForAccount(const base::Context& ctx,
                                                                              int64_t account_id,
                                                                              int64_t limit);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
