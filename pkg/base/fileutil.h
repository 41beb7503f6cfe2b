// Files: an owning descriptor, whole-file reads, and atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::base {

// UniqueFd owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// DirEntry is one name in a directory listing; is_dir never follows a symbolic link.
struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

// ReadDirAt lists the directory open at dir_fd without "." and "..", in the file system's
// order, from its start whatever dir_fd's offset. dir_fd stays open; the error is the errno's.
Result<std::vector<DirEntry>> ReadDirAt(int dir_fd);

// ReadAll reads a descriptor to its end.
Result<std::string> ReadAll(int fd);
// BesideSelf is the path of name in the running program's own directory, where an installation
// puts a program's companions.
std::string BesideSelf(std::string_view name);

// ReadFile reads a whole file; errors are PathError ("open <path>: <errno text>").
Result<std::string> ReadFile(const std::string& path);
// WriteAll writes every byte, retrying short writes.
Result<void> WriteAll(int fd, std::string_view data);

struct WriteOptions {
  mode_t Mode = 0644;
  // Owner and group of the new file; -1 keeps the writer's.
  uid_t UID = static_cast<uid_t>(-1);
  gid_t GID = static_cast<gid_t>(-1);
};

// WriteFileAtomic writes data to a temporary file beside path, syncs it, sets mode and
// owner, and renames it over path, so readers see the old or the new file, never a mix.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// WriteNewFileAtomic writes like WriteFileAtomic but never replaces a file: when path
// exists it fails with an error that matches ErrExist and leaves the file as it was.
Result<void> WriteNewFileAtomic(const std::string& path, std::string_view data,
                                const WriteOptions& opts = {});

// MkdirAll creates path and every missing parent with mode (not reduced by the umask);
// directories that exist are left as they are. Errors are PathError ("mkdir <dir>: ...").
Result<void> MkdirAll(const std::string& path, mode_t mode);

// WriteFileIfChanged writes atomically only when the file's content differs (or it is
// missing) and reports whether it wrote.
Result<bool> WriteFileIfChanged(const std::string& path, std::string_view data,
                                const WriteOptions& opts = {});

}  // namespace vestrion::base
