// Extraction of an archive below a directory. Every path is resolved from a handle of the
// target with openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so neither a name nor a link
// that an earlier entry planted (a chain such as "d" -> "." then "d/e" -> "..") can make a
// later entry write outside the target. Set-id and sticky bits are never restored, and the
// bytes and entries written are capped.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/entries.h"
#include "pkg/base/format.h"

namespace vestrion::archive {

std::string CleanName(std::string_view name) {
  const bool rooted = name.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
constexpr size_t kExtractChunk = size_t{1} << 20;

base::Result<base::UniqueFd> OpenBeneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = kBeneath;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return base::SysError(errno);
  }
}

std::pair<std::string, std::string> SplitParent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// CommonPrefix is the length a and b share from their starts. Most entries stay in the
// directory of the one before: one comparison of the whole answers for them.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (a.substr(0, n) == b.substr(0, n)) return n;
  size_t i = 0;
  while (a[i] == b[i]) ++i;
  return i;
}

// ChmodHandle changes the directory a path-only handle holds: fchmod refuses such handles,
// and the handle's /proc link reaches its very inode with no name looked up again.
bool ChmodHandle(int fd, mode_t mode) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(link.c_str(), mode) == 0;
}

// OpenLong opens rel below root as OpenBeneath does, in slices of whole names that each fit the
// kernel's path length, so that a directory deeper than that is still reached.
base::Result<base::UniqueFd> OpenLong(int root, std::string_view rel, int flags) {
  constexpr size_t kSlice = PATH_MAX / 2;
  base::UniqueFd at;
  while (rel.size() > kSlice) {
    size_t cut = rel.rfind('/', kSlice);
    if (cut == std::string_view::npos || cut == 0) cut = rel.find('/');
    if (cut == std::string_view::npos) break;
    auto next = OpenBeneath(at ? at.get() : root, std::string(rel.substr(0, cut)), O_PATH | O_DIRECTORY);
    if (!next) return next.error();
    at = std::move(*next);
    rel.remove_prefix(cut + 1);
  }
  return OpenBeneath(at ? at.get() : root, std::string(rel), flags);
}

// Pool is what one pool of the caps has taken so far.
struct Pool {
  Limits Caps;
  int64_t Bytes = 0;
  int64_t Entries = 0;
};

// Level is one directory of the current path: where its name ends in the path, and the mode it
// takes when the walk leaves it (-1: none).
struct Level {
  size_t End = 0;
  int32_t Mode = -1;
};

// Extractor carries the state of one extraction. It keeps no record per entry: the directories
// of the current entry's path stay open as a stack of levels, and a directory takes its recorded
// mode as the walk leaves it, so what an extraction holds is bounded by the depth of one name
// whatever the count of entries.
class Extractor {
 public:
  Extractor(int root, std::string dir, const KeepName& keep, const Caps& caps)
      : root_(root),
        dir_(std::move(dir)),
        keep_(keep),
        apart_(caps.Apart),
        main_{.Caps = caps.Limits},
        apart_pool_{.Caps = caps.ApartLimits},
        buf_(kExtractChunk) {}

  base::Result<void> Entry(const EntryHeader& h, ByteSource& content);
  // Finish leaves every directory still open, giving each its recorded mode.
  void Finish() { (void)Leave(0); }

 private:
  Pool& PoolOf(const std::string& rel) { return apart_ && apart_(rel) ? apart_pool_ : main_; }
  static base::Result<void> Count(Pool& pool);
  base::Result<int> Enter(const std::string& rel, const std::string& stored);
  base::Result<void> Leave(size_t depth);
  base::Result<void> Push(std::string_view name, const std::string& stored);
  base::Result<void> File(const std::string& rel, const EntryHeader& h, ByteSource& content, Pool& pool);
  base::Result<void> Dir(const std::string& rel, const EntryHeader& h);
  base::Result<void> Link(const std::string& rel, const EntryHeader& h);
  std::string Full(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  size_t StartOf(size_t depth) const { return depth == 0 ? 0 : levels_[depth - 1].End + 1; }

  int root_;
  std::string dir_;
  const KeepName& keep_;
  const KeepName& apart_;
  Pool main_;
  Pool apart_pool_;
  std::string path_;           // the current directory below the root, "" for the root itself
  std::vector<Level> levels_;  // one per name of path_
  base::UniqueFd current_;     // a path-only handle of path_; empty for the root
  std::vector<char> buf_;
};

base::Result<void> Extractor::Count(Pool& pool) {
  if (++pool.Entries > pool.Caps.MaxEntries)
    return base::Wrap(ErrTooManyEntries, "more than %d entries", pool.Caps.MaxEntries);
  return {};
}

base::Result<void> Extractor::Entry(const EntryHeader& h, ByteSource& content) {
  if (keep_ && !keep_(h.Name)) return {};
  const std::string rel = CleanName(h.Name);
  if (rel.starts_with("..") || rel.starts_with('/'))
    return base::Errorf("archive: refusing path traversal entry %q", h.Name);
  // By the cleaned name: "mariadb/../home/x" lands in home/, and counts there.
  Pool& pool = PoolOf(rel);
  switch (h.Type) {
    case EntryType::kFile:
      if (auto ok = Count(pool); !ok) return ok;
      return File(rel, h, content, pool);
    case EntryType::kDir:
      if (rel == ".") return {};  // the target's own mode is not the archive's to set
      if (auto ok = Count(pool); !ok) return ok;
      return Dir(rel, h);
    case EntryType::kSymlink:
      if (auto ok = Count(pool); !ok) return ok;
      return Link(rel, h);
    default:
      // Hard links, devices and FIFOs are never recreated.
      return {};
  }
}

// Enter makes rel the current directory and answers a handle of it, valid until the next call:
// the directories the walk leaves take their modes, the ones it enters are made (0755) where
// missing, one name at a time; a symbolic link anywhere on the way is refused.
base::Result<int> Extractor::Enter(const std::string& rel, const std::string& stored) {
  const std::string_view want = rel == "." ? std::string_view() : std::string_view(rel);
  const size_t same = CommonPrefix(want, path_);
  size_t depth = 0;
  while (depth < levels_.size()) {
    const size_t end = levels_[depth].End;
    if (end > same || (end < want.size() && want[end] != '/')) break;
    ++depth;
  }
  if (depth < levels_.size()) {
    if (auto ok = Leave(depth); !ok) return ok.error();
  }
  for (size_t pos = StartOf(depth); pos < want.size();) {
    size_t slash = want.find('/', pos);
    if (slash == std::string_view::npos) slash = want.size();
    if (auto ok = Push(want.substr(pos, slash - pos), stored); !ok) return ok.error();
    pos = slash + 1;
  }
  return current_ ? current_.get() : root_;
}

// Leave closes the levels from depth on and makes the level above them current. The levels'
// modes are applied shallowest first, each once the handle of the level below it is open: a
// mode may shut a directory, but an open handle of the next one still reaches that.
base::Result<void> Extractor::Leave(size_t depth) {
  const bool any_mode = std::ranges::any_of(levels_.begin() + static_cast<ptrdiff_t>(depth), levels_.end(),
                                            [](const Level& l) { return l.Mode >= 0; });
  current_.reset();
  base::Error err;
  if (depth > 0) {
    auto above =
        OpenLong(root_, std::string_view(path_).substr(0, levels_[depth - 1].End), O_PATH | O_DIRECTORY);
    if (above) {
      current_ = std::move(*above);
    } else {
      err = base::PathError("open", Full(std::string_view(path_).substr(0, levels_[depth - 1].End)),
                            base::ErrnoOf(above.error()));
    }
  }
  if (any_mode && (depth == 0 || current_)) {
    base::UniqueFd held;  // the level whose mode waits for the handle below it
    int32_t held_mode = -1;
    int at = current_ ? current_.get() : root_;
    for (size_t i = depth; i < levels_.size(); ++i) {
      const size_t start = StartOf(i);
      auto next = OpenBeneath(at, path_.substr(start, levels_[i].End - start), O_PATH | O_DIRECTORY);
      if (held && held_mode >= 0) (void)ChmodHandle(held.get(), static_cast<mode_t>(held_mode));
      held.reset();
      if (!next) break;  // gone or replaced meanwhile: nothing below it is ours to change
      held = std::move(*next);
      held_mode = levels_[i].Mode;
      at = held.get();
    }
    if (held && held_mode >= 0) (void)ChmodHandle(held.get(), static_cast<mode_t>(held_mode));
  }
  path_.resize(depth == 0 ? 0 : levels_[depth - 1].End);
  levels_.resize(depth);
  if (err) return err;
  return {};
}

// Push enters the directory name below the current one. A directory that an earlier entry left
// without write or search for its owner (its mode applied, or so it stood before) is opened to
// its owner while the walk is inside it, and takes its mode back when the walk leaves it.
base::Result<void> Extractor::Push(std::string_view name, const std::string& stored) {
  const int at = current_ ? current_.get() : root_;
  const std::string part(name);
  const size_t before = path_.size();
  if (!path_.empty()) path_ += '/';
  path_ += part;
  auto fail = [&](base::Error err) -> base::Result<void> {
    path_.resize(before);
    return err;
  };
  if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(base::PathError("mkdir", Full(path_), errno));
  auto next = OpenBeneath(at, part, O_PATH | O_DIRECTORY);
  if (!next) {
    if (base::ErrnoOf(next.error()) == ELOOP)
      return fail(base::Errorf("archive: refusing to write through existing symlink %q", stored));
    return fail(base::PathError("mkdir", Full(path_), base::ErrnoOf(next.error())));
  }
  Level level{.End = path_.size()};
  struct stat st {};
  constexpr mode_t kOwnerWrites = S_IWUSR | S_IXUSR;
  if (::fstat(next->get(), &st) == 0 && (st.st_mode & kOwnerWrites) != kOwnerWrites &&
      ChmodHandle(next->get(), (st.st_mode & 07777) | S_IRWXU))
    level.Mode = static_cast<int32_t>(st.st_mode & 07777);
  levels_.push_back(level);
  current_ = std::move(*next);
  return {};
}

base::Result<void> Extractor::File(const std::string& rel, const EntryHeader& h, ByteSource& content,
                                   Pool& pool) {
  const int64_t max = pool.Caps.MaxBytes;
  if (h.Size < 0 || h.Size > max - pool.Bytes) return base::Wrap(ErrTooLarge, "more than %d bytes", max);
  const auto [parent_rel, base_name] = SplitParent(rel);
  auto parent = Enter(parent_rel, h.Name);
  if (!parent) return parent.error();
  struct stat st {};
  if (::fstatat(*parent, base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return base::Errorf("archive: refusing to write through existing symlink %q", h.Name);
  // O_NONBLOCK: opening a FIFO planted at the path must fail rather than hang.
  auto out = OpenBeneath(*parent, base_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK,
                         static_cast<mode_t>(h.Mode & 0777));
  if (!out) {
    if (base::ErrnoOf(out.error()) == ELOOP)
      return base::Errorf("archive: refusing to write through existing symlink %q", h.Name);
    return base::PathError("open", Full(rel), base::ErrnoOf(out.error()));
  }
  if (::fstat(out->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Errorf("archive: %q is not a regular file on disk", h.Name);
  for (;;) {
    auto n = content.Read(buf_);
    if (!n) return n.error();
    if (*n == 0) break;
    // Sparse entries expand beyond their stored size: the cap counts what is written.
    pool.Bytes += static_cast<int64_t>(*n);
    if (pool.Bytes > max) return base::Wrap(ErrTooLarge, "more than %d bytes", max);
    FdSink sink(out->get());
    if (auto ok = sink.Write({buf_.data(), *n}); !ok) return base::Wrap(ok.error(), "write %s", Full(rel));
  }
  const int fd = out->release();
  if (::close(fd) != 0) return base::PathError("close", Full(rel), errno);
  return {};
}

// Dir enters the directory, which takes its recorded mode when the walk leaves it; a directory
// that comes again later takes the mode of its last entry.
base::Result<void> Extractor::Dir(const std::string& rel, const EntryHeader& h) {
  auto fd = Enter(rel, h.Name);
  if (!fd) return fd.error();
  levels_.back().Mode = static_cast<int32_t>(h.Mode & 0777);
  return {};
}

base::Result<void> Extractor::Link(const std::string& rel, const EntryHeader& h) {
  const std::string link_path = Full(rel);
  const std::string& target = h.LinkTarget;
  if (target.empty()) return base::Errorf("archive: refusing empty symlink target for %q", link_path);
  if (target.starts_with('/')) return base::Errorf("archive: refusing absolute symlink target %q", target);
  const auto [parent_rel, base_name] = SplitParent(rel);
  const std::string resolved = CleanName(parent_rel + "/" + target);
  if (resolved == ".." || resolved.starts_with("../") || resolved.starts_with('/'))
    return base::Errorf("archive: refusing escaping symlink target %q", target);
  auto parent = Enter(parent_rel, h.Name);
  if (!parent) return parent.error();
  struct stat st {};
  if (::fstatat(*parent, base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return base::Errorf("archive: refusing to overwrite existing symlink %q", link_path);
    (void)::unlinkat(*parent, base_name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  for (;;) {
    if (::symlinkat(target.c_str(), *parent, base_name.c_str()) == 0) return {};
    if (errno != EINTR) return base::Errorf("symlink %s %s: %w", target, link_path, base::SysError(errno));
  }
}

}  // namespace

ReadResult ExtractEntries(EntrySource& src, const std::string& dir, const KeepName& keep,
                          const Limits& limits) {
  return ExtractEntries(src, dir, keep, Caps{.Limits = limits, .Apart = nullptr, .ApartLimits = {}});
}

ReadResult ExtractEntries(EntrySource& src, const std::string& dir, const KeepName& keep, const Caps& caps) {
  base::UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    ReadResult out;
    out.Err = base::PathError("open", dir, errno);
    return out;
  }
  Extractor ex(root.get(), dir, keep, caps);
  ReadResult out = WalkEntries(
      src, [&](const EntryHeader& h, ByteSource& content) { return ex.Entry(h, content); }, true);
  ex.Finish();
  return out;
}

}  // namespace vestrion::archive
