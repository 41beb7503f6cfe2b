#include "agent/groups/backups/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/archive/archive.h"

namespace vestrion::agent::backups {

base::Result<base::UniqueFd> OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return base::SysError(errno);
  }
}

base::Result<base::UniqueFd> MakeDirsBeneath(int dir, const std::string& rel, mode_t mode,
                                             std::optional<std::pair<uid_t, gid_t>> owner) {
  base::UniqueFd cur = base::UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::SysError(errno);
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    const bool made = ::mkdirat(cur.get(), part.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return base::SysError(errno);
    auto next = OpenBeneath(cur.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next) return next.error();
    // Given through the open directory: by its name, it could be another file by now.
    if (made && owner && ::fchown(next->get(), owner->first, owner->second) != 0)
      return base::SysError(errno);
    cur = std::move(*next);
  }
  return cur;
}

base::Result<std::string> NextName(int dir) {
  alignas(struct dirent64) char buf[2048];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError(errno);
    if (n == 0) return std::string();
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (::lseek(dir, e->d_off, SEEK_SET) < 0) return base::SysError(errno);
      return std::string(name);
    }
  }
}

namespace {

// Emptying is one level of the walk that empties a directory: its handle, and whether the
// walk just came back up from the entry it reads next (which it then removes or leaves).
struct Emptying {
  base::UniqueFd Dir;
  bool CameBack = false;
};

// RemoveContents empties the directory open at dir, as far as it can. The walk keeps the
// directories of its path as a stack of handles rather than a call per level, since an
// account can make its home deeper than any thread's stack. A directory met is entered with
// the reading position left before it, so that once emptied it is met again and removed.
void RemoveContents(int dir) {
  std::vector<Emptying> levels;
  levels.push_back(Emptying{.Dir = base::UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0))});
  if (!levels.back().Dir) return;
  while (!levels.empty()) {
    Emptying& level = levels.back();
    const int at = level.Dir.get();
    const off_t before = ::lseek(at, 0, SEEK_CUR);
    auto name = NextName(at);
    const bool came_back = std::exchange(level.CameBack, false);
    if (!name || name->empty() || before < 0) {
      levels.pop_back();
      if (!levels.empty()) levels.back().CameBack = true;
      continue;
    }
    struct stat st {};
    if (::fstatat(at, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::unlinkat(at, name->c_str(), 0);
      continue;
    }
    // Emptied below already (or empty from the start), or left as it is when it stays full.
    if (::unlinkat(at, name->c_str(), AT_REMOVEDIR) == 0 || came_back) continue;
    base::UniqueFd sub(::openat(at, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    ::fchmod(sub.get(), 0700);
    if (::lseek(at, before, SEEK_SET) < 0) continue;
    levels.push_back(Emptying{.Dir = std::move(sub)});
  }
}

}  // namespace

base::Result<void> RemoveBeneath(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::SysError(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    base::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) {
      ::fchmod(sub.get(), 0700);
      RemoveContents(sub.get());
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return base::SysError(errno);
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return base::SysError(errno);
  return {};
}

base::Result<void> RemoveAll(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return errno == ENOENT ? base::Result<void>{}
                           : base::Result<void>(base::PathError("open", parent, errno));
  return RemoveBeneath(dir.get(), name);
}

std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> Below(const std::string& dir, const std::string& path) {
  const std::string d = archive::CleanName(dir);
  const std::string p = archive::CleanName(path);
  if (d == "/") return p.size() > 1 ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() > d.size() + 1 && p.starts_with(d) && p[d.size()] == '/') return p.substr(d.size() + 1);
  return std::nullopt;
}

}  // namespace vestrion::agent::backups
