// Path ids, account scope rules, refusals and the audit entry of the handlers.
#include "panel/internal/api/core/scope.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/parseint.h"
#include "pkg/types/validate.h"

namespace vestrion::api {
namespace {

// IDs and counts in paths and queries take a leading '+' as well.
base::Result<int64_t> ParseID(std::string_view text) {
  return base::ParseInt<int64_t>(text, base::PlusSign::kAllowed);
}

}  // namespace

base::Result<int64_t> PathID(const httpserver::Request& r) {
  return PathInt64(r, "id");
}

base::Result<int64_t> PathInt64(const httpserver::Request& r, std::string_view name) {
  auto v = ParseID(r.PathValue(name));
  // The parser's own error is dropped: text that is no number and a number too large for int64_t
  // get the same message.
  if (!v) return handler::APIError(400, "bad_request", std::string(name) + " must be an integer");
  return *v;
}

base::Result<int64_t> AccountIDFromPath(const httpserver::Request& r) {
  const auto id = ParseID(r.PathValue("id"));
  // Zero and negative ids end here, although PathID lets them through.
  if (!id || *id <= 0) return handler::APIError(400, "bad_id", "invalid id");
  return *id;
}

std::optional<int64_t> QueryInt(const httpserver::Request& r, std::string_view name) {
  const auto v = ParseID(r.Query(name));
  // A malformed value is passed over in silence; a route that must answer 400 for it has to parse
  // for itself, as OwnScopeFromQuery does.
  if (!v) return std::nullopt;
  return *v;
}

bool OwnAccountOrAdmin(const httpserver::Request& r, int64_t account_id) {
  const auto acc = auth::AccountFromContext(r);
  // Whether account_id exists is not looked up: an administrator gets true for an id that names
  // nothing.
  return acc && (acc->Role == types::kRoleAdmin || acc->ID == account_id);
}

bool OwnSubtreeOrAdmin(store::HierarchyRepo& tree, const httpserver::Request& r, int64_t account_id) {
  // Settles the cases that need no query; the tree is asked only when a reseller names an account
  // other than its own.
  if (OwnAccountOrAdmin(r, account_id)) return true;
  const auto acc = auth::AccountFromContext(r);
  // Also false without an account, which is what allows acc to be dereferenced below.
  if (!HasRole(acc, types::kRoleReseller)) return false;
  auto below = tree.IsDescendant(r.Context(), acc->ID, account_id);
  // A failed lookup counts as "not below", so a store error refuses the caller.
  return below && *below;
}

bool HasHosting(const types::Account& acc) {
  return acc.Role == types::kRoleUser;
}

base::Error NoHosting(const types::Account& acc, std::string_view what) {
  return handler::APIError(409, "no_hosting",
                           acc.Username + " is a panel login without hosting of its own, so it has no " +
                               std::string(what) + "; open one of its hosting accounts instead");
}

base::Result<types::Account> OpenAccount(store::AccountRepo& accounts, const httpserver::Request& r,
                                         std::string_view what, std::string_view not_active,
                                         WhileSuspended suspended) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // Checked before the load and answered with the same 404 as a missing account, so a caller
  // cannot learn from the answer which ids exist.
  if (!OwnAccountOrAdmin(r, *id)) return handler::APIError(404, "not_found", "account not found");
  auto acc = accounts.GetAccount(r.Context(), *id);
  if (!acc) {
    if (acc.error().Is(store::ErrNotFound)) return handler::APIError(404, "not_found", "account not found");
    // Other store errors must not pass for a missing account, so they become a 500.
    return handler::Relabel(acc.error(), 500, "internal");
  }
  if (!HasHosting(*acc)) return NoHosting(*acc, what);
  // Any state but active stops here, so failed and deleting accounts get the not_active text as
  // well as provisioning ones.
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(409, "account_not_active", std::string(not_active));
  }
  // Judges the operator and not the effective account: with kAdministrator, an administrator
  // acting as the suspended user gets in, while a reseller acting as it is refused.
  if (acc->Suspended && !(suspended == WhileSuspended::kAdministrator &&
                          HasRole(auth::OperatorFromContext(r), types::kRoleAdmin))) {
    return handler::APIError(403, "account_suspended", "account is suspended");
  }
  return acc;
}

std::optional<std::vector<int64_t>> AccountScopeIDs(store::HierarchyRepo& tree,
                                                    const httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  // Returning nullopt would mean every account, so a request without identity needs a list that
  // matches nothing.
  if (!acc) return std::vector<int64_t>{kNoAccount};
  if (acc->Role == types::kRoleAdmin) return std::nullopt;
  std::vector<int64_t> ids{acc->ID};
  if (acc->Role == types::kRoleReseller) {
    // When the lookup fails the scope stays at the reseller's own id: an error narrows the listing
    // and never widens it.
    if (auto below = tree.Descendants(r.Context(), acc->ID))
      ids.insert(ids.end(), below->begin(), below->end());
  }
  return ids;
}

std::optional<std::vector<int64_t>> OwnAccountScope(const httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return std::vector<int64_t>{kNoAccount};
  if (acc->Role == types::kRoleAdmin) return std::nullopt;
  return std::vector<int64_t>{acc->ID};
}

base::Result<std::optional<std::vector<int64_t>>> OwnScopeFromQuery(const httpserver::Request& r,
                                                                    std::string_view not_integer) {
  const std::string wanted = r.Query("account_id");
  // An empty account_id counts as not given and falls back to the caller's whole own scope.
  if (wanted.empty()) return OwnAccountScope(r);
  const auto id = ParseID(wanted);
  if (!id) return handler::APIError(400, "bad_request", std::string(not_integer));
  if (!OwnAccountOrAdmin(r, *id)) return Forbidden();
  // For an administrator this turns "no restriction" into a list of one; for anyone else it is the
  // caller's own id again.
  return std::optional<std::vector<int64_t>>(std::vector<int64_t>{*id});
}

bool HasRole(const std::optional<types::Account>& acc, const types::Role& role) {
  return acc && acc->Role == role;
}

base::Error Forbidden() {
  return handler::APIError(403, "forbidden", "you do not have access to this resource");
}

base::Result<void> DenyAdminTenantCreate(const httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  // Refuses one role and nothing else: a request without an account passes, and so does an
  // administrator acting as a user.
  if (!acc || acc->Role != types::kRoleAdmin) return {};
  return handler::APIError(
      403, "admin_cannot_create_tenant_resource",
      "admins cannot create tenant resources directly; impersonate a user account to do this");
}

base::Result<void> CheckNewLogin(std::string_view username, std::string_view password, int64_t package_id) {
  // The error tests true when the name is refused; its message goes to the client under the
  // panel's own code.
  if (const base::Error err = types::ValidateUsername(username)) {
    return handler::APIError(400, "bad_username", err.Message());
  }
  if (password.empty()) return handler::APIError(400, "bad_request", "password is required");
  // 0 stands for a package that was not given. Whether the id names a package is not looked up
  // here.
  if (package_id == 0) return handler::APIError(400, "bad_request", "package_id is required");
  return {};
}

std::string AccountTarget(int64_t id) {
  return "account:" + std::to_string(id);
}

void Audit(store::SettingsRepo& trail, const httpserver::Request& r, std::string_view action,
           std::string_view target, std::string_view result, std::string_view detail) {
  store::AuditEntry entry{.ActorIP = middleware::ClientIP(r),
                          .Action = std::string(action),
                          .Target = std::string(target),
                          .Result = std::string(result),
                          .Detail = std::string(detail)};
  const auto op = auth::OperatorFromContext(r);
  // Without an operator the actor stays unset and the entry is still written.
  if (op) entry.ActorAccountID = op->ID;
  const auto effective = auth::AccountFromContext(r);
  // The two ids differ during an impersonation. For effective account 7, the detail "name" becomes
  // "name | as account:7" and an empty one becomes "as account:7".
  if (op && effective && op->ID != effective->ID) {
    const std::string as = "as account:" + std::to_string(effective->ID);
    entry.Detail = entry.Detail.empty() ? as : entry.Detail + " | " + as;
  }
  // The answer does not depend on the audit trail: a refused or failed entry is dropped.
  (void)trail.LogAudit(r.Context(), entry);
}

}  // namespace vestrion::api
