// Staging copies of a live WordPress install and their promotion over it. The handlers check
// and prepare; the work on the host is a job queued with the row it completes.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/installer/internal.h"
#include "panel/internal/api/installer/records.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/kinds_installer.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_wordpress.h"

namespace vestrion::api::installer {
namespace {

// StagingCopyAbsent refuses a live install that already has a copy, whatever its state.
base::Result<void> StagingCopyAbsent(const InstallerRoutes& d, const base::Context& ctx, int64_t live_id) {
  // Staging goes on only when the lookup ends in ErrNotFound. A child row is a 409, and any other
  // store error becomes a 500 instead of being taken for "no copy".
  auto child = d.Installs.GetScriptInstallChild(ctx, live_id);
  if (child) {
    return handler::APIError(409, "staging_exists",
                             "a staging copy already exists for this install; promote or delete it first");
  }
  if (!child.error().Is(store::ErrNotFound)) return handler::Relabel(child.error(), 500, "internal");
  return {};
}

// StagingDir is a new staging directory inside the live one, absolute and relative to the home.
struct StagingDir {
  // Name is the last segment of both paths and of the copy's URL, so directory and address stay in
  // step.
  std::string Name, Abs, Rel;
};

// The random suffix makes it unlikely that a new copy meets a directory left by an earlier one.
// With the live install at HOME/site and the name staging-X, Abs is HOME/site/staging-X and Rel is
// site/staging-X.
base::Result<StagingDir> NewStagingDir(uint32_t uid, std::string_view live_abs) {
  auto hex = RandomHex(4);
  if (!hex) return handler::Relabel(hex.error(), 500, "internal");
  StagingDir out{.Name = "staging-" + *hex};
  out.Abs = std::string(live_abs) + "/" + out.Name;
  // The slash makes the prefix test stop at a directory boundary: a path under /h/u10 does not
  // pass for the home /h/u1. It also lets Rel start without a slash.
  const std::string home = AccountHome(uid) + "/";
  if (!out.Abs.starts_with(home)) {
    return handler::APIError(500, "internal", "resolved staging path escapes home: " + out.Abs);
  }
  out.Rel = out.Abs.substr(home.size());
  return out;
}

// One trailing slash is dropped before joining, so live URLs ending in "blog" and in "blog/" both
// give "blog/staging-X".
std::string StagingURL(std::string_view live_url, std::string_view name) {
  if (live_url.ends_with('/')) live_url.remove_suffix(1);
  return std::string(live_url) + "/" + std::string(name);
}

}  // namespace

// Runs every refusal first, then creates the database through the agent, and last commits the
// install row with its job. The copying itself is left to the worker, hence the 202 with a job ID.
base::Result<handler::Answer> StageWordPress(const InstallerRoutes& d, httpserver::Request& r) {
  if (auto deny = DenyAdminTenantCreate(r); !deny) return deny.error();
  const auto id = PathID(r);
  if (!id) return id.error();
  auto live = InstallOf(d, r, *id);
  if (!live) return live.error();
  // A set ParentInstallID marks a copy. Refusing it keeps staging one level deep, which
  // PromoteWordPress relies on when it takes the parent for the live install.
  if (live->ParentInstallID) {
    return handler::APIError(400, "already_staging",
                             "this install is itself a staging copy; stage from the live install instead");
  }
  if (live->State != "active") return handler::APIError(400, "not_active", "live install is not active yet");
  if (auto absent = StagingCopyAbsent(d, r.Context(), live->ID); !absent) return absent.error();
  auto acc = d.Accounts.GetAccount(r.Context(), live->AccountID);
  if (!acc) return handler::Relabel(acc.error(), 500, "internal");
  auto pkg = d.Packages.GetPackage(r.Context(), acc->PackageID);
  if (!pkg) return handler::Relabel(pkg.error(), 500, "internal");
  // The copy gets a database of its own, so it counts against the package's limit. This has to be
  // tested before anything is created on the host.
  if (auto ok = CheckDatabaseLimit(d, r.Context(), acc->ID, pkg->Limits); !ok) return ok.error();

  const std::string live_abs = AbsInstallDir(acc->UID, live->InstallPath);
  auto dir = NewStagingDir(acc->UID, live_abs);
  if (!dir) return dir.error();
  // The name comes in two forms: the agent is given Short with the UID, the install row and the
  // job carry Full, and the panel's database row keeps both.
  auto db = NewDatabaseName(acc->UID);
  if (!db) return handler::Relabel(db.error(), 500, "internal");
  // The host goes first: if the agent refuses, the request ends before the panel has a database
  // row or an install row for the copy.
  auto made = d.Agent.CreateDatabase(r.Context(), rpc::CreateDatabaseReq{.UID = acc->UID, .Name = db->Short});
  if (!made) return handler::Relabel(made.error(), 500, "agent_error");
  auto db_id = d.Databases.CreateMariaDBDatabase(r.Context(), acc->ID, db->Full, db->Short);
  if (!db_id) return handler::Relabel(db_id.error(), 500, "internal");
  (void)d.Databases.SetMariaDBDatabaseState(r.Context(), *db_id, "active");

  const std::string url = StagingURL(live->URL, dir->Name);
  // InstallPath is relative to the home here, while the job below gets absolute paths. The copy
  // has a new database but keeps the live install's database user, and ParentInstallID is what
  // StagingCopyAbsent finds on the next attempt.
  const store::ScriptInstallInsert row{.AccountID = acc->ID,
                                       .DomainID = live->DomainID,
                                       .Kind = "wordpress",
                                       .URL = url,
                                       .InstallPath = dir->Rel,
                                       .AdminUser = live->AdminUser,
                                       .AdminEmail = live->AdminEmail,
                                       .DBName = db->Full,
                                       .DBUser = live->DBUser,
                                       .ParentInstallID = live->ID};
  // The live install is the source and the copy the destination; PromoteWordPress sends the two
  // URLs the other way round.
  const rpc::StageWordPressReq req{.UID = acc->UID,
                                   .SrcPath = live_abs,
                                   .DstPath = dir->Abs,
                                   .SrcDBName = live->DBName,
                                   .DstDBName = db->Full,
                                   .DBUser = live->DBUser,
                                   .DBHost = "localhost",
                                   .FromURL = live->URL,
                                   .ToURL = url,
                                   .PHPVersion = PHPVersionOf(d, r.Context(), *live)};
  struct Queued {
    int64_t InstallID = 0, JobID = 0;
  };
  // The row goes in first because the job needs its ID, and both share one transaction because a
  // row without its job would have nothing to complete it.
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<Queued> {
    auto copy_id = store::InsertScriptInstall(conn, row);
    if (!copy_id) return copy_id.error();
    auto job = jobs::Enqueue<jobs::WPStage>(conn, {.InstallID = *copy_id, .Req = req}, acc->ID);
    if (!job) return job.error();
    return Queued{.InstallID = *copy_id, .JobID = *job};
  });
  if (!queued) return handler::Relabel(queued.error(), 500, "internal");
  // Must follow InTx: a worker woken earlier could look before the job is committed and find
  // nothing.
  WakeWorker(d);
  auto copy = d.Installs.GetScriptInstall(r.Context(), queued->InstallID);
  if (!copy) return handler::Relabel(copy.error(), 500, "internal");
  Audit(d.Audit, r, "installer.wp_stage", InstallTarget(copy->ID), "ok",
        base::Format("parent=%d url=%s", live->ID, url));
  return handler::JSON(
      202,
      StageResponse{
          .Install = std::move(*copy), .JobID = queued->JobID, .DBName = db->Full, .DBUser = live->DBUser});
}

// The ID in the path is the copy's, and the live install is reached through its parent link.
// Nothing on the host is touched here; the request only changes the copy's state and queues the
// job.
base::Result<handler::Answer> PromoteWordPress(const InstallerRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  bool keep_backup = true;
  // The body is optional; one that does not decode keeps the snapshot.
  if (auto text = ReadJSONBody(r); text && !text->empty()) {
    PromoteBody body;
    // Only a body that decodes and holds an explicit false turns the backup off. A body without
    // the field leaves the default of true.
    if (base::json::UnmarshalInto(*text, body) && body.KeepBackup) keep_backup = *body.KeepBackup;
  }
  auto copy = InstallOf(d, r, *id);
  if (!copy) return copy.error();
  if (!copy->ParentInstallID)
    return handler::APIError(400, "not_staging", "this install is not a staging copy");
  // A queued promotion leaves the copy "provisioning", so a repeated request gets this 400 for as
  // long as that state lasts.
  if (copy->State != "active") {
    return handler::APIError(400, "not_active",
                             "staging install is not active (still provisioning or failed)");
  }
  // StageWordPress gave the copy its parent's account, so the reach check made on the copy covers
  // the live install too, and one UID serves for both paths.
  auto live = d.Installs.GetScriptInstall(r.Context(), *copy->ParentInstallID);
  if (!live) return handler::APIError(500, "internal", "parent install missing: " + live.error().Message());
  auto acc = d.Accounts.GetAccount(r.Context(), copy->AccountID);
  if (!acc) return handler::Relabel(acc.error(), 500, "internal");
  const std::string live_abs = AbsInstallDir(acc->UID, live->InstallPath);
  // Chosen here and not in the worker, so that the job and the audit entry name the same path. It
  // is sent even when keep_backup is false.
  const std::string backup = SnapshotPath(live_abs);
  const rpc::PromoteWordPressReq req{.UID = acc->UID,
                                     .StagingPath = AbsInstallDir(acc->UID, copy->InstallPath),
                                     .LivePath = live_abs,
                                     .BackupPath = backup,
                                     .StagingDB = copy->DBName,
                                     .LiveDB = live->DBName,
                                     .DBUser = copy->DBUser,
                                     .DBHost = "localhost",
                                     .FromURL = copy->URL,
                                     .ToURL = live->URL,
                                     .PHPVersion = PHPVersionOf(d, r.Context(), *live),
                                     .KeepBackup = keep_backup};
  // The copy is marked in the transaction that queues its job, so the mark can never land
  // after the worker's own outcome for that job.
  auto job = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    if (auto marked = store::SetScriptInstallState(conn, copy->ID, "provisioning", ""); !marked) {
      return marked.error();
    }
    return jobs::Enqueue<jobs::WPPromote>(conn, {.InstallID = copy->ID, .Req = req}, copy->AccountID);
  });
  if (!job) return handler::Relabel(job.error(), 500, "internal");
  WakeWorker(d);
  // Read again after the commit, so the answer shows the copy with its new state, or a later one
  // if the worker has already moved it on.
  auto now = d.Installs.GetScriptInstall(r.Context(), copy->ID);
  if (!now) return handler::Relabel(now.error(), 500, "internal");
  Audit(d.Audit, r, "installer.wp_promote", InstallTarget(copy->ID), "ok",
        base::Format("live=%d backup=%s keep_backup=%t", live->ID, backup, keep_backup));
  return handler::JSON(202, PromoteResponse{.Install = std::move(*now), .JobID = *job});
}

}  // namespace vestrion::api::installer
