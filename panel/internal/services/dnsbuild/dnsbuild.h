// What every path that makes DNS zones and records builds the same way: the settings a zone is
// made from, the records a new zone starts with, and the agent requests that serve a record's
// whole set. The DNS and domain routes and the import of an archive's zones share it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/dns.h"
#include "pkg/base/context.h"
#include "pkg/rpc/messages_dns.h"

namespace vestrion::dnsbuild {

// The TTLs a record may have: at least a second, at most what a DNS TTL field holds as a
// positive number (RFC 2181, section 8).
inline constexpr int64_t kMinDNSTTL = 1;
inline constexpr int64_t kMaxDNSTTL = 2147483647;

// SameDNSName compares two names as the DNS server does: letter case and a final dot aside.
bool SameDNSName(std::string_view a, std::string_view b);

// ResolveDNSSettings is what zones are made from: each stored value that is not empty (a
// name-server list with at least one entry) over its configured default; the configured
// defaults alone when there is no store or it cannot be read.
store::DNSSettings ResolveDNSSettings(const base::Context& ctx, store::DNSRepo* dns,
                                      const store::DNSSettings& configured);
// MergeDNSSettings is ResolveDNSSettings of settings as stored.
store::DNSSettings MergeDNSSettings(const store::DNSSettings& stored, const store::DNSSettings& configured);

// DefaultDNSRecords are the records a new zone starts with, ready to store: the apex, www and
// mail addresses, the MX and the SPF record, in this order, each with TTL 3600 and managed.
std::vector<store::NewDNSRecord> DefaultDNSRecords(int64_t zone_id, std::string_view zone_name,
                                                   std::string_view server_ip);

// IsZoneApexAddress reports the default record that the zone request carries as initial_a
// rather than a record job of its own.
bool IsZoneApexAddress(std::string_view zone_name, std::string_view name, std::string_view type);

// BuildCreateDNSZoneReq asks for zone (sent as given, with or without the final dot) with the
// settings' name servers, their SOA e-mail or "admin@<zone>", and their server IP at the apex.
rpc::CreateDNSZoneReq BuildCreateDNSZoneReq(std::string_view zone, const store::DNSSettings& settings);

// SOAOf is the name server and contact address the SOA of zone (without its final dot) names
// under settings: the first name server, and the SOA e-mail or "admin@<zone>", as a new zone
// gets them. SameSOA tells whether two settings give every zone the same SOA.
rpc::SetDNSZoneSOAReq SOAOf(std::string_view zone, const store::DNSSettings& settings);
bool SameSOA(const store::DNSSettings& a, const store::DNSSettings& b);

// WireDNSContent is a record's content as the DNS server takes it: TXT quoted, others as stored.
std::string WireDNSContent(std::string_view type, std::string_view content);

// UpsertDNSRecordReqFor serves the record set of name and type in the zone: content (with
// ttl) together with every record of set that has that name and type. The agent replaces the
// whole set, so the set must hold all of its records, not just the one that changed.
rpc::UpsertDNSRecordReq UpsertDNSRecordReqFor(std::string_view zone_name, std::string_view name,
                                              std::string_view type, int64_t ttl, std::string_view content,
                                              std::span<const store::DNSRecord> set);

// DeleteDNSRecordReqFor takes one record of name and type out of the served set: what remains
// of it in set is sent (with the lowest of its TTLs); nothing left removes the set.
rpc::DeleteDNSRecordReq DeleteDNSRecordReqFor(std::string_view zone_name, std::string_view name,
                                              std::string_view type, std::span<const store::DNSRecord> set);

// DKIMTXTContent is the DKIM record's text as TXT content: one quoted string up to 250
// characters, else quoted pieces of 250 joined by a blank.
std::string DKIMTXTContent(std::string_view text);

}  // namespace vestrion::dnsbuild
