// An account's private Redis object cache: read and switch it. The agent runs the cache
// and reports its socket; the account row records the switch and that socket.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::httpapi {
namespace {

// cacheAllowed reads whether the account's package includes the cache; false when either
// cannot be read.
bool cacheAllowed(const Deps& d, const base::Context& ctx, int64_t account_id) {
  auto acc = d.Accounts->GetAccount(ctx, account_id);
  if (!acc) return false;
  auto pkg = d.Packages->GetPackage(ctx, acc->PackageID);
  return pkg && pkg->Limits.ObjectCacheAllowed;
}

void objectCacheGet(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  auto state = d.Security->GetAccountObjectCache(r.Context(), *id);
  if (!state) {
    if (state.error().Is(store::ErrNotFound)) {
      WriteJSONError(w, 404, "not_found", "account not found");
    } else {
      WriteJSONError(w, 500, "internal", state.error().Message());
    }
    return;
  }
  WriteJSON(
      w, 200,
      objectCacheView{
          .Allowed = cacheAllowed(d, r.Context(), *id), .Enabled = state->Enabled, .Socket = state->Socket});
}

void objectCacheSet(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  if (!canAccess(d, r, *id)) {
    denyForbidden(w);
    return;
  }
  objectCacheBody body;
  if (!decodeJSON(w, r, body)) return;
  auto acc = d.Accounts->GetAccount(r.Context(), *id);
  if (!acc) {
    WriteJSONError(w, 404, "no_account", "account not found");
    return;
  }
  // Switching off is never refused by the plan.
  if (body.Enabled) {
    auto pkg = d.Packages->GetPackage(r.Context(), acc->PackageID);
    if (!pkg) {
      WriteJSONError(w, 500, "internal", pkg.error().Message());
      return;
    }
    if (!pkg->Limits.ObjectCacheAllowed) {
      WriteJSONError(w, 403, "limit_exceeded", "object cache is not available on this plan");
      return;
    }
  }
  // The host first: a failed agent call leaves the record as it was.
  auto res = d.Agent->SetObjectCache(
      r.Context(),
      rpc::SetObjectCacheReq{.UID = acc->UID, .Username = acc->Username, .Enabled = body.Enabled});
  if (!res) {
    WriteJSONError(w, 502, "agent_failed", res.error().Message());
    return;
  }
  if (auto st = d.Security->SetAccountObjectCache(r.Context(), *id, body.Enabled, res->SocketPath); !st) {
    WriteJSONError(w, 500, "internal", st.error().Message());
    return;
  }
  audit(d, r, "account.object_cache", accountTarget(*id), "ok", body.Enabled ? "true" : "false");
  WriteJSON(w, 200, objectCacheSetResp{.Enabled = body.Enabled, .Socket = res->SocketPath});
}

}  // namespace

void registerObjectCacheRoutes(httpserver::ServeMux& mux, const Deps& d) {
  if (d.Auth == nullptr || d.Security == nullptr || d.Agent == nullptr) return;
  auth::Service& svc = *d.Auth;
  mux.Handle("GET /api/accounts/{id}/object-cache", svc.RequireSession(withDeps(d, objectCacheGet)));
  mux.Handle("PUT /api/accounts/{id}/object-cache", svc.RequireSession(withDeps(d, objectCacheSet)));
}

}  // namespace vestrion::httpapi
