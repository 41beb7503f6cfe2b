#include "agent/groups/backups/restic/watch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "pkg/base/strings.h"

namespace vestrion::agent::restic {

namespace {

constexpr int kMaxBackoff = 64;
constexpr base::Duration kDefaultEvery = std::chrono::seconds(1);

// InOpen reports whether a /proc/<pid>/task/<tid>/syscall line shows a thread inside open().
bool InOpen(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string number(line.substr(0, blank));
  char* end = nullptr;
  const long nr = std::strtol(number.c_str(), &end, 10);
  if (end == number.c_str() || *end != '\0') return false;
#ifdef SYS_open
  if (nr == SYS_open) return true;
#endif
  return nr == SYS_openat || nr == SYS_openat2;
}

}  // namespace

Watch::Watch(const base::Context& ctx, Options opts) : ctx_(ctx), opts_(std::move(opts)) {
  auto [run_ctx, kill_run] = base::WithCancel(base::Context::Background());
  run_ctx_ = std::move(run_ctx);
  kill_run_ = std::move(kill_run);
  on_cancel_ = ctx_.OnCancel([this] {
    const std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  thread_ = std::thread([this] { Loop(); });
}

Watch::~Watch() {
  Finished();
  thread_.join();
}

void Watch::Started(pid_t pid) {
  // Opened before the runner reaps restic, so it names restic and nothing that takes its id later.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const std::lock_guard lock(mu_);
  pid_ = pid;
  pidfd_ = std::move(pidfd);
  cv_.notify_all();
}

void Watch::Finished() {
  const std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

bool Watch::Stopped() const {
  const std::lock_guard lock(mu_);
  return stopped_;
}

int Watch::Released() const {
  const std::lock_guard lock(mu_);
  return released_;
}

void Watch::Loop() {
  std::unique_lock lock(mu_);
  while (!finished_) {
    if (ctx_.Done()) {
      Stop(lock);
      return;
    }
    if (pid_ != 0 && !opts_.Tree.empty()) {
      const pid_t pid = pid_;
      lock.unlock();
      int released = 0;
      if (StuckOnFIFO(pid) && skip_-- <= 0) {
        released = ReleaseFIFOs(ctx_, opts_.Tree, opts_.Known, opts_.Limits);
        // A FIFO no walk reaches (renamed away once restic waited on it) would have every
        // look walk the whole tree again.
        backoff_ = released > 0 ? 0 : std::min(2 * backoff_ + 1, kMaxBackoff);
        skip_ = backoff_;
      }
      lock.lock();
      released_ += released;
      if (finished_) return;
    }
    base::Duration wait = opts_.Every > base::Duration::zero() ? opts_.Every : kDefaultEvery;
    if (auto left = ctx_.Remaining()) wait = std::min<base::Duration>(wait, *left);
    cv_.wait_for(lock, wait);
  }
}

void Watch::Stop(std::unique_lock<std::mutex>& lock) {
  stopped_ = true;
  if (pidfd_) {
    // restic removes its lock on SIGINT; SIGKILL would leave it for the next run to find.
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGINT, nullptr, 0);
    cv_.wait_for(lock, opts_.Grace, [&] { return finished_; });
    if (finished_) return;
  }
  lock.unlock();
  kill_run_();
  lock.lock();
}

bool Watch::StuckOnFIFO(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const base::UniqueFd dir(::open(task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  auto threads = base::ReadDirAt(dir.get());
  if (!threads) return false;
  bool stuck = false;
  std::map<std::string, std::string> now;
  for (const auto& t : *threads) {
    const std::string at = task + "/" + t.Name;
    if (auto wchan = base::ReadFile(at + "/wchan");
        wchan && (*wchan == "wait_for_partner" || *wchan == "fifo_open"))
      stuck = true;
    auto call = base::ReadFile(at + "/syscall");
    if (!call) continue;
    // Where the kernel does not name the wait: a thread found in the same open() with the same
    // arguments at two looks waits in it.
    if (const auto last = last_syscall_.find(t.Name);
        InOpen(*call) && last != last_syscall_.end() && last->second == *call)
      stuck = true;
    now.emplace(t.Name, std::move(*call));
  }
  last_syscall_ = std::move(now);
  return stuck;
}

}  // namespace vestrion::agent::restic
