/*
 * Serves canned HTTP replies on a Unix socket from one background thread. Start binds and listens
 * before the thread exists, so a client may connect as soon as it returns. Serve accepts one
 * connection at a time and Answer reads it until Parse finds a complete request, calls the
 * handler, writes the reply and leaves Serve to close the connection. The destructor sets
 * stopping_, wakes the blocked accept and joins the thread.
 */
#include "pkg/testutil/unixhttp.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::testutil {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give "".
std::string Find(const UnixHTTPServer::HeaderList& headers, std::string_view name) {
  const std::string want = base::AsciiLower(name);
  for (const auto& [key, value] : headers) {
    if (base::AsciiLower(key) == want) return value;
  }
  return {};
}

// Parse reads the request head and as much body as Content-Length names; nullopt while more
// is to come.
std::optional<UnixHTTPServer::Request> Parse(std::string_view in) {
  const size_t end = in.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  UnixHTTPServer::Request req;
  std::string_view head = in.substr(0, end);
  // find gives npos when the request line is all there is; min turns that into the end of the
  // head, here and in the loop below.
  const size_t eol = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, eol);
  const size_t sp = line.find(' ');
  // For "GET /x HTTP/1.1" sp is 3, the method "GET" and the target "/x". Without a space the whole
  // line becomes the method and the target stays empty.
  req.Method = std::string(line.substr(0, sp));
  const std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  req.Target = std::string(rest.substr(0, rest.find(' ')));
  head.remove_prefix(std::min(eol + 2, head.size()));
  while (!head.empty()) {
    const size_t next = std::min(head.find("\r\n"), head.size());
    const std::string_view field = head.substr(0, next);
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos)
      req.Headers.emplace_back(std::string(field.substr(0, colon)),
                               std::string(base::Trim(field.substr(colon + 1))));
    head.remove_prefix(std::min(next + 2, head.size()));
  }
  // A missing or unparsable length counts as 0, so the request is complete without a body. With a
  // length of 5 and "hel" received, 3 < 5 asks for more input; bytes past the length are left out
  // of Body.
  const size_t length = base::ParseInt<size_t>(Find(req.Headers, "Content-Length")).value_or(0);
  const std::string_view body = in.substr(end + kEnd.size());
  if (body.size() < length) return std::nullopt;
  req.Body = std::string(body.substr(0, length));
  return req;
}

// write may take only part of the data, so the loop goes on with the rest; it gives up silently
// when a write fails.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string UnixHTTPServer::Request::Header(std::string_view name) const {
  return Find(Headers, name);
}

base::Result<std::unique_ptr<UnixHTTPServer>> UnixHTTPServer::Start(
    std::string path, std::function<Reply(const Request&)> handler) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, which leaves room for the terminating NUL that the
  // zeroed addr supplies. The destructor copies the path without a check because of this.
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path too long: %s", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return base::Errorf("listen on %s: %s", path, std::strerror(errno));
  return std::unique_ptr<UnixHTTPServer>(
      new UnixHTTPServer(std::move(path), std::move(handler), std::move(fd)));
}

UnixHTTPServer::UnixHTTPServer(std::string path, std::function<Reply(const Request&)> handler,
                               base::UniqueFd listen_fd)
    : path_(std::move(path)), handler_(std::move(handler)), listen_fd_(std::move(listen_fd)) {
  // Started in the body, once the members that Serve uses have been initialised from the
  // arguments.
  thread_ = std::thread([this] { Serve(); });
}

UnixHTTPServer::~UnixHTTPServer() {
  // A connection of its own wakes the accept, which then sees the server stopping.
  stopping_ = true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  const base::UniqueFd wake(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)::connect(wake.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // The join waits for a request still being answered, so the handler is not running any more when
  // the members are destroyed.
  thread_.join();
  ::unlink(path_.c_str());
}

void UnixHTTPServer::Serve() {
  while (true) {
    base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Checked before conn is used, so the destructor's wake-up connection is dropped and not read
    // as a request.
    if (stopping_) return;
    if (conn) Answer(conn.get());
  }
}

void UnixHTTPServer::Answer(int fd) {
  std::string in;
  std::array<char, 4096> buf{};
  std::optional<Request> req;
  // Parse starts over on the whole input after each read, so a head or body split across reads
  // needs no saved state. A client that closes before its request is complete gets no reply.
  while (!(req = Parse(in))) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    in.append(buf.data(), static_cast<size_t>(n));
  }
  // The handler runs on the server's thread, so state it shares with the test needs
  // synchronisation.
  const Reply reply = handler_(*req);
  std::string out = base::Format("HTTP/1.1 %d Stub\r\n", reply.Status);
  for (const auto& [name, value] : reply.Headers) out += name + ": " + value + "\r\n";
  // The length comes from the body itself, so a handler need not set it among its own headers.
  out += base::Format("Content-Length: %d\r\nConnection: close\r\n\r\n", reply.Body.size());
  out += reply.Body;
  WriteAll(fd, out);
}

}  // namespace vestrion::testutil
