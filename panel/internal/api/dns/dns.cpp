// DNS zones and their records. The store is written first; the DNS server follows through
// jobs whose payloads carry the agent request. Only the installation and the reset wait
// for the agent.
//
// The DNS server keeps one set of records per name and type, and every request replaces or
// removes a set as a whole; so every record change sends the set as the store holds it
// after the change, never the changed record alone.
#include <algorithm>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/dns/records.h"
#include "panel/internal/api/dns/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::dns {
namespace {

// The state a zone must have before CreateDNSRecord adds to it, and the one a completed reset
// writes.
constexpr std::string_view kZoneActive = "active";

// AuthorizedZone is a zone the caller may act on, with the account that owns its domain.
struct AuthorizedZone {
  store::DNSZone Zone;
  // The jobs are queued under this account, so an administrator who changes a customer's zone
  // queues the work for the customer, not for themselves.
  int64_t Owner = 0;
};

// The text must stay equal to the one AuthorizeZone gives for a missing zone, or the two answers
// could be told apart.
base::Error ZoneNotFound() {
  return handler::APIError(404, "not_found", "dns zone not found");
}

// Names the zone in the audit log, for example "zone:12".
std::string ZoneTarget(int64_t id) {
  return "zone:" + std::to_string(id);
}

std::string RecordTarget(int64_t id) {
  return "record:" + std::to_string(id);
}

// ZoneOwner is the account of the zone's domain; absent when the domain cannot be read.
std::optional<int64_t> ZoneOwner(const DNSRoutes& d, const base::Context& ctx, const store::DNSZone& zone) {
  auto domain = d.Domains.GetDomain(ctx, zone.DomainID);
  // Any failure to read the domain counts as no owner, not just a missing row; AuthorizeZone then
  // refuses the zone, and ListDNSZones leaves it out of a scoped list.
  if (!domain) return std::nullopt;
  return domain->AccountID;
}

// AuthorizeZone reads the zone; one the caller may not reach reads exactly like a missing one.
base::Result<AuthorizedZone> AuthorizeZone(const DNSRoutes& d, const httpserver::Request& r, int64_t id) {
  auto zone = d.DNS.GetDNSZone(r.Context(), id);
  if (!zone) return handler::NotFoundAs(zone.error(), "dns zone not found");
  const auto owner = ZoneOwner(d, r.Context(), *zone);
  // The missing owner is tested first, since the next test reads its value. It refuses
  // administrators too: without an owner there is no account to queue jobs for.
  if (!owner || !OwnAccountOrAdmin(r, *owner)) return ZoneNotFound();
  return AuthorizedZone{.Zone = std::move(*zone), .Owner = *owner};
}

// An empty error means the agent is there, so callers return whatever tests true. Routes that
// merely queue jobs do without this check and work while the agent is away.
base::Error RequireAgent(const DNSRoutes& d) {
  if (d.Agent != nullptr) return {};
  return handler::APIError(503, "no_agent", "agent not connected");
}

// --- Record checks -------------------------------------------------------------------------

// CheckTTL refuses a TTL no DNS server can serve; 0 stands for the default and passes.
base::Error CheckTTL(int64_t ttl) {
  // What 0 leads to depends on the caller: a creation puts the default TTL into its job, an update
  // keeps the TTL the record has.
  if (ttl == 0 || (ttl >= kMinDNSTTL && ttl <= kMaxDNSTTL)) return {};
  return handler::APIError(400, "bad_request",
                           base::Format("ttl must be between %d and %d", kMinDNSTTL, kMaxDNSTTL));
}

// CheckOwnerName refuses a name outside the zone: the DNS server would refuse it, or take it
// as a name of another zone it serves.
base::Error CheckOwnerName(std::string_view zone_name, std::string_view name) {
  std::string owner = base::AsciiLower(name);
  if (owner.ends_with('.')) owner.pop_back();
  const std::string zone = base::AsciiLower(zone_name);
  // The dot put before the zone makes the match end at a label: "badexample.test" is not inside
  // "example.test". The last test refuses ".example.test", which has the right ending but an empty
  // first label.
  if (owner == zone ||
      (owner.size() > zone.size() && owner.ends_with("." + zone) && !owner.starts_with("."))) {
    return {};
  }
  return handler::APIError(400, "bad_request",
                           base::Format("name %q is outside the zone %q", name, zone_name));
}

// CheckCNAMEAlone refuses a record the DNS server would refuse beside what the zone holds: a
// CNAME is the only record of its name, and the apex holds the zone's SOA and NS records.
base::Result<void> CheckCNAMEAlone(const DNSRoutes& d, const base::Context& ctx, const store::DNSZone& zone,
                                   std::string_view name, std::string_view type) {
  // Refused before the store is read, because the apex conflict holds whatever records the zone
  // has. Other types at the apex go on to the loop.
  if (type == "CNAME" && SameDNSName(name, zone.ZoneName)) {
    return handler::APIError(
        400, "cname_at_apex",
        base::Format("name %q is the zone's apex, where a CNAME record cannot stand", name));
  }
  auto records = d.DNS.ListDNSRecords(ctx, zone.ID);
  if (!records) return records.error();
  for (const store::DNSRecord& rec : *records) {
    if (!SameDNSName(rec.Name, name)) continue;
    // For a new CNAME any record of the name is a conflict, another CNAME included; the target of
    // an existing one is changed through UpdateDNSRecord instead.
    if (type == "CNAME") {
      return handler::APIError(
          400, "cname_conflict",
          base::Format("name %q already holds a record of type %s; a CNAME record must stand alone", name,
                       rec.Type));
    }
    // For the other types only a CNAME stands in the way, so an A record beside an MX, or a second
    // MX, passes.
    if (rec.Type == "CNAME") {
      return handler::APIError(
          400, "cname_conflict",
          base::Format("name %q holds a CNAME record; no other record may stand beside it", name));
    }
  }
  return {};
}

base::Error CheckContent(std::string_view type, std::string_view content) {
  // The validator returns an error that tests true when the content is bad, and its message goes
  // to the caller as it is.
  if (auto err = types::ValidateDNSRecordContent(type, content)) {
    return handler::APIError(400, "bad_content", err.Message());
  }
  return {};
}

// WithServedTTLs gives each record the TTL the DNS server holds for its set, when the server
// can be asked: the store's TTL is what was asked for, the server's is what resolvers get.
// A zone the server cannot be asked about is answered as stored.
void WithServedTTLs(const DNSRoutes& d, const base::Context& ctx, const store::DNSZone& zone,
                    std::vector<store::DNSRecord>& records) {
  // With no agent or nothing to fill in, the request to the agent is spared.
  if (d.Agent == nullptr || records.empty()) return;
  // The store keeps the zone name without the final dot, and the agent is asked with it:
  // "example.test" becomes "example.test.".
  auto served = d.Agent->GetDNSZone(ctx, rpc::GetDNSZoneReq{.Zone = zone.ZoneName + "."});
  if (!served) {
    // Logged and not returned, so that reading zones and records keeps working while the DNS
    // server is down.
    d.Log.Info("dns records: the served zone could not be read",
               {{"zone", zone.ZoneName}, {"err", served.error()}});
    return;
  }
  for (store::DNSRecord& rec : records) {
    // The first match is enough, because the server holds one TTL for a whole set: two MX records
    // of one name get the same value. A record that is not served yet finds no match and keeps
    // what the store gave it.
    for (const rpc::DNSRecordInfo& info : served->Records) {
      if (info.Type == rec.Type && SameDNSName(info.Name, rec.Name)) {
        rec.ServedTTL = info.TTL;
        break;
      }
    }
  }
}

// --- Zones -----------------------------------------------------------------------------------

base::Result<handler::Answer> ListDNSZones(const DNSRoutes& d, httpserver::Request& r) {
  auto zones = d.DNS.ListDNSZones(r.Context());
  if (!zones) return zones.error();
  const auto scope = OwnAccountScope(r);
  // An absent scope means no limit, and the list goes out whole. A scope that is present but empty
  // matches no owner and so removes all zones.
  if (scope) {
    std::erase_if(*zones, [&](const store::DNSZone& z) {
      // Reads the domain once for each zone, as the zone row holds the domain and not the account.
      // A zone whose owner cannot be read is dropped here, since nothing shows that it belongs to
      // the caller.
      const std::optional<int64_t> owner = ZoneOwner(d, r.Context(), z);
      return !owner || std::ranges::find(*scope, *owner) == scope->end();
    });
  }
  return handler::JSON(200, *zones);
}

base::Result<handler::Answer> GetDNSZone(const DNSRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto az = AuthorizeZone(d, r, *id);
  if (!az) return az.error();
  auto records = d.DNS.ListDNSRecords(r.Context(), az->Zone.ID);
  if (!records) return records.error();
  // Needs the zone's name, so it has to come before the zone is moved into the answer.
  WithServedTTLs(d, r.Context(), az->Zone, *records);
  return handler::JSON(200,
                       DNSZoneDetailResponse{.Zone = std::move(az->Zone), .Records = std::move(*records)});
}

base::Result<handler::Answer> CreateDNSZone(const DNSRoutes& d, httpserver::Request& r) {
  // The result tests false when the caller is refused, hence the negation of "denied".
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateDNSZoneBody>(r);
  if (!body) return body.error();
  if (body->DomainID == 0) return handler::APIError(400, "bad_request", "domain_id is required");
  const base::Context& ctx = r.Context();

  auto domain = d.Domains.GetDomain(ctx, body->DomainID);
  if (!domain) {
    // A missing domain is a 400 and not a 404: its ID comes from the request body, while the path
    // itself is valid.
    return handler::When(domain.error(), store::ErrNotFound,
                         handler::APIError(400, "bad_domain", "domain not found"));
  }
  if (!OwnAccountOrAdmin(r, domain->AccountID)) return Forbidden();
  if (domain->State != types::kDomainStateActive) {
    return handler::APIError(400, "bad_domain", "domain is not active");
  }
  if (auto ok = CheckPlatformName(r, d.PlatformNames, NameUse::kZone, domain->Name); !ok) return ok.error();
  // Here a successful read is the conflict. Just "not found" lets the creation go on; after any
  // other error it is unknown whether a zone exists, so that error is returned.
  if (auto existing = d.DNS.GetDNSZoneByDomain(ctx, domain->ID); existing) {
    return handler::APIError(409, "zone_exists", "dns zone already exists for this domain");
  } else if (!existing.error().Is(store::ErrNotFound)) {
    return existing.error();
  }
  const auto settings = ResolveDNSSettings(ctx, &d.DNS, d.Configured);
  // A missing SOA e-mail does not stop the creation, as BuildCreateDNSZoneReq falls back to admin@
  // the zone's name. The server IP and the name servers have no such fallback here.
  if (settings.ServerIP.empty() || settings.Nameservers.empty()) {
    return handler::APIError(409, "dns_not_configured",
                             "server IP and nameservers must be configured before creating DNS zones");
  }

  // Read ahead of the unit of work, so a failure here is answered before anything is written.
  auto keep_clear = KeptClear(r, d.PlatformNames);
  if (!keep_clear) return keep_clear.error();

  // The zone, its default records and their jobs go in together.
  auto seeded = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) {
    // The name is passed in two forms: bare for the stored zone and with a final dot for the agent
    // request, as "example.test" and "example.test.".
    return SeedZone(conn, domain->ID, domain->Name, domain->AccountID,
                    BuildCreateDNSZoneReq(domain->Name + ".", settings), *keep_clear, d.Log);
  });
  if (!seeded) {
    if (seeded.error().Is(store::ErrDomainTaken)) return DomainTakenAnswer(domain->Name, seeded.error());
    return seeded.error();
  }
  // Has to follow the commit: a worker woken earlier would look for jobs that it cannot see yet.
  WakeWorker(d);

  // Read again for the answer, as the woken worker may have moved the zone on since it was stored.
  auto zone = d.DNS.GetDNSZone(ctx, seeded->Zone.ID);
  if (!zone) return zone.error();
  Audit(d.Audit, r, "dns.zone_create", ZoneTarget(zone->ID), "ok", "");
  return handler::JSON(202, CreateDNSZoneResponse{.Zone = std::move(*zone), .JobID = seeded->JobID});
}

base::Result<handler::Answer> DeleteDNSZone(const DNSRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto az = AuthorizeZone(d, r, *id);
  if (!az) return az.error();
  const base::Context& ctx = r.Context();
  // The mark and the job are committed together, so a zone cannot be left "deleting" with no job
  // to remove it. Once marked, it is no longer active and CreateDNSRecord refuses to add to it.
  auto job = d.Work.InTx(
      ctx, [&](store::sqlite::Conn& conn) { return QueueZoneDeletion(conn, az->Zone, az->Owner); });
  if (!job) return job.error();
  WakeWorker(d);
  Audit(d.Audit, r, "dns.zone_delete", ZoneTarget(az->Zone.ID), "ok", "");
  return handler::JSON(202, DNSJobResponse{.JobID = *job});
}

// ResetDNSZone rebuilds the zone on the DNS server from nothing: its name servers and apex
// address only. Every stored record goes, the user's own included.
base::Result<handler::Answer> ResetDNSZone(const DNSRoutes& d, httpserver::Request& r) {
  // Comes first because the reset talks to the agent directly; without one, neither the server nor
  // the store is touched.
  if (auto err = RequireAgent(d)) return err;
  const auto id = PathID(r);
  if (!id) return id.error();
  auto az = AuthorizeZone(d, r, *id);
  if (!az) return az.error();
  const base::Context& ctx = r.Context();
  // A reference into az, so the zone must not be moved from before the answer is built at the end.
  const std::string& name = az->Zone.ZoneName;

  // The server goes first: when it refuses, the stored records are still as they were and the
  // caller can try again.
  if (auto gone = d.Agent->DeleteDNSZone(ctx, rpc::DeleteDNSZoneReq{.Zone = name}); !gone) {
    return handler::APIError(500, "delete_failed",
                             "failed to delete zone from PowerDNS: " + gone.error().Message());
  }
  if (auto records = d.DNS.ListDNSRecords(ctx, az->Zone.ID)) {
    for (const auto& rec : *records) (void)d.DNS.DeleteDNSRecord(ctx, rec.ID);
  }

  auto settings = ResolveDNSSettings(ctx, &d.DNS, d.Configured);
  // Unlike CreateDNSZone, the reset goes on without configured name servers and makes them from
  // the zone: "example.test" gets "ns1.example.test" and "ns2.example.test".
  if (settings.Nameservers.empty()) settings.Nameservers = {"ns1." + name, "ns2." + name};
  // By now the server has dropped the old zone, so a failure here leaves it with none. The state
  // "failed" records that and keeps CreateDNSRecord from adding to it; a later reset that succeeds
  // sets the zone active again.
  if (auto made = d.Agent->CreateDNSZone(ctx, BuildCreateDNSZoneReq(name, settings)); !made) {
    (void)d.DNS.SetDNSZoneState(ctx, az->Zone.ID, "failed");
    return handler::APIError(500, "create_failed",
                             "failed to recreate zone in PowerDNS: " + made.error().Message());
  }
  // Stores the apex address that the create request has just carried to the server, which is why
  // no job is queued for it. Without a server IP the request carried none, and none is stored.
  if (!settings.ServerIP.empty()) {
    (void)d.DNS.CreateDNSRecord(ctx, store::NewDNSRecord{.ZoneID = az->Zone.ID,
                                                         .Name = name,
                                                         .Type = "A",
                                                         .Content = settings.ServerIP,
                                                         .TTL = store::kDefaultDNSTTL,
                                                         .Managed = true});
  }
  (void)d.DNS.SetDNSZoneState(ctx, az->Zone.ID, kZoneActive);
  Audit(d.Audit, r, "dns.zone_reset", ZoneTarget(az->Zone.ID), "ok", "");
  return handler::JSON(200, ResetDNSZoneResponse{.ZoneID = az->Zone.ID, .ZoneName = name, .Reset = true});
}

// --- Records ---------------------------------------------------------------------------------

base::Result<handler::Answer> ListDNSRecords(const DNSRoutes& d, httpserver::Request& r) {
  // The record routes name the zone "zoneId" in their path, because "id" there is the record.
  const auto zone_id = PathInt64(r, "zoneId");
  if (!zone_id) return zone_id.error();
  auto az = AuthorizeZone(d, r, *zone_id);
  if (!az) return az.error();
  auto records = d.DNS.ListDNSRecords(r.Context(), az->Zone.ID);
  if (!records) return records.error();
  WithServedTTLs(d, r.Context(), az->Zone, *records);
  return handler::JSON(200, *records);
}

base::Result<handler::Answer> CreateDNSRecord(const DNSRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  const auto zone_id = PathInt64(r, "zoneId");
  if (!zone_id) return zone_id.error();
  auto body = DecodeJSON<CreateDNSRecordBody>(r);
  if (!body) return body.error();
  auto az = AuthorizeZone(d, r, *zone_id);
  if (!az) return az.error();
  // Checked before the body's fields, so a zone being deleted or one whose reset failed answers
  // 409 whatever the record is.
  if (az->Zone.State != kZoneActive) return handler::APIError(409, "not_active", "dns zone is not active");
  // The validator gives an error, so the condition is true for an unsupported type. The type is
  // settled before CheckContent, which judges the content by it.
  if (types::ValidateDNSRecordType(body->Type)) {
    return handler::APIError(400, "bad_type", base::Format("unsupported DNS record type %q", body->Type));
  }
  if (auto err = CheckContent(body->Type, body->Content)) return err;
  if (body->Name.empty()) return handler::APIError(400, "bad_request", "name is required");
  if (auto err = types::ValidateDNSOwnerName(body->Name)) {
    return handler::APIError(400, "bad_request", err.Message());
  }
  if (auto err = CheckOwnerName(az->Zone.ZoneName, body->Name)) return err;
  if (auto ok = CheckPlatformName(r, d.PlatformNames, NameUse::kRecord, body->Name, body->Type); !ok) {
    return ok.error();
  }
  if (auto err = CheckTTL(body->TTL)) return err;
  const base::Context& ctx = r.Context();
  // Comes last because it reads the zone's records, while the checks of form before it need just
  // the request.
  if (auto alone = CheckCNAMEAlone(d, ctx, az->Zone, body->Name, body->Type); !alone) return alone.error();

  // The record and its job go in together; the job's final failure takes the record out. The
  // answer's record is read before the commit: a worker may fail the job and take the record out
  // before this request could read it again.
  struct Created {
    store::DNSRecord Record;
    int64_t JobID = 0;
  };
  auto created = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<Created> {
    // The insert has to precede QueueRecordUpsert, which builds the job from the set as this unit
    // of work holds it.
    auto id = store::InsertDNSRecord(conn, store::NewDNSRecord{.ZoneID = az->Zone.ID,
                                                               .Name = body->Name,
                                                               .Type = body->Type,
                                                               .Content = body->Content,
                                                               .TTL = body->TTL,
                                                               .Managed = false});
    if (!id) return id.error();
    // A TTL of 0 is handed to the store as it came, but the job needs a real one, so the default
    // takes its place here. The record's ID and the final true mark the row as new, which lets a
    // job that fails for good remove it.
    auto job = QueueRecordUpsert(conn, az->Zone, body->Name, body->Type,
                                 body->TTL == 0 ? store::kDefaultDNSTTL : body->TTL, body->Content, az->Owner,
                                 *id, true);
    if (!job) return job.error();
    auto record = store::GetDNSRecord(conn, *id);
    if (!record) return record.error();
    return Created{.Record = std::move(*record), .JobID = *job};
  });
  if (!created) {
    // Not even the account's own zone may publish a name of another account's domain.
    if (created.error().Is(store::ErrDomainTaken)) return DomainTakenAnswer(body->Name, created.error());
    return created.error();
  }
  WakeWorker(d);
  // Uses the record's ID before the next statement moves the record into the answer.
  Audit(d.Audit, r, "dns.record_create", RecordTarget(created->Record.ID), "ok", "");
  return handler::JSON(
      202, CreateDNSRecordResponse{.Record = std::move(created->Record), .JobID = created->JobID});
}

// ZoneRecord reads the record of the path within the zone of the path.
base::Result<store::DNSRecord> ZoneRecord(const DNSRoutes& d, const httpserver::Request& r,
                                          const AuthorizedZone& az, int64_t id) {
  auto rec = d.DNS.GetDNSRecord(r.Context(), id);
  if (!rec) return handler::NotFoundAs(rec.error(), "dns record not found");
  // Record IDs are not bound to the path's zone, so access to the zone alone proves nothing about
  // the record: asking for a record of zone 2 under zone 1 answers 404.
  if (rec->ZoneID != az.Zone.ID)
    return handler::APIError(404, "not_found", "dns record not found in this zone");
  return rec;
}

base::Result<handler::Answer> UpdateDNSRecord(const DNSRoutes& d, httpserver::Request& r) {
  const auto zone_id = PathInt64(r, "zoneId");
  if (!zone_id) return zone_id.error();
  const auto id = PathID(r);
  if (!id) return id.error();
  auto body = DecodeJSON<UpdateDNSRecordBody>(r);
  if (!body) return body.error();
  auto az = AuthorizeZone(d, r, *zone_id);
  if (!az) return az.error();
  auto rec = ZoneRecord(d, r, *az, *id);
  if (!rec) return rec.error();
  // Judges the stored name and type, because an update takes neither from the body. For the same
  // reason CheckOwnerName and CheckCNAMEAlone are not needed again.
  if (auto ok = CheckPlatformName(r, d.PlatformNames, NameUse::kRecord, rec->Name, rec->Type); !ok) {
    return ok.error();
  }
  if (!body->Content.empty()) {
    if (auto err = CheckContent(rec->Type, body->Content)) return err;
  }
  if (auto err = CheckTTL(body->TTL)) return err;
  const base::Context& ctx = r.Context();

  // Empty content and a TTL of 0 mean "leave as it is": a body with just a TTL of 300 keeps the
  // content and changes the TTL. The merged record is what both the store and the job get.
  if (!body->Content.empty()) rec->Content = body->Content;
  if (body->TTL != 0) rec->TTL = body->TTL;
  auto job = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    // The row is changed before the job is queued, so that the set sent to the server has the new
    // content and not the old. The job is not marked as a creation, so its failure does not remove
    // the row.
    if (auto set = store::UpdateDNSRecord(conn, rec->ID, rec->Content, rec->TTL); !set) return set.error();
    return QueueRecordUpsert(conn, az->Zone, rec->Name, rec->Type, rec->TTL, rec->Content, az->Owner,
                             rec->ID);
  });
  if (!job) return job.error();
  WakeWorker(d);
  Audit(d.Audit, r, "dns.record_update", RecordTarget(rec->ID), "ok", "");
  return handler::JSON(202, DNSJobResponse{.JobID = *job});
}

base::Result<handler::Answer> DeleteDNSRecord(const DNSRoutes& d, httpserver::Request& r) {
  const auto zone_id = PathInt64(r, "zoneId");
  if (!zone_id) return zone_id.error();
  const auto id = PathID(r);
  if (!id) return id.error();
  auto az = AuthorizeZone(d, r, *zone_id);
  if (!az) return az.error();
  auto rec = ZoneRecord(d, r, *az, *id);
  if (!rec) return rec.error();
  const base::Context& ctx = r.Context();

  auto job = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    // The row goes first, so that QueueRecordDelete finds what is left: removing the second of
    // three MX records sends the other two, and removing the last one sends an empty set.
    if (auto gone = store::DeleteDNSRecord(conn, rec->ID); !gone) return gone.error();
    return QueueRecordDelete(conn, az->Zone, rec->Name, rec->Type, az->Owner, rec->ID);
  });
  if (!job) return job.error();
  WakeWorker(d);
  // The copy of the record read before the deletion still gives its ID, though the row is gone.
  Audit(d.Audit, r, "dns.record_delete", RecordTarget(rec->ID), "ok", "");
  return handler::JSON(202, DNSJobResponse{.JobID = *job});
}

// --- The DNS server ---------------------------------------------------------------------------

// InstallPowerDNS answers whether the server was there before; its API key stays on the host.
base::Result<handler::Answer> InstallPowerDNS(const DNSRoutes& d, httpserver::Request& r) {
  if (auto err = RequireAgent(d)) return err;
  // Waits for the agent instead of queueing a job, so the answer is 200 with the outcome and not
  // 202 with a job ID.
  auto installed = d.Agent->InstallPowerDNS(r.Context(), rpc::InstallPowerDNSReq{});
  if (!installed) return handler::Relabel(installed.error(), 500, "install_failed");
  Audit(d.Audit, r, "dns.install", "powerdns", "ok", "");
  return handler::JSON(200, InstallPowerDNSResponse{.AlreadyInstalled = installed->AlreadyInstalled});
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  store::Repos& repos = deps.Repos;
  // One set of dependencies serves all the handlers below, and the settings routes at the end are
  // filled from it, so both work on the same repos, defaults and platform names.
  const DNSRoutes d{.DNS = repos.DNS,
                    .Domains = repos.Domains,
                    .Work = repos.Work,
                    .Audit = repos.Settings,
                    .Configured = deps.DNSDefaults,
                    .PlatformNames = PlatformNamesOf(deps),
                    .Holds = platformnames::Holds(repos.Domains, repos.DNS, repos.Accounts),
                    .Agent = deps.Agent,
                    .Worker = deps.Worker};
  using Fn = handler::Func<DNSRoutes>;
  // The session guard settles who is calling; which zones that caller reaches is decided in the
  // handlers, through AuthorizeZone, OwnAccountScope and OwnAccountOrAdmin. A new zone route needs
  // such a check of its own.
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/dns/zones", session(ListDNSZones));
  mux.Handle("GET /api/dns/zones/{id}", session(GetDNSZone));
  mux.Handle("POST /api/dns/zones", session(CreateDNSZone));
  mux.Handle("DELETE /api/dns/zones/{id}", session(DeleteDNSZone));
  mux.Handle("POST /api/dns/zones/{id}/reset", session(ResetDNSZone));
  mux.Handle("GET /api/dns/zones/{zoneId}/records", session(ListDNSRecords));
  mux.Handle("POST /api/dns/zones/{zoneId}/records", session(CreateDNSRecord));
  mux.Handle("PATCH /api/dns/zones/{zoneId}/records/{id}", session(UpdateDNSRecord));
  mux.Handle("DELETE /api/dns/zones/{zoneId}/records/{id}", session(DeleteDNSRecord));
  // The install acts on the host and not on one account's zone, so no owner check applies and a
  // role guard stands in its place. It sits inside the session guard, which has to know the caller
  // before a role can be asked for.
  mux.Handle("POST /api/dns/install", guards.RequireSession(guards.RequireRole(
                                          types::kRoleAdmin, handler::Serve(d, InstallPowerDNS))));
  RegisterDNSSettingsRoutes(mux, guards,
                            DNSSettingsRoutes{.DNS = d.DNS,
                                              .Domains = d.Domains,
                                              .PlatformNames = d.PlatformNames,
                                              .Holds = d.Holds,
                                              .Work = d.Work,
                                              .Audit = d.Audit,
                                              .Configured = d.Configured,
                                              .Worker = d.Worker,
                                              .Log = d.Log});
}

}  // namespace vestrion::api::dns
