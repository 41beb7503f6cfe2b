// What every handler group uses to read ids from the path, decide which accounts the
// caller reaches, refuse, and record its changes in the audit log. All of them judge the
// effective account the guards put into the request (the impersonated account during an
// impersonation); audit entries name the operator. Refusals are API errors
// (handler::APIError) that the handler returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/httpapi/httpapi.h"

namespace vestrion::httpapi {

// kNoAccount matches no account: the scope of a request without identity.
inline constexpr int64_t kNoAccount = -1;

// parseInt64 reads a base-10 integer with an optional sign; absent when it does not parse.
std::optional<int64_t> ParseInt64(std::string_view s);
// trimSpace removes the white space around s.
std::string_view TrimSpace(std::string_view s);

// pathID reads the wildcard "id" as a base-10 integer (sign allowed; 0 and negatives pass);
// otherwise 400 "bad_request" "id must be an integer".
base::Result<int64_t> PathID(const httpserver::Request& r);
// pathInt64 is pathID for the wildcard name; the message is "<name> must be an integer".
base::Result<int64_t> PathInt64(const httpserver::Request& r, std::string_view name);
// accountIDFromPath reads "id" as an integer above 0; otherwise 400 "bad_id" "invalid id".
base::Result<int64_t> AccountIDFromPath(const httpserver::Request& r);

// The account checks. They differ only for resellers: canAccess lets a reseller reach its
// whole subtree, canAccessAccount and authorizeAccountAccess only its own account.
// Handlers use the one their route is defined with; the three are deliberately separate.
bool CanAccessAccount(const httpserver::Request& r, int64_t account_id);
bool AuthorizeAccountAccess(const httpserver::Request& r, int64_t account_id);
bool CanAccess(store::HierarchyRepo& tree, const httpserver::Request& r, int64_t account_id);

// openAccount loads the account the path's "id" names for work inside it: 404 "not_found"
// when the caller may not open it (canAccessAccount) or it does not exist, 409
// "account_not_active" with not_active before provisioning finished, 403 "account_suspended"
// while suspended, when the account's services are down.
base::Result<types::Account> OpenAccount(store::AccountRepo& accounts, const httpserver::Request& r,
                                         std::string_view not_active);

// accountScope is the account filter of a listing: none for an administrator, the own id
// for everyone else, kNoAccount without identity.
std::optional<int64_t> AccountScope(const httpserver::Request& r);
// accountScopeIDs is the accounts a listing covers: none (every account) for an
// administrator, a reseller's own id followed by its descendants, another role's own id,
// [kNoAccount] without identity.
std::optional<std::vector<int64_t>> AccountScopeIDs(store::HierarchyRepo& tree, const httpserver::Request& r);

// hasRole reports whether there is an account and it has the role.
bool HasRole(const std::optional<types::Account>& acc, const types::Role& role);

// forbidden is 403 "forbidden" "you do not have access to this resource".
base::Error Forbidden();
// denyAdminTenantCreate refuses (403 "admin_cannot_create_tenant_resource") when the
// effective account is an administrator.
base::Result<void> DenyAdminTenantCreate(const httpserver::Request& r);

// checkNewLogin refuses a new login's bad username (400 "bad_username"), missing password
// or missing package (400 "bad_request").
base::Result<void> CheckNewLogin(std::string_view username, std::string_view password, int64_t package_id);

// accountTarget names an account as the target of an audit entry: "account:<id>".
std::string AccountTarget(int64_t id);

// audit records one entry in trail with the operator as actor and the request's client
// address (middleware::ClientIP); it never fails the request. result is "ok" or "error".
void Audit(store::SettingsRepo& trail, const httpserver::Request& r, std::string_view action,
           std::string_view target, std::string_view result, std::string_view detail);

}  // namespace vestrion::httpapi
