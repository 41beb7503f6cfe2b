// The backup handler group: account archives built on this node and restored onto it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "agent/groups/backups/restic/restic.h"
#include "agent/groups/group.h"
#include "agent/host/hostprep/settings.h"
#include "agent/host/quota/quota.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/archive/archive.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agent::backups {

// kRestoreTimeLimit bounds a restore's wait for its home and its database imports, which run
// the archive's statements: below the panel's 10 minutes for an agent call, so that the panel
// gets the answer. A request with a deadline of its own ends them kAnswerMargin before it.
inline constexpr std::chrono::seconds kRestoreTimeLimit{540};
inline constexpr std::chrono::seconds kAnswerMargin{30};

struct Deps {
  std::optional<base::Logger> Logger;
  // Runs the decoder of archives to restore (as their account) and nothing else; null: the
  // restore of an archive fails.
  base::Runner* Runner = nullptr;
  std::string UnpackProgram;  // the decoder; empty: the one beside the agent's own program
  MariaDBClient MariaDB;
  std::string Homes = "/home";
  std::string ScratchRoot;  // empty: beside the target home, else the temporary directory
  // UsageOf gives the quota of the account uid, which bounds what a restore into it may
  // unpack; unset, or none (no quota, no XFS): the default caps.
  std::function<std::optional<quota::Usage>(const base::Context&, uint32_t uid)> UsageOf;
  // The group that reads archives beside their account; unset: looked up as "vestrion".
  std::optional<gid_t> ArchiveGroup;
  restic::Settings Restic;  // its Runner must be set for the restic methods
  // Where an account's database dumps are staged ("<root>/u<uid>/databases") and restored.
  std::string StageRoot = "/var/lib/vestrion/backup-stage";
  // The panel's user, who stages its own metadata in StageRoot's "panel-meta" for restic to
  // back up; unset: looked up as "vestrion".
  std::optional<uid_t> PanelUID;
  std::optional<gid_t> PanelGID;
  // Where the answers of keyed restores are kept (root's alone), so that a restore asked again
  // (the panel's job run again after its lease ran out) answers what it did.
  std::string RestoreRecords = "/var/lib/vestrion/restore-records";
  base::Duration RestoreTimeLimit = kRestoreTimeLimit;
  // The kernel settings each backup reads: without protected hard links a backup relies on
  // its own look for second names of others' files.
  hostprep::SettingsPaths KernelSettings;
};

// HomeTurn is a home's turn for the work that changes it: one holder at a time. A wait for it
// may end with a context (Acquire), or not (lock, as std::lock_guard takes it).
class HomeTurn {
 public:
  // Acquire waits for the turn until ctx ends, then fails with ctx's error.
  base::Result<void> Acquire(const base::Context& ctx);
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// kRestoreRecordDays is how long the answer of a keyed restore is kept.
inline constexpr int kRestoreRecordDays = 14;

// kMetaStageName is the panel's stage inside the stage root.
inline constexpr std::string_view kMetaStageName = "panel-meta";

// PrepareStage makes the stage root root's (mode 0711: the panel's user passes through to its
// own stage, and lists or changes nothing else) and the panel's stage below it the panel user's
// (mode 0700). A root or stage of another owner, or no directory, is removed first: what lies
// there is scratch, and a root the panel's user owned could steer the dumps written there.
base::Result<void> PrepareStage(const std::string& root, uid_t panel_uid, gid_t panel_gid);

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Backups;
  explicit Handlers(Deps deps) : deps_(std::move(deps)) {}

  void Register(Dispatcher& d) override;
  // Start finishes or undoes the database imports an earlier agent left (RecoverImports) and
  // prepares the stage directories (PrepareStage); a failure is logged.
  void Start(const base::Context& ctx) override;

  // BuildArchive writes an account's archive at out_path and gives it to the account.
  base::Result<rpc::BuildArchiveResp> BuildArchive(const base::Context& ctx, const rpc::BuildArchiveReq& req);
  // RestoreArchive restores an archive staged on this node; one restore per home at a time. A
  // restore whose key (RestoreKey) has been restored already answers the recorded answer.
  base::Result<rpc::RestoreArchiveResp> RestoreArchive(const base::Context& ctx,
                                                       const rpc::RestoreArchiveReq& req);

  // The restic methods: each runs one restic command on the request's repository.
  base::Result<rpc::ResticInitResp> ResticInit(const base::Context& ctx, const rpc::ResticInitReq& req);
  base::Result<rpc::ResticBackupResp> ResticBackup(const base::Context& ctx, const rpc::ResticBackupReq& req);
  // ResticRestore with a uid restores into that account's home only (see restic_methods.cpp).
  base::Result<rpc::ResticRestoreResp> ResticRestore(const base::Context& ctx,
                                                     const rpc::ResticRestoreReq& req);
  base::Result<rpc::ResticSnapshotsResp> ResticSnapshots(const base::Context& ctx,
                                                         const rpc::ResticSnapshotsReq& req);
  base::Result<rpc::ResticForgetResp> ResticForget(const base::Context& ctx, const rpc::ResticForgetReq& req);
  base::Result<rpc::ResticLsResp> ResticLs(const base::Context& ctx, const rpc::ResticLsReq& req);

  // BackupDatabases dumps each table of the account's MariaDB databases into a file of its
  // own and backs the dumps up as one snapshot; RestoreDatabases brings back all of such a
  // snapshot, chosen databases or chosen tables. One of each per account at a time.
  base::Result<rpc::BackupDatabasesResp> BackupDatabases(const base::Context& ctx,
                                                         const rpc::BackupDatabasesReq& req);
  base::Result<rpc::RestoreDatabasesResp> RestoreDatabases(const base::Context& ctx,
                                                           const rpc::RestoreDatabasesReq& req);

 private:
  std::shared_ptr<HomeTurn> HomeLock(const std::string& home);
  static base::Result<void> CheckRestoreKey(std::string_view key);
  // RecordNameOf names the record of a restore: its key and what it restores where.
  static std::string RecordNameOf(const rpc::RestoreArchiveReq& req);
  // RecordedRestore answers the recorded answer of the restore of key, if it has been done.
  std::optional<rpc::RestoreArchiveResp> RecordedRestore(const std::string& key) const;
  // RecordRestore keeps the answer of the restore of key; a failure is logged.
  void RecordRestore(const std::string& key, const rpc::RestoreArchiveResp& resp) const;
  // PruneRestoreRecords removes the records older than kRestoreRecordDays.
  void PruneRestoreRecords() const;
  base::Result<void> RestoreSchema(const std::string& db, int dir, const std::set<std::string>& listed,
                                   const mariadb::AccountNames& account);
  base::Result<void> RestoreIntoHome(const base::Context& ctx, const restic::Repo& repo,
                                     const rpc::ResticRestoreReq& req);
  void Warn(std::string_view msg, std::initializer_list<base::Attr> attrs) const {
    if (deps_.Logger) deps_.Logger->Warn(msg, attrs);
  }

  Deps deps_;
  std::mutex locks_mu_;  // guards home_locks_
  std::map<std::string, std::shared_ptr<HomeTurn>> home_locks_;
};

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

// Kept is what of an account's home stays through a restore, by the quota's measure.
struct Kept {
  bool WholeHome = true;  // nothing is replaced: the home's whole usage stays
  int64_t Bytes = 0;      // else what stays
  int64_t Entries = 0;
  int64_t ArchiveBytes = 0;  // the archive being restored, where it stays in the home
};

// CapsFor bounds a restore's extraction by what the account may hold once it is done: its
// quota less what stays, never counting the archive itself.
archive::Limits CapsFor(const quota::Usage& u, const Kept& kept);

// SchemaOfTables keeps of a database's definitions file the parts of the named tables.
std::string SchemaOfTables(std::string_view schema, const std::set<std::string>& tables);

}  // namespace vestrion::agent::backups
