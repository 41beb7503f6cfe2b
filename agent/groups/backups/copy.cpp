// The copy into place of a restore: every directory, file and link below the destination is
// made and changed through a handle of its parent opened without following any link, so a
// link that the account planted in its home cannot redirect the copy; a file with another
// name elsewhere (a hard link the account made) is replaced, never written through.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/groups/backups/beneath.h"
#include "agent/groups/backups/restorer.h"
#include "pkg/base/format.h"

namespace vestrion::agent::backups {

namespace {

constexpr size_t kCopyBuf = size_t{1} << 20;
// Failures beyond these are counted, not kept: a tree of many entries that all fail must not
// hold a text per entry.
constexpr size_t kMaxKeptErrors = 64;

class Copier {
 public:
  Copier(uid_t uid, gid_t gid, bool set_owners, bool move, std::string source, std::string dest_path)
      : uid_(uid),
        gid_(gid),
        set_owners_(set_owners),
        move_(move),
        source_(std::move(source)),
        dest_path_(std::move(dest_path)) {}

  // Tree copies the contents of src into dst. The walk keeps the directories of the current
  // path as a stack of open descriptors, not a call per level: a tree thousands of levels
  // deep takes memory by its depth alone, and never the thread's stack.
  void Tree(int src, int dst) {
    std::vector<Level> levels;
    base::UniqueFd top_src(::fcntl(src, F_DUPFD_CLOEXEC, 0));
    base::UniqueFd top_dst(::fcntl(dst, F_DUPFD_CLOEXEC, 0));
    if (!top_src || !top_dst) {
      Record(base::Errorf("walk %s: %w", source_, base::SysError(errno)));
      return;
    }
    levels.push_back(Level{.Src = std::move(top_src), .Dst = std::move(top_dst)});
    while (!levels.empty()) {
      Level& level = levels.back();
      rel_.resize(level.RelEnd);
      auto name = NextName(level.Src.get());
      if (!name) Record(base::Errorf("walk %s: %w", SrcPath(), name.error()));
      if (!name || name->empty()) {
        // Applied once the directory is filled, so that a read-only one still takes its files.
        if (level.Mode) (void)::fchmod(level.Dst.get(), *level.Mode);
        levels.pop_back();
        continue;
      }
      if (!rel_.empty()) rel_ += '/';
      rel_ += *name;
      if (auto sub = Child(level.Src.get(), *name, level.Dst.get())) levels.push_back(std::move(*sub));
    }
  }

  void Owner(int fd, const std::string& path) {
    if (set_owners_ && ::fchown(fd, uid_, gid_) != 0)
      Record(base::Errorf("chown %s: %w", path, base::SysError(errno)));
  }

  base::Result<void> Result() const {
    if (errs_.empty()) return {};
    if (dropped_ == 0) return base::Join(errs_);
    std::vector<base::Error> all = errs_;
    all.push_back(base::Errorf("and %d more failures", dropped_));
    return base::Join(all);
  }

 private:
  // Level is a directory of the current path: both sides open, where its path ends in rel_,
  // and the mode it takes once filled (none for the top, whose mode the caller decides).
  struct Level {
    base::UniqueFd Src;
    base::UniqueFd Dst;
    size_t RelEnd = 0;
    std::optional<mode_t> Mode;
  };

  std::string SrcPath() const { return rel_.empty() ? source_ : source_ + "/" + rel_; }
  std::string DstPath() const { return rel_.empty() ? dest_path_ : dest_path_ + "/" + rel_; }

  void Record(base::Error e) {
    if (errs_.size() < kMaxKeptErrors) {
      errs_.push_back(std::move(e));
    } else {
      ++dropped_;
    }
  }

  // Child copies the entry rel_ names; a directory is made and answered as the level to walk.
  std::optional<Level> Child(int src, const std::string& name, int dst) {
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Record(base::Errorf("walk %s: %w", SrcPath(), base::SysError(errno)));
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return Subdir(src, name, dst, st);
    if (S_ISLNK(st.st_mode)) {
      Link(src, SrcPath(), name, dst, DstPath(), rel_, st);
    } else if (S_ISREG(st.st_mode)) {
      File(src, SrcPath(), name, dst, DstPath(), st);
    }
    return std::nullopt;
  }

  std::optional<Level> Subdir(int src, const std::string& name, int dst, const struct stat& st) {
    base::UniqueFd sub_src(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_src) {
      Record(base::Errorf("walk %s: %w", SrcPath(), base::SysError(errno)));
      return std::nullopt;
    }
    if (::mkdirat(dst, name.c_str(), 0700) != 0 && errno != EEXIST) {
      Record(base::Errorf("mkdir %s: %w", DstPath(), base::SysError(errno)));
      return std::nullopt;
    }
    auto sub_dst = OpenBeneath(dst, name, O_RDONLY | O_DIRECTORY);
    if (!sub_dst) {
      Record(base::Errorf("mkdir %s: %w", DstPath(), sub_dst.error()));
      return std::nullopt;
    }
    Owner(sub_dst->get(), DstPath());
    return Level{.Src = std::move(sub_src),
                 .Dst = std::move(*sub_dst),
                 .RelEnd = rel_.size(),
                 .Mode = static_cast<mode_t>(st.st_mode & 0777)};
  }

  void Link(int src, const std::string& src_path, const std::string& name, int dst,
            const std::string& dst_path, const std::string& rel, const struct stat& st) {
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    const ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
    if (n < 0) {
      Record(base::Errorf("readlink %s: %w", src_path, base::SysError(errno)));
      return;
    }
    target.resize(static_cast<size_t>(n));
    if (auto ok = SafeSymlinkInto(dst, name, dst_path, rel, target); !ok) {
      Record(ok.error());
      return;
    }
    if (set_owners_) {
      // Through a handle of the link just made: the name may be something else by now.
      base::UniqueFd link(::openat(dst, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat lst {};
      if (!link || ::fstat(link.get(), &lst) != 0 || !S_ISLNK(lst.st_mode) ||
          ::fchownat(link.get(), "", uid_, gid_, AT_EMPTY_PATH) != 0)
        Record(base::Errorf("chown %s: %w", dst_path, base::SysError(link ? errno : ELOOP)));
    }
  }

  static base::Result<void> SafeSymlinkInto(int dst, const std::string& name, const std::string& link_path,
                                            const std::string& rel, const std::string& target) {
    if (target.empty()) return base::Errorf("refusing empty symlink target for %q", link_path);
    if (target.starts_with('/')) return base::Errorf("refusing absolute symlink target %q", target);
    const size_t slash = rel.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
    const std::string resolved = archive::CleanName(dir + "/" + target);
    if (resolved == ".." || resolved.starts_with("../"))
      return base::Errorf("refusing escaping symlink target %q", target);
    struct stat st {};
    if (::fstatat(dst, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return base::Errorf("refusing to overwrite existing symlink %q", link_path);
      (void)RemoveBeneath(dst, name);
    }
    for (;;) {
      if (::symlinkat(target.c_str(), dst, name.c_str()) == 0) return {};
      if (errno != EINTR) return base::Errorf("symlink %s %s: %w", target, link_path, base::SysError(errno));
    }
  }

  void File(int src, const std::string& src_path, const std::string& name, int dst,
            const std::string& dst_path, const struct stat& st) {
    base::UniqueFd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
      Record(base::Errorf("open %s: %w", src_path, base::SysError(errno)));
      return;
    }
    if (move_ && Move(in.get(), src, name, dst, dst_path, st)) return;
    auto out = CreateFile(dst, name);
    if (!out) {
      Record(base::Errorf("create %s: %w", dst_path, out.error()));
      return;
    }
    if (auto ok = CopyBytes(in.get(), out->get()); !ok) {
      out->reset();
      (void)::unlinkat(dst, name.c_str(), 0);
      Record(base::Errorf("copy %s: %w", src_path, ok.error()));
      return;
    }
    // Set-id and sticky bits never come back from an archive.
    (void)::fchmod(out->get(), st.st_mode & 0777);
    Owner(out->get(), dst_path);
    const int fd = out->release();
    if (::close(fd) != 0) Record(base::Errorf("close %s: %w", dst_path, base::SysError(errno)));
  }

  // CreateFile opens name in dst for writing, empty: made when missing, truncated when it is a
  // regular file of one name, made anew in place of one with several.
  static base::Result<base::UniqueFd> CreateFile(int dst, const std::string& name) {
    for (const int excl : {0, O_EXCL}) {
      auto out = OpenBeneath(dst, name, O_WRONLY | O_CREAT | O_NONBLOCK | excl, 0600);
      if (!out) return out.error();
      struct stat st {};
      if (::fstat(out->get(), &st) != 0) return base::SysError(errno);
      if (!S_ISREG(st.st_mode)) return base::New("not a regular file");
      if (st.st_nlink <= 1) {
        if (::ftruncate(out->get(), 0) != 0) return base::SysError(errno);
        return out;
      }
      out->reset();
      if (::unlinkat(dst, name.c_str(), 0) != 0 && errno != ENOENT) return base::SysError(errno);
    }
    return base::New("refusing a hard-linked file");
  }

  // Move takes the file itself when source and destination share a file system: its mode
  // and owner are set while it is still in the private source tree, then it is renamed onto
  // its name in the destination directory (a link there is replaced, never followed). False
  // when the file must be copied instead.
  bool Move(int in, int src, const std::string& name, int dst, const std::string& dst_path,
            const struct stat& st) {
    struct stat dst_dir {};
    if (::fstat(dst, &dst_dir) != 0 || dst_dir.st_dev != st.st_dev) return false;
    (void)::fchmod(in, st.st_mode & 0777);
    if (set_owners_ && ::fchown(in, uid_, gid_) != 0) {
      Record(base::Errorf("chown %s: %w", dst_path, base::SysError(errno)));
      return true;
    }
    return ::renameat(src, name.c_str(), dst, name.c_str()) == 0;
  }

  base::Result<void> CopyBytes(int in, int out) {
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyBuf, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return base::SysError(errno);
      break;
    }
    if (buf_.empty()) buf_.resize(kCopyBuf);
    for (;;) {
      const ssize_t n = ::read(in, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SysError(errno);
      if (n == 0) return {};
      archive::FdSink sink(out);
      if (auto ok = sink.Write({buf_.data(), static_cast<size_t>(n)}); !ok) return ok;
    }
  }

  uid_t uid_;
  gid_t gid_;
  bool set_owners_;
  bool move_;
  std::string source_;
  std::string dest_path_;
  std::string rel_;  // the entry the walk is at, below both roots
  std::vector<base::Error> errs_;
  int64_t dropped_ = 0;  // failures beyond errs_
  std::vector<char> buf_;
};

}  // namespace

base::Result<void> CopyTree(const std::string& source, int dest, const std::string& dest_path, uid_t uid,
                            gid_t gid, bool set_owners, RootMode root_mode, bool move) {
  Copier c(uid, gid, set_owners, move, source, dest_path);
  base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return base::Errorf("walk %s: %w", source, base::SysError(errno));
  c.Owner(dest, dest_path);
  c.Tree(src.get(), dest);
  if (root_mode == RootMode::kFromSource) {
    struct stat st {};
    if (::fstat(src.get(), &st) == 0) (void)::fchmod(dest, st.st_mode & 0777);
  }
  return c.Result();
}

}  // namespace vestrion::agent::backups
