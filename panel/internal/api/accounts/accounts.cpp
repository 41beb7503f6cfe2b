// Hosting accounts: list, read, status, create, re-limit and delete. The handlers write the
// account rows; all host work goes to the job worker as queued jobs whose payloads are the
// agent requests themselves. Only the status route asks the agent directly, and only to read.
#include "panel/internal/store/accounts.h"

#include <span>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/accounts/records.h"
#include "panel/internal/api/accounts/routes.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/listings.h"
#include "panel/internal/api/core/records.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::accounts {
namespace {

// QueueJob stores one job of kind K for the account, in a unit of work of its own.
template <typename K>
base::Result<int64_t> QueueJob(const AccountRoutes& d, const base::Context& ctx,
                               const typename K::Payload& req, int64_t account_id) {
  return d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) { return jobs::Enqueue<K>(conn, req, account_id); });
}

// QueuedAccount is a new account with the job that makes it on the host.
struct QueuedAccount {
  store::CreatedAccount Account;
  int64_t JobID = 0;
};

// LoadAccount reads the account of the route.
base::Result<types::Account> LoadAccount(const AccountRoutes& d, const httpserver::Request& r, int64_t id) {
  auto acc = d.Accounts.GetAccount(r.Context(), id);
  if (!acc) return handler::NotFoundAs(acc.error(), "account not found");
  return acc;
}

// AccountNotFound is how an account out of the caller's reach reads: exactly like a missing one.
base::Error AccountNotFound() {
  return handler::APIError(404, "not_found", "account not found");
}

// ReadScope reads the accounts of ids in one read; should it fail, each account is read on
// its own and the ones that cannot be read are left out.
std::vector<types::Account> ReadScope(const AccountRoutes& d, const base::Context& ctx,
                                      std::span<const int64_t> ids) {
  if (auto found = d.Accounts.GetAccounts(ctx, ids)) return std::move(*found);
  std::vector<types::Account> found;
  for (const int64_t id : ids) {
    if (auto acc = d.Accounts.GetAccount(ctx, id)) found.push_back(std::move(*acc));
  }
  return found;
}

// ReadListing reads the accounts the caller may list, those named username only when it is set.
base::Result<std::vector<types::Account>> ReadListing(const AccountRoutes& d, const httpserver::Request& r,
                                                      const std::string& username) {
  std::optional<std::vector<types::Account>> found;
  // A reseller's subtree comes in one read; should that fail, its scope is read by ids.
  if (const auto effective = auth::AccountFromContext(r); HasRole(effective, types::kRoleReseller)) {
    if (auto subtree = d.Hierarchy.ListSubtreeAccounts(r.Context(), effective->ID))
      found = std::move(*subtree);
  }
  if (!found) {
    const auto scope = AccountScopeIDs(d.Hierarchy, r);
    if (!scope) return d.Accounts.ListAccounts(r.Context(), store::AccountListFilter{.Username = username});
    found = ReadScope(d, r.Context(), *scope);
  }
  if (!username.empty()) {
    std::erase_if(*found, [&](const types::Account& acc) { return acc.Username != username; });
  }
  return std::move(*found);
}

// ListingScope names what the caller's whole listing holds: every account for an
// administrator, else what its role reaches from its account.
ListingCache::Scope ListingScope(const httpserver::Request& r) {
  const auto effective = auth::AccountFromContext(r);
  if (!effective) return {"", 0};
  if (effective->Role == types::kRoleAdmin) return {effective->Role.str(), 0};
  return {effective->Role.str(), effective->ID};
}

}  // namespace

base::Result<handler::Answer> ListAccounts(const AccountRoutes& d, httpserver::Request& r) {
  const std::string username = r.Query("username");
  const auto read = [&]() -> base::Result<handler::Answer> {
    auto found = ReadListing(d, r, username);
    if (!found) return found.error();
    return handler::JSON(200, *found);
  };
  // A whole listing is encoded once per change of the accounts and shared by every caller
  // of the same scope until the next; a filtered one is small and read each time.
  if (!username.empty() || d.Listings == nullptr) return read();
  const auto version = d.Accounts.ChangeCount(r.Context());
  if (!version) return read();
  auto text = d.Listings->Get(ListingScope(r), *version, [&]() -> base::Result<ListingCache::Text> {
    auto answer = read();
    if (!answer) return answer.error();
    return answer->Body().value();  // a JSON answer has a body
  });
  if (!text) return text.error();
  return handler::Answer::Encoded(200, *text);
}

base::Result<handler::Answer> GetAccount(const AccountRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return AccountNotFound();
  auto acc = LoadAccount(d, r, *id);
  if (!acc) return acc.error();
  return handler::JSON(200, *acc);
}

base::Result<handler::Answer> AccountStatus(const AccountRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return AccountNotFound();
  auto acc = LoadAccount(d, r, *id);
  if (!acc) return acc.error();
  AccountStatusView view{.Account = *acc};
  if (acc->Suspended) {
    auto cause = d.Accounts.SuspensionCause(r.Context(), acc->ID);
    if (!cause) return handler::Relabel(cause.error(), 500, "internal");
    view.SuspendedBy = *cause == store::kSuspendedForMalware ? "malware_scan" : "staff";
  }
  if (auto waf = d.Security.GetAccountWAFEnabled(r.Context(), acc->ID)) view.WAFEnabled = *waf;
  if (auto watch = d.Security.GetAccountMalwareWatch(r.Context(), acc->ID)) view.MalwareWatchEnabled = *watch;
  // The host is asked only about accounts it should hold; its silence leaves the members out.
  if (d.Agent != nullptr && acc->State == types::kAccountStateActive) {
    if (auto cage = d.Agent->CageStatus(r.Context(), rpc::CageStatusReq{.UID = acc->UID})) view.Cage = *cage;
    if (auto quota = d.Agent->QuotaStatus(r.Context(), rpc::QuotaStatusReq{.UID = acc->UID})) {
      view.Quota = *quota;
    }
  }
  return handler::JSON(200, view);
}

namespace {

// CreatedAccountFallback is the answer's account when the new row cannot be read back:
// what the request stored, as it was stored.
types::Account CreatedAccountFallback(const store::NewAccount& in, const store::CreatedAccount& created) {
  return types::Account{.ID = created.ID,
                        .Username = in.Username,
                        .UID = created.UID,
                        .Role = in.Role,
                        .PackageID = in.PackageID,
                        .Email = in.Email,
                        .State = types::kAccountStateProvisioning,
                        .ParentID = in.ParentID};
}

// BadPackage is how a package the caller names but cannot use reads: 400 "bad_package".
base::Error BadPackage() {
  return handler::APIError(400, "bad_package", "package not found");
}

base::Error PackageNotAvailable() {
  return handler::APIError(403, "bad_package", "package not available to this reseller");
}

}  // namespace

base::Result<handler::Answer> CreateAccount(const AccountRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<CreateAccountBody>(r);
  if (!body) return body.error();
  if (auto ok = CheckNewLogin(body->Username, body->Password, body->PackageID); !ok) return ok.error();
  auto pkg = d.Packages.GetPackage(r.Context(), body->PackageID);
  if (!pkg) return BadPackage();
  const auto effective = auth::AccountFromContext(r);
  std::optional<int64_t> pool;  // the reseller whose pool the account draws on
  if (HasRole(effective, types::kRoleReseller)) {
    if (pkg->OwnerAccountID != effective->ID) return PackageNotAvailable();
    // A full pool is refused before the password costs a hash; the insert below checks
    // again within its transaction, which is what holds against concurrent creations.
    if (auto fits = d.Hierarchy.CheckAllocation(r.Context(), effective->ID, pkg->Limits); !fits) {
      return handler::Relabel(fits.error(), 409, "allocation_exceeded");
    }
    pool = effective->ID;
  }
  auto hash = auth::HashPassword(body->Password);
  if (!hash) return hash.error();
  const store::NewAccount in{.Username = body->Username,
                             .Role = types::kRoleUser,
                             .PackageID = body->PackageID,
                             .Email = body->Email,
                             .PasswordHash = std::move(*hash),
                             .ParentID = pool};
  // The row and its job go in together: an account never waits in "provisioning" for a job
  // that was lost.
  auto created = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<QueuedAccount> {
    auto row = pool ? store::InsertAccountInPool(conn, *pool, in) : store::InsertAccount(conn, in);
    if (!row) return row.error();
    auto job = jobs::Enqueue<jobs::AccountCreate>(
        conn, rpc::CreateAccountReq{.Username = in.Username, .UID = row->UID, .Limits = pkg->Limits}, row->ID,
        std::to_string(row->ID));
    if (!job) return job.error();
    return QueuedAccount{.Account = *row, .JobID = *job};
  });
  // Username taken and a full pool answer as the table says; the package went meanwhile.
  if (!created) return handler::When(created.error(), store::ErrNotFound, BadPackage());
  WakeWorker(d);
  const store::CreatedAccount& row = created->Account;
  auto acc = d.Accounts.GetAccount(r.Context(), row.ID);
  Audit(d.Audit, r, "account.create", AccountTarget(row.ID), "ok", "");
  return handler::JSON(
      202, CreateAccountResponse{.Account = acc ? std::move(*acc) : CreatedAccountFallback(in, row),
                                 .JobID = created->JobID});
}

base::Result<handler::Answer> UpdateAccountLimits(const AccountRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto acc = LoadAccount(d, r, *id);
  if (!acc) return acc.error();
  auto body = DecodeJSON<UpdateLimitsBody>(r);
  if (!body) return body.error();
  const bool named = body->PackageID != 0;
  const int64_t package_id = named ? body->PackageID : acc->PackageID;
  auto pkg = d.Packages.GetPackage(r.Context(), package_id);
  if (!pkg) return BadPackage();
  const auto effective = auth::AccountFromContext(r);
  if (HasRole(effective, types::kRoleReseller) && named && pkg->OwnerAccountID != effective->ID) {
    return PackageNotAvailable();
  }
  // The account's recorded package is what the pool sums and the count limits read, so a
  // new package is recorded now. Whatever the package, the limits sent to the host are
  // checked against the parent's pool when a reseller asks.
  const std::optional<int64_t> pool = HasRole(effective, types::kRoleReseller) ? acc->ParentID : std::nullopt;
  if (package_id != acc->PackageID) {
    if (auto changed = d.Hierarchy.ChangeAccountPackage(r.Context(), acc->ID, package_id, pool); !changed) {
      return changed.error();
    }
  } else if (pool) {
    if (auto fits = d.Hierarchy.CheckReallocation(r.Context(), *pool, acc->ID, pkg->Limits); !fits) {
      return fits.error();
    }
  }
  auto job = QueueJob<jobs::AccountSetLimits>(
      d, r.Context(), rpc::SetLimitsReq{.UID = acc->UID, .Limits = pkg->Limits}, acc->ID);
  if (!job) return job.error();
  rpc::RetuneFPMPoolsReq retune{
      .UID = acc->UID, .Username = acc->Username, .FPMWarmWorkers = pkg->Limits.FPMWarmWorkers};
  if (auto exts = d.AccountSettings.ListAccountPHPExtensions(r.Context(), acc->ID)) {
    retune.Extensions = std::move(*exts);
  }
  // The pools follow the limits on their own; a retune that cannot be queued is not the
  // caller's failure.
  (void)QueueJob<jobs::AccountFPMRetune>(d, r.Context(), retune, acc->ID);
  WakeWorker(d);
  Audit(d.Audit, r, "account.set_limits", AccountTarget(acc->ID), "ok", "");
  return handler::JSON(202, JobIDResponse{.JobID = *job});
}

base::Result<handler::Answer> DeleteAccount(const AccountRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto acc = LoadAccount(d, r, *id);
  if (!acc) return acc.error();
  // The state and its job go in together: no account waits in "deleting" for nothing.
  auto job = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    if (auto marked = store::SetAccountState(conn, acc->ID, types::kAccountStateDeleting); !marked) {
      return marked.error();
    }
    return jobs::Enqueue<jobs::AccountDelete>(conn, rpc::DeleteAccountReq{.UID = acc->UID, .Purge = true},
                                              acc->ID);
  });
  if (!job) return handler::NotFoundAs(job.error(), "account not found");
  WakeWorker(d);
  Audit(d.Audit, r, "account.delete", AccountTarget(acc->ID), "ok", "");
  return handler::JSON(202, JobIDResponse{.JobID = *job});
}

namespace {

void RegisterAccountRoutes(httpserver::ServeMux& mux, auth::Service& guards, const AccountRoutes& routes) {
  AccountRoutes d = routes;
  if (d.Listings == nullptr) d.Listings = std::make_shared<ListingCache>();
  using Fn = handler::Func<AccountRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  const auto reseller = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleReseller, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/accounts", session(ListAccounts));
  mux.Handle("GET /api/accounts/{id}", session(GetAccount));
  mux.Handle("GET /api/accounts/{id}/status", session(AccountStatus));
  mux.Handle("POST /api/accounts", reseller(CreateAccount));
  mux.Handle("PATCH /api/accounts/{id}", reseller(UpdateAccountLimits));
  mux.Handle("DELETE /api/accounts/{id}", reseller(DeleteAccount));
  mux.Handle("POST /api/accounts/{id}/suspend", reseller(SuspendAccount));
  mux.Handle("POST /api/accounts/{id}/unsuspend", reseller(UnsuspendAccount));
}

}  // namespace

AccountRoutes AccountRoutesOf(const Deps& d) {
  store::Repos& repos = d.Repos;
  return AccountRoutes{.Accounts = repos.Accounts,
                       .Packages = repos.Packages,
                       .Hierarchy = repos.Hierarchy,
                       .Work = repos.Work,
                       .AccountSettings = repos.AccountSettings,
                       .Security = repos.Security,
                       .Domains = repos.Domains,
                       .Certificates = repos.Certificates,
                       .Audit = repos.Settings,
                       .Agent = d.Agent,
                       .Worker = d.Worker};
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& d) {
  RegisterAccountRoutes(mux, guards, AccountRoutesOf(d));
  store::Repos& repos = d.Repos;
  RegisterHierarchyRoutes(mux, guards,
                          HierarchyRoutes{.Accounts = repos.Accounts,
                                          .Packages = repos.Packages,
                                          .Hierarchy = repos.Hierarchy,
                                          .Audit = repos.Settings});
}

}  // namespace vestrion::api::accounts
