// What every handler group uses to read ids from the path, decide which accounts the
// caller reaches, refuse, and record its changes in the audit log. All of them judge the
// effective account the guards put into the request (the impersonated account during an
// impersonation); audit entries name the operator. Refusals are API errors
// (handler::APIError) that the handler returns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class AccountRepo;
class HierarchyRepo;
class SettingsRepo;
}  // namespace vestrion::store

namespace vestrion::api {

// kNoAccount matches no account: the scope of a request without identity.
inline constexpr int64_t kNoAccount = -1;

// PathID reads the wildcard "id" as a base-10 integer (sign allowed; 0 and negatives pass);
// otherwise 400 "bad_request" "id must be an integer".
base::Result<int64_t> PathID(const httpserver::Request& r);
// PathInt64 is PathID for the wildcard name; the message is "<name> must be an integer".
base::Result<int64_t> PathInt64(const httpserver::Request& r, std::string_view name);
// AccountIDFromPath reads "id" as an integer above 0; otherwise 400 "bad_id" "invalid id".
base::Result<int64_t> AccountIDFromPath(const httpserver::Request& r);
// QueryInt reads the query parameter name as a base-10 integer (sign allowed); absent when
// it is missing or does not parse.
std::optional<int64_t> QueryInt(const httpserver::Request& r, std::string_view name);

// The two rules of who acts on an account; each route applies the one its resource is given.
// OwnAccountOrAdmin: an administrator reaches every account, anyone else only its own. A
// reseller works inside a customer's account (its sites, mail, files, keys, backups) by acting
// as it, so that the impersonation is recorded and each audit entry names both.
bool OwnAccountOrAdmin(const httpserver::Request& r, int64_t account_id);
// OwnSubtreeOrAdmin: as OwnAccountOrAdmin, and a reseller also reaches every account below it
// (the accounts themselves, their usage, jobs, cron jobs, PHP extensions and object cache).
bool OwnSubtreeOrAdmin(store::HierarchyRepo& tree, const httpserver::Request& r, int64_t account_id);

// HasHosting reports whether the account is a hosting account with a Linux user and a home on
// the host. Resellers and administrators are panel logins: nothing of theirs is made on the
// host, so they have no files, terminal, backups or scans.
bool HasHosting(const types::Account& acc);
// NoHosting is 409 "no_hosting", saying in words that the account is a panel login without
// hosting of its own and so has no what (files, a terminal, ...).
base::Error NoHosting(const types::Account& acc, std::string_view what);

// WhileSuspended says who works inside a suspended account: nobody, or also an operator who
// is an administrator (signed in as itself or acting as the account), who cleans it.
enum class WhileSuspended { kNobody, kAdministrator };

// OpenAccount loads the account the path's "id" names for work inside it: 404 "not_found"
// when the caller may not open it (OwnAccountOrAdmin) or it does not exist, 409 "no_hosting"
// for a panel login without hosting (NoHosting with what), 409 "account_not_active" with
// not_active before provisioning finished, 403 "account_suspended" while suspended, when the
// account's services are down, unless suspended lets the operator in.
base::Result<types::Account> OpenAccount(store::AccountRepo& accounts, const httpserver::Request& r,
                                         std::string_view what, std::string_view not_active,
                                         WhileSuspended suspended = WhileSuspended::kNobody);

// OwnAccountScope is the accounts a listing of the caller's own items covers: none (every
// account) for an administrator, the effective account's own id for anyone else,
// [kNoAccount] without identity.
std::optional<std::vector<int64_t>> OwnAccountScope(const httpserver::Request& r);
// OwnScopeFromQuery is OwnAccountScope narrowed to the query parameter account_id when it is
// given: 400 "bad_request" with not_integer when it is no integer, 403 "forbidden" when
// OwnAccountOrAdmin refuses it.
base::Result<std::optional<std::vector<int64_t>>> OwnScopeFromQuery(const httpserver::Request& r,
                                                                    std::string_view not_integer);

// AccountScopeIDs is the accounts a listing of accounts (and of what OwnSubtreeOrAdmin
// reaches) covers: none (every account) for an administrator, a reseller's own id followed by
// its descendants, another role's own id, [kNoAccount] without identity.
std::optional<std::vector<int64_t>> AccountScopeIDs(store::HierarchyRepo& tree, const httpserver::Request& r);

// HasRole reports whether there is an account and it has the role.
bool HasRole(const std::optional<types::Account>& acc, const types::Role& role);

// Forbidden is 403 "forbidden" "you do not have access to this resource".
base::Error Forbidden();
// DenyAdminTenantCreate refuses (403 "admin_cannot_create_tenant_resource") when the
// effective account is an administrator.
base::Result<void> DenyAdminTenantCreate(const httpserver::Request& r);

// CheckNewLogin refuses a new login's bad username (400 "bad_username"), missing password
// or missing package (400 "bad_request").
base::Result<void> CheckNewLogin(std::string_view username, std::string_view password, int64_t package_id);

// AccountTarget names an account as the target of an audit entry: "account:<id>".
std::string AccountTarget(int64_t id);

// audit records one entry in trail with the operator as actor and the request's client
// address (middleware::ClientIP); it never fails the request. result is "ok", "error" or
// "partial" (the panel's record changed but the host or mail node did not take the change).
void Audit(store::SettingsRepo& trail, const httpserver::Request& r, std::string_view action,
           std::string_view target, std::string_view result, std::string_view detail);

// ListInScope is a listing over the accounts of scope (OwnScopeFromQuery or AccountScopeIDs):
// every row (all()) when there is no restriction, else the rows of every account of scope
// from one query (many(ids), in the store's order), given back account by account in the order
// of scope, each account's rows in the store's order.
template <class T, class Many, class All>
base::Result<std::vector<T>> ListInScope(const std::optional<std::vector<int64_t>>& scope, Many many,
                                         All all) {
  if (!scope) return all();
  base::Result<std::vector<T>> rows = many(std::span<const int64_t>(*scope));
  if (!rows) return rows.error();
  std::unordered_map<int64_t, size_t> place;
  place.reserve(scope->size());
  for (size_t i = 0; i < scope->size(); ++i) place.emplace((*scope)[i], i);
  const auto place_of = [&](const T& row) {
    const auto it = place.find(row.AccountID);
    return it == place.end() ? scope->size() : it->second;
  };
  std::ranges::stable_sort(*rows, {}, place_of);
  return rows;
}

}  // namespace vestrion::api
