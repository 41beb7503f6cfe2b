#include "agent/groups/web/redis/redis.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vestrion::agent::redis {
namespace {

using Lines = std::vector<std::string>;
constexpr uint32_t kUID = 20001;

TEST(RenderConfigTest, MemoryLimitAndFixedLines) {
  struct Case {
    int64_t Limit;
    std::string WantLine;
  };
  const std::vector<Case> cases = {
      {0, "maxmemory 67108864\n"},
      {-1, "maxmemory 67108864\n"},
      {1, "maxmemory 1\n"},
      {268435456, "maxmemory 268435456\n"},
  };
  for (const auto& c : cases) {
    const std::string text = RenderConfig("/run/vestrion/redis", kUID, c.Limit);
    EXPECT_NE(text.find(c.WantLine), std::string::npos) << c.Limit << "\n" << text;
  }
  EXPECT_EQ(RenderConfig("/run/vestrion/redis", kUID, 0),
            "# Managed by vestrion-agent. Do not edit by hand.\n"
            "# uid: 20001 (per-account object cache)\n"
            "port 0\n"
            "unixsocket /run/vestrion/redis/u20001/redis.sock\n"
            "unixsocketperm 700\n"
            "dir /run/vestrion/redis/u20001\n"
            "supervised systemd\n"
            "maxmemory 67108864\n"
            "maxmemory-policy allkeys-lru\n"
            "save \"\"\n"
            "appendonly no\n");
}

class RedisManagerTest : public ::testing::Test {
 protected:
  Manager Make(std::string program = "sh") {
    return Manager(
        runner_, systemd_,
        {.ConfRoot = dir_.Join("conf"), .RunRoot = "/run/vestrion/redis", .Program = std::move(program)});
  }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex lock_;
  systemd::Manager systemd_{runner_, lock_};
  const base::Context ctx_;
};

TEST_F(RedisManagerTest, EnableTwiceWritesOnceAndRestartsEachTime) {
  Manager m = Make();
  auto first = m.Enable(ctx_, kUID, 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "/run/vestrion/redis/u20001/redis.sock");
  struct stat before {};
  ASSERT_EQ(::stat(m.ConfPath(kUID).c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0644u);

  auto second = m.Enable(ctx_, kUID, -3);
  ASSERT_TRUE(second) << second.error().Message();
  struct stat after {};
  ASSERT_EQ(::stat(m.ConfPath(kUID).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged configuration is not rewritten";
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl enable --now vestrion-redis@20001.service",
                                        "systemctl restart vestrion-redis@20001.service",
                                        "systemctl enable --now vestrion-redis@20001.service",
                                        "systemctl restart vestrion-redis@20001.service"}));
}

TEST_F(RedisManagerTest, EnableFailures) {
  struct Case {
    std::string Name;
    std::string Program;
    std::string Failing;  // the command line prefix that fails
    std::string Want;
    bool ConfigWritten;
  };
  const std::vector<Case> cases = {
      {"install", "no-such-redis-server", "apt-get",
       "redis: apt-get install redis-server: exit status 100 (E: boom)", false},
      {"enable", "sh", "systemctl enable",
       "redis: enable vestrion-redis@20001.service: systemd: systemctl [enable --now "
       "vestrion-redis@20001.service]: exit status 100 (E: boom)",
       true},
      {"restart", "sh", "systemctl restart",
       "redis: restart vestrion-redis@20001.service: exit status 100 (E: boom)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::FakeRunner runner;
    runner.On(c.Failing, {.Err = "E: boom\n", .ExitCode = 100});
    std::mutex lock;
    systemd::Manager systemd(runner, lock);
    testutil::TempDir dir;
    Manager m(runner, systemd, {.ConfRoot = dir.Join("conf"), .RunRoot = "/run/r", .Program = c.Program});
    auto got = m.Enable(ctx_, kUID, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
    EXPECT_EQ(::access(m.ConfPath(kUID).c_str(), F_OK) == 0, c.ConfigWritten);
  }
}

TEST_F(RedisManagerTest, MissingRedisIsInstalledFirst) {
  Manager m = Make("no-such-redis-server");
  ASSERT_TRUE(m.Enable(ctx_, kUID, 0));
  ASSERT_FALSE(runner_.CallLines().empty());
  EXPECT_EQ(runner_.CallLines().front(), "apt-get install -y redis-server");
}

TEST_F(RedisManagerTest, DisableRemovesConfigAndToleratesMissingUnits) {
  Manager m = Make();
  ASSERT_TRUE(m.Enable(ctx_, kUID, 0));
  ASSERT_TRUE(m.Disable(ctx_, kUID));
  EXPECT_NE(::access(m.ConfPath(kUID).c_str(), F_OK), 0);

  // Never enabled: systemctl knows no such unit, and nothing is there to remove.
  runner_.On("systemctl", {.Err = "Unit not loaded.", .ExitCode = 5});
  auto again = m.Disable(ctx_, 20002);
  EXPECT_TRUE(again) << again.error().Message();
  const Lines calls = runner_.CallLines();
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()), (Lines{"systemctl stop vestrion-redis@20002.service",
                                                        "systemctl disable vestrion-redis@20002.service"}));
}

// A Redis server started on the rendered configuration, stopped when the test ends.
class RedisServer {
 public:
  RedisServer(const std::string& conf, const std::string& log) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string program = "redis-server";
    std::vector<char*> argv = {program.data(), const_cast<char*>(conf.c_str()), nullptr};
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~RedisServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

base::UniqueFd Dial(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Ask sends one inline command and reads the reply (small replies come in one piece).
std::string Ask(int fd, const std::string& command) {
  const std::string line = command + "\r\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
  std::string reply(4096, '\0');
  const ssize_t n = ::read(fd, reply.data(), reply.size());
  return n > 0 ? reply.substr(0, static_cast<size_t>(n)) : "read failed";
}

TEST(RealRedisTest, ServesTheRenderedConfigurationOnlyOnItsSocket) {
  if (!base::LookPath("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  testutil::TempDir dir;
  const std::string run_dir = dir.Join("run/u20001");
  ASSERT_TRUE(base::MkdirAll(run_dir, 0700));
  const std::string conf = dir.Join("u20001.conf");
  ASSERT_TRUE(base::WriteFileAtomic(conf, RenderConfig(dir.Join("run"), kUID, 1 << 20)));

  RedisServer server(conf, dir.Join("redis.log"));
  ASSERT_TRUE(server.Started());
  const std::string socket = run_dir + "/redis.sock";
  base::UniqueFd fd;
  for (int i = 0; i < 500 && !fd; ++i) {  // until the server listens
    fd = Dial(socket);
    if (!fd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fd) << base::ReadFile(dir.Join("redis.log")).value_or("no log");

  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the account may use the socket";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PING", "+PONG\r\n"},
      {"CONFIG GET port", "*2\r\n$4\r\nport\r\n$1\r\n0\r\n"},
      {"CONFIG GET maxmemory", "*2\r\n$9\r\nmaxmemory\r\n$7\r\n1048576\r\n"},
      {"CONFIG GET maxmemory-policy", "*2\r\n$16\r\nmaxmemory-policy\r\n$11\r\nallkeys-lru\r\n"},
      {"CONFIG GET save", "*2\r\n$4\r\nsave\r\n$0\r\n\r\n"},
      {"CONFIG GET appendonly", "*2\r\n$10\r\nappendonly\r\n$2\r\nno\r\n"},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(Ask(fd.get(), command), want) << command;
}

}  // namespace
}  // namespace vestrion::agent::redis
