/*
 * Runs a small TLS server on one background thread, so a test can point a real client at it and
 * then look at what arrived. The constructor does all setup and starts the thread last; from then
 * on connections are accepted and served strictly one after another. Test threads and the server
 * thread meet only in the request list and the answer callback, both under one mutex, and in the
 * atomic stop flag. A request is recorded only once its head and whole body have been read.
 */
#include "pkg/nodeauth/nodetest/fake_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "pkg/base/strings.h"
#include "pkg/nodeauth/nodeauth.h"

namespace vestrion::nodetest {

std::string Seen::Header(std::string_view name) const {
  auto it = Headers.find(base::AsciiLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

FakeNode::FakeNode(const std::string& dir) {
  const std::string cert = dir + "/node.crt";
  const std::string key = dir + "/node.key";
  auto der = nodeauth::EnsureSelfSignedCert(cert, key, {"127.0.0.1"});
  if (!der) throw std::runtime_error(der.error().Message());
  Pin = nodeauth::FingerprintCert(*der);
  ctx_ = ::SSL_CTX_new(::TLS_server_method());
  if (::SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      ::SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake node: certificate");
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into addr
  // for URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 ||                                             // NOLINT
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {  // NOLINT
    throw std::runtime_error("fake node: listen");
  }
  URL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Started last, because Loop uses fd_ and ctx_ at once.
  thread_ = std::thread([this] { Loop(); });
}

FakeNode::~FakeNode() {
  stop_ = true;
  // Join before releasing anything: the thread may still be polling fd_ or using ctx_.
  thread_.join();
  ::close(fd_);
  ::SSL_CTX_free(ctx_);
}

std::vector<Seen> FakeNode::Requests() {
  const std::lock_guard lock(mu_);
  return seen_;
}

void FakeNode::Answer(std::function<Reply(const Seen&)> fn) {
  const std::lock_guard lock(mu_);
  answer_ = std::move(fn);
}

void FakeNode::Loop() {
  while (!stop_) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Serve(conn);
    ::close(conn);
  }
}

void FakeNode::Serve(int conn) {
  // Without a receive timeout, a silent client would block this thread, and with it the
  // destructor's join.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = ::SSL_new(ctx_);
  ::SSL_set_fd(ssl, conn);
  if (::SSL_accept(ssl) == 1) Exchange(ssl);
  ::SSL_shutdown(ssl);
  ::SSL_free(ssl);
  ::ERR_clear_error();
}

void FakeNode::Exchange(SSL* ssl) {
  std::string in;
  std::array<char, 16384> buf{};
  size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const int n = ::SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return;
    in.append(buf.data(), static_cast<size_t>(n));
  }
  Seen req;
  std::vector<std::string> lines;
  for (size_t at = 0; at <= head_end;) {
    // For "GET /a HTTP/1.1", CRLF, "Host: x" and the blank line, head_end is 24: the lines end at
    // 15 and 24, then at becomes 26 and the loop stops.
    const size_t end = std::min(in.find("\r\n", at), head_end);
    lines.push_back(in.substr(at, end - at));
    at = end + 2;
  }
  const size_t sp1 = lines[0].find(' ');
  const size_t sp2 = lines[0].find(' ', sp1 + 1);
  req.Method = lines[0].substr(0, sp1);
  req.Target = lines[0].substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    req.Headers[base::AsciiLower(lines[i].substr(0, colon))] =
        std::string(base::Trim(lines[i].substr(colon + 1)));
  }
  const size_t want =
      std::stoul(req.Headers.contains("content-length") ? req.Headers["content-length"] : "0");
  // The read that completed the head may already have brought part of the body.
  req.Body = in.substr(head_end + 4);
  while (req.Body.size() < want) {
    const int n = ::SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return;
    req.Body.append(buf.data(), static_cast<size_t>(n));
  }
  Reply reply;
  {
    const std::lock_guard lock(mu_);
    seen_.push_back(req);
    // The callback runs with mu_ held, so it must not call Requests or Answer on this node.
    // Without a callback the reply is 200 with an empty body.
    if (answer_) reply = answer_(req);
  }
  const std::string out = "HTTP/1.1 " + std::to_string(reply.Status) +
                          " X\r\nContent-Length: " + std::to_string(reply.Body.size()) +
                          "\r\nConnection: close\r\n\r\n" + reply.Body;
  ::SSL_write(ssl, out.data(), static_cast<int>(out.size()));
}

}  // namespace vestrion::nodetest
