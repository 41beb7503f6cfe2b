/*
 * Switches the calling thread to one account's file-system identity and carries out file
 * operations beneath that account's home. Homes::Run enters the identity, opens the home as an
 * O_PATH handle and passes it to the callback, whose operations take that handle with a relative
 * path. OpenBeneath does the confined lookups: an operation either opens its target through it, or
 * has OpenParent resolve the parent directory and then acts on the last name with an *at call.
 * Copy, Remove and DiskUsage recurse by name and add up counts, keeping the first error. Paths
 * have to pass CleanRel beforehand, because "." is compared literally as the home.
 */
#include "agent/host/fsops/fsops.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <locale.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <set>
#include <utility>

#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::fsops {
namespace {

// Smaller than kWriteSlice, so WriteFull hands each buffer of CopyFile to the kernel in one write
// unless the write comes up short.
constexpr size_t kCopyBuffer = 64 * 1024;
// The page cache takes writes of a few hundred KiB many times faster per byte than writes of
// a MiB or more (5 to 10 times on ext4, measured with the same buffer either way).
constexpr size_t kWriteSlice = 256 * 1024;

// Groups sets this thread's supplementary groups. glibc's setgroups changes every thread
// of the process; the raw system call changes the calling thread only.
int SetThreadGroups(const std::vector<gid_t>& groups) {
  // Like the glibc wrapper, syscall answers -1 and sets errno on failure, which Enter and Restore
  // rely on.
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// AccountIdentity holds the calling thread's file-system ids and groups switched to one
// account and gives them back when it ends.
class AccountIdentity {
 public:
  AccountIdentity() = default;
  // A copy would restore the same ids a second time, perhaps after the thread had moved on to
  // another account.
  AccountIdentity(const AccountIdentity&) = delete;
  AccountIdentity& operator=(const AccountIdentity&) = delete;
  ~AccountIdentity() {
    if (entered_) Restore();
  }

  // Saves the thread's groups, then switches groups, gid and uid. A failure before the ids are
  // touched leaves the thread as it was; a later one is undone by the destructor, so the caller
  // just returns the error.
  base::Result<void> Enter(uint32_t uid) {
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return base::Errorf("fsops: getgroups: %w", base::SysError(errno));
    // The first getgroups call only counts; the list has to be saved before SetThreadGroups
    // replaces it, or Restore would have nothing to put back.
    saved_groups_.resize(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, saved_groups_.data()) < 0) {
      return base::Errorf("fsops: getgroups: %w", base::SysError(errno));
    }
    // The account's gid is taken to be the same number as its uid, here and for setfsgid below.
    // Dropping all other groups keeps the thread's own group rights from opening files to the
    // account.
    if (SetThreadGroups({static_cast<gid_t>(uid)}) != 0) {
      return base::Errorf("fsops: setgroups: %w", base::SysError(errno));
    }
    groups_changed_ = true;
    prev_gid_ = ::setfsgid(static_cast<gid_t>(uid));
    prev_uid_ = ::setfsuid(static_cast<uid_t>(uid));
    // Set before the check below, so that a switch that did not take is still rolled back by the
    // destructor.
    entered_ = true;
    // setfsuid answers the previous id whether or not it changed it: a second call shows
    // whether the first one took.
    const int got = ::setfsuid(static_cast<uid_t>(uid));
    // setfsuid answers a signed int; the comparison is made unsigned so that ids above INT_MAX
    // match as well.
    if (static_cast<uint32_t>(got) != uid) {
      return base::Errorf("fsops: setfsuid(%d) did not stick (got %d)", uid, got);
    }
    return {};
  }

  // Leave restores at once; the destructor then has nothing to do.
  void Leave() {
    if (entered_) Restore();
    entered_ = false;
  }

 private:
  void Restore() {
    ::setfsuid(static_cast<uid_t>(prev_uid_));
    ::setfsgid(static_cast<gid_t>(prev_gid_));
    if (groups_changed_ && SetThreadGroups(saved_groups_) != 0) {
      // A thread left with an account's groups would serve the next request with them.
      std::fprintf(stderr, "fsops: cannot restore the thread's groups (errno %d)\n", errno);
      std::abort();
    }
  }

  std::vector<gid_t> saved_groups_;
  bool groups_changed_ = false;
  // True while the thread carries the account's ids. Leave clears it, which keeps the destructor
  // from restoring twice.
  bool entered_ = false;
  int prev_uid_ = 0;
  int prev_gid_ = 0;
};

// Reads errno at the moment of the call, so it has to come straight after the failing call, before
// any cleanup that could overwrite it.
base::Error Errno() {
  return base::SysError(errno);
}

// SplitParent gives the directory part ("." when none) and the last component of rel.
std::pair<std::string, std::string> SplitParent(const std::string& rel) {
  // "a/b/c" gives {"a/b", "c"}, "c" gives {".", "c"}, and "a/" gives {"a", ""}: an empty last
  // component is possible, and callers that create something check for it.
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string JoinRel(const std::string& dir, std::string_view name) {
  // The home adds no prefix: "." and "a" give "a", not "./a", so joined paths keep the form that
  // CleanRel produces.
  if (dir.empty() || dir == ".") return std::string(name);
  return dir + "/" + std::string(name);
}

// OpenParent resolves the directory that holds rel's last component, beneath the home.
base::Result<base::UniqueFd> OpenParent(int home, const std::string& rel, std::string* base_name) {
  // base_name is filled in even when the lookup below fails; WriteAtomic looks at it before it
  // looks at the result.
  auto [dir, name] = SplitParent(rel);
  *base_name = std::move(name);
  // O_PATH asks for no read permission on the directory, so a parent that may be searched but not
  // listed still works for the *at calls.
  return OpenBeneath(home, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// st has to come from a lookup that does not follow the final link: IsSymlink could otherwise
// never be true, and IsDir and Size would describe the link's target.
Entry EntryOf(const std::string& rel, std::string name, const struct stat& st) {
  return Entry{.Name = std::move(name),
               .Path = rel,
               .IsDir = S_ISDIR(st.st_mode),
               .Size = static_cast<int64_t>(st.st_size),
               .Mode = static_cast<uint32_t>(st.st_mode),
               .Modified = static_cast<int64_t>(st.st_mtim.tv_sec),
               .IsSymlink = S_ISLNK(st.st_mode)};
}

base::Result<struct stat> Lstat(int home, const std::string& rel) {
  struct stat st {};
  // The home has no parent that can be reached beneath itself, so its status is taken from the
  // handle.
  if (rel == ".") {
    if (::fstat(home, &st) != 0) return Errno();
    return st;
  }
  std::string name;
  auto parent = OpenParent(home, rel, &name);
  if (!parent) return parent.error();
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  return st;
}

// Collects all names and closes the directory before returning, so the tree walks can delete or
// create entries without disturbing a listing in progress. O_NOFOLLOW refuses a directory that was
// replaced by a link after its status was taken.
base::Result<std::vector<std::string>> ReadNames(int home, const std::string& rel) {
  auto dir = OpenBeneath(home, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return dir.error();
  auto entries = base::ReadDirAt(dir->get());
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.Name));
  return names;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // The lead byte tells the sequence length and each further byte carries six bits. U+00E9 takes
  // the second branch: 0xC0 | 3 is 0xC3, and 0x80 | 0x29 is 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// SortKey lower-cases every character with the Unicode simple mapping; invalid bytes stay.
std::string SortKey(std::string_view name) {
  // Created once, on first use, and shared by all threads for the life of the process. If the
  // system lacks this locale the pointer is null, and characters beyond ASCII then sort without
  // case folding.
  static const locale_t kUtf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto [cp, len] = base::DecodeRune(name, i);
    if (cp < 0) {
      key += name[i];
    } else if (cp < 0x80) {
      key += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else {
      const wint_t lower = kUtf8 != nullptr ? ::towlower_l(static_cast<wint_t>(cp), kUtf8) : cp;
      AppendUtf8(key, static_cast<uint32_t>(lower));
    }
    i += len;
  }
  return key;
}

// Orders directories first, then by folded name. Keys are computed once per entry rather than in
// each comparison, and paired with the entry's index. Names that differ only in case have equal
// keys and keep the order in which they were read.
void SortEntries(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(SortKey(entries[i].Name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool a_dir = entries[a.second].IsDir;
    const bool b_dir = entries[b.second].IsDir;
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // Entries are moved only after sorting, because the comparison reads IsDir through the original
  // indexes.
  for (auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

// Reads until n bytes are in or the file ends; *got below n with no error means end of file. A
// negative offset reads from the descriptor's own position and advances it, any other uses pread
// and leaves the position alone.
base::Result<void> ReadFull(int fd, uint8_t* buf, size_t n, int64_t offset, size_t* got) {
  *got = 0;
  while (*got < n) {
    const ssize_t r = offset < 0 ? ::read(fd, buf + *got, n - *got)
                                 : ::pread(fd, buf + *got, n - *got, offset + static_cast<int64_t>(*got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

base::Result<std::string> RandToken() {
  // Eight random bytes become 16 hex digits, a length that matters for the name limit in
  // WriteAtomic.
  auto bytes = base::RandomBytes(8);
  if (!bytes) return bytes.error();
  return base::HexEncode(*bytes);
}

using InodeKey = std::pair<dev_t, ino_t>;

// State shared by one whole Copy. Directories are known by device and inode, so they are
// recognised under any path that leads to them.
struct CopyWalk {
  int Home;
  std::set<InodeKey> Made;  // directories this copy created: never copied into themselves
};

// Copies one regular file and reports Done 1 or Failed 1. After a failure midway, the part already
// written stays at dest.
TreeCount CopyFile(int home, const std::string& source, const std::string& dest, mode_t perm) {
  // O_NONBLOCK: a fifo swapped in after the status was taken must not block the copy.
  auto in = OpenBeneath(home, source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!in) return {0, 1, in.error()};
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return {0, 1, Errno()};
  // The type is checked again on the open descriptor, since the entry may have changed since
  // CopyTree took its status. Anything but a regular file counts as neither done nor failed.
  if (!S_ISREG(st.st_mode)) return {};
  // perm matters only when dest is created, and the umask narrows it; an existing file is emptied
  // and keeps its mode.
  auto out = OpenBeneath(home, dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (!out) return {0, 1, out.error()};
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    size_t got = 0;
    if (auto r = ReadFull(in->get(), buf.data(), buf.size(), -1, &got); !r) return {0, 1, r.error()};
    if (got == 0) break;
    if (auto w = WriteFull(out->get(), std::span(buf.data(), got)); !w) return {0, 1, w.error()};
  }
  // Some file systems report a failed write only at close, so its result counts. release gives up
  // ownership first, so the descriptor is not closed twice.
  if (::close(out->release()) != 0) return {0, 1, Errno()};
  return {1, 0, {}};
}

// Makes the destination directory and records it in Made before listing the source. Copying "a" to
// "a/b" creates "a/b" and then finds "b" among the children of "a"; its inode is in Made, so the
// walk skips it instead of descending forever.
TreeCount CopyTree(CopyWalk& walk, const std::string& source, const std::string& dest) {
  auto st = Lstat(walk.Home, source);
  if (!st) return {0, 1, st.error()};
  if (walk.Made.contains({st->st_dev, st->st_ino})) return {};
  // Set-user-ID, set-group-ID and sticky bits are not carried over to the copy.
  const mode_t perm = st->st_mode & 0777;
  if (S_ISLNK(st->st_mode)) return {};
  if (!S_ISDIR(st->st_mode)) {
    if (!S_ISREG(st->st_mode)) return {};
    return CopyFile(walk.Home, source, dest, perm);
  }
  std::string name;
  auto parent = OpenParent(walk.Home, dest, &name);
  if (!parent) return {0, 1, parent.error()};
  // A directory already at dest is merged into: its other files stay, and files of the same name
  // are overwritten by CopyFile.
  if (::mkdirat(parent->get(), name.c_str(), perm) != 0 && errno != EEXIST) return {0, 1, Errno()};
  struct stat made {};
  if (::fstatat(parent->get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
    walk.Made.insert({made.st_dev, made.st_ino});
  }
  auto names = ReadNames(walk.Home, source);
  if (!names) return {0, 1, names.error()};
  // The directory counts as one itself: with two files copied inside it, Done is 3.
  TreeCount total{1, 0, {}};
  for (const auto& child : *names) {
    const TreeCount c = CopyTree(walk, JoinRel(source, child), JoinRel(dest, child));
    total.Done += c.Done;
    total.Failed += c.Failed;
    if (!total.First && c.First) total.First = c.First;
  }
  return total;
}

}  // namespace

std::string Homes::HomeOf(uint32_t uid) const {
  return base::Format("%s/u%d", root_, uid);
}

// An error means that fn never ran, which is why WithUser may read its result without a check once
// Run succeeds. If fn throws, the home handle is closed first and the identity is restored after
// it, in reverse order of declaration.
base::Result<void> Homes::Run(uint32_t uid, const std::function<void(int home)>& fn) const {
  AccountIdentity identity;
  if (auto entered = identity.Enter(uid); !entered) return entered.error();
  const std::string path = HomeOf(uid);
  // Opened as the account: a home the account cannot enter is refused here.
  base::UniqueFd home(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home) return base::Errorf("fsops: open home %s: %w", path, Errno());
  fn(home.get());
  home.reset();
  identity.Leave();
  return {};
}

base::Result<void> RunAsAccount(uint32_t uid, const std::function<void()>& fn) {
  AccountIdentity identity;
  if (auto entered = identity.Enter(uid); !entered) return entered.error();
  fn();
  identity.Leave();
  return {};
}

base::Result<base::UniqueFd> OpenBeneath(int home, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 fails with EINVAL if a mode is given without a flag that creates something, or if it
  // has bits outside 07777.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode & 07777) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel refuses an empty path with ENOENT, so empty is taken to mean the handle's own
  // directory.
  const char* path = rel.empty() ? "." : rel.c_str();
  // At most 17 calls are made: attempts 0 to 15 may retry, and the last returns its error whatever
  // it is, so constant renames cannot hold the thread here.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, home, path, &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced with the lookup of ".."; the kernel asks for a retry.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return Errno();
  }
}

// Uses the components as a stack: ".." pops the last real name, or is kept when there is none to
// pop. "a//b/../c" gives "a/c", and "a/../../b" gives "../b". The disk is not consulted, so a
// symbolic link before ".." is dropped like any other name.
std::string CleanLexical(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes size() so that an empty path and one ending in a slash still get their
  // last, empty component, which is then dropped.
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

base::Result<std::string> CleanRel(std::string_view path) {
  // The system calls take C strings, so a NUL would silently cut the path and act on a different
  // file than the one named.
  if (path.find('\0') != std::string_view::npos) return ErrPathNUL;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string clean = CleanLexical(path);
  // CleanLexical leaves ".." only at the front, so the beginning is all that needs checking.
  // "a/../../b" is refused, while a name such as "..a" passes.
  if (clean == ".." || clean.starts_with("../")) return ErrEscapesHome;
  return clean;
}

// "docs/a.txt" into "old" gives "old/a.txt"; into the home it gives plain "a.txt".
std::string DestForSources(std::string_view dest_dir, std::string_view source) {
  const size_t slash = source.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? source : source.substr(slash + 1);
  if (dest_dir.empty() || dest_dir == ".") return std::string(last);
  return std::string(dest_dir) + "/" + std::string(last);
}

base::Result<std::vector<Entry>> List(int home, const std::string& rel) {
  // Without O_NOFOLLOW, a final link to a directory inside the home can be listed.
  auto dir = OpenBeneath(home, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return dir.error();
  auto names = base::ReadDirAt(dir->get());
  if (!names) return names.error();
  std::vector<Entry> entries;
  entries.reserve(names->size());
  for (auto& n : *names) {
    struct stat st {};
    // Relative to the directory just opened, never re-resolved from a path.
    if (::fstatat(dir->get(), n.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = JoinRel(rel, n.Name);
    entries.push_back(EntryOf(path, std::move(n.Name), st));
  }
  SortEntries(entries);
  return entries;
}

base::Result<Entry> Stat(int home, const std::string& rel) {
  auto st = Lstat(home, rel);
  if (!st) return st.error();
  return EntryOf(rel, rel == "." ? "" : SplitParent(rel).second, *st);
}

// Returns at most limit bytes from the start, while Size gives the full length, so a caller can
// tell how much is absent when Truncated is set.
base::Result<FileContent> ReadAll(int home, const std::string& rel, int64_t limit) {
  auto fd = OpenBeneath(home, rel, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Errno();
  FileContent out{.Size = static_cast<int64_t>(st.st_size),
                  .Mode = static_cast<uint32_t>(st.st_mode),
                  .Modified = static_cast<int64_t>(st.st_mtim.tv_sec),
                  .Truncated = st.st_size > limit};
  // A negative limit is raised to zero, since it would otherwise turn into an enormous size_t.
  out.Content.resize(static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(limit, st.st_size))));
  size_t got = 0;
  if (S_ISDIR(st.st_mode)) {
    // A directory opens for reading; reading it is what fails.
    uint8_t probe = 0;
    // The explicit read is needed because ReadFull issues no read at all for an empty buffer, so a
    // directory read with limit 0 would pass for an empty file.
    if (::read(fd->get(), &probe, 1) < 0) return Errno();
  }
  if (auto r = ReadFull(fd->get(), out.Content.data(), out.Content.size(), -1, &got); !r) return r.error();
  // The file may have shrunk since fstat; only the bytes actually read are kept.
  out.Content.resize(got);
  return out;
}

base::Result<Window> ReadAt(int home, const std::string& rel, int64_t offset, int64_t length) {
  auto fd = OpenBeneath(home, rel, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Errno();
  Window out{.Size = static_cast<int64_t>(st.st_size)};
  if (offset < 0) return base::SysError(EINVAL);
  // Content stays absent here, whereas a length of zero inside the file gives present but empty
  // content.
  if (offset >= out.Size) {
    out.Eof = true;
    return out;
  }
  // The window is cut to what the file holds: with Size 100, offset 90 and length 20, 10 bytes are
  // read, and 90 + 10 reaches 100, so Eof is set.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(out.Size - offset, std::max<int64_t>(length, 0))));
  size_t got = 0;
  if (auto r = ReadFull(fd->get(), buf.data(), buf.size(), offset, &got); !r) return r.error();
  buf.resize(got);
  out.Eof = offset + static_cast<int64_t>(got) >= out.Size;
  out.Content = std::move(buf);
  return out;
}

base::Result<int64_t> WriteAtomic(int home, const std::string& rel, std::span<const uint8_t> content,
                                  uint32_t mode) {
  std::string name;
  auto parent = OpenParent(home, rel, &name);
  if (name.empty()) return base::New("fsops: empty basename");
  if (!parent) return parent.error();
  auto token = RandToken();
  if (!token) return token.error();
  // This adds 22 characters to the name: a dot, ".tmp." and 16 hex digits. A name of 233 just fits
  // 255; from 234 on, the short form of 21 characters is used.
  std::string tmp = "." + name + ".tmp." + *token;
  if (tmp.size() > kNameMax) tmp = ".tmp." + *token;
  // Created relative to the parent handle, so the temporary file and the target share one
  // directory and the rename cannot cross file systems. O_EXCL refuses a name that is already
  // taken.
  auto file = OpenBeneath(parent->get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (!file) return file.error();
  // The error is captured before this runs, so the unlink cannot overwrite its errno. After the
  // close further down, the descriptor is already released and reset has nothing to close.
  auto fail = [&](base::Error err) -> base::Result<int64_t> {
    file->reset();
    ::unlinkat(parent->get(), tmp.c_str(), 0);
    return err;
  };
  if (auto w = WriteFull(file->get(), content); !w) return fail(w.error());
  // The content must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing data.
  if (::fsync(file->get()) != 0) return fail(Errno());
  if (::close(file->release()) != 0) return fail(Errno());
  if (::renameat(parent->get(), tmp.c_str(), parent->get(), name.c_str()) != 0) return fail(Errno());
  return static_cast<int64_t>(content.size());
}

// Walks rel from the left, making one component at a time: "a/b/c" tries "a", "a/b" and then
// "a/b/c". Directories made before a failure stay in place.
base::Result<void> Mkdir(int home, const std::string& rel, uint32_t mode) {
  if (rel.empty() || rel == ".") return {};
  std::string so_far;
  bool existed = false;
  size_t i = 0;
  while (i <= rel.size()) {
    const size_t slash = rel.find('/', i);
    const size_t end = slash == std::string::npos ? rel.size() : slash;
    const std::string part = rel.substr(i, end - i);
    if (!part.empty()) {
      auto parent = OpenBeneath(home, so_far.empty() ? "." : so_far, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (!parent) return parent.error();
      // After the loop, existed speaks for the last component alone. A file standing earlier in
      // the path shows up when the next round opens it as a directory.
      existed = ::mkdirat(parent->get(), part.c_str(), mode & 0777) != 0;
      if (existed && errno != EEXIST) return Errno();
      so_far = JoinRel(so_far, part);
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  if (!existed) return {};
  // A file standing where the directory was asked for is no directory made; a link to a
  // directory inside the home serves as one.
  auto dir = OpenBeneath(home, so_far, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return base::ErrnoOf(dir.error()) == ENOTDIR ? base::SysError(EEXIST) : dir.error();
  return {};
}

base::Result<void> MakeDir(int home, const std::string& rel, uint32_t mode) {
  std::string name;
  auto parent = OpenParent(home, rel, &name);
  if (!parent) return parent.error();
  // These names stand for a directory that exists already, the home included, so they get the
  // answer mkdir gives for one.
  if (name.empty() || name == "." || name == "..") return base::SysError(EEXIST);
  if (::mkdirat(parent->get(), name.c_str(), mode & 0777) != 0) return Errno();
  return {};
}

// Removes depth first: the children go before the directory. Links are unlinked and not followed,
// since the status is taken without following them.
TreeCount Remove(int home, const std::string& rel) {
  // The home itself is never removed, nor emptied on the way to that failure.
  if (rel.empty() || rel == ".") return {0, 1, base::SysError(EBUSY)};
  std::string name;
  auto parent = OpenParent(home, rel, &name);
  if (!parent) return {0, 1, parent.error()};
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {0, 1, Errno()};
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return {0, 1, Errno()};
    return {1, 0, {}};
  }
  auto names = ReadNames(home, rel);
  if (!names) return {0, 1, names.error()};
  TreeCount total;
  for (const auto& child : *names) {
    const TreeCount c = Remove(home, JoinRel(rel, child));
    total.Done += c.Done;
    total.Failed += c.Failed;
    if (!total.First && c.First) total.First = c.First;
  }
  // A child that could not be removed makes this fail too. With two files of which one stays, the
  // result is Done 1 and Failed 2, and First keeps the child's error as the cause.
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
    const base::Error err = Errno();
    ++total.Failed;
    if (!total.First) total.First = err;
    return total;
  }
  ++total.Done;
  return total;
}

TreeCount Copy(int home, const std::string& source, const std::string& dest) {
  CopyWalk walk{.Home = home, .Made = {}};
  return CopyTree(walk, source, dest);
}

// Sums st_size, not disk blocks. A directory adds one entry but no bytes of its own, a link counts
// with its own size, and a file with several hard links is counted once for each name.
Usage DiskUsage(int home, const std::string& rel) {
  auto st = Lstat(home, rel);
  if (!st) return {0, 0, st.error()};
  if (!S_ISDIR(st->st_mode)) return {static_cast<int64_t>(st->st_size), 1, {}};
  auto names = ReadNames(home, rel);
  if (!names) return {0, 0, names.error()};
  Usage total{0, 1, {}};
  for (const auto& child : *names) {
    const Usage c = DiskUsage(home, JoinRel(rel, child));
    total.Bytes += c.Bytes;
    total.Entries += c.Entries;
    if (!total.First && c.First) total.First = c.First;
  }
  return total;
}

// A single write may take less than it was offered, so the loop goes on with the rest: 600 KiB
// goes out as 256, 256 and 88 KiB if each is taken whole. written is added to and never reset, so
// the caller sets its starting value.
base::Result<void> WriteFull(int fd, std::span<const uint8_t> data, int64_t* written) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), std::min(data.size(), kWriteSlice));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    data = data.subspan(static_cast<size_t>(w));
    if (written != nullptr) *written += w;
  }
  return {};
}

base::Result<base::UniqueFd> OpenRead(int home, const std::string& rel) {
  return OpenBeneath(home, rel, O_RDONLY | O_CLOEXEC);
}

base::Result<base::UniqueFd> CreateExcl(int home, const std::string& rel, uint32_t mode) {
  // O_EXCL makes this fail if anything stands at rel, a symbolic link included, so the caller
  // knows that the file is new.
  return OpenBeneath(home, rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
}

base::Result<void> Unlink(int home, const std::string& rel) {
  std::string name;
  auto parent = OpenParent(home, rel, &name);
  // If the parent directory is missing the file is missing too, which counts as success just like
  // ENOENT from unlinkat.
  if (!parent) return parent.error().Is(base::ErrNotExist) ? base::Result<void>() : parent.error();
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) return Errno();
  return {};
}

base::Result<void> Chmod(int home, const std::string& rel, uint32_t mode) {
  // The file is resolved beneath the home (a final link is followed only when it stays
  // inside), then changed through its descriptor's /proc link: fchmod refuses O_PATH
  // descriptors, and a plain fchmodat would follow a final link anywhere.
  auto fd = OpenBeneath(home, rel, O_PATH | O_CLOEXEC);
  if (!fd) return fd.error();
  const std::string proc = base::Format("/proc/self/fd/%d", fd->get());
  if (::chmod(proc.c_str(), mode & 0777) != 0) return Errno();
  return {};
}

// Both parents are resolved before anything changes, and renameat acts on the names themselves: a
// link at either end is moved or replaced, not followed.
base::Result<void> Rename(int home, const std::string& old_rel, const std::string& new_rel) {
  std::string old_name;
  auto old_parent = OpenParent(home, old_rel, &old_name);
  if (!old_parent) return old_parent.error();
  std::string new_name;
  auto new_parent = OpenParent(home, new_rel, &new_name);
  if (!new_parent) return new_parent.error();
  if (::renameat(old_parent->get(), old_name.c_str(), new_parent->get(), new_name.c_str()) != 0) {
    return Errno();
  }
  return {};
}

}  // namespace vestrion::agent::fsops
