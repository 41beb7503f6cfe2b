// The route groups Handler registers (internal to httpapi). Each group's handlers see only
// the dependencies of their group: a small record that Handler builds from Deps, which the
// handlers receive as their first argument (handler::Serve keeps a copy per route).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/domainconfig/domainconfig.h"
#include "panel/internal/handler/handler.h"
#include "panel/internal/httpapi/httpapi.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpserver/mux.h"
#include "panel/internal/store/dns.h"
#include "pkg/base/log.h"
#include "pkg/base/timeutil.h"

namespace vestrion::packageio {
class Codec;
}
namespace vestrion::store::sqlite {
class Conn;
}

namespace vestrion::httpapi {

// WakeWorker tells a route group's job worker that jobs wait, when the group has one; a
// worker without the nudge finds them at its next poll.
template <typename Routes>
void WakeWorker(const Routes& d) {
  if (d.Worker != nullptr) d.Worker->Wake();
}

class ListingCache;

// GET /healthz and GET /readyz: no session, no role.
struct HealthRoutes {
  store::Store* Store = nullptr;  // pinged by the readiness probe; empty: not ready
};
void RegisterHealthRoutes(httpserver::ServeMux& mux, const HealthRoutes& d);

// The authenticated groups, each behind its session (or key) and role guards. Handler
// registers them only when Deps holds the repositories and the authentication service.

// GET, POST /api/packages and GET, PATCH, DELETE /api/packages/{id}: any session to read,
// resellers and administrators to write.
struct PackageRoutes {
  store::PackageRepo& Packages;
  store::HierarchyRepo& Pools;  // a reseller's package changes are checked against its pool
  store::SettingsRepo& Audit;
  types::HostCPUs HostCPUs;  // limits are checked against the processors of this process
  // Seals and opens the package transfer text; empty when no transfer key is configured,
  // and then TransferUnavailable says why and how to set one.
  const packageio::Codec* Transfer = nullptr;
  std::string TransferUnavailable;
};
void RegisterPackageRoutes(httpserver::ServeMux& mux, auth::Service& guards, const PackageRoutes& d);

// The package handlers the keyed API serves too (packages.cpp), and the catalogue's export
// and import as a sealed transfer text (packages_transfer.cpp).
base::Result<handler::Answer> ListPackages(const PackageRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ExportPackages(const PackageRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ImportPackages(const PackageRoutes& d, httpserver::Request& r);

// /api/accounts: list, read and status for any session; create, re-limit, delete, suspend
// and unsuspend for resellers and administrators.
struct AccountRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::HierarchyRepo& Hierarchy;
  store::UnitOfWork& Work;  // an account's rows with the jobs that carry them out
  store::AccountSettingsRepo& AccountSettings;
  store::SecurityRepo& Security;
  store::DomainRepo& Domains;            // the vhosts a suspension takes down and puts back
  store::CertificateRepo& Certificates;  // and their certificates
  store::SettingsRepo& Audit;
  agentclient::Interface* Agent = nullptr;  // empty: no host status, suspensions only flagged
  jobs::Waker* Worker = nullptr;            // empty: queued jobs wait for the worker's poll
  // The encoded listings kept between requests; registerAccountRoutes makes it when empty.
  std::shared_ptr<ListingCache> Listings;

  domainconfig::Sources ConfigSources() const {
    return {.Packages = Packages,
            .AccountSettings = AccountSettings,
            .Security = Security,
            .Certificates = Certificates};
  }
};
void RegisterAccountRoutes(httpserver::ServeMux& mux, auth::Service& guards, const AccountRoutes& d);

// The account handlers the keyed API serves too (accounts.cpp).
base::Result<handler::Answer> ListAccounts(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> GetAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountStatus(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> UpdateAccountLimits(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DeleteAccount(const AccountRoutes& d, httpserver::Request& r);

// /api/domains: list, read, create and delete for any session. A domain is reached only by
// its own account and by administrators; an administrator creates one only while
// impersonating an account.
struct DomainRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;  // the domain limits and the pool's warm workers
  store::DomainRepo& Domains;
  store::DNSRepo& DNS;                          // the zone or record a new domain starts with
  store::AccountSettingsRepo& AccountSettings;  // the PHP extensions of a domain's pool
  store::SecurityRepo& Security;                // the account's WAF switch in a domain's vhost
  store::CertificateRepo& Certificates;         // and the domain's certificate files
  store::UnitOfWork& Work;                      // a domain's rows with their jobs
  store::SettingsRepo& Audit;
  jobs::Waker* Worker = nullptr;  // empty: queued jobs wait for the worker's poll
  // The configured DNS defaults, used where the stored DNS settings leave a value empty.
  store::DNSSettings DNSDefaults;
  base::Logger Log;  // the automatic DNS steps only log their failures
  // The panel's own host name: its vhost is the panel's, so no domain may take the name.
  std::string PanelHostname;
  // The cache settings, purges and the cache plugin call it at once; empty: they answer 503.
  agentclient::Interface* Agent = nullptr;
  std::string PanelURL;  // where the cache plugin on the host reaches the panel (panelLoopbackURL)

  domainconfig::Sources ConfigSources() const {
    return {.Packages = Packages,
            .AccountSettings = AccountSettings,
            .Security = Security,
            .Certificates = Certificates};
  }
};
void RegisterDomainRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainRoutes& d);

// The records of the account and domain routes made from the main routine's dependencies:
// the session routes and the keyed routes share them.
AccountRoutes AccountRoutesOf(const Deps& d);
DomainRoutes DomainRoutesOf(const Deps& d);

// The PHP version, page cache and cache plugin routes of a domain (domain_php.cpp), with the
// session-less POST /api/cache/purge that the plugin calls with its domain's purge token.
void RegisterDomainPHPRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainRoutes& d);
// panelLoopbackURL is the panel's own address for programs on its host: the listen address
// with 127.0.0.1 for a missing host ("127.0.0.1:8090" when empty), over http.
std::string PanelLoopbackURL(std::string_view listen_addr);

// CreateDomainCore validates, stores, seeds DNS for and queues a new domain of
// body.AccountID; the caller has checked that it may act for that account.
base::Result<handler::Answer> CreateDomainCore(const DomainRoutes& d, httpserver::Request& r,
                                               const CreateDomainBody& body);

// The automatic DNS of a new domain (domains_dns.cpp): a zone with the default records for a
// primary or addon domain, an A record in the parent's zone for a subdomain, none for a
// parked domain. It is read before the domain's unit of work (PlanDomainDNS), written inside
// it (SeedDomainDNS) and told once that committed (AnnounceDomainDNS). Each of its steps is
// undone alone when it fails, which is logged and never fails the creation.
struct DomainDNS {
  types::DomainType Type;
  store::DNSSettings Settings;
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

// A domain's certificate: its status and an ACME request (GET and POST /api/domains/{id}/ssl,
// for the domain's own account and administrators), and certificates bought elsewhere: a
// key with a signing request, and the upload (POST, GET {id}/ssl/csr, POST {id}/ssl/upload,
// also for the reseller directly above the domain's account).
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

// GET /api/jobs/{id}, GET /api/jobs: any session.
struct JobRoutes {
  store::JobRepo& Jobs;
  store::HierarchyRepo& Hierarchy;
};
void RegisterJobRoutes(httpserver::ServeMux& mux, auth::Service& guards, const JobRoutes& d);

// /api/dns: zones and records for any session within its own accounts (administrators
// everywhere, but they create nothing themselves), the DNS server's installation for
// administrators; and the DNS settings routes below.
struct DNSRoutes {
  store::DNSRepo& DNS;
  store::DomainRepo& Domains;  // a zone belongs to the account of its domain
  store::UnitOfWork& Work;     // the zones' and records' rows with their jobs
  store::SettingsRepo& Audit;
  store::DNSSettings Configured;            // the configuration's server IP, name servers, admin e-mail
  agentclient::Interface* Agent = nullptr;  // empty: no installation and no reset (503)
  jobs::Waker* Worker = nullptr;            // empty: queued jobs wait for the worker's poll
  base::Logger Log;
};
void RegisterDNSRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DNSRoutes& d);

// GET and PUT /api/settings/dns: administrators.
struct DNSSettingsRoutes {
  store::DNSRepo& DNS;
  store::SettingsRepo& Audit;
};
void RegisterDNSSettingsRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DNSSettingsRoutes& d);

// GET /api/metrics/accounts/{id}, GET /api/metrics/pool: any session.
struct MetricsRoutes {
  store::MetricsRepo& Metrics;
  store::AccountRepo& Accounts;
  store::HierarchyRepo& Hierarchy;
};
void RegisterMetricsRoutes(httpserver::ServeMux& mux, auth::Service& guards, const MetricsRoutes& d);

// GET and PUT /api/accounts/{id}/object-cache: any session.
struct ObjectCacheRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::SecurityRepo& Security;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
  agentclient::Interface& Agent;
};
void RegisterObjectCacheRoutes(httpserver::ServeMux& mux, auth::Service& guards, const ObjectCacheRoutes& d);

// /api/resellers, /api/impersonate and /api/audit.
struct HierarchyRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
};
void RegisterHierarchyRoutes(httpserver::ServeMux& mux, auth::Service& guards, const HierarchyRoutes& d);

// GET /api/host/quota-status: administrators.
struct HostRoutes {
  agentclient::Interface* Agent = nullptr;  // empty: the answer says it could not inspect
};
void RegisterHostRoutes(httpserver::ServeMux& mux, auth::Service& guards, const HostRoutes& d);

// GET, POST /api/api-keys and DELETE /api/api-keys/{id}: resellers and administrators.
struct APIKeyRoutes {
  store::SessionRepo& Sessions;
  store::SettingsRepo& Audit;
};
void RegisterAPIKeyRoutes(httpserver::ServeMux& mux, auth::Service& guards, const APIKeyRoutes& d);

// GET and PUT /api/system/site-pages: administrators.
struct SitePagesRoutes {
  store::SettingsRepo& Settings;            // the pages, and the audit trail
  agentclient::Interface* Agent = nullptr;  // empty: the pages are only stored
};
void RegisterSitePagesRoutes(httpserver::ServeMux& mux, auth::Service& guards, const SitePagesRoutes& d);

// /api/accounts/{id}/files: the file manager and its transfers, for any session, on the
// caller's own account or any account for an administrator.
struct FileRoutes {
  store::AccountRepo& Accounts;
  store::SettingsRepo& Audit;
  agentclient::Interface& Agent;
  // Each transfer unit of an upload or a download gets this long on the connection, so a
  // file of any size goes through while a stalled client is still let go.
  base::Duration TransferWindow = std::chrono::minutes(2);
};
void RegisterFileRoutes(httpserver::ServeMux& mux, auth::Service& guards, const FileRoutes& d);
// The transfer routes of the file manager (transfers.cpp), registered by registerFileRoutes.
void RegisterTransferRoutes(httpserver::ServeMux& mux, auth::Service& guards, const FileRoutes& d);

// GET /api/accounts/{id}/terminal: the browser terminal's WebSocket, for any session.
struct TerminalRoutes {
  store::AccountRepo& Accounts;
  store::SettingsRepo& Audit;
  std::string StreamSocketPath;  // the agent's stream socket; empty: no terminals (503)
  base::Duration DialTimeout = std::chrono::seconds(5);
};
void RegisterTerminalRoutes(httpserver::ServeMux& mux, auth::Service& guards, const TerminalRoutes& d);

// /api/accounts/{id}/ssh-keys for any session on its own account (administrators on any);
// /api/ssh/status for any session, /api/ssh/install for administrators.
struct SSHKeyRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;  // the plan's key limit
  store::AccountSettingsRepo& Keys;
  store::SettingsRepo& Audit;
  agentclient::Interface& Agent;
};
void RegisterSSHKeyRoutes(httpserver::ServeMux& mux, auth::Service& guards, const SSHKeyRoutes& d);

// One-time sign-on links: minted through the keyed API, followed at GET /sso/{token}.
struct SSORoutes {
  store::SessionRepo& Sessions;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
  auth::Service& Auth;                           // opens the browser session a link leads to
  std::shared_ptr<middleware::Limiter> Limiter;  // shared with the keyed API; empty: no limit
  std::shared_ptr<const base::Clock> Clock;      // when tokens are minted and redeemed
};
base::Result<handler::Answer> MintSSO(const SSORoutes& d, httpserver::Request& r);
void RegisterSSORoutes(httpserver::ServeMux& mux, const SSORoutes& d);

// ssoRoutesOf is the sign-on links' record of the main routine's dependencies.
SSORoutes SsoRoutesOf(const Deps& d);

// The keyed API under /api/v1: every route behind the shared limiter, an API key of a
// reseller or administrator and the reseller role, in that order. Registered after every
// other group; the domain route only where the domain routes are served.
void RegisterV1Routes(httpserver::ServeMux& mux, auth::Service& guards, const Deps& d);

// getJob answers one job within the caller's reach (also the keyed API's job route).
base::Result<handler::Answer> GetJob(const JobRoutes& d, httpserver::Request& r);

// The suspension handlers of the account routes (accounts_suspend.cpp).
base::Result<handler::Answer> SuspendAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> UnsuspendAccount(const AccountRoutes& d, httpserver::Request& r);

// spaHandler serves the web UI for every GET or HEAD that no other route takes:
// files of the tree as they are, every other path as the UI's index.html.
httpserver::Handler SPAHandler(const embed::FS& ui);

}  // namespace vestrion::httpapi
