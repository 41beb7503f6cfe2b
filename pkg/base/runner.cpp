#include "pkg/base/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vestrion::base {
namespace {

// WriteInput writes to the child's input pipe. A child may exit without reading its input;
// that must fail this write, not end the calling process with SIGPIPE, so the signal is held
// back for the write and the one it raised is taken off this thread.
ssize_t WriteInput(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t k = ::write(fd, data.data(), data.size());
  const int write_errno = errno;
  if (k < 0 && write_errno == EPIPE) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_errno;
  return k;
}

std::vector<std::string> BuildEnv(const Command& cmd, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  if (!cmd.ClearEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto put = [&](const std::string& kv) {
    const auto eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    std::erase_if(env,
                  [&](const std::string& cur) { return cur.compare(0, key.size() + 1, key + "=") == 0; });
    env.push_back(kv);
  };
  for (const auto& kv : extra) put(kv);
  for (const auto& kv : cmd.Env) put(kv);
  return env;
}

std::vector<char*> CArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// ResetSignalsForExec gives a forked child the default disposition of every catchable
// signal and an empty mask. The panel and the agent block their signals in every thread
// for a signal-handling thread, and a mask (like an ignored signal) survives exec: a
// program started from such a thread would never see SIGTERM. Async-signal-safe.
void ResetSignalsForExec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Signals reserved by the C library refuse a change; they stay as they are.
    (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// DotName reports whether name is "." or "..", which the walk below never takes.
bool DotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// FollowNoLinksIn gives the calling (forked) process a mount namespace of its own in which
// the tree that other users may change on path follows no link (Command::NoLinksFollowedIn):
// the path is walked from "/" one name at a time without following links, and the first
// directory that is not root's alone (or the end of the path) is bound over itself, with what
// is mounted below it, with the mount flag nosymfollow. Its name lies in a directory that only
// root changes, so it stays where the program looks. Async-signal-safe; an errno or 0.
int FollowNoLinksIn(const char* path) {
  if (path[0] != '/') return EINVAL;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return errno;
  for (const char* p = path;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    char name[NAME_MAX + 1];
    size_t n = 0;
    for (; p[n] != '\0' && p[n] != '/'; ++n) {
      if (n == NAME_MAX) return ENAMETOOLONG;
      name[n] = p[n];
    }
    name[n] = '\0';
    p += n;
    if (DotName(name)) return EINVAL;
    UniqueFd next(::openat(at.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Missing in a directory of root's: no one else can put anything there.
    if (!next) return errno == ENOENT ? 0 : errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    at = std::move(next);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) break;
  }
  const UniqueFd tree(
      ::open_tree(at.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
  if (!tree) return errno;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSYMFOLLOW;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) return errno;
  if (::move_mount(tree.get(), "", at.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return errno;
  return 0;
}

struct Pipe {
  UniqueFd ReadEnd, WriteEnd;
  Error Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return SysError(errno);
    ReadEnd.reset(fds[0]);
    WriteEnd.reset(fds[1]);
    return {};
  }
};

void Append(std::string& dst, std::string_view data, size_t max) {
  if (max == 0) {
    dst.append(data);
    return;
  }
  if (dst.size() >= max) return;
  dst.append(data.substr(0, max - dst.size()));
}

}  // namespace

Command ForAccount(Command cmd, uid_t uid, gid_t gid, const std::string& home, const std::string& user) {
  std::vector<std::string> env = {"PATH=" + std::string(kAccountSearchPath), "HOME=" + home, "LC_ALL=C"};
  if (!user.empty()) env.insert(env.end(), {"USER=" + user, "LOGNAME=" + user});
  env.insert(env.end(), std::make_move_iterator(cmd.Env.begin()), std::make_move_iterator(cmd.Env.end()));
  cmd.Env = std::move(env);
  cmd.ClearEnv = true;
  cmd.UID = uid;
  cmd.GID = gid;
  cmd.Groups = {gid};
  cmd.NoNewPrivs = true;
  if (cmd.Dir.empty()) cmd.Dir = home;
  return cmd;
}

Error CommandResult::ExitErr() const {
  if (Success()) return {};
  std::string text;
  if (TermSignal != 0) {
    const char* d = sigdescr_np(TermSignal);
    std::string name = d != nullptr ? d : "signal " + std::to_string(TermSignal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    text = "signal: " + name;
  } else {
    text = "exit status " + std::to_string(ExitCode);
  }
  return Error::WithCauses(std::move(text), {}, std::make_shared<ExitDetail>(ExitCode, TermSignal));
}

namespace {
bool AccountFilesLocked(const CommandResult& r) {
  if (r.Success()) return false;
  const std::string& out = r.Combined.empty() ? r.StderrData : r.Combined;
  return out.find("cannot lock") != std::string::npos || out.find("try again later") != std::string::npos;
}
}  // namespace

Result<CommandResult> RunAccountTool(Runner& runner, const Context& ctx, const Command& cmd) {
  constexpr int kAttempts = 40;
  std::chrono::milliseconds pause(25);
  for (int attempt = 1;; ++attempt) {
    auto r = runner.Run(ctx, cmd);
    if (!r || !AccountFilesLocked(*r) || attempt == kAttempts) return r;
    if (ctx.Wait(pause)) return ctx.Err();
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

Error CommandError(std::string_view what, const Error& cause, std::string_view output) {
  return Errorf("%s: %w: %s", what, cause, Trim(output));
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Errorf("exec: %q: %s", name, ErrnoText(ENOENT));
  }
  const char* path_env = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view path =
      path_env != nullptr ? path_env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/" + name;
    if (IsExecutableFile(cand)) return cand;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

Result<CommandResult> ExecRunner::Run(const Context& ctx, const Command& cmd) {
  if (cmd.Argv.empty()) return New("exec: no command");
  // A uid alone would leave the program root's group and supplementary groups.
  if (cmd.UID && !cmd.GID) return Errorf("exec: uid %d without a gid", *cmd.UID);
  if (ctx.Done()) return ctx.Err();
  auto prog = LookPath(cmd.Argv[0]);
  if (!prog) return prog.error();

  std::vector<std::string> argv = cmd.Argv;
  std::vector<std::string> env = BuildEnv(cmd, extra_env_);
  std::vector<char*> c_argv = CArray(argv);
  std::vector<char*> c_env = CArray(env);

  Pipe in, out, err, status;
  for (Pipe* p : {&in, &out, &err, &status}) {
    if (Error e = p->Open()) return Wrap(e, "exec: pipe");
  }

  const pid_t pid = ::fork();
  if (pid < 0) return Wrap(SysError(errno), "exec: fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    auto fail = [&](int code) {
      const int e = code;
      (void)!::write(status.WriteEnd.get(), &e, sizeof e);
      ::_exit(127);
    };
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // no inherited descriptor leaks into the program
    const int input = cmd.StdinFd >= 0 ? cmd.StdinFd : in.ReadEnd.get();
    if (::dup2(input, 0) < 0 || ::dup2(out.WriteEnd.get(), 1) < 0 || ::dup2(err.WriteEnd.get(), 2) < 0)
      fail(errno);
    if (!cmd.NoLinksFollowedIn.empty()) {
      if (const int walk_err = FollowNoLinksIn(cmd.NoLinksFollowedIn.c_str()); walk_err != 0) fail(walk_err);
    }
    if (cmd.GID && (::setgroups(cmd.Groups.size(), cmd.Groups.data()) != 0 || ::setgid(*cmd.GID) != 0))
      fail(errno);
    if (cmd.UID && ::setuid(*cmd.UID) != 0) fail(errno);
    if (cmd.NoNewPrivs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    if (!cmd.Dir.empty() && ::chdir(cmd.Dir.c_str()) != 0) fail(errno);
    ResetSignalsForExec();
    ::execve(prog->c_str(), c_argv.data(), c_env.data());
    fail(errno);
  }

  in.ReadEnd.reset();
  out.WriteEnd.reset();
  err.WriteEnd.reset();
  status.WriteEnd.reset();

  // A start failure arrives on the status pipe; a successful exec closes it empty.
  int child_errno = 0;
  const ssize_t got = ::read(status.ReadEnd.get(), &child_errno, sizeof child_errno);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return Errorf("fork/exec %s: %w", *prog, SysError(child_errno));
  }

  if (cmd.Started) cmd.Started(pid);
  CommandResult res;
  std::string_view pending =
      cmd.StdinData && cmd.StdinFd < 0 ? std::string_view(*cmd.StdinData) : std::string_view();
  if (pending.empty()) {
    in.WriteEnd.reset();
  } else {
    ::fcntl(in.WriteEnd.get(), F_SETFL, O_NONBLOCK);
  }
  bool killed_by_ctx = false;
  Error sink_err;
  std::array<char, 65536> buf{};
  while (out.ReadEnd || err.ReadEnd) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const int out_i = out.ReadEnd ? static_cast<int>(n) : -1;
    if (out.ReadEnd) fds[n++] = {out.ReadEnd.get(), POLLIN, 0};
    const int err_i = err.ReadEnd ? static_cast<int>(n) : -1;
    if (err.ReadEnd) fds[n++] = {err.ReadEnd.get(), POLLIN, 0};
    const int in_i = in.WriteEnd ? static_cast<int>(n) : -1;
    if (in.WriteEnd) fds[n++] = {in.WriteEnd.get(), POLLOUT, 0};
    // Wake at least every 100 ms to notice a cancelled context.
    int timeout_ms = 100;
    if (auto rem = ctx.Remaining()) {
      timeout_ms = static_cast<int>(std::min<int64_t>(
          timeout_ms, std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1));
    }
    const int r = ::poll(fds.data(), n, timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed_by_ctx = true;
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& dst, bool to_sink) {
      if (idx < 0 || fds[static_cast<size_t>(idx)].revents == 0) return;
      const ssize_t k = ::read(fd.get(), buf.data(), buf.size());
      if (k <= 0) {
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
        fd.reset();
        return;
      }
      const std::string_view chunk(buf.data(), static_cast<size_t>(k));
      if (to_sink) {
        if (auto ok = cmd.StdoutSink(chunk); !ok) sink_err = ok.error();
        return;
      }
      Append(dst, chunk, cmd.MaxOutput);
      Append(res.Combined, chunk, cmd.MaxOutput == 0 ? 0 : 2 * cmd.MaxOutput);
    };
    drain(out_i, out.ReadEnd, res.StdoutData, static_cast<bool>(cmd.StdoutSink));
    if (sink_err) {
      ::kill(pid, SIGKILL);
      break;
    }
    drain(err_i, err.ReadEnd, res.StderrData, false);
    if (in_i >= 0 && fds[static_cast<size_t>(in_i)].revents != 0) {
      const ssize_t k = WriteInput(in.WriteEnd.get(), pending);
      if (k > 0) pending.remove_prefix(static_cast<size_t>(k));
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.WriteEnd.reset();
    }
  }
  in.WriteEnd.reset();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (killed_by_ctx) return ctx.Err();
  if (sink_err) return sink_err;
  if (WIFEXITED(st)) {
    res.ExitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.ExitCode = -1;
    res.TermSignal = WTERMSIG(st);
  }
  return res;
}

}  // namespace vestrion::base
