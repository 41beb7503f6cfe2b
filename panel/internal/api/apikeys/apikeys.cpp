// The browser routes with which resellers and administrators list, create and revoke
// their own API keys. Keys act for the effective account: under an impersonation, the
// target's keys.
#include "panel/internal/api/apikeys/records.h"
#include "panel/internal/api/apikeys/routes.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::api::apikeys {
namespace {

// Holds references, so both repositories must outlive the routes built on it.
struct APIKeyRoutes {
  store::SessionRepo& Sessions;
  store::SettingsRepo& Audit;
};

// A zero time becomes an empty string, which the kOmitEmpty fields of APIKeyView then drop from
// the JSON. A key that was never used thus has no last_used_at at all.
std::string SecondsOrEmpty(base::Time t) {
  return t.IsZero() ? std::string() : base::FormatRFC3339(t);
}

// Leaves Key empty on purpose, which keeps the full text out of listings; CreateAPIKey fills it in
// afterwards.
APIKeyView ToAPIKeyView(const store::APIKey& k) {
  return APIKeyView{.ID = k.ID,
                    .Name = k.Name,
                    .KeyPrefix = k.KeyPrefix,
                    .CreatedAt = base::FormatRFC3339(k.CreatedAt),
                    .LastUsedAt = SecondsOrEmpty(k.LastUsedAt),
                    .RevokedAt = SecondsOrEmpty(k.RevokedAt)};
}

base::Error LoginRequired() {
  return handler::APIError(401, "unauthenticated", "login required");
}

base::Result<handler::Answer> ListAPIKeys(const APIKeyRoutes& d, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return LoginRequired();
  auto keys = d.Sessions.ListAPIKeys(r.Context(), acc->ID);
  if (!keys) return keys.error();
  std::vector<APIKeyView> views;
  views.reserve(keys->size());
  for (const store::APIKey& k : *keys) views.push_back(ToAPIKeyView(k));
  return handler::JSON(200, views);
}

base::Result<handler::Answer> CreateAPIKey(const APIKeyRoutes& d, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return LoginRequired();
  auto body = DecodeJSON<CreateAPIKeyBody>(r);
  if (!body) return body.error();
  // Trimming comes before the check and the storing: "   " is refused as empty, and "  deploy bot
  // " is stored and audited as "deploy bot".
  const std::string name(base::Trim(body->Name));
  if (name.empty()) return handler::APIError(400, "bad_request", "name is required");
  auto issued = d.Sessions.CreateAPIKey(r.Context(), acc->ID, name);
  if (!issued) return issued.error();
  // Reached only once the key is stored, so a failed creation leaves no "ok" entry. The target
  // names the key by ID, never by its text.
  Audit(d.Audit, r, "api_key.create", "api_key:" + std::to_string(issued->Key.ID), "ok", name);
  APIKeyView view = ToAPIKeyView(issued->Key);
  view.Key = issued->Text;
  return handler::JSON(201, view);
}

base::Result<handler::Answer> RevokeAPIKey(const APIKeyRoutes& d, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return LoginRequired();
  const auto id = PathID(r);
  if (!id) return id.error();
  // The owner's ID goes along with the key's, so another account's key gets the same 404 as one
  // that does not exist, and the caller cannot tell them apart.
  if (auto res = d.Sessions.RevokeAPIKey(r.Context(), *id, acc->ID); !res) {
    return handler::NotFoundAs(res.error(), "api key not found");
  }
  Audit(d.Audit, r, "api_key.revoke", "api_key:" + std::to_string(*id), "ok", "");
  return handler::NoContent();
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const APIKeyRoutes d{.Sessions = deps.Repos.Sessions, .Audit = deps.Repos.Settings};
  // The session guard is outermost because the role check needs the account it establishes: no
  // session gives 401, a session with too low a role 403.
  const auto guarded = [&](handler::Func<APIKeyRoutes> fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleReseller, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/api-keys", guarded(ListAPIKeys));
  mux.Handle("POST /api/api-keys", guarded(CreateAPIKey));
  mux.Handle("DELETE /api/api-keys/{id}", guarded(RevokeAPIKey));
  RegisterV1Routes(mux, guards, deps);
}

}  // namespace vestrion::api::apikeys
