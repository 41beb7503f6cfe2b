#include "agent/groups/ssh/keys.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host/fsops/fsops.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::ssh {
namespace {

// OpenDirBeneath opens the directory name of dir; the kernel refuses links and anything that
// would resolve outside dir.
base::UniqueFd OpenDirBeneath(int dir, const char* name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return base::UniqueFd(static_cast<int>(::syscall(SYS_openat2, dir, name, &how, sizeof how)));
}

base::Result<void> ReplaceKeys(int ssh_fd, std::string_view body) {
  const std::string temp = base::Format(".authorized_keys.tmp-%d-%d", ::getpid(), ::gettid());
  base::UniqueFd fd(
      ::openat(ssh_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::SysError(errno);
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::unlinkat(ssh_fd, temp.c_str(), 0);
    return err;
  };
  if (auto w = base::WriteAll(fd.get(), body); !w) return fail(w.error());
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::SysError(errno));
  if (::fsync(fd.get()) != 0) return fail(base::SysError(errno));
  if (::renameat(ssh_fd, temp.c_str(), ssh_fd, "authorized_keys") != 0) return fail(base::SysError(errno));
  return {};
}

// WriteInHome does the work inside the home handle, as the account.
base::Result<void> WriteInHome(int home_fd, std::string_view body) {
  if (::mkdirat(home_fd, ".ssh", 0700) != 0 && errno != EEXIST)
    return base::Errorf("mkdir .ssh: %w", base::SysError(errno));
  const base::UniqueFd ssh_fd = OpenDirBeneath(home_fd, ".ssh");
  if (!ssh_fd) return base::Errorf("mkdir .ssh: %w", base::SysError(errno));
  if (::fchmod(ssh_fd.get(), 0700) != 0) return base::Errorf("chmod .ssh: %w", base::SysError(errno));

  if (body.empty()) {
    if (::unlinkat(ssh_fd.get(), "authorized_keys", 0) != 0 && errno != ENOENT)
      return base::Errorf("remove authorized_keys: %w", base::SysError(errno));
    return {};
  }
  if (auto r = ReplaceKeys(ssh_fd.get(), body); !r)
    return base::Errorf("write authorized_keys: %w", r.error());
  return {};
}

}  // namespace

base::Result<void> WriteAuthorizedKeys(const std::string& home_root, uint32_t uid, std::string_view body) {
  // The whole identity of the account (ids and groups, checked to have taken), so that no
  // group of the agent's own lends the kernel's checks a right the account does not have.
  return fsops::Homes(home_root).WithUser(uid, [&](int home_fd) { return WriteInHome(home_fd, body); });
}

}  // namespace vestrion::agent::ssh
