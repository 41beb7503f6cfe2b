// A stand-in of a PHP-FPM master for the placement tests: it forks a worker that drops root
// with setuid(<uid>), as a master's worker does, and then reports where it runs on standard
// output ("cgroup=<its cgroup v2 line>", "uid=<uid>", "preload=<LD_PRELOAD or ->"). The
// master exits with the worker's status.
//
//   fakemaster root <uid>          the worker starts as root
//   fakemaster unprivileged <uid>  the master drops to uid first (setresuid, which the shim
//                                  leaves alone): the worker's setuid is a tenant's own call
//   fakemaster dies <uid>          the master prints "worker=<pid>" once its worker dropped root
//                                  and exits at once; the worker, its output closed, waits a
//                                  minute for the master's end to end it
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string CgroupLine() {
  const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t at = text.rfind("0::");
  if (at == std::string::npos) return "?";
  return text.substr(at + 3, text.find('\n', at) - at - 3);
}

int Worker(uid_t uid) {
  if (::setuid(uid) != 0) {
    const std::string msg = std::string("setuid: ") + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  const char* preload = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe): one thread
  const std::string report = "cgroup=" + CgroupLine() + "\nuid=" + std::to_string(::getuid()) +
                             "\npreload=" + (preload != nullptr ? preload : "-") + "\n";
  (void)!::write(STDOUT_FILENO, report.data(), report.size());
  return 0;
}

// Orphan drops root and reports on the pipe to the master, then waits to be ended with it.
int Orphan(uid_t uid, int report) {
  if (::setuid(uid) != 0) return 1;
  const std::string line = "worker=" + std::to_string(::getpid()) + "\n";
  (void)!::write(report, line.data(), line.size());
  ::close(report);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::sleep(60);
  return 0;
}

// Dies forks a worker that is to end with the master, and ends once it dropped root.
int Dies(uid_t uid) {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC) != 0) return 4;
  const pid_t pid = ::fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    ::close(pipe[0]);
    ::_exit(Orphan(uid, pipe[1]));
  }
  ::close(pipe[1]);
  std::string line(64, '\0');
  const ssize_t n = ::read(pipe[0], line.data(), line.size());
  line.resize(n > 0 ? static_cast<size_t>(n) : 0);
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  return line.empty() ? 5 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  if (mode == "unprivileged" && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
    return 3;
  if (mode == "dies") return Dies(uid);
  const pid_t pid = ::fork();
  if (pid < 0) return 4;
  if (pid == 0) ::_exit(Worker(uid));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 5;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
