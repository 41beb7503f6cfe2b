// Disaster-recovery runs.
#pragma once

#include <cstdint>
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
class Database;
}  // namespace sqlite

// --- Disaster-recovery runs --------------------------------------------------------------------

using DRRunState = base::StringEnum<struct DRRunStateTag>;
inline const DRRunState kDRRunStaging{"staging"};
inline const DRRunState kDRRunSwapping{"swapping"};
inline const DRRunState kDRRunRestoring{"restoring"};
inline const DRRunState kDRRunSucceeded{"succeeded"};
inline const DRRunState kDRRunFailed{"failed"};

using DRAccountState = base::StringEnum<struct DRAccountStateTag>;
inline const DRAccountState kDRAccountPending{"pending"};
inline const DRAccountState kDRAccountCreating{"creating"};
inline const DRAccountState kDRAccountRestoring{"restoring"};
inline const DRAccountState kDRAccountFinalizing{"finalizing"};
inline const DRAccountState kDRAccountSucceeded{"succeeded"};
inline const DRAccountState kDRAccountFailed{"failed"};

// DRRun is one disaster-recovery attempt; JSON keys are its field names.
struct DRRun {
  int64_t ID = 0;
  DRRunState State;
  bool DryRun = false;
  std::string SnapshotID;  // the panel-meta snapshot restored from
  std::string DestinationKind;
  std::string DestinationURL;
  NullInt64 DestinationID;  // the destination holding the credentials in the restored database
  base::Time StartedAt;
  NullString FinishedAt;  // "" until the run ends
  std::string Error;

  friend bool operator==(const DRRun&, const DRRun&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("ID", &DRRun::ID), Field("State", &DRRun::State), Field("DryRun", &DRRun::DryRun),
        Field("SnapshotID", &DRRun::SnapshotID), Field("DestinationKind", &DRRun::DestinationKind),
        Field("DestinationURL", &DRRun::DestinationURL), Field("DestinationID", &DRRun::DestinationID),
        Field("StartedAt", &DRRun::StartedAt), Field("FinishedAt", &DRRun::FinishedAt),
        Field("Error", &DRRun::Error));
  }
};

// DRRunAccount is the restore progress of one account of a run.
struct DRRunAccount {
  int64_t RunID = 0;
  int64_t AccountID = 0;
  std::string Username;
  DRAccountState State;
  std::string Error;
  NullString StartedAt;   // "" before the first change
  NullString FinishedAt;  // "" before the end

  friend bool operator==(const DRRunAccount&, const DRRunAccount&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using A = DRRunAccount;
    return base::json::Fields(Field("RunID", &A::RunID), Field("AccountID", &A::AccountID),
                              Field("Username", &A::Username), Field("State", &A::State),
                              Field("Error", &A::Error), Field("StartedAt", &A::StartedAt),
                              Field("FinishedAt", &A::FinishedAt));
  }
};

// DRRunAccountCounts folds a run's account rows by state.
struct DRRunAccountCounts {
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t InProgress = 0;  // creating, restoring and finalizing
  int64_t Succeeded = 0;
  int64_t Failed = 0;

  friend bool operator==(const DRRunAccountCounts&, const DRRunAccountCounts&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using C = DRRunAccountCounts;
    return base::json::Fields(Field("Total", &C::Total), Field("Pending", &C::Pending),
                              Field("InProgress", &C::InProgress), Field("Succeeded", &C::Succeeded),
                              Field("Failed", &C::Failed));
  }
};

class DRRepo {
 public:
  explicit DRRepo(sqlite::Database& db) : db_(&db) {}

  // --- Disaster-recovery runs. Database errors come back unchanged; updates of a missing
  // row do nothing.
  // InsertDRRun stores the run ("staging" when run.State is empty) and sets run.ID,
  // run.State and run.StartedAt.
  base::Result<void> InsertDRRun(const base::Context& ctx, DRRun& run);
  // UpdateDRRunState stamps finished_at when the state is "succeeded" or "failed".
  base::Result<void> UpdateDRRunState(const base::Context& ctx, int64_t id, const DRRunState& state,
                                      std::string_view error_text);
  base::Result<DRRun> GetDRRun(const base::Context& ctx, int64_t id);
  base::Result<DRRun> LatestDRRun(const base::Context& ctx);
  base::Result<DRRun> LatestDRRunByState(const base::Context& ctx, const DRRunState& state);
  // HasSucceededDRRun looks at real runs only: a dry run changes nothing.
  base::Result<bool> HasSucceededDRRun(const base::Context& ctx);
  // UpdateDRRunAccountState stamps started_at on the first change and finished_at on
  // "succeeded" and "failed".
  base::Result<void> UpdateDRRunAccountState(const base::Context& ctx, int64_t run_id, int64_t account_id,
                                             const DRAccountState& state, std::string_view error_text);
  base::Result<std::vector<DRRunAccount>> ListDRRunAccounts(const base::Context& ctx, int64_t run_id);
  base::Result<DRRunAccountCounts> CountDRRunAccounts(const base::Context& ctx, int64_t run_id);
  // CountHostingAccounts counts user and reseller accounts (not administrators).
  base::Result<int64_t> CountHostingAccounts(const base::Context& ctx);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
