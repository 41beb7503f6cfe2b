/*
 * Checks which address a request is attributed to, and the front key that this decision rests on.
 * The table tests call ClientAddress directly with a peer, its headers and parsed proxies; the
 * wrapper test goes through ClientAddresses and reads the result back with ClientIP. X-Real-IP
 * must win only when the peer is vouched for by the key or by a configured network; otherwise the
 * peer's own address stands. The last test works on real files in temporary directories, since
 * LoadFrontKey both creates and reads the key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/recorder.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::middleware {
namespace {

// It has the 43 characters of a real key, though ClientAddress compares the text without checking
// its shape.
constexpr std::string_view kKey = "k3yOfTheFront-0123456789abcdefghijklmnopqrs";

// Values are added, not set, so a header given twice stays two values, which the rule for exactly
// one depends on. An empty list leaves the header out, while a list holding an empty string sends
// it empty.
httpserver::Headers HeadersOf(const std::vector<std::string>& real_ip,
                              const std::vector<std::string>& front) {
  httpserver::Headers h;
  for (const std::string& v : real_ip) h.Add("X-Real-IP", v);
  for (const std::string& v : front) h.Add(kFrontKeyHeader, v);
  return h;
}

// A hosting account's processes reach the panel's port on loopback as the front does: only the
// front key, which the front's vhost sets and no account can read, tells the two apart.
TEST(ClientAddressTest, HeaderCountsOnlyFromTheFrontOrATrustedProxy) {
  const std::string key(kKey);
  struct Case {
    std::string Name;
    std::string Peer;
    std::vector<std::string> RealIP;
    std::vector<std::string> Front;
    std::vector<std::string> Trusted;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"direct client", "198.51.100.4:5000", {}, {}, {}, "198.51.100.4"},
      {"the front", "127.0.0.1:40000", {"203.0.113.9"}, {key}, {}, "203.0.113.9"},
      {"the front over IPv6", "[::1]:40000", {"2001:db8::7"}, {key}, {}, "[2001:db8::7]"},
      {"IPv6 client in canonical form", "[::1]:40000", {"2001:DB8:0:0::7"}, {key}, {}, "[2001:db8::7]"},
      {"the front on IPv4-mapped loopback",
       "[::ffff:127.0.0.1]:1",
       {"203.0.113.9"},
       {key},
       {},
       "203.0.113.9"},
      {"IPv4-mapped peer reads as IPv4", "[::ffff:198.51.100.4]:1", {}, {}, {}, "198.51.100.4"},
      {"the front without X-Real-IP", "127.0.0.1:40000", {}, {key}, {}, "127.0.0.1"},
      {"header trimmed", "127.0.0.1:40000", {" 203.0.113.9 "}, {key}, {}, "203.0.113.9"},
      // A local process (a tenant's PHP) naming a client of its choice.
      {"forged from loopback", "127.0.0.1:40000", {"203.0.113.9"}, {}, {}, "127.0.0.1"},
      {"forged from elsewhere in 127/8", "127.5.6.7:40000", {"203.0.113.9"}, {}, {}, "127.5.6.7"},
      {"forged from ::1", "[::1]:40000", {"2001:db8::7"}, {}, {}, "[::1]"},
      {"forged with a wrong key", "127.0.0.1:40000", {"203.0.113.9"}, {"not-the-key"}, {}, "127.0.0.1"},
      {"forged with a key one character short",
       "127.0.0.1:1",
       {"203.0.113.9"},
       {key.substr(1)},
       {},
       "127.0.0.1"},
      {"forged with an empty key", "127.0.0.1:40000", {"203.0.113.9"}, {""}, {}, "127.0.0.1"},
      {"the key given twice", "127.0.0.1:40000", {"203.0.113.9"}, {key, key}, {}, "127.0.0.1"},
      {"the key beside another", "127.0.0.1:40000", {"203.0.113.9"}, {"x", key}, {}, "127.0.0.1"},
      {"loopback is no configured proxy", "127.0.0.1:1", {"203.0.113.9"}, {}, {"0.0.0.0/0"}, "127.0.0.1"},
      {"spoofed from a stranger", "198.51.100.4:5000", {"203.0.113.9"}, {}, {}, "198.51.100.4"},
      {"octets of every width", "255.0.10.100:65535", {}, {}, {}, "255.0.10.100"},
      {"IPv4 written as IPv6", "[::ffff:192.0.2.7]:1", {}, {}, {}, "192.0.2.7"},
      {"spoofed loopback from a stranger", "198.51.100.4:5000", {"127.0.0.1"}, {}, {}, "198.51.100.4"},
      {"stranger over IPv6", "[2001:db8::1]:443", {"203.0.113.9"}, {}, {}, "[2001:db8::1]"},
      {"configured network", "10.2.3.4:5000", {"203.0.113.9"}, {}, {"10.0.0.0/8"}, "203.0.113.9"},
      {"outside the configured network", "11.0.0.1:5000", {"203.0.113.9"}, {}, {"10.0.0.0/8"}, "11.0.0.1"},
      {"configured address", "192.0.2.10:80", {"203.0.113.9"}, {}, {"192.0.2.10"}, "203.0.113.9"},
      {"its neighbour", "192.0.2.11:80", {"203.0.113.9"}, {}, {"192.0.2.10"}, "192.0.2.11"},
      {"host bits of a network are ignored",
       "10.9.9.9:1",
       {"203.0.113.9"},
       {},
       {"10.1.2.3/8"},
       "203.0.113.9"},
      {"odd prefix length", "10.0.0.130:1", {"203.0.113.9"}, {}, {"10.0.0.128/25"}, "203.0.113.9"},
      {"below an odd prefix", "10.0.0.127:1", {"203.0.113.9"}, {}, {"10.0.0.128/25"}, "10.0.0.127"},
      {"IPv6 network", "[2001:db8:1:2::3]:1", {"203.0.113.9"}, {}, {"2001:db8:1::/48"}, "203.0.113.9"},
      {"IPv4 network does not take IPv6",
       "[2001:db8::1]:1",
       {"203.0.113.9"},
       {},
       {"0.0.0.0/0"},
       "[2001:db8::1]"},
      {"the front beside configured proxies",
       "127.0.0.1:1",
       {"203.0.113.9"},
       {key},
       {"10.0.0.0/8"},
       "203.0.113.9"},
      {"header that is no address", "127.0.0.1:40000", {"not-an-ip"}, {key}, {}, "127.0.0.1"},
      {"header with a port", "127.0.0.1:40000", {"203.0.113.9:80"}, {key}, {}, "127.0.0.1"},
      {"header in brackets", "127.0.0.1:40000", {"[2001:db8::7]"}, {key}, {}, "127.0.0.1"},
      {"header given twice", "127.0.0.1:40000", {"203.0.113.9", "203.0.113.10"}, {key}, {}, "127.0.0.1"},
      {"empty header", "127.0.0.1:40000", {""}, {key}, {}, "127.0.0.1"},
      {"peer that is no address", "unix-socket", {"203.0.113.9"}, {key}, {}, "unix-socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Parsed anew for each case, so a network from one case cannot vouch for the peer of the next.
    auto trusted = TrustedProxies::Parse(c.Trusted);
    ASSERT_TRUE(trusted) << trusted.error().Message();
    EXPECT_EQ(ClientAddress(c.Peer, HeadersOf(c.RealIP, c.Front), {.FrontKey = key, .Proxies = *trusted}),
              c.Want);
  }
}

TEST(ClientAddressTest, WithoutAFrontEveryLoopbackCallerIsItself) {
  // The panel reached directly (no host name, so no vhost and no key): the header of a local
  // caller, key or none, names nobody.
  for (const std::vector<std::string>& front : {std::vector<std::string>{}, {""}, {std::string(kKey)}}) {
    // Default Forwarders hold an empty FrontKey, and CarriesFrontKey returns false for that before
    // it compares anything. Without that early return, the empty header in the second set would
    // equal the empty key and let the caller name a client.
    EXPECT_EQ(ClientAddress("127.0.0.1:40000", HeadersOf({"203.0.113.9"}, front), {}), "127.0.0.1");
  }
}

TEST(ClientAddressTest, BadTrustedProxiesAreRefused) {
  // The entries fail for different reasons: no address at all, a prefix that is missing, negative,
  // trailed by text or too long for its family, brackets or a port around the address, and
  // loopback in its several spellings.
  for (const std::string entry :
       {"proxy.example.com", "", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "::/129", "[::1]",
        "10.0.0.1:80", "127.0.0.1", "127.0.0.0/8", "::1", "::ffff:127.0.0.1"}) {
    // The valid first entry shows that one bad entry fails the whole list instead of being
    // skipped.
    auto trusted = TrustedProxies::Parse({"10.0.0.1", entry});
    ASSERT_FALSE(trusted) << entry;
    // The message quotes the entry, so an empty one is looked for as a pair of quotes; searching
    // for the empty string itself would succeed in any message.
    EXPECT_NE(trusted.error().Message().find(entry.empty() ? "\"\"" : entry), std::string::npos)
        << trusted.error().Message();
  }
  // The spaces around the first entry are trimmed before parsing.
  auto trusted = TrustedProxies::Parse({" 10.0.0.0/8 ", "fd00::/8"});
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->Trusts("10.255.0.1"));
  EXPECT_TRUE(trusted->Trusts("fd12::1"));
  EXPECT_FALSE(trusted->Trusts("127.0.0.1"));
  // A /8 compares the first byte alone: fd12::1 starts with 0xfd and matches, fe80::1 starts with
  // 0xfe and does not.
  EXPECT_FALSE(trusted->Trusts("fe80::1"));
}

TEST(ClientAddressTest, WrapperSetsWhatClientIPReads) {
  auto trusted = TrustedProxies::Parse({"10.0.0.0/8"});
  ASSERT_TRUE(trusted);
  // The innermost handler writes here by reference, so it holds what ClientIP returned for the
  // latest request.
  std::string seen;
  const httpserver::Handler wrapped =
      ClientAddresses({.FrontKey = std::string(kKey), .Proxies = *trusted},
                      [&](httpserver::ResponseWriter&, httpserver::Request& r) { seen = ClientIP(r); });

  const auto request = [](const std::string& peer, bool with_key) {
    httpserver::TestRequestOptions opts{.RemoteAddr = peer};
    // Each request claims the same client, so only the peer and the key decide whether the claim
    // is believed.
    opts.Header.Set("X-Real-IP", "203.0.113.9");
    if (with_key) opts.Header.Set(kFrontKeyHeader, kKey);
    return httpserver::NewTestRequest("GET", "/", std::move(opts));
  };
  const struct {
    std::string Peer;
    bool WithKey;
    std::string Want;
  } cases[] = {
      {"10.1.1.1:5000", false, "203.0.113.9"},  // the configured proxy
      {"127.0.0.1:5000", true, "203.0.113.9"},  // the front
      {"127.0.0.1:5000", false, "127.0.0.1"},   // a local process
      {"198.51.100.1:5000", false, "198.51.100.1"},
  };
  for (const auto& c : cases) {
    // A fresh request each time, because the wrapper stores the address on the request itself.
    auto r = request(c.Peer, c.WithKey);
    httpserver::ResponseRecorder w;
    wrapped(w, r);
    EXPECT_EQ(seen, c.Want) << c.Peer << " key " << c.WithKey;
  }

  // Without the wrapper nobody names the client: the peer is.
  for (const bool with_key : {false, true}) {
    // With no stored address, ClientIP falls back to ClientAddress with default Forwarders, so
    // even the right key has nothing to match.
    auto bare = request("127.0.0.1:5000", with_key);
    EXPECT_EQ(ClientIP(bare), "127.0.0.1");
  }
}

TEST(FrontKeyTest, MadeOnceAndKeptAcrossStarts) {
  testutil::TempDir dir;
  const std::string path = dir.Join("front.key");
  auto made = LoadFrontKey(path);
  ASSERT_TRUE(made) << made.error().Message();
  // 32 bytes are 256 bits; at 6 bits a character, unpadded base64 needs 43 characters.
  EXPECT_EQ(made->size(), 43u);
  EXPECT_EQ(made->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << *made;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no other user reads the key";
  // This call takes the reading branch, where the newline written after the key must be trimmed
  // for the two to be equal.
  auto again = LoadFrontKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);

  testutil::TempDir other;
  auto second = LoadFrontKey(other.Join("front.key"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *made) << "each install has its own";

  // The third value has the right length but characters outside the alphabet, the fourth the right
  // alphabet but one character too many. A damaged file is an error and is not replaced: a new key
  // would no longer match the one the front sends.
  for (const std::string& bad :
       std::vector<std::string>{"", "short", std::string(43, '!'), std::string(44, 'a')}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, bad));
    EXPECT_FALSE(LoadFrontKey(path)) << "a damaged key is no key: " << bad;
  }
  // A key that cannot be stored is an error too, since the next start would otherwise make a
  // different one.
  EXPECT_FALSE(LoadFrontKey(dir.Join("missing-dir/front.key")));
}

}  // namespace
}  // namespace vestrion::middleware
