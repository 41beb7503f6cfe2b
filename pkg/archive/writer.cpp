// The archive writer on libarchive: restricted pax (ustar headers, a pax extended header only
// for what ustar cannot hold) through libarchive's zstd filter at its default level.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/format.h"

namespace vestrion::archive {

namespace {

constexpr size_t kCopyChunk = size_t{1} << 20;

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

EntryPtr NewEntry(std::string_view name, mode_t type, uint32_t perm, int64_t size, int64_t mtime) {
  EntryPtr e(archive_entry_new());
  const std::string n(name);
  // Names are stored as the bytes they are on disk (pax hdrcharset BINARY where they are not ASCII), whatever
  // the locale; a name that is not plain ASCII gets its pax header from libarchive.
  archive_entry_set_pathname(e.get(), n.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), perm & 0777);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  return e;
}

int64_t NowSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// ReadDirSorted lists a directory in byte order of names, as the tree adding walks it.
base::Result<std::vector<std::string>> ReadDirSorted(int dir) {
  auto entries = base::ReadDirAt(dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.Name));
  std::ranges::sort(names);
  return names;
}

}  // namespace

base::Result<void> FdSink::Write(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> FdSource::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::SysError(errno);
  }
}

base::Result<void> FdSource::Close() {
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) return base::SysError(errno);
  return {};
}

base::Result<size_t> StringSource::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

struct WriterCallbacks {
  static la_ssize_t Write(struct ::archive*, void* client, const void* data, size_t n) {
    auto* w = static_cast<Writer*>(client);
    if (w->abandoned_) return static_cast<la_ssize_t>(n);
    auto done = w->sink_->Write({static_cast<const char*>(data), n});
    if (!done) {
      w->sink_err_ = done.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

base::Result<std::unique_ptr<Writer>> Writer::New(ByteSink& dest) {
  struct ::archive* a = archive_write_new();
  if (a == nullptr) return base::New("archive: zstd writer: out of memory");
  std::unique_ptr<Writer> w(new Writer(a, dest));
  // One tar record per block: the stream ends right after the end-of-archive blocks.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK)
    return base::Errorf("archive: tar writer: %s", archive_error_string(a));
  if (archive_write_add_filter_zstd(a) != ARCHIVE_OK)
    return base::Errorf("archive: zstd writer: %s", archive_error_string(a));
  if (archive_write_open2(a, w.get(), nullptr, &WriterCallbacks::Write, nullptr, nullptr) != ARCHIVE_OK)
    return base::Errorf("archive: zstd writer: %w", w->TarError());
  return w;
}

Writer::Writer(struct ::archive* a, ByteSink& sink) : a_(a), sink_(&sink) {}

Writer::~Writer() {
  // An unclosed writer leaves its archive without manifest and end: nothing more reaches the
  // sink. libarchive frees its output buffer only when it closes, so the streams are closed
  // into the void, unless that would pad a large unfinished entry with zeros; then the
  // archive is failed instead, at the cost of that small buffer.
  if (!closed_) {
    abandoned_ = true;
    if (entry_left_ > kMaxAbandonPadding || archive_write_close(a_) != ARCHIVE_OK) archive_write_fail(a_);
  }
  archive_write_free(a_);
}

base::Error Writer::TarError() const {
  if (sink_err_) return sink_err_;
  const char* text = archive_error_string(a_);
  return base::New(text != nullptr ? text : "archive: tar write failed");
}

base::Result<void> Writer::WriteHeader(archive_entry* e) {
  if (closed_) return base::New("archive: write after close");
  // A warning is a name the locale cannot translate: it is stored as its raw bytes.
  if (archive_write_header(a_, e) < ARCHIVE_WARN) return TarError();
  entry_left_ = archive_entry_size(e);
  return {};
}

base::Result<void> Writer::WriteData(std::span<const char> data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return TarError();
    entry_left_ -= n;
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> Writer::WriteFile(std::string_view name, uint32_t mode, std::string_view bytes) {
  auto e = NewEntry(name, AE_IFREG, mode, static_cast<int64_t>(bytes.size()), NowSeconds());
  if (auto ok = WriteHeader(e.get()); !ok) return ok;
  return WriteData(bytes);
}

base::Result<void> Writer::WriteStream(std::string_view name, uint32_t mode, int64_t size, ByteSource& src) {
  auto e = NewEntry(name, AE_IFREG, mode, size, NowSeconds());
  if (auto ok = WriteHeader(e.get()); !ok) return ok;
  return CopyExactly(name, size, src);
}

base::Result<void> Writer::CopyExactly(std::string_view name, int64_t size, ByteSource& src) {
  if (buf_.empty()) buf_.resize(kCopyChunk);
  int64_t left = size;
  for (;;) {
    const size_t want = left > 0 ? static_cast<size_t>(std::min<int64_t>(left, kCopyChunk)) : 1;
    auto n = src.Read({buf_.data(), want});
    if (!n) return n.error();
    if (*n == 0) break;
    // A longer source would make the tar writer drop bytes silently.
    if (left == 0) return base::Errorf("archive: %q is longer than its %d bytes", name, size);
    if (auto ok = WriteData({buf_.data(), *n}); !ok) return ok;
    left -= static_cast<int64_t>(*n);
  }
  // A shorter one would be padded with zeros into a damaged file.
  if (left > 0) return base::Errorf("archive: %q ended %d bytes short of its %d", name, left, size);
  return {};
}

base::Result<void> Writer::AddTree(std::string_view prefix, const std::string& root, const KeepPath& keep) {
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::PathError("open", root, errno);
  return AddTreeAt(prefix, dir.get(), root, keep);
}

base::Result<void> Writer::AddTreeAt(std::string_view prefix, int dir, const std::string& root,
                                     const KeepPath& keep) {
  return AddDir(dir, root, std::string(prefix), keep);
}

// AddDir adds the contents of the directory open at dir: path is its path on disk, name its
// entry name. Every child is reached relative to dir and never through a symbolic link.
base::Result<void> Writer::AddDir(int dir, const std::string& path, const std::string& name,
                                  const KeepPath& keep) {
  auto names = ReadDirSorted(dir);
  if (!names) return base::Wrap(names.error(), "read directory %s", path);
  for (const std::string& child : *names) {
    const std::string child_path = path + "/" + child;
    if (keep && !keep(child_path)) continue;
    struct stat st {};
    if (::fstatat(dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::PathError("lstat", child_path, errno);
    const std::string child_name = name + "/" + child;
    if (S_ISDIR(st.st_mode)) {
      auto ok = AddSubdir(dir, child, child_path, child_name, st, keep);
      if (!ok) return ok;
    } else if (S_ISLNK(st.st_mode)) {
      auto ok = AddLink(dir, child, child_path, child_name, st);
      if (!ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      auto ok = AddRegular(dir, child, child_path, child_name, st);
      if (!ok) return ok;
    }
    // Devices, FIFOs and sockets have no place in an archive.
  }
  return {};
}

namespace {

void SetOwner(archive_entry* e, const struct stat& st) {
  archive_entry_set_uid(e, st.st_uid);
  archive_entry_set_gid(e, st.st_gid);
}

}  // namespace

base::Result<void> Writer::AddSubdir(int dir, const std::string& child, const std::string& path,
                                     const std::string& name, const struct stat& st, const KeepPath& keep) {
  base::UniqueFd sub(::openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return base::PathError("open", path, errno);
  auto e = NewEntry(name + "/", AE_IFDIR, st.st_mode, 0, st.st_mtim.tv_sec);
  SetOwner(e.get(), st);
  if (auto ok = WriteHeader(e.get()); !ok) return ok;
  return AddDir(sub.get(), path, name, keep);
}

base::Result<void> Writer::AddLink(int dir, const std::string& child, const std::string& path,
                                   const std::string& name, const struct stat& st) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, child.c_str(), target.data(), target.size());
  if (n < 0) return base::PathError("readlink", path, errno);
  target.resize(static_cast<size_t>(n));
  auto e = NewEntry(name, AE_IFLNK, st.st_mode, 0, st.st_mtim.tv_sec);
  archive_entry_set_symlink(e.get(), target.c_str());
  SetOwner(e.get(), st);
  return WriteHeader(e.get());
}

base::Result<void> Writer::AddRegular(int dir, const std::string& child, const std::string& path,
                                      const std::string& name, const struct stat& st) {
  // O_NONBLOCK: a file swapped for a FIFO after the walk must not hang the build.
  base::UniqueFd fd(::openat(dir, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(now.st_mode)) return base::Errorf("archive: %s is no longer a regular file", path);
  if (tree_owner_ && now.st_nlink > 1 && now.st_uid != *tree_owner_) return {};
  auto e = NewEntry(name, AE_IFREG, st.st_mode, st.st_size, st.st_mtim.tv_sec);
  SetOwner(e.get(), st);
  if (auto ok = WriteHeader(e.get()); !ok) return ok;
  FdSource src(std::move(fd));
  return CopyExactly(name, st.st_size, src);
}

base::Result<void> Writer::Close() {
  if (closed_) return {};
  if (manifest_ == nullptr) return ErrNoManifest;
  manifest_->SchemaVersion = std::string(kSchemaVersion);
  auto text = MarshalManifest(*manifest_);
  if (!text) return text.error();
  if (auto ok = WriteFile(kManifestName, 0644, *text); !ok) return ok;
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return TarError();
  return {};
}

}  // namespace vestrion::archive
