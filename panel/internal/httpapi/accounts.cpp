// Hosting accounts: list, read, status, create, re-limit and delete. The handlers write the
// account rows; all host work goes to the job worker as queued jobs whose payloads are the
// agent requests themselves. Only the status route asks the agent directly, and only to read.
#include "panel/internal/store/accounts.h"

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::httpapi {
namespace {

void wakeWorker(const Deps& d) {
  if (d.Jobs != nullptr) d.Jobs->Wake();
}

// queueJob stores one job of the account whose payload is the agent request.
template <typename Req>
base::Result<int64_t> queueJob(const Deps& d, const base::Context& ctx, std::string_view kind, const Req& req,
                               int64_t account_id) {
  auto payload = base::json::Marshal(req);
  if (!payload) return payload.error();
  return d.JobQueue->CreateJob(ctx, kind, *payload, account_id);
}

// loadAccount reads the account of the route; on failure it has answered (404 or 500).
std::optional<types::Account> loadAccount(const Deps& d, httpserver::ResponseWriter& w,
                                          const httpserver::Request& r, int64_t id) {
  auto acc = d.Accounts->GetAccount(r.Context(), id);
  if (acc) return std::move(*acc);
  if (acc.error().Is(store::ErrNotFound)) {
    WriteJSONError(w, 404, "not_found", "account not found");
  } else {
    WriteJSONError(w, 500, "internal", acc.error().Message());
  }
  return std::nullopt;
}

void listAccounts(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string username = r.Query("username");
  const auto scope = accountScopeIDs(d, r);
  if (!scope) {
    auto all = d.Accounts->ListAccounts(r.Context(), store::AccountListFilter{.Username = username});
    if (!all) {
      WriteJSONError(w, 500, "internal", all.error().Message());
      return;
    }
    WriteJSON(w, 200, *all);
    return;
  }
  // One read for the whole scope; should it fail, each account is read on its own and the
  // ones that cannot be read are left out.
  auto found = d.Accounts->GetAccounts(r.Context(), *scope);
  if (!found) {
    found.emplace();
    for (const int64_t id : *scope) {
      if (auto acc = d.Accounts->GetAccount(r.Context(), id)) found->push_back(std::move(*acc));
    }
  }
  if (!username.empty()) {
    std::erase_if(*found, [&](const types::Account& acc) { return acc.Username != username; });
  }
  WriteJSON(w, 200, *found);
}

void getAccount(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  // Out of reach reads exactly like missing.
  if (!canAccess(d, r, *id)) {
    WriteJSONError(w, 404, "not_found", "account not found");
    return;
  }
  if (auto acc = loadAccount(d, w, r, *id)) WriteJSON(w, 200, *acc);
}

void accountStatus(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    WriteJSONError(w, 404, "not_found", "account not found");
    return;
  }
  auto acc = loadAccount(d, w, r, *id);
  if (!acc) return;
  accountStatusView view{.Account = *acc};
  if (auto waf = d.Security->GetAccountWAFEnabled(r.Context(), acc->ID)) view.WAFEnabled = *waf;
  if (auto watch = d.Security->GetAccountMalwareWatch(r.Context(), acc->ID))
    view.MalwareWatchEnabled = *watch;
  // The host is asked only about accounts it should hold; its silence leaves the members out.
  if (d.Agent != nullptr && acc->State == types::kAccountStateActive) {
    if (auto cage = d.Agent->CageStatus(r.Context(), rpc::CageStatusReq{.UID = acc->UID})) view.Cage = *cage;
    if (auto quota = d.Agent->QuotaStatus(r.Context(), rpc::QuotaStatusReq{.UID = acc->UID})) {
      view.Quota = *quota;
    }
  }
  WriteJSON(w, 200, view);
}

// createdAccountFallback is the answer's account when the new row cannot be read back:
// what the request stored, as it was stored.
types::Account createdAccountFallback(const store::NewAccount& in, const store::CreatedAccount& created) {
  return types::Account{.ID = created.ID,
                        .Username = in.Username,
                        .UID = created.UID,
                        .Role = in.Role,
                        .PackageID = in.PackageID,
                        .Email = in.Email,
                        .State = types::kAccountStateProvisioning,
                        .ParentID = in.ParentID};
}

void createAccount(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  createAccountBody body;
  if (!decodeJSON(w, r, body)) return;
  if (!checkNewLogin(w, body.Username, body.Password, body.PackageID)) return;
  auto pkg = d.Packages->GetPackage(r.Context(), body.PackageID);
  if (!pkg) {
    WriteJSONError(w, 400, "bad_package", "package not found");
    return;
  }
  const auto effective = auth::AccountFromContext(r);
  std::optional<int64_t> pool;  // the reseller whose pool the account draws on
  if (hasRole(effective, types::kRoleReseller)) {
    if (pkg->OwnerAccountID != effective->ID) {
      WriteJSONError(w, 403, "bad_package", "package not available to this reseller");
      return;
    }
    // A full pool is refused before the password costs a hash; the insert below checks
    // again within its transaction, which is what holds against concurrent creations.
    if (auto fits = d.Hierarchy->CheckAllocation(r.Context(), effective->ID, pkg->Limits); !fits) {
      WriteJSONError(w, 409, "allocation_exceeded", fits.error().Message());
      return;
    }
    pool = effective->ID;
  }
  auto hash = auth::HashPassword(body.Password);
  if (!hash) {
    WriteJSONError(w, 500, "internal", hash.error().Message());
    return;
  }
  const store::NewAccount in{.Username = body.Username,
                             .Role = types::kRoleUser,
                             .PackageID = body.PackageID,
                             .Email = body.Email,
                             .PasswordHash = std::move(*hash),
                             .ParentID = pool};
  auto created = pool ? d.Hierarchy->CreateAccountInPool(r.Context(), *pool, in)
                      : d.Accounts->CreateAccount(r.Context(), in);
  if (!created) {
    const base::Error& err = created.error();
    if (err.Is(store::ErrUsernameExists)) {
      WriteJSONError(w, 409, "username_exists", "username already taken");
    } else if (err.Is(store::ErrAllocationExceeded)) {
      WriteJSONError(w, 409, "allocation_exceeded", err.Message());
    } else if (err.Is(store::ErrNotFound)) {  // the package went meanwhile
      WriteJSONError(w, 400, "bad_package", "package not found");
    } else {
      WriteJSONError(w, 500, "internal", err.Message());
    }
    return;
  }
  const rpc::CreateAccountReq req{.Username = in.Username, .UID = created->UID, .Limits = pkg->Limits};
  auto job = queueJob(d, r.Context(), jobs::kKindAccountCreate, req, created->ID);
  if (!job) {
    WriteJSONError(w, 500, "internal", job.error().Message());
    return;
  }
  wakeWorker(d);
  auto acc = d.Accounts->GetAccount(r.Context(), created->ID);
  audit(d, r, "account.create", accountTarget(created->ID), "ok", "");
  WriteJSON(w, 202,
            createAccountResponse{.Account = acc ? std::move(*acc) : createdAccountFallback(in, *created),
                                  .JobID = *job});
}

void updateAccountLimits(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  auto acc = loadAccount(d, w, r, *id);
  if (!acc) return;
  updateLimitsBody body;
  if (!decodeJSON(w, r, body)) return;
  const bool named = body.PackageID != 0;
  const int64_t package_id = named ? body.PackageID : acc->PackageID;
  auto pkg = d.Packages->GetPackage(r.Context(), package_id);
  if (!pkg) {
    WriteJSONError(w, 400, "bad_package", "package not found");
    return;
  }
  const auto effective = auth::AccountFromContext(r);
  if (hasRole(effective, types::kRoleReseller) && named && pkg->OwnerAccountID != effective->ID) {
    WriteJSONError(w, 403, "bad_package", "package not available to this reseller");
    return;
  }
  // The account's recorded package is what the pool sums and the count limits read, so a
  // new package is recorded now, checked against the parent's pool when a reseller asks.
  if (package_id != acc->PackageID) {
    const std::optional<int64_t> pool =
        hasRole(effective, types::kRoleReseller) ? acc->ParentID : std::nullopt;
    if (auto changed = d.Hierarchy->ChangeAccountPackage(r.Context(), acc->ID, package_id, pool); !changed) {
      if (changed.error().Is(store::ErrAllocationExceeded)) {
        WriteJSONError(w, 409, "allocation_exceeded", changed.error().Message());
      } else {
        WriteJSONError(w, 500, "internal", changed.error().Message());
      }
      return;
    }
  }
  auto job = queueJob(d, r.Context(), jobs::kKindAccountSetLimits,
                      rpc::SetLimitsReq{.UID = acc->UID, .Limits = pkg->Limits}, acc->ID);
  if (!job) {
    WriteJSONError(w, 500, "internal", job.error().Message());
    return;
  }
  rpc::RetuneFPMPoolsReq retune{
      .UID = acc->UID, .Username = acc->Username, .FPMWarmWorkers = pkg->Limits.FPMWarmWorkers};
  if (auto exts = d.AccountSettings->ListAccountPHPExtensions(r.Context(), acc->ID))
    retune.Extensions = std::move(*exts);
  // The pools follow the limits on their own; a retune that cannot be queued is not the
  // caller's failure.
  (void)queueJob(d, r.Context(), jobs::kKindAccountFPMRetune, retune, acc->ID);
  wakeWorker(d);
  audit(d, r, "account.set_limits", accountTarget(acc->ID), "ok", "");
  WriteJSON(w, 202, updateLimitsResponse{.JobID = *job});
}

void deleteAccount(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  auto acc = loadAccount(d, w, r, *id);
  if (!acc) return;
  if (auto set = d.Accounts->SetAccountState(r.Context(), acc->ID, types::kAccountStateDeleting); !set) {
    WriteJSONError(w, 500, "internal", set.error().Message());
    return;
  }
  auto job = queueJob(d, r.Context(), jobs::kKindAccountDelete,
                      rpc::DeleteAccountReq{.UID = acc->UID, .Purge = true}, acc->ID);
  if (!job) {
    WriteJSONError(w, 500, "internal", job.error().Message());
    return;
  }
  wakeWorker(d);
  audit(d, r, "account.delete", accountTarget(acc->ID), "ok", "");
  WriteJSON(w, 202, updateLimitsResponse{.JobID = *job});
}

}  // namespace

void registerAccountRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  const auto session = [&](DepsHandler fn) { return svc.RequireSession(withDeps(d, fn)); };
  const auto reseller = [&](DepsHandler fn) {
    return svc.RequireSession(svc.RequireRole(types::kRoleReseller, withDeps(d, fn)));
  };
  mux.Handle("GET /api/accounts", session(listAccounts));
  mux.Handle("GET /api/accounts/{id}", session(getAccount));
  mux.Handle("GET /api/accounts/{id}/status", session(accountStatus));
  mux.Handle("POST /api/accounts", reseller(createAccount));
  mux.Handle("PATCH /api/accounts/{id}", reseller(updateAccountLimits));
  mux.Handle("DELETE /api/accounts/{id}", reseller(deleteAccount));
  mux.Handle("POST /api/accounts/{id}/suspend", reseller(suspendAccount));
  mux.Handle("POST /api/accounts/{id}/unsuspend", reseller(unsuspendAccount));
}

}  // namespace vestrion::httpapi
