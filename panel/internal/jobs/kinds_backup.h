// The backup kinds: items of the backup scheduler, which queues them on the backup lane and
// runs them itself (jobs::BackupRunner).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::store::sqlite {
class Conn;
}

namespace vestrion::jobs {

inline constexpr std::string_view kKindResticBackup = "restic.backup";
inline constexpr std::string_view kKindResticForget = "restic.forget";
inline constexpr std::string_view kKindResticRestore = "restic.restore";

// BackupItem backs up one component of one account in one run of a backup job. Its JSON
// keys are the field names. FirstRun: the account has no snapshot of the component on the
// destination yet, so the item may take much longer.
struct BackupItem {
  int64_t JobID = 0;
  int64_t RunID = 0;
  int64_t DestID = 0;
  int64_t AccountID = 0;
  uint32_t UID = 0;
  std::string Username;
  std::string Component;
  std::string JobName;
  bool FirstRun = false;

  friend bool operator==(const BackupItem&, const BackupItem&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using I = BackupItem;
    return base::json::Fields(
        Field("JobID", &I::JobID), Field("RunID", &I::RunID), Field("DestID", &I::DestID),
        Field("AccountID", &I::AccountID), Field("UID", &I::UID), Field("Username", &I::Username),
        Field("Component", &I::Component), Field("JobName", &I::JobName), Field("FirstRun", &I::FirstRun));
  }
};

// ForgetItem applies a job's retention to its component's snapshots on a destination once a
// run has saved something.
struct ForgetItem {
  int64_t RunID = 0;
  int64_t DestID = 0;
  std::string Component;
  std::string JobName;
  int64_t KeepLast = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepYearly = 0;

  friend bool operator==(const ForgetItem&, const ForgetItem&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using I = ForgetItem;
    return base::json::Fields(Field("RunID", &I::RunID), Field("DestID", &I::DestID),
                              Field("Component", &I::Component), Field("JobName", &I::JobName),
                              Field("KeepLast", &I::KeepLast), Field("KeepDaily", &I::KeepDaily),
                              Field("KeepWeekly", &I::KeepWeekly), Field("KeepMonthly", &I::KeepMonthly),
                              Field("KeepYearly", &I::KeepYearly));
  }
};

// restic.backup: one account's backups run one at a time, in the order they were queued.
struct ResticBackup {
  static constexpr std::string_view kName = kKindResticBackup;
  using Payload = BackupItem;
};

// BackupOrderKey keeps the backup items of one account from running together; one that waits
// for its retry holds none of the account's others back.
std::string BackupOrderKey(int64_t account_id);

struct ResticForget {
  static constexpr std::string_view kName = kKindResticForget;
  using Payload = ForgetItem;
};

// Nothing queues restores as jobs any more (the backup scheduler runs them); a row of this
// kind completes at once.
struct ResticRestore {
  static constexpr std::string_view kName = kKindResticRestore;
  using Payload = NoPayload;
};

// DestResourceKey is the resource key of the backup lane's jobs on one destination, which the
// lane caps per key.
std::string DestResourceKey(int64_t dest_id);

// EnqueueBackupItem queues item on the backup lane, through conn inside the caller's
// transaction, with up to max_attempts attempts; it answers the job's id.
base::Result<int64_t> EnqueueBackupItem(store::sqlite::Conn& conn, const BackupItem& item,
                                        int64_t max_attempts);
// EnqueueForget queues item on the backup lane, for one attempt and no account.
base::Result<int64_t> EnqueueForget(store::sqlite::Conn& conn, const ForgetItem& item);

std::vector<Kind> BackupKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

VESTRION_JSON_EXTERN(vestrion::jobs::BackupItem)
VESTRION_JSON_EXTERN(vestrion::jobs::ForgetItem)
