#include "panel/internal/services/panelmeta/panelmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "panel/internal/store/sqlite.h"
#include "pkg/base/fileutil.h"

namespace vestrion::panelmeta {

namespace fs = std::filesystem;

namespace {

base::Error FSError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return base::PathError(op, path.string(), ec.value());
}

// Below reports whether rel is top or lies below it.
bool Below(std::string_view rel, std::string_view top) {
  return rel == top || (rel.size() > top.size() && rel.starts_with(top) && rel[top.size()] == '/');
}

// ListSorted lists a directory's names in lexical order; a directory that has vanished lists
// nothing.
base::Result<std::vector<std::string>> ListSorted(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return FSError("open", dir, ec);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return FSError("read", dir, ec);
  std::sort(names.begin(), names.end());
  return names;
}

// ClearFor removes what stands at dst unless it is of the kind that takes its place (a
// directory for a directory, a file to truncate for a file); a link replaces anything.
base::Result<void> ClearFor(const fs::path& dst, fs::file_type kind) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dst, ec);
  if (ec == std::errc::no_such_file_or_directory || st.type() == fs::file_type::not_found) return {};
  if (ec) return FSError("stat", dst, ec);
  if (st.type() == kind && kind != fs::file_type::symlink) return {};
  fs::remove_all(dst, ec);
  if (ec) return FSError("remove", dst, ec);
  return {};
}

base::Result<void> MirrorDir(const fs::path& src_root, const fs::path& dst_root, const std::string& rel,
                             const MirrorSkip& skip) {
  // A target inside the source is never walked into: the walk would copy its own copies.
  const fs::path own = dst_root.lexically_normal();
  auto names = ListSorted(rel.empty() ? src_root : src_root / rel);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (skip && skip(child)) continue;
    const fs::path src = src_root / child;
    const fs::path dst = dst_root / child;
    if (src.lexically_normal() == own) continue;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return base::PathError("lstat", src.string(), errno);
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(src, ec);
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return FSError("readlink", src, ec);
      if (auto ok = ClearFor(dst, fs::file_type::symlink); !ok) return ok;
      fs::create_symlink(target, dst, ec);
      if (ec) return FSError("symlink", dst, ec);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto ok = ClearFor(dst, fs::file_type::directory); !ok) return ok;
      if (auto ok = base::MkdirAll(dst.string(), 0700); !ok) return ok;
      if (auto ok = MirrorDir(src_root, dst_root, child, skip); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      if (auto ok = ClearFor(dst, fs::file_type::regular); !ok) return ok;
      auto ok = CopyFile(src.string(), dst.string(), st.st_mode & 07777);
      if (!ok && !ok.error().Is(base::ErrNotExist)) return ok;
    }
    // Sockets, pipes and devices are no state to keep.
  }
  return {};
}

// EmptyDir removes everything below dir and keeps dir itself: the stage lies in a directory
// of the agent's, where the panel's user may use its own stage but not make or remove it.
base::Result<void> EmptyDir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return FSError("open", dir, ec);
  std::vector<fs::path> children;
  for (; it != fs::directory_iterator(); it.increment(ec)) children.push_back(it->path());
  if (ec) return FSError("read", dir, ec);
  for (const fs::path& child : children) {
    fs::remove_all(child, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return FSError("remove", child, ec);
  }
  return {};
}

// Foreign holds for an entry that another user owns and this process may not read: the
// agent's own state beside the panel's (its notes of imports and restores, the services'
// secrets), root's or a service user's alone. None of it is the panel's state, so the panel's
// user stages what it can read and passes over the rest rather than fail on it.
bool Foreign(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return false;
  const int need = S_ISDIR(st.st_mode) ? R_OK | X_OK : S_ISREG(st.st_mode) ? R_OK : 0;
  return need != 0 && ::faccessat(AT_FDCWD, path.c_str(), need, AT_EACCESS) != 0 && errno == EACCES;
}

}  // namespace

bool Excluded(std::string_view rel) {
  return rel == "panel.db" || rel == "panel.db-wal" || rel == "panel.db-shm" || rel == "backup.key" ||
         Below(rel, "backup-stage") || Below(rel, "acme") || Below(rel, "db-imports") ||
         Below(rel, "restore-records") || rel == "rspamd-controller.pw";
}

base::Result<void> MirrorTree(const std::string& source_root, const std::string& target_root,
                              const MirrorSkip& skip) {
  return MirrorDir(source_root, target_root, "", skip);
}

base::Result<std::string> StageMetaAt(const base::Context& ctx, store::sqlite::Database& db,
                                      const std::string& source_root, const std::string& stage_dir,
                                      std::vector<std::string>* passed_over) {
  if (auto ok = EmptyDir(stage_dir); !ok) return base::Errorf("dr: clean stage: %w", ok.error());
  if (auto ok = base::MkdirAll(stage_dir, 0700); !ok) return base::Errorf("dr: mkdir stage: %w", ok.error());
  // A stage the panel's user cannot write fails here, in words a page can give, rather than
  // inside the database engine's copy.
  if (::access(stage_dir.c_str(), W_OK | X_OK) != 0)
    return base::Errorf("dr: stage not writable: %w", base::PathError("access", stage_dir, errno));
  std::string quoted;
  for (const char c : (fs::path(stage_dir) / "panel.db").string()) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  if (auto ok = db.Exec(ctx, "VACUUM INTO '" + quoted + "'"); !ok) {
    return base::Errorf("dr: VACUUM INTO: %w", ok.error());
  }
  const auto skip = [&](std::string_view rel) {
    if (Excluded(rel)) return true;
    if (!Foreign((fs::path(source_root) / rel).string())) return false;
    if (passed_over != nullptr) passed_over->emplace_back(rel);
    return true;
  };
  if (auto ok = MirrorTree(source_root, stage_dir, skip); !ok) {
    return base::Errorf("dr: bundle %s: %w", source_root, ok.error());
  }
  return stage_dir;
}

base::Result<void> CleanupMetaStage(const std::string& stage_dir) {
  return EmptyDir(stage_dir);
}

base::Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return base::PathError("open", src, errno);
  if (auto ok = base::MkdirAll(fs::path(dst).parent_path().string(), 0700); !ok) return ok;
  base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return base::PathError("open", dst, errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", src, errno);
    if (n == 0) break;
    if (auto ok = base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n))); !ok) return ok;
  }
  if (::close(out.release()) != 0) return base::PathError("close", dst, errno);
  return {};
}

}  // namespace vestrion::panelmeta
