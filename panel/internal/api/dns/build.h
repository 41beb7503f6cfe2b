// What every path that makes DNS zones and records builds the same way: the settings a
// zone is made from, the records a new zone starts with, the agent requests (dnsbuild) and the
// job payloads that carry them. The zone routes and the automatic DNS of new domains share it.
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

#include "panel/internal/http/server/http.h"
#include "panel/internal/services/dnsbuild/dnsbuild.h"
#include "panel/internal/services/platformnames/holds.h"
#include "panel/internal/services/platformnames/source.h"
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
namespace vestrion::api {
struct Deps;
}

namespace vestrion::api::dns {

using dnsbuild::kMaxDNSTTL;
using dnsbuild::kMinDNSTTL;

using dnsbuild::BuildCreateDNSZoneReq;
using dnsbuild::DefaultDNSRecords;
using dnsbuild::DeleteDNSRecordReqFor;
using dnsbuild::IsZoneApexAddress;
using dnsbuild::MergeDNSSettings;
using dnsbuild::ResolveDNSSettings;
using dnsbuild::SameDNSName;
using dnsbuild::SameSOA;
using dnsbuild::SOAOf;
using dnsbuild::UpsertDNSRecordReqFor;
using dnsbuild::WireDNSContent;

// DomainTakenAnswer answers a name that the store refused for reaching a domain of another
// account (store::ErrDomainTaken): 409 "domain_taken", naming that domain and how the two
// meet. The domain and DNS routes answer it alike.
base::Error DomainTakenAnswer(std::string_view name, const base::Error& err);

// What CheckPlatformName judges a name for.
enum class NameUse { kDomain, kZone, kRecord };

// PlatformNamesOf is the source of the platform names the main routine configured, over the
// settings in the store.
platformnames::Source PlatformNamesOf(const Deps& d);

// CheckPlatformName refuses (409) a domain or zone named name that is a platform name or lies
// below one, or a record of type at owner name that answers for one (platformnames/names.h); a
// zone above a platform name passes, its records are judged: "panel_hostname" for the panel's own host
// name, "platform_name" for the others. Only an administrator, the operator also while acting
// as an account, may give an account such a zone or record, or such a domain but a platform
// name itself: the names are the host's, and pointing them at the host from a zone this host
// serves is an administrator's work. A platform name itself as a hosted domain is refused to
// everyone: its vhost would take the name from the platform. A store that cannot tell the
// names answers 500.
base::Result<void> CheckPlatformName(const httpserver::Request& r, const platformnames::Source& names,
                                     NameUse use, std::string_view name, std::string_view type = {});

// QueueZoneSOA has the DNS server's SOA of the zone follow settings.
base::Result<int64_t> QueueZoneSOA(store::sqlite::Conn& conn, const store::DNSZone& zone,
                                   std::optional<int64_t> account_id, const store::DNSSettings& settings);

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

// CheckNotHeld refuses (409 "platform_name_held") making any of hosts a platform name of the
// role what while an account holds it (platformnames/holds.h), naming the account and what it
// holds. A name in force already passes: no account took it since, and an administrator who
// gave one an answering record saves the setting again unrefused. 500 when the store cannot
// tell.
base::Result<void> CheckNotHeld(const base::Context& ctx, const platformnames::Source& names,
                                const platformnames::Holds& holds, std::span<const std::string> hosts,
                                platformnames::Role what);

// KeptClear are the platform names the default records of a zone made for r must not answer
// for: every one for an account, none for an administrator, who may point them at the host.
// A store that cannot tell the names answers 500.
base::Result<std::vector<platformnames::Name>> KeptClear(const httpserver::Request& r,
                                                         const platformnames::Source& names);

// SeededZone is a new zone and the job that serves it.
struct SeededZone {
  store::DNSZone Zone;
  int64_t JobID = 0;
};
// SeedZone stores the zone of the domain named name with the default records around req's
// initial address, but those answering for a name of keep_clear (a "mail." record under the
// mail host's parent), and queues req and each record but the apex address, which req carries:
// all inside the caller's unit of work, in a savepoint of its own. A record that is there
// already is kept; one that cannot be stored or queued is logged and left out. A zone that
// cannot be stored or queued is the error and leaves nothing behind; the error carries
// store::ErrTxLost when the whole unit of work went with it.
base::Result<SeededZone> SeedZone(store::sqlite::Conn& conn, int64_t domain_id, std::string_view name,
                                  int64_t account_id, const rpc::CreateDNSZoneReq& req,
                                  std::span<const platformnames::Name> keep_clear, const base::Logger& log);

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
