// An account's php.ini overrides. They live on the host only, in the account's pool files:
// every read asks the agent, every set replaces the whole block there.
#include <algorithm>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/phpsettings/records.h"
#include "panel/internal/api/phpsettings/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_phpini.h"
#include "pkg/types/validate.h"

namespace vestrion::api::phpsettings {
namespace {

// Holds references, so the repositories and the agent must outlive the routes built from it.
struct PHPIniRoutes {
  store::AccountRepo& Accounts;
  store::SettingsRepo& Audit;
  agentclient::PHPIniInterface& Agent;
};

// IniAccount reads the path's account: only its own account or an administrator reaches it,
// and one out of reach reads as missing. A missing account is a store failure here.
base::Result<types::Account> IniAccount(const PHPIniRoutes& d, const httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // Narrower than the extension routes, which admit a whole subtree: a reseller is turned away
  // from its customer's account unless its session is acting as that customer.
  if (!OwnAccountOrAdmin(r, *id)) return handler::APIError(404, "not_found", "account not found");
  auto acc = d.Accounts.GetAccount(r.Context(), *id);
  if (!acc) return handler::Relabel(acc.error(), 500, "internal");
  return acc;
}

// The same list for every session: it comes from the built-in table, without the store or the
// agent.
base::Result<handler::Answer> Directives(const PHPIniRoutes& /*d*/, httpserver::Request& /*r*/) {
  std::vector<PHPDirectiveInfo> rows;
  for (const auto& [name, spec] : types::PHPDirectives()) {
    rows.push_back({.Name = name,
                    .Kind = spec.Kind,
                    .Default = spec.Default,
                    .MinInt = spec.MinInt,
                    .MaxInt = spec.MaxInt});
  }
  // Fixes the order of the answer whatever order the table is walked in.
  std::ranges::sort(rows, {}, &PHPDirectiveInfo::Name);
  return handler::JSON(200, rows);
}

base::Result<handler::Answer> GetPHPIni(const PHPIniRoutes& d, httpserver::Request& r) {
  auto acc = IniAccount(d, r);
  if (!acc) return acc.error();
  auto res = d.Agent.GetPHPIniOverrides(r.Context(), rpc::GetPHPIniOverridesReq{.UID = acc->UID});
  if (!res) return handler::Relabel(res.error(), 502, "agent_error");
  return handler::JSON(200, *res);
}

// Checks the whole body before the single agent call, so one bad entry refuses the set and the
// host keeps its old block. An empty list passes both loops and is sent too.
base::Result<handler::Answer> SetPHPIni(const PHPIniRoutes& d, httpserver::Request& r) {
  auto acc = IniAccount(d, r);
  if (!acc) return acc.error();
  auto body = DecodeJSON<SetPHPIniBody>(r);
  if (!body) return body.error();
  // All names are checked before any value. With memory_limit=lots followed by Memory_limit=1M,
  // the answer is bad_directive for the second entry, not bad_value for the first.
  for (const auto& e : body->Entries) {
    if (!types::IsSafePHPDirective(e.Name)) {
      return handler::APIError(400, "bad_directive", "directive not allowed: " + e.Name);
    }
  }
  for (const auto& e : body->Entries) {
    if (auto ok = CheckPHPIniValue(e.Name, e.Value); !ok) return ok.error();
  }
  // Values go out as received: " 256M " passes the check and keeps its spaces.
  auto res = d.Agent.SetPHPIniOverrides(
      r.Context(), rpc::SetPHPIniOverridesReq{.UID = acc->UID, .Entries = body->Entries});
  if (!res) return handler::Relabel(res.error(), 502, "agent_error");
  // Reached only once the agent has succeeded, so a failed set leaves no audit entry. Both numbers
  // are the agent's, not a count of the request's entries.
  Audit(d.Audit, r, "php_ini.set", AccountTarget(acc->ID), "ok",
        base::Format("count=%d skipped=%d", res->Count, res->Skipped));
  return handler::JSON(200, *res);
}

}  // namespace

void RegisterPHPIni(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without an agent none of the routes exist, not even the directive list, which does not need
  // one.
  if (deps.Agent == nullptr) return;
  const PHPIniRoutes d{.Accounts = deps.Repos.Accounts, .Audit = deps.Repos.Settings, .Agent = *deps.Agent};
  using Fn = handler::Func<PHPIniRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/php/directives", session(Directives));
  mux.Handle("GET /api/accounts/{id}/php-ini", session(GetPHPIni));
  mux.Handle("PUT /api/accounts/{id}/php-ini", session(SetPHPIni));
}

}  // namespace vestrion::api::phpsettings
