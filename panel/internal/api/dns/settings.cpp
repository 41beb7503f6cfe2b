// The panel-wide DNS settings new zones are made from. The routes show and change the stored
// values only; the configured defaults behind them are not shown.
#include "panel/internal/store/settings.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/dns/records.h"
#include "panel/internal/api/dns/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::api::dns {
namespace {

// The verdict on a server address. CleanSettings answers 400 with a different message for each of
// the first two kinds, and an address goes on to be stored as kUsable alone.
enum class AddressKind { kInvalid, kLocalOnly, kUsable };

// ServerAddressKind tells an address other hosts can reach from loopback, unspecified and
// link-local unicast ones (private addresses are usable: the panel may sit behind NAT).
AddressKind ServerAddressKind(const std::string& text) {
  // inet_pton returns 1 just for a complete literal address, so a host name or an address with a
  // port fails both the IPv4 and the IPv6 attempt and ends as kInvalid.
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) != 1) {
    std::array<uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return AddressKind::kInvalid;
    constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
      std::array<uint8_t, 16> loopback{};
      loopback[15] = 1;
      // The mask keeps the top two bits of the second byte, which makes the link-local test cover
      // fe80::/10: febf:: matches (0xbf & 0xc0 is 0x80), fec0:: does not.
      const bool local =
          v6 == loopback || v6 == std::array<uint8_t, 16>{} || (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);
      return local ? AddressKind::kLocalOnly : AddressKind::kUsable;
    }
    // The last four bytes of a mapped address are the IPv4 address, which then goes through the
    // same test as one written in dotted form.
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
  }
  const bool local = v4[0] == 127 || v4 == std::array<uint8_t, 4>{} || (v4[0] == 169 && v4[1] == 254);
  return local ? AddressKind::kLocalOnly : AddressKind::kUsable;
}

// A failed read of the settings fails the request, while a missing skip reason becomes an empty
// string, which the JSON form then leaves out.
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
  // Three fields are taken over from the body; a skip_reason sent by a client is dropped here.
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
    // Blank entries are skipped, not refused, so a list of nothing but blanks is caught by the
    // check after the loop. Order and duplicates are kept.
    if (ns.empty()) continue;
    if (auto err = types::ValidateHostname(ns))
      return handler::APIError(400, "invalid_nameserver", err.Message());
    out.Nameservers.push_back(ns);
  }
  if (out.Nameservers.empty()) {
    return handler::APIError(400, "invalid_nameservers", "at least one nameserver is required");
  }
  out.SOAEmail = std::string(base::Trim(body.SOAEmail));
  // An empty contact is accepted and stored as such; PutDNSSettings merges the configured defaults
  // in for the zones.
  if (!out.SOAEmail.empty() && out.SOAEmail.find('@') == std::string::npos) {
    return handler::APIError(400, "invalid_soa_email", "soa_email must be an email address");
  }
  return out;
}

// ZonesToFollow are the zones the DNS server serves (or is about to), with their accounts: a
// zone being deleted, or one the server never got, has no SOA to change.
base::Result<std::vector<std::pair<store::DNSZone, std::optional<int64_t>>>> ZonesToFollow(
    const DNSSettingsRoutes& d, const base::Context& ctx) {
  auto zones = d.DNS.ListDNSZones(ctx);
  if (!zones) return zones.error();
  std::vector<std::pair<store::DNSZone, std::optional<int64_t>>> out;
  for (store::DNSZone& zone : *zones) {
    if (zone.State != "active" && zone.State != "pending") continue;
    std::optional<int64_t> owner;
    // A failed domain lookup leaves the owner empty but keeps the zone, so its job is still
    // queued, without an account.
    if (auto domain = d.Domains.GetDomain(ctx, zone.DomainID)) owner = domain->AccountID;
    out.emplace_back(std::move(zone), owner);
  }
  return out;
}

// Every refusal of the input comes before the transaction, so a 400 or 409 leaves the stored
// settings as they were.
base::Result<handler::Answer> PutDNSSettings(const DNSSettingsRoutes& d, httpserver::Request& r) {
  auto text = ReadJSONBody(r);
  if (!text) return text.error();
  auto body = base::json::Unmarshal<DNSSettingsBody>(*text);
  if (!body) return handler::APIError(400, "bad_request", "invalid JSON body");
  auto settings = CleanSettings(*body);
  if (!settings) return settings.error();
  const base::Context& ctx = r.Context();
  // A name an account holds is refused, yet one already in force can be saved again, so the names
  // must be checked before the new ones are stored.
  if (auto free = CheckNotHeld(ctx, d.PlatformNames, d.Holds, settings->Nameservers,
                               platformnames::Role::kNameServer);
      !free) {
    return free.error();
  }
  // A change of the SOA's name server or contact reaches the zones already served: the
  // settings and the zones' jobs go in together.
  const store::DNSSettings after = MergeDNSSettings(*settings, d.Configured);
  std::vector<std::pair<store::DNSZone, std::optional<int64_t>>> zones;
  // The settings in force have to be resolved before the transaction: read afterwards they would
  // already be the new ones, and no zone would follow. An unchanged SOA leaves the list empty,
  // which also means no jobs and no wake-up.
  if (!SameSOA(ResolveDNSSettings(ctx, &d.DNS, d.Configured), after)) {
    auto following = ZonesToFollow(d, ctx);
    if (!following) return following.error();
    zones = std::move(*following);
  }
  auto stored = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<void> {
    if (auto set = store::SetDNSSettings(conn, *settings); !set) return set;
    for (const auto& [zone, owner] : zones) {
      // Jobs get the merged settings, not the stored ones, whose contact may be empty. The first
      // job that fails ends the transaction with its error.
      if (auto job = QueueZoneSOA(conn, zone, owner, after); !job) return job.error();
    }
    return {};
  });
  if (!stored) return stored.error();
  // The worker is woken after the transaction has succeeded, so that it finds the queued jobs.
  if (!zones.empty()) WakeWorker(d);
  const std::string detail = zones.empty() ? "" : base::Format("soa_zones=%d", zones.size());
  Audit(d.Audit, r, "settings.dns_update", "dns", "ok", detail);
  // The answer gives the trimmed values as stored, without the configured defaults. They are moved
  // out here because nothing reads them afterwards.
  return handler::JSON(200, DNSSettingsBody{.ServerIP = std::move(settings->ServerIP),
                                            .Nameservers = std::move(settings->Nameservers),
                                            .SOAEmail = std::move(settings->SOAEmail)});
}

}  // namespace

void RegisterDNSSettingsRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DNSSettingsRoutes& d) {
  // The session check wraps the role check, so a request without a session is turned away before
  // its role is looked at.
  const auto admin = [&](handler::Func<DNSSettingsRoutes> fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/settings/dns", admin(GetDNSSettings));
  mux.Handle("PUT /api/settings/dns", admin(PutDNSSettings));
}

}  // namespace vestrion::api::dns
