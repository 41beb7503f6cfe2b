/*
 * Finds an address for the host by asking the echo service and, when that gives nothing, walking
 * the interface addresses. The walk is split in two: DefaultPublicIPResolver fetches and frees the
 * system's list, and FirstSuitableIPv4 only reads the list it is given. The chosen address is
 * returned as a string of its own, so nothing points into the list once it is freed.
 */
#include "panel/internal/services/publicip/publicip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>

namespace vestrion::publicip {
namespace {

bool UsableV4(const in_addr& a) {
  const uint32_t ip = ntohl(a.s_addr);
  const bool loopback = (ip >> 24U) == 127;
  const bool link_local = (ip >> 16U) == 0xa9feU;  // 169.254/16
  return !loopback && !link_local;
}

}  // namespace

base::Result<std::string> FirstSuitableIPv4(const ifaddrs* list) {
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs can list an interface without an address; reading its family would dereference
    // null.
    if (ifa->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
      v4 = sin.sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ifa->ifa_addr, sizeof sin6);
      // Only the IPv4-mapped form stands for an IPv4 address.
      if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) continue;
      std::memcpy(&v4, &sin6.sin6_addr.s6_addr[12], sizeof v4);
    } else {
      continue;
    }
    if (!UsableV4(v4)) continue;
    std::array<char, INET_ADDRSTRLEN> buf{};
    ::inet_ntop(AF_INET, &v4, buf.data(), buf.size());
    return std::string(buf.data());
  }
  return base::Errorf("public ip: no public IPv4 address found on any interface");
}

base::Result<std::string> DefaultPublicIPResolver() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return base::Wrap(base::SysError(errno), "public ip: list interface addresses");
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  return FirstSuitableIPv4(list);
}

base::Result<std::string> Resolver::ResolvePublicIP(const base::Context& ctx) const {
  auto ip = ExternalPublicIP(ctx);
  // The echo service's error is dropped here, so when both ways fail the caller sees only the
  // interface error.
  if (!ip || ip->empty()) return DefaultPublicIPResolver();
  return ip;
}

}  // namespace vestrion::publicip
