// Ending an account's processes for real: throw-away uids that no user and no process holds,
// processes left running as a tenant leaves them. Root only.
#include "agent/groups/accounts/processes.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/eventually.h"

extern char** environ;

namespace vestrion::agent::accounts {
namespace {

// Running reports whether pid is a live process (a zombie has ended).
bool Running(pid_t pid) {
  const auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

// UIDInUse reports whether a live process runs with uid as its real uid.
bool UIDInUse(uint32_t uid) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto status = base::ReadFile(it->path().string() + "/status");
    if (!status || status->find("\nState:\tZ") != std::string::npos) continue;
    const size_t at = status->find("\nUid:\t");
    if (at != std::string::npos &&
        status->compare(at + 6, std::to_string(uid).size() + 1, std::to_string(uid) + "\t") == 0)
      return true;
  }
  return false;
}

// RunsAs reports whether pid is a live process whose real uid is uid (a child switches to its uid
// some time after it was started).
bool RunsAs(pid_t pid, uint32_t uid) {
  const auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status && status->find("\nState:\tZ") == std::string::npos &&
         status->find("\nUid:\t" + std::to_string(uid) + "\t") != std::string::npos;
}

// FreeUIDs gives n uids in the hosting range that neither a user nor a process holds.
std::vector<uint32_t> FreeUIDs(size_t n) {
  std::vector<uint32_t> out;
  for (uint32_t uid = 29700 + static_cast<uint32_t>(::getpid() % 250); out.size() < n; ++uid) {
    if (::getpwuid(uid) == nullptr && !UIDInUse(uid)) out.push_back(uid);
  }
  return out;
}

std::vector<std::string> As(uint32_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Spawn starts argv as a child of the test; its pid.
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, c_argv[0], nullptr, nullptr, c_argv.data(), environ), 0);
  return pid;
}

TEST(EndProcessesTest, EveryProcessOfTheUidEndsAndNoOtherOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other uids";
  const std::vector<uint32_t> uids = FreeUIDs(2);
  const uint32_t tenant = uids[0];
  const uint32_t neighbour = uids[1];

  // A child of its own session; a daemon that left its parent and ignores every polite signal.
  const pid_t child = Spawn(As(tenant, {"sleep", "1000"}));
  base::ExecRunner runner;
  auto daemon = runner.Run(
      base::Context(),
      {.Argv =
           As(tenant, {"sh", "-c",
                       "setsid sh -c 'trap \"\" HUP TERM INT; exec sleep 1000' </dev/null >/dev/null 2>&1 & "
                       "echo $!"})});
  ASSERT_TRUE(daemon && daemon->Success()) << (daemon ? daemon->Combined : daemon.error().Message());
  const pid_t daemon_pid = std::stoi(std::string(base::Trim(daemon->StdoutData)));
  const pid_t other = Spawn(As(neighbour, {"sleep", "1000"}));
  ASSERT_TRUE(testutil::Eventually([&] { return RunsAs(child, tenant) && RunsAs(other, neighbour); }));
  ASSERT_TRUE(Running(daemon_pid));

  ASSERT_TRUE(EndProcessesOf(tenant));

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(testutil::Eventually([&] { return !Running(daemon_pid); }));
  EXPECT_TRUE(testutil::Eventually([&] { return !UIDInUse(tenant); }));
  EXPECT_TRUE(Running(other)) << "another uid's process ended too";

  // Nothing left to end is no failure.
  EXPECT_TRUE(EndProcessesOf(tenant));
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

// ProcessesOf counts the live processes whose real uid is uid.
int ProcessesOf(uint32_t uid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto status = base::ReadFile(it->path().string() + "/status");
    if (!status || status->find("\nState:\tZ") != std::string::npos) continue;
    if (status->find("\nUid:\t" + std::to_string(uid) + "\t") != std::string::npos) ++n;
  }
  return n;
}

// A tenant may signal every process that runs as it, and fork as fast as its limits let it:
// neither holds up the end of its processes, which nothing of the tenant's takes part in.
TEST(EndProcessesTest, WhatATenantDoesCannotHoldTheEndUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other uids";
  if (!base::LookPath("prlimit")) GTEST_SKIP() << "needs prlimit";
  struct Case {
    std::string Name;
    std::vector<std::vector<std::string>> Programs;  // started as the tenant, side by side
    int Running;                                     // processes of the tenant's to wait for
  };
  // "kill -1" reaches every process the sender may signal but itself: whatever the account's
  // runs, and once any process that became the account's to do the ending.
  const std::vector<std::string> stopper = {"sh", "-c", "while :; do kill -s STOP -- -1; done"};
  const std::vector<std::string> forker = {"sh", "-c", "while :; do sleep 1000 & done"};
  const std::vector<Case> cases = {
      {"stops everything it may signal, over and over", {stopper, stopper, stopper, {"sleep", "1000"}}, 4},
      {"forks as fast as it may", {forker, forker}, 32},
      {"stopped itself", {{"sh", "-c", "kill -s STOP $$; sleep 1000"}}, 1},
  };
  const std::vector<uint32_t> uids = FreeUIDs(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    const uint32_t tenant = uids[i];
    std::vector<pid_t> started;
    for (const auto& program : c.Programs) {
      // The limit keeps a fork loop to the tenant's own 64 processes, as its slice would.
      std::vector<std::string> argv = {"prlimit", "--nproc=64", "--"};
      const std::vector<std::string> as = As(tenant, program);
      argv.insert(argv.end(), as.begin(), as.end());
      started.push_back(Spawn(argv));
    }
    ASSERT_TRUE(testutil::Eventually([&] { return ProcessesOf(tenant) >= c.Running; }))
        << ProcessesOf(tenant);

    auto ended = EndProcessesOf(tenant);
    ASSERT_TRUE(ended) << ended.error().Message();
    EXPECT_EQ(ProcessesOf(tenant), 0) << "the call returns once none is left";
    for (const pid_t pid : started) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
  }
}

TEST(EndProcessesTest, SystemUidsAreRefused) {
  for (const uint32_t uid : {0U, 33U, 19999U}) {
    auto r = EndProcessesOf(uid);
    ASSERT_FALSE(r) << uid;
    EXPECT_EQ(r.error().Message(),
              "end processes: refusing uid " + std::to_string(uid) + " (hosting accounts start at 20000)");
  }
}

}  // namespace
}  // namespace vestrion::agent::accounts
