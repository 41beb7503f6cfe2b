#include "agent/groups/accounts/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/types/types.h"

namespace vestrion::agent::accounts {
namespace {

// The child's steps, reported with their errno when one fails.
enum Step : int { kSetGroups = 1, kSetGID, kSetUID, kKill };

constexpr std::array<const char*, 5> kStepNames = {"", "setgroups", "setresgid", "setresuid", "kill"};

// KillAsUID runs in the forked child of a threaded process: raw system calls only, no
// allocation, no lock. It becomes uid (no groups) and sends SIGKILL to all it may signal.
[[noreturn]] void KillAsUID(uint32_t uid, int report_fd) {
  const auto fail = [report_fd](int step) {
    const std::array<int, 2> report = {step, errno};
    [[maybe_unused]] const ssize_t n = ::write(report_fd, report.data(), sizeof report);
    ::_exit(1);
  };
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(kSetGroups);
  if (::syscall(SYS_setresgid, uid, uid, uid) != 0) fail(kSetGID);
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) fail(kSetUID);
  // ESRCH: nothing runs as uid but this child, which kill(-1) spares.
  if (::syscall(SYS_kill, -1, SIGKILL) != 0 && errno != ESRCH) fail(kKill);
  ::_exit(0);
}

}  // namespace

base::Result<void> EndProcessesOf(uint32_t uid) {
  if (uid < types::kFirstHostingUID) {
    return base::Errorf("end processes: refusing uid %d (hosting accounts start at %d)", uid,
                        types::kFirstHostingUID);
  }
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0)
    return base::Errorf("end processes: pipe: %w", base::SysError(errno));
  base::UniqueFd report_read(fds[0]);
  base::UniqueFd report_write(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("end processes: fork: %w", base::SysError(errno));
  if (pid == 0) KillAsUID(uid, report_write.get());
  report_write.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("end processes: wait: %w", base::SysError(errno));
  }
  std::array<int, 2> report{0, 0};
  if (::read(report_read.get(), report.data(), sizeof report) == static_cast<ssize_t>(sizeof report) &&
      report[0] > 0 && report[0] < static_cast<int>(kStepNames.size())) {
    return base::Errorf("end processes of uid %d: %s: %w", uid, kStepNames[report[0]],
                        base::SysError(report[1]));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Errorf("end processes of uid %d: the signalling child failed (status %d)", uid, status);
  }
  return {};
}

}  // namespace vestrion::agent::accounts
