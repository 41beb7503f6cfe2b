// records.h: the JSON bodies and answers of the scheduled backup routes: destinations and their
// test, jobs and their runs, an account's snapshots, restores and overrides.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/backups.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::backups {

// DestinationBody creates or changes a destination, or names one to try without saving it.
// Credentials are given in clear and only ever stored sealed.
struct DestinationBody {
  std::string Name;
  std::string Kind;
  std::string RepoURL;
  std::optional<std::map<std::string, std::string>> Credentials;
  bool Disabled = false;
  std::optional<bool> MetaEnabled;  // absent and false differ
  static constexpr auto JsonFields() {
    using base::json::Field;
    using B = DestinationBody;
    return base::json::Fields(Field("name", &B::Name), Field("kind", &B::Kind),
                              Field("repo_url", &B::RepoURL), Field("credentials", &B::Credentials),
                              Field("disabled", &B::Disabled), Field("meta_enabled", &B::MetaEnabled));
  }
};

// Destination is a destination as answered: never its credentials.
struct Destination {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::string RepoURL;
  bool Disabled = false;
  bool MetaEnabled = false;
  bool RequiresRecredential = false;
  std::string LastMetaAt;
  // The last panel-metadata snapshot that failed since one succeeded: the code the page words,
  // the text for administrators, and when.
  std::string MetaErrorCode;
  std::string MetaError;
  std::string MetaErrorAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using D = Destination;
    return base::json::Fields(
        Field("id", &D::ID), Field("name", &D::Name), Field("kind", &D::Kind), Field("repo_url", &D::RepoURL),
        Field("disabled", &D::Disabled), Field("meta_enabled", &D::MetaEnabled),
        Field("requires_recredential", &D::RequiresRecredential), Field("last_meta_at", &D::LastMetaAt),
        Field("meta_error_code", &D::MetaErrorCode), Field("meta_error", &D::MetaError),
        Field("meta_error_at", &D::MetaErrorAt), Field("created_at", &D::CreatedAt),
        Field("updated_at", &D::UpdatedAt));
  }
};

struct Created {
  int64_t ID = 0;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("id", &Created::ID)); }
};

struct StatusOK {
  std::string Status = "ok";
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &StatusOK::Status));
  }
};

// TestResult is a destination test's outcome, always answered 200: "ok" and, on failure, the
// stage that failed. The members that do not apply are left out.
struct TestResult {
  bool OK = false;
  std::string Stage;
  std::string Code;   // what failed, for the page to word: "unreachable", "restic_wrong_password", ...
  std::string Error;  // the failure's own text (restic's and ssh's output), for administrators
  std::optional<std::string> Note;
  std::string RepoURL;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = TestResult;
    return base::json::Fields(Field("ok", &T::OK), Field("stage", &T::Stage, base::json::kOmitEmpty),
                              Field("code", &T::Code, base::json::kOmitEmpty),
                              Field("error", &T::Error, base::json::kOmitEmpty),
                              Field("note", &T::Note, base::json::kOmitEmpty),
                              Field("repo_url", &T::RepoURL, base::json::kOmitEmpty));
  }
};

// RunView is a run as answered: the run's record with the accounts that failed in it, each
// with the code of its failure and the failure's text.
struct RunView {
  int64_t ID = 0;
  int64_t JobID = 0;
  std::string State;
  store::NullString StartedAt;
  store::NullString FinishedAt;
  int64_t AccountsTotal = 0;
  int64_t AccountsSucceeded = 0;
  int64_t AccountsFailed = 0;
  std::string Error;
  base::Time CreatedAt;
  std::vector<store::BackupRunAccount> Failures;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = RunView;
    return base::json::Fields(Field("ID", &R::ID), Field("JobID", &R::JobID), Field("State", &R::State),
                              Field("StartedAt", &R::StartedAt), Field("FinishedAt", &R::FinishedAt),
                              Field("AccountsTotal", &R::AccountsTotal),
                              Field("AccountsSucceeded", &R::AccountsSucceeded),
                              Field("AccountsFailed", &R::AccountsFailed), Field("Error", &R::Error),
                              Field("CreatedAt", &R::CreatedAt), Field("Failures", &R::Failures));
  }
};

// JobBody creates or changes a backup job; absent members read as empty, 0 or false.
struct JobBody {
  std::string Name;
  int64_t DestinationID = 0;
  std::string Component;
  std::string ScheduleKind;
  std::string ScheduleHHMM;
  int64_t ScheduleDOW = 0;
  int64_t KeepLast = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepYearly = 0;
  std::string AccountFilter;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using J = JobBody;
    return base::json::Fields(Field("name", &J::Name), Field("destination_id", &J::DestinationID),
                              Field("component", &J::Component), Field("schedule_kind", &J::ScheduleKind),
                              Field("schedule_hhmm", &J::ScheduleHHMM),
                              Field("schedule_dow", &J::ScheduleDOW), Field("keep_last", &J::KeepLast),
                              Field("keep_daily", &J::KeepDaily), Field("keep_weekly", &J::KeepWeekly),
                              Field("keep_monthly", &J::KeepMonthly), Field("keep_yearly", &J::KeepYearly),
                              Field("account_filter", &J::AccountFilter), Field("enabled", &J::Enabled));
  }
};

struct RunStarted {
  std::string Status = "started";
  std::string PollURL;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &RunStarted::Status), Field("poll_url", &RunStarted::PollURL));
  }
};

// RestoreBody narrows a snapshot restore; every member may be left out.
struct RestoreBody {
  std::string Mode;
  std::string Confirmation;
  std::vector<std::string> Includes;
  std::vector<std::string> OnlyDatabases;
  std::vector<std::string> OnlyTables;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using B = RestoreBody;
    return base::json::Fields(Field("mode", &B::Mode), Field("confirmation", &B::Confirmation),
                              Field("includes", &B::Includes, base::json::kOmitEmpty),
                              Field("only_databases", &B::OnlyDatabases, base::json::kOmitEmpty),
                              Field("only_tables", &B::OnlyTables, base::json::kOmitEmpty));
  }
};

struct RestoreStarted {
  std::string Status = "started";
  std::string SnapshotID;
  int64_t RunID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &RestoreStarted::Status),
                              Field("snapshot_id", &RestoreStarted::SnapshotID),
                              Field("run_id", &RestoreStarted::RunID));
  }
};

// PathsContents is what a files or mail snapshot holds below the path asked for.
// PathsContents lists what a files or mail snapshot holds that a restore can bring back:
// paths within the account's home, its quarantine folder left out.
struct PathsContents {
  std::string Component;
  std::vector<std::string> Paths;  // null when empty
  std::string Home;                // the account's home, where every path lies
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("component", &PathsContents::Component),
                              Field("paths", &PathsContents::Paths, base::json::kNullWhenEmpty),
                              Field("home", &PathsContents::Home));
  }
};

struct DatabaseContents {
  std::string Name;
  std::vector<std::string> Tables;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &DatabaseContents::Name),
                              Field("tables", &DatabaseContents::Tables));
  }
};

// DatabasesContents is what a databases snapshot holds: each database with its tables.
struct DatabasesContents {
  std::string Component = "databases";
  std::vector<DatabaseContents> Databases;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("component", &DatabasesContents::Component),
                              Field("databases", &DatabasesContents::Databases));
  }
};

// ContentsUnreadable is the answer when the repository could not be listed: not an error
// envelope, so that the page can show why.
struct ContentsUnreadable {
  std::string Error;
  std::string Component;
  std::string Snapshot;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("error", &ContentsUnreadable::Error),
                              Field("component", &ContentsUnreadable::Component),
                              Field("snapshot", &ContentsUnreadable::Snapshot));
  }
};

struct Override {
  bool IsSet = false;
  bool Enabled = true;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("override", &Override::IsSet), Field("enabled", &Override::Enabled));
  }
};

struct Overrides {
  Override Files;
  Override Databases;
  Override Mail;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("files", &Overrides::Files), Field("databases", &Overrides::Databases),
                              Field("mail", &Overrides::Mail));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<DestinationBody>("BackupDestinationBody")
      .Interface<Destination>("BackupDestination")
      .Interface<Created>("BackupCreated")
      .Interface<StatusOK>("BackupStatusOK")
      .Interface<TestResult>("BackupTestResult")
      .Interface<JobBody>("BackupJobBody")
      .Interface<store::BackupJob>("BackupJob")
      .Interface<store::BackupRunAccount>("BackupRunAccount")
      .Interface<RunView>("BackupJobRun")
      .Interface<RunStarted>("BackupRunStarted")
      .Interface<store::BackupSnapshot>("BackupSnapshot")
      .Interface<store::BackupRestoreRun>("BackupRestoreRun")
      .Interface<RestoreBody>("BackupRestoreBody")
      .Interface<RestoreStarted>("BackupRestoreStarted")
      .Interface<PathsContents>("BackupPathsContents")
      .Interface<DatabaseContents>("BackupDatabaseContents")
      .Interface<DatabasesContents>("BackupDatabasesContents")
      .Interface<ContentsUnreadable>("BackupContentsUnreadable")
      .Interface<Override>("BackupOverride")
      .Interface<Overrides>("BackupOverrides");
}

}  // namespace vestrion::api::backups
