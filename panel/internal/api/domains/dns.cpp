// The DNS a new domain starts with. A domain is created whether or not its DNS could be
// seeded: these steps log what went wrong and leave the zone to the DNS routes.
#include "panel/internal/store/dns.h"

#include <algorithm>
#include <string>
#include <vector>

#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/jobs.h"

namespace vestrion::api::domains {

// The DNS group's builders of zones, records and their jobs.
using dns::BuildCreateDNSZoneReq;
using dns::BuildUpsertDNSRecordReq;
using dns::DefaultDNSRecords;
using dns::DeleteDNSRecordReqFor;
using dns::DNSRecordJobPayload;
using dns::DNSZoneJobPayload;
using dns::IsZoneApexAddress;
using dns::ResolveDNSSettings;
namespace {

constexpr std::string_view kSkipNotConfigured =
    "server IP or nameservers not configured (set them in DNS settings)";

// IsDuplicate holds for the store's refusal of a record that is there already.
bool IsDuplicate(const base::Error& err) {
  return err.Message().find("UNIQUE") != std::string::npos;
}

// StoreDefaultRecords stores the records a new zone starts with; one that is there already
// is kept, one that fails is logged and the rest still go in.
void StoreDefaultRecords(const DomainRoutes& d, const base::Context& ctx, std::string_view domain,
                         const std::vector<store::NewDNSRecord>& records) {
  for (const store::NewDNSRecord& rec : records) {
    auto stored = d.DNS.CreateDNSRecord(ctx, rec);
    if (!stored && !IsDuplicate(stored.error())) {
      d.Log.Warn("auto-create default record",
                 {{"domain", domain}, {"type", rec.Type}, {"name", rec.Name}, {"err", stored.error()}});
    }
  }
}

// QueueRecordJob queues the upsert that serves name and type of zone as stored now.
base::Result<int64_t> QueueRecordJob(const DomainRoutes& d, const base::Context& ctx,
                                     const store::DNSZone& zone, std::string_view name, std::string_view type,
                                     std::string_view content, int64_t account_id) {
  auto req = BuildUpsertDNSRecordReq(ctx, d.DNS, zone, name, type, store::kDefaultDNSTTL, content);
  if (!req) return req.error();
  auto payload = DNSRecordJobPayload(zone.ID, 0, false, *req);
  if (!payload) return payload.error();
  return d.Jobs.CreateOrderedJob(ctx, jobs::kKindDNSRecordUpsert, *payload, account_id,
                                 jobs::DNSZoneOrderKey(zone.ZoneName));
}

}  // namespace

void AutoCreateDNSZone(const DomainRoutes& d, const httpserver::Request& r, int64_t domain_id,
                       std::string_view name, int64_t account_id) {
  const base::Context& ctx = r.Context();
  const store::DNSSettings settings = ResolveDNSSettings(ctx, &d.DNS, d.DNSDefaults);
  if (settings.ServerIP.empty() || settings.Nameservers.empty()) {
    if (auto kept = d.DNS.SetDNSSkipReason(ctx, kSkipNotConfigured); !kept) {
      d.Log.Warn("store dns skip reason", {{"domain", name}, {"err", kept.error()}});
    }
    return;
  }
  if (auto cleared = d.DNS.SetDNSSkipReason(ctx, ""); !cleared) {
    d.Log.Warn("clear dns skip reason", {{"domain", name}, {"err", cleared.error()}});
  }

  auto zone_id = d.DNS.CreateDNSZone(ctx, domain_id, name);
  if (!zone_id) {
    d.Log.Warn("auto-create dns zone", {{"domain", name}, {"err", zone_id.error()}});
    return;
  }
  const store::DNSZone zone{.ID = *zone_id, .DomainID = domain_id, .ZoneName = std::string(name)};
  const std::vector<store::NewDNSRecord> records = DefaultDNSRecords(zone.ID, name, settings.ServerIP);
  StoreDefaultRecords(d, ctx, name, records);

  // The zone goes to the agent without the final dot, which the agent adds.
  auto payload = DNSZoneJobPayload(zone.ID, BuildCreateDNSZoneReq(name, settings));
  auto zone_job = payload ? d.Jobs.CreateOrderedJob(ctx, jobs::kKindDNSZoneCreate, *payload, account_id,
                                                    jobs::DNSZoneOrderKey(name))
                          : base::Result<int64_t>(payload.error());
  if (!zone_job) {
    d.Log.Warn("enqueue dns.zone_create", {{"domain", name}, {"err", zone_job.error()}});
    return;
  }
  for (const store::NewDNSRecord& rec : records) {
    // The zone request carries the apex address as its initial A record.
    if (IsZoneApexAddress(name, rec.Name, rec.Type)) continue;
    if (auto job = QueueRecordJob(d, ctx, zone, rec.Name, rec.Type, rec.Content, account_id); !job) {
      d.Log.Warn("enqueue default record",
                 {{"domain", name}, {"type", rec.Type}, {"name", rec.Name}, {"err", job.error()}});
    }
  }
  WakeWorker(d);
  Audit(d.Audit, r, "dns.zone_create", "zone:" + std::to_string(zone.ID), "ok",
        "job=" + std::to_string(*zone_job));
}

void AutoCreateSubdomainARecord(const DomainRoutes& d, const httpserver::Request& r, int64_t parent_id,
                                std::string_view name, int64_t account_id) {
  const base::Context& ctx = r.Context();
  const std::string ip = ResolveDNSSettings(ctx, &d.DNS, d.DNSDefaults).ServerIP;
  if (ip.empty()) return;
  auto zone = d.DNS.GetDNSZoneByDomain(ctx, parent_id);
  if (!zone) {
    d.Log.Warn("subdomain DNS: parent zone missing", {{"subdomain", name}, {"err", zone.error()}});
    return;
  }
  auto stored = d.DNS.CreateDNSRecord(ctx, store::NewDNSRecord{.ZoneID = zone->ID,
                                                               .Name = std::string(name),
                                                               .Type = "A",
                                                               .Content = ip,
                                                               .TTL = store::kDefaultDNSTTL,
                                                               .Managed = true});
  // A record that is there already is served again all the same.
  if (!stored && !IsDuplicate(stored.error())) {
    d.Log.Warn("subdomain A record", {{"subdomain", name}, {"err", stored.error()}});
    return;
  }
  if (auto job = QueueRecordJob(d, ctx, *zone, name, "A", ip, account_id); !job) {
    d.Log.Warn("enqueue subdomain A record", {{"subdomain", name}, {"err", job.error()}});
    return;
  }
  WakeWorker(d);
  Audit(d.Audit, r, "dns.record_create", "subdomain:" + std::string(name), "ok", "");
}

base::Result<void> RemoveSubdomainARecord(const DomainRoutes& d, const base::Context& ctx,
                                          const types::Domain& subdomain) {
  if (subdomain.Type != types::kDomainTypeSubdomain || !subdomain.ParentID) return {};
  auto zone = d.DNS.GetDNSZoneByDomain(ctx, *subdomain.ParentID);
  if (!zone) {
    if (zone.error().Is(store::ErrNotFound)) return {};
    return zone.error();
  }
  auto records = d.DNS.ListDNSRecords(ctx, zone->ID);
  if (!records) return records.error();
  const auto automatic = [&](const store::DNSRecord& rec) {
    return rec.Managed && rec.Type == "A" && rec.Name == subdomain.Name;
  };
  std::vector<store::DNSRecord> gone;
  std::ranges::copy_if(*records, std::back_inserter(gone), automatic);
  if (gone.empty()) return {};
  std::erase_if(*records, automatic);

  // The server is told first and the rows go after, so that a failure part way leaves the
  // rows for the next attempt of the deletion to find again. An A record of the name that a
  // user added stays served.
  auto payload = DNSRecordJobPayload(zone->ID, gone.front().ID, false,
                                     DeleteDNSRecordReqFor(zone->ZoneName, subdomain.Name, "A", *records));
  if (!payload) return payload.error();
  auto job = d.Jobs.CreateOrderedJob(ctx, jobs::kKindDNSRecordDelete, *payload, subdomain.AccountID,
                                     jobs::DNSZoneOrderKey(zone->ZoneName));
  if (!job) return job.error();
  for (const store::DNSRecord& rec : gone) {
    if (auto removed = d.DNS.DeleteDNSRecord(ctx, rec.ID);
        !removed && !removed.error().Is(store::ErrNotFound)) {
      return removed.error();
    }
  }
  return {};
}

}  // namespace vestrion::api::domains
