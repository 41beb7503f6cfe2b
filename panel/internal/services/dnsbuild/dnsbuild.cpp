/*
 * Turns DNS settings and stored records into the records of a new zone and the agent's zone, SOA
 * and record requests. Settings are merged first, stored over configured, and the zone and SOA
 * requests are then made from the result. The upsert and delete builders walk the stored records,
 * pick those of the same type and name, bring their content into wire form and drop duplicates.
 * Nothing here keeps state, and only ResolveDNSSettings reads the store.
 */
#include "panel/internal/services/dnsbuild/dnsbuild.h"

#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::dnsbuild {
namespace {

// kDKIMChunk is the longest piece of a TXT record's text that every DNS tool takes as one string.
constexpr size_t kDKIMChunk = 250;

// Takes off one dot at most and returns a view into the caller's text, which must outlive it.
std::string_view WithoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

uint32_t WireTTL(int64_t ttl) {
  // Clamped before the narrowing cast, which would otherwise wrap: -1 becomes 0 and 3000000000
  // becomes 2147483647.
  return static_cast<uint32_t>(std::clamp<int64_t>(ttl, 0, kMaxDNSTTL));
}

std::string ZoneWithDot(std::string_view zone_name) {
  // The dot is stripped before one is added, so a zone given with or without it ends in exactly
  // one.
  return std::string(WithoutFinalDot(zone_name)) + ".";
}

}  // namespace

bool SameDNSName(std::string_view a, std::string_view b) {
  return base::AsciiLower(WithoutFinalDot(a)) == base::AsciiLower(WithoutFinalDot(b));
}

store::DNSSettings ResolveDNSSettings(const base::Context& ctx, store::DNSRepo* dns,
                                      const store::DNSSettings& configured) {
  if (dns == nullptr) return configured;
  auto stored = dns->GetDNSSettings(ctx);
  // A failed read is not reported, so the caller cannot tell it from a store with no values of its
  // own.
  if (!stored) return configured;
  return MergeDNSSettings(*stored, configured);
}

store::DNSSettings MergeDNSSettings(const store::DNSSettings& stored, const store::DNSSettings& configured) {
  store::DNSSettings out = configured;
  if (!stored.ServerIP.empty()) out.ServerIP = stored.ServerIP;
  // The list is replaced as a whole, not joined: one stored name server displaces two configured
  // ones.
  if (!stored.Nameservers.empty()) out.Nameservers = stored.Nameservers;
  if (!stored.SOAEmail.empty()) out.SOAEmail = stored.SOAEmail;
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
  // Compares byte for byte, unlike SameDNSName, so name must be spelled just as zone_name is.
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

rpc::SetDNSZoneSOAReq SOAOf(std::string_view zone, const store::DNSSettings& settings) {
  const std::string bare(WithoutFinalDot(zone));
  return rpc::SetDNSZoneSOAReq{
      .Zone = bare + ".",
      .PrimaryNS = settings.Nameservers.empty() ? std::string() : settings.Nameservers.front(),
      .AdminEmail = settings.SOAEmail.empty() ? "admin@" + bare : settings.SOAEmail};
}

// Looks only at what SOAOf uses: a change to the second name server leaves the SOA the same. Two
// empty e-mails are equal because both fall back to "admin@<zone>".
bool SameSOA(const store::DNSSettings& a, const store::DNSSettings& b) {
  const auto primary = [](const store::DNSSettings& s) {
    return s.Nameservers.empty() ? std::string() : base::AsciiLower(WithoutFinalDot(s.Nameservers.front()));
  };
  return primary(a) == primary(b) && a.SOAEmail == b.SOAEmail;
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
  // Tells whether the stored set already holds the new content. With "a" and "b" stored, upserting
  // "b" sends a, b; upserting "c" sends a, b, c.
  bool has_content = false;
  for (const auto& rec : set) {
    if (rec.Type != type || !SameDNSName(rec.Name, name)) continue;
    auto wire = WireDNSContent(type, rec.Content);
    // Compared in wire form, so TXT records that are equal once quoted are sent once.
    if (std::ranges::find(req.Contents, wire) != req.Contents.end()) continue;
    has_content = has_content || wire == req.Content;
    req.Contents.push_back(std::move(wire));
  }
  // A record that is not in the set yet goes last; without this the request would leave out the
  // very content it is for.
  if (!has_content) req.Contents.push_back(req.Content);
  return req;
}

// The set must no longer hold the deleted record, since everything in it that matches is sent to
// be served again.
rpc::DeleteDNSRecordReq DeleteDNSRecordReqFor(std::string_view zone_name, std::string_view name,
                                              std::string_view type, std::span<const store::DNSRecord> set) {
  rpc::DeleteDNSRecordReq req{
      .Zone = ZoneWithDot(zone_name), .Name = std::string(name), .Type = std::string(type)};
  // Zero stands for "none seen yet", which is free because stored TTLs start at kMinDNSTTL. TTLs
  // of 3600 and 300 give 300; with no record left it stays 0 and Contents stays empty.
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

std::string DKIMTXTContent(std::string_view text) {
  std::string out;
  // The test for at == 0 lets empty text through once, giving one empty quoted string. 400
  // characters become pieces of 250 and 150, while exactly 250 stay one piece.
  for (size_t at = 0; at < text.size() || at == 0; at += kDKIMChunk) {
    if (!out.empty()) out += ' ';
    out += '"';
    out += text.substr(at, kDKIMChunk);
    out += '"';
    if (text.empty()) break;
  }
  return out;
}

}  // namespace vestrion::dnsbuild
