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

#include <cerrno>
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

// Pool is what one pool of the caps has taken so far.
struct Pool {
  Limits Caps;
  int64_t Bytes = 0;
  int64_t Entries = 0;
};

// Extractor carries the state of one extraction.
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
  // ApplyDirModes gives directory entries their recorded modes, deepest last-created first,
  // once nothing more is written into them.
  void ApplyDirModes();

 private:
  Pool& PoolOf(const std::string& rel) { return apart_ && apart_(rel) ? apart_pool_ : main_; }
  static base::Result<void> Count(Pool& pool);
  base::Result<base::UniqueFd> MakeDirs(const std::string& rel, const std::string& stored);
  base::Result<void> File(const std::string& rel, const EntryHeader& h, ByteSource& content, Pool& pool);
  base::Result<void> Dir(const std::string& rel, const EntryHeader& h);
  base::Result<void> Link(const std::string& rel, const EntryHeader& h);
  std::string Full(const std::string& rel) const { return dir_ + "/" + rel; }

  int root_;
  std::string dir_;
  const KeepName& keep_;
  const KeepName& apart_;
  Pool main_;
  Pool apart_pool_;
  std::vector<std::pair<std::string, uint32_t>> dir_modes_;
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

// MakeDirs opens the directory rel below the root, creating missing directories (0755) one
// element at a time; a symbolic link anywhere on the way is refused.
base::Result<base::UniqueFd> Extractor::MakeDirs(const std::string& rel, const std::string& stored) {
  auto fd = OpenBeneath(root_, rel, O_PATH | O_DIRECTORY);
  if (fd) return fd;
  if (base::ErrnoOf(fd.error()) == ELOOP)
    return base::Errorf("archive: refusing to write through existing symlink %q", stored);
  base::UniqueFd cur;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    const std::string upto = rel.substr(0, j);
    i = j + 1;
    const int at = cur ? cur.get() : root_;
    if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST)
      return base::PathError("mkdir", Full(upto), errno);
    auto next = OpenBeneath(at, part, O_PATH | O_DIRECTORY);
    if (!next) {
      if (base::ErrnoOf(next.error()) == ELOOP)
        return base::Errorf("archive: refusing to write through existing symlink %q", stored);
      return base::PathError("mkdir", Full(upto), base::ErrnoOf(next.error()));
    }
    cur = std::move(*next);
  }
  return cur;
}

base::Result<void> Extractor::File(const std::string& rel, const EntryHeader& h, ByteSource& content,
                                   Pool& pool) {
  const int64_t max = pool.Caps.MaxBytes;
  if (h.Size < 0 || h.Size > max - pool.Bytes) return base::Wrap(ErrTooLarge, "more than %d bytes", max);
  const auto [parent_rel, base_name] = SplitParent(rel);
  auto parent = MakeDirs(parent_rel, h.Name);
  if (!parent) return parent.error();
  struct stat st {};
  if (::fstatat(parent->get(), base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return base::Errorf("archive: refusing to write through existing symlink %q", h.Name);
  // O_NONBLOCK: opening a FIFO planted at the path must fail rather than hang.
  auto out = OpenBeneath(parent->get(), base_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK,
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

base::Result<void> Extractor::Dir(const std::string& rel, const EntryHeader& h) {
  auto fd = MakeDirs(rel, h.Name);
  if (!fd) return fd.error();
  dir_modes_.emplace_back(rel, h.Mode & 0777);
  return {};
}

void Extractor::ApplyDirModes() {
  for (auto it = dir_modes_.rbegin(); it != dir_modes_.rend(); ++it) {
    auto fd = OpenBeneath(root_, it->first, O_RDONLY | O_DIRECTORY);
    if (fd) (void)::fchmod(fd->get(), it->second);
  }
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
  auto parent = MakeDirs(parent_rel, h.Name);
  if (!parent) return parent.error();
  struct stat st {};
  if (::fstatat(parent->get(), base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return base::Errorf("archive: refusing to overwrite existing symlink %q", link_path);
    (void)::unlinkat(parent->get(), base_name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  for (;;) {
    if (::symlinkat(target.c_str(), parent->get(), base_name.c_str()) == 0) return {};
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
  ex.ApplyDirModes();
  return out;
}

}  // namespace vestrion::archive
