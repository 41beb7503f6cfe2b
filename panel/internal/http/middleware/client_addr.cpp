#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "panel/internal/http/middleware/middleware.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::middleware {
namespace {

using IPBytes = std::array<uint8_t, 16>;

// The IPv4-mapped prefix ::ffff:0:0/96: IPv4 addresses live under it, so that one mask rule
// serves both families and a peer written either way is the same address.
constexpr int kMappedBits = 96;

bool IsV4Mapped(const IPBytes& b) {
  for (size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// IsLoopback holds for 127.0.0.0/8 (in either form) and ::1.
bool IsLoopback(const IPBytes& b) {
  if (IsV4Mapped(b)) return b[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

// ParseIP reads a plain IPv4 or IPv6 address (no brackets, no port, no zone).
std::optional<IPBytes> ParseIP(std::string_view text) {
  const std::string s(text);
  IPBytes b{};
  if (in_addr a4{}; inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(&b[12], &a4, sizeof(a4));
    return b;
  }
  if (in6_addr a6{}; inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(b.data(), &a6, sizeof(a6));
    return b;
  }
  return std::nullopt;
}

// FormatIP writes IPv4 dotted and IPv6 in brackets, as the peer's address has always read.
std::string FormatIP(const IPBytes& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4Mapped(b)) {
    // Every request's address goes through here: written directly, not through inet_ntop's sprintf.
    std::string out;
    out.reserve(15);
    for (size_t i = 12; i < b.size(); ++i) {
      if (i > 12) out += '.';
      std::array<char, 4> digits{};
      out.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), b[i]).ptr);
    }
    return out;
  }
  inet_ntop(AF_INET6, b.data(), buf, sizeof(buf));
  std::string out = "[";
  out += buf;
  out += ']';
  return out;
}

// PeerHost is the remote address up to its last colon (the whole text without one).
std::string_view PeerHost(std::string_view remote_addr) {
  return remote_addr.substr(0, remote_addr.rfind(':'));
}

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool InNetwork(const IPBytes& ip, const IPBytes& net, int bits) {
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((ip[i] & mask) != net[i]) return false;
  }
  return true;
}

IPBytes Masked(IPBytes b, int bits) {
  for (size_t i = 0; i < b.size(); ++i, bits -= 8) {
    if (bits >= 8) continue;
    b[i] = bits <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - bits)));
  }
  return b;
}

// ClientAddrKey holds what ClientAddresses found; the type is private to this file, so
// nothing else can set or overwrite it.
struct ClientAddrKey {
  std::string Addr;
};

// The key is 32 random bytes, unpadded URL-safe base64: nothing in it needs quoting in an nginx
// directive or an HTTP header.
constexpr size_t kFrontKeyBytes = 32;
constexpr size_t kFrontKeyLength = 43;

bool IsFrontKeyText(std::string_view key) {
  if (key.size() != kFrontKeyLength) return false;
  for (const char c : key) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// CarriesFrontKey holds when the request carries the key exactly once: nginx sets the header
// once, replacing whatever the browser sent.
bool CarriesFrontKey(const httpserver::Headers& headers, std::string_view key) {
  if (key.empty()) return false;
  const std::vector<std::string> sent = headers.Values(kFrontKeyHeader);
  return sent.size() == 1 && base::ConstantTimeEqual(sent.front(), key);
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies trusted;
  for (const std::string& entry : entries) {
    const std::string_view text = base::Trim(entry);
    const size_t slash = text.find('/');
    const auto ip = ParseIP(text.substr(0, slash));
    if (!ip) return base::Errorf("trusted proxy %q is not an IP address or network", entry);
    if (IsLoopback(*ip)) {
      return base::Errorf("trusted proxy %q is loopback, where every local process connects from", entry);
    }
    const bool v4 = IsV4Mapped(*ip) && text.substr(0, slash).find(':') == std::string_view::npos;
    int bits = 128;
    if (slash != std::string_view::npos) {
      const auto prefix = base::ParseInt<int>(text.substr(slash + 1));
      if (!prefix || *prefix < 0 || *prefix > (v4 ? 32 : 128)) {
        return base::Errorf("trusted proxy %q has a bad prefix length", entry);
      }
      bits = v4 ? kMappedBits + *prefix : *prefix;
    }
    trusted.networks_.push_back({.Bytes = Masked(*ip, bits), .Bits = bits});
  }
  return trusted;
}

bool TrustedProxies::Trusts(std::string_view ip) const {
  const auto b = ParseIP(ip);
  // A network wide enough to hold loopback (0.0.0.0/0) still does not make it a proxy.
  if (!b || IsLoopback(*b)) return false;
  for (const Network& n : networks_) {
    if (InNetwork(*b, n.Bytes, n.Bits)) return true;
  }
  return false;
}

base::Result<std::string> LoadFrontKey(const std::string& path) {
  auto stored = base::ReadFile(path);
  if (!stored && !stored.error().Is(base::ErrNotExist)) return base::Errorf("front key: %w", stored.error());
  if (stored) {
    const std::string key(base::Trim(*stored));
    if (!IsFrontKeyText(key)) return base::Errorf("front key: %s holds no key", path);
    return key;
  }
  auto random = base::RandomBytes(kFrontKeyBytes);
  if (!random) return base::Errorf("front key: %w", random.error());
  const std::string key = base::Base64Encode(*random, base::B64::kRawUrl);
  auto made = base::WriteNewFileAtomic(path, key + "\n", {.Mode = 0600});
  // Another start made it first: its key is the one.
  if (!made && made.error().Is(base::ErrExist)) return LoadFrontKey(path);
  if (!made) return base::Errorf("front key: %w", made.error());
  return key;
}

std::string ClientAddress(std::string_view remote_addr, const httpserver::Headers& headers,
                          const Forwarders& forwarders) {
  const std::string_view host = PeerHost(remote_addr);
  const auto peer = ParseIP(Unbracket(host));
  if (!peer) return std::string(host);
  const bool vouched =
      CarriesFrontKey(headers, forwarders.FrontKey) || forwarders.Proxies.Trusts(Unbracket(host));
  // A proxy sets the header once; two values, or one that is no address, did not come from it.
  const std::vector<std::string> real_ip = headers.Values("X-Real-IP");
  if (vouched && real_ip.size() == 1) {
    if (const auto client = ParseIP(base::Trim(real_ip.front()))) return FormatIP(*client);
  }
  return FormatIP(*peer);
}

httpserver::Handler ClientAddresses(Forwarders forwarders, httpserver::Handler next) {
  return [forwarders = std::move(forwarders), next = std::move(next)](httpserver::ResponseWriter& w,
                                                                      httpserver::Request& r) {
    r.SetValue(ClientAddrKey{ClientAddress(r.RemoteAddr(), r.Header(), forwarders)});
    next(w, r);
  };
}

std::string ClientIP(const httpserver::Request& r) {
  if (const auto* found = r.Value<ClientAddrKey>()) return found->Addr;
  return ClientAddress(r.RemoteAddr(), r.Header(), Forwarders());
}

}  // namespace vestrion::middleware
