// The DNS a new domain starts with. A domain is created whether or not its DNS could be
// seeded: these steps log what went wrong and leave the zone to the DNS routes.
#include <string>

#include "panel/internal/httpapi/dns_build.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/jobs.h"

namespace vestrion::httpapi {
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
  return d.Jobs.CreateJob(ctx, jobs::kKindDNSRecordUpsert, *payload, account_id);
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
  auto zone_job = payload ? d.Jobs.CreateJob(ctx, jobs::kKindDNSZoneCreate, *payload, account_id)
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
  audit(d.Audit, r, "dns.zone_create", "zone:" + std::to_string(zone.ID), "ok",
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
  audit(d.Audit, r, "dns.record_create", "subdomain:" + std::string(name), "ok", "");
}

}  // namespace vestrion::httpapi
