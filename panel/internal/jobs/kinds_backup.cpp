// The backup kinds' declarations.
#include "panel/internal/jobs/kinds_backup.h"

#include "panel/internal/jobs/declare.h"

namespace vestrion::jobs {
namespace {

struct BackupItemAnswer {
  std::string Status;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("status", &BackupItemAnswer::Status));
  }
};

template <typename K>
Kind DeclareBackupItem(BackupRunner* backup) {
  return Declare(KindDecl<K>{
      .Run = [backup](const base::Context& ctx, const store::Job& job,
                      NoPayload /*payload*/) -> base::Result<std::string> {
        if (backup == nullptr) return base::Errorf("backup runner not configured for %q", job.Kind);
        if (auto ran = backup->RunItem(ctx, job); !ran) return ran.error();
        return EncodeResult(BackupItemAnswer{"ok"});
      },
  });
}

}  // namespace

std::vector<Kind> BackupKinds(const KindDeps& deps) {
  std::vector<Kind> kinds;
  kinds.push_back(DeclareBackupItem<ResticBackup>(deps.Backup));
  kinds.push_back(DeclareBackupItem<ResticForget>(deps.Backup));
  kinds.push_back(Declare(KindDecl<ResticRestore>{
      .Run = [](const base::Context& /*ctx*/, const store::Job& /*job*/,
                NoPayload /*payload*/) -> base::Result<std::string> {
        return EncodeResult(BackupItemAnswer{"deferred_to_backup_scheduler"});
      },
  }));
  return kinds;
}

}  // namespace vestrion::jobs
