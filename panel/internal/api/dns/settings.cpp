// The panel-wide DNS settings new zones are made from. The routes show and change the stored
// values only; the configured defaults behind them are not shown.
#include "panel/internal/store/settings.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/dns/records.h"
#include "panel/internal/api/dns/routes.h"
#include "panel/internal/auth/auth.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::api::dns {
namespace {

enum class AddressKind { kInvalid, kLocalOnly, kUsable };

// ServerAddressKind tells an address other hosts can reach from loopback, unspecified and
// link-local unicast ones (private addresses are usable: the panel may sit behind NAT).
AddressKind ServerAddressKind(const std::string& text) {
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) != 1) {
    std::array<uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return AddressKind::kInvalid;
    constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
      std::array<uint8_t, 16> loopback{};
      loopback[15] = 1;
      const bool local =
          v6 == loopback || v6 == std::array<uint8_t, 16>{} || (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);
      return local ? AddressKind::kLocalOnly : AddressKind::kUsable;
    }
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
  }
  const bool local = v4[0] == 127 || v4 == std::array<uint8_t, 4>{} || (v4[0] == 169 && v4[1] == 254);
  return local ? AddressKind::kLocalOnly : AddressKind::kUsable;
}

base::Result<handler::Answer> GetDNSSettings(const DNSSettingsRoutes& d, httpserver::Request& r) {
  auto stored = d.DNS.GetDNSSettings(r.Context());
  if (!stored) return stored.error();
  return handler::JSON(200, DNSSettingsBody{.ServerIP = std::move(stored->ServerIP),
                                            .Nameservers = std::move(stored->Nameservers),
                                            .SOAEmail = std::move(stored->SOAEmail),
                                            .SkipReason = d.DNS.GetDNSSkipReason(r.Context()).value_or("")});
}

// CleanSettings checks a body and gives the settings it stores, trimmed.
base::Result<store::DNSSettings> CleanSettings(const DNSSettingsBody& body) {
  store::DNSSettings out{.ServerIP = std::string(base::Trim(body.ServerIP))};
  switch (ServerAddressKind(out.ServerIP)) {
    case AddressKind::kInvalid:
      return handler::APIError(400, "invalid_server_ip", "server_ip must be a valid IP address");
    case AddressKind::kLocalOnly:
      return handler::APIError(400, "invalid_server_ip",
                               "server_ip must not be loopback/link-local/unspecified");
    case AddressKind::kUsable:
      break;
  }
  for (const auto& entry : body.Nameservers) {
    const std::string ns(base::Trim(entry));
    if (ns.empty()) continue;
    if (auto err = types::ValidateHostname(ns))
      return handler::APIError(400, "invalid_nameserver", err.Message());
    out.Nameservers.push_back(ns);
  }
  if (out.Nameservers.empty()) {
    return handler::APIError(400, "invalid_nameservers", "at least one nameserver is required");
  }
  out.SOAEmail = std::string(base::Trim(body.SOAEmail));
  if (!out.SOAEmail.empty() && out.SOAEmail.find('@') == std::string::npos) {
    return handler::APIError(400, "invalid_soa_email", "soa_email must be an email address");
  }
  return out;
}

base::Result<handler::Answer> PutDNSSettings(const DNSSettingsRoutes& d, httpserver::Request& r) {
  auto text = ReadJSONBody(r);
  if (!text) return text.error();
  auto body = base::json::Unmarshal<DNSSettingsBody>(*text);
  if (!body) return handler::APIError(400, "bad_request", "invalid JSON body");
  auto settings = CleanSettings(*body);
  if (!settings) return settings.error();
  if (auto set = d.DNS.SetDNSSettings(r.Context(), *settings); !set) return set.error();
  Audit(d.Audit, r, "settings.dns_update", "dns", "ok", "");
  return handler::JSON(200, DNSSettingsBody{.ServerIP = std::move(settings->ServerIP),
                                            .Nameservers = std::move(settings->Nameservers),
                                            .SOAEmail = std::move(settings->SOAEmail)});
}

}  // namespace

void RegisterDNSSettingsRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DNSSettingsRoutes& d) {
  const auto admin = [&](handler::Func<DNSSettingsRoutes> fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/settings/dns", admin(GetDNSSettings));
  mux.Handle("PUT /api/settings/dns", admin(PutDNSSettings));
}

}  // namespace vestrion::api::dns
