#include "panel/internal/api/dns/build.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::dns {
namespace {

std::string_view WithoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

uint32_t WireTTL(int64_t ttl) {
  return static_cast<uint32_t>(std::clamp<int64_t>(ttl, 0, kMaxDNSTTL));
}

std::string ZoneWithDot(std::string_view zone_name) {
  return std::string(WithoutFinalDot(zone_name)) + ".";
}

template <typename Payload, typename Req>
base::Result<std::string> PayloadText(Payload payload, const Req& req) {
  auto text = base::json::Marshal(req);
  if (!text) return text.error();
  payload.Req = base::json::RawJson{std::move(*text)};
  return base::json::Marshal(payload);
}

}  // namespace

bool SameDNSName(std::string_view a, std::string_view b) {
  return base::AsciiLower(WithoutFinalDot(a)) == base::AsciiLower(WithoutFinalDot(b));
}

base::Error DomainTakenAnswer(std::string_view name, const base::Error& err) {
  const auto* taken = err.As<store::NameTaken>();
  if (taken == nullptr) return handler::APIError(409, "domain_taken", "the name belongs to another account");
  const std::string& other = taken->Other();
  std::string message;
  if (SameDNSName(name, other)) {
    message = base::Format("%s is a domain of another account", other);
  } else if (store::NameKey(name).starts_with(store::NameKey(other))) {
    message = base::Format("%s lies within %s, a domain of another account", name, other);
  } else {
    message = base::Format("%s would hold %s, a domain of another account", name, other);
  }
  return handler::APIError(409, "domain_taken", message);
}

store::DNSSettings ResolveDNSSettings(const base::Context& ctx, store::DNSRepo* dns,
                                      const store::DNSSettings& configured) {
  store::DNSSettings out = configured;
  if (dns == nullptr) return out;
  auto stored = dns->GetDNSSettings(ctx);
  if (!stored) return out;
  if (!stored->ServerIP.empty()) out.ServerIP = stored->ServerIP;
  if (!stored->Nameservers.empty()) out.Nameservers = stored->Nameservers;
  if (!stored->SOAEmail.empty()) out.SOAEmail = stored->SOAEmail;
  return out;
}

std::vector<store::NewDNSRecord> DefaultDNSRecords(int64_t zone_id, std::string_view zone_name,
                                                   std::string_view server_ip) {
  std::vector<store::NewDNSRecord> out;
  for (auto& rec : types::DefaultZoneRecords(zone_name, server_ip)) {
    out.push_back(store::NewDNSRecord{.ZoneID = zone_id,
                                      .Name = std::move(rec.Name),
                                      .Type = std::move(rec.Type),
                                      .Content = std::move(rec.Content),
                                      .TTL = store::kDefaultDNSTTL,
                                      .Managed = true});
  }
  return out;
}

bool IsZoneApexAddress(std::string_view zone_name, std::string_view name, std::string_view type) {
  return type == "A" && name == zone_name;
}

rpc::CreateDNSZoneReq BuildCreateDNSZoneReq(std::string_view zone, const store::DNSSettings& settings) {
  return rpc::CreateDNSZoneReq{
      .Zone = std::string(zone),
      .Nameservers = settings.Nameservers,
      .AdminEmail =
          settings.SOAEmail.empty() ? "admin@" + std::string(WithoutFinalDot(zone)) : settings.SOAEmail,
      .InitialA = settings.ServerIP,
  };
}

std::string WireDNSContent(std::string_view type, std::string_view content) {
  return type == "TXT" ? types::QuoteTXT(content) : std::string(content);
}

rpc::UpsertDNSRecordReq UpsertDNSRecordReqFor(std::string_view zone_name, std::string_view name,
                                              std::string_view type, int64_t ttl, std::string_view content,
                                              std::span<const store::DNSRecord> set) {
  rpc::UpsertDNSRecordReq req{.Zone = ZoneWithDot(zone_name),
                              .Name = std::string(name),
                              .Type = std::string(type),
                              .TTL = WireTTL(ttl),
                              .Content = WireDNSContent(type, content)};
  bool has_content = false;
  for (const auto& rec : set) {
    if (rec.Type != type || !SameDNSName(rec.Name, name)) continue;
    auto wire = WireDNSContent(type, rec.Content);
    if (std::ranges::find(req.Contents, wire) != req.Contents.end()) continue;
    has_content = has_content || wire == req.Content;
    req.Contents.push_back(std::move(wire));
  }
  if (!has_content) req.Contents.push_back(req.Content);
  return req;
}

base::Result<rpc::UpsertDNSRecordReq> BuildUpsertDNSRecordReq(const base::Context& ctx, store::DNSRepo& dns,
                                                              const store::DNSZone& zone,
                                                              std::string_view name, std::string_view type,
                                                              int64_t ttl, std::string_view content) {
  auto records = dns.ListDNSRecords(ctx, zone.ID);
  if (!records) return records.error();
  return UpsertDNSRecordReqFor(zone.ZoneName, name, type, ttl, content, *records);
}

rpc::DeleteDNSRecordReq DeleteDNSRecordReqFor(std::string_view zone_name, std::string_view name,
                                              std::string_view type, std::span<const store::DNSRecord> set) {
  rpc::DeleteDNSRecordReq req{
      .Zone = ZoneWithDot(zone_name), .Name = std::string(name), .Type = std::string(type)};
  int64_t ttl = 0;
  for (const auto& rec : set) {
    if (rec.Type != type || !SameDNSName(rec.Name, name)) continue;
    auto wire = WireDNSContent(type, rec.Content);
    if (std::ranges::find(req.Contents, wire) != req.Contents.end()) continue;
    req.Contents.push_back(std::move(wire));
    // One set has one TTL; resolvers take the lowest of differing ones (RFC 2181, 5.2).
    ttl = ttl == 0 ? rec.TTL : std::min(ttl, rec.TTL);
  }
  req.TTL = WireTTL(ttl);
  return req;
}

base::Result<rpc::DeleteDNSRecordReq> BuildDeleteDNSRecordReq(const base::Context& ctx, store::DNSRepo& dns,
                                                              const store::DNSZone& zone,
                                                              std::string_view name, std::string_view type) {
  auto records = dns.ListDNSRecords(ctx, zone.ID);
  if (!records) return records.error();
  return DeleteDNSRecordReqFor(zone.ZoneName, name, type, *records);
}

base::Result<std::string> DNSZoneJobPayload(int64_t zone_id, const rpc::CreateDNSZoneReq& req) {
  return PayloadText(jobs::DNSZoneJobPayload{.ZoneID = zone_id}, req);
}

base::Result<std::string> DNSZoneJobPayload(int64_t zone_id, const rpc::DeleteDNSZoneReq& req) {
  return PayloadText(jobs::DNSZoneJobPayload{.ZoneID = zone_id}, req);
}

base::Result<std::string> DNSRecordJobPayload(int64_t zone_id, int64_t record_id, bool is_create,
                                              const rpc::UpsertDNSRecordReq& req) {
  return PayloadText(
      jobs::DNSRecordJobPayload{.ZoneID = zone_id, .RecordID = record_id, .IsCreate = is_create}, req);
}

base::Result<std::string> DNSRecordJobPayload(int64_t zone_id, int64_t record_id, bool is_create,
                                              const rpc::DeleteDNSRecordReq& req) {
  return PayloadText(
      jobs::DNSRecordJobPayload{.ZoneID = zone_id, .RecordID = record_id, .IsCreate = is_create}, req);
}

std::string ServerFQDN() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  const std::string name(base::Trim(std::string_view(buf.data())));
  return name == "localhost" ? "" : name;
}

namespace {

// Missing is a setting that must be seeded: unreadable, absent or empty.
bool Missing(const base::Context& ctx, store::SettingsRepo& settings, std::string_view key) {
  auto value = settings.GetSetting(ctx, key);
  return !value || value->empty();
}

void SeedServerIP(const base::Context& ctx, store::SettingsRepo& settings, std::string_view configured,
                  const base::Logger& log, const DNSStartupSources& sources) {
  std::string ip(base::Trim(configured));
  if (ip.empty() && sources.PublicIP) {
    auto found = sources.PublicIP(ctx);
    if (!found) {
      log.Warn("dns settings: public IP detection failed", {{"err", found.error()}});
      return;
    }
    ip = std::move(*found);
  }
  if (ip.empty()) return;
  if (auto set = settings.SetSetting(ctx, store::kDNSServerIPKey, ip); !set) {
    log.Warn("dns settings: seed server_ip", {{"err", set.error()}});
    return;
  }
  log.Info("dns settings: seeded server_ip", {{"ip", ip}});
}

void SeedNameservers(const base::Context& ctx, store::SettingsRepo& settings,
                     const std::vector<std::string>& configured, const base::Logger& log,
                     const DNSStartupSources& sources) {
  std::vector<std::string> ns = configured;
  if (ns.empty()) {
    const std::string host = sources.Hostname ? sources.Hostname() : "";
    if (host.empty()) return;
    ns = {"ns1." + host, "ns2." + host};
  }
  const std::string joined = base::Join(ns, ",");
  if (auto set = settings.SetSetting(ctx, store::kDNSNameserversKey, joined); !set) {
    log.Warn("dns settings: seed nameservers", {{"err", set.error()}});
    return;
  }
  log.Info("dns settings: seeded nameservers", {{"ns", joined}});
}

}  // namespace

void EnsureDNSSettings(const base::Context& ctx, store::SettingsRepo* settings,
                       const store::DNSSettings& configured, const base::Logger& log,
                       const DNSStartupSources& sources) {
  if (settings == nullptr) return;
  if (Missing(ctx, *settings, store::kDNSServerIPKey)) {
    SeedServerIP(ctx, *settings, configured.ServerIP, log, sources);
  }
  if (Missing(ctx, *settings, store::kDNSNameserversKey)) {
    SeedNameservers(ctx, *settings, configured.Nameservers, log, sources);
  }
  if (Missing(ctx, *settings, store::kDNSSOAEmailKey) && !configured.SOAEmail.empty()) {
    if (auto set = settings->SetSetting(ctx, store::kDNSSOAEmailKey, configured.SOAEmail); !set) {
      log.Warn("dns settings: seed soa_email", {{"err", set.error()}});
    }
  }
}

}  // namespace vestrion::api::dns
