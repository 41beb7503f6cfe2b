#include "pkg/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/unixhttp.h"

namespace vestrion::httpclient {
namespace {

// OneShotServer answers one connection on loopback with a fixed reply and keeps the
// request's bytes for the test to read.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Request is what arrived; read it after the client's call returned.
  const std::string& Request() const { return request_; }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (!Complete()) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    if (reply_.empty()) {
      // No answer: hold the connection until the client gives up and closes it.
      while (::read(c, buf, sizeof buf) > 0) {
      }
    }
    (void)!::write(c, reply_.data(), reply_.size());
    ::close(c);
  }
  bool Complete() const {
    const size_t end = request_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = base::AsciiLower(request_.substr(0, end));
    const size_t at = head.find("content-length: ");
    if (at == std::string::npos) return true;
    const size_t eol = head.find("\r\n", at);
    const auto want = base::ParseInt<size_t>(head.substr(at + 16, eol - at - 16));
    return want && request_.size() >= end + 4 + *want;
  }

  std::string reply_;
  std::string request_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

CurlOptions Plain() {
  return CurlOptions{.Protocols = "http", .RequestTimeout = std::chrono::milliseconds(10'000)};
}

TEST(CurlClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  OneShotServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nReplay-Nonce: abc\r\nLink: <a>\r\nLink: <b>\r\n"
      "Connection: close\r\n\r\nok");
  CurlClient client(Plain());
  auto resp = client.Do(base::Context::Background(),
                        {.Method = "PATCH",
                         .URL = server.URL("/api/v1/zones/x"),
                         .Headers = {{"X-API-Key", "k"}, {"Content-Type", "application/json"}},
                         .Body = R"({"a":1})"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, "ok");
  EXPECT_EQ(resp->Header("REPLAY-NONCE"), "abc");
  EXPECT_EQ(resp->Header("link"), "<a>");  // the first of a repeated header
  const std::string& sent = server.Request();
  EXPECT_TRUE(sent.starts_with("PATCH /api/v1/zones/x HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nX-API-Key: k\r\n"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":1}")) << sent;
}

TEST(CurlClientTest, RefusedRequestsAreErrors) {
  struct Case {
    std::string Name;
    CurlOptions Opts;
    std::string Reply;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"answer over the size bound", CurlOptions{.Protocols = "http", .MaxBody = 4},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789",
       "answer longer than 4 bytes"},
      {"scheme not allowed", CurlOptions{}, "", "GET http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.Reply);
    CurlClient client(c.Opts);
    auto resp = client.Do(base::Context::Background(), {.Method = "GET", .URL = server.URL("/")});
    ASSERT_FALSE(resp) << c.Name;
    EXPECT_NE(resp.error().Message().find(c.Want), std::string::npos)
        << c.Name << ": " << resp.error().Message();
  }
}

// A server nobody can reach is told apart from one that answered badly.
TEST(CurlClientTest, AServerThatCannotBeReachedIsATransportError) {
  CurlClient client(Plain());
  // A name the resolver refuses, and a port nothing listens on.
  for (const std::string url : {"http://no-such-host.invalid/", "http://127.0.0.1:1/"}) {
    auto resp = client.Do(base::Context::Background(), {.Method = "GET", .URL = url});
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(resp.error().Is(ErrTransport)) << resp.error().Message();
  }
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  CurlClient small(CurlOptions{.Protocols = "http", .MaxBody = 4});
  auto long_answer = small.Do(base::Context::Background(), {.Method = "GET", .URL = server.URL("/")});
  ASSERT_FALSE(long_answer);
  EXPECT_FALSE(long_answer.error().Is(ErrTransport)) << "the server answered";
}

TEST(CurlClientTest, AnEndedContextStopsTheRequest) {
  OneShotServer server("");  // never answers before the test ends
  CurlClient client(Plain());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto resp = client.Do(ctx, {.Method = "GET", .URL = server.URL("/slow")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrDeadlineExceeded)) << resp.error().Message();
}

// With a unix socket, the request goes there whatever host its URL names: the host is only the
// Host header.
TEST(CurlClientTest, AUnixSocketTakesEveryRequestWhateverItsHost) {
  testutil::TempDir dir;
  std::string host;
  auto server = testutil::UnixHTTPServer::Start(dir.Join("web.sock"), [&](const auto& req) {
    host = req.Header("host");
    return testutil::UnixHTTPServer::Reply{.Status = 202, .Body = req.Method + " " + req.Target};
  });
  ASSERT_TRUE(server) << server.error().Message();
  CurlOptions opts = Plain();
  opts.UnixSocket = (*server)->Path();
  CurlClient client(opts);
  auto resp =
      client.Do(base::Context::Background(), {.Method = "GET", .URL = "http://mail.tenant.test/webmail/"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 202);
  EXPECT_EQ(resp->Body, "GET /webmail/");
  EXPECT_EQ(host, "mail.tenant.test");

  opts.UnixSocket = dir.Join("nothing.sock");
  auto missing =
      CurlClient(opts).Do(base::Context::Background(), {.Method = "GET", .URL = "http://localhost/"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrTransport)) << missing.error().Message();
}

TEST(RequestTest, HeaderIgnoresTheCaseOfItsName) {
  const Request req{.Headers = {{"Accept", "application/json"}}};
  EXPECT_EQ(req.Header("accept"), "application/json");
  EXPECT_EQ(req.Header("content-type"), "");
}

}  // namespace
}  // namespace vestrion::httpclient
