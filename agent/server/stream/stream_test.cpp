#include "agent/server/stream/stream.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/host/cage/shell.h"
#include "pkg/base/fileutil.h"
#include "pkg/rpc/net.h"
#include "pkg/streamproto/streamproto.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::stream {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string OpenPayload(uint32_t uid, uint32_t cols, uint32_t rows) {
  return U32(uid) + U32(cols) + U32(rows);
}

base::Result<base::Command> Sh(std::string script) {
  return base::Command{.Argv = {"/bin/sh", "-c", std::move(script)}};
}

// Dial connects to the server; with as_uid, from a thread whose effective uid is as_uid
// while it connects, which is the uid the server reads from the socket.
std::unique_ptr<rpc::Conn> Dial(const std::string& path, std::optional<uint32_t> as_uid = std::nullopt) {
  std::unique_ptr<rpc::Conn> conn;
  std::thread t([&] {
    // The raw call changes this thread's credentials only; real and saved uid stay root.
    if (as_uid) {
      EXPECT_EQ(::syscall(SYS_setresuid, -1, *as_uid, -1), 0);
    }
    auto c = rpc::DialUnix(base::Context::Background(), path, 5s);
    if (as_uid) {
      EXPECT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    }
    if (c) conn = std::move(*c);
  });
  t.join();
  if (conn) conn->SetReadDeadline(rpc::Conn::Clock::now() + 30s);
  return conn;
}

// Outcome is all a client received up to the end of the stream.
struct Outcome {
  std::string Output;
  std::vector<size_t> DataSizes;
  std::optional<std::string> ExitPayload;
  std::optional<std::string> Error;
  int FramesAfterEnd = 0;  // frames after an exit or error frame
  bool Ended = false;      // the stream ended (or was reset) where a frame could begin
};

int32_t ExitStatus(const Outcome& o) {
  const std::string& p = *o.ExitPayload;
  return static_cast<int32_t>(
      (uint32_t{static_cast<uint8_t>(p[0])} << 24) | (uint32_t{static_cast<uint8_t>(p[1])} << 16) |
      (uint32_t{static_cast<uint8_t>(p[2])} << 8) | uint32_t{static_cast<uint8_t>(p[3])});
}

Outcome Drain(rpc::Conn& conn, std::string_view until = {}) {
  Outcome o;
  for (;;) {
    auto f = streamproto::Read(conn);
    if (!f) {
      // A server that closes with our frame unread resets the connection.
      o.Ended = f.error().Is(base::ErrEOF) || base::ErrnoOf(f.error()) == ECONNRESET;
      EXPECT_TRUE(o.Ended) << f.error().Message();
      return o;
    }
    if (o.ExitPayload || o.Error) ++o.FramesAfterEnd;
    switch (f->Type) {
      case streamproto::kTypeData:
        o.Output += f->Payload;
        o.DataSizes.push_back(f->Payload.size());
        break;
      case streamproto::kTypeExit:
        o.ExitPayload = f->Payload;
        break;
      case streamproto::kTypeError:
        o.Error = f->Payload;
        break;
      default:
        ADD_FAILURE() << "unexpected frame type " << int{f->Type};
    }
    if (!until.empty() && o.Output.find(until) != std::string::npos) return o;
  }
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0); }
  void TearDown() override { Stop(); }

  void Start(StreamServerConfig cfg) {
    cfg.SocketPath = socket_;
    cfg.Logger = base::Logger(sink_);
    if (!cfg.Command) cfg.Command = [](uint32_t) { return Sh("exit 0"); };
    if (!cfg.IsHostingAccount) cfg.IsHostingAccount = [](uint32_t) { return true; };
    if (!cfg.IsSuspended && cfg.AccountsDB.empty()) cfg.IsSuspended = [](uint32_t) { return false; };
    server_ = std::thread([this, cfg] { served_ = ServeStream(stop_, cfg); });
    ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::is_socket(socket_); }))
        << "the stream server's socket did not appear";
    // Another listener check: the socket answers.
    ASSERT_TRUE(Dial(socket_) != nullptr);
  }
  void Stop() {
    cancel_();
    if (server_.joinable()) server_.join();
  }
  bool Logged(std::string_view msg) const {
    for (const auto& line : sink_->Lines()) {
      if (line.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return true;
    }
    return false;
  }

  // Open connects as the panel (root in these tests, the configured AllowedUID) or as_uid,
  // and sends the open frame.
  std::unique_ptr<rpc::Conn> Open(uint32_t uid, uint32_t cols = 80, uint32_t rows = 24,
                                  std::optional<uint32_t> as_uid = std::nullopt) {
    auto conn = Dial(socket_, as_uid);
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_TRUE(streamproto::Write(*conn, streamproto::kTypeOpen, OpenPayload(uid, cols, rows)));
    }
    return conn;
  }

  // OpenCommand connects as as_uid and asks for a command line of uid.
  std::unique_ptr<rpc::Conn> OpenCommand(uint32_t uid, std::string_view command,
                                         std::optional<uint32_t> as_uid = std::nullopt) {
    auto conn = Dial(socket_, as_uid);
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_TRUE(streamproto::Write(*conn, streamproto::kTypeCommand, U32(uid) + std::string(command)));
    }
    return conn;
  }

  // OpenAdmitted opens a shell of uid as uid once the server admits it: a place given back
  // by a session that just ended may not be free yet. Empty when it never is.
  std::unique_ptr<rpc::Conn> OpenAdmitted(uint32_t uid, std::string_view ready) {
    for (int i = 0; i < 200; ++i) {
      auto conn = Dial(socket_, uid);
      if (!conn) return nullptr;
      if (streamproto::Write(*conn, streamproto::kTypeOpen, OpenPayload(uid, 80, 24))) {
        const Outcome o = Drain(*conn, ready);
        if (!o.Error && o.Output.find(ready) != std::string::npos) return conn;
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  testutil::TempDir dir_;
  std::string socket_ = dir_.Join("run/agent-stream.sock");
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Context::Background());
  base::Context& stop_ = ctx_.first;
  base::CancelFunc& cancel_ = ctx_.second;
  std::thread server_;
  base::Result<void> served_;
};

TEST_F(StreamTest, PanelOpensAnAccountShellAndGetsItsOutputAndExitStatus) {
  uint32_t spawned_for = 0;
  Start({.Command = [&](uint32_t uid) {
    spawned_for = uid;
    return Sh("printf 'hello from the shell\\n'; exit 3");
  }});
  auto conn = Open(20001);
  const Outcome o = Drain(*conn);
  EXPECT_EQ(spawned_for, 20001U);
  EXPECT_NE(o.Output.find("hello from the shell"), std::string::npos) << o.Output;
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(*o.ExitPayload, std::string("\0\0\0\3", 4));
  EXPECT_FALSE(o.Error);
  EXPECT_EQ(o.FramesAfterEnd, 0);
  EXPECT_TRUE(o.Ended);
  EXPECT_TRUE(Logged("terminal session started"));
  EXPECT_TRUE(Logged("terminal session closed"));
}

TEST_F(StreamTest, ShellKilledBySignalReportsMinusOne) {
  Start({.Command = [](uint32_t) { return Sh("kill -9 $$"); }});
  auto conn = Open(20001);
  const Outcome o = Drain(*conn);
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(*o.ExitPayload, "\xff\xff\xff\xff");
  EXPECT_EQ(ExitStatus(o), -1);
}

TEST_F(StreamTest, InputAndResizeReachTheShell) {
  Start({.Command = [](uint32_t) {
    return Sh("stty size; read l; echo \"got:$l\"; read x; stty size; exit 7");
  }});
  auto conn = Open(20001, 90, 30);
  EXPECT_NE(Drain(*conn, "30 90").Output.find("30 90"), std::string::npos);
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeData, "abc\r"));
  EXPECT_NE(Drain(*conn, "got:abc").Output.find("got:abc"), std::string::npos);
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeResize, U32(120) + U32(50)));
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeData, "\r"));
  const Outcome o = Drain(*conn);
  EXPECT_NE(o.Output.find("50 120"), std::string::npos) << o.Output;
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(ExitStatus(o), 7);
}

TEST_F(StreamTest, OutputTravelsInDataFramesOfAtMost32768Bytes) {
  Start({.Command = [](uint32_t) { return Sh("stty -opost; head -c 200000 /dev/zero | tr '\\0' a"); }});
  auto conn = Open(20001);
  const Outcome o = Drain(*conn);
  EXPECT_EQ(o.Output, std::string(200000, 'a'));
  for (size_t n : o.DataSizes) {
    EXPECT_GE(n, 1U);
    EXPECT_LE(n, 32768U);
  }
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(ExitStatus(o), 0);
}

TEST_F(StreamTest, RefusedOpenRequestsGetOneErrorFrame) {
  Start({.Command = [](uint32_t uid) -> base::Result<base::Command> {
           if (uid == 20007) return base::New("cage: cannot build");
           return Sh("exit 0");
         },
         .IsHostingAccount = [](uint32_t uid) { return uid != 20005; }});
  struct Case {
    std::string Name;
    uint8_t Type;
    std::string Payload;
    std::string Want;
  } const cases[] = {
      {"first frame data", streamproto::kTypeData, "ls\r", "expected TypeOpen"},
      {"short open", streamproto::kTypeOpen, OpenPayload(20001, 80, 24).substr(1),
       "streamproto: open payload length 11 (want 12)"},
      {"uid 0", streamproto::kTypeOpen, OpenPayload(0, 80, 24), "streamproto: open payload missing uid"},
      {"too wide", streamproto::kTypeOpen, OpenPayload(20001, 1001, 24),
       "streamproto: open payload geometry out of range"},
      {"system uid", streamproto::kTypeOpen, OpenPayload(19999, 80, 24), "uid not a hosting account"},
      {"not in hosting group", streamproto::kTypeOpen, OpenPayload(20005, 80, 24),
       "uid not a hosting account"},
      {"shell not built", streamproto::kTypeOpen, OpenPayload(20007, 80, 24), "spawn: cage: cannot build"},
  };
  for (const auto& c : cases) {
    auto conn = Dial(socket_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(streamproto::Write(*conn, c.Type, c.Payload));
    const Outcome o = Drain(*conn);
    EXPECT_EQ(o.Error.value_or("<none>"), c.Want) << c.Name;
    EXPECT_FALSE(o.ExitPayload) << c.Name;
    EXPECT_TRUE(o.Output.empty()) << c.Name;
    EXPECT_EQ(o.FramesAfterEnd, 0) << c.Name;
  }
  EXPECT_TRUE(Logged("stream panel uid below hosting range"));
  EXPECT_TRUE(Logged("stream panel uid not in hosting group"));
  EXPECT_TRUE(Logged("stream terminal"));
}

TEST_F(StreamTest, HostingAccountMayOpenItsOwnShellOnly) {
  uint32_t spawned_for = 0;
  Start({.AllowedUID = 999,
         .Command =
             [&](uint32_t uid) {
               spawned_for = uid;
               return Sh("echo own-shell");
             },
         // The group test is the panel's: an account asking for itself does not take it.
         .IsHostingAccount = [](uint32_t) { return false; }});
  auto own = Open(20011, 80, 24, 20011);
  const Outcome o = Drain(*own);
  EXPECT_NE(o.Output.find("own-shell"), std::string::npos);
  EXPECT_EQ(spawned_for, 20011U);
  ASSERT_TRUE(o.ExitPayload);

  auto other = Open(20012, 80, 24, 20011);
  const Outcome refused = Drain(*other);
  EXPECT_EQ(refused.Error.value_or("<none>"), "uid mismatch");
  EXPECT_TRUE(Logged("stream uid mismatch"));
}

TEST_F(StreamTest, PeersOutsideThePanelAndTheHostingRangeGetNothing) {
  Start({.AllowedUID = 999});
  for (uint32_t peer : {0U, 1000U, 19999U}) {
    auto conn = Dial(socket_, peer);
    ASSERT_TRUE(conn);
    // The server may have closed already: the open frame need not go out.
    (void)streamproto::Write(*conn, streamproto::kTypeOpen, OpenPayload(20001, 80, 24));
    const Outcome o = Drain(*conn);
    EXPECT_TRUE(o.Ended) << peer;
    EXPECT_FALSE(o.Error) << peer;
    EXPECT_FALSE(o.ExitPayload) << peer;
  }
  EXPECT_TRUE(Logged("stream rejected peer"));
}

TEST_F(StreamTest, SilentClientIsClosedWithoutAFrame) {
  Start({.OpenTimeout = 200ms});
  auto conn = Dial(socket_);
  const Outcome o = Drain(*conn);
  EXPECT_TRUE(o.Ended);
  EXPECT_FALSE(o.Error);
  EXPECT_TRUE(Logged("stream read open"));
}

TEST_F(StreamTest, UnknownFramesAreSkippedAndTheSessionGoesOn) {
  Start({.Command = [](uint32_t) { return Sh("read l; echo \"got:$l\""); }});
  auto conn = Open(20001);
  ASSERT_TRUE(streamproto::Write(*conn, 9, "??"));
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeOpen, OpenPayload(20002, 80, 24)));
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeData, "still-here\r"));
  const Outcome o = Drain(*conn);
  EXPECT_NE(o.Output.find("got:still-here"), std::string::npos) << o.Output;
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(ExitStatus(o), 0);
  EXPECT_TRUE(Logged("stream: unknown frame type"));
}

TEST_F(StreamTest, InvalidResizeEndsTheSessionWithAnExitFrame) {
  Start({.Command = [](uint32_t) { return Sh("echo ready; exec sleep 1000"); }});
  auto conn = Open(20001);
  Drain(*conn, "ready");
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeResize, U32(0) + U32(24)));
  const Outcome o = Drain(*conn);
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(ExitStatus(o), -1);
  EXPECT_TRUE(Logged("terminal pump"));
}

TEST_F(StreamTest, ClientHangingUpEndsTheShell) {
  const std::string pid_file = dir_.Join("shell.pid");
  Start({.Command = [&](uint32_t) { return Sh("echo $$ > " + pid_file + "; echo ready; exec sleep 1000"); }});
  auto conn = Open(20001);
  Drain(*conn, "ready");
  const pid_t pid = std::stoi(*base::ReadFile(pid_file));
  ASSERT_EQ(::kill(pid, 0), 0);
  conn.reset();
  // The server reaps the shell once it has gone.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(StreamTest, StopEndsRunningSessionsWithAnExitFrame) {
  Start({.Command = [](uint32_t) { return Sh("echo ready; exec sleep 1000"); }});
  auto conn = Open(20001);
  Drain(*conn, "ready");
  auto idle = Dial(socket_);  // connected, never opens
  Stop();
  EXPECT_TRUE(served_);
  const Outcome o = Drain(*conn);
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(ExitStatus(o), -1);
  EXPECT_TRUE(o.Ended);
  EXPECT_TRUE(Drain(*idle).Ended);
}

TEST_F(StreamTest, SocketIsPreparedAndAStaleFileReplaced) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("run"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(socket_, "left behind"));
  Start({});
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666U);
}

TEST_F(StreamTest, LoginShellThroughTheCageCommand) {
  // The account's real command line, run by the development stand-in of systemd-run, which
  // starts the login shell as the account on the agent's terminal (without the sandbox).
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uint32_t uid = nobody->pw_uid;
  const std::string state = dir_.Join("state");
  Start({.Command = [&](uint32_t u) -> base::Result<base::Command> {
    auto cmd = cage::SpawnCommand(u);
    if (!cmd) return cmd.error();
    cmd->Argv[0] = std::string(VESTRION_SOURCE_DIR) + "/dev/standins/systemd-run";
    cmd->Env = {"VESTRION_DEV_STATE_DIR=" + state};
    return cmd;
  }});
  auto conn = Open(uid);
  ASSERT_TRUE(
      streamproto::Write(*conn, streamproto::kTypeData, "echo \"me=$(id -u):$USER:$TERM\"; exit 4\r"));
  const Outcome o = Drain(*conn);
  EXPECT_NE(o.Output.find("me=" + std::to_string(uid) + ":nobody:xterm-256color"), std::string::npos)
      << o.Output;
  ASSERT_TRUE(o.ExitPayload) << o.Output;
  EXPECT_EQ(ExitStatus(o), 4) << o.Output;
}

TEST(ServeStreamTest, SocketThatCannotBePreparedIsAnError) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), "x"));
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  auto r = ServeStream(stop, {.SocketPath = dir.Join("file/sub/s.sock"), .AccountsDB = dir.Join("panel.db")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("stream: mkdir: ")) << r.error().Message();
}

// A suspended account gets no shell: not from the panel, not from its own SSH login; the
// flag read from the panel database at each open, so unsuspension gives the shell back.
TEST_F(StreamTest, SuspendedAccountGetsNoShellUntilUnsuspended) {
  const std::string db_path = dir_.Join("panel.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  const auto exec = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  };
  exec(
      "CREATE TABLE accounts (username TEXT, uid INTEGER UNIQUE, suspended INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO accounts VALUES ('shop', 20021, 1);");
  Start({.AllowedUID = 0, .AccountsDB = db_path, .Command = [](uint32_t) { return Sh("echo shell-open"); }});

  struct Road {
    std::string Name;
    std::optional<uint32_t> AsUID;
  } const roads[] = {{"panel terminal", std::nullopt}, {"own ssh login", 20021}};
  for (const Road& road : roads) {
    auto conn = Open(20021, 80, 24, road.AsUID);
    const Outcome o = Drain(*conn);
    EXPECT_EQ(o.Error.value_or("<none>"), "account suspended") << road.Name;
    EXPECT_EQ(o.Output, "") << road.Name;
    EXPECT_FALSE(o.ExitPayload) << road.Name;
  }
  EXPECT_TRUE(Logged("stream account suspended"));

  exec("UPDATE accounts SET suspended = 0 WHERE uid = 20021;");
  for (const Road& road : roads) {
    auto conn = Open(20021, 80, 24, road.AsUID);
    const Outcome o = Drain(*conn);
    EXPECT_FALSE(o.Error) << road.Name << ": " << o.Error.value_or("");
    EXPECT_NE(o.Output.find("shell-open"), std::string::npos) << road.Name;
  }
  sqlite3_close(db);

  // A database that cannot be read refuses rather than guesses.
  ASSERT_EQ(std::rename(db_path.c_str(), (db_path + ".gone").c_str()), 0);
  auto conn = Open(20021);
  EXPECT_EQ(Drain(*conn).Error.value_or("<none>"), "account status unavailable");
  EXPECT_TRUE(Logged("stream account status"));
}

TEST(ServeStreamTest, AccountsDatabaseIsRequired) {
  testutil::TempDir dir;
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  auto r = ServeStream(stop, {.SocketPath = dir.Join("s.sock")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stream: accounts db path is required");
}

// One uid holds at most its share of terminal sessions: the next is refused with an error
// frame, other uids are not affected, and a closed session frees its place.
TEST_F(StreamTest, ConnectionsPerUIDAreBounded) {
  Start({.AllowedUID = 999, .MaxPerAccount = 2, .Command = [](uint32_t) {
           return Sh("echo ready; exec sleep 1000");
         }});
  std::vector<std::unique_ptr<rpc::Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Open(20031, 80, 24, 20031));
    Drain(*held.back(), "ready");
  }
  for (int i = 0; i < 3; ++i) {
    auto refused = Open(20031, 80, 24, 20031);
    ASSERT_TRUE(refused);
    const Outcome o = Drain(*refused);
    EXPECT_EQ(o.Error.value_or("<none>"), "too many terminal sessions open for this account");
    EXPECT_FALSE(o.ExitPayload);
  }
  size_t limit_lines = 0;
  for (const auto& line : sink_->Lines())
    limit_lines += line.find("stream connection limit") != std::string::npos;
  EXPECT_EQ(limit_lines, 1U) << "one warning per stretch of refusals";

  auto other = Open(20032, 80, 24, 20032);
  EXPECT_NE(Drain(*other, "ready").Output.find("ready"), std::string::npos);

  held.front().reset();  // the shell ends and its place is given back
  bool reopened = false;
  for (int i = 0; i < 200 && !reopened; ++i) {
    // Until the place is given back the server may close before the open frame is written.
    auto again = Dial(socket_, 20031);
    ASSERT_TRUE(again);
    const bool sent =
        streamproto::Write(*again, streamproto::kTypeOpen, OpenPayload(20031, 80, 24)).has_value();
    reopened = sent && !Drain(*again, "ready").Error;
    if (!reopened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reopened);
}

// EndInput shuts down the client's sending side only: it has no more input, and waits for
// the rest of the output.
void EndInput(rpc::Conn& conn) {
  ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
}

// An SSH client whose input ends (ssh < /dev/null, a script piped in, a client that went
// away without a terminal) ends its session: the shell reads the end of its input, the
// output up to there arrives, and the account's place is given back, however many sessions
// ended so: more than the account may hold at once, each kept connected by its client.
TEST_F(StreamTest, SessionsWhoseInputEndsEndAndGiveTheirPlaceBack) {
  Start({.AllowedUID = 999, .Command = [](uint32_t) {
           return Sh("echo ready; while read -r l; do echo \"got:$l\"; done; exit 4");
         }});
  std::vector<std::unique_ptr<rpc::Conn>> held;
  for (size_t i = 0; i < kDefaultMaxPerAccount + 4; ++i) {
    auto conn = OpenAdmitted(20041, "ready");
    ASSERT_TRUE(conn) << "session " << i << " was refused";
    ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeData, "line-" + std::to_string(i) + "\r"));
    EndInput(*conn);
    const Outcome o = Drain(*conn);
    EXPECT_NE(o.Output.find("got:line-" + std::to_string(i)), std::string::npos) << o.Output;
    ASSERT_TRUE(o.ExitPayload) << "session " << i << ": " << o.Output;
    EXPECT_EQ(ExitStatus(o), 4);
    held.push_back(std::move(conn));
  }
  EXPECT_TRUE(OpenAdmitted(20041, "ready")) << "the next login is refused";
}

// A shell that takes the end-of-file character as a byte (a program holding the terminal raw)
// runs on after the end of its input, until its client goes.
TEST_F(StreamTest, ShellThatIgnoresTheEndOfItsInputEndsWithItsClient) {
  const std::string pid_file = dir_.Join("shell.pid");
  Start({.Command = [&](uint32_t) {
    return Sh("echo $$ > " + pid_file + "; stty raw -echo; echo ready; exec sleep 1000");
  }});
  auto conn = Open(20001);
  Drain(*conn, "ready");
  EndInput(*conn);
  const pid_t pid = std::stoi(*base::ReadFile(pid_file));
  ASSERT_EQ(::kill(pid, 0), 0);
  conn.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// A command line of the account (a cron job through vestrion-cage-enter) runs without a
// terminal: its input until the client's ends, output and error together, its exit status.
// The line itself, which may hold the account's secrets, is not logged.
TEST_F(StreamTest, AccountRunsACommandLine) {
  std::string built;
  Start({.AllowedUID = 999, .Job = [&](uint32_t uid, std::string_view script) -> base::Result<base::Command> {
           built = std::to_string(uid) + ":" + std::string(script);
           return Sh(std::string(script));
         }});
  const std::string line =
      "test -t 0 || echo no-tty; while read -r l; do echo \"in:$l\"; done; echo err >&2; exit 9 # s3cret";
  auto conn = OpenCommand(20051, line, 20051);
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeData, "one\ntwo\n"));
  ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeResize, U32(0) + U32(0)));  // no terminal: skipped
  EndInput(*conn);
  const Outcome o = Drain(*conn);
  EXPECT_EQ(o.Output, "no-tty\nin:one\nin:two\nerr\n");
  ASSERT_TRUE(o.ExitPayload);
  EXPECT_EQ(ExitStatus(o), 9);
  EXPECT_EQ(built, "20051:" + line);
  EXPECT_TRUE(Logged("command session started"));
  EXPECT_TRUE(Logged("command session closed"));
  for (const auto& l : sink_->Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(StreamTest, RefusedCommandLines) {
  Start({.AllowedUID = 999,
         .Job = [](uint32_t, std::string_view) { return Sh("echo ran"); },
         .IsSuspended = [](uint32_t uid) -> base::Result<bool> { return uid == 20054; }});
  struct Case {
    std::string Name;
    std::optional<uint32_t> AsUID;  // none: the panel
    std::string Payload;
    std::string Want;
  } const cases[] = {
      {"from the panel", 999, U32(20051) + "id", "commands run for the account itself only"},
      {"another account's", 20052, U32(20051) + "id", "uid mismatch"},
      {"no command", 20051, U32(20051), "streamproto: command payload has no command"},
      {"NUL in the command", 20051, U32(20051) + std::string("a\0b", 3),
       "streamproto: command holds a NUL byte"},
      {"suspended account", 20054, U32(20054) + "id", "account suspended"},
  };
  for (const auto& c : cases) {
    auto conn = Dial(socket_, c.AsUID);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(streamproto::Write(*conn, streamproto::kTypeCommand, c.Payload));
    const Outcome o = Drain(*conn);
    EXPECT_EQ(o.Error.value_or("<none>"), c.Want) << c.Name;
    EXPECT_EQ(o.Output, "") << c.Name;
    EXPECT_FALSE(o.ExitPayload) << c.Name;
  }
}

// A command whose client goes away (cron killed, say) ends with it.
TEST_F(StreamTest, CommandWhoseClientHangsUpEnds) {
  const std::string pid_file = dir_.Join("job.pid");
  Start({.AllowedUID = 999, .Job = [&](uint32_t, std::string_view) {
           return Sh("echo $$ > " + pid_file + "; echo ready; exec sleep 1000");
         }});
  auto conn = OpenCommand(20051, "sleep 1000", 20051);
  Drain(*conn, "ready");
  const pid_t pid = std::stoi(*base::ReadFile(pid_file));
  ASSERT_EQ(::kill(pid, 0), 0);
  conn.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// An account's cron jobs have a share of their own: running commands never keep it from
// opening its terminals, nor its terminals its commands; connections beyond both shares are
// refused on the accepting thread, before they cost a thread.
TEST_F(StreamTest, CommandsAndTerminalsAreBoundedApart) {
  Start({.AllowedUID = 999,
         .MaxPerAccount = 1,
         .MaxCommandsPerAccount = 2,
         .Command = [](uint32_t) { return Sh("echo ready; exec sleep 1000"); },
         .Job = [](uint32_t, std::string_view) { return Sh("echo ready; exec sleep 1000"); }});
  constexpr std::string_view kFull = "too many sessions open for this account";
  // Begin starts a session of 20061 (its first frame) and gives its first answer, once the
  // place of a session that just ended has been given back (no terminal ends in this test).
  const auto begin = [&](uint8_t type, const std::string& payload) {
    std::pair<std::unique_ptr<rpc::Conn>, Outcome> got;
    for (int i = 0; i < 200; ++i) {
      got.first = Dial(socket_, 20061);
      if (!got.first) break;
      (void)streamproto::Write(*got.first, type, payload);
      got.second = Drain(*got.first, "ready");
      const bool place_owed = got.second.Error == kFull ||
                              got.second.Error == "too many commands running for this account" ||
                              (!got.second.Error && got.second.Output.empty());
      if (!place_owed) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  };
  const std::string terminal = OpenPayload(20061, 80, 24);
  const std::string job = U32(20061) + "job";

  auto first_job = begin(streamproto::kTypeCommand, job);
  EXPECT_EQ(first_job.second.Output, "ready\n");
  auto shell = begin(streamproto::kTypeOpen, terminal);
  EXPECT_NE(shell.second.Output.find("ready"), std::string::npos) << "the job took the terminal's place";
  EXPECT_EQ(begin(streamproto::kTypeOpen, terminal).second.Error.value_or("<none>"),
            "too many terminal sessions open for this account");
  auto second_job = begin(streamproto::kTypeCommand, job);
  EXPECT_EQ(second_job.second.Output, "ready\n") << "the terminal took the job's place";

  auto beyond = Dial(socket_, 20061);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(Drain(*beyond).Error.value_or("<none>"), kFull);

  first_job.first.reset();  // a job ends, and its place is given back
  EXPECT_EQ(begin(streamproto::kTypeCommand, job).second.Output, "ready\n");
}

TEST(HostingAccountTest, MembershipThroughThePrimaryGroup) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const struct group* primary = ::getgrgid(nobody->pw_gid);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(IsHostingAccount(nobody->pw_uid, primary->gr_name));
  EXPECT_FALSE(IsHostingAccount(nobody->pw_uid, "root"));
  EXPECT_FALSE(IsHostingAccount(3999999, primary->gr_name));
  EXPECT_FALSE(IsHostingAccount(nobody->pw_uid, "no-such-group-here"));
}

}  // namespace
}  // namespace vestrion::agent::stream
