// The domain routes: /api/domains (list, read, create and delete for any session; a domain
// is reached only by its own account and by administrators, and an administrator creates one
// only while impersonating an account), a domain's PHP version, page cache and cache plugin
// (php.cpp), its certificate (ssl.cpp) and the automatic DNS of a new domain (dns.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/api/api.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/services/platformnames/source.h"
#include "panel/internal/store/dns.h"
#include "pkg/base/log.h"

namespace vestrion::store {
class AccountRepo;
class AccountSettingsRepo;
class CertificateRepo;
class DomainRepo;
class JobRepo;
class PackageRepo;
class SecurityRepo;
class SettingsRepo;
class UnitOfWork;
namespace sqlite {
class Conn;
}
}  // namespace vestrion::store

namespace vestrion::phpversions {
class Catalog;
}

namespace vestrion::api::domains {

// Register serves the domain routes, those of their PHP version and caches, and those of
// their certificates.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct DomainRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;  // the domain limits and the pool's warm workers
  store::DomainRepo& Domains;
  store::DNSRepo& DNS;                          // the zone or record a new domain starts with
  store::AccountSettingsRepo& AccountSettings;  // the PHP extensions of a domain's pool
  store::SecurityRepo& Security;                // the account's WAF switch in a domain's vhost
  store::CertificateRepo& Certificates;         // and the domain's certificate files
  store::UnitOfWork& Work;                      // a domain's rows with their jobs
  store::JobRepo& Jobs;                         // the job a domain's page follows
  store::SettingsRepo& Audit;
  jobs::Waker* Worker = nullptr;  // empty: queued jobs wait for the worker's poll
  // The configured DNS defaults, used where the stored DNS settings leave a value empty.
  store::DNSSettings DNSDefaults;
  base::Logger Log;  // the automatic DNS steps only log their failures
  // The names the platform answers for, which no account's domain may take.
  platformnames::Source PlatformNames;
  // The cache settings, purges and the cache plugin call it at once; empty: they answer 503.
  agentclient::Interface* Agent = nullptr;
  std::string PanelURL;  // where the cache plugin on the host reaches the panel (PanelLoopbackURL)
  // The host's installed PHP versions, kept between requests; empty: unknown, nothing refused.
  std::shared_ptr<phpversions::Catalog> PHPVersions;

  domainconfig::Sources ConfigSources() const {
    return {.Packages = Packages,
            .AccountSettings = AccountSettings,
            .Security = Security,
            .Certificates = Certificates};
  }
};

// DomainRoutesOf is the domain routes' record of the main routine's dependencies: the
// session routes and the keyed routes share it.
DomainRoutes DomainRoutesOf(const Deps& d);

// The PHP version, page cache and cache plugin routes of a domain (php.cpp), with the
// versions this host offers (GET /api/domains/php-versions) and the session-less POST
// /api/cache/purge that the plugin calls with its domain's purge token.
void RegisterDomainPHPRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainRoutes& d);
// HostPHPVersions are the supported versions the host has installed, read from the agent's web
// status again (the catalog keeps it for the checks of later requests), with the one a new site gets in dflt
// (when given and the host names one). Empty when the host cannot say (no agent, an agent that does not
// answer): any supported version is then taken, and the site's job tells whether the host has it.
std::vector<std::string> HostPHPVersions(const DomainRoutes& d, const base::Context& ctx, std::string* dflt);
// CheckPHPVersion refuses a version that is not supported (400 "bad_php_version") or that the
// host is known not to have (400 "php_version_not_installed").
base::Result<void> CheckPHPVersion(const DomainRoutes& d, const base::Context& ctx, std::string_view version);
// kSettingWPCachePluginURL is the setting that holds the panel address the installed cache
// plugins were last written with; none before the panel kept it.
inline constexpr std::string_view kSettingWPCachePluginURL = "wp_cache_plugin_panel_url";
// FollowPanelURL writes every installed cache plugin again, each with a new token, when the
// plugins were written for another address of the panel than d.PanelURL (or before the panel
// kept the address): a plugin that still posts to a former address purges nothing, and hands
// its token to whatever listens there now. The address is kept once every plugin follows, so a
// failure is tried again at the next start. It gives how many plugins it wrote.
base::Result<int64_t> FollowPanelURL(const DomainRoutes& d, const base::Context& ctx);

// PanelLoopbackURL is the panel's own address for programs on its host: the listen address
// with 127.0.0.1 for a missing host (config::kDefaultListenAddr when empty), over http.
std::string PanelLoopbackURL(std::string_view listen_addr);

// CreateDomainCore validates, stores, seeds DNS for and queues a new domain of
// body.AccountID; the caller has checked that it may act for that account.
base::Result<handler::Answer> CreateDomainCore(const DomainRoutes& d, httpserver::Request& r,
                                               const CreateDomainBody& body);

// The automatic DNS of a new domain (dns.cpp): a zone with the default records for a
// primary or addon domain, an A record in the parent's zone for a subdomain, none for a
// parked domain. It is read before the domain's unit of work (PlanDomainDNS), written inside
// it (SeedDomainDNS) and told once that committed (AnnounceDomainDNS). Each of its steps is
// undone alone when it fails, which is logged and never fails the creation.
struct DomainDNS {
  types::DomainType Type;
  store::DNSSettings Settings;
  // The platform names the zone's default records leave alone (dns::KeptClear).
  std::vector<platformnames::Name> KeepClear;
  // What SeedDomainDNS wrote.
  int64_t ZoneID = 0;
  int64_t ZoneJobID = 0;
  bool SubdomainAddress = false;
};
DomainDNS PlanDomainDNS(const DomainRoutes& d, const base::Context& ctx, const types::DomainType& type);
// SeedDomainDNS fails only when the unit of work was lost (store::ErrTxLost).
base::Result<void> SeedDomainDNS(const DomainRoutes& d, store::sqlite::Conn& conn, const types::Domain& dom,
                                 DomainDNS& dns);
void AnnounceDomainDNS(const DomainRoutes& d, const httpserver::Request& r, const types::Domain& dom,
                       const DomainDNS& dns);

// SubdomainAddress is a deleted subdomain's automatic A record in its parent's zone:
// FindSubdomainAddress reads it before the deletion's unit of work, and RemoveSubdomainAddress
// takes it out of the store and, by a job, off the DNS server, inside it.
struct SubdomainAddress {
  store::DNSZone Zone;
  std::string Name;
  std::vector<store::DNSRecord> Gone;  // the name's automatic A records
};
// FindSubdomainAddress is absent for a domain without one.
base::Result<std::optional<SubdomainAddress>> FindSubdomainAddress(const DomainRoutes& d,
                                                                   const base::Context& ctx,
                                                                   const types::Domain& subdomain);
base::Result<void> RemoveSubdomainAddress(store::sqlite::Conn& conn, const SubdomainAddress& address,
                                          int64_t account_id);

// A domain's certificate (ssl.cpp): its status and an ACME request (GET and POST
// /api/domains/{id}/ssl, for the domain's own account and administrators), and certificates
// bought elsewhere: a key with a signing request, and the upload (POST, GET {id}/ssl/csr,
// POST {id}/ssl/upload, also for the reseller directly above the domain's account).
struct DomainSSLRoutes {
  store::AccountRepo& Accounts;
  store::DomainRepo& Domains;
  store::CertificateRepo& Certificates;
  store::PackageRepo& Packages;                 // with the two below: the rest of the vhost
  store::AccountSettingsRepo& AccountSettings;  // that an uploaded certificate is served by
  store::SecurityRepo& Security;
  store::UnitOfWork& Work;  // a certificate's status with its job
  store::SettingsRepo& Audit;
  agentclient::Interface* Agent = nullptr;         // empty: uploads fail with "agent"
  jobs::Waker* Worker = nullptr;                   // empty: queued jobs wait for the worker's poll
  const backupkey::Material* BackupKey = nullptr;  // seals request keys; empty: no new requests
  std::string CertDir;                             // empty: the default certificate directory
  base::Logger Log;

  domainconfig::Sources ConfigSources() const {
    return {.Packages = Packages,
            .AccountSettings = AccountSettings,
            .Security = Security,
            .Certificates = Certificates};
  }
};
void RegisterDomainSSLRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainSSLRoutes& d);
void RegisterSSLExternalRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainSSLRoutes& d);

}  // namespace vestrion::api::domains
