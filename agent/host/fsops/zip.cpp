// Zip and extract inside an account's home, on libarchive's zip writer and seekable reader.
// Every file goes through the beneath opens of fsops.cpp, so the archive's names can never
// reach outside the home, and the account's identity decides what may be read or written.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/host/fsops/fsops.h"
#include "pkg/base/format.h"

namespace vestrion::agent::fsops {
namespace {

constexpr size_t kZipBuffer = 64 * 1024;

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<archive, ArchiveWriteFree>;
using ReadArchive = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveEntry = std::unique_ptr<archive_entry, EntryFree>;

// ArchiveFile is the archive's descriptor as libarchive's callbacks see it. A failing
// system call keeps its errno, so that "disk quota exceeded" reaches the caller as such
// rather than as libarchive's generic text.
struct ArchiveFile {
  int Fd = -1;
  int64_t Pos = 0;
  int64_t Size = 0;
  int SysErrno = 0;
  std::vector<uint8_t> Buf;
};

la_ssize_t WriteCallback(archive* a, void* client, const void* data, size_t n) {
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

la_ssize_t ReadCallback(archive* a, void* client, const void** out) {
  auto* f = static_cast<ArchiveFile*>(client);
  for (;;) {
    const ssize_t r = ::pread(f->Fd, f->Buf.data(), f->Buf.size(), f->Pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      f->SysErrno = errno;
      archive_set_error(a, errno, "%s", base::ErrnoText(errno).c_str());
      return -1;
    }
    f->Pos += r;
    *out = f->Buf.data();
    return r;
  }
}

la_int64_t SeekCallback(archive* /*a*/, void* client, la_int64_t offset, int whence) {
  auto* f = static_cast<ArchiveFile*>(client);
  int64_t base_pos = 0;
  if (whence == SEEK_CUR) base_pos = f->Pos;
  if (whence == SEEK_END) base_pos = f->Size;
  const int64_t next = base_pos + offset;
  if (next < 0) return ARCHIVE_FATAL;
  f->Pos = next;
  return next;
}

base::Error ArchiveError(archive* a, const ArchiveFile& f) {
  if (f.SysErrno != 0) return base::SysError(f.SysErrno);
  const char* text = archive_error_string(a);
  return base::New(text != nullptr ? text : "zip: archive error");
}

// BadArchive is a reader's failure: the system's error as it is, or the archive's own fault
// under one prefix, so that a damaged upload is told apart from a failing host.
base::Error BadArchive(archive* a, const ArchiveFile& f) {
  if (f.SysErrno != 0) return base::SysError(f.SysErrno);
  const char* text = archive_error_string(a);
  return base::Errorf("fsops.extract: bad archive: %s", text != nullptr ? text : "unreadable zip data");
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
  archive* Writer;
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
    // entry's name may hold thousands of levels.
    std::vector<std::string> missing;
    std::string known = rel;
    int parent = home_;
    while (!known.empty() && known != ".") {
      if (auto it = dirs_.find(known); it != dirs_.end()) {
        parent = it->second.get();
        break;
      }
      missing.push_back(known);
      known = ParentOf(known);
    }
    base::UniqueFd held;  // a level the cache has no room for, kept while the next is made
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
      auto fd = MakeLevel(parent, *level, level + 1 == missing.rend());
      if (!fd) return fd.error();
      parent = fd->get();
      if (dirs_.size() < kMaxDirs) {
        dirs_.insert_or_assign(*level, std::move(*fd));
      } else {
        held = std::move(*fd);
      }
    }
    if (held.get() == parent) spare_ = std::move(held);
    return parent;
  }

 private:
  static constexpr size_t kMaxDirs = 256;

  // MakeLevel makes the last component of rel in parent and opens it for path use.
  base::Result<base::UniqueFd> MakeLevel(int parent, const std::string& rel, bool last) {
    const std::string name = LastComponent(rel);
    if (::mkdirat(parent, name.c_str(), 0755) == 0) {
      // Just made: a plain directory, opened where it was made.
      return OpenBeneath(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (errno != EEXIST) return base::SysError(errno);
    // What stands there may be a link: resolved from the home, so that a link within it is
    // followed and one leading out is refused.
    auto fd = OpenBeneath(home_, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd && last && base::ErrnoOf(fd.error()) == ENOTDIR) return base::SysError(EEXIST);
    return fd;
  }

  int home_;
  std::unordered_map<std::string, base::UniqueFd> dirs_;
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
base::Error ExtractOne(archive* reader, ArchiveFile& file, archive_entry* entry, const std::string& raw,
                       int out, int64_t limit, std::vector<uint8_t>& buf, int64_t* written) {
  auto write_all = [&](const uint8_t* p, size_t n) -> base::Error {
    auto w = WriteFull(out, std::span(p, n), written);
    return w ? base::Error() : w.error();
  };
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // A link is never made: its target text becomes the file's content.
    const char* link = archive_entry_symlink(entry);
    const std::string text = link != nullptr ? link : "";
    return write_all(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  for (;;) {
    const la_ssize_t r = archive_read_data(reader, buf.data(), buf.size());
    if (r < 0) return BadArchive(reader, file);
    if (r == 0) return {};
    // The reader checks an entry's size only at its end; a bomb that inflates past what it
    // declares is stopped before its excess is written.
    if (*written + r > limit) return base::Errorf("fsops.extract: entry %q exceeds its declared size", raw);
    if (auto err = write_all(buf.data(), static_cast<size_t>(r))) return err;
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

namespace {

// ZipReader is an archive of the home opened for reading; its members stay where they are,
// since libarchive's callbacks hold the file's address.
struct ZipReader {
  base::UniqueFd In;
  ArchiveFile File;
  ReadArchive Reader;
};

base::Result<std::unique_ptr<ZipReader>> OpenZip(int home, const std::string& archive_rel) {
  auto in = OpenRead(home, archive_rel);
  if (!in) return in.error();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::SysError(errno);
  auto z = std::make_unique<ZipReader>();
  z->In = std::move(*in);
  z->File = ArchiveFile{
      .Fd = z->In.get(), .Size = static_cast<int64_t>(st.st_size), .Buf = std::vector<uint8_t>(kZipBuffer)};
  z->Reader.reset(archive_read_new());
  archive* a = z->Reader.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_set_read_callback(a, ReadCallback);
  archive_read_set_seek_callback(a, SeekCallback);
  archive_read_set_callback_data(a, &z->File);
  if (archive_read_open1(a) != ARCHIVE_OK) return BadArchive(a, z->File);
  return z;
}

}  // namespace

base::Result<ZipTopLevel> ListZipTopLevel(int home, const std::string& archive, size_t max_names,
                                          const ExtractLimits& limits) {
  auto zip = OpenZip(home, archive);
  if (!zip) return zip.error();
  std::set<std::string> names;
  ZipTopLevel out;
  for (int64_t i = 0;; ++i) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header((*zip)->Reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return BadArchive((*zip)->Reader.get(), (*zip)->File);
    if (i + 1 > limits.MaxEntries) {
      out.Truncated = true;
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    auto name = SafeZipName(raw != nullptr ? raw : "");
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

base::Result<ExtractResult> Extract(int home, const std::string& archive_rel, const std::string& dest_dir,
                                    const ExtractLimits& limits) {
  auto zip = OpenZip(home, archive_rel);
  if (!zip) return zip.error();
  ArchiveFile& file = (*zip)->File;
  ReadArchive& reader = (*zip)->Reader;
  const base::UniqueFd& in = (*zip)->In;

  DirCache dirs(home);
  if (auto made = dirs.Ensure(dest_dir); !made) return made.error();
  std::vector<uint8_t> buf(kZipBuffer);
  ExtractResult result;
  for (int64_t i = 0;; ++i) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return BadArchive(reader.get(), file);
    if (i + 1 > limits.MaxEntries)
      return base::Errorf("fsops.extract: entry cap %d exceeded", limits.MaxEntries);

    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) raw_name = archive_entry_pathname_utf8(entry);
    const std::string raw = raw_name != nullptr ? raw_name : "";
    auto name = SafeZipName(raw);
    if (!name) return base::Errorf("fsops.extract: entry %q: %w", raw, name.error());
    const std::string target = JoinName(dest_dir, *name);

    if (raw.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR) {
      if (auto made = dirs.Ensure(target); !made) return made.error();
      result.Entries = i + 1;
      continue;
    }
    auto dir = dirs.Ensure(ParentOf(target));
    if (!dir) return dir.error();
    int64_t limit = limits.MaxEntryBytes;
    if (archive_entry_size_is_set(entry) != 0) {
      const int64_t declared = archive_entry_size(entry);
      if (declared > limits.MaxEntryBytes) return base::Errorf("fsops.extract: entry %q too large", raw);
      limit = declared;
    }
    auto out = OpenTarget(home, *dir, target);
    if (!out) return out.error();
    int64_t written = 0;
    base::Error err = ExtractOne(reader.get(), file, entry, raw, out->get(), limit, buf, &written);
    result.Bytes += written;
    if (err) return err;
    if (result.Bytes > limits.MaxTotalBytes) return base::New("fsops.extract: total size cap exceeded");
    result.Entries = i + 1;
  }
  // One flush of the home's file system (the archive's) at the end stands for one per file,
  // which would cost more than all the writing; best effort, as the data is there either way.
  ::syncfs(in.get());
  return result;
}

}  // namespace vestrion::agent::fsops
