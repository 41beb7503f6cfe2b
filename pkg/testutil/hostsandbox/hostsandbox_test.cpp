// The sandbox seen from outside: a program run through vestrion-test-sandbox (in a sandbox of
// its own, nested in this test's) changes nothing this test sees, but in the shared paths, and
// nothing it started outlives it, however it ends.
#include "pkg/testutil/hostsandbox/hostsandbox.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::testutil::hostsandbox {
namespace {

namespace fs = std::filesystem;

class HostSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }

  // Start runs script with sh in a sandbox of its own, sharing shared; the pid is the outer
  // process's.
  static pid_t Start(const std::string& script, const std::vector<std::string>& shared = {}) {
    std::vector<std::string> args = {VESTRION_TEST_SANDBOX_BIN};
    for (const auto& path : shared) {
      args.emplace_back("--share");
      args.push_back(path);
    }
    for (const char* word : {"--", "/bin/sh", "-c"}) args.emplace_back(word);
    args.push_back(script);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // This test runs inside a sandbox already: the child makes another inside it.
      ::unsetenv(kInsideVar);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static int Run(const std::string& script, const std::vector<std::string>& shared = {}) {
    const pid_t pid = Start(script, shared);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // Running tells whether a process whose command line holds marker runs in this namespace.
  static bool Running(const std::string& marker) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      if (!base::ParseInt<pid_t>(entry.path().filename().string())) continue;
      auto cmdline = base::ReadFile(entry.path().string() + "/cmdline");
      if (cmdline && cmdline->find(marker) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(HostSandboxTest, WritesToTheHostsTreesStayInside) {
  const std::string name = "vtsbx" + std::to_string(::getpid() % 100000);
  const std::vector<std::string> paths = {"/etc/" + name,     "/run/" + name,  "/var/spool/" + name,
                                          "/home/" + name,    "/opt/" + name,  "/usr/local/" + name,
                                          "/var/lib/" + name, "/root/" + name, "/dev/shm/" + name};
  std::string script = "set -e; groupadd " + name + "; useradd -g " + name + " -M " + name + "; ";
  for (const auto& path : paths) script += "mkdir -p " + path + "; ";
  // A file of the host's tree, changed in place.
  script += "echo changed >> /etc/hostname";
  const std::string hostname = base::ReadFile("/etc/hostname").value_or("");
  ASSERT_EQ(Run(script), 0);
  for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << "the user reached this side";
  EXPECT_EQ(base::ReadFile("/etc/hostname").value_or(""), hostname);
}

TEST_F(HostSandboxTest, SharedPathsStayTheHosts) {
  // A shared path below a covered tree, as a clone in /root or /home would be.
  const std::string shared = "/opt/vtsbx-shared-" + std::to_string(::getpid());
  ASSERT_TRUE(base::MkdirAll(shared, 0755));
  EXPECT_EQ(Run("echo kept > " + shared + "/seed && echo lost > " + shared + "-beside", {shared}), 0);
  EXPECT_EQ(base::ReadFile(shared + "/seed").value_or(""), "kept\n");
  EXPECT_FALSE(fs::exists(shared + "-beside"));
  fs::remove_all(shared);
}

TEST_F(HostSandboxTest, StatusAndSignalPassThrough) {
  const int exited = Run("exit 7");
  ASSERT_TRUE(WIFEXITED(exited));
  EXPECT_EQ(WEXITSTATUS(exited), 7);
  const int killed = Run("kill -ABRT $$");
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGABRT);
}

// What a program leaves running ends with it: when it ends on its own, and when the outer
// process is killed (a time-out) while it runs.
TEST_F(HostSandboxTest, NothingOutlivesTheProgram) {
  struct Case {
    std::string Name;
    bool KillOuter;
  };
  for (const auto& c : std::vector<Case>{{"ends on its own", false}, {"outer killed", true}}) {
    const std::string marker = c.KillOuter ? "3031.25" : "3031.5";
    // The program ends only once the test has seen its server (/tmp is shared with it).
    const testutil::TempDir dir;
    const std::string go = dir.Join("go");
    // The server goes into the background on its own, as a daemon would.
    const std::string script = "setsid sleep " + marker + " </dev/null >/dev/null 2>&1 & " +
                               (c.KillOuter ? "sleep 600" : "while [ ! -e " + go + " ]; do sleep 0.01; done");
    const pid_t outer = Start(script);
    ASSERT_TRUE(testutil::Eventually([&] { return Running(marker); })) << c.Name;
    if (c.KillOuter) ::kill(outer, SIGKILL);
    ASSERT_TRUE(base::WriteFileAtomic(go, ""));
    int status = 0;
    ::waitpid(outer, &status, 0);
    EXPECT_TRUE(testutil::Eventually([&] { return !Running(marker); })) << c.Name << ": the server outlived it";
  }
}

TEST_F(HostSandboxTest, PortsAreTheSandboxs) {
  // This side holds a port; inside, loopback is up and the same port is free.
  const base::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8090);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held.get(), 1), 0);
  EXPECT_EQ(Run("python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 8090)); s.listen(); "
                "socket.create_connection((\"127.0.0.1\", 8090))'"),
            0);
}

}  // namespace
}  // namespace vestrion::testutil::hostsandbox
