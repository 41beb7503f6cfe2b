// The password helper as PAM's exec module runs it, against a scripted daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "pkg/base/runner.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion {
namespace {

// ScriptedDaemon accepts one connection, reads what the client sends until it has three
// lines or the client stops, and then answers with reply (nullopt: never answers).
class ScriptedDaemon {
 public:
  // The socket is listening before the constructor returns, so a helper started right afterwards
  // can connect even if the thread has not reached its wait yet. The thread starts last because
  // Serve uses the listener and the wake pipe.
  ScriptedDaemon(const std::string& path, std::optional<std::string> reply) {
    auto l = rpc::ListenUnix(path);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    int wake[2];
    EXPECT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    wake_r_ = base::UniqueFd(wake[0]);
    wake_w_ = base::UniqueFd(wake[1]);
    thread_ = std::thread([this, reply = std::move(reply)] { Serve(reply); });
  }
  ~ScriptedDaemon() {
    wake_w_.reset();  // ends a wait for a client that never came
    if (thread_.joinable()) thread_.join();
  }
  // The thread's lambda holds this object's address, so the object must not be copied.
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  // Request is what arrived; nullopt when nobody connected.
  std::optional<std::string> Request() {
    // Serve writes request_ without a lock; joining first is what makes reading it here sound. If
    // no client has connected, this can wait until the poll in Serve runs out after ten seconds. A
    // second call finds the thread already joined and gives the same value.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve(const std::optional<std::string>& reply) {
    std::array<pollfd, 2> p{{{listener_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}}};
    // Closing the write end of the wake pipe makes the second descriptor report a hang-up, so poll
    // returns with nothing on the listener and request_ stays nullopt. If both are ready, the
    // connection wins, because only the listener's events are tested.
    if (::poll(p.data(), p.size(), 10'000) < 1 || (p[0].revents & POLLIN) == 0) return;
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    rpc::Conn conn(std::move(fd), "client");
    conn.SetReadDeadline(rpc::Conn::Clock::now() + std::chrono::seconds(10));
    std::string got;
    std::array<char, 256> buf{};
    // A request may arrive in pieces, so reading goes on until the third line feed:
    // "AUTH\nshop\npw\n" has exactly three. A client that stops early, or a read that times out,
    // ends the loop and leaves what came so far.
    while (std::count(got.begin(), got.end(), '\n') < 3) {
      auto n = conn.Read(buf);
      if (!n) break;
      got.append(buf.data(), *n);
    }
    request_ = got;
    // No reply and an empty reply differ: nullopt keeps the connection open and silent, while ""
    // sends no bytes and closes it when conn goes out of scope.
    if (!reply) {
      // Hold the connection until the client gives up.
      conn.SetReadDeadline(rpc::Conn::Clock::now() + std::chrono::seconds(10));
      (void)conn.Read(buf);
      return;
    }
    (void)conn.Write(*reply);
  }

  base::UniqueFd listener_;
  base::UniqueFd wake_r_;
  base::UniqueFd wake_w_;
  std::thread thread_;
  std::optional<std::string> request_;
};

struct Outcome {
  // No test expects -1, so a helper that could not be run at all fails the exit status checks too.
  int ExitCode = -1;
  std::string StderrData;
};

// The helper sees just the variables given in env, so a PAM_USER or socket setting in the test's
// own environment cannot change the result.
Outcome RunHelper(std::vector<std::string> env, const std::string& stdin_data) {
  base::ExecRunner runner;
  auto run = runner.Run(
      base::Context(),
      {.Argv = {VESTRION_PAM_AUTH_BIN}, .Env = std::move(env), .ClearEnv = true, .StdinData = stdin_data});
  EXPECT_TRUE(run);
  if (!run) return {};
  return {run->ExitCode, run->StderrData};
}

TEST(PamAuthTest, ForwardsTheLoginAndObeysTheAnswer) {
  struct Case {
    std::string Name;
    std::string PAMUser;
    std::string StdinData;
    std::optional<std::string> Reply;
    std::string WantRequest;
    int WantExit;
    std::string WantStderr;
  };
  // The answer loses its trailing line end characters and nothing else, so "OK\r\n" admits but "OK
  // \n" does not. The password is treated alike: "p w \r\nsecond\n" is sent as "p w ", inner and
  // trailing blanks kept. Empty input is still forwarded, as an empty third line.
  const std::vector<Case> cases = {
      {"OK", "shop", "pw\n", "OK\n", "AUTH\nshop\npw\n", 0, ""},
      {"OK with CRLF", "shop", "pw\n", "OK\r\n", "AUTH\nshop\npw\n", 0, ""},
      {"OK without line end", "shop", "pw\n", "OK", "AUTH\nshop\npw\n", 0, ""},
      {"refused", "shop", "pw\n", "NO\n", "AUTH\nshop\npw\n", 1,
       "vestrion-pam-auth: deny user=\"shop\" reason=\"authd: NO\"\n"},
      {"rate limited", "shop", "pw\n", "RATELIMIT\n", "AUTH\nshop\npw\n", 1,
       "vestrion-pam-auth: deny user=\"shop\" reason=\"authd: RATELIMIT\"\n"},
      {"lower case", "shop", "pw\n", "ok\n", "AUTH\nshop\npw\n", 1,
       "vestrion-pam-auth: deny user=\"shop\" reason=\"authd: ok\"\n"},
      {"trailing blank", "shop", "pw\n", "OK \n", "AUTH\nshop\npw\n", 1,
       "vestrion-pam-auth: deny user=\"shop\" reason=\"authd: OK \"\n"},
      {"closed without answer", "shop", "pw\n", "", "AUTH\nshop\npw\n", 1,
       "vestrion-pam-auth: deny user=\"shop\" reason=\"authd: \"\n"},
      {"user name trimmed, shown raw", "  shop\t", "pw\n", "NO\n", "AUTH\nshop\npw\n", 1,
       "vestrion-pam-auth: deny user=\"  shop\\t\" reason=\"authd: NO\"\n"},
      {"CRLF password, second line unread", "shop", "p w \r\nsecond\n", "OK\n", "AUTH\nshop\np w \n", 0, ""},
      {"password without line feed", "shop", "whole", "OK\n", "AUTH\nshop\nwhole\n", 0, ""},
      {"empty stdin", "shop", "", "NO\n", "AUTH\nshop\n\n", 1,
       "vestrion-pam-auth: deny user=\"shop\" reason=\"authd: NO\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the daemon, so the directory outlives the daemon's thread and socket.
    testutil::TempDir dir;
    ScriptedDaemon daemon(dir.Join("authd.sock"), c.Reply);
    const Outcome out =
        RunHelper({"PAM_USER=" + c.PAMUser, "VESTRION_AUTHD_SOCKET=" + dir.Join("authd.sock")}, c.StdinData);
    EXPECT_EQ(out.ExitCode, c.WantExit);
    EXPECT_EQ(out.StderrData, c.WantStderr);
    // Request joins the daemon's thread first. A nullopt, meaning nobody connected, equals no
    // expected string and fails the case.
    EXPECT_EQ(daemon.Request(), c.WantRequest);
  }
}

TEST(PamAuthTest, RefusesWithoutAsking) {
  struct Case {
    std::string Name;
    std::vector<std::string> Env;
    std::string StderrPrefix;
  };
  testutil::TempDir dir;
  const std::string sock = "VESTRION_AUTHD_SOCKET=" + dir.Join("authd.sock");
  const std::vector<Case> cases = {
      {"no PAM_USER", {sock}, "vestrion-pam-auth: deny user=\"\" reason=\"missing PAM_USER\"\n"},
      {"blank PAM_USER",
       {"PAM_USER=  ", sock},
       "vestrion-pam-auth: deny user=\"  \" reason=\"missing PAM_USER\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The daemon would answer OK, so a helper that asked in spite of the missing user would exit 0
    // and fail the case.
    ScriptedDaemon daemon(dir.Join("authd.sock"), "OK\n");
    const Outcome out = RunHelper(c.Env, "pw\n");
    EXPECT_EQ(out.ExitCode, 1);
    // The whole output is compared, not just its beginning.
    EXPECT_EQ(out.StderrData, c.StderrPrefix);
    ::unlink(dir.Join("authd.sock").c_str());
  }
}

TEST(PamAuthTest, UnreachableDaemonDenies) {
  testutil::TempDir dir;
  Outcome out = RunHelper({"PAM_USER=shop", "VESTRION_AUTHD_SOCKET=" + dir.Join("none.sock")}, "pw\n");
  EXPECT_EQ(out.ExitCode, 1);
  EXPECT_TRUE(out.StderrData.starts_with("vestrion-pam-auth: deny user=\"shop\" reason=\"dial authd: "))
      << out.StderrData;
  EXPECT_NE(out.StderrData.find(dir.Join("none.sock")), std::string::npos);

  // An empty socket setting means the default path.
  out = RunHelper({"PAM_USER=shop", "VESTRION_AUTHD_SOCKET="}, "pw\n");
  EXPECT_EQ(out.ExitCode, 1);
  // Where a socket exists at the default path, the helper may get a real answer or another error,
  // so the path is looked for in the message only when nothing is there.
  if (::access("/run/vestrion/authd.sock", F_OK) != 0) {
    EXPECT_NE(out.StderrData.find("/run/vestrion/authd.sock"), std::string::npos) << out.StderrData;
  }
}

// The helper allows five seconds for the exchange and the daemon holds the connection for ten, so
// it is the helper's deadline that ends the wait. The test therefore takes about five seconds.
TEST(PamAuthTest, SilentDaemonTimesOut) {
  testutil::TempDir dir;
  ScriptedDaemon daemon(dir.Join("authd.sock"), std::nullopt);
  const Outcome out = RunHelper({"PAM_USER=shop", "VESTRION_AUTHD_SOCKET=" + dir.Join("authd.sock")}, "pw\n");
  EXPECT_EQ(out.ExitCode, 1);
  EXPECT_TRUE(out.StderrData.starts_with("vestrion-pam-auth: deny user=\"shop\" reason=\"read authd: "))
      << out.StderrData;
  // The timeout text tells this case from a connection that was closed without an answer.
  EXPECT_NE(out.StderrData.find("i/o timeout"), std::string::npos) << out.StderrData;
}

}  // namespace
}  // namespace vestrion
