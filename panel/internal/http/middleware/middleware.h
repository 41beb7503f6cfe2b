// Small guards of the panel's HTTP chain: the security headers of every answer; the origin
// check, which refuses state-changing browser requests from pages of other origins; the JSON body check,
// which keeps bodies that a cross-site form can send from being read as JSON; Limiter, a sliding window of
// events per key (login attempts, second-factor codes, sign-on links, keyed API calls); and
// the client address those limits and the audit trail key on.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/http/server/http.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::middleware {

// The panel's session cookie; only requests that carry it can ride on a browser session.
inline constexpr std::string_view kSessionCookie = "vestrion_session";

class Limiter {
 public:
  // limit events per key within window; a limit of 0 or less admits everything.
  Limiter(int limit, base::Duration window, std::shared_ptr<const base::Clock> clock);

  // Allow admits and records an event unless the key already has limit events within
  // the window; a refused event is not recorded.
  bool Allow(std::string_view key);
  // Reset forgets every event of the key.
  void Reset(std::string_view key);

 private:
  const int limit_;
  const base::Duration window_;
  const std::shared_ptr<const base::Clock> clock_;

  std::mutex mu_;                                                      // guards events_ and last_gc_
  std::map<std::string, std::deque<base::Time>, std::less<>> events_;  // oldest first
  base::Time last_gc_;
};

// NewLimiter makes a limiter on the system clock.
std::shared_ptr<Limiter> NewLimiter(int limit, base::Duration window);

// TrustedProxies are the proxies on other hosts whose X-Real-IP header names the client, known
// by their address: the configured addresses and networks. A loopback peer is never trusted by
// its address, whatever the configuration says: every local process (a hosting account's PHP,
// cron job or shell among them) connects from there.
class TrustedProxies {
 public:
  // None.
  TrustedProxies() = default;
  // Parse reads addresses and networks such as "10.1.2.3", "10.0.0.0/8" or "fd00::/8". An entry
  // that is neither, or that names loopback, fails, naming the entry.
  static base::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  // Trusts tells whether the address (plain, without port or brackets) is a trusted peer.
  bool Trusts(std::string_view ip) const;

 private:
  // A network over 16 bytes; IPv4 is held in its IPv4-mapped IPv6 form.
  struct Network {
    std::array<uint8_t, 16> Bytes{};
    int Bits = 0;
  };
  std::vector<Network> networks_;
};

// kFrontKeyHeader carries the install's front key from the panel's own front: the nginx vhost
// of the panel's host name sets it on every request it forwards, replacing whatever the
// browser sent.
inline constexpr std::string_view kFrontKeyHeader = "X-Vestrion-Front";

// LoadFrontKey reads the install's front key from path, making one (random, mode 0600) when
// the file does not exist. The key is text that nginx can carry in a header unquoted.
base::Result<std::string> LoadFrontKey(const std::string& path);

// Forwarders are those whose X-Real-IP header names a request's client: the panel's own front,
// which proves itself with the front key (it connects from loopback, where anyone on the host
// can), and the configured proxies of other hosts.
struct Forwarders {
  std::string FrontKey;  // empty: no front (the panel is reached directly)
  TrustedProxies Proxies;
};

// ClientAddress is the one rule for a request's client address. remote_addr is the peer's
// "ip:port" ("[v6]:port"). X-Real-IP counts only when the request carries the front key once
// or its peer is a trusted proxy, and only as exactly one IP address; otherwise the peer's own
// address is the client's. The result is the address without a port, IPv6 in brackets.
std::string ClientAddress(std::string_view remote_addr, const httpserver::Headers& headers,
                          const Forwarders& forwarders);

// ClientAddresses wraps next: every request gets its client address once, for ClientIP.
httpserver::Handler ClientAddresses(Forwarders forwarders, httpserver::Handler next);

// ClientIP is the request's client address, which every limiter keys on and the audit
// trail records: the one ClientAddresses put on the request; a request that did not pass
// that wrapper is taken at its peer's address.
std::string ClientIP(const httpserver::Request& r);

// OriginCheck wraps next: a POST, PUT, PATCH or DELETE with the session cookie whose
// Origin (or else Referer) is known and not allowed is answered 403 "forbidden_origin".
// With an empty list the allowed origin is the request's own: an Origin header must name
// the host and port of its Host header. The keyed API (/api/v1/) and sign-on links (/sso/)
// are exempt, and so is a request whose origin is unknown.
httpserver::Handler OriginCheck(const std::vector<std::string>& allowed, httpserver::Handler next);

// SecurityHeaders sets the security headers on every answer before next runs (next may
// still change them).
httpserver::Handler SecurityHeaders(httpserver::Handler next);
// SecurityHeaderFields are those headers, for answers written outside the chain.
httpserver::Headers SecurityHeaderFields();

// IsJSONContentType is true for a Content-Type of application/json in any letter case,
// parameters such as charset allowed.
bool IsJSONContentType(std::string_view content_type);
// kNotJSONBody is the message of the 415 answer to a body that is not declared JSON
// (handler::RequireJSONBody): a cross-site form can send text/plain or form bodies, never JSON.
inline constexpr std::string_view kNotJSONBody = "request body must be application/json";

}  // namespace vestrion::middleware
