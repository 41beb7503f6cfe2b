// vestrion-fpm-place.so: loaded with LD_PRELOAD into a PHP-FPM master that holds the pools of
// many accounts. A worker is forked by the root master and calls setuid(<account>) before it
// reads a request; here that call first asks the agent (over the unix socket named by
// VESTRION_FPM_PLACE) to move the worker into the account's cgroup, so that the account's
// limits hold for the worker and all it starts. A worker the agent did not place exits (70)
// instead of serving.
//
// It runs in a freshly forked child of a daemon: plain system calls, buffers on the stack, no
// allocation, no exceptions, nothing with a destructor, and no library beyond libc.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPlaceFailed = 70;  // EX_SOFTWARE
constexpr long kDefaultWaitMs = 30000;
constexpr long kRetryStepMs = 100;

// Set once at load, read-only afterwards.
char socket_path[sizeof(sockaddr_un{}.sun_path)];
bool path_too_long = false;
long wait_ms = kDefaultWaitMs;
using SetuidFn = int (*)(uid_t);
SetuidFn real_setuid = nullptr;

// Text is a fixed-size line being put together on the stack.
struct Text {
  char buf[512];
  size_t len = 0;

  void Add(const char* s) {
    while (*s != '\0' && len < sizeof buf) buf[len++] = *s++;
  }
  void AddBytes(const char* s, size_t n) {
    for (size_t i = 0; i < n && len < sizeof buf; ++i) buf[len++] = s[i];
  }
  void AddNumber(unsigned long n) {
    char digits[24];
    size_t i = 0;
    do {
      digits[i++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (i > 0 && len < sizeof buf) buf[len++] = digits[--i];
  }
  void AddErrno(int code) {
    const char* desc = strerrordesc_np(code);
    if (desc != nullptr) {
      Add(desc);
      return;
    }
    Add("errno ");
    AddNumber(static_cast<unsigned long>(code));
  }
};

long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  timespec ts{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void Refuse(uid_t uid, const Text& why) {
  Text line;
  line.Add("vestrion-fpm-place: worker for uid ");
  line.AddNumber(uid);
  line.Add(" not placed: ");
  line.AddBytes(why.buf, why.len);
  line.Add("\n");
  (void)!write(STDERR_FILENO, line.buf, line.len);
  _exit(kPlaceFailed);
}

// Connect dials the agent, trying again while it is not there (it may be restarting) until
// deadline; -1 with why set when it gives up.
int Connect(long deadline, Text& why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path, sizeof addr.sun_path);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why.Add("socket: ");
      why.AddErrno(errno);
      return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    close(fd);
    const bool absent = err == ECONNREFUSED || err == ENOENT || err == EAGAIN || err == EINTR;
    const long left = deadline - NowMs();
    if (!absent || left <= 0) {
      why.Add("connect ");
      why.Add(socket_path);
      why.Add(": ");
      why.AddErrno(err);
      return -1;
    }
    SleepMs(left < kRetryStepMs ? left : kRetryStepMs);
  }
}

bool SendAll(int fd, const char* data, size_t len, Text& why) {
  while (len > 0) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why.Add("send: ");
      why.AddErrno(errno);
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// ReadLine reads the agent's one-line answer, without its line feed, until deadline.
bool ReadLine(int fd, long deadline, char* line, size_t cap, size_t& len, Text& why) {
  len = 0;
  for (;;) {
    const long left = deadline - NowMs();
    if (left <= 0) {
      why.Add("no answer from the agent in time");
      return false;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      why.Add("poll: ");
      why.AddErrno(errno);
      return false;
    }
    if (ready == 0) continue;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why.Add("read: ");
      why.AddErrno(errno);
      return false;
    }
    if (n == 0) {
      why.Add("the agent closed the connection");
      return false;
    }
    if (c == '\n') return true;
    if (len == cap) {
      why.Add("answer too long");
      return false;
    }
    line[len++] = c;
  }
}

// Place asks the agent to move this process into uid's cgroup; it returns only once placed.
void Place(uid_t uid) {
  Text why;
  if (path_too_long) {
    why.Add("socket path too long");
    Refuse(uid, why);
  }
  const int fd = Connect(NowMs() + wait_ms, why);
  if (fd < 0) Refuse(uid, why);
  Text request;
  request.Add("place ");
  request.AddNumber(uid);
  request.Add("\n");
  char answer[128];
  size_t len = 0;
  const bool answered = SendAll(fd, request.buf, request.len, why) &&
                        ReadLine(fd, NowMs() + wait_ms, answer, sizeof answer, len, why);
  close(fd);
  if (!answered) Refuse(uid, why);
  if (len != 2 || std::memcmp(answer, "ok", 2) != 0) {
    why.Add("agent: ");
    why.AddBytes(answer, len);
    Refuse(uid, why);
  }
}

// ParseMs reads a decimal count of milliseconds; fallback when s is not one.
long ParseMs(const char* s, long fallback) {
  if (s == nullptr || *s == '\0') return fallback;
  long v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || v > 86400000) return fallback;
    v = v * 10 + (*s - '0');
  }
  return v;
}

__attribute__((constructor)) void Load() {
  real_setuid = reinterpret_cast<SetuidFn>(dlsym(RTLD_NEXT, "setuid"));
  // NOLINTBEGIN(concurrency-mt-unsafe): the loader runs this before the program's threads
  wait_ms = ParseMs(std::getenv("VESTRION_FPM_PLACE_WAIT_MS"), kDefaultWaitMs);
  const char* path = std::getenv("VESTRION_FPM_PLACE");
  // NOLINTEND(concurrency-mt-unsafe)
  if (path == nullptr || *path == '\0') return;
  const size_t n = std::strlen(path);
  if (n >= sizeof socket_path) {
    // Refused at the first placement rather than passed through: the master is meant to
    // place its workers.
    path_too_long = true;
    socket_path[0] = '-';
    return;
  }
  std::memcpy(socket_path, path, n + 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int setuid(uid_t uid) {
  if (real_setuid == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // Only the root master's worker on its way to an account is placed; a tenant's own
  // posix_setuid runs unprivileged and passes through.
  if (geteuid() != 0 || uid == 0 || socket_path[0] == '\0') return real_setuid(uid);
  const pid_t master = getppid();
  Place(uid);
  // What the account's PHP starts must not load this again.
  // NOLINTBEGIN(concurrency-mt-unsafe): a worker is single-threaded when it drops root
  unsetenv("LD_PRELOAD");
  unsetenv("VESTRION_FPM_PLACE");
  unsetenv("VESTRION_FPM_PLACE_WAIT_MS");
  // NOLINTEND(concurrency-mt-unsafe)
  const int rc = real_setuid(uid);
  if (rc != 0) return rc;
  // The master ends idle workers: one whose master died would serve on, in no one's charge, out
  // of the master's unit. It ends with the master instead; set after the change of user, which
  // clears it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != master) _exit(kPlaceFailed);
  return 0;
}
