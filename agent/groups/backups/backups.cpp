#include "agent/groups/backups/backups.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/builder.h"
#include "agent/groups/backups/restorer.h"
#include "agent/host/quota/quota.h"
#include "agent/host/unpack/unpack.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"

namespace vestrion::agent::backups {

namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<gid_t> LookupGroup(const char* name) {
  struct group gr {};
  struct group* out = nullptr;
  std::string buf(16384, '\0');
  if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  return out->gr_gid;
}

// OpenOutput opens the archive's file for writing. Below the account's home it is reached
// without following any link, and directories made on the way belong to the account, so the
// account (and through it the panel) can always delete its archives.
base::Result<base::UniqueFd> OpenOutput(const std::string& out_path, const archive::Account& acct) {
  const std::optional<std::string> rel = acct.HomeDir.empty() ? std::nullopt : Below(acct.HomeDir, out_path);
  base::UniqueFd parent;
  std::string name = BaseName(out_path);
  if (rel) {
    base::UniqueFd home(::open(acct.HomeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home) return base::Errorf("mkdir: %w", base::PathError("open", acct.HomeDir, errno));
    const size_t slash = rel->rfind('/');
    auto dir = MakeDirsBeneath(home.get(), slash == std::string::npos ? "." : rel->substr(0, slash), 0755,
                               std::make_pair(static_cast<uid_t>(acct.UID), static_cast<gid_t>(acct.GID)));
    if (!dir) return base::Errorf("mkdir: %w", dir.error());
    parent = std::move(*dir);
  } else {
    if (auto ok = base::MkdirAll(ParentDir(out_path), 0755); !ok)
      return base::Errorf("mkdir: %w", ok.error());
    parent = base::UniqueFd(::open(ParentDir(out_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return base::Errorf("mkdir: %w", base::PathError("open", ParentDir(out_path), errno));
  }
  auto fd = OpenBeneath(parent.get(), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (!fd) return base::Errorf("open: %w", fd.error());
  // Truncated only once it is known to be a plain file of its own: never a FIFO, and never a
  // second name of a file elsewhere.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Errorf("open: %w", base::SysError(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
    return base::Errorf("open: %w", base::Errorf("%s is not a plain file", out_path));
  if (::ftruncate(fd->get(), 0) != 0 || ::fcntl(fd->get(), F_SETFL, 0) != 0)
    return base::Errorf("open: %w", base::SysError(errno));
  return fd;
}

BuildInput InputOf(const rpc::BuildArchiveReq& req) {
  BuildInput in{.Components = req.Components,
                .Zones = req.DNSZones,
                .PHP = req.PHPJSON,
                .MailSourceDir = req.MailSourceDir};
  for (const auto& [domain, m] : req.SSL) in.SSL[domain] = {m.CertPEM, m.KeyPEM, m.Meta};
  return in;
}

// AddUsage adds up a tree by the quota's measure (allocated bytes, one entry each), the archive
// being restored left out.
void AddUsage(int dir, const struct stat& archive, Kept& kept, int depth) {
  auto entries = base::ReadDirAt(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    struct stat st {};
    if (::fstatat(dir, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev == archive.st_dev && st.st_ino == archive.st_ino) {
      kept.ArchiveBytes = static_cast<int64_t>(st.st_blocks) * 512;
      continue;
    }
    kept.Bytes += static_cast<int64_t>(st.st_blocks) * 512;
    ++kept.Entries;
    if (!S_ISDIR(st.st_mode) || depth > 64) continue;
    base::UniqueFd sub(::openat(dir, e.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) AddUsage(sub.get(), archive, kept, depth + 1);
  }
}

// KeptOf tells what of the home stays through the restore: with its files restored in
// overwrite mode only the archives in ~/backups (the restorer keeps them), else everything.
// The archive being restored is never counted.
Kept KeptOf(const std::string& home, const RestoreOptions& opts, const std::string& archive_path,
            const struct stat& archive) {
  Kept kept;
  if (!opts.Components.Files || opts.Mode != "overwrite") {
    if (Below(home, archive_path)) kept.ArchiveBytes = static_cast<int64_t>(archive.st_blocks) * 512;
    return kept;
  }
  base::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_fd) return kept;
  kept.WholeHome = false;
  ++kept.Entries;  // the home itself
  base::UniqueFd backups(
      ::openat(home_fd.get(), kBackupsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!backups) return kept;
  struct stat st {};
  if (::fstat(backups.get(), &st) == 0) {
    kept.Bytes += static_cast<int64_t>(st.st_blocks) * 512;
    ++kept.Entries;
  }
  AddUsage(backups.get(), archive, kept, 0);
  return kept;
}

// OwnedDir makes path a directory of uid:gid with mode: one that is not a directory or has
// another owner is removed with what it holds and made again.
base::Result<void> OwnedDir(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != uid || st.st_gid != gid)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // links are removed, never followed
    if (ec) return base::PathError("remove", path, ec.value());
  } else if (::lstat(path.c_str(), &st) != 0 && errno != ENOENT) {
    return base::PathError("lstat", path, errno);
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  if (::fchown(fd.get(), uid, gid) != 0) return base::PathError("chown", path, errno);
  if (::fchmod(fd.get(), mode) != 0) return base::PathError("chmod", path, errno);
  return {};
}

std::optional<std::pair<uid_t, gid_t>> LookupUser(const char* name) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::string buf(16384, '\0');
  if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  return std::pair{out->pw_uid, out->pw_gid};
}

}  // namespace

base::Result<void> PrepareStage(const std::string& root, uid_t panel_uid, gid_t panel_gid) {
  if (auto ok = OwnedDir(root, 0, 0, 0711); !ok) return base::Errorf("backup stage: %w", ok.error());
  const std::string meta = root + "/" + std::string(kMetaStageName);
  if (auto ok = OwnedDir(meta, panel_uid, panel_gid, 0700); !ok)
    return base::Errorf("backup stage: %w", ok.error());
  return {};
}

void Handlers::Start(const base::Context& ctx) {
  // Before any request: an import that an earlier agent left is finished or undone, and what
  // it made on the server goes.
  if (auto ok = RecoverImports(ctx, deps_.MariaDB); !ok)
    Warn("database imports not recovered", {{"err", ok.error().Message()}});
  PruneRestoreRecords();
  // A restore cut short leaves its extraction beside the homes (or in the scratch root) and,
  // overwriting a home, the two halves of the swap.
  std::vector<std::string> dirs = {deps_.Homes};
  if (!deps_.ScratchRoot.empty()) dirs.push_back(deps_.ScratchRoot);
  if (auto ok = RecoverRestores(dirs); !ok) Warn("restores not recovered", {{"err", ok.error().Message()}});
  std::optional<std::pair<uid_t, gid_t>> panel;
  if (deps_.PanelUID && deps_.PanelGID) {
    panel = std::pair{*deps_.PanelUID, *deps_.PanelGID};
  } else {
    panel = LookupUser("vestrion");
  }
  if (!panel) {
    Warn("backup stage not prepared", {{"err", "no panel user \"vestrion\""}});
    return;
  }
  if (auto ok = PrepareStage(deps_.StageRoot, panel->first, panel->second); !ok)
    Warn("backup stage not prepared", {{"err", ok.error().Message()}});
}

archive::Limits CapsFor(const quota::Usage& u, const Kept& kept) {
  archive::Limits caps;
  const int64_t bytes = kept.WholeHome ? u.BlocksUsed - kept.ArchiveBytes : kept.Bytes;
  const int64_t entries = kept.WholeHome ? u.InodesUsed - (kept.ArchiveBytes > 0 ? 1 : 0) : kept.Entries;
  if (u.BlocksHard > 0) caps.MaxBytes = std::max<int64_t>(u.BlocksHard - std::max<int64_t>(bytes, 0), 0);
  if (u.InodesHard > 0) caps.MaxEntries = std::max<int64_t>(u.InodesHard - std::max<int64_t>(entries, 0), 0);
  return caps;
}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::BuildArchive>(*this, "backups.build_archive");
  d.Register<&Handlers::RestoreArchive>(*this, "backups.restore_archive");
  d.Register<&Handlers::ResticInit>(*this, "backups.restic_init");
  d.Register<&Handlers::ResticBackup>(*this, "backups.restic_backup");
  d.Register<&Handlers::ResticRestore>(*this, "backups.restic_restore");
  d.Register<&Handlers::ResticSnapshots>(*this, "backups.restic_snapshots");
  d.Register<&Handlers::ResticForget>(*this, "backups.restic_forget");
  d.Register<&Handlers::ResticLs>(*this, "backups.restic_ls");
  d.Register<&Handlers::BackupDatabases>(*this, "backups.backup_databases");
  d.Register<&Handlers::RestoreDatabases>(*this, "backups.restore_databases");
}

base::Result<rpc::BuildArchiveResp> Handlers::BuildArchive(const base::Context& /*ctx*/,
                                                           const rpc::BuildArchiveReq& req) {
  auto m = archive::UnmarshalManifest(req.Manifest.Text.empty() ? "null" : req.Manifest.Text);
  if (!m) return base::Errorf("decode manifest: %w", m.error());
  auto fd = OpenOutput(req.OutPath, m->Account);
  if (!fd) return fd.error();
  archive::FdSink sink(fd->get());
  auto w = archive::Writer::New(sink);
  if (!w) return w.error();
  Builder b(deps_.Logger, deps_.MariaDB);
  if (auto ok = b.BuildAccount(**w, &*m, InputOf(req)); !ok) return ok.error();
  if (auto ok = (*w)->Close(); !ok) return ok.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::SysError(errno);
  const std::optional<gid_t> group = deps_.ArchiveGroup ? deps_.ArchiveGroup : LookupGroup("vestrion");
  (void)::fchown(fd->get(), m->Account.UID, group.value_or(m->Account.GID));
  (void)::fchmod(fd->get(), 0640);
  return rpc::BuildArchiveResp{.Path = req.OutPath, .SizeBytes = st.st_size};
}

base::Result<void> HomeTurn::Acquire(const base::Context& ctx) {
  // Registered before mu_ is taken: a context cancelled already runs the callback at once.
  const base::CancelRegistration on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (held_) {
    if (ctx.Done()) return ctx.Err();
    if (const auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  held_ = true;
  return {};
}

void HomeTurn::lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void HomeTurn::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::shared_ptr<HomeTurn> Handlers::HomeLock(const std::string& home) {
  std::lock_guard lock(locks_mu_);
  auto& slot = home_locks_[home];
  if (!slot) slot = std::make_shared<HomeTurn>();
  return slot;
}

namespace {

// RestoreLimit is the context that bounds a restore's wait for its home and its database
// imports: limit from now, and kAnswerMargin before the request's own deadline.
std::pair<base::Context, base::CancelFunc> RestoreLimit(const base::Context& ctx, base::Duration limit) {
  auto deadline = base::Context::Clock::now() + limit;
  if (const auto caller = ctx.Deadline()) deadline = std::min(deadline, *caller - kAnswerMargin);
  return base::WithDeadline(ctx, deadline);
}

struct CancelLimitOnExit {
  base::CancelFunc Cancel;
  ~CancelLimitOnExit() { Cancel(); }
};

}  // namespace

base::Result<rpc::RestoreArchiveResp> Handlers::RestoreArchive(const base::Context& ctx,
                                                               const rpc::RestoreArchiveReq& req) {
  if (auto ok = CheckRestoreKey(req.RestoreKey); !ok) return ok.error();
  const std::string home_of_uid = base::Format("%s/u%d", deps_.Homes, req.UID);
  const uint32_t target_uid = req.Remap ? req.Remap->NewUID : req.UID;
  const uint32_t target_gid = req.Remap ? req.Remap->NewGID : req.UID;
  const std::string home = req.Remap ? req.Remap->HomeDir : home_of_uid;
  const auto [limited, cancel] = RestoreLimit(ctx, deps_.RestoreTimeLimit);
  const CancelLimitOnExit release{cancel};
  auto lock = HomeLock(home);
  if (auto ok = lock->Acquire(limited); !ok) {
    if (ok.error().Is(base::ErrDeadlineExceeded))
      return base::Errorf("an earlier restore of %s still runs and did not end within this one's time limit",
                          home);
    return base::Errorf("restore: wait for the earlier restore of %s: %w", home, ok.error());
  }
  std::lock_guard hold(*lock, std::adopt_lock);
  // Under the home's lock: an earlier attempt still running is waited for. Before the archive
  // is opened: the panel removes a staged archive once its restore is done.
  const std::string record = RecordNameOf(req);
  if (auto done = RecordedRestore(record)) return *done;
  // The archive may lie below a home: open it as the builder opens its output.
  base::UniqueFd fd;
  std::optional<std::string> rel = Below(deps_.Homes, req.ArchivePath);
  if (rel) {
    base::UniqueFd homes(::open(deps_.Homes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!homes) return base::Errorf("open: %w", base::PathError("open", deps_.Homes, errno));
    auto opened = OpenBeneath(homes.get(), *rel, O_RDONLY | O_NONBLOCK);
    if (!opened) return base::Errorf("open: %w", opened.error());
    fd = std::move(*opened);
  } else {
    fd = base::UniqueFd(::open(req.ArchivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return base::Errorf("open: %w", base::PathError("open", req.ArchivePath, errno));
  }
  struct stat archive_st {};
  if (::fstat(fd.get(), &archive_st) != 0 || !S_ISREG(archive_st.st_mode))
    return base::Errorf("open: %w", base::Errorf("%s is not a regular file", req.ArchivePath));
  if (deps_.Runner == nullptr) return base::New("restore: no runner for the archive's decoder");

  RestoreOptions opts{.Mode = req.Mode.empty() ? "new" : req.Mode,
                      .Components = req.Components,
                      .OnlyDatabases = req.OnlyDatabases,
                      .OnlyMailboxes = req.OnlyMailboxes,
                      .Remap = req.Remap,
                      .MailStagingDir = req.MailStagingDir,
                      .DBUserSwaps = req.DBUserSwaps,
                      .DatabasePlan = req.DatabasePlan,
                      .UID = req.UID,
                      .GID = target_gid};
  // Measured once no other restore of the home runs.
  if (deps_.UsageOf) {
    if (auto usage = deps_.UsageOf(ctx, target_uid))
      opts.Caps = CapsFor(*usage, KeptOf(home, opts, req.ArchivePath, archive_st));
  }
  // Unpacked beside the home, on its file system, the restored files are moved into place
  // rather than copied a second time.
  std::string scratch_root = deps_.ScratchRoot;
  struct stat parent {};
  if (scratch_root.empty() && ::stat(ParentDir(home).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode))
    scratch_root = ParentDir(home);
  Restorer r(deps_.Logger, deps_.MariaDB, deps_.Homes, scratch_root);
  // The archive is the account's own making: it is decoded as the account that receives it.
  std::optional<archive::Manifest> m;
  const unpack::Unpacker unpacker(*deps_.Runner, deps_.UnpackProgram);
  auto decoded =
      unpacker.Decode(ctx, {.UID = target_uid, .GID = target_gid}, fd.get(), archive::Format::kAccountArchive,
                      false, [&](archive::EntrySource& entries) -> base::Result<void> {
                        auto restored = r.Restore(limited, entries, opts);
                        if (!restored) return restored.error();
                        m = std::move(*restored);
                        return {};
                      });
  if (!decoded) return decoded.error();
  auto text = base::json::Marshal(*m);
  if (!text) return text.error();
  rpc::RestoreArchiveResp resp{.Manifest = {*text},
                               .MailTars = opts.MailTars,
                               .SkippedDatabases = opts.SkippedDatabases,
                               .SkippedReasons = opts.SkippedReasons};
  RecordRestore(record, resp);
  return resp;
}

namespace {

bool ValidRestoreKey(std::string_view key) {
  if (key.empty() || key.size() > 128 || key.front() == '.') return false;
  return std::ranges::all_of(key, [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '_' || ch == '-';
  });
}

}  // namespace

std::string Handlers::RecordNameOf(const rpc::RestoreArchiveReq& req) {
  if (req.RestoreKey.empty()) return "";
  // A key names one job's restore, and job numbers start again with a new panel store: the record
  // also carries what was restored where, so another restore under a reused key runs for itself
  // instead of answering what an earlier one did.
  const std::string what = base::Format("%d\n%d\n%s\n%s", req.UID, req.Remap ? req.Remap->NewUID : req.UID,
                                        req.Mode, req.ArchivePath);
  return req.RestoreKey + "-" + base::Sha256Hex(what).substr(0, 16);
}

base::Result<void> Handlers::CheckRestoreKey(std::string_view key) {
  if (key.empty() || ValidRestoreKey(key)) return {};
  return base::Errorf("restore key %q: letters, digits, \".\", \"_\" and \"-\" only", key);
}

std::optional<rpc::RestoreArchiveResp> Handlers::RecordedRestore(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  if (::access(deps_.RestoreRecords.c_str(), F_OK) != 0) return std::nullopt;
  if (auto ok = PrivateDir(deps_.RestoreRecords); !ok) {
    Warn("restore records not read", {{"err", ok.error().Message()}});
    return std::nullopt;
  }
  auto text = base::ReadFile(deps_.RestoreRecords + "/" + key + ".json");
  if (!text) return std::nullopt;
  auto resp = base::json::Unmarshal<rpc::RestoreArchiveResp>(*text);
  if (!resp) {
    Warn("restore record unreadable; restoring again", {{"key", key}, {"err", resp.error().Message()}});
    return std::nullopt;
  }
  return std::move(*resp);
}

void Handlers::RecordRestore(const std::string& key, const rpc::RestoreArchiveResp& resp) const {
  if (key.empty()) return;
  auto text = base::json::Marshal(resp);
  base::Result<void> ok = text ? PrivateDir(deps_.RestoreRecords) : base::Result<void>(text.error());
  if (ok) ok = base::WriteFileAtomic(deps_.RestoreRecords + "/" + key + ".json", *text, {.Mode = 0600});
  if (!ok) Warn("restore not recorded", {{"key", key}, {"err", ok.error().Message()}});
}

void Handlers::PruneRestoreRecords() const {
  base::UniqueFd dir(::open(deps_.RestoreRecords.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  auto entries = base::ReadDirAt(dir.get());
  if (!entries) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& e : *entries) {
    struct stat st {};
    if (::fstatat(dir.get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - written > std::chrono::days(kRestoreRecordDays)) (void)::unlinkat(dir.get(), e.Name.c_str(), 0);
  }
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  auto quota = std::make_shared<quota::Manager>(deps.Runner);
  Deps d{.Logger = deps.Logger, .Runner = &deps.Runner, .UnpackProgram = deps.UnpackProgram};
  // restic gets exactly the environment the driver builds, nothing of the agent's.
  d.Restic.Runner = &deps.PlainRunner;
  // The account's quota bounds what one restore may unpack; without a quota (or without XFS)
  // the default caps hold.
  d.UsageOf = [quota](const base::Context& ctx, uint32_t uid) -> std::optional<quota::Usage> {
    auto u = quota->Status(ctx, uid);
    if (!u) return std::nullopt;
    return *u;
  };
  return std::make_unique<Handlers>(std::move(d));
}

}  // namespace vestrion::agent::backups
