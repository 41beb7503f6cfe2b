/*
 * Replaces a panel's database with one restored from a backup repository and carries the recovery
 * on after the restart. Start admits one recovery at a time; Run checks the request, picks the
 * snapshot and records the run; Stage restores into a directory of the run's own and edits the
 * staged database; Swap closes the live store and renames the files into place. The run's id is
 * the same in both databases, which is how MaybeResume finds it again in the new process.
 * live_closed_ links the steps: once it is set, Fail has to open the database anew and Start
 * admits no further run. The moves are plain renames, so the stage and the live files must lie on
 * one filesystem.
 */
#include "panel/internal/services/dr/dr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "panel/internal/agentclient/backups.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_dr.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/panelmeta/panelmeta.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "panel/internal/store/timetext.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"

namespace vestrion::dr {

namespace fs = std::filesystem;

namespace {

// The side databases beside panel.db, by the names they have in the stage.
const std::string kSideDBs[] = {fs::path(store::MetricsPath("/s/panel.db")).filename().string(),
                                fs::path(store::SecurityPath("/s/panel.db")).filename().string()};
// In write-ahead mode SQLite keeps two companion files beside a database under these suffixes; the
// empty one stands for the database file itself.
constexpr std::string_view kDBSuffixes[] = {"", "-wal", "-shm"};

// The whole relative name is compared, so a file of the same name in a subdirectory does not count
// as a side database.
bool IsSideDB(std::string_view rel) {
  for (const auto& name : kSideDBs) {
    for (const auto suffix : kDBSuffixes) {
      if (rel == name + std::string(suffix)) return true;
    }
  }
  return false;
}

// CopyBackSkip leaves out of the copy back what the live panel holds open or keeps its own:
// the databases (replaced by rename once closed) and the backup key.
bool CopyBackSkip(std::string_view rel) {
  // Swap moves panel.db and PlaceSideDBs the side databases. The key has to stay because the
  // staged credentials were sealed with this panel's key, not with the old server's.
  return rel == "panel.db" || rel == "panel.db-wal" || rel == "panel.db-shm" || rel == "backup.key" ||
         IsSideDB(rel);
}

// For queries on MIN or MAX: over no rows SQL still answers one row holding NULL, so an empty
// optional means nothing was found and an error means the query failed.
base::Result<std::optional<int64_t>> ReadOptInt(const store::sqlite::Stmt& row) {
  return row.OptInt64(0);
}

struct AdminRow {
  std::string Username, Role, Email, PasswordHash, CreatedAt, UpdatedAt;
};

// Columns are read by position, so the order here must stay that of the SELECT in PreserveAdmins.
base::Result<AdminRow> ReadAdmin(const store::sqlite::Stmt& row) {
  return AdminRow{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5)};
}

// PreserveAdmins gives the staged database this panel's administrators, so that they keep
// their sign-in after the swap.
base::Result<void> PreserveAdmins(const base::Context& ctx, store::sqlite::Database& live,
                                  store::sqlite::Database& staged) {
  // The order by id matters below, where a new account's uid is derived from its place in this
  // list.
  auto rows = live.Query(ctx,
                         "SELECT username, role, email, password_hash, created_at, updated_at FROM accounts "
                         "WHERE role = 'admin' ORDER BY id");
  if (!rows) return rows.error();
  auto admins = rows->All(ReadAdmin);
  if (!admins) return admins.error();
  if (admins->empty()) return {};

  // A newly inserted administrator needs a package id. The lowest existing one is taken, and a
  // placeholder with limits of 1 is created only when the restored database has no package at all.
  auto lowest = staged.QueryRow(ctx, ReadOptInt, "SELECT MIN(id) FROM packages");
  if (!lowest) return lowest.error();
  int64_t package_id = lowest->value_or(0);
  if (!lowest->has_value()) {
    const std::string now = store::NowText();
    auto id = staged.Insert(ctx,
                            "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, "
                            "disk_quota_bytes, inode_quota, created_at, updated_at) "
                            "VALUES ('dr-admin-placeholder', 1, 1, 1, 1, 1, ?, ?)",
                            now, now);
    if (!id) return base::Errorf("synthesise placeholder package: %w", id.error());
    package_id = *id;
  }
  for (size_t j = 0; j < admins->size(); ++j) {
    const AdminRow& a = (*admins)[j];
    // Accounts are matched by username. A match keeps its id, uid and package and takes over the
    // role, password hash and email of this panel; without a match a new row is inserted.
    auto existing =
        staged.QueryRow(ctx, ReadOptInt, "SELECT MAX(id) FROM accounts WHERE username = ?", a.Username);
    // Starts as the look-up's error or as a harmless 0, so that the one check after the branches
    // covers the look-up, the update and the insert.
    base::Result<int64_t> done =
        existing ? base::Result<int64_t>(0) : base::Result<int64_t>(existing.error());
    if (existing && existing->has_value()) {
      done = staged.Exec(
          ctx, "UPDATE accounts SET role = ?, password_hash = ?, email = ?, updated_at = ? WHERE id = ?",
          a.Role, a.PasswordHash, a.Email, a.UpdatedAt, **existing);
    } else if (existing) {
      // The uid is 19000 plus the place in the list, counting administrators that were only
      // updated: if the first of two exists already, the second is inserted with 19001.
      done =
          staged.Insert(ctx,
                        "INSERT INTO accounts (username, uid, role, package_id, email, password_hash, state, "
                        "suspended, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'active', 0, ?, ?)",
                        a.Username, int64_t{19000} + static_cast<int64_t>(j), a.Role, package_id, a.Email,
                        a.PasswordHash, a.CreatedAt, a.UpdatedAt);
    }
    if (!done) return base::Errorf("insert admin %s: %w", a.Username, done.error());
  }
  return {};
}

// RekeyDestinations flags every staged destination for new credentials (the old server's key
// that sealed them is not restored) and gives the one the recovery reads from the operator's
// credentials, sealed with this panel's key; it answers that destination's id.
base::Result<int64_t> RekeyDestinations(const base::Context& ctx, store::sqlite::Database& staged,
                                        const backupkey::Material* key, const StartRequest& req) {
  const std::string now = store::NowText();
  // Flagging comes first because it touches all rows; done after the update below, it would flag
  // the recovery's own destination again.
  if (auto ok =
          staged.Exec(ctx, "UPDATE backup_destinations SET requires_recredential = 1, updated_at = ?", now);
      !ok) {
    return base::Errorf("flag destinations: %w", ok.error());
  }
  if (key == nullptr) return base::Errorf("encrypt creds: %w", base::New("backup key not configured"));
  auto json = base::json::Marshal(req.Creds);
  if (!json) return base::Errorf("encrypt creds: %w", json.error());
  auto sealed = key->Encrypt(*json);
  if (!sealed) return base::Errorf("encrypt creds: %w", sealed.error());
  const std::vector<uint8_t> blob(sealed->begin(), sealed->end());

  // Kind and URL must both match exactly, and the lowest id wins among several. A URL spelled
  // differently from the stored one finds nothing and leads to a new row.
  auto found = staged.QueryRow(ctx, ReadOptInt,
                               "SELECT MIN(id) FROM backup_destinations WHERE kind = ? AND repo_url = ?",
                               req.Kind, req.RepoURL);
  if (!found) return found.error();
  if (found->has_value()) {
    // Besides the new credentials this switches the destination and its metadata backups on,
    // whatever the old server had set.
    auto ok = staged.Exec(ctx,
                          "UPDATE backup_destinations SET enc_credentials = ?, requires_recredential = 0, "
                          "disabled = 0, meta_enabled = 1, updated_at = ? WHERE id = ?",
                          blob, now, **found);
    if (!ok) return ok.error();
    return **found;
  }
  return staged.Insert(ctx,
                       "INSERT INTO backup_destinations (name, kind, repo_url, enc_credentials, disabled, "
                       "meta_enabled, requires_recredential, created_at, updated_at) "
                       "VALUES ('dr-recovery', ?, ?, ?, 0, 1, 0, ?, ?)",
                       req.Kind, req.RepoURL, blob, now, now);
}

// MirrorRun writes the run into the staged database as "swapping", for MaybeResume to find
// after the restart.
base::Result<void> MirrorRun(const base::Context& ctx, store::sqlite::Database& staged, int64_t run_id,
                             const StartRequest& req, const std::string& snapshot_id,
                             int64_t destination_id) {
  // The restored database may hold a run of its own under this id, left from an earlier recovery;
  // REPLACE lets the current run take its place instead of failing on the duplicate. A dry run is
  // written too, but goes away with its stage.
  auto ok =
      staged.Exec(ctx,
                  "INSERT OR REPLACE INTO dr_runs (id, state, dry_run, snapshot_id, destination_kind, "
                  "destination_url, destination_id, started_at, finished_at, error) "
                  "VALUES (?, 'swapping', ?, ?, ?, ?, ?, ?, '', '')",
                  run_id, req.DryRun, snapshot_id, req.Kind, req.RepoURL, destination_id, store::NowText());
  if (!ok) return ok.error();
  return {};
}

// Answers the full id even when a short one was asked for, so the run's record and the restore
// name the snapshot in the same way.
base::Result<std::string> ChooseSnapshot(const std::vector<rpc::ResticSnapshotWire>& snapshots,
                                         const std::string& wanted) {
  // Must come first, since LatestSnapshot reads the front of the list.
  if (snapshots.empty()) return ErrNoMetaSnapshots;
  if (wanted.empty()) return LatestSnapshot(snapshots).ID;
  for (const auto& s : snapshots) {
    if (s.ID == wanted || s.ShortID == wanted) return s.ID;
  }
  return base::Errorf("snapshot %q not found", wanted);
}

// Formats in UTC, so the result does not depend on the server's time zone. A four-digit year gives
// 15 characters, well within the buffer.
std::string Stamp(base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// RealDirsBelow checks that every component of rel below root is a directory of its own: the
// restored tree is the repository's word, and a link in it could lead the stage to live files.
base::Result<void> RealDirsBelow(const std::string& root, std::string_view rel) {
  std::string path = root;
  // relative_path drops the leading slash: for root /r and rel /a/b the checks are on /r/a and
  // then /r/a/b. The root itself is not checked.
  for (const auto& part : fs::path(rel).relative_path()) {
    path += "/" + part.string();
    struct stat st {};
    // lstat does not follow links, so a link that points to a directory is refused here as well.
    if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", path);
  }
  return {};
}

// PlainDatabaseFiles checks that the staged database files that exist are regular files, so
// that opening and moving them reaches nothing else.
base::Result<void> PlainDatabaseFiles(const std::string& staged_dir) {
  std::vector<std::string> names;
  // Three databases with three suffixes give nine names to check.
  for (const std::string& base : {std::string("panel.db"), kSideDBs[0], kSideDBs[1]}) {
    for (const auto suffix : kDBSuffixes) names.push_back(base + std::string(suffix));
  }
  for (const auto& name : names) {
    const std::string path = staged_dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Companion files need not exist, and a snapshot may lack a side database. That panel.db
      // itself exists is checked by Stage before this call.
      if (errno == ENOENT) continue;
      return base::PathError("lstat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  }
  return {};
}

base::Error RenameError(const std::string& from, const std::string& to, int code) {
  return base::Errorf("rename %s %s: %w", from, to, base::SysError(code));
}

// PlaceSideDBs puts the staged side databases in place of the live ones, which are closed by
// now: a write-ahead file of the old database must not meet the new one.
base::Result<void> PlaceSideDBs(const std::string& staged_dir, const std::string& live_panel_db) {
  // Paired by index with kSideDBs: metrics first, then security. A change to one order needs the
  // same change to the other.
  const std::string live[] = {store::MetricsPath(live_panel_db), store::SecurityPath(live_panel_db)};
  for (size_t i = 0; i < std::size(kSideDBs); ++i) {
    const std::string from = staged_dir + "/" + kSideDBs[i];
    // Without a staged copy the live side database stays, together with its companion files.
    if (::access(from.c_str(), F_OK) != 0) continue;
    for (const auto suffix : kDBSuffixes) {
      const std::string src = from + std::string(suffix), dst = live[i] + std::string(suffix);
      if (::rename(src.c_str(), dst.c_str()) == 0) continue;
      if (errno != ENOENT) return RenameError(src, dst, errno);
      // The staged database has no such companion file, so the live one is removed: a metrics
      // database staged without a -wal file would otherwise sit beside the old database's -wal.
      if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", dst, errno);
    }
  }
  return {};
}

}  // namespace

rpc::ResticRepoWire RepoWire(std::string_view kind, std::string_view repo_url, const Credentials& creds) {
  rpc::ResticRepoWire repo{.URL = std::string(repo_url)};
  if (auto it = creds.find("repo_password"); it != creds.end()) repo.Password = it->second;
  // A credential that is absent leaves its variable unset rather than set to an empty text. Kinds
  // other than the two below get no variables.
  const auto copy = [&](const char* from, const char* to) {
    if (auto it = creds.find(from); it != creds.end()) repo.Env[to] = it->second;
  };
  if (kind == "s3") {
    copy("aws_access_key_id", "AWS_ACCESS_KEY_ID");
    copy("aws_secret_access_key", "AWS_SECRET_ACCESS_KEY");
    copy("aws_default_region", "AWS_DEFAULT_REGION");
  } else if (kind == "sftp") {
    copy("known_host", "VESTRION_SFTP_KNOWN_HOST");
  }
  return repo;
}

const rpc::ResticSnapshotWire& LatestSnapshot(const std::vector<rpc::ResticSnapshotWire>& snapshots) {
  const rpc::ResticSnapshotWire* latest = &snapshots.front();
  for (const auto& s : snapshots) {
    if (latest->Time < s.Time) latest = &s;
  }
  return *latest;
}

bool Eligible(const base::Context& ctx, store::sqlite::Database& panel_db) {
  store::DRRepo runs(panel_db);
  auto accounts = runs.CountHostingAccounts(ctx);
  auto succeeded = runs.HasSucceededDRRun(ctx);
  return accounts && *accounts == 0 && succeeded && !*succeeded;
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (deps_.PanelDBPath.empty()) deps_.PanelDBPath = std::string(kDefaultPanelDBPath);
  if (deps_.StageDir.empty()) deps_.StageDir = std::string(kDefaultStageDir);
  // Derived after PanelDBPath has its default, so with both left empty it becomes
  // /var/lib/vestrion.
  if (deps_.StateDir.empty()) deps_.StateDir = fs::path(deps_.PanelDBPath).parent_path().string();
  if (deps_.MetaStageDir.empty()) deps_.MetaStageDir = std::string(panelmeta::kDefaultStageDir);
}

Service::~Service() {
  {
    // The flag is set under the lock so that the exit thread cannot miss the wake-up between
    // testing stopping_ and going to sleep.
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread that is still joinable must not be destroyed. Since a thread cannot join itself, Exit
  // must not destroy the service from within its own call.
  if (exit_task_.joinable()) exit_task_.join();
}

Started Service::Start(const base::Context& ctx, const StartRequest& req) {
  bool idle = false;
  // Test and set are one step, so of two simultaneous starts exactly one goes on. The strong form
  // does not fail spuriously, which would report a recovery that is not there.
  if (!running_.compare_exchange_strong(idle, true)) return {.Err = ErrRunning};
  Started out = Run(ctx, req);
  // Once a real run closed the live store, the process ends: nothing more may start.
  if (!live_closed_ && (out.Err || req.DryRun)) running_ = false;
  return out;
}

Started Service::Run(const base::Context& ctx, const StartRequest& req) {
  store::sqlite::Database& live = deps_.Store->DB();
  if (!Eligible(ctx, live)) return {.Err = ErrIneligible};
  // The key is looked for before at(), which throws when it is missing.
  if (req.Kind.empty() || req.RepoURL.empty() || !req.Creds.contains("repo_password") ||
      req.Creds.at("repo_password").empty()) {
    return {.Err = ErrMissing};
  }
  const rpc::ResticRepoWire repo = RepoWire(req.Kind, req.RepoURL, req.Creds);
  auto listed = deps_.Agent->ResticSnapshots(ctx, {.Repo = repo, .Tags = {std::string(kPanelMetaTag)}});
  if (!listed) return {.Err = base::Errorf("locate panel-meta snapshot: %w", listed.error())};
  auto snapshot = ChooseSnapshot(listed->Snapshots, req.SnapshotID);
  if (!snapshot) return {.Err = base::Errorf("locate panel-meta snapshot: %w", snapshot.error())};

  store::DRRepo runs(live);
  // The resolved snapshot id is stored, not the requested one, which may be empty or short. Errors
  // before the insert return run id 0; from here on a failure is also written to the run's row.
  store::DRRun run{.DryRun = req.DryRun,
                   .SnapshotID = *snapshot,
                   .DestinationKind = req.Kind,
                   .DestinationURL = req.RepoURL};
  if (auto ok = runs.InsertDRRun(ctx, run); !ok)
    return {.Err = base::Errorf("insert dr_runs: %w", ok.error())};
  deps_.Log.Info("dr started",
                 {{"run_id", run.ID}, {"snapshot_id", run.SnapshotID}, {"dry_run", run.DryRun}});

  // Stage must restore the very snapshot that was recorded, so the resolved id replaces the
  // requested one.
  StartRequest chosen = req;
  chosen.SnapshotID = run.SnapshotID;
  if (base::Error err = Stage(ctx, chosen, run.ID); err) {
    Fail(run.ID, err);
    return {.RunID = run.ID, .Err = err};
  }
  return {.RunID = run.ID};
}

base::Error Service::Stage(const base::Context& ctx, const StartRequest& req, int64_t run_id) {
  const std::string run_dir = deps_.StageDir + "/run-" + std::to_string(run_id);
  if (auto ok = base::MkdirAll(run_dir, 0700); !ok) return base::Errorf("mkdir stage: %w", ok.error());
  // Sets the mode even where the directory existed already; the stage will hold password hashes
  // and stays closed to other users.
  if (::chmod(run_dir.c_str(), 0700) != 0)
    return base::Errorf("mkdir stage: %w", base::PathError("chmod", run_dir, errno));
  const rpc::ResticRepoWire repo = RepoWire(req.Kind, req.RepoURL, req.Creds);
  if (auto ok =
          deps_.Agent->ResticRestore(ctx, {.Repo = repo, .SnapshotID = req.SnapshotID, .TargetDir = run_dir});
      !ok) {
    return base::Errorf("restic restore: %w", ok.error());
  }
  // The restore recreates the snapshot's absolute path below run_dir, so the two are simply
  // joined: run-3 followed by MetaStageDir. MetaStageDir must therefore begin with a slash.
  const std::string staged_dir = run_dir + deps_.MetaStageDir;
  if (auto ok = RealDirsBelow(run_dir, deps_.MetaStageDir); !ok) {
    return base::Errorf("staged contents missing at %s: %w", staged_dir, ok.error());
  }
  const std::string staged_db = staged_dir + "/panel.db";
  struct stat st {};
  if (::lstat(staged_db.c_str(), &st) != 0) {
    return base::Errorf("staged panel.db missing: %w", base::PathError("lstat", staged_db, errno));
  }
  // Has to come before the open, which would follow a link out of the stage.
  if (auto ok = PlainDatabaseFiles(staged_dir); !ok) return base::Errorf("open staged db: %w", ok.error());

  auto staged = store::Store::Open(ctx, staged_db);
  if (!staged) return base::Errorf("open staged db: %w", staged.error());
  // Gathered in one function so that its early returns all lead to the single Close below.
  const auto prepare = [&]() -> base::Error {
    store::sqlite::Database& db = (*staged)->DB();
    if (auto ok = PreserveAdmins(ctx, deps_.Store->DB(), db); !ok)
      return base::Errorf("preserve admin: %w", ok.error());
    // Comes before MirrorRun, which records the destination's id; MaybeResume fails a run that has
    // none.
    auto dest = RekeyDestinations(ctx, db, deps_.BackupKey, req);
    if (!dest) return base::Errorf("re-key destinations: %w", dest.error());
    if (auto ok = MirrorRun(ctx, db, run_id, req, req.SnapshotID, *dest); !ok) {
      return base::Errorf("mirror dr_runs: %w", ok.error());
    }
    return {};
  };
  base::Error err = prepare();
  // Closed before anything is copied or renamed, so the staged files are complete on disk.
  (void)(*staged)->Close();
  if (err) return err;

  store::DRRepo runs(deps_.Store->DB());
  // A dry run has by now done the full restore and the edits to the staged database. Its success
  // goes into the live database, as the staged one is deleted, and a stage that cannot be removed
  // costs only a warning.
  if (req.DryRun) {
    (void)runs.UpdateDRRunState(ctx, run_id, store::kDRRunSucceeded, "dry_run");
    std::error_code ec;
    fs::remove_all(run_dir, ec);
    if (ec) deps_.Log.Warn("dr stage removal failed", {{"run_id", run_id}, {"err", ec.message()}});
    return {};
  }

  // The live store is still open here, so a failed copy can be recorded by Fail in the usual way.
  if (auto ok = panelmeta::MirrorTree(staged_dir, deps_.StateDir, CopyBackSkip); !ok) {
    return base::Errorf("copy back var-lib: %w", ok.error());
  }
  return Swap(staged_dir, run_id);
}

// Swap puts the staged databases in place of the live ones. The live store is closed first:
// an open database renamed aside leaves its write-ahead file at the live path, where the new
// database would take its pages for its own. A failed rename puts the live database back;
// either way the process ends, since it has no store any more.
base::Error Service::Swap(const std::string& staged_dir, int64_t run_id) {
  const std::string& live_path = deps_.PanelDBPath;
  const std::string staged_db = staged_dir + "/panel.db";
  // The old database stays in its own directory under a time-stamped name and is not deleted after
  // a successful swap.
  const std::string aside = live_path + ".predr." + Stamp(base::Time::Now());
  if (auto ok = deps_.Store->Close(); !ok) deps_.Log.Warn("dr close live store", {{"err", ok.error()}});
  // Set even when Close reported an error: from here on the store is not used again in this
  // process.
  live_closed_ = true;
  // Scheduled before the first rename, so that the error returns below end the process too.
  ScheduleExit();
  const bool had_live = ::access(live_path.c_str(), F_OK) == 0;
  // If this rename fails, the live database is still at its path and nothing has to be undone.
  if (had_live && ::rename(live_path.c_str(), aside.c_str()) != 0) {
    return base::Errorf("swap panel db: %w", base::Errorf("rename live db: %w", base::SysError(errno)));
  }
  if (::rename(staged_db.c_str(), live_path.c_str()) != 0) {
    // The error is built before the rename back, which may overwrite errno.
    const base::Error err =
        base::Errorf("swap panel db: %w", base::Errorf("rename staged db: %w", base::SysError(errno)));
    if (had_live && ::rename(aside.c_str(), live_path.c_str()) != 0) {
      deps_.Log.Warn("dr live db left aside", {{"run_id", run_id}, {"path", aside}});
    }
    return err;
  }
  deps_.Log.Info("dr db swap performed", {{"live_backup", aside}, {"run_id", run_id}});
  if (auto ok = PlaceSideDBs(staged_dir, live_path); !ok) {
    // The restored panel.db is in place; the run goes on at the restart, with the side
    // databases this server had.
    deps_.Log.Warn("dr side databases not replaced", {{"run_id", run_id}, {"err", ok.error()}});
  }
  deps_.Log.Info("dr swap complete, exiting for systemd restart", {{"run_id", run_id}});
  return {};
}

void Service::Fail(int64_t run_id, const base::Error& err) {
  deps_.Log.Warn("dr run failed", {{"run_id", run_id}, {"err", err}});
  // The caller's context may be cancelled by now, perhaps as the very cause of the failure; a
  // background context still lets the run be marked.
  const base::Context ctx = base::Context::Background();
  base::Result<void> marked;
  if (!live_closed_) {
    marked =
        store::DRRepo(deps_.Store->DB()).UpdateDRRunState(ctx, run_id, store::kDRRunFailed, err.Message());
  } else if (auto reopened = store::Store::Open(ctx, deps_.PanelDBPath); reopened) {
    // After a failed swap the live database is back at its path, closed.
    marked =
        store::DRRepo((*reopened)->DB()).UpdateDRRunState(ctx, run_id, store::kDRRunFailed, err.Message());
    (void)(*reopened)->Close();
  } else {
    marked = reopened.error();
  }
  if (!marked) deps_.Log.Warn("dr run not marked failed", {{"run_id", run_id}, {"err", marked.error()}});
}

void Service::ScheduleExit() {
  // A thread already set means the exit is under way, so a second call changes nothing.
  if (exit_task_.joinable()) return;
  // Runs on its own thread so that Start can return and its caller can still answer before the
  // process ends.
  exit_task_ = std::thread([this] {
    {
      std::unique_lock lock(mu_);
      // True means the service is being destroyed, and Exit is then not called; false means that
      // ExitDelay has passed.
      if (cv_.wait_for(lock, deps_.ExitDelay, [this] { return stopping_; })) return;
    }
    // The lock is released by now, so a destructor running on another thread can take it while
    // Exit is at work.
    if (deps_.Exit) {
      deps_.Exit();
    } else {
      ::_exit(0);
    }
  });
}

base::Result<void> MaybeResume(const base::Context& ctx, store::sqlite::Database& panel_db,
                               jobs::Waker* jobs) {
  store::DRRepo runs(panel_db);
  auto run = runs.LatestDRRunByState(ctx, store::kDRRunSwapping);
  if (!run) return {};
  // The run is marked failed so that the next start no longer finds it in "swapping" and does not
  // stumble over it again.
  if (!run->DestinationID.Valid) {
    (void)runs.UpdateDRRunState(ctx, run->ID, store::kDRRunFailed, "resume: dr_run has no destination_id");
    return base::Errorf("dr resume: run %d missing destination_id", run->ID);
  }
  store::AccountRepo accounts(panel_db);
  auto all = accounts.ListAccounts(ctx, {});
  if (!all) {
    (void)runs.UpdateDRRunState(ctx, run->ID, store::kDRRunFailed,
                                "resume: list accounts: " + all.error().Message());
    return all.error();
  }
  std::erase_if(*all, [](const types::Account& acc) { return acc.Role == types::kRoleAdmin; });
  store::UnitOfWork work(panel_db);
  for (const auto& acc : *all) {
    // The progress row and its job commit together: an account whose row exists has its job,
    // so a resume that is repeated queues nobody twice.
    auto queued = work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<void> {
      // The count tells a new row from an ignored one. If the second of three accounts fails, the
      // next start gets 0 for the first and skips it, then goes on with the second.
      auto added = conn.Exec(
          "INSERT OR IGNORE INTO dr_run_accounts (run_id, account_id, username, state) VALUES (?, ?, ?, "
          "'pending')",
          run->ID, acc.ID, acc.Username);
      if (!added) return base::Errorf("resume: insert dr_run_accounts: %w", added.error());
      if (*added == 0) return {};
      auto job = jobs::Enqueue<jobs::DRRestoreAccount>(conn, {.DRRunID = run->ID, .AccountID = acc.ID},
                                                       acc.ID, std::to_string(acc.ID));
      if (!job) return base::Errorf("resume: enqueue restore for %s: %w", acc.Username, job.error());
      return {};
    });
    // The run is left in "swapping" on purpose of the repeat: the next start finds it again and
    // queues the accounts still lacking.
    if (!queued) return queued.error();
  }
  // The list holds no administrators any more. When it is empty no job was queued that could carry
  // the run further, so it is finished at once.
  const auto& next = all->empty() ? store::kDRRunSucceeded : store::kDRRunRestoring;
  if (auto ok = runs.UpdateDRRunState(ctx, run->ID, next, ""); !ok) return ok.error();
  // Waking comes after the commits, so the worker finds the jobs. Without a waker they simply stay
  // queued in the database.
  if (jobs != nullptr) jobs->Wake();
  return {};
}

}  // namespace vestrion::dr
