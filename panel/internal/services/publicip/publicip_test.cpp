/*
 * Tests both ways of finding the address. The echo side talks to a small HTTP server on loopback
 * that sends a scripted answer or holds it back to force a timeout. The interface side gives
 * hand-built lists to FirstSuitableIPv4, so the choice does not depend on the machine's network.
 * Only the fallback test reads the real interfaces, and it compares with a direct call instead of
 * a fixed address.
 */
#include "panel/internal/services/publicip/publicip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <thread>

#include "panel/internal/http/server/server.h"

namespace vestrion::publicip {
namespace {

using std::chrono::milliseconds;

// EchoServer answers GET / with a scripted status and body on a loopback port.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which URL() reads back from the server.
  EchoServer(int status, std::string body, bool hang = false)
      : srv_(
            {.Addr = "127.0.0.1:0"},
            [this, status, body, hang](httpserver::ResponseWriter& w, httpserver::Request&) {
              if (hang) release_.Wait(std::chrono::seconds(30));
              w.WriteHeader(status);
              (void)w.Write(body);
            },
            base::Logger::Discard()) {
    // The handler waits on release_, so it is set before the server starts to listen.
    std::tie(release_, cancel_) = base::WithCancel(base::Context());
    EXPECT_TRUE(srv_.Listen());
    thread_ = std::thread([this] { (void)srv_.Serve(); });
  }
  ~EchoServer() {
    // The order matters: cancelling frees a handler still held in Wait, Shutdown then ends Serve,
    // and only after that can the thread be joined.
    cancel_();
    (void)srv_.Shutdown(base::Context());
    thread_.join();
  }
  std::string URL() const { return "http://" + srv_.Addr() + "/"; }

 private:
  base::Context release_;
  base::CancelFunc cancel_;
  httpserver::Server srv_;
  std::thread thread_;
};

TEST(PublicIPTest, EchoAnswers) {
  struct Case {
    int Status;
    std::string Body;
    std::string Want;  // empty: refused
  };
  // The 503 case carries a valid address to show that the status alone refuses it. The HTML page
  // contains an address too, but is longer than the 64 bytes allowed for an answer.
  const std::vector<Case> cases = {
      {200, "203.0.113.9\n", "203.0.113.9"},
      {200, "  2001:db8::7 ", "2001:db8::7"},
      {503, "203.0.113.9", ""},
      {200, "<html><body>Your IP is 203.0.113.9 — thanks for visiting our page!</body></html>", ""},
      {200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    EchoServer echo(c.Status, c.Body);
    const Resolver r(echo.URL());
    auto ip = r.ExternalPublicIP(base::Context());
    if (c.Want.empty()) {
      EXPECT_FALSE(ip);
    } else {
      ASSERT_TRUE(ip) << ip.error().Message();
      EXPECT_EQ(*ip, c.Want);
    }
  }
}

TEST(PublicIPTest, RefusalNamesTheCause) {
  EchoServer status(503, "");
  auto e = Resolver(status.URL()).ExternalPublicIP(base::Context());
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("503"), std::string::npos);

  EchoServer html(200, "<html>");
  e = Resolver(html.URL()).ExternalPublicIP(base::Context());
  ASSERT_FALSE(e);
  // The quotes around the body come from %q in the error's format.
  EXPECT_NE(e.error().Message().find("\"<html>\""), std::string::npos);
}

TEST(PublicIPTest, FallsBackToTheInterfaces) {
  // The machine running the test may have no suitable address, so the expected outcome is taken
  // from the resolver itself: both calls succeed with the same address or both fail.
  const auto local = DefaultPublicIPResolver();
  EchoServer down(503, "");
  EchoServer slow(200, "203.0.113.9", /*hang=*/true);
  // Three kinds of failure: an error status, an answer slower than the 300 ms bound, and a port
  // where no server is expected.
  for (const std::string& url : {down.URL(), slow.URL(), std::string("http://127.0.0.1:1/")}) {
    SCOPED_TRACE(url);
    auto ip = Resolver(url, milliseconds(300)).ResolvePublicIP(base::Context());
    ASSERT_EQ(static_cast<bool>(ip), static_cast<bool>(local));
    if (ip) {
      EXPECT_EQ(*ip, *local);
    }
  }
}

// Builds an interface address list by hand.
class IfList {
 public:
  IfList& V4(const char* ip) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sin.sin_addr);
    return Add(&sin, sizeof sin);
  }
  IfList& V6(const char* ip) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &sin6.sin6_addr);
    return Add(&sin6, sizeof sin6);
  }
  IfList& NoAddr() { return Add(nullptr, 0); }
  // Links are set here and not in Add, because growth of entries_ may move its elements and leave
  // earlier pointers dangling. The list is valid while this object lives and nothing more is
  // added.
  const ifaddrs* Head() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].ifa_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
      entries_[i].ifa_addr = addrs_[i].empty() ? nullptr : reinterpret_cast<sockaddr*>(addrs_[i].data());
    }
    return entries_.empty() ? nullptr : entries_.data();
  }

 private:
  IfList& Add(const void* sa, size_t len) {
    entries_.emplace_back();
    // sockaddr_storage has the size and alignment for either family. An empty vector marks an
    // entry without an address, which Head turns into a null ifa_addr.
    std::vector<sockaddr_storage> storage(len == 0 ? 0 : 1);
    if (len != 0) std::memcpy(storage.data(), sa, len);
    addrs_.push_back(std::move(storage));
    return *this;
  }
  std::vector<ifaddrs> entries_;
  std::vector<std::vector<sockaddr_storage>> addrs_;
};

TEST(PublicIPTest, InterfaceChoice) {
  {
    IfList l;
    l.NoAddr()
        .V4("127.0.0.1")
        .V6("fe80::1")
        .V4("169.254.3.4")
        .V6("2001:db8::1")
        .V4("10.0.0.5")
        .V4("198.51.100.2");
    auto ip = FirstSuitableIPv4(l.Head());
    ASSERT_TRUE(ip);
    EXPECT_EQ(*ip, "10.0.0.5") << "private addresses count";
  }
  {
    IfList l;
    l.V6("::ffff:192.0.2.44");
    auto ip = FirstSuitableIPv4(l.Head());
    ASSERT_TRUE(ip);
    EXPECT_EQ(*ip, "192.0.2.44");
  }
  {
    IfList l;
    // The two IPv6 entries are refused because they are not IPv4-mapped; their being loopback or
    // link-local is not looked at.
    l.V4("127.0.0.1").V6("::1").V6("fe80::abcd");
    auto ip = FirstSuitableIPv4(l.Head());
    ASSERT_FALSE(ip);
    EXPECT_NE(ip.error().Message().find("no public IPv4 address"), std::string::npos);
  }
}

}  // namespace
}  // namespace vestrion::publicip
