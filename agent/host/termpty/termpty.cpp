#include "agent/host/termpty/termpty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/format.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): the agent's environment for the child

namespace vestrion::agent::termpty {
namespace {

// Environment is the agent's environment with cmd.env added or replacing entries.
std::vector<std::string> Environment(const base::Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.ClearEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& entry : cmd.Env) {
    const std::string key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(key); });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawn {
  posix_spawn_file_actions_t Actions{};
  posix_spawnattr_t Attr{};
  Spawn() {
    ::posix_spawn_file_actions_init(&Actions);
    ::posix_spawnattr_init(&Attr);
  }
  ~Spawn() {
    ::posix_spawn_file_actions_destroy(&Actions);
    ::posix_spawnattr_destroy(&Attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
};

// SpawnWith starts cmd as the leader of a new session, its standard streams set up by the
// actions already in s.
base::Result<pid_t> SpawnWith(Spawn& s, const base::Command& cmd) {
  if (cmd.Argv.empty()) return base::New("empty command");
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  // Signals the agent ignores (SIGPIPE) or blocks are not the shell's business.
  ::posix_spawnattr_setsigmask(&s.Attr, &none);
  ::posix_spawnattr_setsigdefault(&s.Attr, &all);
  ::posix_spawnattr_setflags(&s.Attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!cmd.Dir.empty()) ::posix_spawn_file_actions_addchdir_np(&s.Actions, cmd.Dir.c_str());

  std::vector<std::string> argv_s = cmd.Argv;
  std::vector<std::string> env_s = Environment(cmd);
  const std::vector<char*> argv = CStrings(argv_s);
  const std::vector<char*> envp = CStrings(env_s);
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, argv[0], &s.Actions, &s.Attr, argv.data(), envp.data()); rc != 0) {
    return base::PathError("exec", cmd.Argv[0], rc);
  }
  return pid;
}

// SpawnOnTerminal starts cmd as the leader of a new session whose first opened terminal,
// the slave at slave_path, becomes its controlling terminal and standard streams.
base::Result<pid_t> SpawnOnTerminal(const base::Command& cmd, const std::string& slave_path) {
  Spawn s;
  // Opened after setsid and without O_NOCTTY: the terminal becomes the controlling one.
  ::posix_spawn_file_actions_addopen(&s.Actions, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&s.Actions, STDIN_FILENO, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&s.Actions, STDIN_FILENO, STDERR_FILENO);
  return SpawnWith(s, cmd);
}

// SpawnOnPipes starts cmd as the leader of a new session reading input and writing its
// standard output and error to output.
base::Result<pid_t> SpawnOnPipes(const base::Command& cmd, int input, int output) {
  Spawn s;
  ::posix_spawn_file_actions_adddup2(&s.Actions, input, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&s.Actions, output, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&s.Actions, output, STDERR_FILENO);
  return SpawnWith(s, cmd);
}

base::Result<void> SetNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return base::SysError(errno);
  return {};
}

base::Result<void> SetSize(int fd, uint32_t cols, uint32_t rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(std::min<uint32_t>(cols, USHRT_MAX));
  ws.ws_row = static_cast<unsigned short>(std::min<uint32_t>(rows, USHRT_MAX));
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::SysError(errno);
  return {};
}

}  // namespace

Session::Session(base::UniqueFd master, base::UniqueFd input, base::UniqueFd wake, pid_t pid, Options opts)
    : piped_(static_cast<bool>(input)),
      master_(std::move(master)),
      input_(std::move(input)),
      wake_(std::move(wake)),
      pid_(pid),
      opts_(opts) {}

Session::~Session() {
  Close();
}

base::Result<std::unique_ptr<Session>> Session::Start(const base::Command& cmd, uint32_t cols, uint32_t rows,
                                                      Options opts) {
  // Close-on-exec, so that no other child the agent starts keeps the terminal open.
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::SysError(errno);
  std::array<char, 128> name{};
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name.data(), name.size()) != 0) {
    return base::SysError(errno);
  }
  // The size is in place before the child runs.
  if (auto r = SetSize(master.get(), cols, rows); !r) return r.error();
  if (auto r = SetNonBlocking(master.get()); !r) return r.error();
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::SysError(errno);
  auto pid = SpawnOnTerminal(cmd, name.data());
  if (!pid) return pid.error();
  return std::unique_ptr<Session>(
      new Session(std::move(master), base::UniqueFd(), std::move(wake), *pid, opts));
}

base::Result<std::unique_ptr<Session>> Session::StartPiped(const base::Command& cmd, Options opts) {
  // Close-on-exec, so that only this child holds the other ends.
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  if (::pipe2(in.data(), O_CLOEXEC) != 0) return base::SysError(errno);
  base::UniqueFd in_read(in[0]);
  base::UniqueFd in_write(in[1]);
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return base::SysError(errno);
  base::UniqueFd out_read(out[0]);
  const base::UniqueFd out_write(out[1]);
  if (auto r = SetNonBlocking(out_read.get()); !r) return r.error();
  if (auto r = SetNonBlocking(in_write.get()); !r) return r.error();
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::SysError(errno);
  auto pid = SpawnOnPipes(cmd, in_read.get(), out_write.get());
  if (!pid) return pid.error();
  return std::unique_ptr<Session>(
      new Session(std::move(out_read), std::move(in_write), std::move(wake), *pid, opts));
}

bool Session::WaitReady(int fd, short events) const {
  std::array<pollfd, 2> fds = {pollfd{.fd = fd, .events = events, .revents = 0},
                               pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
  while (::poll(fds.data(), fds.size(), -1) < 0) {
    if (errno != EINTR) return true;  // the next read or write reports the failure
  }
  return (fds[1].revents & POLLIN) == 0;
}

base::Result<size_t> Session::Read(std::span<char> buf) {
  const std::shared_lock lock(master_mu_);
  for (;;) {
    if (!master_ || !WaitReady(master_.get(), POLLIN)) return ErrClosed;
    const ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::ErrEOF;
    if (errno != EAGAIN && errno != EINTR) return base::SysError(errno);
  }
}

base::Result<void> Session::Write(std::string_view data) {
  return piped_ ? WritePipe(data) : WriteTerminal(data);
}

base::Result<void> Session::WriteTerminal(std::string_view data) {
  const std::shared_lock lock(master_mu_);
  while (!data.empty()) {
    if (!master_ || !WaitReady(master_.get(), POLLOUT)) return ErrClosed;
    const ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::SysError(errno);
  }
  return {};
}

base::Result<void> Session::WritePipe(std::string_view data) {
  const std::lock_guard lock(input_mu_);
  while (!data.empty()) {
    // Input after EndInput, or after the child stopped reading, has nowhere to go.
    if (!input_) return {};
    if (!WaitReady(input_.get(), POLLOUT)) return ErrClosed;
    const ssize_t n = ::write(input_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      // A command may close its input early and go on working: that ends nothing.
      input_.reset();
      return {};
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::SysError(errno);
  }
  return {};
}

base::Result<void> Session::EndInput() {
  if (piped_) {
    const std::lock_guard lock(input_mu_);
    input_.reset();
    return {};
  }
  char eof = '\x04';  // ^D, unless the terminal says otherwise
  {
    const std::shared_lock lock(master_mu_);
    if (!master_) return ErrClosed;
    termios t{};
    if (::tcgetattr(master_.get(), &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE)
      eof = static_cast<char>(t.c_cc[VEOF]);
  }
  return WriteTerminal(std::string_view(&eof, 1));
}

base::Result<void> Session::Resize(uint32_t cols, uint32_t rows) {
  if (piped_) return base::New("termpty: no terminal to resize");
  const std::shared_lock lock(master_mu_);
  if (!master_) return ErrClosed;
  return SetSize(master_.get(), cols, rows);
}

void Session::Interrupt() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

int Session::Close() {
  Interrupt();
  {
    // Closing the master hangs up the terminal: the child's session gets SIGHUP.
    const std::unique_lock lock(master_mu_);
    master_.reset();
  }
  if (piped_) {
    {
      const std::lock_guard lock(input_mu_);
      input_.reset();
    }
    // Pipes hang nothing up: the child's process group gets the hang-up a terminal would
    // have sent. Until it is reaped, the child's pid cannot name another process group.
    const std::lock_guard lock(reap_mu_);
    if (!reaped_) ::kill(-pid_, SIGHUP);
  }
  return Reap();
}

int Session::Reap() {
  const std::lock_guard lock(reap_mu_);
  if (reaped_) return status_;
  const auto grace = opts_.KillGrace.count() > 0 ? opts_.KillGrace : kDefaultKillGrace;
  // Through syscall: this glibc's header declares the wrapper without C linkage.
  const base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
  int ready = 0;
  if (pidfd) {
    while ((ready = ::poll(&p, 1, static_cast<int>(grace.count()))) < 0 && errno == EINTR) {
    }
  }
  if (pidfd && ready == 0) {
    // A child that ignores the hang-up would hold the connection for good.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  int wstatus = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = (got == pid_ && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
  return status_;
}

base::Result<std::unique_ptr<Session>> NewSession(uint32_t uid, uint32_t cols, uint32_t rows,
                                                  const CommandFor& command_for, Options opts) {
  if (uid == 0) return base::New("termpty: uid 0 not allowed");
  auto cmd = command_for(uid);
  if (!cmd) return cmd.error();
  auto session = Session::Start(*cmd, cols, rows, opts);
  if (!session) return base::Errorf("termpty: start: %w", session.error());
  return session;
}

base::Result<std::unique_ptr<Session>> NewJob(uint32_t uid, std::string_view script, const JobFor& job_for,
                                              Options opts) {
  if (uid == 0) return base::New("termpty: uid 0 not allowed");
  auto cmd = job_for(uid, script);
  if (!cmd) return cmd.error();
  auto session = Session::StartPiped(*cmd, opts);
  if (!session) return base::Errorf("termpty: start: %w", session.error());
  return session;
}

}  // namespace vestrion::agent::termpty
