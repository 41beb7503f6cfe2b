#include <gtest/gtest.h>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/recorder.h"

namespace vestrion::middleware {
namespace {

TEST(ClientAddressTest, HeaderCountsOnlyFromTrustedPeers) {
  struct Case {
    std::string Name;
    std::string Peer;
    std::vector<std::string> RealIP;
    std::vector<std::string> Trusted;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"direct client", "198.51.100.4:5000", {}, {}, "198.51.100.4"},
      {"loopback proxy", "127.0.0.1:40000", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"all of 127/8 is loopback", "127.5.6.7:40000", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"loopback over IPv6", "[::1]:40000", {"2001:db8::7"}, {}, "[2001:db8::7]"},
      {"IPv6 client in canonical form", "[::1]:40000", {"2001:DB8:0:0::7"}, {}, "[2001:db8::7]"},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:40000", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"IPv4-mapped peer reads as IPv4", "[::ffff:198.51.100.4]:1", {}, {}, "198.51.100.4"},
      {"loopback without header", "127.0.0.1:40000", {}, {}, "127.0.0.1"},
      {"header trimmed", "127.0.0.1:40000", {" 203.0.113.9 "}, {}, "203.0.113.9"},
      {"spoofed from a stranger", "198.51.100.4:5000", {"203.0.113.9"}, {}, "198.51.100.4"},
      {"spoofed loopback from a stranger", "198.51.100.4:5000", {"127.0.0.1"}, {}, "198.51.100.4"},
      {"stranger over IPv6", "[2001:db8::1]:443", {"203.0.113.9"}, {}, "[2001:db8::1]"},
      {"configured network", "10.2.3.4:5000", {"203.0.113.9"}, {"10.0.0.0/8"}, "203.0.113.9"},
      {"outside the configured network", "11.0.0.1:5000", {"203.0.113.9"}, {"10.0.0.0/8"}, "11.0.0.1"},
      {"configured address", "192.0.2.10:80", {"203.0.113.9"}, {"192.0.2.10"}, "203.0.113.9"},
      {"its neighbour", "192.0.2.11:80", {"203.0.113.9"}, {"192.0.2.10"}, "192.0.2.11"},
      {"host bits of a network are ignored", "10.9.9.9:1", {"203.0.113.9"}, {"10.1.2.3/8"}, "203.0.113.9"},
      {"odd prefix length", "10.0.0.130:1", {"203.0.113.9"}, {"10.0.0.128/25"}, "203.0.113.9"},
      {"below an odd prefix", "10.0.0.127:1", {"203.0.113.9"}, {"10.0.0.128/25"}, "10.0.0.127"},
      {"IPv6 network", "[2001:db8:1:2::3]:1", {"203.0.113.9"}, {"2001:db8:1::/48"}, "203.0.113.9"},
      {"IPv4 network does not take IPv6", "[2001:db8::1]:1", {"203.0.113.9"}, {"0.0.0.0/0"}, "[2001:db8::1]"},
      {"loopback stays trusted beside others", "127.0.0.1:1", {"203.0.113.9"}, {"10.0.0.0/8"}, "203.0.113.9"},
      {"header that is no address", "127.0.0.1:40000", {"not-an-ip"}, {}, "127.0.0.1"},
      {"header with a port", "127.0.0.1:40000", {"203.0.113.9:80"}, {}, "127.0.0.1"},
      {"header in brackets", "127.0.0.1:40000", {"[2001:db8::7]"}, {}, "127.0.0.1"},
      {"header given twice", "127.0.0.1:40000", {"203.0.113.9", "203.0.113.10"}, {}, "127.0.0.1"},
      {"empty header", "127.0.0.1:40000", {""}, {}, "127.0.0.1"},
      {"peer that is no address", "unix-socket", {"203.0.113.9"}, {}, "unix-socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto trusted = TrustedProxies::Parse(c.Trusted);
    ASSERT_TRUE(trusted) << trusted.error().Message();
    EXPECT_EQ(ClientAddress(c.Peer, c.RealIP, *trusted), c.Want);
  }
}

TEST(ClientAddressTest, BadTrustedProxiesAreRefused) {
  for (const std::string entry : {"proxy.example.com", "", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                                  "10.0.0.0/8x", "::/129", "[::1]", "10.0.0.1:80"}) {
    auto trusted = TrustedProxies::Parse({"127.0.0.1", entry});
    ASSERT_FALSE(trusted) << entry;
    EXPECT_NE(trusted.error().Message().find(entry.empty() ? "\"\"" : entry), std::string::npos)
        << trusted.error().Message();
  }
  auto trusted = TrustedProxies::Parse({" 10.0.0.0/8 ", "fd00::/8"});
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->Trusts("10.255.0.1"));
  EXPECT_TRUE(trusted->Trusts("fd12::1"));
  EXPECT_TRUE(trusted->Trusts("127.0.0.1"));
  EXPECT_FALSE(trusted->Trusts("fe80::1"));
}

TEST(ClientAddressTest, WrapperSetsWhatClientIPReads) {
  auto trusted = TrustedProxies::Parse({"10.0.0.0/8"});
  ASSERT_TRUE(trusted);
  std::string seen;
  const httpserver::Handler wrapped = ClientAddresses(
      *trusted, [&](httpserver::ResponseWriter&, httpserver::Request& r) { seen = ClientIP(r); });

  const auto request = [](const std::string& peer) {
    httpserver::TestRequestOptions opts{.RemoteAddr = peer};
    opts.Header.Set("X-Real-IP", "203.0.113.9");
    return httpserver::NewTestRequest("GET", "/", std::move(opts));
  };
  auto from_proxy = request("10.1.1.1:5000");
  httpserver::ResponseRecorder w;
  wrapped(w, from_proxy);
  EXPECT_EQ(seen, "203.0.113.9") << "the configured proxy is trusted";

  // Without the wrapper the same rule runs with loopback as the only proxy.
  auto bare = request("10.1.1.1:5000");
  EXPECT_EQ(ClientIP(bare), "10.1.1.1");
  auto bare_loopback = request("127.0.0.1:5000");
  EXPECT_EQ(ClientIP(bare_loopback), "203.0.113.9");
}

}  // namespace
}  // namespace vestrion::middleware
