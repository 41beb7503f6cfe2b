#include "pkg/testutil/hostsandbox/hostsandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::testutil::hostsandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 8> kCovered = {"/etc", "/home", "/opt", "/root",
                                                 "/run", "/srv",  "/usr", "/var"};
// The signals the waiting first process passes on to the program instead of ending itself.
constexpr std::array<int, 4> kPassedOn = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

base::Error Sys(std::string_view what, int err) {
  return base::Errorf("test sandbox: %s: %w", what, base::SysError(err));
}

// Below tells whether path lies in tree (or is it).
bool Below(const std::string& path, const std::string& tree) {
  return path == tree || (path.starts_with(tree) && path.size() > tree.size() && path[tree.size()] == '/');
}

base::Result<void> Mount(const std::string& source, const std::string& target, const char* type,
                         unsigned long flags, const std::string& data) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    return Sys(base::Format("mount %s on %s", source, target), errno);
  return {};
}

// Scratch is a tmpfs mounted nowhere: the overlays' writes land in it, and it goes with the
// mount namespace, however the test ends, leaving nothing on the host to clean.
class Scratch {
 public:
  static base::Result<Scratch> Make() {
    const base::UniqueFd fs(::fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!fs) return Sys("fsopen tmpfs", errno);
    if (::fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0700", 0) != 0 ||
        ::fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
      return Sys("make tmpfs", errno);
    base::UniqueFd mnt(::fsmount(fs.get(), FSMOUNT_CLOEXEC, 0));
    if (!mnt) return Sys("fsmount tmpfs", errno);
    return Scratch(std::move(mnt));
  }
  // Path names a place in it for the calling process's own mounts.
  std::string Path(const std::string& rel) const {
    return "/proc/self/fd/" + std::to_string(mnt_.get()) + "/" + rel;
  }

 private:
  explicit Scratch(base::UniqueFd mnt) : mnt_(std::move(mnt)) {}
  base::UniqueFd mnt_;
};

base::Result<void> Overlay(const std::string& tree, const Scratch& scratch) {
  const std::string upper = scratch.Path("upper" + tree);
  const std::string work = scratch.Path("work" + tree);
  for (const auto& dir : {upper, work}) {
    if (auto made = base::MkdirAll(dir, 0755); !made) return made.error();
  }
  // The upper directory takes the tree's owner and mode, which the merged root shows.
  struct stat st {};
  if (::stat(tree.c_str(), &st) != 0) return Sys("stat " + tree, errno);
  if (::chown(upper.c_str(), st.st_uid, st.st_gid) != 0 || ::chmod(upper.c_str(), st.st_mode & 07777) != 0)
    return Sys("own " + upper, errno);
  const std::string options = "lowerdir=" + tree + ",upperdir=" + upper + ",workdir=" + work;
  // With redirect_dir a directory of the host's tree can be renamed, as on the host; a kernel
  // without it still renames the sandbox's own directories.
  if (Mount("overlay", tree, "overlay", 0, options + ",redirect_dir=on")) return {};
  return Mount("overlay", tree, "overlay", 0, options);
}

// Cover lays the overlays, keeping the shared paths the host's: each is cloned aside before its
// tree is covered and moved back over its place in the overlay after.
base::Result<void> Cover(const std::vector<std::string>& shared) {
  if (auto r = Mount("none", "/", nullptr, MS_REC | MS_PRIVATE, ""); !r) return r.error();
  auto scratch = Scratch::Make();
  if (!scratch) return scratch.error();
  std::vector<std::pair<std::string, base::UniqueFd>> kept;  // host path, its clone
  for (const auto& path : shared) {
    const bool covered = std::ranges::any_of(kCovered, [&](const char* tree) { return Below(path, tree); });
    if (!covered || !fs::exists(path)) continue;
    base::UniqueFd clone(
        ::open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (!clone) return Sys("clone " + path, errno);
    kept.emplace_back(path, std::move(clone));
  }
  for (const char* tree : kCovered) {
    struct stat st {};
    if (::lstat(tree, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto r = Overlay(tree, *scratch); !r) return r.error();
  }
  for (const auto& [path, clone] : kept) {
    if (::move_mount(clone.get(), "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
      return Sys("keep " + path, errno);
  }
  return Mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

// Network brings loopback up and gives the sandbox an address of its own beside it, as a host
// has one (on loopback, for want of another device): what looks for the host's public address
// finds it. It is from the range kept for documentation, so it never names a real host.
base::Result<void> Network() {
  const base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Sys("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return Sys("flags of lo", errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) return Sys("bring lo up", errno);
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:host", IFNAMSIZ - 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, kHostAddress, &addr.sin_addr);
  std::memcpy(&alias.ifr_addr, &addr, sizeof addr);
  if (::ioctl(sock.get(), SIOCSIFADDR, &alias) != 0)
    return Sys(base::Format("address %s", kHostAddress), errno);
  return {};
}

[[noreturn]] void Fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::fflush(stderr);
  ::_exit(1);
}

// AwaitProgram is the first process of the namespace: it reaps whatever is left to it, passes
// the stop signals on to the program, and when the program ends reports its wait status and
// ends, which ends every process of the namespace.
[[noreturn]] void AwaitProgram(pid_t program, int report, const sigset_t& signals) {
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&signals, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      ::kill(program, info.si_signo);
      continue;
    }
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid != program) continue;
      (void)!::write(report, &status, sizeof status);
      ::_exit(0);
    }
  }
}

// Inside runs as the namespace's first process: it takes the namespace's /proc and loopback,
// starts the program and waits for it. Only the program returns.
void Inside(int report) {
  // The outer process's end, a time-out's kill, ends the namespace too.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (auto r = Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, ""); !r) Fail(r.error());
  if (auto r = Network(); !r) Fail(r.error());
  ::setenv(kInsideVar, "1", 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  for (int sig : kPassedOn) sigaddset(&signals, sig);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &signals, &before);
  std::fflush(nullptr);
  const pid_t program = ::fork();
  if (program < 0) Fail(Sys("fork", errno));
  if (program == 0) {
    ::close(report);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  AwaitProgram(program, report, signals);
}

// EndLike ends the outer process as the program ended: with its exit code, or of the same
// signal.
[[noreturn]] void EndLike(int status) {
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

std::vector<std::string> CoveredTrees() {
  return {kCovered.begin(), kCovered.end()};
}

bool Wanted() {
  if (::geteuid() != 0 || std::getenv(kInsideVar) != nullptr) return false;
  const char* sw = std::getenv(kSwitchVar);
  return sw == nullptr || std::string_view(sw) != "off";
}

base::Result<void> Enter(const Options& options) {
  if (!Wanted()) return {};
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return Sys("pipe", errno);
  const base::UniqueFd report_r(report[0]);
  base::UniqueFd report_w(report[1]);
  // Kept open for the tests inside (never for the programs they start).
  const int host_net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (host_net >= 0) ::setenv(kHostNetVar, std::to_string(host_net).c_str(), 1);
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) {
    return base::Errorf("%w (set %s=off to run the tests on the host itself)", Sys("unshare", errno),
                        kSwitchVar);
  }
  if (auto covered = Cover(options.Shared); !covered) return covered.error();
  std::fflush(nullptr);
  const pid_t first = ::fork();
  if (first < 0) return Sys("fork", errno);
  if (first == 0) {
    Inside(report_w.release());
    return {};
  }
  report_w.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The first process reports the program's own status; without a report it died itself.
  int program = 0;
  if (::read(report_r.get(), &program, sizeof program) == sizeof program) status = program;
  EndLike(status);
}

}  // namespace vestrion::testutil::hostsandbox
