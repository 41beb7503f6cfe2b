#include "agent/host/conffile/signal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/base/result.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::conffile {
namespace {

// Master stands for a service's main process: on SIGHUP it starts a new child and then lets
// the old one go as the script says. The old child's pid goes to "old", the master's to "pid".
class Master {
 public:
  Master(const std::string& dir, const std::string& old_child, const std::string& on_reload)
      : pid_file_(dir + "/pid"), old_file_(dir + "/old") {
    const std::string script = old_child + " & old=$!; echo $old > " + old_file_ + "; trap 'sleep 1000 & " +
                               on_reload + "' HUP; echo $$ > " + pid_file_ + "; while :; do wait; done";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  ~Master() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Ready waits until the master has written both pids and the old child runs its own command
  // (until then it shows the master's script), and gives the old child's pid.
  pid_t Ready() const {
    for (int i = 0; i < 500; ++i) {
      auto old = base::ReadFile(old_file_);
      if (old && std::filesystem::exists(pid_file_) && !base::Trim(*old).empty()) {
        const std::string pid(base::Trim(*old));
        auto cmdline = base::ReadFile("/proc/" + pid + "/cmdline");
        if (cmdline && !cmdline->empty() && cmdline->find("trap") == std::string::npos)
          return base::ParseInt<pid_t>(pid).value_or(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  const std::string& PidFile() const { return pid_file_; }

 private:
  std::string pid_file_;
  std::string old_file_;
  pid_t pid_ = -1;
};

// Running tells a live process from one that has ended, reaped or not: the state in its stat
// file, after the command's closing parenthesis, is Z for a zombie.
bool Running(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && stat->find_first_of("ZX", close) != close + 2;
}

// A reload is in force once no child from before takes new connections: one that lets go only
// after the new child started is waited for, and one that shows it has let go is not.
TEST(SignalReloadTest, WaitsForTheOldChildrenToLetGo) {
  struct Case {
    std::string Name;
    std::string OldChild;
    std::string OnReload;
    bool OldRunsOn;
  };
  const std::vector<Case> cases = {
      {"leaves after the new child starts", "sleep 1000", "sleep 0.3; kill $old; wait $old", false},
      {"shows it let go and stays", "sh -c 'sleep 1000; :' 'is shutting down'", ":", true},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    Master master(dir.path(), c.OldChild, c.OnReload);
    const pid_t old = master.Ready();
    ASSERT_GT(old, 0) << c.Name;
    auto r = SignalReload({.Service = "svc",
                           .PidFile = master.PidFile(),
                           .Signal = SIGHUP,
                           .Wait = std::chrono::seconds(20),
                           .OldChildLetGo = "is shutting down"});
    ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
    EXPECT_EQ(Running(old), c.OldRunsOn) << c.Name;
  }
}

}  // namespace
}  // namespace vestrion::agent::conffile
