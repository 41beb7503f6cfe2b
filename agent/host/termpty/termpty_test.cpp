#include "agent/host/termpty/termpty.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace vestrion::agent::termpty {
namespace {

base::Command Sh(std::string script) {
  return base::Command{.Argv = {"/bin/sh", "-c", std::move(script)}};
}

// Output reads the terminal until its child side has gone.
std::string Output(Session& s) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(buf.data(), *n);
  }
}

// ReadUntil reads until want shows in the output.
std::string ReadUntil(Session& s, std::string_view want) {
  std::string out;
  std::array<char, 4096> buf{};
  while (out.find(want) == std::string::npos) {
    auto n = s.Read(buf);
    if (!n) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(SessionTest, ExitStatusOfTheChild) {
  struct Case {
    std::string Script;
    int Want;
  } const cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -9 $$", -1},
  };
  for (const auto& c : cases) {
    auto s = Session::Start(Sh(c.Script), 80, 24);
    ASSERT_TRUE(s) << s.error().Message();
    Output(**s);
    EXPECT_EQ((*s)->Close(), c.Want) << c.Script;
    EXPECT_EQ((*s)->Close(), c.Want) << "a second Close answers the same";
  }
}

TEST(SessionTest, ChildRunsOnItsOwnControllingTerminal) {
  // The child is a session leader, its streams are the terminal, and the size is set
  // before it starts.
  auto s = Session::Start(Sh("test -t 0 && test -t 1 && test -t 2 && echo tty-ok; stty size; "
                             "ps -o sid= -p $$ | tr -d ' '; echo $$"),
                          132, 43);
  ASSERT_TRUE(s);
  const std::string out = Output(**s);
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("43 132"), std::string::npos) << out;
  const std::string pid = std::to_string((*s)->pid());
  EXPECT_NE(out.find(pid + "\r\n" + pid), std::string::npos) << "session id equals pid: " << out;
  EXPECT_EQ((*s)->Close(), 0);
}

TEST(SessionTest, InputAndResizeReachTheChild) {
  auto s = Session::Start(Sh("read line; echo \"got:$line\"; read x; stty size"), 80, 24);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("hello\r"));
  EXPECT_NE(ReadUntil(**s, "got:hello").find("got:hello"), std::string::npos);
  ASSERT_TRUE((*s)->Resize(100, 40));
  ASSERT_TRUE((*s)->Write("\r"));
  EXPECT_NE(ReadUntil(**s, "40 100").find("40 100"), std::string::npos);
  Output(**s);
  EXPECT_EQ((*s)->Close(), 0);
}

TEST(SessionTest, IgnoredSignalsOfTheAgentAreNotInherited) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  auto s = Session::Start(Sh("grep '^SigIgn' /proc/self/status"), 80, 24);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(s);
  const std::string out = Output(**s);
  // SIGPIPE is bit 13 (value 0x1000) of the ignored set.
  const auto at = out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << out;
  const uint64_t mask = std::stoull(out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(mask & 0x1000, 0U) << out;
  (*s)->Close();
}

TEST(SessionTest, CloseHangsUpARunningChild) {
  auto s = Session::Start(Sh("echo started; exec sleep 1000"), 80, 24);
  ASSERT_TRUE(s);
  ReadUntil(**s, "started");
  // sleep dies of the hang-up: a signal, so the status is unknown.
  EXPECT_EQ((*s)->Close(), -1);
  std::array<char, 8> buf{};
  EXPECT_FALSE((*s)->Read(buf).has_value());
}

TEST(SessionTest, ChildIgnoringTheHangUpIsKilledAfterTheGrace) {
  auto s = Session::Start(Sh("trap '' HUP; echo started; sleep 1000; exit 0"), 80, 24,
                          Options{.KillGrace = std::chrono::milliseconds(100)});
  ASSERT_TRUE(s);
  ReadUntil(**s, "started");
  EXPECT_EQ((*s)->Close(), -1);
}

TEST(SessionTest, InterruptWakesABlockedRead) {
  auto s = Session::Start(Sh("exec sleep 1000"), 80, 24);
  ASSERT_TRUE(s);
  std::thread reader([&] {
    std::array<char, 16> buf{};
    auto n = (*s)->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(ErrClosed)) << n.error().Message();
  });
  (*s)->Interrupt();
  reader.join();
  EXPECT_TRUE((*s)->Write("x").error().Is(ErrClosed));
  (*s)->Close();
}

TEST(NewSessionTest, RefusalsAndStartFailures) {
  int built = 0;
  const CommandFor sh = [&](uint32_t) -> base::Result<base::Command> {
    ++built;
    return Sh("exit 0");
  };
  auto root = NewSession(0, 80, 24, sh);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "termpty: uid 0 not allowed");
  EXPECT_EQ(built, 0);

  auto refused = NewSession(20001, 80, 24, [](uint32_t) -> base::Result<base::Command> {
    return base::New("cage: refusing to spawn for uid 0");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cage: refusing to spawn for uid 0");

  auto missing = NewSession(20001, 80, 24, [](uint32_t) -> base::Result<base::Command> {
    return base::Command{.Argv = {"/nonexistent/systemd-run"}};
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("termpty: start: ")) << missing.error().Message();

  auto ok = NewSession(20001, 80, 24, sh);
  ASSERT_TRUE(ok);
  Output(**ok);
  EXPECT_EQ((*ok)->Close(), 0);
}

TEST(NewSessionTest, CommandGetsTheUidAndItsEnvironment) {
  uint32_t asked = 0;
  auto s = NewSession(20042, 80, 24, [&](uint32_t uid) -> base::Result<base::Command> {
    asked = uid;
    return base::Command{.Argv = {"/bin/sh", "-c", "echo \"v=$SESSION_VAR\""}, .Env = {"SESSION_VAR=yes"}};
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(asked, 20042U);
  EXPECT_NE(Output(**s).find("v=yes"), std::string::npos);
  (*s)->Close();
}

// A shell that reads its end of input from the terminal ends, as a shell does at ^D; one that
// holds the terminal in raw mode reads the character as a byte and goes on.
TEST(SessionTest, EndInputEndsAShellReadingALine) {
  auto s = Session::Start(Sh("echo ready; while read -r line; do echo \"got:$line\"; done; echo bye; exit 6"),
                          80, 24);
  ASSERT_TRUE(s);
  ReadUntil(**s, "ready");
  ASSERT_TRUE((*s)->Write("one\r"));
  ASSERT_TRUE((*s)->EndInput());
  const std::string out = Output(**s);
  EXPECT_NE(out.find("got:one"), std::string::npos) << out;
  EXPECT_NE(out.find("bye"), std::string::npos) << out;
  EXPECT_EQ((*s)->Close(), 6);

  auto raw = Session::Start(Sh("stty raw -echo; echo ready; head -c 1 | od -An -c; echo still-here; exit 2"),
                            80, 24);
  ASSERT_TRUE(raw);
  ReadUntil(**raw, "ready");
  ASSERT_TRUE((*raw)->EndInput());
  const std::string raw_out = Output(**raw);
  EXPECT_NE(raw_out.find("004"), std::string::npos) << raw_out;
  EXPECT_NE(raw_out.find("still-here"), std::string::npos) << raw_out;
  EXPECT_EQ((*raw)->Close(), 2);
}

TEST(PipedSessionTest, CommandWithoutATerminal) {
  // Output and error together, input until it ends, the exit status; no terminal anywhere.
  auto s = Session::StartPiped(
      Sh("test -t 0 || test -t 1 || echo no-tty; echo to-err >&2; while read -r l; do echo \"got:$l\"; done; "
         "echo eof; exit 7"));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write("a\nb\n"));
  ASSERT_TRUE((*s)->EndInput());
  const std::string out = Output(**s);
  EXPECT_EQ(out, "no-tty\nto-err\ngot:a\ngot:b\neof\n");
  EXPECT_EQ((*s)->Close(), 7);
  EXPECT_FALSE((*s)->Resize(80, 24));
}

TEST(PipedSessionTest, InputAfterTheChildStoppedReadingIsDropped) {
  // As in the agent, a write to a pipe nobody reads is an error, not the end of the process.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  struct Restore {
    struct sigaction Old;
    ~Restore() { ::sigaction(SIGPIPE, &Old, nullptr); }
  } const restore{old};
  auto s = Session::StartPiped(Sh("exec 0<&-; echo closed; read -r x || echo still-running; exit 3"));
  ASSERT_TRUE(s);
  // What follows "closed" may come in the same read.
  std::string out = ReadUntil(**s, "closed");
  // More than a pipe holds, into a pipe nobody reads: no failure, nothing blocks.
  EXPECT_TRUE((*s)->Write(std::string(256 * 1024, 'x')));
  EXPECT_TRUE((*s)->EndInput());
  out += Output(**s);
  EXPECT_NE(out.find("still-running"), std::string::npos) << out;
  EXPECT_EQ((*s)->Close(), 3);
}

TEST(PipedSessionTest, CloseHangsUpTheProcessGroup) {
  // The child and what it started in the background get the hang-up a terminal would send.
  auto s = Session::StartPiped(Sh("sleep 1000 & echo started; wait"));
  ASSERT_TRUE(s);
  ReadUntil(**s, "started");
  EXPECT_EQ((*s)->Close(), -1);

  auto deaf = Session::StartPiped(Sh("trap '' HUP; echo started; sleep 1000; exit 0"),
                                  Options{.KillGrace = std::chrono::milliseconds(100)});
  ASSERT_TRUE(deaf);
  ReadUntil(**deaf, "started");
  EXPECT_EQ((*deaf)->Close(), -1);
}

TEST(NewJobTest, RefusesRootAndGivesTheScriptToTheBuilder) {
  const JobFor sh = [](uint32_t uid, std::string_view script) -> base::Result<base::Command> {
    return base::Command{.Argv = {"/bin/sh", "-c", std::string(script), "sh", std::to_string(uid)}};
  };
  auto root = NewJob(0, "id", sh);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "termpty: uid 0 not allowed");
  auto s = NewJob(20042, "echo \"for $1\"", sh);
  ASSERT_TRUE(s);
  EXPECT_EQ(Output(**s), "for 20042\n");
  EXPECT_EQ((*s)->Close(), 0);
}

}  // namespace
}  // namespace vestrion::agent::termpty
