/*
 * Collects the syslog datagrams sent to a unix socket into one growing text and a file, and picks
 * the lines that report a failure out of such text. Listen binds the socket and starts a thread
 * that polls it; Mark and Since drain it themselves too, so a caller need not wait for that
 * thread. One mutex covers both the reads and the text. A caller takes Mark before an action,
 * passes it to Since afterwards and filters the result with Trouble.
 */
#include "agent/testing/mailtest/maillog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "agent/testing/mailtest/mailtest.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mailtest {
namespace {

// What in a line tells of a failure, in lower case.
constexpr std::array<std::string_view, 14> kTroubleWords = {
    "warning", "error",   "fatal",     "panic",   "reject",           "deferred", "bounced",
    "fail",    "timeout", "timed out", "refused", "no signing table", "cannot",   "can't"};

// Which service a troubled line concerns: the first needle found names it. Postfix's own
// processes log what their milters and policy services did, so those come first.
struct Blame {
  std::string_view Needle;
  Service Of;
};
constexpr std::array<Blame, 14> kBlames = {{
    {"opendkim", Service::kOpenDKIM},
    {":11332", Service::kRspamd},
    {"rspamd", Service::kRspamd},
    {":10040", Service::kPostfwd},
    {"postfwd", Service::kPostfwd},
    {"dovecot-lmtp", Service::kLMTP},
    {"lmtp", Service::kLMTP},
    {"private/auth", Service::kAuth},
    {"sasl", Service::kAuth},
    {"dovecot: auth", Service::kAuth},
    {"dovecot: imap", Service::kIMAP},
    {"/cleanup[", Service::kCleanup},
    {"/submission/", Service::kSubmission},
    {"postfix/smtpd[", Service::kSMTP},
}};

std::string Lower(std::string_view text) {
  return base::AsciiLower(text);
}

std::string_view BlameOf(const std::string& lower_line) {
  for (const Blame& b : kBlames) {
    if (lower_line.find(b.Needle) != std::string::npos) return ServiceName(b.Of);
  }
  if (lower_line.find("postfix") != std::string::npos) return "Postfix";
  if (lower_line.find("dovecot") != std::string::npos) return "Dovecot";
  return "?";
}

}  // namespace

std::string Trouble(std::string_view text) {
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    const std::string lower = Lower(line);
    // Matches parts of words, so "fail" also finds "failed" and "failure". The lowered copy serves
    // the search; the output keeps the line's own case.
    const bool troubled = std::ranges::any_of(
        kTroubleWords, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    if (troubled) out += base::Format("[%s] %s\n", BlameOf(lower), line);
  }
  return out;
}

base::Result<std::unique_ptr<MailLog>> MailLog::Listen(const std::string& socket_path,
                                                       const std::string& file_path) {
  std::unique_ptr<MailLog> log(new MailLog());
  log->socket_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!log->socket_) return base::Errorf("mailtest: log socket: %w", base::SysError(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs a byte for its terminating NUL: Linux has 108 bytes in sun_path, so 107
  // characters is the longest that fits.
  if (socket_path.size() >= sizeof(addr.sun_path))
    return base::Errorf("mailtest: %s: path too long", socket_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  if (::bind(log->socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return base::Errorf("mailtest: bind %s: %w", socket_path, base::SysError(errno));
  // Every daemon's user logs here.
  if (::chmod(socket_path.c_str(), 0666) != 0)
    return base::Errorf("mailtest: chmod %s: %w", socket_path, base::SysError(errno));
  // 4 << 20 is 4194304 bytes, room for bursts between reads. Forcing it past the system limit
  // takes a privilege; if refused, the default size stays.
  const int buffer = 4 << 20;
  (void)::setsockopt(log->socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
  log->file_ = base::UniqueFd(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log->file_) return base::Errorf("mailtest: open %s: %w", file_path, base::SysError(errno));
  // Started last, when both descriptors are set. The raw pointer stays good because the object
  // lives on the heap while its unique_ptr moves. The 100 ms poll limits how long a stop request
  // goes unnoticed.
  log->reader_ = std::jthread([raw = log.get()](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = raw->socket_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) > 0) raw->Drain();
    }
  });
  return log;
}

void MailLog::Drain() {
  const std::lock_guard lock(mu_);
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    // "<22>postfix/qmgr[9]: removed" is stored as "postfix/qmgr[9]: removed" and one newline.
    std::string_view line(buf.data(), static_cast<size_t>(n));
    // "<priority>" first, as syslog(3) sends it.
    if (line.starts_with('<') && line.find('>') != std::string_view::npos)
      line.remove_prefix(line.find('>') + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.remove_suffix(1);
    std::string entry(line);
    entry += '\n';
    text_ += entry;
    (void)!::write(file_.get(), entry.data(), entry.size());
  }
}

size_t MailLog::Mark() {
  // Drain locks mu_ itself and the mutex is not recursive, so the lock here must come after it.
  Drain();
  const std::lock_guard lock(mu_);
  return text_.size();
}

std::string MailLog::Since(size_t mark) {
  Drain();
  const std::lock_guard lock(mu_);
  // Text is only appended, so an old mark stays valid; a mark at the very end gives an empty
  // string.
  return mark < text_.size() ? text_.substr(mark) : std::string();
}

}  // namespace vestrion::agent::mailtest
