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
  ASSERT_TRUE(testutil::Eventually([&] { return UIDInUse(tenant) && UIDInUse(neighbour); }));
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
