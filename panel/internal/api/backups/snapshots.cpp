// An account's snapshots: list them, restore one (recorded as a restore run the account's
// page follows), list what one holds, and the account's per-component overrides of the
// scheduled backups.
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <map>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/backups/internal.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::backups {
namespace {

// Handlers first settle which account the path means and whether the caller may act on it, then
// work on that account's snapshots. A restore passes its checks, is recorded as a run and is
// handed to a spawned task, which closes the run with the outcome while the client already has its
// answer. Listing contents opens the destination's credentials, asks the agent for the paths and
// shapes them by component. The same path rule decides what a listing of files or mail offers and
// which includes a restore accepts, so the two agree.
constexpr int64_t kSnapshotListLimit = 200;
constexpr int64_t kRestoreRunsDefault = 20;
// A limit above this is not cut down to it but replaced by the default.
constexpr int64_t kRestoreRunsMax = 200;
// The time covers waiting for a connection as well as the listing itself.
constexpr auto kListingTimeout = std::chrono::seconds(50);
// The error text for a missing confirmation spells this phrase out too; the two have to change
// together.
constexpr std::string_view kWipePhrase = "I AGREE TO DELETE AND RESTORE";
// The override handlers depend on this list: reading pairs it by position with the answer's slots,
// and writing ignores names that are not in it.
constexpr std::array<std::string_view, 3> kComponents = {"files", "databases", "mail"};

// AccountOf reads the path's account and checks that the caller may act on it and that it
// has a home to back up.
base::Result<int64_t> AccountOf(const BackupRoutes& d, const httpserver::Request& r) {
  auto id = AccountIDFromPath(r);
  if (!id) return id.error();
  // Ownership is checked before the account is read, so a caller without rights gets the same
  // refusal whether or not the account has hosting.
  if (!OwnAccountOrAdmin(r, *id)) return NotYourAccount();
  if (auto acc = d.Accounts.GetAccount(r.Context(), *id); acc && !HasHosting(*acc)) {
    return NoHosting(*acc, "backups");
  }
  return *id;
}

// SnapshotOf looks the path's snapshot up: not found is 404 with the store's text, and a
// snapshot of another account than the path's is refused as that account would be.
base::Result<store::BackupSnapshot> SnapshotOf(const BackupRoutes& d, const httpserver::Request& r,
                                               int64_t account_id) {
  auto snap = d.Backups.GetBackupSnapshotByResticID(r.Context(), r.PathValue("snapshot_id"));
  if (!snap) return handler::Relabel(snap.error(), 404, "not_found");
  if (snap->AccountID != account_id) return NotYourAccount();
  return snap;
}

// ListSnapshot asks the agent for a snapshot's paths within the listing's deadline, on a
// connection of the backup lane: a slow repository then holds none that other work waits for.
base::Result<rpc::ResticLsResp> ListSnapshot(const BackupRoutes& d, const base::Context& parent,
                                             const rpc::ResticLsReq& req) {
  auto [ctx, cancel] = base::WithTimeout(parent, kListingTimeout);
  if (d.Borrow) {
    // The lease lives until this block ends, so the connection is held for just the one call.
    auto lease = d.Borrow(ctx);
    if (!lease) return lease.error();
    auto out = (*lease)->ResticLs(ctx, req);
    cancel();
    return out;
  }
  // Without a way to borrow, the shared agent connection is used, and a panel without one gets an
  // error that the contents page can show.
  if (d.Agent == nullptr) return base::Errorf("the agent is not available");
  auto out = d.Agent->ResticLs(ctx, req);
  cancel();
  return out;
}

base::Error NotRestorable(std::string_view path, std::string_view home) {
  return handler::APIError(400, "outside_home",
                           base::Format("%q cannot be restored: only paths in the account's home %s, outside "
                                        "its quarantine folder, come back from a snapshot",
                                        path, home));
}

}  // namespace

// The home follows from the UID alone, not the username: UID 1001 gives /home/u1001.
std::string HomeOf(uint32_t uid) {
  return base::Format("/home/u%d", uid);
}

// The path is rebuilt from its parts before it is compared, so spelling does not matter:
// "/home//u1001/./site/" becomes "/home/u1001/site". Relative paths and any with a ".." part are
// refused outright, not resolved.
bool Restorable(std::string_view path, std::string_view home) {
  if (!path.starts_with('/')) return false;
  std::string clean;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    // This steps over the slash. After the last part it lands one past the end, which ends the
    // loop.
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;  // a restore names what it brings back plainly
    clean.append("/").append(part);
  }
  const auto below = [&](std::string_view dir) {
    // The slash test keeps a longer name from passing as a child: "/home/u1001x" starts with
    // "/home/u1001" but is not below it. Equality is tested first, so the index is in range
    // whenever it is reached.
    return clean == dir || (clean.starts_with(dir) && clean[dir.size()] == '/');
  };
  // Quarantined files come back through the malware pages, which know what they hold.
  const std::string quarantine = std::string(home) + "/" + std::string(rpc::kQuarantineDir);
  return below(home) && !below(quarantine);
}

// Database and table names are read from the dump files' paths. With UID 1001,
// ".../u1001/databases/mariadb/shop/orders.sql" gives the table "orders" in the database "shop".
// Paths outside the prefix, and entries with no slash after the database name, are passed over.
DatabasesContents ParseDatabasesContents(const std::vector<std::string>& paths, uint32_t uid) {
  const std::string prefix = base::Format("/var/lib/vestrion/backup-stage/u%d/databases/mariadb/", uid);
  std::map<std::string, std::vector<std::string>> dbs;
  for (const auto& p : paths) {
    if (!p.starts_with(prefix)) continue;
    const std::string rest = p.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) continue;
    const std::string db = rest.substr(0, slash);
    const std::string file = rest.substr(slash + 1);
    // The database is entered before the file is judged, so one that has only its __schema.sql is
    // still listed, with no tables.
    auto& tables = dbs[db];
    if (file.ends_with(".sql") && file != "__schema.sql") tables.push_back(file.substr(0, file.size() - 4));
  }
  DatabasesContents out;
  // The map already yields the databases in name order; only the tables need sorting.
  for (auto& [name, tables] : dbs) {
    std::ranges::sort(tables);
    out.Databases.push_back({.Name = name, .Tables = std::move(tables)});
  }
  return out;
}

base::Result<handler::Answer> AccountBackupsList(const BackupRoutes& d, httpserver::Request& r) {
  auto account_id = AccountOf(d, r);
  if (!account_id) return account_id.error();
  auto snaps = d.Backups.ListBackupSnapshotsForAccount(r.Context(), *account_id, kSnapshotListLimit);
  if (!snaps) return handler::Relabel(snaps.error(), 500, "db");
  return ListAnswer(*snaps);
}

base::Result<handler::Answer> AccountBackupRestore(const BackupRoutes& d, httpserver::Request& r) {
  auto account_id = AccountOf(d, r);
  if (!account_id) return account_id.error();
  const std::string snapshot_id = r.PathValue("snapshot_id");
  // This is checked before the body is looked at, so nothing is validated, audited or recorded on
  // a panel that cannot restore.
  if (d.Scheduler == nullptr) {
    return handler::APIError(503, "no_scheduler", "backup scheduler is not running on this panel");
  }
  RestoreBody body;
  if (auto text = r.ReadBody(); text && !text->empty()) {
    if (auto decoded = base::json::Unmarshal<RestoreBody>(*text)) body = std::move(*decoded);
  }
  if (!body.Includes.empty()) {
    // Refused here in words, before a run starts that the host would fail with its own text.
    auto acc = d.Accounts.GetAccount(r.Context(), *account_id);
    if (!acc) return handler::NotFoundAs(acc.error(), "account not found");
    const std::string home = HomeOf(acc->UID);
    // One path that cannot be restored refuses the whole request; the rest are not restored
    // without it.
    for (const std::string& include : body.Includes) {
      if (!Restorable(include, home)) return NotRestorable(include, home);
    }
  }
  // The default is filled in before the run is recorded, so the run shows the mode that was really
  // used.
  if (body.Mode.empty()) body.Mode = "overwrite";
  if (body.Mode == "wipe") {
    // Spaces around the phrase are forgiven, but case and wording must match exactly.
    if (base::Trim(body.Confirmation) != kWipePhrase) {
      return handler::APIError(
          400, "missing_confirmation",
          R"(wipe mode requires {"confirmation":"I AGREE TO DELETE AND RESTORE"} in the body)");
    }
    auto snap = SnapshotOf(d, r, *account_id);
    if (!snap) return snap.error();
    if (snap->Component != "files") {
      return handler::APIError(
          400, "wipe_unsupported",
          "wipe mode is supported only for files snapshots; this snapshot is " + snap->Component);
    }
    // The entry is written once the phrase, the snapshot's owner and its component have passed, so
    // it records an accepted wipe request and not the result of the restore.
    Audit(d.Audit, r, "backup.restore.wipe", "snapshot:" + snapshot_id, "ok",
          base::Format("account=%d phrase=ok", *account_id));
  }
  std::string component;
  // The snapshot is looked up here for every mode, since only a wipe has seen it so far. Its
  // component goes into the run record.
  if (auto snap = d.Backups.GetBackupSnapshotByResticID(r.Context(), snapshot_id)) {
    if (snap->AccountID != *account_id) return NotYourAccount();
    component = snap->Component;
  } else if (snap.error().Is(store::ErrNoRows)) {
    // Retention dropped its pointer with the snapshot: a run started now could only fail.
    return handler::APIError(404, "not_found",
                             "this snapshot is no longer in the repository: retention removed it");
  } else {
    // The scheduler acts on the snapshot's own account: without knowing whose it is, nothing starts.
    return handler::Relabel(snap.error(), 500, "db");
  }
  const auto who = auth::AccountFromContext(r);
  auto run_id =
      d.Backups.InsertBackupRestoreRun(r.Context(), {.AccountID = *account_id,
                                                     .SnapshotID = snapshot_id,
                                                     .Component = component,
                                                     .Mode = body.Mode,
                                                     .InitiatedBy = who ? who->Username : std::string(),
                                                     .InitiatorIP = r.RemoteAddr()});
  // A run that could not be recorded does not stop the restore. It goes on with run 0, which the
  // client receives as run_id and which the task takes to mean that there is nothing to close.
  if (!run_id) d.Log.Warn("backup restore run insert failed", {{"err", run_id.error()}});
  const int64_t run = run_id.value_or(0);
  RestoreOptions opts{.Includes = std::move(body.Includes),
                      .OnlyDatabases = std::move(body.OnlyDatabases),
                      .OnlyTables = std::move(body.OnlyTables),
                      .Mode = body.Mode};
  // The task runs on after the request is gone, so it owns its options and snapshot ID and uses
  // its own context. The scheduler and the store are held by pointer and must outlive it.
  d.Spawn([scheduler = d.Scheduler, backups = &d.Backups, snapshot_id, opts = std::move(opts),
           run](const base::Context& ctx) {
    auto restored = scheduler->Restore(ctx, snapshot_id, opts);
    if (run <= 0) return;
    // A restore can succeed as a call and still leave databases out, so this case is tested before
    // plain success and closes the run as "partial" with their names.
    if (restored && !restored->DatabasesFailed.empty()) {
      (void)backups->FinishBackupRestoreRun(
          ctx, run, "partial", "databases not restored: " + NotRestored(restored->DatabasesFailed));
    } else if (restored) {
      (void)backups->FinishBackupRestoreRun(ctx, run, "ok", "");
    } else {
      (void)backups->FinishBackupRestoreRun(ctx, run, "failed", restored.error().Message());
    }
  });
  return handler::JSON(202, RestoreStarted{.Status = "started", .SnapshotID = snapshot_id, .RunID = run});
}

base::Result<handler::Answer> AccountBackupRestoreRuns(const BackupRoutes& d, httpserver::Request& r) {
  auto account_id = AccountOf(d, r);
  if (!account_id) return account_id.error();
  // An absent limit reads as 0 and so gives 20; 201 also gives 20, while 200 is accepted as it is.
  int64_t limit = QueryInt(r, "limit").value_or(0);
  if (limit < 1 || limit > kRestoreRunsMax) limit = kRestoreRunsDefault;
  auto runs = d.Backups.ListBackupRestoreRunsForAccount(r.Context(), *account_id, limit);
  if (!runs) return handler::Relabel(runs.error(), 500, "db");
  return ListAnswer(*runs);
}

base::Result<handler::Answer> AccountBackupContents(const BackupRoutes& d, httpserver::Request& r) {
  auto account_id = AccountOf(d, r);
  if (!account_id) return account_id.error();
  auto snap = SnapshotOf(d, r, *account_id);
  if (!snap) return snap.error();
  auto dest = d.Backups.GetBackupDestination(r.Context(), snap->DestinationID);
  if (!dest) return handler::Relabel(dest.error(), 500, "db");
  // The credentials are stored sealed and are opened only now, to build the repository record that
  // the agent needs for the listing.
  auto creds = OpenCredentials(*d.Key, dest->EncCredentials);
  if (!creds) return handler::Relabel(creds.error(), 500, "decrypt");
  const rpc::ResticRepoWire repo = RepoWire(*creds, dest->Kind, dest->RepoURL);
  auto listed = ListSnapshot(
      d, r.Context(),
      rpc::ResticLsReq{.Repo = repo, .SnapshotID = snap->ResticSnapshotID, .SubPath = r.Query("path")});
  // A repository that cannot be listed is answered with 200 and the reason; failures of the store
  // or of opening the credentials are real errors with 500.
  if (!listed) {
    return handler::JSON(200, ContentsUnreadable{.Error = listed.error().Message(),
                                                 .Component = snap->Component,
                                                 .Snapshot = snap->ResticSnapshotID});
  }
  auto acc = d.Accounts.GetAccount(r.Context(), snap->AccountID);
  if (!acc) return handler::Relabel(acc.error(), 500, "db");
  // Database dumps lie in a staging directory outside the home, so they need their own parser; the
  // home filter below would drop them all.
  if (snap->Component == "databases") {
    return handler::JSON(200, ParseDatabasesContents(listed->Paths, acc->UID));
  }
  // A snapshot names the directories above the home too (/home); only what a restore can
  // bring back is offered.
  PathsContents out{.Component = snap->Component, .Home = HomeOf(acc->UID)};
  for (std::string& path : listed->Paths) {
    if (Restorable(path, out.Home)) out.Paths.push_back(std::move(path));
  }
  return handler::JSON(200, out);
}

base::Result<handler::Answer> AccountBackupOverridesGet(const BackupRoutes& d, httpserver::Request& r) {
  auto account_id = AccountOf(d, r);
  if (!account_id) return account_id.error();
  Overrides out;
  // The slots must stay in the order of kComponents, because the loop pairs them by index.
  Override* slots[] = {&out.Files, &out.Databases, &out.Mail};
  for (size_t i = 0; i < kComponents.size(); ++i) {
    // The store's answer has three states: on, off or not set. Not set is shown as override false
    // and enabled true, so a component without an override counts as backed up.
    auto got = d.Backups.GetAccountComponentEnabled(r.Context(), *account_id, kComponents[i]);
    if (!got) return handler::Relabel(got.error(), 500, "db");
    *slots[i] = Override{.IsSet = got->has_value(), .Enabled = got->value_or(true)};
  }
  return handler::JSON(200, out);
}

base::Result<handler::Answer> AccountBackupOverridesPut(const BackupRoutes& d, httpserver::Request& r) {
  auto account_id = AccountIDFromPath(r);
  if (!account_id) return account_id.error();
  auto text = r.ReadBody();
  if (!text) return handler::Relabel(text.error(), 400, "bad_request");
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return handler::APIError(400, "bad_request", ec.message());
  if (!v.is_object())
    return handler::APIError(400, "bad_request",
                             "body must be an object of component to true, false or null");
  // All members are checked and gathered before the first write, so a bad value anywhere in the
  // body leaves every override as it was.
  std::map<std::string, std::optional<bool>> changes;
  for (const auto& member : v.as_object()) {
    const std::string key(member.key().data(), member.key().size());
    const boost::json::value& value = member.value();
    // The value is checked before the name, so an unknown component with a number is refused,
    // while one with true is skipped without a word.
    if (!value.is_bool() && !value.is_null()) {
      return handler::APIError(400, "bad_request", base::Format("%q must be true, false or null", key));
    }
    if (std::ranges::find(kComponents, key) == kComponents.end()) continue;
    // Null becomes an empty optional, which is kept apart from false: it stands for no override,
    // false for an override that turns the component off.
    changes[key] = value.is_null() ? std::nullopt : std::optional<bool>(value.as_bool());
  }
  for (const auto& [component, enabled] : changes) {
    if (auto ok = d.Backups.SetAccountComponentOverride(r.Context(), *account_id, component, enabled); !ok) {
      return handler::Relabel(ok.error(), 500, "db");
    }
  }
  return handler::JSON(200, StatusOK{});
}

}  // namespace vestrion::api::backups
