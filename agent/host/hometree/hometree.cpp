#include "agent/host/hometree/hometree.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::hometree {
namespace {

// A tenant that keeps refilling a directory while it is removed could hold the agent forever.
constexpr int kMaxRefills = 1000;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One directory on the way down: its name in the parent, the parent's identity (checked
// when climbing back through ".."), and the parent's subdirectories still to visit.
struct Level {
  std::string Name;
  struct stat Parent {};
  std::vector<std::string> Pending;
};

std::string JoinPath(const std::string& top, const std::vector<Level>& stack, std::string_view leaf = {}) {
  std::string out = top;
  for (const auto& l : stack) out += "/" + l.Name;
  if (!leaf.empty()) out += "/" + std::string(leaf);
  return out;
}

// RemoveContents empties the directory top_fd without holding more than two descriptors
// and without recursion, so neither depth nor width of the tree can exhaust the agent.
base::Result<void> RemoveContents(int top_fd, const std::string& top_path) {
  struct stat top {};
  if (::fstat(top_fd, &top) != 0) return base::PathError("stat", top_path, errno);
  base::UniqueFd cur(::fcntl(top_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::PathError("open", top_path, errno);
  std::vector<Level> stack;
  std::vector<std::string> pending;
  bool listed = false;
  bool relisting = false;  // the directory was emptied once already
  int refills = 0;
  for (;;) {
    if (!listed) {
      auto entries = base::ReadDirAt(cur.get());
      if (!entries)
        return base::PathError("readdirent", JoinPath(top_path, stack), base::ErrnoOf(entries.error()));
      if (relisting && !entries->empty() && ++refills > kMaxRefills) {
        return base::Errorf("%s: still refilled while being removed", JoinPath(top_path, stack));
      }
      for (const base::DirEntry& e : *entries) {
        if (e.IsDir) {
          pending.push_back(e.Name);
        } else if (::unlinkat(cur.get(), e.Name.c_str(), 0) != 0 && errno != ENOENT) {
          if (errno != EISDIR) return base::PathError("unlinkat", JoinPath(top_path, stack, e.Name), errno);
          pending.push_back(e.Name);  // became a directory meanwhile
        }
      }
      listed = true;
    }
    if (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      base::UniqueFd child(
          ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        if (errno != ELOOP && errno != ENOTDIR)
          return base::PathError("openat", JoinPath(top_path, stack, name), errno);
        // Swapped for a link or a file: remove the entry itself.
        if (::unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return base::PathError("unlinkat", JoinPath(top_path, stack, name), errno);
        }
        continue;
      }
      struct stat child_st {};
      struct stat cur_st {};
      if (::fstat(child.get(), &child_st) != 0 || ::fstat(cur.get(), &cur_st) != 0) {
        return base::PathError("stat", JoinPath(top_path, stack, name), errno);
      }
      if (child_st.st_dev != top.st_dev) {
        return base::Errorf("%s: refusing to remove across a mount point", JoinPath(top_path, stack, name));
      }
      stack.push_back({name, cur_st, std::move(pending)});
      pending.clear();
      cur = std::move(child);
      listed = false;
      relisting = false;
      continue;
    }
    if (stack.empty()) return {};
    // Climb back and remove the emptied directory. ".." must still be the directory we came
    // from; if the tenant moved the tree meanwhile, stop rather than work somewhere else.
    Level level = std::move(stack.back());
    stack.pop_back();
    const std::string path = JoinPath(top_path, stack, level.Name);
    base::UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_st {};
    if (!parent || ::fstat(parent.get(), &parent_st) != 0)
      return base::PathError("openat", path + "/..", errno);
    if (!SameFile(parent_st, level.Parent)) return base::Errorf("%s: directory moved during removal", path);
    cur = std::move(parent);
    pending = std::move(level.Pending);
    if (::unlinkat(cur.get(), level.Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (errno != ENOTEMPTY && errno != EEXIST) return base::PathError("unlinkat", path, errno);
      if (++refills > kMaxRefills) return base::PathError("unlinkat", path, errno);
      pending.push_back(level.Name);  // refilled meanwhile: empty it again
    }
    // Once every known subdirectory is gone, list again to catch entries made meanwhile.
    listed = !pending.empty();
    relisting = true;
  }
}

}  // namespace

base::Result<std::vector<std::string>> ReadDirNames(int dir_fd) {
  auto entries = base::ReadDirAt(dir_fd);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.Name));
  std::ranges::sort(names);
  return names;
}

base::Result<void> RemoveAt(int dir_fd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return base::PathError("unlinkat", path, errno);
    return {};
  }
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno != ELOOP && errno != ENOTDIR) return base::PathError("openat", path, errno);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return base::PathError("unlinkat", path, errno);
    return {};
  }
  struct stat parent {};
  struct stat self {};
  if (::fstat(dir_fd, &parent) != 0 || ::fstat(fd.get(), &self) != 0)
    return base::PathError("stat", path, errno);
  if (parent.st_dev != self.st_dev) return base::Errorf("%s: refusing to remove across a mount point", path);
  for (int attempt = 0;; ++attempt) {
    if (auto r = RemoveContents(fd.get(), path); !r) return r;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if ((errno != ENOTEMPTY && errno != EEXIST) || attempt >= kMaxRefills) {
      return base::PathError("unlinkat", path, errno);
    }
  }
}

base::Result<void> SecureHome(const std::string& path, uint32_t uid, uint32_t web_gid) {
  // Through one descriptor: a link put in place of the home is refused, not followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  return SecureHomeAt(fd.get(), path, uid, web_gid);
}

base::Result<void> SecureHomeAt(int dir_fd, const std::string& path, uint32_t uid, uint32_t web_gid) {
  if (::fchown(dir_fd, uid, web_gid) != 0) return base::PathError("chown", path, errno);
  if (::fchmod(dir_fd, kHomeMode) != 0) return base::PathError("chmod", path, errno);
  return {};
}

base::Result<uint32_t> GroupID(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::array<char, 16384> buf{};
  const int err = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (err != 0) return base::Errorf("look up group %s: %w", name, base::SysError(err));
  if (found == nullptr) return base::Errorf("the web servers' group %s does not exist", name);
  return static_cast<uint32_t>(gr.gr_gid);
}

base::Result<void> RemoveAll(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return base::Errorf("remove %s: invalid path", path);
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOENT) return {};
    return base::PathError("open", dir, errno);
  }
  return RemoveAt(dir_fd.get(), name, path);
}

}  // namespace vestrion::agent::hometree
