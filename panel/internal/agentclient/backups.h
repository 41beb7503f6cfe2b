// The panel's operations on the agent's Backups handler group, the agent methods for account archives,
// restic repositories and database dumps. Operation X sends the agent method X; its records rpc::XReq and
// rpc::XResp, and what it does, are in pkg/rpc/messages_backups.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// BackupsInterface is the seam to the Backups group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class BackupsInterface {
 public:
  virtual ~BackupsInterface() = default;

  virtual base::Result<rpc::BackupDatabasesResp> BackupDatabases(const base::Context& ctx,
                                                                 const rpc::BackupDatabasesReq& req) = 0;
  virtual base::Result<rpc::BuildArchiveResp> BuildArchive(const base::Context& ctx,
                                                           const rpc::BuildArchiveReq& req) = 0;
  virtual base::Result<rpc::ResticBackupResp> ResticBackup(const base::Context& ctx,
                                                           const rpc::ResticBackupReq& req) = 0;
  virtual base::Result<rpc::ResticForgetResp> ResticForget(const base::Context& ctx,
                                                           const rpc::ResticForgetReq& req) = 0;
  virtual base::Result<rpc::ResticInitResp> ResticInit(const base::Context& ctx,
                                                       const rpc::ResticInitReq& req) = 0;
  virtual base::Result<rpc::ResticLsResp> ResticLs(const base::Context& ctx, const rpc::ResticLsReq& req) = 0;
  virtual base::Result<rpc::ResticRestoreResp> ResticRestore(const base::Context& ctx,
                                                             const rpc::ResticRestoreReq& req) = 0;
  virtual base::Result<rpc::ResticSnapshotsResp> ResticSnapshots(const base::Context& ctx,
                                                                 const rpc::ResticSnapshotsReq& req) = 0;
  virtual base::Result<rpc::RestoreArchiveResp> RestoreArchive(const base::Context& ctx,
                                                               const rpc::RestoreArchiveReq& req) = 0;
  virtual base::Result<rpc::RestoreDatabasesResp> RestoreDatabases(const base::Context& ctx,
                                                                   const rpc::RestoreDatabasesReq& req) = 0;
};

}  // namespace vestrion::agentclient
