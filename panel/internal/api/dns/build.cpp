/*
 * Judges whether a name may serve as a zone, record or hosted domain, stores new zones with their
 * default records, and queues the jobs that apply DNS changes. CheckPlatformName, CheckNotHeld and
 * KeptClear compare names with the platform's own, read through a platformnames::Source. The Queue
 * functions and SeedZone write on the connection they are handed, so their rows and jobs belong to
 * the caller's transaction. SeedZone takes a list like the one KeptClear returns, so that must be
 * fetched first. EnsureDNSSettings stands apart: it fills in missing settings and only logs its
 * failures.
 */
#include "panel/internal/api/dns/build.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "panel/internal/api/api.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/services/platformnames/names.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::dns {

namespace {

// A request without an operator in its context counts as not an administrator, so the checks below
// fall to the stricter side.
bool IsAdminOperator(const httpserver::Request& r) {
  const auto op = auth::OperatorFromContext(r);
  return op && op->Role == types::kRoleAdmin;
}

// The panel's own host name gets a code of its own and every other platform name shares one, so a
// client can tell the two cases apart without reading the message.
std::string_view CodeOf(const platformnames::Name& name) {
  return name.What == platformnames::Role::kPanel ? "panel_hostname" : "platform_name";
}

base::Error Refusal(const platformnames::Name& platform, std::string message) {
  return handler::APIError(409, CodeOf(platform), std::move(message));
}

// Only a zone can be refused at the platform name itself with this wording. For a hosted domain,
// CheckPlatformName has already answered the equal case, which leaves "lies below".
std::string_view Meets(NameUse use) {
  return use == NameUse::kZone ? "lies at or below" : "lies below";
}

}  // namespace

platformnames::Source PlatformNamesOf(const Deps& d) {
  store::Repos& repos = d.Repos;
  return platformnames::Source({.PanelHostname = d.PanelHostname,
                                .MailHostname = d.MailHostname,
                                .Nameservers = d.DNSDefaults.Nameservers,
                                .SystemHostname = d.SystemHostname},
                               repos.Settings, repos.DNS, repos.Mail);
}

// An empty result means the name may be used. With panel.example.com as a platform name, hosting
// exactly that name is refused to everyone, hosting x.panel.example.com is refused to all but
// administrators, and a zone example.com passes. The type matters only for records.
base::Result<void> CheckPlatformName(const httpserver::Request& r, const platformnames::Source& names,
                                     NameUse use, std::string_view name, std::string_view type) {
  auto platform = names.List(r.Context());
  if (!platform) return handler::Relabel(platform.error(), 500, "internal");
  // A record is judged by whether it would answer for a platform name, which depends on its type
  // as well as its name. This branch returns in each case, so the rules for zones and domains
  // below don't apply to it.
  if (use == NameUse::kRecord) {
    const auto answered = platformnames::RecordReaches(*platform, name, type);
    if (!answered || IsAdminOperator(r)) return {};
    return Refusal(*answered, base::Format("a %s record at %s would answer for %s", type, name,
                                           platformnames::Of(*answered)));
  }
  const auto hit = platformnames::Reaches(*platform, name);
  // A zone above a platform name answers for it only through records, which are judged one by
  // one: the provider's own domain may sit above its name servers.
  if (!hit || hit->How == platformnames::Reach::kAbove) return {};
  // This test must stay ahead of the administrator check, because it is the one refusal here that
  // binds administrators too.
  if (use == NameUse::kDomain && hit->How == platformnames::Reach::kSame) {
    return Refusal(hit->Platform, base::Format("%s is %s and cannot be a hosted domain", name,
                                               platformnames::Title(hit->Platform.What)));
  }
  if (IsAdminOperator(r)) return {};
  return Refusal(hit->Platform,
                 base::Format("%s %s %s and cannot be %s", name, Meets(use), platformnames::Of(hit->Platform),
                              use == NameUse::kZone ? "a DNS zone" : "a hosted domain"));
}

// Words the refusal by how the two names relate. If name is shop.example.com and the other is
// example.com, it "lies within" it; the other way round it "would hold" it. An error that carries
// no NameTaken gets a general message without the other name.
base::Error DomainTakenAnswer(std::string_view name, const base::Error& err) {
  const auto* taken = err.As<store::NameTaken>();
  if (taken == nullptr) return handler::APIError(409, "domain_taken", "the name belongs to another account");
  const std::string& other = taken->Other();
  std::string message;
  // Equality has to be tested first, since equal keys would also pass the prefix test. That test
  // relies on NameKey giving a parent a key with which the keys of the names below it begin.
  if (SameDNSName(name, other)) {
    message = base::Format("%s is a domain of another account", other);
  } else if (store::NameKey(name).starts_with(store::NameKey(other))) {
    message = base::Format("%s lies within %s, a domain of another account", name, other);
  } else {
    message = base::Format("%s would hold %s, a domain of another account", name, other);
  }
  return handler::APIError(409, "domain_taken", message);
}

// The account is optional here, unlike in the other Queue functions. The zone's name is the last
// argument of each Enqueue in these functions, so the jobs of one zone share it.
base::Result<int64_t> QueueZoneSOA(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                   std::optional<int64_t> account_id, const store::DNSSettings& settings) {
  return jobs::Enqueue<jobs::DNSZoneSOA>(conn, {.ZoneID = zone.ID, .Req = SOAOf(zone.ZoneName, settings)},
                                         account_id, zone.ZoneName);
}

base::Result<int64_t> QueueRecordUpsert(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                        std::string_view name, std::string_view type, int64_t ttl,
                                        std::string_view content, int64_t account_id, int64_t record_id,
                                        bool is_create) {
  // The records are read on the caller's connection, so they include changes it has not committed
  // yet. The request is built from this list as well as from the given values, so a caller should
  // write its row before queueing, as SeedZone does.
  auto records = store::ListDNSRecords(conn, zone.ID);
  if (!records) return records.error();
  return jobs::Enqueue<jobs::DNSRecordUpsert>(
      conn,
      {.ZoneID = zone.ID,
       .RecordID = record_id,
       .IsCreate = is_create,
       .Req = UpsertDNSRecordReqFor(zone.ZoneName, name, type, ttl, content, *records)},
      account_id, zone.ZoneName);
}

base::Result<int64_t> QueueRecordDelete(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                        std::string_view name, std::string_view type, int64_t account_id,
                                        int64_t record_id) {
  // The list reflects the zone as conn sees it at this moment, so whether the record being deleted
  // is still in it depends on whether the caller has already removed the row.
  auto records = store::ListDNSRecords(conn, zone.ID);
  if (!records) return records.error();
  return jobs::Enqueue<jobs::DNSRecordDelete>(
      conn,
      {.ZoneID = zone.ID,
       .RecordID = record_id,
       .Req = DeleteDNSRecordReqFor(zone.ZoneName, name, type, *records)},
      account_id, zone.ZoneName);
}

base::Result<int64_t> QueueZoneDeletion(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                        int64_t account_id) {
  // The mark and the job go through the same connection, so within a transaction they are kept or
  // undone together. The request gets the absolute name, "example.com." with its final dot, while
  // the job's last argument stays without it.
  if (auto marked = store::SetDNSZoneState(conn, zone.ID, "deleting"); !marked) return marked.error();
  return jobs::Enqueue<jobs::DNSZoneDelete>(conn, {.ZoneID = zone.ID, .Req = {.Zone = zone.ZoneName + "."}},
                                            account_id, zone.ZoneName);
}

// Only hosts that are not yet in force are checked, so saving a setting again with its present
// names doesn't fail on them. The first held host ends the loop and is the one the message names.
base::Result<void> CheckNotHeld(const base::Context& ctx, const platformnames::Source& names,
                                const platformnames::Holds& holds, std::span<const std::string> hosts,
                                platformnames::Role what) {
  auto in_force = names.List(ctx);
  if (!in_force) return handler::Relabel(in_force.error(), 500, "internal");
  for (const std::string& host : platformnames::NewNames(hosts, *in_force)) {
    auto hold = holds.Of(ctx, host);
    if (!hold) return handler::Relabel(hold.error(), 500, "internal");
    // There are two layers here: the outer one says whether the lookup worked, the inner one
    // whether anything holds the name. That is why the message needs a double dereference.
    if (*hold) {
      return handler::APIError(409, platformnames::kHeldCode, platformnames::HeldMessage(host, what, **hold));
    }
  }
  return {};
}

base::Result<std::vector<platformnames::Name>> KeptClear(const httpserver::Request& r,
                                                         const platformnames::Source& names) {
  // An empty list means that nothing has to be kept clear, so for an administrator SeedZone drops
  // none of the default records.
  if (IsAdminOperator(r)) return std::vector<platformnames::Name>{};
  auto platform = names.List(r.Context());
  if (!platform) return handler::Relabel(platform.error(), 500, "internal");
  return platform;
}

base::Result<SeededZone> SeedZone(store::sqlite::Conn& conn, int64_t domain_id, std::string_view name,
                                  int64_t account_id, const rpc::CreateDNSZoneReq& req,
                                  std::span<const platformnames::Name> keep_clear, const base::Logger& log) {
  // The outer savepoint covers the whole zone: if its row or its create job fails, all that was
  // done here is undone and the error goes back to the caller. A single default record that fails
  // is only logged and the zone is kept.
  return store::InSavepoint(conn, [&](store::sqlite::Conn& c) -> base::Result<SeededZone> {
    auto zone_id = store::InsertDNSZone(c, domain_id, name);
    if (!zone_id) return zone_id.error();
    SeededZone seeded{.Zone = {.ID = *zone_id, .DomainID = domain_id, .ZoneName = std::string(name)}};
    std::vector<store::NewDNSRecord> records = DefaultDNSRecords(*zone_id, name, req.InitialA);
    // Default records that would answer for a platform name are removed before both loops, so they
    // are neither stored nor queued.
    std::erase_if(records, [&](const store::NewDNSRecord& rec) {
      return platformnames::RecordReaches(keep_clear, rec.Name, rec.Type).has_value();
    });
    for (const store::NewDNSRecord& rec : records) {
      // Each insert has its own savepoint, so one failure undoes that record alone. A unique
      // violation is passed over silently, as such a record is already there.
      auto stored =
          store::InSavepoint(c, [&](store::sqlite::Conn& cc) { return store::InsertDNSRecord(cc, rec); });
      if (stored || store::IsUniqueViolation(stored.error())) continue;
      // A lost transaction can't be treated like one bad record: nothing more may be written on
      // this connection as part of the zone, so the loop stops.
      if (stored.error().Is(store::ErrTxLost)) return stored.error();
      log.Warn("dns zone default record",
               {{"zone", name}, {"type", rec.Type}, {"name", rec.Name}, {"err", stored.error()}});
    }
    // The create job is queued ahead of the record jobs because records can only go into a zone
    // that exists. Its id is the one returned in JobID; those of the record jobs are not kept.
    auto job = jobs::Enqueue<jobs::DNSZoneCreate>(c, {.ZoneID = *zone_id, .Req = req}, account_id, name);
    if (!job) return job.error();
    seeded.JobID = *job;
    for (const store::NewDNSRecord& rec : records) {
      // The address at the zone's apex gets no job of its own, since the create request already
      // carries InitialA.
      if (IsZoneApexAddress(name, rec.Name, rec.Type)) continue;
      auto queued = store::InSavepoint(c, [&](store::sqlite::Conn& cc) {
        return QueueRecordUpsert(cc, seeded.Zone, rec.Name, rec.Type, rec.TTL, rec.Content, account_id);
      });
      if (queued) continue;
      if (queued.error().Is(store::ErrTxLost)) return queued.error();
      log.Warn("enqueue default record",
               {{"zone", name}, {"type", rec.Type}, {"name", rec.Name}, {"err", queued.error()}});
    }
    return seeded;
  });
}

std::string ServerFQDN() {
  // The buffer is zeroed and one byte longer than the size passed on, so the text ends in a zero
  // even if the system cuts a long name short.
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  const std::string name(base::Trim(std::string_view(buf.data())));
  // "localhost" counts as no name, because it says nothing about this host to others. Any other
  // name is returned as the system has it, without a lookup, so a host called web1 gives "web1".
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
  // Detection runs only when the configured address is empty or blank, and only if a detector was
  // supplied, since calling an unset function would throw.
  if (ip.empty() && sources.PublicIP) {
    auto found = sources.PublicIP(ctx);
    if (!found) {
      log.Warn("dns settings: public IP detection failed", {{"err", found.error()}});
      return;
    }
    ip = std::move(*found);
  }
  // With no address found, nothing is written, so the setting stays missing and a later call tries
  // again.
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
  // Configured name servers are taken as they are. Otherwise a host called srv.example.com yields
  // "ns1.srv.example.com,ns2.srv.example.com", and a host without a usable name leaves the setting
  // unwritten.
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

// Fills each of three settings on its own and leaves a setting that already has a value as it is,
// so later edits outlast a restart. Failures are logged and not returned, and a null settings
// pointer makes the call do nothing.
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
  // The SOA address has no fallback: if none is configured, the setting simply stays missing.
  if (Missing(ctx, *settings, store::kDNSSOAEmailKey) && !configured.SOAEmail.empty()) {
    if (auto set = settings->SetSetting(ctx, store::kDNSSOAEmailKey, configured.SOAEmail); !set) {
      log.Warn("dns settings: seed soa_email", {{"err", set.error()}});
    }
  }
}

}  // namespace vestrion::api::dns
