#include "agent/groups/web/webutil/webutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"

namespace vestrion::agent::webutil {
namespace {

// MkdirParents creates dir and its missing ancestors with 0755 as the umask allows; unlike
// base::MkdirAll it leaves the umask in force, as for any directory the agent creates.
base::Result<void> MkdirParents(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::SysError(ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MkdirParents(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::SysError(err);
  }
  return {};
}

// TempFile is the exclusive temporary beside the target; its name is removed on every way
// out (after the rename the name is gone and the removal does nothing).
class TempFile {
 public:
  static base::Result<TempFile> Create(const std::filesystem::path& target) {
    auto rnd = base::RandomBytes(8);
    if (!rnd) return rnd.error();
    std::filesystem::path p = target;
    p += ".tmp-" + base::HexEncode(*rnd);
    base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::SysError(errno);
    return TempFile(p.string(), std::move(fd));
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  base::Result<void> Close() {
    if (::close(fd_.release()) != 0) return base::SysError(errno);
    return {};
  }

 private:
  TempFile(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;  // moved-from: empty, nothing to remove
  base::UniqueFd fd_;
};

}  // namespace

base::Result<bool> WriteIfChanged(const std::string& path, std::string_view content, mode_t mode) {
  if (auto cur = base::ReadFile(path); cur && *cur == content) return false;

  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  if (auto r = MkdirParents(dir); !r) return base::Errorf("webutil: mkdir %s: %w", dir.string(), r.error());

  auto tmp = TempFile::Create(target);
  if (!tmp) return base::Errorf("webutil: temp file: %w", tmp.error());
  if (auto w = base::WriteAll(tmp->fd(), content); !w)
    return base::Errorf("webutil: write %s: %w", tmp->path(), w.error());
  if (::fchmod(tmp->fd(), mode) != 0) return base::Errorf("webutil: chmod: %w", base::SysError(errno));
  if (auto c = tmp->Close(); !c) return base::Errorf("webutil: close temp: %w", c.error());
  if (::rename(tmp->path().c_str(), path.c_str()) != 0)
    return base::Errorf("webutil: rename %s -> %s: %w", tmp->path(), path, base::SysError(errno));
  return true;
}

base::Result<void> RemoveIfExists(const std::string& path) {
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Errorf("webutil: remove %s: %w", path, base::SysError(errno));
}

bool IsFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace vestrion::agent::webutil
