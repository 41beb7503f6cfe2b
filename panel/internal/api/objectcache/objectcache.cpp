// An account's private Redis object cache: read and switch it. The agent runs the cache
// and reports its socket; the account row records the switch and that socket.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/objectcache/records.h"
#include "panel/internal/api/objectcache/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/security.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::objectcache {
namespace {

// References to the stores and the agent, bound once in Register and passed to both handlers. The
// audit trail is written through the settings repo, hence the type of Audit.
struct ObjectCacheRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::SecurityRepo& Security;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
  agentclient::Interface& Agent;
};

// CacheAllowed reads whether the account's package includes the cache; false when either
// cannot be read.
bool CacheAllowed(const ObjectCacheRoutes& d, const base::Context& ctx, int64_t account_id) {
  auto acc = d.Accounts.GetAccount(ctx, account_id);
  if (!acc) return false;
  auto pkg = d.Packages.GetPackage(ctx, acc->PackageID);
  return pkg && pkg->Limits.ObjectCacheAllowed;
}

// Answers from the stored record alone; the agent is not asked. Allowed and Enabled are read
// separately, so an account whose package no longer includes the cache can still read as enabled.
base::Result<handler::Answer> ObjectCacheGet(const ObjectCacheRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto state = d.Security.GetAccountObjectCache(r.Context(), *id);
  if (!state) return handler::NotFoundAs(state.error(), "account not found");
  // A package that cannot be read shows here as allowed false in a 200 answer, not as an error.
  return handler::JSON(200, ObjectCacheView{.Allowed = CacheAllowed(d, r.Context(), *id),
                                            .Enabled = state->Enabled,
                                            .Socket = state->Socket});
}

// The checks run from id to scope, body, account and plan, and only then is the agent called. Each
// failure returns at once, so a refused request reaches neither the host nor the record.
base::Result<handler::Answer> ObjectCacheSet(const ObjectCacheRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto body = DecodeJSON<ObjectCacheBody>(r);
  if (!body) return body.error();
  // The account row supplies the package for the plan check and the UID and username the agent
  // needs.
  auto acc = d.Accounts.GetAccount(r.Context(), *id);
  if (!acc) return handler::APIError(404, "no_account", "account not found");
  // Switching off is never refused by the plan.
  if (body->Enabled) {
    // Read here instead of through CacheAllowed, which would turn an unreadable package into a
    // plan refusal: this way it answers 500, and 403 is kept for a plan that really excludes the
    // cache.
    auto pkg = d.Packages.GetPackage(r.Context(), acc->PackageID);
    if (!pkg) return handler::Relabel(pkg.error(), 500, "internal");
    if (!pkg->Limits.ObjectCacheAllowed) {
      return handler::APIError(403, "limit_exceeded", "object cache is not available on this plan");
    }
  }
  // The host first: a failed agent call leaves the record as it was.
  auto res = d.Agent.SetObjectCache(
      r.Context(),
      rpc::SetObjectCacheReq{.UID = acc->UID, .Username = acc->Username, .Enabled = body->Enabled});
  if (!res) return handler::Relabel(res.error(), 502, "agent_failed");
  // The socket stored is the one the agent has just reported, so this write has to follow the
  // call.
  if (auto st = d.Security.SetAccountObjectCache(r.Context(), *id, body->Enabled, res->SocketPath); !st) {
    return st.error();
  }
  // Reached only after both the host and the record have changed; refused or failed switches leave
  // no entry here.
  Audit(d.Audit, r, "account.object_cache", AccountTarget(*id), "ok", body->Enabled ? "true" : "false");
  return handler::JSON(200, ObjectCacheSetResp{.Enabled = body->Enabled, .Socket = res->SocketPath});
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without an agent neither route exists, not even the GET, which reads only the stores.
  if (deps.Agent == nullptr) return;
  store::Repos& repos = deps.Repos;
  const ObjectCacheRoutes d{.Accounts = repos.Accounts,
                            .Packages = repos.Packages,
                            .Security = repos.Security,
                            .Hierarchy = repos.Hierarchy,
                            .Audit = repos.Settings,
                            .Agent = *deps.Agent};
  // The guard asks only for a session. Whose account it may touch is decided inside each handler
  // by OwnSubtreeOrAdmin, so a handler added here needs that check too.
  mux.Handle("GET /api/accounts/{id}/object-cache", guards.RequireSession(handler::Serve(d, ObjectCacheGet)));
  mux.Handle("PUT /api/accounts/{id}/object-cache", guards.RequireSession(handler::Serve(d, ObjectCacheSet)));
}

}  // namespace vestrion::api::objectcache
