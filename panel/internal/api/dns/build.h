// What every path that makes DNS zones and records builds the same way: the settings a
// zone is made from, the records a new zone starts with, the agent requests and the job
// payloads that carry them. The zone routes and the automatic DNS of new domains share it.
//
//   auto settings = ResolveDNSSettings(ctx, &dns, configured);
//   work.InTx(ctx, [&](store::sqlite::Conn& conn) {
//     return QueueRecordUpsert(conn, zone, "www.example.com", "A", 3600, ip, account_id);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/dns.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_dns.h"

namespace vestrion::store {
class SettingsRepo;
}
namespace vestrion::store::sqlite {
class Conn;
}

namespace vestrion::api::dns {

// The TTLs a record may have: at least a second, at most what a DNS TTL field holds as a
// positive number (RFC 2181, section 8).
inline constexpr int64_t kMinDNSTTL = 1;
inline constexpr int64_t kMaxDNSTTL = 2147483647;

// SameDNSName compares two names as the DNS server does: letter case and a final dot aside.
bool SameDNSName(std::string_view a, std::string_view b);

// DomainTakenAnswer answers a name that the store refused for reaching a domain of another
// account (store::ErrDomainTaken): 409 "domain_taken", naming that domain and how the two
// meet. The domain and DNS routes answer it alike.
base::Error DomainTakenAnswer(std::string_view name, const base::Error& err);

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
// QueueZoneSOA has the DNS server's SOA of the zone follow settings.
base::Result<int64_t> QueueZoneSOA(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                   std::optional<int64_t> account_id, const store::DNSSettings& settings);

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
// The jobs of the DNS kinds, queued through conn inside the caller's unit of work
// (store::InTx) with the rows they serve, in their zone's order.
//
// QueueRecordUpsert serves the set of name and type of the zone as the unit holds it now,
// content (with ttl) included. record_id, with is_create, names a row the same unit inserted,
// which the job's final failure takes back out.
base::Result<int64_t> QueueRecordUpsert(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                        std::string_view name, std::string_view type, int64_t ttl,
                                        std::string_view content, int64_t account_id, int64_t record_id = 0,
                                        bool is_create = false);
// QueueRecordDelete serves what the unit still holds of the set of name and type, after the
// row record_id went.
base::Result<int64_t> QueueRecordDelete(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                        std::string_view name, std::string_view type, int64_t account_id,
                                        int64_t record_id);
// QueueZoneDeletion marks the zone "deleting" and has the DNS server drop it.
base::Result<int64_t> QueueZoneDeletion(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                        int64_t account_id);

// SeededZone is a new zone and the job that serves it.
struct SeededZone {
  store::DNSZone Zone;
  int64_t JobID = 0;
};
// SeedZone stores the zone of the domain named name with the default records around req's
// initial address, and queues req and each record but the apex address, which req carries:
// all inside the caller's unit of work, in a savepoint of its own. A record that is there
// already is kept; one that cannot be stored or queued is logged and left out. A zone that
// cannot be stored or queued is the error and leaves nothing behind; the error carries
// store::ErrTxLost when the whole unit of work went with it.
base::Result<SeededZone> SeedZone(store::sqlite::Conn& conn, int64_t domain_id, std::string_view name,
                                  int64_t account_id, const rpc::CreateDNSZoneReq& req,
                                  const base::Logger& log);

// ServerFQDN is the host's name, trimmed; empty when unreadable, empty or exactly "localhost".
std::string ServerFQDN();

// EnsureDNSSettings fills the DNS settings that are missing (unreadable, absent or empty) at
// start-up: the server IP from the configuration, else from public_ip; the name servers from
// the configuration, else ns1 and ns2 of the host name; the SOA e-mail from the configured
// admin e-mail. Stored values are never replaced. Failures are logged, never returned.
struct DNSStartupSources {
  std::function<base::Result<std::string>(const base::Context&)> PublicIP;  // empty: no discovery
  std::function<std::string()> Hostname = ServerFQDN;
};
void EnsureDNSSettings(const base::Context& ctx, store::SettingsRepo* settings,
                       const store::DNSSettings& configured, const base::Logger& log,
                       const DNSStartupSources& sources);

}  // namespace vestrion::api::dns
