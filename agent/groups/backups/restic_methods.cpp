// The restic methods of the backup group. Each request carries its repository afresh; the
// handlers keep nothing between calls.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "agent/groups/backups/backups.h"
#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/restorer.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::backups {

namespace {

// BackupTimeout bounds ctx by seconds when they are positive; else ctx stays as it is.
std::pair<base::Context, base::CancelFunc> BackupTimeout(const base::Context& ctx, int64_t seconds) {
  if (seconds <= 0) return {ctx, base::CancelFunc()};
  return base::WithTimeout(ctx, std::chrono::seconds(seconds));
}

// CancelOnExit releases a deadline's resources on every way out of a handler.
struct CancelOnExit {
  base::CancelFunc Cancel;
  ~CancelOnExit() { Cancel(); }
};

std::string Lexical(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().generic_string();
}

// WithinHome reports whether an include names the home or a path below it, without ".."
// anywhere (restic's includes are patterns, so only a plain prefix is trusted).
bool WithinHome(const std::string& include, const std::string& home) {
  if (!include.starts_with('/')) return false;
  for (const auto& part : std::filesystem::path(include)) {
    if (part == "..") return false;
  }
  std::string clean = Lexical(include);
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean == home || clean.starts_with(home + "/");
}

// Stage is a fresh root-only directory removed with everything in it on every way out.
class Stage {
 public:
  static base::Result<Stage> Make(const std::string& parent) {
    std::string path = parent + "/.vestrion-restic-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return base::PathError("mkdtemp", path, errno);
    return Stage(std::move(path));
  }
  Stage(Stage&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  Stage& operator=(Stage&&) = delete;
  ~Stage() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit Stage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// GiveTree gives everything below the directory open at dir to uid and gid; links are
// changed themselves, never followed.
base::Result<void> GiveTree(int dir, uid_t uid, gid_t gid) {
  auto entries = base::ReadDirAt(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    struct stat st {};
    if (::fstatat(dir, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::SysError(errno);
    if (::fchownat(dir, e.Name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return base::SysError(errno);
    if (!S_ISDIR(st.st_mode)) continue;
    auto sub = OpenBeneath(dir, e.Name, O_RDONLY | O_DIRECTORY);
    if (!sub) return sub.error();
    if (auto ok = GiveTree(sub->get(), uid, gid); !ok) return ok;
  }
  return {};
}

}  // namespace

base::Result<rpc::ResticInitResp> Handlers::ResticInit(const base::Context& ctx,
                                                       const rpc::ResticInitReq& req) {
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  if (auto ok = repo->Init(ctx); !ok) return ok.error();
  return rpc::ResticInitResp{};
}

base::Result<rpc::ResticBackupResp> Handlers::ResticBackup(const base::Context& ctx,
                                                           const rpc::ResticBackupReq& req) {
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  auto [run_ctx, cancel] = BackupTimeout(ctx, req.TimeoutSeconds);
  CancelOnExit release{cancel};
  // Read at each backup: a setting changed since the agent's start counts at once.
  const hostprep::SettingsCheck kernel = hostprep::CheckSettings(deps_.KernelSettings);
  if (!kernel.HardlinksProtected && deps_.Logger)
    deps_.Logger->Warn(
        "restic backup: hard links are not protected; the backup looks for others' files itself",
        {{"src", req.SrcPath}, {"problems", base::Join(kernel.Problems, "; ")}});
  auto saved = repo->Backup(run_ctx, req.SrcPath, req.Tags, req.Excludes, kernel.HardlinksProtected);
  if (!saved) return saved.error();
  if (!saved->LeftOut.empty() && deps_.Logger)
    deps_.Logger->Warn("restic backup: second names of others' files left out",
                       {{"src", req.SrcPath}, {"paths", base::Join(saved->LeftOut, ", ")}});
  return rpc::ResticBackupResp{.SnapshotID = std::move(saved->SnapshotID),
                               .SizeBytes = saved->Bytes,
                               .LeftOut = std::move(saved->LeftOut)};
}

base::Result<rpc::ResticRestoreResp> Handlers::ResticRestore(const base::Context& ctx,
                                                             const rpc::ResticRestoreReq& req) {
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  if (req.UID != 0) {
    if (auto ok = RestoreIntoHome(ctx, *repo, req); !ok) return ok.error();
    return rpc::ResticRestoreResp{};
  }
  // Written as root wherever the snapshot says, "/" would follow every link an account
  // planted; restores into homes name their account.
  if (Lexical(req.TargetDir) == "/") return base::New("restic restore: target \"/\" needs the account's uid");
  if (auto ok = repo->Restore(ctx, req.SnapshotID, req.TargetDir, req.Includes); !ok) return ok.error();
  // A stage that the panel made for the snapshot (its own state, restored with the owners of
  // the server that wrote it) becomes the panel's to read and remove.
  base::UniqueFd target(::open(req.TargetDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (target && ::fstat(target.get(), &st) == 0 && st.st_uid != 0) {
    if (auto ok = GiveTree(target.get(), st.st_uid, st.st_gid); !ok)
      return base::Errorf("restic restore: chown %s: %w", req.TargetDir, ok.error());
  }
  return rpc::ResticRestoreResp{};
}

// RestoreIntoHome restores into a fresh stage on the home's file system and moves in only
// what lies below the account's home, reached without following any link and given to the
// account: neither a link the account planted nor a path a tampered repository names can
// make it write elsewhere.
base::Result<void> Handlers::RestoreIntoHome(const base::Context& ctx, const restic::Repo& repo,
                                             const rpc::ResticRestoreReq& req) {
  const std::string home = Lexical(base::Format("%s/u%d", deps_.Homes, req.UID));
  if (!req.TargetDir.empty() && Lexical(req.TargetDir) != "/")
    return base::Errorf("restic restore: target %q: with a uid the snapshot goes back to its home",
                        req.TargetDir);
  for (const auto& include : req.Includes) {
    if (!WithinHome(include, home))
      return base::Errorf("restic restore: include %q lies outside %s", include, home);
  }
  base::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_fd) return base::Errorf("restic restore: %w", base::PathError("open", home, errno));
  struct stat st {};
  if (::fstat(home_fd.get(), &st) != 0) return base::Errorf("restic restore: %w", base::SysError(errno));
  if (st.st_uid != req.UID)
    return base::Errorf("restic restore: %s does not belong to uid %d", home, req.UID);

  auto lock = HomeLock(home);
  std::lock_guard hold(*lock);
  auto stage = Stage::Make(deps_.ScratchRoot.empty() ? ParentDir(home) : deps_.ScratchRoot);
  if (!stage) return base::Errorf("restic restore: %w", stage.error());
  if (auto ok = repo.Restore(ctx, req.SnapshotID, stage->Path(), req.Includes); !ok) return ok.error();

  base::UniqueFd stage_fd(::open(stage->Path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stage_fd) return base::Errorf("restic restore: %w", base::PathError("open", stage->Path(), errno));
  if (auto restored = OpenBeneath(stage_fd.get(), home.substr(1), O_RDONLY | O_DIRECTORY); !restored) {
    return base::Errorf("restic restore: snapshot %s holds nothing below %s", req.SnapshotID, home);
  }
  // The account's own group (its gid is its uid), never the home's: a home belongs to the web
  // servers' group, which must not gain the group's rights on every restored file.
  const gid_t account_gid = req.UID;
  if (auto ok = CopyTree(stage->Path() + home, home_fd.get(), home, st.st_uid, account_gid, true,
                         RootMode::kKeep, true);
      !ok)
    return base::Errorf("restic restore: %w", ok.error());
  // The copy gave the home itself to the account's group; it stays in its own.
  if (::fchown(home_fd.get(), st.st_uid, st.st_gid) != 0)
    return base::Errorf("restic restore: %w", base::PathError("chown", home, errno));
  return {};
}

base::Result<rpc::ResticSnapshotsResp> Handlers::ResticSnapshots(const base::Context& ctx,
                                                                 const rpc::ResticSnapshotsReq& req) {
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  auto list = repo->Snapshots(ctx, req.Tags);
  if (!list) return list.error();
  rpc::ResticSnapshotsResp resp;
  resp.Snapshots.reserve(list->size());
  for (auto& s : *list) {
    resp.Snapshots.push_back({.ID = std::move(s.ID),
                              .ShortID = std::move(s.ShortID),
                              .Time = s.Time,
                              .Hostname = std::move(s.Hostname),
                              .Tags = std::move(s.Tags),
                              .Paths = std::move(s.Paths)});
  }
  return resp;
}

base::Result<rpc::ResticForgetResp> Handlers::ResticForget(const base::Context& ctx,
                                                           const rpc::ResticForgetReq& req) {
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  auto [run_ctx, cancel] = BackupTimeout(ctx, req.TimeoutSeconds);
  CancelOnExit release{cancel};
  const restic::KeepPolicy keep{.Last = req.KeepLast,
                                .Daily = req.KeepDaily,
                                .Weekly = req.KeepWeekly,
                                .Monthly = req.KeepMonthly,
                                .Yearly = req.KeepYearly};
  if (auto ok = repo->Forget(run_ctx, keep, req.Tags); !ok) return ok.error();
  return rpc::ResticForgetResp{};
}

base::Result<rpc::ResticLsResp> Handlers::ResticLs(const base::Context& ctx, const rpc::ResticLsReq& req) {
  auto repo = restic::Repo::New(deps_.Restic, req.Repo);
  if (!repo) return repo.error();
  auto paths = repo->Ls(ctx, req.SnapshotID, req.SubPath);
  if (!paths) return paths.error();
  return rpc::ResticLsResp{.Paths = std::move(*paths)};
}

}  // namespace vestrion::agent::backups
