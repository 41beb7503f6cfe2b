// The local mail gate as Postfix's pipe runs it, against a scripted SMTP service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <thread>

#include "pkg/base/runner.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::mailgate {
namespace {

// Runs the gate binary as a child process, feeds it a message on standard input and checks both
// ends: the exit status and output it gives its caller, and the SMTP commands and data a thread of
// the test receives on a Unix socket. The scripted service must exist before the gate starts, or
// there is no socket to connect to. Its records are read after the gate has ended, because reading
// them first joins the thread, which runs until its one session is over. Scripted replies steer a
// session into each kind of refusal.
constexpr std::string_view kTrace = "Received: by mail.example.test (Postfix, from userid 1001)\n";

// ScriptedSMTP accepts one session and answers each command with 250 (XCLIENT with a new
// greeting, DATA with 354), or with the reply given for the command's first word; it keeps what
// the client said, the message's data apart.
class ScriptedSMTP {
 public:
  // The socket is listening before the thread starts, so a gate that connects before Serve reaches
  // accept waits in the backlog. The thread starts last, once the descriptors it polls are in
  // place.
  ScriptedSMTP(const std::string& path, std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    auto l = rpc::ListenUnix(path);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    int wake[2];
    EXPECT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    wake_r_ = base::UniqueFd(wake[0]);
    wake_w_ = base::UniqueFd(wake[1]);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSMTP() {
    // Closing the only write end raises POLLHUP on wake_r_, so poll in Serve returns without
    // POLLIN on the listener and the thread ends at once instead of after 30 seconds.
    wake_w_.reset();  // ends a wait for a client that never came
    if (thread_.joinable()) thread_.join();
  }
  ScriptedSMTP(const ScriptedSMTP&) = delete;
  ScriptedSMTP& operator=(const ScriptedSMTP&) = delete;

  // Commands are the client's command lines; nullopt when nobody connected.
  std::optional<std::vector<std::string>> Commands() {
    // The join waits for the session to end and also makes the thread's writes visible here, since
    // commands_ and data_ have no lock. A later call finds the thread already joined and just
    // returns the record.
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  std::string Data() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void Serve() {
    std::array<pollfd, 2> p{{{listener_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}}};
    // Below 1 covers both timeout and error. Only the listener's entry is examined, so a client
    // already waiting is served even if the wake pipe has closed too.
    if (::poll(p.data(), p.size(), 30'000) < 1 || (p[0].revents & POLLIN) == 0) return;
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    rpc::Conn conn(std::move(fd), "client");
    // One point in time for the whole session, not renewed at each read.
    conn.SetReadDeadline(rpc::Conn::Clock::now() + std::chrono::seconds(30));
    // From here on the record is an empty list rather than nullopt, which tells a client that
    // connected and said nothing from no client at all.
    commands_.emplace();
    (void)conn.Write("220 mail.example.test ESMTP\r\n");
    // Bytes received but not yet consumed: one read may bring half a line or several, so both
    // branches below search here first and read more only when no terminator is found.
    std::string pending;
    bool in_data = false;
    std::array<char, 4096> buf{};
    for (;;) {
      if (in_data) {
        const size_t end = pending.find("\r\n.\r\n");
        if (end == std::string::npos) {
          if (!Fill(conn, buf, pending)) return;
          continue;
        }
        // Keeps the line break that ends the last line and drops the lone dot. With "hi\r\n.\r\n",
        // end is 2: data_ becomes "hi\r\n" and 7 bytes leave pending. Doubled leading dots stay
        // doubled, so tests compare the data as sent on the wire.
        data_ = pending.substr(0, end + 2);
        pending.erase(0, end + 5);
        in_data = false;
        (void)conn.Write(Reply("END", "250 2.0.0 Ok: queued as ABC") + "\r\n");
        continue;
      }
      const size_t nl = pending.find("\r\n");
      if (nl == std::string::npos) {
        if (!Fill(conn, buf, pending)) return;
        continue;
      }
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 2);
      commands_->push_back(line);
      const std::string verb = line.substr(0, line.find_first_of(" :"));
      // Answered before the script is consulted, so an "EHLO" entry in replies has no effect.
      if (verb == "EHLO") {
        (void)conn.Write("250-mail.example.test\r\n250 XCLIENT LOGIN\r\n");
        continue;
      }
      const std::string fallback = verb == "XCLIENT" ? "220 mail.example.test ESMTP"
                                   : verb == "DATA"  ? "354 End data with <CR><LF>.<CR><LF>"
                                                     : "250 2.0.0 Ok";
      const std::string reply = Reply(verb, fallback);
      (void)conn.Write(reply + "\r\n");
      if (verb == "QUIT") return;
      // A scripted refusal of DATA leaves the session reading commands; otherwise the client's
      // next command would be swallowed as message text.
      if (verb == "DATA" && reply.starts_with("354")) in_data = true;
    }
  }

  static bool Fill(rpc::Conn& conn, std::array<char, 4096>& buf, std::string& pending) {
    auto n = conn.Read(buf);
    // A failed read ends Serve. The commands so far are kept, but data_ stays empty unless the
    // final dot arrived.
    if (!n) return false;
    pending.append(buf.data(), *n);
    return true;
  }

  std::string Reply(const std::string& verb, const std::string& fallback) const {
    const auto it = replies_.find(verb);
    return it == replies_.end() ? fallback : it->second;
  }

  const std::map<std::string, std::string> replies_;
  base::UniqueFd listener_;
  base::UniqueFd wake_r_;
  base::UniqueFd wake_w_;
  std::thread thread_;
  std::optional<std::vector<std::string>> commands_;
  std::string data_;
};

struct GateOutcome {
  // Stays -1 when the gate could not be run, which matches no status the tests expect.
  int ExitCode = -1;
  std::string Output;
};

GateOutcome RunGate(std::vector<std::string> args, const std::string& message) {
  std::vector<std::string> argv = {VESTRION_MAIL_GATE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ExecRunner runner;
  auto run = runner.Run(base::Context(), {.Argv = std::move(argv), .ClearEnv = true, .StdinData = message});
  EXPECT_TRUE(run);
  if (!run) return {};
  return {run->ExitCode, run->StdoutData};
}

// A tenant's message goes in logged in as its uid, taken from pickup's first line and not from
// a copy of it further down, with the message intact in SMTP's form.
TEST(MailGateTest, ResubmitsAsTheSubmittingUid) {
  testutil::TempDir dir;
  const std::string sock = dir.Join("vestrion-local");
  ScriptedSMTP smtp(sock, {});
  // The second trace line names userid 0, so a gate that took the last match would show a
  // different login. The dotted lines and the missing final line feed exercise dot doubling and
  // the closing line break.
  const std::string message = std::string(kTrace) +
                              "\tid 4ABC; Mon, 1 Jan 2024 00:00:00 +0000 (UTC)\n"
                              "Received: by mail.example.test (Postfix, from userid 0)\n"
                              "Subject: hello\n\n.one dot\n..two dots\nlast line without end";
  const GateOutcome out = RunGate({sock, "a@alice.test", "b@bob.test", "c@carol.test"}, message);
  EXPECT_EQ(out.ExitCode, 0) << out.Output;
  const std::vector<std::string> want = {
      "EHLO localhost",       "XCLIENT LOGIN=uid:1001", "EHLO localhost", "MAIL FROM:<a@alice.test>",
      "RCPT TO:<b@bob.test>", "RCPT TO:<c@carol.test>", "DATA",           "QUIT"};
  EXPECT_EQ(smtp.Commands(), want);
  EXPECT_EQ(smtp.Data(),
            "Received: by mail.example.test (Postfix, from userid 1001)\r\n"
            "\tid 4ABC; Mon, 1 Jan 2024 00:00:00 +0000 (UTC)\r\n"
            "Received: by mail.example.test (Postfix, from userid 0)\r\n"
            "Subject: hello\r\n\r\n..one dot\r\n...two dots\r\nlast line without end\r\n");
}

// Root's mail and Postfix's own requeues (the queue's owner) are the mail system's: no login.
TEST(MailGateTest, TheMailSystemGoesInWithoutALogin) {
  testutil::TempDir dir;
  const std::string sock = dir.Join("vestrion-local");
  std::vector<uint32_t> system = {0};
  // Only root can give the socket's directory to another user, so the owner case is added just
  // then; otherwise the loop covers uid 0 alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4242), 0);
    system.push_back(4242);
  }
  for (const uint32_t uid : system) {
    ScriptedSMTP smtp(sock, {});
    // The empty sender argument must come out as the null sender, "MAIL FROM:<>".
    const GateOutcome out = RunGate({sock, "", "root@example.test"}, "Received: by h (Postfix, from userid " +
                                                                         std::to_string(uid) + ")\n\nx\n");
    EXPECT_EQ(out.ExitCode, 0) << out.Output;
    const std::vector<std::string> want = {"EHLO localhost", "MAIL FROM:<>", "RCPT TO:<root@example.test>",
                                           "DATA", "QUIT"};
    EXPECT_EQ(smtp.Commands(), want) << uid;
    ::unlink(sock.c_str());
  }
}

// The service's verdict becomes pipe's: a 4xx reply defers the message, a 5xx reply bounces it,
// and the reply is what pipe logs.
TEST(MailGateTest, RepliesBecomeTheExitStatus) {
  struct Case {
    std::string Name;
    std::map<std::string, std::string> Replies;
    int WantExit;
    std::string WantOutput;
    // True only where the refusal follows the final dot; a refusal at XCLIENT, MAIL or RCPT must
    // stop the gate before it sends any of the message.
    bool WantData;
  };
  const std::vector<Case> cases = {
      {"rate limit at the end of data",
       {{"END", "450 4.7.1 <a@alice.test>: End-of-data rejected: Rate limit exceeded - try again later"}},
       75,
       "vestrion-mail-gate: 450 4.7.1 <a@alice.test>: End-of-data rejected: Rate limit exceeded - try "
       "again later\n",
       true},
      {"sender of another account",
       {{"RCPT", "553 5.7.1 <b@bob.test>: Sender address rejected: not owned by user uid:1001"}},
       77,
       "vestrion-mail-gate: 553 5.7.1 <b@bob.test>: Sender address rejected: not owned by user uid:1001\n",
       false},
      {"login refused",
       {{"XCLIENT", "550 5.7.0 Error: insufficient authorization"}},
       77,
       "vestrion-mail-gate: 550 5.7.0 Error: insufficient authorization\n",
       false},
      {"busy at MAIL",
       {{"MAIL", "421 4.3.2 Service shutting down"}},
       75,
       "vestrion-mail-gate: 421 4.3.2 Service shutting down\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    const std::string sock = dir.Join("vestrion-local");
    ScriptedSMTP smtp(sock, c.Replies);
    const GateOutcome out =
        RunGate({sock, "a@alice.test", "x@elsewhere.test"}, std::string(kTrace) + "\nbody\n");
    EXPECT_EQ(out.ExitCode, c.WantExit);
    EXPECT_EQ(out.Output, c.WantOutput);
    EXPECT_EQ(!smtp.Data().empty(), c.WantData);
  }
}

// What cannot be attributed or put on a command line never reaches the service.
TEST(MailGateTest, RefusesBeforeConnecting) {
  struct Case {
    std::string Name;
    // Without the socket path, which differs for each case and is put in front below.
    std::vector<std::string> Args;
    std::string Message;
    int WantExit;
  };
  // The address cases carry a valid trace line, so only the address can cause the refusal. Passed
  // on unchecked, the sender with a line break would add a recipient of its own to the session.
  // "1x" must be refused as a whole, not read as 1.
  const std::vector<Case> cases = {
      {"no trace line", {"a@alice.test", "b@bob.test"}, "Subject: x\n\nbody\n", 75},
      {"trace line of another program",
       {"a@alice.test", "b@bob.test"},
       "Received: by h (Other, from userid 1001)\n\nbody\n",
       75},
      {"uid that is no number",
       {"a@alice.test", "b@bob.test"},
       "Received: by h (Postfix, from userid 1x)\n",
       75},
      {"empty message", {"a@alice.test", "b@bob.test"}, "", 75},
      {"line break in the sender",
       {"a@alice.test>\r\nRCPT TO:<c@carol.test", "b@bob.test"},
       std::string(kTrace),
       77},
      {"line break in a recipient", {"a@alice.test", "b@bob.test>\nDATA"}, std::string(kTrace), 77},
      {"no recipient", {"a@alice.test"}, std::string(kTrace), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    const std::string sock = dir.Join("vestrion-local");
    ScriptedSMTP smtp(sock, {});
    std::vector<std::string> args = {sock};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const GateOutcome out = RunGate(args, c.Message);
    EXPECT_EQ(out.ExitCode, c.WantExit) << out.Output;
    EXPECT_TRUE(out.Output.starts_with("vestrion-mail-gate: ")) << out.Output;
    // Unblock the service, which waits for a client that is not coming.
    { auto closer = rpc::DialUnix(base::Context(), sock, std::chrono::seconds(5)); }
    // The gate has already exited, so had it connected, its session would have been accepted ahead
    // of the closer's and its commands would appear here. The closer itself says nothing, hence an
    // empty list and not nullopt.
    EXPECT_EQ(smtp.Commands(), std::vector<std::string>{}) << "the gate spoke to the service";
  }
}

TEST(MailGateTest, AServiceThatIsNotThereDefers) {
  testutil::TempDir dir;
  // Nothing listens at this path. The status is the one used for 4xx replies, and the output has
  // to name the socket that could not be reached.
  const GateOutcome out = RunGate({dir.Join("none"), "a@alice.test", "b@bob.test"}, std::string(kTrace));
  EXPECT_EQ(out.ExitCode, 75);
  EXPECT_NE(out.Output.find(dir.Join("none")), std::string::npos) << out.Output;
}

}  // namespace
}  // namespace vestrion::mailgate
