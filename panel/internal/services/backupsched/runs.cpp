// The working half: the backup lane's items and retention passes, the panel-metadata
// snapshot that follows retention, and restores.
#include <algorithm>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/failure.h"
#include "panel/internal/services/backupsched/backupsched.h"
#include "panel/internal/store/accounts.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::backupsched {
namespace {

// The "files" component leaves these to others: the mail directory is the "mail" component's.
const std::vector<std::string> kFilesExcludes = {".cache", "backups", "Maildir"};

// PastTimeLimit is the failure of an account's item whose time ran out under the agent's call:
// the run names the account in words, and the agent's own text stays reachable as the cause.
// It is not tried again: the same tree would hold the lane as long once more.
base::Error PastTimeLimit(const jobs::BackupItem& item, const base::Error& err) {
  return jobs::WithFailureCode(
      std::string(kFailureTimedOut),
      base::Error::WithCauses(base::Format("backup of account %s ran past its time limit", item.Username),
                              {err}),
      jobs::Retry::kNo);
}

// HoldsSnapshot tells whether a listing holds the snapshot a pointer names: pointers may keep
// the short id of restic's backup summary, which begins the whole one.
bool HoldsSnapshot(const std::vector<rpc::ResticSnapshotWire>& listed, std::string_view id) {
  if (id.empty()) return false;
  return std::ranges::any_of(listed, [&](const rpc::ResticSnapshotWire& s) {
    return s.ID == id || s.ShortID == id || (id.size() >= 8 && s.ID.starts_with(id));
  });
}

bool TimeRanOut(const base::Context& ctx) {
  return ctx.Done() && ctx.Err().Is(base::ErrDeadlineExceeded);
}

}  // namespace

base::Duration Scheduler::Timeout(const store::Job& job) {
  if (job.Kind == jobs::kKindResticForget) return d_.ForgetTimeout;
  auto item = base::json::Unmarshal<jobs::BackupItem>(job.Payload);
  if (item && item->FirstRun) return d_.FirstRunTimeout;
  return d_.JobTimeout;
}

base::Result<void> Scheduler::RunItem(const base::Context& ctx, const store::Job& job) {
  if (job.Kind == jobs::kKindResticBackup) return RunBackupItem(ctx, job);
  if (job.Kind == jobs::kKindResticForget) return RunForget(ctx, job);
  return base::Errorf("backupsched: unexpected backup-lane kind %q", job.Kind);
}

void Scheduler::Finished(const base::Context& ctx, const store::Job& job, bool succeeded) {
  if (job.Kind != jobs::kKindResticBackup) return;
  auto item = base::json::Unmarshal<jobs::BackupItem>(job.Payload);
  if (!item) return;
  // A failed job carries its code and its last failure's text.
  CountOutcome(ctx, *item, succeeded, job.ErrorCode, job.Result);
}

base::Result<void> Scheduler::RunBackupItem(const base::Context& ctx, const store::Job& job) {
  auto item = base::json::Unmarshal<jobs::BackupItem>(job.Payload);
  if (!item) return base::Errorf("decode backup item: %w", item.error());
  // An item queued before its account was deleted (or its uid handed on) must not save what
  // now lies at that uid's home.
  auto acc = d_.Accounts.GetAccount(ctx, item->AccountID);
  if (!acc || acc->State != types::kAccountStateActive || acc->UID != item->UID)
    return jobs::WithFailureCode(
        std::string(kFailureAccountGone),
        base::Errorf("backupsched: account %d is no longer active; nothing backed up", item->AccountID));
  // A home removed since the run was opened fails in words, not as restic's missing path.
  if (item->Component != "databases" && !HasHome(*acc))
    return jobs::WithFailureCode(
        std::string(kFailureNoHome),
        base::Errorf("backupsched: account %d has no home on this host", item->AccountID));
  auto repo = RepoOf(ctx, item->DestID);
  if (!repo) return repo.error();
  const std::vector<std::string> tags = ItemTags(*item);
  auto lease = Borrow(ctx);
  if (!lease) return lease.error();
  const int64_t limit = TimeoutSeconds(ctx);
  std::string snapshot_id;
  int64_t size_bytes = 0;
  if (item->Component == "databases") {
    auto dumped = (*lease)->BackupDatabases(
        ctx,
        rpc::BackupDatabasesReq{.UID = item->UID, .Repo = repo->Wire, .Tags = tags, .TimeoutSeconds = limit});
    if (!dumped) return TimeRanOut(ctx) ? PastTimeLimit(*item, dumped.error()) : dumped.error();
    // No database to dump: nothing saved, and the next item is a first run again.
    if (dumped->SnapshotID.empty()) return {};
    snapshot_id = dumped->SnapshotID;
    size_bytes = dumped->BytesDumped;
  } else {
    const std::string home = base::Format("/home/u%d", item->UID);
    auto saved = (*lease)->ResticBackup(
        ctx, rpc::ResticBackupReq{
                 .Repo = repo->Wire,
                 .SrcPath = item->Component == "mail" ? home + "/Maildir" : home,
                 .Tags = tags,
                 .Excludes = item->Component == "files" ? kFilesExcludes : std::vector<std::string>{},
                 .TimeoutSeconds = limit});
    // An account that never had mail has no mail directory: nothing to save, as with an
    // account without databases (its home was looked at above).
    if (!saved && item->Component == "mail" &&
        jobs::FailureCodeOf(saved.error()) == rpc::kCodeResticSourceMissing)
      return {};
    if (!saved) return TimeRanOut(ctx) ? PastTimeLimit(*item, saved.error()) : saved.error();
    snapshot_id = saved->SnapshotID;
    size_bytes = saved->SizeBytes;
    if (!saved->LeftOut.empty())
      d_.Log.Warn("backup left out second names of others' files",
                  {{"run_id", item->RunID},
                   {"account_id", item->AccountID},
                   {"paths", base::Join(saved->LeftOut, ", ")}});
  }
  store::BackupSnapshot row{.AccountID = item->AccountID,
                            .JobRunID = item->RunID,
                            .DestinationID = repo->Dest.ID,
                            .Component = item->Component,
                            .ResticSnapshotID = snapshot_id,
                            .SizeBytes = size_bytes};
  // The backup itself succeeded; a lost pointer row only hides it from the pages.
  if (auto r = d_.Backups.InsertBackupSnapshot(ctx, row); !r)
    d_.Log.Warn("record snapshot",
                {{"run_id", item->RunID}, {"account_id", item->AccountID}, {"err", r.error()}});
  return {};
}

base::Result<void> Scheduler::RunForget(const base::Context& ctx, const store::Job& job) {
  auto item = base::json::Unmarshal<jobs::ForgetItem>(job.Payload);
  if (!item) return base::Errorf("decode forget item: %w", item.error());
  auto repo = RepoOf(ctx, item->DestID);
  if (!repo) return repo.error();
  auto lease = Borrow(ctx);
  if (!lease) return lease.error();
  if (item->KeepLast + item->KeepDaily + item->KeepWeekly + item->KeepMonthly + item->KeepYearly > 0) {
    // The pointers are read before the forget: a snapshot saved meanwhile has no pointer among
    // them yet, so the repository's listing cannot miss one of them that still exists.
    auto pointers = d_.Backups.ListBackupSnapshotsAt(ctx, item->DestID, item->Component);
    auto forgot = (*lease)->ResticForget(ctx, rpc::ResticForgetReq{.Repo = repo->Wire,
                                                                   .KeepLast = item->KeepLast,
                                                                   .KeepDaily = item->KeepDaily,
                                                                   .KeepWeekly = item->KeepWeekly,
                                                                   .KeepMonthly = item->KeepMonthly,
                                                                   .KeepYearly = item->KeepYearly,
                                                                   .Tags = {"component=" + item->Component},
                                                                   .TimeoutSeconds = TimeoutSeconds(ctx)});
    // A forget that failed half-way may have removed snapshots too: the pointers follow what
    // the repository holds either way.
    if (pointers) {
      DropGonePointers(ctx, **lease, *repo, item->Component, *pointers);
    } else {
      d_.Log.Warn("list snapshot pointers", {{"destination_id", item->DestID}, {"err", pointers.error()}});
    }
    if (!forgot) return forgot.error();
  }
  if (repo->Dest.MetaEnabled && !repo->Dest.RequiresRecredential)
    EmitPanelMeta(ctx, **lease, item->JobName, *repo);
  return {};
}

void Scheduler::DropGonePointers(const base::Context& ctx, agentclient::Interface& agent, const Repo& repo,
                                 std::string_view component,
                                 const std::vector<store::BackupSnapshot>& pointers) {
  const base::Logger log = d_.Log.With({{"destination_id", repo.Dest.ID}, {"component", component}});
  auto held = agent.ResticSnapshots(
      ctx, rpc::ResticSnapshotsReq{.Repo = repo.Wire, .Tags = {"component=" + std::string(component)}});
  if (!held) {
    // Without the repository's own list nothing is known to be gone: every pointer stays.
    log.Warn("list snapshots after retention", {{"err", held.error()}});
    return;
  }
  int64_t dropped = 0;
  for (const store::BackupSnapshot& pointer : pointers) {
    if (HoldsSnapshot(held->Snapshots, pointer.ResticSnapshotID)) continue;
    if (auto r = d_.Backups.DeleteBackupSnapshot(ctx, pointer.ID); !r) {
      log.Warn("drop pointer of a removed snapshot",
               {{"snapshot_id", pointer.ResticSnapshotID}, {"err", r.error()}});
      continue;
    }
    ++dropped;
  }
  if (dropped > 0) log.Info("retention removed snapshots", {{"count", dropped}});
}

void Scheduler::EmitPanelMeta(const base::Context& ctx, agentclient::Interface& agent,
                              std::string_view job_name, const Repo& repo) {
  const base::Logger log = d_.Log.With({{"destination_id", repo.Dest.ID}});
  // A failure is kept on the destination as well as logged: the pages say that recovery
  // would have nothing recent to start from.
  const auto failed = [&](std::string_view what, std::string_view code, const base::Error& err) {
    log.Warn(what, {{"err", err}});
    if (auto r = d_.Backups.MarkBackupDestinationMetaFailed(ctx, repo.Dest.ID, code, err.Message(), Now());
        !r)
      log.Warn("panel-meta failure not recorded", {{"err", r.error()}});
  };
  if (!d_.StageMeta || !d_.CleanupMeta) {
    failed("panel-meta stage failed", kFailureMetaStage,
           base::New("panel-metadata staging is not configured"));
    return;
  }
  // Every snapshot stages into the same directory: one at a time, from staging to clean-up.
  const std::lock_guard lock(meta_mu_);
  std::vector<std::string> passed_over;
  auto stage = d_.StageMeta(ctx, passed_over);
  if (!stage) {
    failed("panel-meta stage failed",
           stage.error().Is(base::ErrPermission) ? kFailureMetaStageDenied : kFailureMetaStage,
           stage.error());
    return;
  }
  struct Cleanup {
    const Deps& d;
    const base::Logger& log;
    ~Cleanup() {
      if (auto r = d.CleanupMeta(); !r) log.Warn("panel-meta cleanup failed", {{"err", r.error()}});
    }
  } cleanup{d_, log};
  auto saved =
      agent.ResticBackup(ctx, rpc::ResticBackupReq{.Repo = repo.Wire,
                                                   .SrcPath = *stage,
                                                   .Tags = {"panel_meta=1", "job=" + std::string(job_name)}});
  if (!saved) {
    failed("panel-meta backup failed", jobs::FailureCodeOf(saved.error()), saved.error());
    return;
  }
  if (auto r = d_.Backups.MarkBackupDestinationMetaEmitted(ctx, repo.Dest.ID, Now()); !r)
    log.Warn("panel-meta stamp failed", {{"err", r.error()}});
  log.Info("panel-meta emitted", {{"snapshot_id", saved->SnapshotID}});
  // A recovery from this snapshot would lack what it left out: named on the destination until a
  // later snapshot holds everything.
  if (!passed_over.empty()) {
    const std::string names = base::Join(passed_over, ", ");
    log.Warn("panel-meta left out entries it cannot read", {{"entries", names}});
    if (auto r = d_.Backups.MarkBackupDestinationMetaFailed(ctx, repo.Dest.ID, kFailureMetaPassedOver,
                                                            "left out, not readable: " + names, Now());
        !r)
      log.Warn("panel-meta failure not recorded", {{"err", r.error()}});
  }
}

base::Result<api::RestoreResult> Scheduler::Restore(const base::Context& ctx, std::string_view snapshot_id,
                                                    const api::RestoreOptions& opts) {
  if (snapshot_id.empty()) return ErrSnapshotIDRequired;
  auto row = d_.Backups.GetBackupSnapshotByResticID(ctx, snapshot_id);
  if (!row) return base::Errorf("backupsched: lookup snapshot %s: %w", snapshot_id, row.error());
  auto repo = RepoOf(ctx, row->DestinationID);
  if (!repo) return base::Errorf("backupsched: %w", repo.error());
  auto acc = d_.Accounts.GetAccount(ctx, row->AccountID);
  if (!acc) return base::Errorf("backupsched: get account: %w", acc.error());
  const std::string& component = row->Component;
  const base::Logger log = d_.Log.With({{"snapshot_id", snapshot_id},
                                        {"account_id", row->AccountID},
                                        {"component", component},
                                        {"mode", opts.Mode}});
  log.Info("restore starting");
  api::RestoreResult result{.Component = component, .Mode = opts.Mode, .Includes = opts.Includes};
  auto lease = Borrow(ctx);
  if (!lease) return lease.error();
  base::Error failed;
  if (component == "databases") {
    auto restored =
        (*lease)->RestoreDatabases(ctx, rpc::RestoreDatabasesReq{.UID = acc->UID,
                                                                 .Repo = repo->Wire,
                                                                 .SnapshotID = std::string(snapshot_id),
                                                                 .OnlyDatabases = opts.OnlyDatabases,
                                                                 .OnlyTables = opts.OnlyTables});
    if (!restored) {
      failed = restored.error();
    } else if (!restored->Failed.empty()) {
      // A database that did not come back is never a success: none back is a failure, some a
      // partial restore that names the others.
      if (restored->DatabasesRestored == 0)
        failed = base::Errorf("databases not restored: %s", api::NotRestored(restored->Failed));
      result.DatabasesFailed = std::move(restored->Failed);
    }
  } else if (component == "files" || component == "mail") {
    if (opts.Mode == "wipe" && component == "files") {
      auto wiped = (*lease)->WipeAccountHome(ctx, rpc::WipeAccountHomeReq{.UID = acc->UID});
      if (!wiped) {
        log.Warn("wipe before restore failed", {{"err", wiped.error()}});
        return base::Errorf("wipe before restore: %w", wiped.error());
      }
      log.Warn("wipe before restore", {{"uid", acc->UID}});
    }
    // With the uid the agent puts back only what lies below the account's home, as the account.
    auto restored = (*lease)->ResticRestore(ctx, rpc::ResticRestoreReq{.Repo = repo->Wire,
                                                                       .SnapshotID = std::string(snapshot_id),
                                                                       .TargetDir = "/",
                                                                       .Includes = opts.Includes,
                                                                       .UID = acc->UID});
    if (!restored) failed = restored.error();
  } else {
    return base::Errorf("backupsched: unknown component %q", component);
  }
  if (failed) {
    log.Warn("restore failed", {{"err", failed}});
    return failed;
  }
  if (!result.DatabasesFailed.empty()) {
    log.Warn("restore partial", {{"not_restored", api::NotRestored(result.DatabasesFailed)}});
    return result;
  }
  log.Info("restore finished", {{"component", result.Component}, {"includes", result.Includes.size()}});
  return result;
}

}  // namespace vestrion::backupsched
