#include "pkg/netguard/netguard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/base/format.h"

namespace vestrion::netguard {
namespace {

// Because gives err with its text unchanged, marked with cause for callers that word it.
base::Error Because(const base::Error& cause, const base::Error& err) {
  return base::Error::WithCauses(err.Message(), {err, cause});
}

bool InV4(uint32_t a, uint32_t net, int bits) {
  return (a >> (32 - bits)) == (net >> (32 - bits));
}

bool UnsafeV4(uint32_t a) {
  static constexpr std::array<std::pair<uint32_t, int>, 11> kRanges{{
      {0x00000000, 8},   // this network, 0.0.0.0 with it
      {0x7f000000, 8},   // loopback
      {0x0a000000, 8},   // private
      {0xac100000, 12},  // private
      {0xc0a80000, 16},  // private
      {0xa9fe0000, 16},  // link-local
      {0xe0000000, 4},   // multicast
      {0x64400000, 10},  // shared address space (carrier NAT)
      {0xc0000000, 24},  // protocol assignments
      {0xc6120000, 15},  // benchmarking
      {0xf0000000, 4},   // reserved, broadcast with it
  }};
  return std::ranges::any_of(kRanges, [a](const auto& r) { return InV4(a, r.first, r.second); });
}

uint32_t V4At(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool AllZero(const uint8_t* b, size_t n) {
  return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

std::string Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// SameAddress compares the socket address with an address in text form by their bytes.
bool SameAddress(const sockaddr* sa, const std::string& want) {
  std::array<unsigned char, sizeof(in6_addr)> b{};
  if (sa->sa_family == AF_INET && ::inet_pton(AF_INET, want.c_str(), b.data()) == 1) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.data(), sizeof(in_addr)) == 0;
  }
  if (sa->sa_family == AF_INET6 && ::inet_pton(AF_INET6, want.c_str(), b.data()) == 1) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.data(), sizeof(in6_addr)) ==
           0;
  }
  return false;
}

bool IsLiteral(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> b{};
  return ::inet_pton(AF_INET, host.c_str(), b.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), b.data()) == 1;
}

int PortOf(const curl_sockaddr& addr) {
  if (addr.family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr.addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr.addr)->sin6_port);
}

// Land points the socket address at ip:port (IPv4 or IPv6); false when ip is no address.
bool Land(curl_sockaddr& addr, const std::string& ip, int port) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&addr.addr, &v4, sizeof v4);
    addr.addrlen = sizeof v4;
    addr.family = AF_INET;
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&addr.addr, &v6, sizeof v6);
    addr.addrlen = sizeof v6;
    addr.family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

bool IsUnsafeIP(std::string_view addr) {
  const std::string text = Unbracket(addr.substr(0, addr.find('%')));
  std::array<uint8_t, 16> b{};
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) return UnsafeV4(V4At(b.data()));
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return true;
  if (AllZero(b.data(), 16)) return true;  // unspecified
  // Forms that carry an IPv4 address are judged by it: mapped, compatible (::1 is 0.0.0.1
  // there, unsafe as it should be), the NAT64 prefix and 6to4.
  if (AllZero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return UnsafeV4(V4At(&b[12]));
  if (AllZero(b.data(), 12)) return UnsafeV4(V4At(&b[12]));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && AllZero(&b[4], 8)) {
    return UnsafeV4(V4At(&b[12]));
  }
  if (b[0] == 0x20 && b[1] == 0x02) return UnsafeV4(V4At(&b[2]));
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // site-local
  return b[0] == 0xff;                                     // multicast
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::New(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* src =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, src, text.data(), text.size()) == nullptr) continue;
    std::string addr(text.data());
    if (std::ranges::find(out, addr) == out.end()) out.push_back(std::move(addr));
  }
  return out;
}

base::Result<std::string> Vet(const std::string& host, const Resolver& resolve) {
  auto addrs = resolve ? resolve(host) : SystemResolve(host);
  if (!addrs) return Because(ErrNoAddress, base::Errorf("resolve %s: %w", host, addrs.error()));
  for (const auto& a : *addrs) {
    if (IsUnsafeIP(a))
      return Because(ErrInternalAddress,
                     base::Errorf("refusing to connect to private/link-local %s (%s)", host, a));
  }
  if (addrs->empty()) return Because(ErrNoAddress, base::Errorf("no public IP for %s", host));
  return Unbracket(addrs->front().substr(0, addrs->front().find('%')));
}

base::Result<std::unique_ptr<CurlPin>> CurlPin::Pin(CURL* easy, std::string_view host, int port,
                                                    const Seams& seams) {
  const std::string name = Unbracket(host);
  auto vetted = Vet(name, seams.Resolve);
  if (!vetted) return vetted.error();
  std::unique_ptr<CurlPin> pin(new CurlPin(std::move(*vetted), seams.Dial));
  // curl looks a name up, never a literal address (whose entry it could not even parse when it
  // is IPv6); the socket callback holds either to the vetted address.
  if (!IsLiteral(name)) {
    const bool v6 = pin->vetted_.find(':') != std::string::npos;
    const std::string entry = v6 ? base::Format("%s:%d:[%s]", name, port, pin->vetted_)
                                 : base::Format("%s:%d:%s", name, port, pin->vetted_);
    pin->resolve_ = ::curl_slist_append(nullptr, entry.c_str());
    if (pin->resolve_ == nullptr) return base::New("curl: out of memory");
    curl_easy_setopt(easy, CURLOPT_RESOLVE, pin->resolve_);
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlPin::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, pin.get());
  // A proxy would make the connection elsewhere than to the address that passed.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  return pin;
}

CurlPin::~CurlPin() {
  ::curl_slist_free_all(resolve_);
}

curl_socket_t CurlPin::OnOpenSocket(void* self, curlsocktype /*purpose*/, curl_sockaddr* addr) {
  const auto& pin = *static_cast<const CurlPin*>(self);
  // The connection goes to the address that was vetted, and nowhere else.
  if (!SameAddress(&addr->addr, pin.vetted_)) return CURL_SOCKET_BAD;
  if (pin.dial_) {
    const auto [ip, port] = pin.dial_(pin.vetted_, PortOf(*addr));
    if (!Land(*addr, ip, port)) return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace vestrion::netguard
