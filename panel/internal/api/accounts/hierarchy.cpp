// The account hierarchy: resellers and their pools, impersonation (an operator acting as an
// account below it within its own session) and the audit log.
#include "panel/internal/store/hierarchy.h"

#include "panel/internal/api/accounts/records.h"
#include "panel/internal/api/accounts/routes.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::accounts {
namespace {

// Upper bound on the rows the history route asks the store for. That route reads no paging
// parameters, so a client can't raise it.
constexpr int64_t kImpersonationHistoryLimit = 100;

// Drops the store's error, so an unknown id and a failed read both come back as an empty optional.
// ImpersonateStart turns that into a 404, while CreateReseller and ImpersonateStatus put the
// optional into their answer as it is.
std::optional<types::Account> ReadAccount(const HierarchyRoutes& d, const base::Context& ctx, int64_t id) {
  auto acc = d.Accounts.GetAccount(ctx, id);
  if (!acc) return std::nullopt;
  return std::move(*acc);
}

// MissingSession is the answer when the guards let a request through without its token.
base::Error MissingSession() {
  return handler::APIError(500, "internal", "missing session token");
}

// --- Resellers --------------------------------------------------------------------------

// CheckPoolLimits refuses a pool maximum below -1 (400 "bad_limits"). 0 and -1 both leave
// the pool unlimited, and clients send -1 for that; a lower value is a mistake, not a wish.
base::Result<void> CheckPoolLimits(const types::ResellerLimits& limits) {
  // Pairs each maximum with the name its error message shows. A limit added to ResellerLimits is
  // checked only once it has a row here.
  const std::pair<std::string_view, int64_t> maxima[] = {
      {"max_users", limits.MaxUsers},
      {"max_disk_quota_bytes", limits.MaxDiskQuotaBytes},
      {"max_memory_max_bytes", limits.MaxMemoryMaxBytes},
      {"max_cpu_quota_percent", limits.MaxCPUQuotaPercent},
  };
  // Stops at the first bad value in table order. With MaxUsers = -2 the answer is "max_users must
  // be >= -1" and the other limits aren't looked at; -1 passes.
  for (const auto& [name, value] : maxima) {
    if (value < -1) return handler::APIError(400, "bad_limits", base::Format("%s must be >= -1", name));
  }
  return {};
}

// LoadReseller reads the reseller whose pool the route sets: 404 "not_found" when no account
// has the id, 400 "not_reseller" when the account has no pool to set.
base::Result<types::Account> LoadReseller(const HierarchyRoutes& d, const httpserver::Request& r,
                                          int64_t id) {
  auto acc = d.Accounts.GetAccount(r.Context(), id);
  if (!acc) return handler::NotFoundAs(acc.error(), "reseller not found");
  if (acc->Role != types::kRoleReseller) {
    return handler::APIError(400, "not_reseller", "account is not a reseller");
  }
  return acc;
}

// Runs every check on the body, the package lookup and the password hashing before CreateAccount,
// so a request refused for its input leaves no account behind. The pool limits are stored last
// because they are keyed by the id that CreateAccount hands out.
base::Result<handler::Answer> CreateReseller(const HierarchyRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<CreateResellerBody>(r);
  if (!body) return body.error();
  if (auto ok = CheckNewLogin(body->Username, body->Password, body->PackageID); !ok) return ok.error();
  if (auto ok = CheckPoolLimits(body->Limits); !ok) return ok.error();
  if (!d.Packages.GetPackage(r.Context(), body->PackageID)) {
    return handler::APIError(400, "bad_package", "package not found");
  }
  // Only the hash goes into NewAccount; the plain password stays in the decoded body.
  auto hash = auth::HashPassword(body->Password);
  if (!hash) return hash.error();
  auto created = d.Accounts.CreateAccount(r.Context(), store::NewAccount{.Username = body->Username,
                                                                         .Role = types::kRoleReseller,
                                                                         .PackageID = body->PackageID,
                                                                         .Email = body->Email,
                                                                         .PasswordHash = std::move(*hash)});
  if (!created) return created.error();
  // A reseller is a panel login only: nothing is made on the host, so it is active at once.
  (void)d.Accounts.SetAccountState(r.Context(), created->ID, types::kAccountStateActive);
  if (auto set = d.Hierarchy.SetResellerLimits(r.Context(), created->ID, body->Limits); !set)
    return set.error();
  // Reads the account again instead of returning `created`, which was filled before the state
  // change above.
  const auto acc = ReadAccount(d, r.Context(), created->ID);
  Audit(d.Audit, r, "reseller.create", AccountTarget(created->ID), "ok", "");
  return handler::JSON(201, acc);
}

// The route guard asks only for a minimum role, so the handler itself must tie the id in the path
// to the caller before it reads anything.
base::Result<handler::Answer> GetResellerLimits(const HierarchyRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto limits = d.Hierarchy.GetResellerLimits(r.Context(), *id);
  if (!limits) return limits.error();
  return handler::JSON(200, *limits);
}

// Unlike the two read handlers, this has no subtree check, because its route admits admins only.
// The body is checked before the account is read, so a bad limit is answered with "bad_limits"
// even when the id is unknown.
base::Result<handler::Answer> SetResellerLimits(const HierarchyRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto limits = DecodeJSON<types::ResellerLimits>(r);
  if (!limits) return limits.error();
  if (auto ok = CheckPoolLimits(*limits); !ok) return ok.error();
  // Loaded only for its checks: it keeps a pool from being stored for an account that isn't a
  // reseller.
  if (auto reseller = LoadReseller(d, r, *id); !reseller) return reseller.error();
  if (auto set = d.Hierarchy.SetResellerLimits(r.Context(), *id, *limits); !set) return set.error();
  Audit(d.Audit, r, "reseller.limits", AccountTarget(*id), "ok", "");
  return handler::JSON(200, *limits);
}

base::Result<handler::Answer> GetResellerUsage(const HierarchyRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto usage = d.Hierarchy.ResellerUsage(r.Context(), *id);
  if (!usage) return usage.error();
  // The usage is the point of this answer, so a failed usage read ends the request, while a failed
  // limits read is filled in with default-constructed limits.
  auto limits = d.Hierarchy.GetResellerLimits(r.Context(), *id);
  return handler::JSON(
      200, ResellerUsageView{.Limits = limits.value_or(types::ResellerLimits{}), .Usage = *usage});
}

// --- Impersonation ----------------------------------------------------------------------

// MayImpersonate judges by the operator's own role, whatever the session impersonates now.
bool MayImpersonate(const HierarchyRoutes& d, const httpserver::Request& r, const types::Account& op,
                    int64_t target) {
  // An admin passes for any target without a lookup, so whether the target exists is left to the
  // caller to find out.
  if (op.Role == types::kRoleAdmin) return true;
  if (op.Role != types::kRoleReseller) return false;
  auto below = d.Hierarchy.IsDescendant(r.Context(), op.ID, target);
  // A failed lookup counts as "not below", so a store error refuses the impersonation.
  return below && *below;
}

base::Result<handler::Answer> ImpersonateStart(const HierarchyRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<ImpersonateStartBody>(r);
  if (!body) return body.error();
  // An id of 0 is treated as not given.
  if (body->TargetAccountID == 0)
    return handler::APIError(400, "bad_request", "target_account_id is required");
  const auto op = auth::OperatorFromContext(r);
  if (!op) return Forbidden();
  if (op->ID == body->TargetAccountID)
    return handler::APIError(400, "bad_request", "cannot impersonate self");
  // Permission is settled before the target is read, so a reseller naming an id outside its
  // subtree gets the same refusal whether or not that account exists.
  if (!MayImpersonate(d, r, *op, body->TargetAccountID)) return Forbidden();
  const auto target = ReadAccount(d, r.Context(), body->TargetAccountID);
  if (!target) return handler::APIError(404, "not_found", "target account not found");
  const std::string session = auth::SessionTokenFromContext(r);
  if (session.empty()) return MissingSession();
  // The impersonation is tied to the session token, the same key ImpersonateStop and
  // ImpersonateStatus use to find it again. The value returned is the impersonation's id, which
  // goes to the client.
  auto started = d.Hierarchy.StartImpersonation(r.Context(), session, op->ID, target->ID, body->Reason);
  if (!started) return started.error();
  Audit(d.Audit, r, "impersonate.start", AccountTarget(target->ID), "ok", body->Reason);
  return handler::JSON(200, ImpersonateStartResponse{.ImpersonationID = *started, .Target = *target});
}

base::Result<handler::Answer> ImpersonateStop(const HierarchyRoutes& d, httpserver::Request& r) {
  const std::string session = auth::SessionTokenFromContext(r);
  if (session.empty()) return MissingSession();
  const auto effective = auth::AccountFromContext(r);
  // Used only for the audit entry, to name the account the session was acting as. 0 stands in when
  // the context carries no account.
  const int64_t acting_as = effective ? effective->ID : 0;
  if (auto ended = d.Hierarchy.EndImpersonation(r.Context(), session); !ended) return ended.error();
  Audit(d.Audit, r, "impersonate.stop", AccountTarget(acting_as), "ok", "");
  return handler::JSON(200, ImpersonateStopResponse{});
}

base::Result<handler::Answer> ImpersonateStatus(const HierarchyRoutes& d, httpserver::Request& r) {
  auto active = d.Hierarchy.ActiveImpersonation(r.Context(), auth::SessionTokenFromContext(r));
  if (!active) return active.error();
  // There are two layers here: the outer result says whether the lookup worked, the inner optional
  // whether an impersonation is running. None running is a normal 200 answer, not an error.
  if (!active->has_value()) return handler::JSON(200, ImpersonationInactive{});
  const store::Impersonation& imp = **active;
  // Each account is read separately and may come back empty, so the status is still reported when
  // one of them can't be read.
  return handler::JSON(200, ImpersonationActive{.Operator = ReadAccount(d, r.Context(), imp.OperatorID),
                                                .Target = ReadAccount(d, r.Context(), imp.TargetID),
                                                .StartedAt = imp.StartedAt,
                                                .Reason = imp.Reason});
}

base::Result<handler::Answer> ImpersonateHistory(const HierarchyRoutes& d, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  std::optional<int64_t> operator_id;
  // A reseller is held to the impersonations it started itself. For other callers operator_id
  // stays empty and the list isn't narrowed by operator.
  if (HasRole(acc, types::kRoleReseller)) operator_id = acc->ID;
  auto rows =
      d.Hierarchy.ListImpersonations(r.Context(), operator_id, std::nullopt, kImpersonationHistoryLimit);
  if (!rows) return rows.error();
  return handler::JSON(200, *rows);
}

// --- Audit log --------------------------------------------------------------------------

base::Result<handler::Answer> ListAudit(const HierarchyRoutes& d, httpserver::Request& r) {
  // Kept optional so that "no actor given" stays distinct from any id. The limit and offset
  // instead fall back to 0, which is passed on to the store.
  std::optional<int64_t> actor = QueryInt(r, "actor_id");
  const int64_t limit = QueryInt(r, "limit").value_or(0);
  const int64_t offset = QueryInt(r, "offset").value_or(0);
  // A reseller reads its own entries and those of the accounts below it.
  if (const auto acc = auth::AccountFromContext(r); HasRole(acc, types::kRoleReseller)) {
    // For reseller 7, no actor_id becomes 7, so the default is its own entries alone; actor_id=7
    // needs no lookup; actor_id=12 passes only if 12 is below 7. To read entries of an account
    // below it, the reseller must name that account.
    if (!actor) {
      actor = acc->ID;
    } else if (*actor != acc->ID) {
      auto below = d.Hierarchy.IsDescendant(r.Context(), acc->ID, *actor);
      // As in MayImpersonate, a failed lookup is treated as a refusal.
      if (!below || !*below) return Forbidden();
    }
  }
  auto rows = d.Hierarchy.ListAudit(r.Context(), actor, r.Query("action"), r.Query("target"), limit, offset);
  if (!rows) return rows.error();
  return handler::JSON(200, *rows);
}

}  // namespace

void RegisterHierarchyRoutes(httpserver::ServeMux& mux, auth::Service& guards, const HierarchyRoutes& d) {
  using Fn = handler::Func<HierarchyRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  // RequireSession is the outer wrapper, so the role check runs only on requests that already have
  // a session.
  const auto at_least = [&](const types::Role& role, Fn fn) {
    return guards.RequireSession(guards.RequireRole(role, handler::Serve(d, fn)));
  };
  mux.Handle("POST /api/resellers", at_least(types::kRoleAdmin, CreateReseller));
  mux.Handle("GET /api/resellers/{id}/limits", at_least(types::kRoleReseller, GetResellerLimits));
  mux.Handle("PUT /api/resellers/{id}/limits", at_least(types::kRoleAdmin, SetResellerLimits));
  mux.Handle("GET /api/resellers/{id}/usage", at_least(types::kRoleReseller, GetResellerUsage));
  mux.Handle("POST /api/impersonate/start", at_least(types::kRoleReseller, ImpersonateStart));
  // Stop and status ask for a session but no minimum role, so an operator can see and end an
  // impersonation whatever role the account it is acting as holds.
  mux.Handle("POST /api/impersonate/stop", session(ImpersonateStop));
  mux.Handle("GET /api/impersonate/status", session(ImpersonateStatus));
  mux.Handle("GET /api/impersonate/history", at_least(types::kRoleReseller, ImpersonateHistory));
  mux.Handle("GET /api/audit", at_least(types::kRoleReseller, ListAudit));
}

}  // namespace vestrion::api::accounts
