// Domains of hosting accounts: list, read, create and delete. The handlers write the domain
// rows; the vhosts and pools are made and removed by queued jobs whose payloads carry the
// agent requests.
#include "panel/internal/store/domains.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/domains/docroot.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::domains {

// The DNS group's builders of zones, records and their jobs.
using dns::DomainTakenAnswer;
using dns::QueueZoneDeletion;
namespace {

std::string DomainTarget(int64_t id) {
  return "domain:" + std::to_string(id);
}

base::Error DomainNotFound() {
  return handler::APIError(404, "not_found", "domain not found");
}

// Internal answers a store error as 500 "internal" with its text, even one the table would
// answer otherwise (a row that went between two reads is no 404 of the route).
base::Error Internal(const base::Error& err) {
  return handler::Relabel(err, 500, "internal");
}

bool KnownType(const types::DomainType& type) {
  return type == types::kDomainTypePrimary || type == types::kDomainTypeAddon ||
         type == types::kDomainTypeSubdomain || type == types::kDomainTypeParked;
}

bool NeedsParent(const types::DomainType& type) {
  return type == types::kDomainTypeSubdomain || type == types::kDomainTypeParked;
}

base::Result<types::Account> LoadActiveAccount(const DomainRoutes& d, const base::Context& ctx, int64_t id) {
  auto acc = d.Accounts.GetAccount(ctx, id);
  if (!acc) {
    return handler::When(acc.error(), store::ErrNotFound,
                         handler::APIError(400, "bad_account", "account not found"));
  }
  if (!HasHosting(*acc)) return NoHosting(*acc, "home to serve sites from");
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(400, "account_not_active", "account is not active");
  }
  return acc;
}

// CheckDomainLimit refuses a domain the package has no room for; a primary domain is never
// counted.
base::Result<void> CheckDomainLimit(const DomainRoutes& d, const base::Context& ctx,
                                    const types::Account& acc, const types::DomainType& type) {
  if (!packagelimits::DomainCounted(type)) return {};
  auto pkg = d.Packages.GetPackage(ctx, acc.PackageID);
  if (!pkg) return Internal(pkg.error());
  auto room = packagelimits::DomainRoom(ctx, d.Domains, pkg->Limits, acc.ID, type);
  if (!room) return Internal(room.error());
  if (room->Full()) return handler::APIError(403, "limit_exceeded", room->Refusal());
  return {};
}

// CheckParent reads the parent of a subdomain or parked domain, which must be the account's.
base::Result<void> CheckParent(const DomainRoutes& d, const base::Context& ctx,
                               const CreateDomainBody& body) {
  if (!body.ParentID) {
    return handler::APIError(400, "bad_request", "parent_id is required for subdomain/parked domains");
  }
  auto parent = d.Domains.GetDomain(ctx, *body.ParentID);
  if (!parent) {
    return handler::When(parent.error(), store::ErrNotFound,
                         handler::APIError(400, "bad_parent", "parent domain not found"));
  }
  if (parent->AccountID != body.AccountID) {
    return handler::APIError(400, "bad_parent", "parent domain belongs to a different account");
  }
  return {};
}

// SweepStaleRow removes the account's own row of the name that is being deleted, so that a
// name whose removal failed can be added again. Any other row of the name stays, and the
// insert then refuses the name.
void SweepStaleRow(const DomainRoutes& d, const base::Context& ctx, std::string_view name,
                   int64_t account_id) {
  auto old = d.Domains.GetDomainByName(ctx, name);
  if (!old || old->State != types::kDomainStateDeleting || old->AccountID != account_id) return;
  if (auto gone = d.Domains.DeleteDomain(ctx, old->ID); !gone) {
    d.Log.Warn("domain.create: failed to sweep stale deleting row",
               {{"name", name}, {"id", old->ID}, {"err", gone.error()}});
    return;
  }
  d.Log.Info("domain.create: swept stale deleting row to allow re-add",
             {{"name", name}, {"id", old->ID}, {"account", account_id}});
}

// AsInserted is the domain as the insert will store it: what its vhost request is built
// from before the unit of work that stores it (a new domain has no certificate and its page
// cache off).
types::Domain AsInserted(const store::NewDomain& in, std::string_view username) {
  return types::Domain{.AccountID = in.AccountID,
                       .AccountUsername = std::string(username),
                       .Name = in.Name,
                       .Type = in.Type,
                       .ParentID = in.ParentID,
                       .DocRoot = in.DocRoot,
                       .PHPVersion = in.PHPVersion,
                       .State = types::kDomainStateProvisioning};
}

base::Result<handler::Answer> ListDomains(const DomainRoutes& d, httpserver::Request& r) {
  const auto scope = OwnScopeFromQuery(r, "account_id must be an integer");
  if (!scope) return scope.error();
  auto found = ListInScope<types::Domain>(
      *scope, [&](std::span<const int64_t> ids) { return d.Domains.ListDomainsOfAccounts(r.Context(), ids); },
      [&] { return d.Domains.ListDomains(r.Context(), std::nullopt, ""); });
  if (!found) return Internal(found.error());
  return handler::JSON(200, *found);
}

// The kinds of job that work on a domain's vhost, whose end its page follows.
constexpr std::array<std::string_view, 3> kDomainJobKinds = {jobs::kKindDomainCreate, jobs::kKindDomainDelete,
                                                             jobs::kKindDomainPHPVersion};

// LastJobOf is the newest job that worked on the domain's vhost; none when it cannot be read
// (the domain is answered all the same).
std::optional<types::JobOutcome> LastJobOf(const DomainRoutes& d, const base::Context& ctx,
                                           const types::Domain& dom) {
  auto job = d.Jobs.LatestDomainJob(ctx, jobs::DomainOrderKey(dom.Name), kDomainJobKinds, dom.ID);
  if (!job) {
    if (!job.error().Is(store::ErrNotFound))
      d.Log.Warn("domain: read its last job", {{"id", dom.ID}, {"err", job.error()}});
    return std::nullopt;
  }
  return types::JobOutcome{
      .ID = job->ID, .Kind = job->Kind, .State = job->State.str(), .ErrorCode = job->ErrorCode};
}

base::Result<handler::Answer> GetDomain(const DomainRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto dom = d.Domains.GetDomain(r.Context(), *id);
  if (!dom) return handler::NotFoundAs(dom.error(), "domain not found");
  if (!OwnAccountOrAdmin(r, dom->AccountID)) return DomainNotFound();
  dom->LastJob = LastJobOf(d, r.Context(), *dom);
  return handler::JSON(200, *dom);
}

// RetryDomain sets up a domain whose creation failed again, on its own PHP version or on the
// one the body names, with the domain's whole configuration as stored.
base::Result<handler::Answer> RetryDomain(const DomainRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  const base::Context& ctx = r.Context();
  auto dom = d.Domains.GetDomain(ctx, *id);
  if (!dom) return handler::NotFoundAs(dom.error(), "domain not found");
  if (!OwnAccountOrAdmin(r, dom->AccountID)) return DomainNotFound();
  auto body = DecodeJSON<RetryDomainBody>(r);
  if (!body) return body.error();
  if (dom->State != types::kDomainStateFailed) {
    return handler::APIError(409, "not_failed", "only a domain whose setup failed can be set up again");
  }
  const std::string version = body->PHPVersion.empty() ? dom->PHPVersion : body->PHPVersion;
  if (auto usable = CheckPHPVersion(d, ctx, version); !usable) return usable.error();
  auto acc = LoadActiveAccount(d, ctx, dom->AccountID);
  if (!acc) return acc.error();

  dom->PHPVersion = version;
  dom->State = types::kDomainStateProvisioning;
  const rpc::CreateDomainConfigReq req =
      domainconfig::BuildDomainConfigReq(ctx, *dom, *acc, d.ConfigSources());
  // The state, the version and the job go in together: the page follows the job to its end.
  auto job = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    if (auto set = store::SetDomainPHPVersion(conn, dom->ID, version); !set) return set.error();
    if (auto set = store::SetDomainState(conn, dom->ID, types::kDomainStateProvisioning); !set)
      return set.error();
    return jobs::Enqueue<jobs::DomainCreate>(conn, {.DomainID = dom->ID, .Req = req}, dom->AccountID,
                                             dom->Name);
  });
  if (!job) return Internal(job.error());
  WakeWorker(d);
  Audit(d.Audit, r, "domain.retry", DomainTarget(dom->ID), "ok", "php=" + version);
  return handler::JSON(202, CreateDomainResponse{.Domain = *dom, .JobID = *job});
}

base::Result<handler::Answer> CreateDomain(const DomainRoutes& d, httpserver::Request& r) {
  if (auto allowed = DenyAdminTenantCreate(r); !allowed) return allowed.error();
  auto body = DecodeJSON<CreateDomainBody>(r);
  if (!body) return body.error();
  if (!OwnAccountOrAdmin(r, body->AccountID)) return Forbidden();
  return CreateDomainCore(d, r, *body);
}

// --- Deletion ---------------------------------------------------------------------------------

// DeletionSet is a domain with every domain below it, parents before their children; the
// store removes the children's rows with their parent's, and each needs its vhosts removed.
base::Result<std::vector<types::Domain>> DeletionSet(const DomainRoutes& d, const base::Context& ctx,
                                                     types::Domain top) {
  std::vector<types::Domain> set{std::move(top)};
  std::set<int64_t> seen{set.front().ID};
  for (size_t i = 0; i < set.size(); ++i) {
    auto children = d.Domains.ListSubdomains(ctx, set[i].ID);
    if (!children) return children.error();
    for (types::Domain& child : *children) {
      if (seen.insert(child.ID).second) set.push_back(std::move(child));
    }
  }
  return set;
}

// PoolStillUsed reports whether a domain of the account outside the deletion runs on the PHP
// version's pool: the agent must then keep it.
bool PoolStillUsed(const std::vector<types::Domain>& account_domains, const std::set<int64_t>& deleted,
                   std::string_view php_version) {
  return std::any_of(account_domains.begin(), account_domains.end(), [&](const types::Domain& other) {
    return !deleted.contains(other.ID) && other.State != types::kDomainStateDeleting &&
           other.PHPVersion == php_version;
  });
}

// Removal is what the deletion takes off the host for one domain of its set: the domain's
// zone, which the store removes with the domain's row, and a subdomain's address in its
// parent's zone.
struct Removal {
  types::Domain Domain;
  std::optional<store::DNSZone> Zone;
  std::optional<SubdomainAddress> Address;
};

// ZoneOf reads the domain's zone; a domain without a zone has nothing to drop.
base::Result<std::optional<store::DNSZone>> ZoneOf(const DomainRoutes& d, const base::Context& ctx,
                                                   const types::Domain& dom) {
  auto zone = d.DNS.GetDNSZoneByDomain(ctx, dom.ID);
  if (zone) return std::optional<store::DNSZone>(std::move(*zone));
  if (zone.error().Is(store::ErrNotFound)) return std::optional<store::DNSZone>();
  return zone.error();
}

// AccountsOf reads the accounts and the domains of the deletion's accounts (one, but for
// rows that predate the parent checks).
struct AccountView {
  types::Account Account;
  std::vector<types::Domain> Domains;
};
base::Result<std::map<int64_t, AccountView>> AccountsOf(const DomainRoutes& d, const base::Context& ctx,
                                                        const std::vector<types::Domain>& set) {
  std::map<int64_t, AccountView> out;
  for (const types::Domain& dom : set) {
    if (out.contains(dom.AccountID)) continue;
    auto acc = d.Accounts.GetAccount(ctx, dom.AccountID);
    if (!acc) return acc.error();
    auto domains = d.Domains.ListDomains(ctx, dom.AccountID, "");
    if (!domains) return domains.error();
    out.emplace(dom.AccountID, AccountView{.Account = std::move(*acc), .Domains = std::move(*domains)});
  }
  return out;
}

// Removals reads what the deletion of set takes off the host, domain by domain.
base::Result<std::vector<Removal>> Removals(const DomainRoutes& d, const base::Context& ctx,
                                            const std::vector<types::Domain>& set) {
  std::set<int64_t> deleted;
  for (const types::Domain& each : set) deleted.insert(each.ID);
  std::vector<Removal> out;
  for (const types::Domain& each : set) {
    Removal removal{.Domain = each};
    auto zone = ZoneOf(d, ctx, each);
    if (!zone) return zone.error();
    removal.Zone = std::move(*zone);
    // A parent deleted along takes its whole zone, the subdomain's record with it.
    if (!each.ParentID || !deleted.contains(*each.ParentID)) {
      auto address = FindSubdomainAddress(d, ctx, each);
      if (!address) return address.error();
      removal.Address = std::move(*address);
    }
    out.push_back(std::move(removal));
  }
  return out;
}

base::Result<handler::Answer> DeleteDomain(const DomainRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  const base::Context& ctx = r.Context();
  auto dom = d.Domains.GetDomain(ctx, *id);
  if (!dom) return handler::NotFoundAs(dom.error(), "domain not found");
  if (!OwnAccountOrAdmin(r, dom->AccountID)) return DomainNotFound();
  auto set = DeletionSet(d, ctx, *dom);
  if (!set) return Internal(set.error());
  std::set<int64_t> deleted;
  for (const types::Domain& each : *set) deleted.insert(each.ID);
  auto accounts = AccountsOf(d, ctx, *set);
  if (!accounts) return Internal(accounts.error());
  auto removals = Removals(d, ctx, *set);
  if (!removals) return Internal(removals.error());

  // The states and the jobs that carry the deletion out are one unit of work: no domain waits
  // in "deleting" for a job that never came. No precondition on the state: a deletion that
  // failed is asked again the same way.
  auto job_id = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    for (const types::Domain& each : *set) {
      if (auto marked = store::SetDomainState(conn, each.ID, types::kDomainStateDeleting); !marked) {
        return marked.error();
      }
    }
    for (const Removal& removal : *removals) {
      if (removal.Zone) {
        if (auto queued = QueueZoneDeletion(conn, *removal.Zone, removal.Domain.AccountID); !queued) {
          return queued.error();
        }
      }
      if (removal.Address) {
        if (auto removed = RemoveSubdomainAddress(conn, *removal.Address, removal.Domain.AccountID);
            !removed) {
          return removed.error();
        }
      }
    }
    // Children first, the domain itself last: its job's answer is the one the caller follows.
    int64_t last = 0;
    for (auto each = set->rbegin(); each != set->rend(); ++each) {
      const AccountView& owner = accounts->at(each->AccountID);
      const rpc::RemoveDomainConfigReq req{
          .Domain = each->Name,
          .UID = owner.Account.UID,
          .PHPVersion = each->PHPVersion,
          .KeepPool = PoolStillUsed(owner.Domains, deleted, each->PHPVersion)};
      auto job = jobs::Enqueue<jobs::DomainDelete>(conn, {.DomainID = each->ID, .Req = req}, each->AccountID,
                                                   each->Name);
      if (!job) return job.error();
      last = *job;
    }
    return last;
  });
  if (!job_id) return Internal(job_id.error());
  WakeWorker(d);
  Audit(d.Audit, r, "domain.delete", DomainTarget(dom->ID), "ok", "");
  return handler::JSON(202, DeleteDomainResponse{.JobID = *job_id});
}

}  // namespace

base::Result<handler::Answer> CreateDomainCore(const DomainRoutes& d, httpserver::Request& r,
                                               const CreateDomainBody& body) {
  const base::Context& ctx = r.Context();
  if (const base::Error err = types::ValidateDomainName(body.Name)) {
    return handler::APIError(400, "bad_domain_name", err.Message());
  }
  if (auto ok = dns::CheckPlatformName(r, d.PlatformNames, dns::NameUse::kDomain, body.Name); !ok) {
    return ok.error();
  }
  if (!KnownType(body.Type)) {
    return handler::APIError(400, "bad_type", "type must be one of: primary, addon, subdomain, parked");
  }
  if (auto usable = CheckPHPVersion(d, ctx, body.PHPVersion); !usable) return usable.error();
  auto acc = LoadActiveAccount(d, ctx, body.AccountID);
  if (!acc) return acc.error();
  if (auto room = CheckDomainLimit(d, ctx, *acc, body.Type); !room) return room.error();
  // A primary or addon domain has no parent: one sent along is not stored, since another
  // account's domain as parent would take this one with it when deleted.
  std::optional<int64_t> parent;
  if (NeedsParent(body.Type)) {
    if (auto ok = CheckParent(d, ctx, body); !ok) return ok.error();
    parent = body.ParentID;
  }
  auto doc_root = ResolveDocRoot(
      ctx, d.Domains, acc->UID,
      DocRootRequest{.Name = body.Name, .Type = body.Type, .ParentID = parent, .DocRoot = body.DocRoot});
  if (!doc_root) return handler::APIError(400, "bad_doc_root", doc_root.error().Message());

  SweepStaleRow(d, ctx, body.Name, body.AccountID);
  const store::NewDomain in{.AccountID = body.AccountID,
                            .Name = body.Name,
                            .Type = body.Type,
                            .ParentID = parent,
                            .DocRoot = *doc_root,
                            .PHPVersion = body.PHPVersion};
  const rpc::CreateDomainConfigReq req =
      domainconfig::BuildDomainConfigReq(ctx, AsInserted(in, acc->Username), *acc, d.ConfigSources());
  DomainDNS dns = PlanDomainDNS(d, ctx, body.Type);
  auto keep_clear = dns::KeptClear(r, d.PlatformNames);
  if (!keep_clear) return keep_clear.error();
  dns.KeepClear = std::move(*keep_clear);

  // The domain's row, the DNS it starts with and the jobs that carry them out are one unit
  // of work: a crash between them leaves none of them, never a domain "provisioning" for
  // good. The store refuses a name at, below or above another account's domain within it,
  // whoever asks: one account's vhost and zone under another's name would take that
  // account's site and mail.
  struct Created {
    types::Domain Domain;
    int64_t JobID = 0;
  };
  auto created = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<Created> {
    auto row = store::InsertDomain(conn, in);
    if (!row) return row.error();
    if (auto seeded = SeedDomainDNS(d, conn, *row, dns); !seeded) return seeded.error();
    auto job =
        jobs::Enqueue<jobs::DomainCreate>(conn, {.DomainID = row->ID, .Req = req}, row->AccountID, row->Name);
    if (!job) return job.error();
    return Created{.Domain = std::move(*row), .JobID = *job};
  });
  if (!created) {
    if (created.error().Is(store::ErrDomainExists) || store::IsUniqueViolation(created.error())) {
      return handler::APIError(409, "domain_exists", "domain already exists");
    }
    if (created.error().Is(store::ErrDomainTaken)) return DomainTakenAnswer(body.Name, created.error());
    return Internal(created.error());
  }
  const types::Domain& dom = created->Domain;
  AnnounceDomainDNS(d, r, dom, dns);
  WakeWorker(d);

  Audit(d.Audit, r, "domain.create", DomainTarget(dom.ID), "ok", "");
  return handler::JSON(202, CreateDomainResponse{.Domain = dom, .JobID = created->JobID});
}

DomainRoutes DomainRoutesOf(const Deps& d) {
  store::Repos& repos = d.Repos;
  return DomainRoutes{.Accounts = repos.Accounts,
                      .Packages = repos.Packages,
                      .Domains = repos.Domains,
                      .DNS = repos.DNS,
                      .AccountSettings = repos.AccountSettings,
                      .Security = repos.Security,
                      .Certificates = repos.Certificates,
                      .Work = repos.Work,
                      .Jobs = repos.Jobs,
                      .Audit = repos.Settings,
                      .Worker = d.Worker,
                      .DNSDefaults = d.DNSDefaults,
                      .Log = d.Log,
                      .PlatformNames = dns::PlatformNamesOf(d),
                      .Agent = d.Agent,
                      .PanelURL = PanelLoopbackURL(d.PanelListenAddr),
                      .PHPVersions = d.PHPVersions};
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const DomainRoutes d = DomainRoutesOf(deps);
  using Fn = handler::Func<DomainRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/domains", session(ListDomains));
  mux.Handle("GET /api/domains/{id}", session(GetDomain));
  mux.Handle("POST /api/domains", session(CreateDomain));
  mux.Handle("DELETE /api/domains/{id}", session(DeleteDomain));
  mux.Handle("POST /api/domains/{id}/retry", session(RetryDomain));
  RegisterDomainPHPRoutes(mux, guards, d);
  // The certificate routes of a domain follow its other routes: GET and POST {id}/ssl, then
  // the signing request and upload routes under {id}/ssl/ for certificates bought elsewhere.
  store::Repos& repos = deps.Repos;
  const DomainSSLRoutes ssl_routes{.Accounts = repos.Accounts,
                                   .Domains = repos.Domains,
                                   .Certificates = repos.Certificates,
                                   .Packages = repos.Packages,
                                   .AccountSettings = repos.AccountSettings,
                                   .Security = repos.Security,
                                   .Work = repos.Work,
                                   .Audit = repos.Settings,
                                   .Agent = deps.Agent,
                                   .Worker = deps.Worker,
                                   .BackupKey = deps.BackupKey,
                                   .CertDir = deps.SSLCertDir,
                                   .Log = deps.Log};
  RegisterDomainSSLRoutes(mux, guards, ssl_routes);
  RegisterSSLExternalRoutes(mux, guards, ssl_routes);
}

}  // namespace vestrion::api::domains
