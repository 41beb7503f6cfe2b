// The DNS a new domain starts with, and the address a deleted subdomain leaves. A domain is
// created whether or not its DNS could be seeded: these steps log what went wrong and leave
// the zone to the DNS routes.

#include "panel/internal/store/dns.h"

#include <algorithm>
#include <string>
#include <vector>

#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/tx.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::api::domains {

// The DNS group's builders of zones, records and their jobs.
using dns::BuildCreateDNSZoneReq;
using dns::IsZoneApexAddress;
using dns::QueueRecordDelete;
using dns::QueueRecordUpsert;
using dns::ResolveDNSSettings;
using dns::SeedZone;
namespace {

using store::sqlite::Conn;

// AnnounceDomainDNS stores this text when a primary or addon domain is created while Configured is
// false.
constexpr std::string_view kSkipNotConfigured =
    "server IP or nameservers not configured (set them in DNS settings)";

// Domain types that get a zone of their own. A subdomain gets a record in its parent's zone
// instead, and a parked domain gets neither. Planning, seeding and announcing all branch on this
// test, so a type added here changes all three.
bool HasZone(const types::DomainType& type) {
  return type == types::kDomainTypePrimary || type == types::kDomainTypeAddon;
}

// Both halves are needed before a zone is seeded: an address alone, or nameservers alone, counts
// as not configured.
bool Configured(const store::DNSSettings& settings) {
  return !settings.ServerIP.empty() && !settings.Nameservers.empty();
}

// SeedDomainZone seeds the zone of a primary or addon domain; a zone that cannot be made is
// logged and leaves nothing behind.
base::Result<void> SeedDomainZone(const DomainRoutes& d, Conn& conn, const types::Domain& dom,
                                  DomainDNS& dns) {
  // The zone goes to the agent without the final dot, which the agent adds.
  auto zone = SeedZone(conn, dom.ID, dom.Name, dom.AccountID, BuildCreateDNSZoneReq(dom.Name, dns.Settings),
                       dns.KeepClear, d.Log);
  // Only a lost transaction goes up, since the caller's unit of work cannot go on after it. Other
  // failures are logged and answered as success, so the domain is still created, with no zone ID
  // set.
  if (!zone) {
    if (zone.error().Is(store::ErrTxLost)) return zone.error();
    d.Log.Warn("auto-create dns zone", {{"domain", dom.Name}, {"err", zone.error()}});
    return {};
  }
  // Set on success alone; AnnounceDomainDNS reads both after the commit for its audit entry.
  dns.ZoneID = zone->Zone.ID;
  dns.ZoneJobID = zone->JobID;
  return {};
}

// SeedSubdomainAddress stores the subdomain's A record in its parent's zone and queues it.
base::Result<void> SeedSubdomainAddress(const DomainRoutes& d, Conn& conn, const types::Domain& dom,
                                        DomainDNS& dns) {
  // Only the server IP matters here, not the nameservers, because the record goes into a zone that
  // exists already.
  const std::string& ip = dns.Settings.ServerIP;
  if (ip.empty() || !dom.ParentID) return {};
  auto zone = store::GetDNSZoneByDomain(conn, *dom.ParentID);
  if (!zone) {
    d.Log.Warn("subdomain DNS: parent zone missing", {{"subdomain", dom.Name}, {"err", zone.error()}});
    return {};
  }
  // The savepoint ties the record to its job. If queueing fails, the stored record is undone too,
  // while the domain row inserted earlier in the outer transaction stays.
  auto seeded = store::InSavepoint(conn, [&](Conn& c) -> base::Result<void> {
    auto stored = store::InsertDNSRecord(c, store::NewDNSRecord{.ZoneID = zone->ID,
                                                                .Name = dom.Name,
                                                                .Type = "A",
                                                                .Content = ip,
                                                                .TTL = store::kDefaultDNSTTL,
                                                                .Managed = true});
    // A record that is there already is served again all the same.
    if (!stored && !store::IsUniqueViolation(stored.error())) {
      d.Log.Warn("subdomain A record", {{"subdomain", dom.Name}, {"err", stored.error()}});
      return stored.error();
    }
    auto job = QueueRecordUpsert(c, *zone, dom.Name, "A", store::kDefaultDNSTTL, ip, dom.AccountID);
    if (!job) {
      d.Log.Warn("enqueue subdomain A record", {{"subdomain", dom.Name}, {"err", job.error()}});
      return job.error();
    }
    return {};
  });
  // The flag is raised only once record and job are both in, so the audit never reports a
  // half-done address.
  if (seeded) {
    dns.SubdomainAddress = true;
    return {};
  }
  // The lambda has logged its own failures, so they end here and the subdomain is created without
  // an address.
  if (seeded.error().Is(store::ErrTxLost)) return seeded.error();
  return {};
}

}  // namespace

// Called before the transaction opens, as the settings are read through the context and not the
// transaction's connection. The caller fills KeepClear afterwards, before SeedDomainDNS needs it.
// A parked domain keeps default settings.
DomainDNS PlanDomainDNS(const DomainRoutes& d, const base::Context& ctx, const types::DomainType& type) {
  DomainDNS dns{.Type = type};
  if (HasZone(type) || type == types::kDomainTypeSubdomain) {
    dns.Settings = ResolveDNSSettings(ctx, &d.DNS, d.DNSDefaults);
  }
  return dns;
}

// Runs inside the caller's transaction, after the domain row is inserted, because the zone needs
// the row's ID. The one error it returns is store::ErrTxLost; any error from here makes the caller
// give up the whole creation.
base::Result<void> SeedDomainDNS(const DomainRoutes& d, Conn& conn, const types::Domain& dom,
                                 DomainDNS& dns) {
  if (HasZone(dns.Type)) {
    if (!Configured(dns.Settings)) return {};
    return SeedDomainZone(d, conn, dom, dns);
  }
  if (dns.Type == types::kDomainTypeSubdomain) return SeedSubdomainAddress(d, conn, dom, dns);
  return {};
}

// Must run after the commit, or it would audit a zone or record that was rolled back. Nothing is
// returned: a failure to store or clear the reason is only logged.
void AnnounceDomainDNS(const DomainRoutes& d, const httpserver::Request& r, const types::Domain& dom,
                       const DomainDNS& dns) {
  const base::Context& ctx = r.Context();
  if (HasZone(dns.Type)) {
    if (!Configured(dns.Settings)) {
      // The call names no domain, so the reason is shared, and the next primary or addon creation
      // overwrites or clears it.
      if (auto kept = d.DNS.SetDNSSkipReason(ctx, kSkipNotConfigured); !kept) {
        d.Log.Warn("store dns skip reason", {{"domain", dom.Name}, {"err", kept.error()}});
      }
      return;
    }
    if (auto cleared = d.DNS.SetDNSSkipReason(ctx, ""); !cleared) {
      d.Log.Warn("clear dns skip reason", {{"domain", dom.Name}, {"err", cleared.error()}});
    }
    // Zero means that seeding failed, which was logged then, so there is no zone to audit.
    if (dns.ZoneID != 0) {
      Audit(d.Audit, r, "dns.zone_create", "zone:" + std::to_string(dns.ZoneID), "ok",
            "job=" + std::to_string(dns.ZoneJobID));
    }
    return;
  }
  if (dns.SubdomainAddress) Audit(d.Audit, r, "dns.record_create", "subdomain:" + dom.Name, "ok", "");
}

// Reads what RemoveSubdomainAddress will delete, ahead of the transaction. No value means nothing
// to remove: not a subdomain, no parent, no parent zone or no matching record. Any other read
// error goes up and stops the deletion.
base::Result<std::optional<SubdomainAddress>> FindSubdomainAddress(const DomainRoutes& d,
                                                                   const base::Context& ctx,
                                                                   const types::Domain& subdomain) {
  if (subdomain.Type != types::kDomainTypeSubdomain || !subdomain.ParentID) return std::nullopt;
  auto zone = d.DNS.GetDNSZoneByDomain(ctx, *subdomain.ParentID);
  if (!zone) {
    if (zone.error().Is(store::ErrNotFound)) return std::nullopt;
    return zone.error();
  }
  auto records = d.DNS.ListDNSRecords(ctx, zone->ID);
  if (!records) return records.error();
  // The zone is moved out here, so its ID had to be used for the record list first.
  SubdomainAddress address{.Zone = std::move(*zone), .Name = subdomain.Name};
  // All three tests must hold. For blog.example.com the managed A record is taken, while an
  // unmanaged A record or an AAAA record of the same name is left.
  std::ranges::copy_if(*records, std::back_inserter(address.Gone), [&](const store::DNSRecord& rec) {
    return rec.Managed && rec.Type == "A" && rec.Name == subdomain.Name;
  });
  // Keeps Gone non-empty in every address handed out, which RemoveSubdomainAddress relies on when
  // it takes the first record.
  if (address.Gone.empty()) return std::nullopt;
  return address;
}

// Needs a non-empty address.Gone and the caller's transaction: an error must undo the rows deleted
// so far along with the rest of the deletion.
base::Result<void> RemoveSubdomainAddress(Conn& conn, const SubdomainAddress& address, int64_t account_id) {
  for (const store::DNSRecord& rec : address.Gone) {
    // The records were read before the transaction, so one may have gone since. That counts as
    // removed, and the delete job is still queued.
    if (auto removed = store::DeleteDNSRecord(conn, rec.ID);
        !removed && !removed.error().Is(store::ErrNotFound)) {
      return removed.error();
    }
  }
  // An A record of the name that a user added stays served.
  auto job = QueueRecordDelete(conn, address.Zone, address.Name, "A", account_id, address.Gone.front().ID);
  if (!job) return job.error();
  return {};
}

}  // namespace vestrion::api::domains
