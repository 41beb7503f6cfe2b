#include "agent/groups/web/docroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "pkg/base/format.h"

namespace vestrion::agent::web {
namespace {

// OpenBeneath opens one name of dir as a directory; the kernel refuses links, magic links
// and anything that would resolve outside dir.
int OpenBeneath(int dir, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
}

base::Error Refused(int dir, const std::string& name, const std::string& path, const std::string& at,
                    int err) {
  // O_DIRECTORY makes a link in the path read as "not a directory"; say what it is.
  struct stat st {};
  if (err == ELOOP || (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode))) {
    return base::Errorf("document root %s: %s is a symbolic link", path, at);
  }
  if (err == EXDEV) return base::Errorf("document root %s leaves the account's home", path);
  return base::PathError("open", at, err);
}

}  // namespace

// Resolve walks path beneath the account's home one name at a time as the account, creating
// what is missing when create is set.
base::Result<base::UniqueFd> Resolve(const fsops::Homes& homes, uint32_t uid, const std::string& path,
                                     bool create) {
  const std::string home = homes.HomeOf(uid);
  if (path != home && !path.starts_with(home + "/"))
    return base::Errorf("document root %q is not inside %s", path, home);

  // The whole walk runs as the account (ids and groups): the kernel checks every step with
  // the account's rights alone, never with those of root's groups, and what it makes is the
  // account's.
  return homes.WithUser(uid, [&](int home_fd) -> base::Result<base::UniqueFd> {
    base::UniqueFd dir(OpenBeneath(home_fd, "."));
    if (!dir) return base::PathError("open", home, errno);

    std::string at = home;
    std::string_view rest = std::string_view(path).substr(home.size());
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      at += "/" + name;

      base::UniqueFd next(OpenBeneath(dir.get(), name));
      if (!next && errno == ENOENT && create) {
        if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
          return base::PathError("mkdir", at, errno);
        next = base::UniqueFd(OpenBeneath(dir.get(), name));
      }
      if (!next) return Refused(dir.get(), name, path, at, errno);
      dir = std::move(next);
    }
    return dir;
  });
}

base::Result<base::UniqueFd> MakeDocRoot(const fsops::Homes& homes, uint32_t uid, const std::string& path) {
  return Resolve(homes, uid, path, true);
}

base::Result<base::UniqueFd> OpenDocRoot(const fsops::Homes& homes, uint32_t uid, const std::string& path) {
  return Resolve(homes, uid, path, false);
}

base::Result<void> ReplaceFileAt(const fsops::Homes& homes, int dir_fd, uint32_t uid, const std::string& name,
                                 std::string_view content, mode_t mode) {
  // As the account: the kernel checks the account's rights, and the new file is its own.
  return homes.WithUser(uid, [&](int /*home*/) -> base::Result<void> {
    const std::string temp =
        "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    base::UniqueFd fd(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return base::Errorf("create %s: %w", temp, base::SysError(errno));
    auto fail = [&](base::Error err) -> base::Result<void> {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return err;
    };
    if (auto w = base::WriteAll(fd.get(), content); !w)
      return fail(base::Errorf("write %s: %w", temp, w.error()));
    if (::fchmod(fd.get(), mode) != 0) return fail(base::Errorf("chmod %s: %w", temp, base::SysError(errno)));
    if (::fchown(fd.get(), uid, uid) != 0)
      return fail(base::Errorf("chown %s: %w", temp, base::SysError(errno)));
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
      return fail(base::Errorf("rename %s: %w", name, base::SysError(errno)));
    return {};
  });
}

base::Result<void> WriteIndex(const fsops::Homes& homes, int docroot_fd, uint32_t uid,
                              const std::string& content) {
  // As the account: a name the tenant slips in cannot make root write through it.
  return homes.WithUser(uid, [&](int /*home*/) -> base::Result<void> {
    base::UniqueFd fd(
        ::openat(docroot_fd, "index.html", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return base::Errorf("write: %w", base::SysError(errno));
    if (auto w = base::WriteAll(fd.get(), content); !w) return base::Errorf("write: %w", w.error());
    if (::fchown(fd.get(), uid, uid) != 0) return base::Errorf("chown: %w", base::SysError(errno));
    return {};
  });
}

}  // namespace vestrion::agent::web
