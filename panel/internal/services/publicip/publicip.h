// The server's public IPv4 address, the default address of the DNS records the panel
// creates: first as an external echo service sees it, else the host's first suitable
// interface address.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

struct ifaddrs;

namespace vestrion::publicip {

class Resolver {
 public:
  // echo_url answers the caller's public address as plain text; timeout bounds the ask.
  explicit Resolver(std::string echo_url, base::Duration timeout = std::chrono::seconds(3))
      : echo_url_(std::move(echo_url)), timeout_(timeout) {}

  // ResolvePublicIP asks the echo service and falls back to the interfaces.
  base::Result<std::string> ResolvePublicIP(const base::Context& ctx) const;
  // ExternalPublicIP is the echo service's answer, when it is an IP address.
  base::Result<std::string> ExternalPublicIP(const base::Context& ctx) const;

 private:
  std::string echo_url_;
  base::Duration timeout_;
};

// DefaultPublicIPResolver returns the first IPv4 interface address that is neither
// loopback nor link-local (private addresses count).
base::Result<std::string> DefaultPublicIPResolver();

// FirstSuitableIPv4 applies that choice to an interface address list.
base::Result<std::string> FirstSuitableIPv4(const ifaddrs* list);

}  // namespace vestrion::publicip
