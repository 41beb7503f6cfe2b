// The browser routes with which resellers and administrators list, create and revoke
// their own API keys. Keys act for the effective account: under an impersonation, the
// target's keys.
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

// Serves listing, creation and revocation of API keys for the account that
// auth::AccountFromContext yields. The handlers answer 401 without an account, pass its ID to the
// session store with each operation, and turn store errors into JSON errors. Listing and creation
// share one view conversion, which writes unset times as empty strings; creation then adds the key
// text. Successful changes are audited before the answer is written.
std::string SecondsOrEmpty(base::Time t) {
  return t.IsZero() ? std::string() : base::FormatRFC3339(t);
}

// Leaves Key unset, so a listing cannot carry the key text. An empty LastUsedAt or RevokedAt
// stands for a zero time in the store.
apiKeyView toAPIKeyView(const store::APIKey& k) {
  return apiKeyView{.ID = k.ID,
                    .Name = k.Name,
                    .KeyPrefix = k.KeyPrefix,
                    .CreatedAt = base::FormatRFC3339(k.CreatedAt),
                    .LastUsedAt = SecondsOrEmpty(k.LastUsedAt),
                    .RevokedAt = SecondsOrEmpty(k.RevokedAt)};
}

void listAPIKeys(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  auto keys = d.Sessions->ListAPIKeys(r.Context(), acc->ID);
  if (!keys) {
    WriteJSONError(w, 500, "internal", keys.error().Message());
    return;
  }
  std::vector<apiKeyView> views;
  views.reserve(keys->size());
  for (const store::APIKey& k : *keys) views.push_back(toAPIKeyView(k));
  WriteJSON(w, 200, views);
}

void createAPIKey(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  createAPIKeyBody body;
  if (!decodeJSON(w, r, body)) return;
  // Trimming comes before the check, so a name of three spaces is refused with 400, while "  ci  "
  // is stored and audited as "ci".
  const std::string name(trimSpace(body.Name));
  if (name.empty()) {
    WriteJSONError(w, 400, "bad_request", "name is required");
    return;
  }
  auto issued = d.Sessions->CreateAPIKey(r.Context(), acc->ID, name);
  if (!issued) {
    WriteJSONError(w, 500, "internal", issued.error().Message());
    return;
  }
  audit(d, r, "api_key.create", "api_key:" + std::to_string(issued->Key.ID), "ok", name);
  apiKeyView view = toAPIKeyView(issued->Key);
  // Text comes with the newly issued key, and this is the one answer here that includes it.
  view.Key = issued->Text;
  WriteJSON(w, 201, view);
}

void revokeAPIKey(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  const auto id = pathID(w, r);
  if (!id) return;
  // The handler makes no ownership check of its own, so acc->ID has to accompany the key ID taken
  // from the path.
  if (auto res = d.Sessions->RevokeAPIKey(r.Context(), *id, acc->ID); !res) {
    if (res.error().Is(store::ErrNotFound)) {
      WriteJSONError(w, 404, "not_found", "api key not found");
    } else {
      WriteJSONError(w, 500, "internal", res.error().Message());
    }
    return;
  }
  audit(d, r, "api_key.revoke", "api_key:" + std::to_string(*id), "ok", "");
  w.WriteHeader(204);
}

}  // namespace

// Auth is dereferenced during registration, so it must be set in d beforehand.
void registerAPIKeyRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  // The session check wraps the role check and so runs first; the role is examined only for a
  // request that has passed it.
  const auto guarded = [&](DepsHandler fn) {
    return svc.RequireSession(svc.RequireRole(types::kRoleReseller, withDeps(d, fn)));
  };
  mux.Handle("GET /api/api-keys", guarded(listAPIKeys));
  mux.Handle("POST /api/api-keys", guarded(createAPIKey));
  mux.Handle("DELETE /api/api-keys/{id}", guarded(revokeAPIKey));
}

}  // namespace vestrion::httpapi
