/*
 * Reads, lists and creates files and directories over raw system calls, reporting failures as
 * errors that carry the errno. Both atomic writers share WriteWhole, which prepares a complete
 * temporary file before the target name appears or changes. WriteFileIfChanged puts ReadFile in
 * front of that path to avoid needless writes. UniqueFd closes descriptors on early returns.
 */
#include "pkg/base/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "pkg/base/crypto.h"

namespace vestrion::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::vector<DirEntry>> ReadDirAt(int dir_fd) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate.
  UniqueFd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  // If fdopendir fails, dup still owns the descriptor and closes it; once it succeeds, closedir
  // will do so, hence the release below.
  if (!dup) return SysError(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dup.get()), ::closedir);
  if (!d) return SysError(errno);
  dup.release();
  // The duplicate shares its offset with dir_fd, which an earlier listing may have left at the end.
  ::rewinddir(d.get());
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, so only errno tells them apart. It is
  // cleared again after each entry because the work in the loop may set it.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      bool is_dir = e->d_type == DT_DIR;
      // Some filesystems do not report a type, so the entry is looked up. Links are not followed,
      // so a link to a directory counts as no directory; a failed lookup also gives false, but the
      // entry is still listed.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), is_dir});
    }
    errno = 0;
  }
  if (errno != 0) return SysError(errno);
  return out;
}

// Reads from the descriptor's current offset to the end. EINTR retries; another error discards
// what was already read.
Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  auto data = ReadAll(fd.get());
  // ReadAll knows no path, so its errno is taken out and reported again with one.
  if (!data) return PathError("read", path, ErrnoOf(data.error()));
  return data;
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    // write may accept only part of the data; the next pass sends what remains.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// WriteWhole writes a temporary file beside path and moves it into place: by rename, which
// replaces, or (replace false) by a hard link, which fails when path exists.
Result<void> WriteWhole(const std::string& path, std::string_view data, const WriteOptions& opts,
                        bool replace) {
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  auto rnd = RandomBytes(6);
  if (!rnd) return rnd.error();
  // The temporary file shares the target's directory because rename and link cannot cross
  // filesystems. For "conf/app.toml" it is "conf/.app.toml.tmp-" plus 12 hex digits from the 6
  // random bytes.
  const std::string tmp = dir + "/." + target.filename().string() + ".tmp-" + HexEncode(*rnd);
  // O_EXCL makes a name collision fail instead of reusing a file, and 0600 keeps the contents
  // private until fchmod sets the requested mode.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return PathError("open", tmp, errno);
  // Callers build the error argument before this body runs, so errno is read before close or
  // unlink can change it.
  auto cleanup = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto w = WriteAll(fd.get(), data); !w) return cleanup(PathError("write", tmp, ErrnoOf(w.error())));
  if (::fchmod(fd.get(), opts.Mode) != 0) return cleanup(PathError("chmod", tmp, errno));
  // An id of -1 means leave it unchanged; fchown treats it so too, so one id can be set alone.
  if ((opts.UID != static_cast<uid_t>(-1) || opts.GID != static_cast<gid_t>(-1)) &&
      ::fchown(fd.get(), opts.UID, opts.GID) != 0) {
    return cleanup(PathError("chown", tmp, errno));
  }
  // The data must reach the disk before the name points to it, or a crash could leave the target
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return cleanup(PathError("sync", tmp, errno));
  // release gives up ownership first, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return cleanup(PathError("close", tmp, errno));
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(PathError("rename", path, errno));
  } else {
    // An existing target gives EEXIST, which callers can test as ErrExist. After success the file
    // has two names, so the temporary one is removed.
    if (::link(tmp.c_str(), path.c_str()) != 0) return cleanup(PathError("link", path, errno));
    ::unlink(tmp.c_str());
  }
  // Sync the directory so the rename itself survives a crash.
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  return WriteWhole(path, data, opts, true);
}

Result<void> WriteNewFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  return WriteWhole(path, data, opts, false);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  const std::filesystem::path p(path);
  // Parents are created first, with the same mode. The recursion ends at an existing directory, at
  // "/" (its own parent) or at a relative name without a parent; directories already there keep
  // their mode.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto r = MkdirAll(p.parent_path().string(), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    // Lost a race with another creator, or the path ends in "/": fine if a directory is there now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  // mkdir applies the umask; the caller asked for this exact mode.
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

Result<bool> WriteFileIfChanged(const std::string& path, std::string_view data, const WriteOptions& opts) {
  // A failed read, such as for a missing file, counts as changed. With equal contents opts is not
  // applied, so mode and owner stay as they are.
  if (auto cur = ReadFile(path); cur && *cur == data) return false;
  if (auto w = WriteFileAtomic(path, data, opts); !w) return w.error();
  return true;
}

}  // namespace vestrion::base

namespace vestrion::base {

std::string BesideSelf(std::string_view name) {
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string dir = n > 0 ? std::string(self.data(), static_cast<size_t>(n)) : std::string();
  const size_t slash = dir.rfind('/');
  // "/opt/app/bin/tool" gives "/opt/app/bin". If readlink fails, dir is empty and the result is
  // relative to the working directory.
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  return dir + "/" + std::string(name);
}

}  // namespace vestrion::base
