#include "agent/groups/accounts/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/types.h"

namespace vestrion::agent::accounts {
namespace {

// Field gives the value of the "name:" line of a /proc status text, or empty.
std::string_view Field(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t nl = status.find('\n', at);
    const std::string_view line = status.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return base::Trim(line.substr(name.size() + 1));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}

// RunsAs tells whether the status is of a live process (not a zombie) whose real or saved uid
// is uid: the processes that uid itself could signal, setuid programs it started among them,
// but not a root process that only borrowed uid as its effective one.
bool RunsAs(std::string_view status, uint32_t uid) {
  const std::string_view state = Field(status, "State");
  if (state.empty() || state.front() == 'Z' || state.front() == 'X') return false;
  const std::vector<std::string_view> ids = base::Fields(Field(status, "Uid"));
  if (ids.size() < 3) return false;
  for (const std::string_view id : {ids[0], ids[2]}) {
    if (auto n = base::ParseInt<uint32_t>(id); n && *n == uid) return true;
  }
  return false;
}

// StatusOf reads the status of the process numbered name; empty when it has ended.
std::string StatusOf(int proc_fd, const std::string& name) {
  base::UniqueFd fd(::openat(proc_fd, (name + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return base::ReadAll(fd.get()).value_or(std::string());
}

// KillPass sends SIGKILL to every live process of uid in the process list and gives how many
// it found. A process is signalled through a pidfd taken before its status is read again, so a
// number that a new process took meanwhile is never signalled instead.
base::Result<int> KillPass(int proc_fd, uint32_t uid) {
  auto entries = base::ReadDirAt(proc_fd);
  if (!entries) return base::Errorf("read /proc: %w", entries.error());
  int found = 0;
  for (const base::DirEntry& e : *entries) {
    const auto pid = base::ParseInt<pid_t>(e.Name);
    if (!pid || *pid <= 1 || !RunsAs(StatusOf(proc_fd, e.Name), uid)) continue;
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!pidfd || !RunsAs(StatusOf(proc_fd, e.Name), uid)) continue;
    // Still alive: the status read was the pidfd's process's, not a successor's.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
      return base::Errorf("kill %d: %w", *pid, base::SysError(errno));
    ++found;
  }
  return found;
}

}  // namespace

base::Result<void> EndProcessesOf(uint32_t uid) {
  if (uid < types::kFirstHostingUID) {
    return base::Errorf("end processes: refusing uid %d (hosting accounts start at %d)", uid,
                        types::kFirstHostingUID);
  }
  base::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return base::Errorf("end processes of uid %d: %w", uid, base::PathError("open", "/proc", errno));
  const auto until = std::chrono::steady_clock::now() + kEndProcessesWithin;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto found = KillPass(proc.get(), uid);
    if (!found) return base::Errorf("end processes of uid %d: %w", uid, found.error());
    if (*found == 0) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return base::Errorf("end processes of uid %d: %d still running after %d s", uid, *found,
                          kEndProcessesWithin.count());
    }
    // The killed ones need a moment to end; so do the ones a process forked as it was killed.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace vestrion::agent::accounts
