// Each service of the mail stack asked, in its own protocol, whether it answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "agent/groups/mail/opendkim/opendkim.h"
#include "agent/testing/mailtest/mailtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::mailtest {
namespace {

using namespace std::chrono_literals;

// One exchange gets this long: a service that takes longer is not answering.
constexpr auto kExchangeWait = 10s;

// Where a service listens: a unix socket's path or a loopback TCP port.
struct Endpoint {
  std::string Path;
  uint16_t Port = 0;
  std::string Describe() const { return Path.empty() ? base::Format("127.0.0.1:%d", Port) : Path; }
};

// A milter's option negotiation as Postfix opens it (version 6, every action and protocol
// step offered), and its goodbye.
constexpr std::string_view kMilterHello{
    "\0\0\0\x0d"
    "O"
    "\0\0\0\x06"
    "\0\0\x01\xff"
    "\0\x1f\xff\xff",
    17};
constexpr std::string_view kMilterQuit{"\0\0\0\x01Q", 5};
// A policy request as Postfix's smtpd sends it for a recipient; without a SASL user no rate
// limit counts it.
constexpr std::string_view kPolicyRequest =
    "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\nclient_address=127.0.0.1\n"
    "client_name=localhost\nhelo_name=localhost\nsender=probe@example.test\nrecipient=probe@example.test\n"
    "recipient_count=0\nsize=0\n\n";

// Probe is how a service is asked: what to send first, when the answer is complete, whether it
// is the service's, and what to send before closing.
struct Probe {
  Endpoint At;
  std::string_view Hello;
  std::function<bool(std::string_view)> Complete;
  std::function<bool(std::string_view)> Good;
  std::string_view Bye;
};

bool HasLine(std::string_view got) {
  return got.find('\n') != std::string_view::npos;
}

bool MilterPacket(std::string_view got) {
  if (got.size() < 5) return false;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(got[i])); };
  const uint32_t len = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  return got.size() >= 4 + static_cast<size_t>(len);
}

Probe ProbeOf(Service service) {
  const auto greets = [](std::string_view prefix) {
    return [prefix](std::string_view got) { return got.starts_with(prefix); };
  };
  const auto any = [](std::string_view got) { return !got.empty(); };
  const auto milter_reply = [](std::string_view got) { return got.size() > 4 && got[4] == 'O'; };
  switch (service) {
    case Service::kSMTP:
      return {{.Port = 25}, {}, HasLine, greets("220 "), "QUIT\r\n"};
    case Service::kSubmission:
      return {{.Port = 587}, {}, HasLine, greets("220 "), "QUIT\r\n"};
    case Service::kCleanup:
      // The cleanup server speaks first; a client that leaves then only abandons a queue file.
      return {{.Path = "/var/spool/postfix/public/cleanup"}, {}, any, any, {}};
    case Service::kAuth:
      return {{.Path = "/var/spool/postfix/private/auth"},
              {},
              [](std::string_view got) { return got.find("\nDONE\n") != std::string_view::npos; },
              greets("VERSION\t"),
              {}};
    case Service::kLMTP:
      return {{.Path = "/var/spool/postfix/private/dovecot-lmtp"}, {}, HasLine, greets("220 "), "QUIT\r\n"};
    case Service::kIMAP:
      return {{.Port = 143}, {}, HasLine, greets("* OK"), "a LOGOUT\r\n"};
    case Service::kOpenDKIM:
      return {{.Path = std::string(opendkim::kSocket.substr(opendkim::kSocket.find(':') + 1))},
              kMilterHello,
              MilterPacket,
              milter_reply,
              kMilterQuit};
    case Service::kRspamd:
      // Its milter's socket beside Postfix (rspamd::kSocketDir).
      return {{.Path = "/var/spool/postfix/rspamd/milter.sock"},
              kMilterHello,
              MilterPacket,
              milter_reply,
              kMilterQuit};
    case Service::kPostfwd:
      return {{.Path = "/var/spool/postfix/postfwd/postfwd.sock"},
              kPolicyRequest,
              [](std::string_view got) { return got.ends_with("\n\n"); },
              greets("action="),
              {}};
  }
  return {};
}

base::Error Sys(std::string_view what) {
  return base::Errorf("%s: %w", what, base::SysError(errno));
}

base::Result<base::UniqueFd> Connect(const Endpoint& at) {
  const bool local = !at.Path.empty();
  base::UniqueFd fd(::socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Sys("socket");
  const timeval wait{.tv_sec = std::chrono::seconds(kExchangeWait).count(), .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  int r = 0;
  if (local) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, at.Path.c_str(), std::min(at.Path.size() + 1, sizeof(addr.sun_path) - 1));
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(at.Port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  if (r != 0) return Sys("connect");
  return fd;
}

// Ask holds one exchange with the service.
base::Result<void> Ask(const Probe& probe) {
  auto fd = Connect(probe.At);
  if (!fd) return fd.error();
  if (!probe.Hello.empty() && ::send(fd->get(), probe.Hello.data(), probe.Hello.size(), MSG_NOSIGNAL) < 0)
    return Sys("send");
  std::string got;
  std::array<char, 4096> buf{};
  while (!probe.Complete(got)) {
    const ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    if (n == 0) return base::Errorf("closed the connection after %q", got);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return base::Errorf("no answer within %d s (got %q)", std::chrono::seconds(kExchangeWait).count(), got);
    if (n < 0) return Sys("recv");
    got.append(buf.data(), static_cast<size_t>(n));
  }
  if (!probe.Good(got)) return base::Errorf("answered %q", got);
  if (!probe.Bye.empty()) (void)::send(fd->get(), probe.Bye.data(), probe.Bye.size(), MSG_NOSIGNAL);
  return {};
}

}  // namespace

std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::kSMTP:
      return "Postfix smtpd";
    case Service::kSubmission:
      return "Postfix submission";
    case Service::kCleanup:
      return "Postfix cleanup";
    case Service::kAuth:
      return "Dovecot auth";
    case Service::kLMTP:
      return "Dovecot LMTP";
    case Service::kIMAP:
      return "Dovecot IMAP";
    case Service::kOpenDKIM:
      return "OpenDKIM";
    case Service::kRspamd:
      return "rspamd";
    case Service::kPostfwd:
      return "postfwd";
  }
  return "?";
}

base::Result<void> AwaitAnswer(Service service, std::chrono::steady_clock::time_point deadline) {
  const Probe probe = ProbeOf(service);
  for (;;) {
    auto asked = Ask(probe);
    if (asked) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Errorf("%s did not answer on %s: %w", ServiceName(service), probe.At.Describe(),
                          asked.error());
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace vestrion::agent::mailtest
