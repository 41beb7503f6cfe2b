#include "agent/groups/backups/restic/specialfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "pkg/base/fileutil.h"

namespace vestrion::agent::restic {

namespace {

bool Special(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

bool DotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// OpenRoot opens root one name at a time from "/", following no link on the way.
base::Result<base::UniqueFd> OpenRoot(const std::string& root) {
  if (!root.starts_with('/')) return base::Errorf("walk %q: not an absolute path", root);
  base::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return base::PathError("open", "/", errno);
  std::string_view rest(root);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    base::UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return base::PathError("open", root, errno);
    at = std::move(next);
  }
  return at;
}

// Walker visits the special files of a tree depth first. A directory's subdirectories are
// entered after its listing is closed, so the walk holds one descriptor per level.
class Walker {
 public:
  using Visit = std::function<void(int dir, const char* name, const std::string& path, mode_t mode)>;
  using Linked = std::function<void(const std::string& path)>;
  // linked, when set, is called for each regular file with more than one name whose owner is
  // not owner.
  Walker(const base::Context& ctx, const WalkLimits& limits, Visit visit, uid_t owner = 0,
         Linked linked = nullptr)
      : ctx_(ctx), limits_(limits), visit_(std::move(visit)), owner_(owner), linked_(std::move(linked)) {}

  void Dir(int fd, const std::string& path, int depth) {
    if (stopped_ || ctx_.Done()) {
      stopped_ = true;
      return;
    }
    std::vector<std::string> subdirs;
    if (!List(fd, path, subdirs)) {
      partial_ = true;
      return;
    }
    if (depth >= limits_.MaxDepth) {
      partial_ = partial_ || !subdirs.empty();
      return;
    }
    for (const std::string& name : subdirs) {
      if (stopped_) return;
      // Gone, or swapped for a link or a file since it was listed: nothing to enter.
      base::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      Dir(sub.get(), path + "/" + name, depth + 1);
    }
  }

  // Whole reports whether the walk looked at the whole tree.
  bool Whole() const { return !stopped_ && !partial_; }

 private:
  bool List(int fd, const std::string& path, std::vector<std::string>& subdirs) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    DIR* opened = ::fdopendir(own);
    if (opened == nullptr) {
      ::close(own);
      return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
    while (const dirent* e = ::readdir(dir.get())) {
      if (DotName(e->d_name)) continue;
      if (++seen_ > limits_.MaxEntries) {
        stopped_ = true;
        return false;
      }
      mode_t mode = DTTOIF(e->d_type);
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        mode = st.st_mode;
      }
      if (S_ISDIR(mode)) {
        subdirs.emplace_back(e->d_name);
      } else if (Special(mode)) {
        visit_(fd, e->d_name, path + "/" + e->d_name, mode);
      } else if (S_ISREG(mode) && linked_) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_nlink > 1 && st.st_uid != owner_)
          linked_(path + "/" + e->d_name);
      }
      if (stopped_) return false;
    }
    return true;
  }

  const base::Context& ctx_;
  const WalkLimits& limits_;
  Visit visit_;
  uid_t owner_;
  Linked linked_;
  int64_t seen_ = 0;
  bool stopped_ = false;
  bool partial_ = false;  // some of the tree was not looked at
};

std::string Clean(const std::string& root) {
  std::string clean = root;
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean == "/" ? std::string() : clean;
}

// Release opens the FIFO named name in dir for writing without waiting, and closes it. The
// name is looked up once, as a path descriptor that follows no link, and the file behind that
// descriptor is the one opened: a swap of the name in between changes nothing.
bool Release(int dir, const char* name) {
  const base::UniqueFd at(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return false;
  struct stat st {};
  if (::fstat(at.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  // ENXIO: no reader waits on it.
  const base::UniqueFd end(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return static_cast<bool>(end);
}

}  // namespace

base::Result<std::vector<std::string>> SpecialFiles(const base::Context& ctx, const std::string& root,
                                                    const WalkLimits& limits) {
  auto found = LeftOut(ctx, root, limits);
  if (!found) return found.error();
  return std::move(found->Special);
}

base::Result<Unread> LeftOut(const base::Context& ctx, const std::string& root, const WalkLimits& limits) {
  auto fd = OpenRoot(root);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::PathError("stat", root, errno);
  Unread found;
  Walker walker(
      ctx, limits,
      [&](int, const char*, const std::string& path, mode_t) {
        if (found.Special.size() < limits.MaxListed) found.Special.push_back(path);
      },
      st.st_uid,
      [&](const std::string& path) {
        if (found.ForeignLinks.size() < limits.MaxListed) {
          found.ForeignLinks.push_back(path);
        } else {
          found.Whole = false;
        }
      });
  walker.Dir(fd->get(), Clean(root), 0);
  found.Whole = found.Whole && walker.Whole();
  return found;
}

std::string ExcludePattern(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (const char c : path) {
    switch (c) {
      case '\\':
      case '*':
      case '?':
      case '[':
        out += '\\';
        out += c;
        break;
      case '$':
      case '\n':
      case '\r':
        out += '?';
        break;
      default:
        out += c;
    }
  }
  // A trailing blank is trimmed from the line; a trailing byte beyond ASCII may be part of
  // white space as restic reads it (no-break space and its kin).
  size_t end = out.size();
  while (end > 0 &&
         (out[end - 1] == ' ' || out[end - 1] == '\t' || out[end - 1] == '\v' || out[end - 1] == '\f')) {
    out[--end] = '?';
  }
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0x80) out += '*';
  return out;
}

int ReleaseFIFOs(const base::Context& ctx, const std::string& root, const std::set<std::string>& known,
                 const WalkLimits& limits) {
  auto fd = OpenRoot(root);
  if (!fd) return 0;
  int released = 0;
  Walker walker(ctx, limits, [&](int dir, const char* name, const std::string& path, mode_t mode) {
    if (S_ISFIFO(mode) && !known.contains(path) && Release(dir, name)) ++released;
  });
  walker.Dir(fd->get(), Clean(root), 0);
  return released;
}

}  // namespace vestrion::agent::restic
