// The application installer's kinds' declarations.
#include "panel/internal/jobs/kinds_installer.h"

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/scriptinstalls.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_wordpress.h"

VESTRION_JOBS_INSTALLER_PAYLOADS(VESTRION_JSON_INSTANTIATE)

namespace vestrion::jobs {
namespace {

using store::sqlite::Conn;

base::Result<void> InstallActive(Conn& tx, const store::Job& /*job*/, const InstallerJobPayload& p) {
  return OnID(p.InstallID,
              [&](int64_t id) { return store::SetScriptInstallState(tx, id, kStateActive, ""); });
}

base::Result<void> InstallFailed(Conn& tx, const store::Job& job, const InstallerJobPayload& p,
                                 std::string_view error_text) {
  return OnID(p.InstallID, [&](int64_t id) {
    return store::SetScriptInstallState(tx, id, kStateFailed, error_text, job.ErrorCode);
  });
}

// DeletePromotedStaging removes the promoted staging copy's install row and its database's
// row; a database row that is already gone is no error.
base::Result<void> DeletePromotedStaging(Conn& tx, int64_t install_id) {
  base::Result<void> db_gone;
  if (auto install = store::GetScriptInstall(tx, install_id)) {
    if (auto db = store::GetMariaDBDatabaseByName(tx, install->AccountID, install->DBName)) {
      db_gone = store::DeleteMariaDBDatabase(tx, db->ID);
    }
  }
  if (auto gone = store::DeleteScriptInstall(tx, install_id); !gone) return gone;
  return db_gone;
}

}  // namespace

std::vector<Kind> InstallerKinds(const KindDeps& deps) {
  using agentclient::WordPressInterface;
  WordPressInterface& wp = deps.Agent;
  std::vector<Kind> kinds;
  kinds.push_back(Declare(KindDecl<WPInstall>{
      .Run = SendReq<&WordPressInterface::InstallWordPress, WPInstall>(wp),
      .OnSuccess = InstallActive,
      .OnFailure = InstallFailed,
  }));
  kinds.push_back(Declare(KindDecl<WPStage>{
      .Run = SendReq<&WordPressInterface::StageWordPress, WPStage>(wp),
      .OnSuccess = InstallActive,
      .OnFailure = InstallFailed,
  }));
  kinds.push_back(Declare(KindDecl<WPPromote>{
      .Run = SendReq<&WordPressInterface::PromoteWordPress, WPPromote>(wp),
      .OnSuccess =
          [](Conn& tx, const store::Job& /*job*/, const InstallerJobPayload& p) {
            return OnID(p.InstallID, [&](int64_t id) { return DeletePromotedStaging(tx, id); });
          },
      .OnFailure = InstallFailed,
  }));
  return kinds;
}

}  // namespace vestrion::jobs
