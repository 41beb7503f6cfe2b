/*
 * Checks the address guard at two levels: Vet alone, mostly with a fixed table in place of DNS,
 * and CurlPin through real curl transfers. A transfer to a public address cannot reach a local
 * server by itself, and loopback would be refused, so the Dial seam notes the vetted address and
 * then redirects the socket to a OneAnswerServer. Fetch ties these together: it builds the handle,
 * pins it before performing, and returns the body or the error for the test to compare with the
 * recorded dials.
 */
#include "pkg/netguard/netguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/fileutil.h"

namespace vestrion::netguard {
namespace {

// A name of each class the guard refuses, and the public names it lets through.
base::Result<std::vector<std::string>> TestResolve(const std::string& host) {
  static const std::map<std::string, std::vector<std::string>> names = {
      {"loopback.test", {"127.0.0.1"}},
      {"private.test", {"10.20.30.40"}},
      {"metadata.test", {"169.254.169.254"}},
      {"v6-loopback.test", {"::1"}},
      {"ula.test", {"fd00::5"}},
      {"mapped.test", {"::ffff:127.0.0.1"}},
      {"mixed.test", {"203.0.113.5", "192.168.1.1"}},
      {"public.test", {"203.0.113.5", "2001:db8::5"}},
      {"public-v6.test", {"2001:db8::5"}},
      {"nothing.test", {}},
  };
  // A listed name with no addresses is a successful, empty answer, while an unlisted name is an
  // error. Vet words the two differently, and the cases below expect both texts.
  if (const auto it = names.find(host); it != names.end()) return it->second;
  return base::New("no such host");
}

TEST(VetTest, InternalAddressesAreRefusedAndPublicOnesPass) {
  struct Case {
    std::string Host;
    std::string Want;  // the address, or the error
  };
  const std::vector<Case> cases = {
      {"loopback.test", "refusing to connect to private/link-local loopback.test (127.0.0.1)"},
      {"private.test", "refusing to connect to private/link-local private.test (10.20.30.40)"},
      {"metadata.test", "refusing to connect to private/link-local metadata.test (169.254.169.254)"},
      {"v6-loopback.test", "refusing to connect to private/link-local v6-loopback.test (::1)"},
      {"ula.test", "refusing to connect to private/link-local ula.test (fd00::5)"},
      {"mapped.test", "refusing to connect to private/link-local mapped.test (::ffff:127.0.0.1)"},
      {"mixed.test", "refusing to connect to private/link-local mixed.test (192.168.1.1)"},
      {"nothing.test", "no public IP for nothing.test"},
      {"unknown.test", "resolve unknown.test: no such host"},
      {"public.test", "203.0.113.5"},
      {"public-v6.test", "2001:db8::5"},
  };
  for (const Case& c : cases) {
    auto got = Vet(c.Host, TestResolve);
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want) << c.Host;
  }
}

TEST(VetTest, LiteralAddressesNeedNoLookup) {
  // The system's resolver gives a literal back as it is, so these need no network.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "refusing to connect to private/link-local 127.0.0.1 (127.0.0.1)"},
      {"10.0.0.1", "refusing to connect to private/link-local 10.0.0.1 (10.0.0.1)"},
      {"169.254.1.1", "refusing to connect to private/link-local 169.254.1.1 (169.254.1.1)"},
      {"::1", "refusing to connect to private/link-local ::1 (::1)"},
      {"fd12:3456::1", "refusing to connect to private/link-local fd12:3456::1 (fd12:3456::1)"},
      {"192.0.2.10", "192.0.2.10"},
      {"2001:db8::7", "2001:db8::7"},
  };
  for (const auto& [host, want] : cases) {
    auto got = Vet(host);
    EXPECT_EQ(got ? *got : got.error().Message(), want) << host;
  }
}

// OneAnswerServer answers one HTTP request on loopback with "ok" and keeps the request line.
class OneAnswerServer {
 public:
  OneAnswerServer() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    // Port 0 in the bind let the kernel choose a free port; this reads back which one.
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    port_ = ntohs(a.sin_port);
    // Started once the socket listens, so a client that connects before accept4 runs waits in the
    // backlog instead of being refused.
    thread_ = std::thread([this] { Serve(); });
  }
  // On Linux, shutting down a listening socket makes a blocked accept4 return an error. Serve then
  // ends; without this, join would wait forever on a server that nobody had called.
  ~OneAnswerServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Request() {
    const std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string got;
    char buf[4096];
    // The headers may arrive in several reads, so it reads on to the blank line that ends them. A
    // GET has no body after that.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      // Stored before the reply is sent, so a test that has received the body also finds the
      // request here.
      const std::lock_guard lock(mu_);
      request_ = got;
    }
    (void)base::WriteAll(conn.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }

  base::UniqueFd fd_;
  int port_ = 0;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::thread thread_;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // curl takes any other count than the one it passed as a failed write and aborts the transfer.
  return size * n;
}

// Fetch gets http://host:port/ through a pinned handle and gives the body or the error.
base::Result<std::string> Fetch(const std::string& host, int port, const Seams& seams) {
  std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> easy(::curl_easy_init(), &::curl_easy_cleanup);
  const std::string url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(port) + "/";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // curl keeps raw pointers to the pin and its address list, so the pin stays in scope past
  // curl_easy_perform.
  auto pin = CurlPin::Pin(easy.get(), host, port, seams);
  // A refused host returns here, before curl has opened any socket.
  if (!pin) return pin.error();
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  // Bounds a stalled transfer at 20 seconds, so it fails the test instead of hanging it.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20'000L);
  if (const CURLcode rc = ::curl_easy_perform(easy.get()); rc != CURLE_OK)
    return base::New(::curl_easy_strerror(rc));
  return body;
}

// The name is looked up once: a resolver that answers with an inside address the second time
// (a rebinding name) is not asked again, and the connection goes to the first answer.
TEST(CurlPinTest, TheConnectionGoesToTheVettedAddress) {
  OneAnswerServer server;
  int lookups = 0;
  std::vector<std::pair<std::string, int>> dialled;
  const Seams seams{.Resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
                      ++lookups;
                      if (host != "rebind.test") return base::New("no such host");
                      // Only this first answer passes Vet. A second lookup would get loopback, and
                      // the transfer would be refused.
                      if (lookups == 1) return std::vector<std::string>{"203.0.113.77"};
                      return std::vector<std::string>{"127.0.0.1"};
                    },
                    .Dial =
                        [&](const std::string& addr, int port) {
                          dialled.emplace_back(addr, port);
                          return std::pair<std::string, int>("127.0.0.1", server.Port());
                        }};
  // 8443 is only the port in the URL; the server listens on the port the kernel gave it, which
  // Dial supplies.
  auto body = Fetch("rebind.test", 8443, seams);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "ok");
  EXPECT_EQ(lookups, 1);
  // OnOpenSocket calls Dial only after curl's address has matched the vetted one, so this entry
  // also shows that curl used the pinned address with the URL's port.
  EXPECT_EQ(dialled, (std::vector<std::pair<std::string, int>>{{"203.0.113.77", 8443}}));
  // The pin changes where the socket goes, not the URL, so the server still sees the name and port
  // that were asked for.
  EXPECT_NE(server.Request().find("Host: rebind.test:8443\r\n"), std::string::npos) << server.Request();
}

// A URL may name a literal address, IPv6 included: checked as it is, and dialled as it is.
TEST(CurlPinTest, LiteralAddressesAreCheckedAndDialled) {
  for (const std::string literal : {"192.0.2.10", "2001:db8::5"}) {
    // A new server for each literal, as one instance accepts a single connection.
    OneAnswerServer server;
    std::vector<std::string> dialled;
    // Resolve stays empty, so the literal goes through SystemResolve. For the IPv6 literal the
    // redirect also changes the address family: Land rewrites the socket address to IPv4 before
    // the socket is created.
    const Seams seams{.Dial = [&](const std::string& addr, int /*port*/) {
      dialled.push_back(addr);
      return std::pair<std::string, int>("127.0.0.1", server.Port());
    }};
    auto body = Fetch(literal, 443, seams);
    ASSERT_TRUE(body) << literal << ": " << body.error().Message();
    EXPECT_EQ(*body, "ok");
    EXPECT_EQ(dialled, std::vector<std::string>{literal});
  }
  // With empty seams nothing is redirected; Pin's refusal ends each Fetch before a connection is
  // tried, so nothing has to listen on port 80.
  for (const std::string literal : {"127.0.0.1", "::1", "10.0.0.1", "fd00::1", "169.254.169.254"}) {
    auto body = Fetch(literal, 80, {});
    ASSERT_FALSE(body) << literal;
    EXPECT_EQ(body.error().Message(),
              "refusing to connect to private/link-local " + literal + " (" + literal + ")");
  }
}

TEST(CurlPinTest, ARefusedHostIsNeverDialled) {
  int dialled = 0;
  // Dial would count any attempt before sending it to loopback, so a count of zero proves that no
  // socket was about to open for these hosts.
  const Seams seams{.Resolve = TestResolve, .Dial = [&](const std::string&, int port) {
                      ++dialled;
                      return std::pair<std::string, int>("127.0.0.1", port);
                    }};
  for (const std::string host :
       {"loopback.test", "private.test", "metadata.test", "v6-loopback.test", "ula.test"}) {
    auto body = Fetch(host, 80, seams);
    ASSERT_FALSE(body) << host;
    // Only the start is compared, because the address in brackets differs from the host name; the
    // Vet test checks the full text.
    EXPECT_TRUE(body.error().Message().starts_with("refusing to connect to private/link-local " + host))
        << body.error().Message();
  }
  EXPECT_EQ(dialled, 0);
}

}  // namespace
}  // namespace vestrion::netguard
