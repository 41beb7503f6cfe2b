// Zip and extract inside an account's home: libarchive's zip writer, and the entries of a zip
// that a decoder of its own read (the agent never parses an account's zip itself). Every file
// goes through the beneath opens of fsops.cpp, so the archive's names can never reach outside
// the home, and the account's identity decides what may be read or written.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/host/fsops/fsops.h"
#include "pkg/base/format.h"

namespace vestrion::agent::fsops {
namespace {

constexpr size_t kZipBuffer = 64 * 1024;

struct ArchiveWriteFree {
  void operator()(::archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<::archive, ArchiveWriteFree>;
using ArchiveEntry = std::unique_ptr<archive_entry, EntryFree>;

// ArchiveFile is the zip being written as libarchive's callbacks see it. A failing system
// call keeps its errno, so that "disk quota exceeded" reaches the caller as such rather than
// as libarchive's generic text.
struct ArchiveFile {
  int Fd = -1;
  int SysErrno = 0;
};

la_ssize_t WriteCallback(::archive* a, void* client, const void* data, size_t n) {
  auto* f = static_cast<ArchiveFile*>(client);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = n;
  while (left > 0) {
    const ssize_t w = ::write(f->Fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      f->SysErrno = errno;
      archive_set_error(a, errno, "%s", base::ErrnoText(errno).c_str());
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<la_ssize_t>(n);
}

base::Error ArchiveError(::archive* a, const ArchiveFile& f) {
  if (f.SysErrno != 0) return base::SysError(f.SysErrno);
  const char* text = archive_error_string(a);
  return base::New(text != nullptr ? text : "zip: archive error");
}

// BadArchive is the decoder's failure: the archive's own fault under one prefix, so that a
// damaged upload is told apart from a failing host.
base::Error BadArchive(const base::Error& err) {
  return base::Errorf("fsops.extract: bad archive: %s", err.Message());
}

std::string JoinName(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return dir + "/" + std::string(name);
}

std::string LastComponent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string ParentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

struct ZipWalk {
  int Home;
  ::archive* Writer;
  ArchiveFile* File;
  std::pair<dev_t, ino_t> Self;  // the archive being written, never added to itself
};

struct AddResult {
  int64_t Count = 0;
  base::Error Err;
};

base::Error WriteHeader(ZipWalk& walk, const std::string& name, mode_t type, mode_t perm, int64_t size) {
  ArchiveEntry entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), type);
  archive_entry_set_perm(entry.get(), perm);
  archive_entry_set_size(entry.get(), size);
  // ARCHIVE_WARN: a name that does not convert to the archive's charset is written as is.
  if (archive_write_header(walk.Writer, entry.get()) < ARCHIVE_WARN) {
    return ArchiveError(walk.Writer, *walk.File);
  }
  return {};
}

// AddFile stores one regular file; false when there was nothing to store.
base::Result<bool> AddFile(ZipWalk& walk, const std::string& source, const std::string& name, mode_t perm) {
  auto in = OpenBeneath(walk.Home, source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!in) return in.error();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::SysError(errno);
  // A fifo or device swapped in meanwhile has nothing to store; the archive being written,
  // when it lies inside a source, would grow while it is read.
  if (!S_ISREG(st.st_mode) || std::pair{st.st_dev, st.st_ino} == walk.Self) return false;
  if (auto err = WriteHeader(walk, name, AE_IFREG, perm, st.st_size)) return err;
  std::vector<uint8_t> buf(kZipBuffer);
  int64_t left = st.st_size;  // the size the header declared, even when the file grows meanwhile
  while (left > 0) {
    const ssize_t r = ::read(in->get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, kZipBuffer)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SysError(errno);
    }
    if (r == 0) break;
    if (archive_write_data(walk.Writer, buf.data(), static_cast<size_t>(r)) < 0) {
      return ArchiveError(walk.Writer, *walk.File);
    }
    left -= r;
  }
  if (archive_write_finish_entry(walk.Writer) < ARCHIVE_WARN) return ArchiveError(walk.Writer, *walk.File);
  return true;
}

AddResult ZipAdd(ZipWalk& walk, const std::string& source, const std::string& name) {
  auto st = Stat(walk.Home, source);
  if (!st) return {0, st.error()};
  if (st->IsSymlink) return {};
  const mode_t perm = st->Mode & 0777;
  if (!st->IsDir) {
    if (!S_ISREG(st->Mode)) return {};
    auto added = AddFile(walk, source, name, perm);
    if (!added) return {0, added.error()};
    return {*added ? 1 : 0, {}};
  }
  if (auto err = WriteHeader(walk, name + "/", AE_IFDIR, perm, 0)) return {0, err};
  auto dir = OpenBeneath(walk.Home, source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return {1, dir.error()};
  auto children = base::ReadDirAt(dir->get());
  if (!children) return {1, children.error()};
  dir->reset();
  AddResult total{1, {}};
  for (const auto& child : *children) {
    AddResult c = ZipAdd(walk, JoinName(source, child.Name), name + "/" + child.Name);
    total.Count += c.Count;
    if (c.Err) {
      total.Err = c.Err;
      return total;
    }
  }
  return total;
}

base::Result<base::UniqueFd> CreateReplacing(int home, const std::string& dest) {
  auto file = CreateExcl(home, dest, 0644);
  if (file || base::ErrnoOf(file.error()) != EEXIST) return file;
  if (auto gone = Unlink(home, dest); !gone) return gone.error();
  return CreateExcl(home, dest, 0644);
}

// DirCache keeps one descriptor of every directory an extraction writes into, each resolved
// beneath the home once: an entry then costs the open of its own file, where resolving its
// whole path from the home and making every parent again would cost a walk per level.
class DirCache {
 public:
  explicit DirCache(int home) : home_(home) {}

  // Ensure makes rel and its missing parents with mode 0755 and answers a descriptor of it,
  // valid until the next call. As Mkdir: a non-directory at rel itself is "file exists", a
  // link inside the home to a directory serves as one, and a link out is refused.
  base::Result<int> Ensure(const std::string& rel) {
    if (rel.empty() || rel == ".") return home_;
    if (auto it = dirs_.find(rel); it != dirs_.end()) return it->second.get();
    // Bounded: an archive of many directories must not run the agent out of descriptors.
    if (dirs_.size() >= kMaxDirs) dirs_.clear();
    // Walked up to the nearest directory known, then made downwards; iterative, since an
    // entry's name may hold thousands of levels. A level is where its name ends in rel, not a
    // copy of its path: copies of every prefix of a deep name would take its length squared.
    std::vector<size_t> missing;
    size_t end = rel.size();
    int parent = home_;
    for (;;) {
      if (auto it = dirs_.find(std::string_view(rel).substr(0, end)); it != dirs_.end()) {
        parent = it->second.get();
        break;
      }
      missing.push_back(end);
      const size_t slash = rel.rfind('/', end - 1);
      if (slash == std::string::npos || slash == 0) break;
      end = slash;
    }
    base::UniqueFd held;  // a level the cache has no room for, kept while the next is made
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
      auto fd = MakeLevel(parent, rel, *level, level + 1 == missing.rend());
      if (!fd) return fd.error();
      parent = fd->get();
      if (dirs_.size() < kMaxDirs) {
        dirs_.insert_or_assign(rel.substr(0, *level), std::move(*fd));
      } else {
        held = std::move(*fd);
      }
    }
    if (held.get() == parent) spare_ = std::move(held);
    return parent;
  }

 private:
  static constexpr size_t kMaxDirs = 256;

  // NameHash lets the cache be searched by a view of a prefix, with no copy of it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // MakeLevel makes the level of rel that ends at end in parent, the directory of the level
  // above, and opens it for path use.
  base::Result<base::UniqueFd> MakeLevel(int parent, const std::string& rel, size_t end, bool last) {
    const size_t slash = rel.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = rel.substr(start, end - start);
    if (::mkdirat(parent, name.c_str(), 0755) == 0) {
      // Just made: a plain directory, opened where it was made.
      return OpenBeneath(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (errno != EEXIST) return base::SysError(errno);
    // What stands there may be a link. One that stays below parent resolves the same from
    // there; one that climbs above it is resolved again from the home, so that a link within
    // the home is followed and one leading out is refused.
    auto fd = OpenBeneath(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd && base::ErrnoOf(fd.error()) == EXDEV)
      fd = OpenBeneath(home_, rel.substr(0, end), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd && last && base::ErrnoOf(fd.error()) == ENOTDIR) return base::SysError(EEXIST);
    return fd;
  }

  int home_;
  std::unordered_map<std::string, base::UniqueFd, NameHash, std::equal_to<>> dirs_;
  base::UniqueFd spare_;  // the directory last answered when the cache had no room for it
};

// OpenTarget opens an entry's file in its directory, created 0644 or truncated. A name there
// that is a link is resolved again from the home: a link within the home is written through,
// one leading out is refused by the beneath rule ("invalid cross-device link").
base::Result<base::UniqueFd> OpenTarget(int home, int dir, const std::string& target) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  auto out = OpenBeneath(dir, LastComponent(target), kFlags, 0644);
  if (out || base::ErrnoOf(out.error()) != EXDEV) return out;
  return OpenBeneath(home, target, kFlags, 0644);
}

// ExtractOne writes one entry's data to out; written counts the bytes that reached it.
base::Error ExtractOne(archive::EntrySource& entries, const archive::EntryHeader& h, int out, int64_t limit,
                       std::vector<char>& buf, int64_t* written) {
  auto write_all = [&](const char* p, size_t n) -> base::Error {
    auto w = WriteFull(out, std::span(reinterpret_cast<const uint8_t*>(p), n), written);
    return w ? base::Error() : w.error();
  };
  // A link is never made: its target text becomes the file's content.
  if (h.Type == archive::EntryType::kSymlink) return write_all(h.LinkTarget.data(), h.LinkTarget.size());
  for (;;) {
    auto r = entries.Content().Read(buf);
    if (!r) return BadArchive(r.error());
    if (*r == 0) return {};
    // The decoder checks an entry's size only at its end; a bomb that inflates past what it
    // declares is stopped before its excess is written.
    if (*written + static_cast<int64_t>(*r) > limit)
      return base::Errorf("fsops.extract: entry %q exceeds its declared size", h.Name);
    if (auto err = write_all(buf.data(), *r)) return err;
  }
}

}  // namespace

base::Result<std::string> SafeZipName(std::string_view name) {
  if (name.empty()) return base::New("empty name");
  if (name.find('\0') != std::string_view::npos) return base::New("NUL in name");
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.starts_with('/')) return base::New("absolute path");
  std::string clean = CleanLexical(slashed);
  if (clean == ".") return base::New("empty after clean");
  if (clean == ".." || clean.starts_with("../")) return base::New("escapes destination");
  return clean;
}

base::Result<ZipResult> Zip(int home, const std::vector<std::string>& sources, const std::string& dest) {
  if (sources.empty()) return base::New("fsops.zip: no sources");
  auto out = CreateReplacing(home, dest);
  if (!out) return out.error();
  struct stat self {};
  if (::fstat(out->get(), &self) != 0) return base::SysError(errno);

  ArchiveFile file{.Fd = out->get()};
  WriteArchive writer(archive_write_new());
  archive_write_set_format_zip(writer.get());
  archive_write_set_options(writer.get(), "zip:compression=deflate");
  archive_write_set_bytes_per_block(writer.get(), kZipBuffer);
  archive_write_set_bytes_in_last_block(writer.get(), 1);  // no padding after the central directory
  if (archive_write_open2(writer.get(), &file, nullptr, WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
    return ArchiveError(writer.get(), file);
  }
  ZipWalk walk{.Home = home, .Writer = writer.get(), .File = &file, .Self = {self.st_dev, self.st_ino}};
  ZipResult result;
  for (const auto& source : sources) {
    if (source == dest) continue;
    AddResult added = ZipAdd(walk, source, LastComponent(source));
    result.Entries += added.Count;
    if (added.Err) {
      archive_write_close(writer.get());  // the entries so far stay readable
      return added.Err;
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return ArchiveError(writer.get(), file);
  if (::fsync(out->get()) != 0) return base::SysError(errno);
  struct stat st {};
  if (::fstat(out->get(), &st) != 0) return base::SysError(errno);
  if (::close(out->release()) != 0) return base::SysError(errno);
  result.Size = static_cast<int64_t>(st.st_size);
  return result;
}

base::Result<base::UniqueFd> OpenArchive(int home, const std::string& rel) {
  auto in = OpenRead(home, rel);
  if (!in) return in.error();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::SysError(errno);
  if (S_ISDIR(st.st_mode)) return base::SysError(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::New("fsops.extract: bad archive: not a regular file");
  return in;
}

base::Result<ZipTopLevel> ListZipTopLevel(archive::EntrySource& entries, size_t max_names,
                                          const ExtractLimits& limits) {
  std::set<std::string> names;
  ZipTopLevel out;
  for (int64_t i = 0;; ++i) {
    auto next = entries.Next();
    if (!next) return BadArchive(next.error());
    if (!*next) break;
    if (i + 1 > limits.MaxEntries) {
      out.Truncated = true;
      break;
    }
    auto name = SafeZipName((*next)->Name);
    if (!name) continue;
    std::string top = name->substr(0, name->find('/'));
    if (names.contains(top)) continue;
    if (names.size() == max_names) {
      out.Truncated = true;
      break;
    }
    names.insert(std::move(top));
  }
  out.Names.assign(names.begin(), names.end());
  return out;
}

base::Result<ExtractResult> Extract(int home, archive::EntrySource& entries, const std::string& dest_dir,
                                    const ExtractLimits& limits) {
  // An archive that cannot be read fails before anything is made.
  auto next = entries.Next();
  if (!next) return BadArchive(next.error());
  DirCache dirs(home);
  if (auto made = dirs.Ensure(dest_dir); !made) return made.error();
  std::vector<char> buf(kZipBuffer);
  ExtractResult result;
  for (int64_t i = 0;; ++i) {
    if (i > 0) next = entries.Next();
    if (!next) return BadArchive(next.error());
    if (!*next) break;
    if (i + 1 > limits.MaxEntries)
      return base::Errorf("fsops.extract: entry cap %d exceeded", limits.MaxEntries);
    const archive::EntryHeader& h = **next;
    const std::string& raw = h.Name;
    auto name = SafeZipName(raw);
    if (!name) return base::Errorf("fsops.extract: entry %q: %w", raw, name.error());
    const std::string target = JoinName(dest_dir, *name);

    if (raw.ends_with('/') || h.Type == archive::EntryType::kDir) {
      if (auto made = dirs.Ensure(target); !made) return made.error();
      result.Entries = i + 1;
      continue;
    }
    auto dir = dirs.Ensure(ParentOf(target));
    if (!dir) return dir.error();
    int64_t limit = limits.MaxEntryBytes;
    if (h.SizeKnown) {
      if (h.Size > limits.MaxEntryBytes) return base::Errorf("fsops.extract: entry %q too large", raw);
      limit = h.Size;
    }
    auto out = OpenTarget(home, *dir, target);
    if (!out) return out.error();
    int64_t written = 0;
    base::Error err = ExtractOne(entries, h, out->get(), limit, buf, &written);
    result.Bytes += written;
    if (err) return err;
    if (result.Bytes > limits.MaxTotalBytes) return base::New("fsops.extract: total size cap exceeded");
    result.Entries = i + 1;
  }
  return result;
}

}  // namespace vestrion::agent::fsops
