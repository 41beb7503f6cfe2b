/*
 * Starts child processes, polls them and reaps them. Spawn hands back a bare pid that the caller
 * then owns: it has to be reaped once, either by Exited, directly or through AwaitReady, or by
 * StopChild. Both waiting loops use Exited to notice the child's end, sleep kPoll between rounds
 * and measure their limit on the steady clock, which changes of the wall time do not move.
 */
#include "pkg/testutil/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/timeutil.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn passes it on

namespace vestrion::testutil {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// SpawnActions are the file actions of one spawn, destroyed with it.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  if (argv.empty()) return base::New("testutil: spawn: no program");
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  // The pointers borrow argv's strings, which outlive the call, and the list must end in a null
  // pointer.
  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (const int rc = ::posix_spawnp(&pid, c_argv[0], actions.get(), nullptr, c_argv.data(), environ);
      rc != 0) {
    return base::Errorf("testutil: start %s: %w", argv[0], base::SysError(rc));
  }
  return pid;
}

base::Result<void> AwaitReady(pid_t pid, const std::function<bool()>& ready,
                              std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // ready is asked before the child and the clock are checked, so it runs at least once even with
  // a limit of zero. The limit is only looked at between calls: a ready that blocks extends the
  // wait.
  while (!ready()) {
    if (Exited(pid)) return ErrChildEnded;
    if (std::chrono::steady_clock::now() > until) {
      return base::Errorf("not ready after %s", base::FormatDuration(limit));
    }
    std::this_thread::sleep_for(kPoll);
  }
  return {};
}

bool AcceptsTcp(uint16_t port) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. That call reaps
// it, so true comes only once per child: asking again gives -1 and therefore false.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!Exited(pid)) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it collects the child so that no zombie
      // remains.
      int status = 0;
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace vestrion::testutil
