// The backup kinds' declarations and their queueing on the backup lane.
#include "panel/internal/jobs/kinds_backup.h"

#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/store/jobs.h"

// Turns backup work into rows of the job queue and declares how those rows run. The two enqueue
// functions encode an item and insert it through one shared helper, which fixes the lane and
// derives the resource key from the destination. When such a job runs, its declaration checks the
// payload and passes the whole job to the BackupRunner. Restore rows are the exception: they
// complete without the runner.
VESTRION_JSON_INSTANTIATE(vestrion::jobs::BackupItem)
VESTRION_JSON_INSTANTIATE(vestrion::jobs::ForgetItem)

namespace vestrion::jobs {
namespace {

// The JSON result stored for these kinds, for example {"status":"ok"}.
struct BackupItemAnswer {
  std::string Status;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &BackupItemAnswer::Status));
  }
};

// The runner decodes the payload itself; the declaration's decoding only refuses a payload
// that is not the kind's before the runner is asked.
template <typename K>
Kind DeclareBackupItem(BackupRunner* backup, std::string_view payload_name) {
  return Declare(KindDecl<K>{
      .PayloadName = payload_name,
      .Run = [backup](const base::Context& ctx, const store::Job& job,
                      const typename K::Payload& /*payload*/) -> base::Result<std::string> {
        // Checked when a job runs and not when the kind is declared, so the kinds can be built
        // without a runner; their jobs then fail with this error.
        if (backup == nullptr) return base::Errorf("backup runner not configured for %q", job.Kind);
        // The runner's error is passed on unchanged; on success only the fixed "ok" is reported.
        if (auto ran = backup->RunItem(ctx, job); !ran) return ran.error();
        return EncodeResult(BackupItemAnswer{"ok"});
      },
  });
}

// Takes the payload as a Result so that callers can pass Marshal's answer straight in; an encoding
// error returns before anything is inserted.
base::Result<int64_t> InsertBackupLaneJob(store::sqlite::Conn& conn, std::string_view kind,
                                          const base::Result<std::string>& payload,
                                          std::optional<int64_t> account_id, std::string order_key,
                                          int64_t dest_id, int64_t max_attempts) {
  if (!payload) return base::Errorf("encode %s payload: %w", kind, payload.error());
  return store::InsertJob(conn, store::NewJob{.Kind = std::string(kind),
                                              .Payload = *payload,
                                              .AccountID = account_id,
                                              .OrderKey = std::move(order_key),
                                              .Lane = std::string(kBackupLane),
                                              .ResourceKey = DestResourceKey(dest_id),
                                              .MaxAttempts = max_attempts});
}

}  // namespace

// Destination 7 gives "dest:7". Backup and forget items share this key, so both count towards the
// same destination.
std::string DestResourceKey(int64_t dest_id) {
  return "dest:" + std::to_string(dest_id);
}

// Account 42 gives the turn-key prefix followed by "backup:account:42". The destination is not
// part of it, so an account's items take turns even across destinations.
std::string BackupOrderKey(int64_t account_id) {
  return std::string(store::kTurnKeyPrefix) + "backup:account:" + std::to_string(account_id);
}

base::Result<int64_t> EnqueueBackupItem(store::sqlite::Conn& conn, const BackupItem& item,
                                        int64_t max_attempts) {
  return InsertBackupLaneJob(conn, ResticBackup::kName, base::json::Marshal(item), item.AccountID,
                             BackupOrderKey(item.AccountID), item.DestID, max_attempts);
}

// The empty order key means that no account's turn is involved; the destination's resource key
// still applies.
base::Result<int64_t> EnqueueForget(store::sqlite::Conn& conn, const ForgetItem& item) {
  return InsertBackupLaneJob(conn, ResticForget::kName, base::json::Marshal(item), std::nullopt, "",
                             item.DestID, 1);
}

std::vector<Kind> BackupKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  kinds.push_back(DeclareBackupItem<ResticBackup>(deps.Backup, "backup item"));
  kinds.push_back(DeclareBackupItem<ResticForget>(deps.Backup, "forget item"));
  kinds.push_back(Declare(KindDecl<ResticRestore>{
      .Run = [](const base::Context& /*ctx*/, const store::Job& /*job*/,
                NoPayload /*payload*/) -> base::Result<std::string> {
        // Ignores the job and touches no runner, so this works even when none is configured.
        return EncodeResult(BackupItemAnswer{"deferred_to_backup_scheduler"});
      },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
