// The domain, zone and default-zone steps: domain rows and vhosts, and the zones with the
// server's own records seeded first, so that an imported site points at this server.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "panel/internal/services/dnsbuild/dnsbuild.h"
#include "panel/internal/services/domainconfig/docroot.h"
#include "panel/internal/services/importflow/steps.h"
#include "panel/internal/services/platformnames/names.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_dns.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/types/validate.h"

namespace vestrion::importflow {
namespace {

constexpr std::string_view kDefaultPHPVersion = "8.3";
constexpr uint32_t kDefaultTTL = 3600;

int TypeRank(std::string_view type) {
  if (type == "primary") return 0;
  if (type == "addon") return 1;
  if (type == "subdomain") return 2;
  if (type == "parked") return 3;
  return 4;
}

std::string WithoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// DomainName is a manifest's domain name as the panel keeps names: lower case, no final dot.
std::string DomainName(std::string_view name) {
  return WithoutFinalDot(base::AsciiLower(base::Trim(name)));
}

// Key names a record set in a seen-set: the owner in lower case without a final dot, "|",
// the type in upper case.
std::string Key(std::string_view name, std::string_view type) {
  std::string upper(type);
  std::ranges::transform(upper, upper.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return base::AsciiLower(WithoutFinalDot(name)) + "|" + upper;
}

std::optional<types::Domain> OwnDomain(const Run& r, std::string_view name) {
  auto dom = r.Store.Domains.GetDomainByName(r.Ctx, name);
  if (!dom || dom->AccountID != r.Acct.ID) return std::nullopt;
  return std::move(*dom);
}

// ImportDocRoot puts a manifest's document root in the account's home: a relative one joined
// to it, an absolute one below the archive's home moved onto it, both checked as the domain
// routes check a document root; none gives the type's default. Anything else is refused: the
// agent would hand the directory to the account.
base::Result<std::string> ImportDocRoot(const Run& r, const store::NewDomain& dom, std::string_view given) {
  const std::string home = domainconfig::AccountHome(r.Acct.UID);
  std::string_view path = base::Trim(given);
  if (path.empty() || dom.Type == types::kDomainTypeParked) {
    if (dom.Type == types::kDomainTypeParked && !dom.ParentID)
      return base::New("a parked domain needs its parent");
    return domainconfig::ResolveDocRoot(
        r.Ctx, r.Store.Domains, r.Acct.UID,
        domainconfig::DocRootRequest{
            .Name = dom.Name, .Type = dom.Type, .ParentID = dom.ParentID, .DocRoot = ""});
  }
  if (!path.starts_with('/')) return domainconfig::ValidateAndJoinDocRoot(home, path);
  for (std::string_view old : {std::string_view(r.M.Account.HomeDir), std::string_view(home)}) {
    while (old.size() > 1 && old.ends_with('/')) old.remove_suffix(1);
    if (old.size() <= 1 || !path.starts_with(old) || path.size() <= old.size() || path[old.size()] != '/')
      continue;
    return domainconfig::ValidateAndJoinDocRoot(home, path.substr(old.size() + 1));
  }
  return base::New("an absolute document root must lie in the account's home");
}

// PlatformRefusal is why a domain or zone name is not the account's to import, as the end of
// its failure line: it is a platform name or lies below one, or the platform names could not
// be read. Nothing when the name meets none, or lies above one: such a zone answers for the
// platform name only through records, which are judged one by one.
std::optional<std::string> PlatformRefusal(const Run& r, std::string_view name) {
  if (!r.Platform) return ": platform names: " + r.Platform.error().Message();
  const std::optional<platformnames::Hit> hit = platformnames::Reaches(*r.Platform, name);
  if (!hit) return std::nullopt;
  switch (hit->How) {
    case platformnames::Reach::kSame:
      return ": " + std::string(platformnames::Title(hit->Platform.What));
    case platformnames::Reach::kBelow:
      return ": below " + platformnames::Of(hit->Platform);
    case platformnames::Reach::kAbove:
      return std::nullopt;
  }
  return ": a name of the platform";
}

void FailDomain(Run& r, std::string_view name, std::string_view what, const base::Error& err = {}) {
  r.Report.DomainsFailed.push_back(std::string(name) + std::string(what) + (err ? err.Message() : ""));
}

// ParentOf: the memoised or stored domain of the parent's name, when it is the account's.
std::optional<int64_t> ParentOf(Run& r, std::map<std::string, int64_t>& memo, std::string_view parent_name) {
  const std::string parent = DomainName(parent_name);
  if (parent.empty()) return std::nullopt;
  if (const auto it = memo.find(parent); it != memo.end()) return it->second;
  auto dom = OwnDomain(r, parent);
  if (!dom) return std::nullopt;
  memo[parent] = dom->ID;
  return dom->ID;
}

void ReplayDomain(Run& r, std::map<std::string, int64_t>& memo, const archive::Domain& in) {
  const std::string name = DomainName(in.Name);
  if (base::Error bad = types::ValidateDomainName(name))
    return FailDomain(r, in.Name, ": invalid name: ", bad);
  store::NewDomain dom{.AccountID = r.Acct.ID,
                       .Name = name,
                       .Type = TypeRank(in.Type) < 4 ? types::DomainType(in.Type) : types::kDomainTypePrimary,
                       .ParentID = ParentOf(r, memo, in.ParentName),
                       .PHPVersion = in.PHPVersion.empty() ? std::string(kDefaultPHPVersion) : in.PHPVersion};
  // A name that is there already is left as it is, whatever the manifest says of it.
  if (auto existing = r.Store.Domains.GetDomainByName(r.Ctx, name)) {
    ++r.Report.DomainsSkipped;
    if (existing->AccountID == r.Acct.ID) memo[name] = existing->ID;
    return;
  }
  if (const auto refused = PlatformRefusal(r, name)) return FailDomain(r, name, *refused);
  // The package's room, counted as the domain routes count it.
  if (packagelimits::DomainCounted(dom.Type)) {
    const auto room = packagelimits::DomainRoom(r.Ctx, r.Store.Domains, r.Plan, r.Acct.ID, dom.Type);
    if (!room || room->Full()) return r.Report.DomainsFailed.push_back(LimitExceeded(name, room));
  }
  auto docroot = ImportDocRoot(r, dom, in.Docroot);
  if (!docroot) return FailDomain(r, name, ": docroot: ", docroot.error());
  dom.DocRoot = *docroot;
  auto id = r.Store.Domains.CreateDomain(r.Ctx, dom);
  if (!id) {
    if (!id.error().Is(store::ErrDomainExists)) return FailDomain(r, name, ": ", id.error());
    ++r.Report.DomainsSkipped;
    if (auto own = OwnDomain(r, name)) memo[name] = own->ID;
    return;
  }
  memo[name] = *id;
  auto made = r.Agent.CreateDomainConfig(r.Ctx, rpc::CreateDomainConfigReq{.Domain = name,
                                                                           .UID = r.Acct.UID,
                                                                           .Username = r.Acct.Username,
                                                                           .DocumentRoot = dom.DocRoot,
                                                                           .PHPVersion = dom.PHPVersion});
  if (!made) {
    (void)r.Store.Domains.SetDomainState(r.Ctx, *id, types::kDomainStateFailed);
    return FailDomain(r, name, ": agent: ", made.error());
  }
  (void)r.Store.Domains.SetDomainState(r.Ctx, *id, types::kDomainStateActive);
  ++r.Report.DomainsCreated;
}

// --- Zones

// Zone is one zone being filled: its row, the seen-set of what the server's own records
// took, and the record sets to serve once the rows are in.
struct Zone {
  store::DNSZone Row;
  std::set<std::string> Seen;
  struct Set {
    std::string Name, Type, Content;
    uint32_t TTL = kDefaultTTL;
    std::vector<std::string> Lines;  // how each record of the set is named in a failure line
    int64_t Counted = 0;             // records counted in dns_records_added once served
  };
  std::vector<Set> Sets;

  Set& SetOf(const std::string& name, const std::string& type) {
    for (Set& s : Sets) {
      if (Key(s.Name, s.Type) == Key(name, type)) return s;
    }
    return Sets.emplace_back(Set{.Name = name, .Type = type});
  }
};

void FailRecord(Run& r, std::string line) {
  r.Report.DNSRecordsFailed.push_back(std::move(line));
}

// Serve sends each set whole, as the store holds it with the content the replay gave it: the
// agent replaces a set, so records of one name and type go together.
void Serve(Run& r, Zone& z, std::string_view fail_label) {
  auto rows = r.Store.DNS.ListDNSRecords(r.Ctx, z.Row.ID);
  const std::vector<store::DNSRecord> stored = rows ? std::move(*rows) : std::vector<store::DNSRecord>{};
  for (const Zone::Set& s : z.Sets) {
    const rpc::UpsertDNSRecordReq req =
        dnsbuild::UpsertDNSRecordReqFor(z.Row.ZoneName, s.Name, s.Type, s.TTL, s.Content, stored);
    if (auto sent = r.Agent.UpsertDNSRecord(r.Ctx, req); !sent) {
      for (const std::string& line : s.Lines) {
        FailRecord(r, base::Format("%s%s%v", line, fail_label, sent.error()));
      }
      continue;
    }
    r.Report.DNSRecordsAdded += s.Counted;
  }
  z.Sets.clear();
}

// SeedDefaults stores the server's own records of the zone and queues them to be served, but
// the apex address, which the zone's creation carries, and those that would answer for a
// platform name. Without a server address: none.
void SeedDefaults(Run& r, Zone& z, const std::string& ip, bool count) {
  if (ip.empty() || !r.Platform) return;
  for (const store::NewDNSRecord& rec : dnsbuild::DefaultDNSRecords(z.Row.ID, z.Row.ZoneName, ip)) {
    if (platformnames::RecordReaches(*r.Platform, rec.Name, rec.Type)) continue;
    z.Seen.insert(Key(rec.Name, rec.Type));
    if (auto made = r.Store.DNS.CreateDNSRecord(r.Ctx, rec);
        !made && !store::IsUniqueViolation(made.error())) {
      FailRecord(
          r, base::Format("%s %s %s: default seed: %v", z.Row.ZoneName, rec.Type, rec.Name, made.error()));
      continue;
    }
    if (dnsbuild::IsZoneApexAddress(z.Row.ZoneName, rec.Name, rec.Type)) {
      if (count) ++r.Report.DNSRecordsAdded;
      continue;
    }
    Zone::Set& s = z.SetOf(rec.Name, rec.Type);
    s.Content = rec.Content;
    s.Lines.push_back(base::Format("%s %s %s: default upsert: ", z.Row.ZoneName, rec.Type, rec.Name));
    if (count) ++s.Counted;
  }
}

// SeedSubdomains gives each subdomain of the zone's domain the server's address.
void SeedSubdomains(Run& r, Zone& z, const std::string& ip) {
  if (ip.empty()) return;
  auto subs = r.Store.Domains.ListSubdomains(r.Ctx, z.Row.DomainID);
  if (!subs) return;
  for (const types::Domain& sub : *subs) {
    z.Seen.insert(Key(sub.Name, "A"));
    const store::NewDNSRecord rec{.ZoneID = z.Row.ID,
                                  .Name = sub.Name,
                                  .Type = "A",
                                  .Content = ip,
                                  .TTL = kDefaultTTL,
                                  .Managed = true};
    if (auto made = r.Store.DNS.CreateDNSRecord(r.Ctx, rec);
        !made && !store::IsUniqueViolation(made.error())) {
      FailRecord(r, base::Format("%s A: subdomain default: %v", sub.Name, made.error()));
      continue;
    }
    Zone::Set& s = z.SetOf(sub.Name, "A");
    s.Content = ip;
    s.Lines.push_back(base::Format("%s A: subdomain upsert: ", sub.Name));
    ++s.Counted;
  }
}

// ZoneRow makes the domain's zone row, or finds the one it has.
std::optional<store::DNSZone> ZoneRow(Run& r, const types::Domain& dom, std::string_view label,
                                      std::string_view create_text) {
  auto id = r.Store.DNS.CreateDNSZone(r.Ctx, dom.ID, dom.Name);
  if (!id && !store::IsUniqueViolation(id.error())) {
    FailRecord(r, std::string(label) + std::string(create_text) + id.error().Message());
    return std::nullopt;
  }
  auto zone = id ? r.Store.DNS.GetDNSZone(r.Ctx, *id) : r.Store.DNS.GetDNSZoneByDomain(r.Ctx, dom.ID);
  if (!zone) {
    FailRecord(r, std::string(label) + ": lookup existing zone: " + zone.error().Message());
    return std::nullopt;
  }
  return std::move(*zone);
}

std::string OwnerName(std::string_view name, const std::string& zone) {
  if (name.empty() || name == "@") return zone;
  if (name.ends_with('.')) return std::string(name);
  return std::string(name) + "." + zone;
}

bool InZone(std::string_view owner, std::string_view zone) {
  const std::string o = base::AsciiLower(WithoutFinalDot(owner));
  const std::string z = base::AsciiLower(WithoutFinalDot(zone));
  return o == z || o.ends_with("." + z);
}

std::string WireContent(const archive::DNSRecordRef& rec) {
  if (rec.Type == "MX" || rec.Type == "SRV") return base::Format("%d %s", rec.Prio, rec.Content);
  return rec.Content;
}

// AddArchiveRecord stores one of the archive's records and queues its set to be served; one
// the server's own records cover is skipped, and one that names what is not the zone's, or
// that the store refuses as another account's name, is not served at all.
void AddArchiveRecord(Run& r, Zone& z, const archive::DNSRecordRef& rec) {
  if (rec.Type.empty() || rec.Content.empty()) return;
  const std::string& zone = z.Row.ZoneName;
  const std::string owner = OwnerName(rec.Name, zone);
  if (z.Seen.contains(Key(owner, rec.Type))) {
    ++r.Report.DNSRecordsSkipped;
    return;
  }
  if (!InZone(owner, zone)) {
    FailRecord(r, base::Format("%s %s %s: the name lies outside the zone", zone, rec.Type, rec.Name));
    return;
  }
  // The zone's own step refused the zone when the names could not be read.
  if (!r.Platform) return;
  if (const auto answered = platformnames::RecordReaches(*r.Platform, owner, rec.Type)) {
    FailRecord(r, base::Format("%s %s %s: would answer for %s", zone, rec.Type, rec.Name,
                               platformnames::Of(*answered)));
    return;
  }
  const std::string content = WireContent(rec);
  const uint32_t ttl = static_cast<uint32_t>(rec.TTL) == 0 ? kDefaultTTL : static_cast<uint32_t>(rec.TTL);
  const std::string stored_name = WithoutFinalDot(owner);
  auto made = r.Store.DNS.CreateDNSRecord(
      r.Ctx, store::NewDNSRecord{
                 .ZoneID = z.Row.ID, .Name = stored_name, .Type = rec.Type, .Content = content, .TTL = ttl});
  if (!made && !store::IsUniqueViolation(made.error())) {
    FailRecord(r, base::Format("%s %s %s: panel mirror: %v", zone, rec.Type, rec.Name, made.error()));
    if (made.error().Is(store::ErrDomainTaken)) return;
  }
  Zone::Set& s = z.SetOf(stored_name, rec.Type);
  if (s.Lines.empty()) {
    s.Content = content;
    s.TTL = ttl;
  }
  s.Lines.push_back(base::Format("%s %s %s: ", zone, rec.Type, rec.Name));
  ++s.Counted;
}

void ReplayZone(Run& r, const archive::DNSZoneRef& ref, const store::DNSSettings& settings) {
  auto dom = r.Store.Domains.GetDomainByName(r.Ctx, WithoutFinalDot(ref.Name));
  if (!dom) return FailRecord(r, ref.Name + ": no domain row to attach to");
  if (dom->AccountID != r.Acct.ID) return FailRecord(r, ref.Name + ": domain owned by another account");
  // A zone that would answer for a platform name is an administrator's to make: an account
  // fills only the one it was given, and no record of its reaches the platform's names.
  if (const auto refused = PlatformRefusal(r, dom->Name);
      refused && !r.Store.DNS.GetDNSZoneByDomain(r.Ctx, dom->ID)) {
    return FailRecord(r, ref.Name + *refused);
  }
  auto row = ZoneRow(r, *dom, ref.Name, ": create zone: ");
  if (!row) return;
  rpc::CreateDNSZoneReq req = dnsbuild::BuildCreateDNSZoneReq(row->ZoneName, settings);
  if (req.Nameservers.empty()) req.Nameservers = {"ns1." + row->ZoneName, "ns2." + row->ZoneName};
  if (auto made = r.Agent.CreateDNSZone(r.Ctx, req); !made) {
    return FailRecord(r, ref.Name + ": agent zone: " + made.error().Message());
  }
  if (auto on = r.Store.DNS.SetDNSZoneState(r.Ctx, row->ID, "active"); !on) {
    FailRecord(r, ref.Name + ": activate zone: " + on.error().Message());
  }
  ++r.Report.DNSZonesCreated;
  Zone z{.Row = std::move(*row)};
  SeedDefaults(r, z, settings.ServerIP, false);
  SeedSubdomains(r, z, settings.ServerIP);
  for (const archive::DNSRecordRef& rec : ref.Records) AddArchiveRecord(r, z, rec);
  Serve(r, z, "");
}

}  // namespace

void ReplayDomains(Run& r) {
  if (r.M.Domains.empty()) return;
  std::vector<archive::Domain> ranked = r.M.Domains;
  std::ranges::stable_sort(ranked, {}, [](const archive::Domain& d) { return TypeRank(d.Type); });
  std::map<std::string, int64_t> memo;
  for (const archive::Domain& d : ranked) ReplayDomain(r, memo, d);
}

void ReplayDNSZones(Run& r) {
  if (r.M.DNSZones.empty()) return;
  const store::DNSSettings settings = ReplayDNSSettings(r);
  for (const archive::DNSZoneRef& ref : r.M.DNSZones) ReplayZone(r, ref, settings);
}

void ReplayDefaultDNSZones(Run& r) {
  if (r.M.Domains.empty()) return;
  const store::DNSSettings settings = ReplayDNSSettings(r);
  if (settings.ServerIP.empty() || settings.Nameservers.empty()) return;
  std::set<std::string> covered;
  for (const archive::DNSZoneRef& z : r.M.DNSZones) covered.insert(DomainName(z.Name));
  for (const archive::Domain& d : r.M.Domains) {
    const std::string name = DomainName(d.Name);
    if (name.empty() || covered.contains(name) || d.Type == "subdomain" || d.Type == "parked") continue;
    auto dom = r.Store.Domains.GetDomainByName(r.Ctx, name);
    if (!dom) {
      FailRecord(r, name + ": no domain row for default zone");
      continue;
    }
    if (dom->AccountID != r.Acct.ID) continue;
    if (const auto refused = PlatformRefusal(r, name)) {
      FailRecord(r, name + *refused);
      continue;
    }
    if (r.Store.DNS.GetDNSZoneByDomain(r.Ctx, dom->ID)) {
      covered.insert(name);
      continue;
    }
    auto row = ZoneRow(r, *dom, name, ": create default zone: ");
    if (!row) continue;
    if (auto made = r.Agent.CreateDNSZone(r.Ctx, dnsbuild::BuildCreateDNSZoneReq(row->ZoneName, settings));
        !made) {
      FailRecord(r, name + ": default zone agent: " + made.error().Message());
      continue;
    }
    Zone z{.Row = std::move(*row)};
    SeedDefaults(r, z, settings.ServerIP, true);
    SeedSubdomains(r, z, settings.ServerIP);
    Serve(r, z, "");
    if (auto on = r.Store.DNS.SetDNSZoneState(r.Ctx, z.Row.ID, "active"); !on) {
      FailRecord(r, name + ": activate default zone: " + on.error().Message());
    }
    ++r.Report.DNSZonesCreated;
    covered.insert(name);
  }
}

}  // namespace vestrion::importflow
