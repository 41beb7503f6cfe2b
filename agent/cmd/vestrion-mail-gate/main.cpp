// vestrion-mail-gate: Postfix's pipe runs this, as the gate's own user, for every message of
// the sendmail command (master.cf makes it pickup's content filter), with the message on
// standard input:
//
//   vestrion-mail-gate <socket> <sender> <recipient>...
//
// Postfix's policy services see only SMTP sessions, so the sendmail command's mail would be
// nobody's. The gate resubmits it to the smtpd at <socket> logged in (XCLIENT LOGIN) as
// "uid:<n>", the submitting uid that pickup names in the trace line it puts first, which no
// submitter can forge; there the sender check and the rate limits apply as to any login. Root's
// mail and Postfix's own requeues go in without a login. The exit status tells pipe what became
// of the message (sysexits): 0 taken, 75 later (refused for now, or no answer), 77 refused
// (pipe bounces it); what went wrong is written to standard output, which pipe logs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/rpc/net.h"

namespace {

using namespace vestrion;  // NOLINT(google-build-using-namespace)

constexpr int kExitTaken = 0;
constexpr int kExitUsage = 64;    // EX_USAGE
constexpr int kExitLater = 75;    // EX_TEMPFAIL
constexpr int kExitRefused = 77;  // EX_NOPERM
constexpr auto kDialTimeout = std::chrono::seconds(30);
// Postfix's own client waits this long for the end of DATA, where milters and policies run.
constexpr auto kReplyTimeout = std::chrono::seconds(600);
constexpr size_t kMaxLine = 4096;
constexpr std::string_view kTracePrefix = "Received: by ";
constexpr std::string_view kTraceUid = " (Postfix, from userid ";

[[noreturn]] void Exit(int status, std::string_view why) {
  const std::string line = base::Format("vestrion-mail-gate: %s\n", why);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::exit(status);
}

// SubmitterUID reads n from pickup's "Received: by <host> (Postfix, from userid <n>)".
std::optional<uint32_t> SubmitterUID(std::string_view line) {
  if (!line.starts_with(kTracePrefix) || !line.ends_with(')')) return std::nullopt;
  const size_t at = line.find(kTraceUid);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = line.substr(at + kTraceUid.size(), line.size() - 1 - at - kTraceUid.size());
  uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return uid;
}

// Input reads the message from standard input in blocks.
class Input {
 public:
  // Next gives the next block; empty at the end.
  std::string_view Next() {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf_.data(), buf_.size());
      if (n >= 0) return {buf_.data(), static_cast<size_t>(n)};
      if (errno != EINTR)
        Exit(kExitLater, base::Format("read the message: %s", base::SysError(errno).Message()));
    }
  }

 private:
  std::array<char, size_t{64} << 10> buf_{};
};

// Transmitter turns the message's lines into SMTP's DATA: CRLF line ends, a dot doubled where it
// begins a line, the closing dot.
class Transmitter {
 public:
  explicit Transmitter(rpc::Conn& conn) : conn_(conn) {}

  void Add(std::string_view block) {
    for (const char c : block) {
      if (at_line_start_ && c == '.') out_ += '.';
      if (c == '\n' && prev_ != '\r') out_ += '\r';
      out_ += c;
      at_line_start_ = c == '\n';
      prev_ = c;
    }
    if (out_.size() >= (size_t{64} << 10)) Flush();
  }

  void Finish() {
    if (!at_line_start_) out_ += "\r\n";
    out_ += ".\r\n";
    Flush();
  }

 private:
  void Flush() {
    conn_.SetWriteDeadline(rpc::Conn::Clock::now() + kReplyTimeout);
    if (auto wrote = conn_.Write(out_); !wrote)
      Exit(kExitLater, "send the message: " + wrote.error().Message());
    out_.clear();
  }

  rpc::Conn& conn_;
  std::string out_;
  bool at_line_start_ = true;
  char prev_ = '\n';
};

struct Reply {
  int Code = 0;
  std::string Text;  // the last line
};

// Session is one SMTP session with the resubmission service.
class Session {
 public:
  explicit Session(std::unique_ptr<rpc::Conn> conn) : conn_(std::move(conn)) {}

  rpc::Conn& Conn() { return *conn_; }

  Reply Read() {
    conn_->SetReadDeadline(rpc::Conn::Clock::now() + kReplyTimeout);
    for (;;) {
      const std::string line = ReadLine();
      if (line.size() < 3) Exit(kExitLater, "malformed reply: " + line);
      if (line.size() > 3 && line[3] == '-') continue;
      Reply reply;
      const auto [end, ec] = std::from_chars(line.data(), line.data() + 3, reply.Code);
      if (ec != std::errc() || end != line.data() + 3) Exit(kExitLater, "malformed reply: " + line);
      reply.Text = line;
      return reply;
    }
  }

  Reply Command(std::string_view command) {
    conn_->SetWriteDeadline(rpc::Conn::Clock::now() + kReplyTimeout);
    if (auto wrote = conn_->Write(std::string(command) + "\r\n"); !wrote)
      Exit(kExitLater, base::Format("send %s: %s", command, wrote.error().Message()));
    return Read();
  }

  // Expect runs command and ends the gate unless the reply's class is want (2 or 3): a 4xx
  // reply, or none, defers the message; a 5xx reply refuses it.
  void Expect(std::string_view command, int want) {
    const Reply reply = Command(command);
    if (reply.Code / 100 == want) return;
    Exit(reply.Code / 100 == 5 ? kExitRefused : kExitLater, reply.Text);
  }

 private:
  std::string ReadLine() {
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (pending_.size() > kMaxLine) Exit(kExitLater, "reply line too long");
      std::array<char, 1024> buf{};
      auto n = conn_->Read(buf);
      if (!n) Exit(kExitLater, "read the reply: " + n.error().Message());
      pending_.append(buf.data(), *n);
    }
  }

  std::unique_ptr<rpc::Conn> conn_;
  std::string pending_;
};

// FirstLine reads the message's first line, and gives it with what followed it in the block.
std::pair<std::string, std::string> FirstLine(Input& in) {
  std::string text;
  for (;;) {
    const std::string_view block = in.Next();
    if (block.empty()) return {text, ""};
    text.append(block);
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) return {text.substr(0, nl), text.substr(nl)};
    if (text.size() > kMaxLine) return {"", text};
  }
}

// SystemUID: root and Postfix, the owner of its queue (a requeued message is its), are the
// mail system itself and not a tenant.
bool SystemUID(uint32_t uid, const std::string& socket) {
  if (uid == 0) return true;
  struct stat st {};
  const std::string dir = socket.substr(0, socket.rfind('/'));
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == uid;
}

bool OneLine(std::string_view address) {
  return std::ranges::none_of(address,
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string Path(std::string_view address) {
  std::string out = "<";
  out += address;
  out += ">";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Exit(kExitUsage, "usage: vestrion-mail-gate <socket> <sender> <recipient>...");
  const std::string socket = argv[1];
  const std::string sender = argv[2];
  const std::vector<std::string> recipients(argv + 3, argv + argc);
  // An address goes into a command line of the session: a line break there would add commands.
  for (const std::string& address : recipients) {
    if (!OneLine(address)) Exit(kExitRefused, "recipient address with a control character");
  }
  if (!OneLine(sender)) Exit(kExitRefused, "sender address with a control character");

  Input in;
  auto [first, rest] = FirstLine(in);
  const auto uid = SubmitterUID(first);
  // Only pickup's mail comes here, and pickup always puts the line first.
  if (!uid) Exit(kExitLater, "the message does not begin with the sendmail command's trace line");

  auto conn = rpc::DialUnix(base::Context(), socket, kDialTimeout);
  if (!conn) Exit(kExitLater, conn.error().Message());
  Session smtp(std::move(*conn));
  if (const Reply greeting = smtp.Read(); greeting.Code != 220) Exit(kExitLater, greeting.Text);
  smtp.Expect("EHLO localhost", 2);
  if (!SystemUID(*uid, socket)) {
    // The service greets anew after XCLIENT, as if the client had just connected.
    smtp.Expect(base::Format("XCLIENT LOGIN=uid:%d", *uid), 2);
    smtp.Expect("EHLO localhost", 2);
  }
  smtp.Expect("MAIL FROM:" + Path(sender), 2);
  for (const std::string& rcpt : recipients) smtp.Expect("RCPT TO:" + Path(rcpt), 2);
  smtp.Expect("DATA", 3);
  Transmitter data(smtp.Conn());
  data.Add(first);
  data.Add(rest);
  for (std::string_view block = in.Next(); !block.empty(); block = in.Next()) data.Add(block);
  data.Finish();
  const Reply done = smtp.Read();
  if (done.Code / 100 != 2) Exit(done.Code / 100 == 5 ? kExitRefused : kExitLater, done.Text);
  (void)smtp.Command("QUIT");
  return kExitTaken;
}
