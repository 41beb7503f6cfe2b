#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::middleware {
namespace {

bool IsAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool ValidPort(std::string_view p) {
  return std::ranges::all_of(p, IsDigit);
}

bool ValidHostChars(std::string_view h) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=%";
  return std::ranges::all_of(
      h, [](char c) { return IsAlpha(c) || IsDigit(c) || kExtra.find(c) != std::string_view::npos; });
}

// SchemeHost reads "scheme://host[:port]" from lower-case URL text: nullopt when the text
// does not parse as a URL with a host.
std::optional<std::string> SchemeHost(std::string_view s) {
  s = s.substr(0, s.find('#'));
  if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    break;
  }
  if (i == 0 || i == s.size() || s[i] != ':') return std::nullopt;
  const std::string_view scheme = s.substr(0, i);
  std::string_view rest = s.substr(i + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !ValidPort(after.substr(1)))) return std::nullopt;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos && !ValidPort(host.substr(colon + 1))) return std::nullopt;
    if (!ValidHostChars(host.substr(0, colon))) return std::nullopt;
  }
  return std::string(scheme) + "://" + std::string(host);
}

// HostPort is an authority's host (lower case, brackets kept on IPv6) and port; the port is
// absent when the authority names none.
struct HostPort {
  std::string Host;
  std::optional<int> Port;
};

// ParseAuthority reads "host[:port]" or "[v6][:port]" from lower-case text; an empty port
// counts as none, as in a URL.
std::optional<HostPort> ParseAuthority(std::string_view a) {
  if (a.empty()) return std::nullopt;
  std::string_view host = a;
  std::string_view port;
  if (a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    const std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (host.empty() || (host.front() != '[' && !ValidHostChars(host)) || !ValidPort(port)) return std::nullopt;
  HostPort hp{.Host = std::string(host), .Port = std::nullopt};
  if (port.empty()) return hp;
  const auto n = base::ParseInt<int>(port);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  hp.Port = *n;
  return hp;
}

// OriginIsRequestHost is true when an Origin header names the host and port that the
// request's Host header does. A missing port is the default of the origin's scheme on
// both sides, since a browser leaves it out of both; only web origins qualify.
bool OriginIsRequestHost(std::string_view origin, std::string_view host_header) {
  const auto scheme_host = SchemeHost(base::AsciiLower(origin));
  if (!scheme_host) return false;
  const size_t sep = scheme_host->find("://");
  const std::string_view scheme = std::string_view(*scheme_host).substr(0, sep);
  int default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return false;
  }
  const auto from = ParseAuthority(std::string_view(*scheme_host).substr(sep + 3));
  const auto to = ParseAuthority(base::AsciiLower(base::Trim(host_header)));
  return from && to && from->Host == to->Host &&
         from->Port.value_or(default_port) == to->Port.value_or(default_port);
}

std::string OriginOf(const httpserver::Request& r) {
  for (const std::string_view header : {"Origin", "Referer"}) {
    const std::string v(base::Trim(r.Header().Get(header)));
    if (v.empty() || v == "null") continue;
    if (auto o = SchemeHost(base::AsciiLower(v))) return *o;
  }
  return {};
}

bool IsStateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void Forbid(httpserver::ResponseWriter& w) {
  httpserver::WriteJSONError(w, 403, "forbidden_origin", "request origin not allowed");
}

}  // namespace

httpserver::Handler OriginCheck(const std::vector<std::string>& allowed, httpserver::Handler next) {
  auto set = std::make_shared<std::set<std::string, std::less<>>>();
  for (const std::string& entry : allowed) {
    const std::string lowered(base::Trim(base::AsciiLower(entry)));
    if (lowered.empty()) continue;
    // An entry that is no URL with a host is compared as written.
    set->insert(SchemeHost(lowered).value_or(lowered));
  }
  return [set, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!IsStateChanging(r.Method()) || r.Path().starts_with("/api/v1/") || r.Path().starts_with("/sso/") ||
        !r.Cookie(kSessionCookie)) {
      next(w, r);
      return;
    }
    if (set->empty()) {
      // Without a list the panel's own address is the one the browser asked for: a page
      // of another host, a sibling subdomain's site included (its requests carry the
      // SameSite cookie), is refused.
      const std::string origin(base::Trim(r.Header().Get("Origin")));
      if (origin.empty() || OriginIsRequestHost(origin, r.Host())) {
        next(w, r);
      } else {
        Forbid(w);
      }
      return;
    }
    const std::string origin = OriginOf(r);
    if (origin.empty() || set->contains(origin)) {
      next(w, r);
      return;
    }
    Forbid(w);
  };
}

}  // namespace vestrion::middleware
