#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "panel/internal/http/middleware/middleware.h"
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
    inet_ntop(AF_INET, &b[12], buf, sizeof(buf));
    return buf;
  }
  inet_ntop(AF_INET6, b.data(), buf, sizeof(buf));
  return "[" + std::string(buf) + "]";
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

}  // namespace

TrustedProxies::TrustedProxies() {
  networks_.push_back({.Bytes = *ParseIP("127.0.0.0"), .Bits = kMappedBits + 8});
  networks_.push_back({.Bytes = *ParseIP("::1"), .Bits = 128});
}

base::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies trusted;
  for (const std::string& entry : entries) {
    const std::string_view text = base::Trim(entry);
    const size_t slash = text.find('/');
    const auto ip = ParseIP(text.substr(0, slash));
    if (!ip) return base::Errorf("trusted proxy %q is not an IP address or network", entry);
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
  if (!b) return false;
  for (const Network& n : networks_) {
    if (InNetwork(*b, n.Bytes, n.Bits)) return true;
  }
  return false;
}

std::string ClientAddress(std::string_view remote_addr, const std::vector<std::string>& real_ip,
                          const TrustedProxies& trusted) {
  const std::string_view host = PeerHost(remote_addr);
  const auto peer = ParseIP(Unbracket(host));
  if (!peer) return std::string(host);
  // nginx sets the header once, replacing whatever the client sent; two values, or one that
  // is no address, did not come from it.
  if (real_ip.size() == 1 && trusted.Trusts(Unbracket(host))) {
    if (const auto client = ParseIP(base::Trim(real_ip.front()))) return FormatIP(*client);
  }
  return FormatIP(*peer);
}

httpserver::Handler ClientAddresses(TrustedProxies trusted, httpserver::Handler next) {
  return [trusted = std::move(trusted), next = std::move(next)](httpserver::ResponseWriter& w,
                                                                httpserver::Request& r) {
    r.SetValue(ClientAddrKey{ClientAddress(r.RemoteAddr(), r.Header().Values("X-Real-IP"), trusted)});
    next(w, r);
  };
}

std::string ClientIP(const httpserver::Request& r) {
  if (const auto* found = r.Value<ClientAddrKey>()) return found->Addr;
  return ClientAddress(r.RemoteAddr(), r.Header().Values("X-Real-IP"), TrustedProxies());
}

}  // namespace vestrion::middleware
