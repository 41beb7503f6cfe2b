// vestrion-cage-enter as sshd runs it: a real process with an account's uid, talking to the
// fixed socket path, which a private mount namespace points at the test's directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/host/termpty/termpty.h"
#include "agent/server/stream/stream.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/net.h"
#include "pkg/streamproto/streamproto.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

constexpr uint32_t kAccount = 20011;

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Frame(uint8_t type, std::string_view payload) {
  return std::string(1, static_cast<char>(type)) + U32(static_cast<uint32_t>(payload.size())) +
         std::string(payload);
}

// FakeAgent accepts one connection, keeps the frames the program sends and answers with
// fixed bytes, then closes.
class FakeAgent {
 public:
  FakeAgent(const std::string& path, std::string answer, bool wait_for_resize = false) {
    auto l = rpc::ListenUnix(path);
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    thread_ = std::thread([this, answer = std::move(answer), wait_for_resize] {
      base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      rpc::Conn conn(std::move(fd), "fake");
      conn.SetReadDeadline(rpc::Conn::Clock::now() + 20s);
      if (auto f = streamproto::Read(conn); f) frames_.push_back(*f);
      opened_ = true;
      while (wait_for_resize) {
        auto f = streamproto::Read(conn);
        if (!f) break;
        frames_.push_back(*f);
        if (f->Type == streamproto::kTypeResize) break;
      }
      (void)conn.Write(answer);
    });
  }
  ~FakeAgent() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<streamproto::Frame>& frames() const { return frames_; }
  bool opened() const { return opened_; }

 private:
  std::atomic<bool> opened_ = false;
  base::UniqueFd listener_;
  std::vector<streamproto::Frame> frames_;
  std::thread thread_;
};

class CageEnterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (!std::filesystem::is_directory("/run/vestrion")) GTEST_SKIP() << "no /run/vestrion to bind over";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // A copy every uid can run, wherever the build tree lives.
    ASSERT_TRUE(base::WriteFileAtomic(bin_, *base::ReadFile(VESTRION_CAGE_ENTER_BIN), {.Mode = 0755}));
  }

  // Run starts the program with args in a mount namespace where /run/vestrion is the test's
  // run directory, as uid (none: as root).
  base::CommandResult Run(std::optional<uint32_t> uid, std::vector<std::string> env = {},
                          std::string input = "", std::vector<std::string> args = {}) {
    std::string script = "mount --bind \"$0\" /run/vestrion && exec ";
    if (uid)
      script +=
          "setpriv --reuid=" + std::to_string(*uid) + " --regid=" + std::to_string(*uid) + " --clear-groups ";
    script += "\"$@\"";
    env.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                     run_,      bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Command cmd{
        .Argv = std::move(argv), .Env = std::move(env), .ClearEnv = true, .StdinData = std::move(input)};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::ExecRunner runner;
    auto r = runner.Run(ctx, cmd);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::CommandResult{};
  }

  // Serve runs the agent's stream server on the test's socket until the test ends.
  void Serve(agent::stream::StreamServerConfig cfg) {
    cfg.SocketPath = socket_;
    cfg.Logger = base::Logger(std::make_shared<base::MemorySink>());
    cfg.IsSuspended = [](uint32_t) -> base::Result<bool> { return false; };
    server_ = std::thread([this, cfg, stop = stop_.first] {
      auto r = agent::stream::ServeStream(stop, cfg);
      EXPECT_TRUE(r) << r.error().Message();
    });
    ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(socket_); }))
        << "the stream server's socket did not appear";
  }
  void TearDown() override {
    stop_.second();
    if (server_.joinable()) server_.join();
  }

  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Context::Background());
  std::thread server_;
  testutil::TempDir dir_;
  std::string run_ = dir_.path();
  std::string socket_ = dir_.Join("agent-stream.sock");
  std::string bin_ = dir_.Join("vestrion-cage-enter");
};

TEST_F(CageEnterTest, SessionWithTheAgentsStreamServer) {
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  uint32_t spawned_for = 0;
  std::thread server([&, stop = stop] {
    auto r = agent::stream::ServeStream(
        stop,
        {.SocketPath = socket_,
         .AllowedUID = 999,
         .Logger = base::Logger(std::make_shared<base::MemorySink>()),
         .Command = [&](uint32_t uid) -> base::Result<base::Command> {
           spawned_for = uid;
           return base::Command{.Argv = {"/bin/sh", "-c", "stty size; read l; echo \"got:$l\"; exit 5"}};
         },
         .IsSuspended = [](uint32_t) -> base::Result<bool> { return false; }});
    EXPECT_TRUE(r) << r.error().Message();
  });
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(socket_); }))
      << "the stream server's socket did not appear";

  // Standard input and output are pipes: the default size goes out, the input is relayed.
  const auto res = Run(kAccount, {}, "hello\n");
  cancel();
  server.join();
  EXPECT_EQ(spawned_for, kAccount);
  EXPECT_EQ(res.ExitCode, 5) << res.StderrData;
  EXPECT_NE(res.StdoutData.find("24 80"), std::string::npos) << res.StdoutData;
  EXPECT_NE(res.StdoutData.find("got:hello"), std::string::npos) << res.StdoutData;
  EXPECT_EQ(res.StderrData, "");
}

TEST_F(CageEnterTest, AnswersOfTheAgent) {
  struct Case {
    std::string Name;
    std::string Answer;
    int Status;
    std::string Out;
    std::string Err;
  } const cases[] = {
      {"exit 2", Frame(1, "hi") + Frame(3, U32(2)), 2, "hi", ""},
      {"exit unknown", Frame(3, "\xff\xff\xff\xff"), 255, "", ""},
      {"short exit", Frame(3, "\0\0\1"), 0, "", ""},
      {"skipped frames", Frame(4, U32(1)) + Frame(2, U32(1) + U32(1)) + Frame(1, "x") + Frame(3, U32(4)), 4,
       "x", ""},
      {"agent error", Frame(5, "uid mismatch"), 1, "", "\nvestrion-cage-enter: agent error: uid mismatch\n"},
      {"closed between frames", Frame(1, "partial"), 0, "partial", ""},
      {"closed after a header", Frame(1, "").substr(0, 1) + U32(5), 0, "", ""},
      {"closed inside a header", std::string("\1\0\0", 3), 1, "",
       "\nvestrion-cage-enter: stream read: unexpected EOF\n"},
      {"closed inside a payload", std::string(1, '\1') + U32(5) + "ab", 1, "",
       "\nvestrion-cage-enter: stream read: streamproto: read payload: unexpected EOF\n"},
      {"oversized frame", std::string(1, '\1') + U32(262145), 1, "",
       "\nvestrion-cage-enter: stream read: streamproto: frame exceeds MaxPayload\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket_);
    FakeAgent agent(socket_, c.Answer);
    const auto res = Run(kAccount);
    agent.Join();
    EXPECT_EQ(res.ExitCode, c.Status) << c.Name << ": " << res.StderrData;
    EXPECT_EQ(res.StdoutData, c.Out) << c.Name;
    EXPECT_EQ(res.StderrData, c.Err) << c.Name;
    ASSERT_FALSE(agent.frames().empty()) << c.Name;
    EXPECT_EQ(agent.frames()[0].Type, streamproto::kTypeOpen) << c.Name;
    EXPECT_EQ(agent.frames()[0].Payload, U32(kAccount) + U32(80) + U32(24)) << c.Name;
  }
}

TEST_F(CageEnterTest, Refusals) {
  // Root, whatever else holds.
  auto root = Run(std::nullopt);
  EXPECT_EQ(root.ExitCode, 1);
  EXPECT_EQ(root.StderrData, "vestrion-cage-enter: refusing to run as uid 0\n");

  auto scp = Run(kAccount, {"SSH_ORIGINAL_COMMAND=scp -t /tmp"});
  EXPECT_EQ(scp.ExitCode, 1);
  EXPECT_EQ(scp.StderrData,
            "vestrion-cage-enter: non-interactive ssh commands (incl. scp/rsync) are not yet supported in "
            "the cage.\n"
            "                    use sftp for file transfer; interactive ssh is fine.\n");

  // No agent listening.
  auto none = Run(kAccount);
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_TRUE(none.StderrData.starts_with("vestrion-cage-enter: dial /run/vestrion/agent-stream.sock: "))
      << none.StderrData;

  // An empty command counts as none: the session goes ahead.
  FakeAgent agent(socket_, Frame(3, U32(0)));
  auto empty = Run(kAccount, {"SSH_ORIGINAL_COMMAND="});
  EXPECT_EQ(empty.ExitCode, 0) << empty.StderrData;
  EXPECT_EQ(empty.StderrData, "");
}

TEST_F(CageEnterTest, OutputThatCannotBeWrittenEndsWithStatusOne) {
  // More output than a pipe holds, to a reader that has gone.
  const std::string chunk(40000, 'o');
  FakeAgent agent(socket_, Frame(1, chunk) + Frame(1, chunk) + Frame(1, chunk) + Frame(3, U32(0)));
  const std::string script =
      "mount --bind \"$0\" /run/vestrion && "
      "{ setpriv --reuid=20011 --regid=20011 --clear-groups \"$1\"; echo $? > \"$0/rc\"; } | true";
  base::Command cmd{
      .Argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, run_, bin_},
      .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      .ClearEnv = true,
      .StdinData = ""};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::ExecRunner runner;
  ASSERT_TRUE(runner.Run(ctx, cmd));
  agent.Join();
  EXPECT_EQ(*base::ReadFile(run_ + "/rc"), "1\n");
}

TEST_F(CageEnterTest, TerminalSizeAndItsChanges) {
  // On a terminal the program sends its size, then a resize frame after the size changes;
  // the terminal's settings are back as they were when it ends.
  FakeAgent agent(socket_, Frame(1, "bye") + Frame(3, U32(0)), /*wait_for_resize=*/true);
  const std::string script =
      "mount --bind \"$0\" /run/vestrion && stty -g > \"$0/before\" && "
      "setpriv --reuid=20011 --regid=20011 --clear-groups \"$1\"; rc=$?; "
      "stty -g > \"$0/after\"; exit $rc";
  auto session = agent::termpty::Session::Start(
      base::Command{
          .Argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, run_, bin_},
          .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
      132, 43);
  ASSERT_TRUE(session) << session.error().Message();
  // Resize once the size went out, until the program has seen a change (the first may
  // come before it listens).
  std::thread resizer([&] {
    for (int i = 0; i < 400 && !agent.opened(); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 200 && !std::filesystem::exists(run_ + "/after"); ++i) {
      (void)(*session)->Resize(100 + (i % 2), 30);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string out;
  std::array<char, 256> buf{};
  for (;;) {
    auto n = (*session)->Read(buf);
    if (!n) break;
    out.append(buf.data(), *n);
  }
  resizer.join();
  EXPECT_EQ((*session)->Close(), 0) << out;
  agent.Join();
  ASSERT_GE(agent.frames().size(), 2U);
  EXPECT_EQ(agent.frames()[0].Payload, U32(kAccount) + U32(132) + U32(43));
  const auto& resize = agent.frames().back();
  EXPECT_EQ(resize.Type, streamproto::kTypeResize);
  EXPECT_TRUE(resize.Payload == U32(100) + U32(30) || resize.Payload == U32(101) + U32(30));
  EXPECT_NE(out.find("bye"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(run_ + "/before"), *base::ReadFile(run_ + "/after"));
}

// An SSH session whose input ends (ssh -T < /dev/null, a script piped into ssh) ends: the
// shell reads the end of its input and the program exits with its status, so its place on
// the agent is given back. More such sessions than an account may hold at once leave the
// next login possible.
TEST_F(CageEnterTest, SessionsEndingByEndOfInputLeaveTheNextLoginPossible) {
  Serve(
      {.AllowedUID = 999, .Command = [](uint32_t) -> base::Result<base::Command> {
         return base::Command{.Argv = {"/bin/sh", "-c", "while read -r l; do echo \"got:$l\"; done; exit 4"}};
       }});
  for (size_t i = 0; i <= agent::stream::kDefaultMaxPerAccount; ++i) {
    const auto res = Run(kAccount, {}, i % 2 == 0 ? "" : "line\n");
    ASSERT_EQ(res.ExitCode, 4) << "session " << i << ": " << res.StderrData;
    if (i % 2 == 1) {
      EXPECT_NE(res.StdoutData.find("got:line"), std::string::npos) << res.StdoutData;
    }
  }
  const auto next = Run(kAccount, {}, "next\n");
  EXPECT_EQ(next.ExitCode, 4) << next.StderrData;
  EXPECT_NE(next.StdoutData.find("got:next"), std::string::npos) << next.StdoutData;
}

// A session that ignores the end of its input (a program holding the terminal raw) ends once
// nobody reads its output: an SSH client gone without a terminal.
TEST_F(CageEnterTest, SessionEndsWhenItsOutputHasNoReader) {
  const std::string pid_file = run_ + "/shell.pid";
  Serve({.AllowedUID = 999, .Command = [&](uint32_t) -> base::Result<base::Command> {
           return base::Command{
               .Argv = {"/bin/sh", "-c", "echo $$ > " + pid_file + "; stty raw -echo; exec sleep 1000"}};
         }});
  const std::string script =
      "mount --bind \"$0\" /run/vestrion && "
      "{ setpriv --reuid=20011 --regid=20011 --clear-groups \"$1\"; echo $? > \"$0/rc\"; } </dev/null | "
      "{ while [ ! -s \"$0/shell.pid\" ]; do sleep 0.05; done; }";
  base::Command cmd{
      .Argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, run_, bin_},
      .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      .ClearEnv = true};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::ExecRunner runner;
  ASSERT_TRUE(runner.Run(ctx, cmd));
  ASSERT_TRUE(std::filesystem::exists(run_ + "/rc")) << "the program still runs";
  const pid_t pid = std::stoi(*base::ReadFile(pid_file));
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
      << "the shell outlived its session";
}

// "-c <command>", as cron runs its SHELL: the command line runs without a terminal, its input
// relayed until it ends, output and error to standard output, its status the program's.
TEST_F(CageEnterTest, CommandLineThroughTheAgent) {
  std::string asked;
  Serve({.AllowedUID = 999, .Job = [&](uint32_t uid, std::string_view script) -> base::Result<base::Command> {
           asked = std::to_string(uid) + ":" + std::string(script);
           return base::Command{.Argv = {"/bin/sh", "-c", std::string(script)}};
         }});
  const std::string line = "echo $((6*7)); cat; echo to-err >&2; exit 5";
  const auto res = Run(kAccount, {}, "piped\n", {"-c", line});
  EXPECT_EQ(res.ExitCode, 5) << res.StderrData;
  EXPECT_EQ(res.StdoutData, "42\npiped\nto-err\n");
  EXPECT_EQ(res.StderrData, "");
  EXPECT_EQ(asked, std::to_string(kAccount) + ":" + line);

  const auto usage = Run(kAccount, {}, "", {"-x", "id"});
  EXPECT_EQ(usage.ExitCode, 1);
  EXPECT_EQ(usage.StderrData, "vestrion-cage-enter: usage: vestrion-cage-enter [-c command]\n");
  const auto root = Run(std::nullopt, {}, "", {"-c", "id"});
  EXPECT_EQ(root.ExitCode, 1);
  EXPECT_EQ(root.StderrData, "vestrion-cage-enter: refusing to run as uid 0\n");
}

}  // namespace
}  // namespace vestrion
