// The account hierarchy: resellers and their pools, impersonation (an operator acting as an
// account below it within its own session) and the audit log.
#include "panel/internal/store/hierarchy.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

// The history route reads no paging parameters, so this is the most rows it asks the store for.
constexpr int64_t kImpersonationHistoryLimit = 100;

// Every failure of the store becomes nullopt, so callers cannot tell a missing account from a
// failed read; impersonateStart answers both with 404.
std::optional<types::Account> readAccount(const Deps& d, const base::Context& ctx, int64_t id) {
  auto acc = d.Accounts->GetAccount(ctx, id);
  if (!acc) return std::nullopt;
  return std::move(*acc);
}

// --- Resellers --------------------------------------------------------------------------

void createReseller(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Both decodeJSON and checkNewLogin are given the response writer, and the handler returns
  // without writing anything itself when either one refuses. The checks run before the first write
  // to the store, so a refused request leaves no account behind.
  createResellerBody body;
  if (!decodeJSON(w, r, body)) return;
  if (!checkNewLogin(w, body.Username, body.Password, body.PackageID)) return;
  // The package is looked up before the password is hashed and the account inserted, so a bad
  // package id costs no hash and stores nothing.
  if (!d.Packages->GetPackage(r.Context(), body.PackageID)) {
    WriteJSONError(w, 400, "bad_package", "package not found");
    return;
  }
  // The password reaches the store only as this hash.
  auto hash = auth::HashPassword(body.Password);
  if (!hash) {
    WriteJSONError(w, 500, "internal", hash.error().Message());
    return;
  }
  auto created = d.Accounts->CreateAccount(r.Context(), store::NewAccount{.Username = body.Username,
                                                                          .Role = types::kRoleReseller,
                                                                          .PackageID = body.PackageID,
                                                                          .Email = body.Email,
                                                                          .PasswordHash = std::move(*hash)});
  if (!created) {
    // No lookup of the name precedes the insert: a taken username is recognised by the store's own
    // error, which becomes 409, while any other failure becomes 500.
    if (created.error().Is(store::ErrUsernameExists)) {
      WriteJSONError(w, 409, "username_exists", "username already taken");
    } else {
      WriteJSONError(w, 500, "internal", created.error().Message());
    }
    return;
  }
  // A reseller is a panel login only: nothing is made on the host, so it is active at once.
  (void)d.Accounts->SetAccountState(r.Context(), created->ID, types::kAccountStateActive);
  // The limits are keyed by the new account's ID, so they can be stored only after the insert.
  if (auto set = d.Hierarchy->SetResellerLimits(r.Context(), created->ID, body.Limits); !set) {
    WriteJSONError(w, 500, "internal", set.error().Message());
    return;
  }
  // Read again after the two writes, so the answer shows the account as stored now and not as
  // CreateAccount returned it.
  const auto acc = readAccount(d, r.Context(), created->ID);
  audit(d, r, "reseller.create", accountTarget(created->ID), "ok", "");
  WriteJSON(w, 201, acc);
}

void getResellerLimits(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  // The route checks the role but not which reseller is asked about, so canAccess must judge the
  // id from the path before anything is read.
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  auto limits = d.Hierarchy->GetResellerLimits(r.Context(), *id);
  if (!limits) {
    WriteJSONError(w, 500, "internal", limits.error().Message());
    return;
  }
  WriteJSON(w, 200, *limits);
}

// There is no canAccess check here because the route admits admins only; opening it to resellers
// would need one. The answer repeats the decoded body and is not read back from the store.
void setResellerLimits(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  types::ResellerLimits limits;
  if (!decodeJSON(w, r, limits)) return;
  if (auto set = d.Hierarchy->SetResellerLimits(r.Context(), *id, limits); !set) {
    WriteJSONError(w, 500, "internal", set.error().Message());
    return;
  }
  audit(d, r, "reseller.limits", accountTarget(*id), "ok", "");
  WriteJSON(w, 200, limits);
}

void getResellerUsage(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  auto usage = d.Hierarchy->ResellerUsage(r.Context(), *id);
  if (!usage) {
    WriteJSONError(w, 500, "internal", usage.error().Message());
    return;
  }
  // Usage is the point of this answer, so its failure is a 500, while limits that cannot be read
  // fall back to a default-constructed ResellerLimits.
  auto limits = d.Hierarchy->GetResellerLimits(r.Context(), *id);
  WriteJSON(w, 200, resellerUsageView{.Limits = limits.value_or(types::ResellerLimits{}), .Usage = *usage});
}

// --- Impersonation ----------------------------------------------------------------------

// mayImpersonate judges by the operator's own role, whatever the session impersonates now.
bool mayImpersonate(const Deps& d, const httpserver::Request& r, const types::Account& op, int64_t target) {
  // An admin passes for any id without a lookup; whether the account exists is settled later in
  // impersonateStart.
  if (op.Role == types::kRoleAdmin) return true;
  if (op.Role != types::kRoleReseller) return false;
  // A failed lookup counts as "not below", so a store error denies the reseller instead of letting
  // it through.
  auto below = d.Hierarchy->IsDescendant(r.Context(), op.ID, target);
  return below && *below;
}

void impersonateStart(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  impersonateStartBody body;
  if (!decodeJSON(w, r, body)) return;
  // Zero is taken as a missing id and refused before the operator is looked at.
  if (body.TargetAccountID == 0) {
    WriteJSONError(w, 400, "bad_request", "target_account_id is required");
    return;
  }
  const auto op = auth::OperatorFromContext(r);
  if (!op) {
    denyForbidden(w);
    return;
  }
  // The comparison is with the operator, not the account acted as. If operator 3 is acting as 7
  // and asks for target 3, it gets this 400; the way back to its own account is impersonateStop.
  if (op->ID == body.TargetAccountID) {
    WriteJSONError(w, 400, "bad_request", "cannot impersonate self");
    return;
  }
  // Permission is settled before the target is read, so the 404 below is reached only for a target
  // the operator is allowed to act as.
  if (!mayImpersonate(d, r, *op, body.TargetAccountID)) {
    denyForbidden(w);
    return;
  }
  const auto target = readAccount(d, r.Context(), body.TargetAccountID);
  if (!target) {
    WriteJSONError(w, 404, "not_found", "target account not found");
    return;
  }
  // An impersonation is tied to the session token: start, stop and status all hand it to the
  // store. Without a token there is nothing to tie it to, and since the route already requires a
  // session, that is answered as a server error.
  const std::string session = auth::SessionTokenFromContext(r);
  if (session.empty()) {
    WriteJSONError(w, 500, "internal", "missing session token");
    return;
  }
  auto started = d.Hierarchy->StartImpersonation(r.Context(), session, op->ID, target->ID, body.Reason);
  if (!started) {
    WriteJSONError(w, 500, "internal", started.error().Message());
    return;
  }
  audit(d, r, "impersonate.start", accountTarget(target->ID), "ok", body.Reason);
  WriteJSON(w, 200, impersonateStartResponse{.ImpersonationID = *started, .Target = *target});
}

void impersonateStop(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string session = auth::SessionTokenFromContext(r);
  if (session.empty()) {
    WriteJSONError(w, 500, "internal", "missing session token");
    return;
  }
  // Ending the impersonation yields no account to this handler, so the audit target is taken from
  // the request's context; 0 stands in when the context holds no account.
  const auto effective = auth::AccountFromContext(r);
  const int64_t acting_as = effective ? effective->ID : 0;
  if (auto ended = d.Hierarchy->EndImpersonation(r.Context(), session); !ended) {
    WriteJSONError(w, 500, "internal", ended.error().Message());
    return;
  }
  audit(d, r, "impersonate.stop", accountTarget(acting_as), "ok", "");
  WriteJSON(w, 200, impersonateStopResponse{});
}

void impersonateStatus(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The result has two layers: a failed read is a 500, while a successful read holding an empty
  // optional means that no impersonation is running, which is a normal 200 answer. That is why the
  // value is dereferenced twice further down.
  auto active = d.Hierarchy->ActiveImpersonation(r.Context(), auth::SessionTokenFromContext(r));
  if (!active) {
    WriteJSONError(w, 500, "internal", active.error().Message());
    return;
  }
  if (!active->has_value()) {
    WriteJSON(w, 200, impersonationInactive{});
    return;
  }
  const store::Impersonation& imp = **active;
  // Operator and Target are optional, so an account that can no longer be read leaves its field
  // empty and the status is still answered.
  WriteJSON(w, 200,
            impersonationActive{.Operator = readAccount(d, r.Context(), imp.OperatorID),
                                .Target = readAccount(d, r.Context(), imp.TargetID),
                                .StartedAt = imp.StartedAt,
                                .Reason = imp.Reason});
}

void impersonateHistory(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  std::optional<int64_t> operator_id;
  // Only a reseller is narrowed to the impersonations it started itself; for other roles
  // operator_id stays unset and no operator filter is passed. The account is dereferenced only
  // after hasRole has accepted it.
  if (hasRole(acc, types::kRoleReseller)) operator_id = acc->ID;
  auto rows =
      d.Hierarchy->ListImpersonations(r.Context(), operator_id, std::nullopt, kImpersonationHistoryLimit);
  if (!rows) {
    WriteJSONError(w, 500, "internal", rows.error().Message());
    return;
  }
  WriteJSON(w, 200, *rows);
}

// --- Audit log --------------------------------------------------------------------------

void listAudit(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A number that parseInt64 does not yield is not refused: actor stays unset, and limit and
  // offset go to the store as 0.
  std::optional<int64_t> actor = parseInt64(r.Query("actor_id"));
  const int64_t limit = parseInt64(r.Query("limit")).value_or(0);
  const int64_t offset = parseInt64(r.Query("offset")).value_or(0);
  // A reseller reads its own entries and those of the accounts below it.
  if (const auto acc = auth::AccountFromContext(r); hasRole(acc, types::kRoleReseller)) {
    // Take reseller 7. Without actor_id the list is narrowed to 7 alone, not widened to the
    // accounts below it. With actor_id=7 no lookup is needed. With actor_id=12 IsDescendant(7, 12)
    // must succeed and hold, and a failed lookup is denied like a negative one.
    if (!actor) {
      actor = acc->ID;
    } else if (*actor != acc->ID) {
      auto below = d.Hierarchy->IsDescendant(r.Context(), acc->ID, *actor);
      if (!below || !*below) {
        denyForbidden(w);
        return;
      }
    }
  }
  // For other roles actor arrives here as the query gave it, so leaving it out passes no actor
  // filter to the store.
  auto rows = d.Hierarchy->ListAudit(r.Context(), actor, r.Query("action"), r.Query("target"), limit, offset);
  if (!rows) {
    WriteJSONError(w, 500, "internal", rows.error().Message());
    return;
  }
  WriteJSON(w, 200, *rows);
}

}  // namespace

// Binds each handler to its guard. The Auth pointer is dereferenced at once, so it must be set.
// Both lambdas capture by reference, which is sound because they are called only while this
// function runs.
void registerHierarchyRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  const auto session = [&](DepsHandler fn) { return svc.RequireSession(withDeps(d, fn)); };
  const auto atLeast = [&](const types::Role& role, DepsHandler fn) {
    // RequireSession is the outer wrapper, so the session is checked before RequireRole judges the
    // role.
    return svc.RequireSession(svc.RequireRole(role, withDeps(d, fn)));
  };
  mux.Handle("POST /api/resellers", atLeast(types::kRoleAdmin, createReseller));
  mux.Handle("GET /api/resellers/{id}/limits", atLeast(types::kRoleReseller, getResellerLimits));
  mux.Handle("PUT /api/resellers/{id}/limits", atLeast(types::kRoleAdmin, setResellerLimits));
  mux.Handle("GET /api/resellers/{id}/usage", atLeast(types::kRoleReseller, getResellerUsage));
  mux.Handle("POST /api/impersonate/start", atLeast(types::kRoleReseller, impersonateStart));
  // Stop and status ask for a session but no role, so an operator can still see and end an
  // impersonation whatever role the session acts with at the moment.
  mux.Handle("POST /api/impersonate/stop", session(impersonateStop));
  mux.Handle("GET /api/impersonate/status", session(impersonateStatus));
  mux.Handle("GET /api/impersonate/history", atLeast(types::kRoleReseller, impersonateHistory));
  mux.Handle("GET /api/audit", atLeast(types::kRoleReseller, listAudit));
}

}  // namespace vestrion::httpapi
