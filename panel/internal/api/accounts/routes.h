// The account routes: hosting accounts (list, read, status, create, re-limit, delete), their
// suspension, and the reseller, impersonation and audit routes of the account tree. Each
// group of handlers sees only the dependencies of its routes: a small record that Register
// builds from Deps, which the handlers receive as their first argument (handler::Serve keeps
// a copy per route).
#pragma once

#include <memory>

#include "panel/internal/api/accounts/records.h"
#include "panel/internal/api/api.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/services/domainconfig/domainconfig.h"

namespace vestrion::store {
class AccountRepo;
class AccountSettingsRepo;
class CertificateRepo;
class DomainRepo;
class HierarchyRepo;
class PackageRepo;
class SecurityRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store

namespace vestrion::api {
class ListingCache;
}

namespace vestrion::api::accounts {

// Register serves the account routes and the account tree's below (Deps' repositories, agent
// and worker).
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

// /api/accounts: list, read and status for any session; create, re-limit, delete, suspend
// and unsuspend for resellers and administrators.
struct AccountRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::HierarchyRepo& Hierarchy;
  store::UnitOfWork& Work;  // the rows with the jobs that carry them out
  store::AccountSettingsRepo& AccountSettings;
  store::SecurityRepo& Security;
  store::DomainRepo& Domains;            // the vhosts a suspension takes down and puts back
  store::CertificateRepo& Certificates;  // and their certificates
  store::SettingsRepo& Audit;
  agentclient::Interface* Agent = nullptr;  // empty: no host status, suspensions only flagged
  jobs::Waker* Worker = nullptr;            // empty: queued jobs wait for the worker's poll
  // The encoded listings kept between requests; RegisterAccountRoutes makes it when empty.
  std::shared_ptr<ListingCache> Listings;

  domainconfig::Sources ConfigSources() const {
    return {.Packages = Packages,
            .AccountSettings = AccountSettings,
            .Security = Security,
            .Certificates = Certificates};
  }
};

// AccountRoutesOf is the account routes' record of the main routine's dependencies: the
// session routes and the keyed routes share it.
AccountRoutes AccountRoutesOf(const Deps& d);

// The account handlers the keyed API serves too (accounts.cpp, suspend.cpp).
base::Result<handler::Answer> ListAccounts(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> GetAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> AccountStatus(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> UpdateAccountLimits(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DeleteAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> SuspendAccount(const AccountRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> UnsuspendAccount(const AccountRoutes& d, httpserver::Request& r);

// /api/resellers, /api/impersonate and /api/audit (hierarchy.cpp).
struct HierarchyRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
};
void RegisterHierarchyRoutes(httpserver::ServeMux& mux, auth::Service& guards, const HierarchyRoutes& d);

}  // namespace vestrion::api::accounts
