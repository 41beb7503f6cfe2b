#include "agent/host/conffile/signal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/host/conffile/batch.h"
#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::conffile {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(10);

bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// StatFields gives the fields of /proc/<pid>/stat after the command's closing parenthesis (the
// command may hold blanks and parentheses): the state first, then the parent pid. Empty when the
// process is gone.
std::vector<std::string> StatFields(const std::string& pid) {
  auto stat = base::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return {};
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(std::string_view(*stat).substr(close + 1))) out.emplace_back(f);
  return out;
}

pid_t ParentOf(const std::string& pid) {
  const std::vector<std::string> fields = StatFields(pid);
  if (fields.size() < 2) return 0;
  return base::ParseInt<pid_t>(fields[1]).value_or(0);
}

// Ended tells whether a process is gone or a zombie. Its command line cannot tell: it reads empty
// for a moment while the process runs execve.
bool Ended(pid_t pid) {
  const std::vector<std::string> fields = StatFields(std::to_string(pid));
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// Children gives the pids of pid's children: the kernel's list of the main thread's children
// when it keeps one, else a walk over /proc.
std::set<pid_t> Children(pid_t pid) {
  std::set<pid_t> out;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (list) {
    for (pid_t child = 0; list >> child;) out.insert(child);
    return out;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    auto child = base::ParseInt<pid_t>(name);
    if (child && ParentOf(name) == pid) out.insert(*child);
  }
  return out;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return path.empty() || ::stat(path.c_str(), &st) != 0 ? 0 : st.st_size;
}

// Refusal gives the first line with the mark that the log gained after offset, or empty.
std::string Refusal(const std::string& log, off_t offset, std::string_view mark) {
  if (log.empty() || SizeOf(log) <= offset) return {};
  std::ifstream in(log);
  in.seekg(offset);
  for (std::string line; std::getline(in, line);) {
    if (line.find(mark) != std::string::npos) return line;
  }
  return {};
}

// LetGo tells whether an old child takes no new connection: it has ended, or its command line
// shows the mark.
bool LetGo(pid_t child, std::string_view mark) {
  if (Ended(child)) return true;
  auto cmdline = base::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
  return cmdline && cmdline->find(mark) != std::string::npos;
}

// AwaitOldChildren waits until every child in before has let go, or until the deadline: by
// then the new children serve, and an old one still busy finishes what it holds.
void AwaitOldChildren(const std::set<pid_t>& before, std::string_view mark, Clock::time_point until) {
  for (pid_t child : before) {
    while (!LetGo(child, mark) && Clock::now() < until) std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

base::Result<pid_t> ReadPid(const std::string& pid_file) {
  auto text = base::ReadFile(pid_file);
  if (!text) return base::Errorf("read pid: %w", text.error());
  auto pid = base::ParseInt<pid_t>(base::Trim(*text));
  if (!pid || *pid <= 1) return base::Errorf("pid file %s names no process", pid_file);
  if (!Alive(*pid)) return base::Errorf("process %d of %s is not running", *pid, pid_file);
  return *pid;
}

base::Result<void> SignalReload(const SignalReloadOptions& options) {
  auto pid = ReadPid(options.PidFile);
  if (!pid) return base::Errorf("%s: reload: %w", options.Service, pid.error());
  const std::set<pid_t> before = Children(*pid);
  const off_t log_size = SizeOf(options.ErrorLog);
  if (::kill(*pid, options.Signal) != 0)
    return base::Errorf("%s: reload: signal %d: %w", options.Service, *pid, base::SysError(errno));
  const auto until = Clock::now() + options.Wait;
  while (true) {
    for (pid_t child : Children(*pid)) {
      if (before.contains(child)) continue;
      if (!options.OldChildLetGo.empty()) AwaitOldChildren(before, options.OldChildLetGo, until);
      return {};
    }
    if (!Alive(*pid)) return base::Errorf("%s: reload: process %d ended", options.Service, *pid);
    if (std::string why = Refusal(options.ErrorLog, log_size, options.RefusalMark); !why.empty())
      return base::Errorf("%s: reload: %w (%s)", options.Service, ErrReloadRefused, why);
    if (Clock::now() >= until) {
      return base::Errorf("%s: reload: %w (no new worker after %d ms)", options.Service, ErrReloadRefused,
                          options.Wait.count());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace vestrion::agent::conffile
