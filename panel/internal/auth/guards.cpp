// The identity guards and the request's identity.
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpserver/json.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/strings.h"

namespace vestrion::auth {
namespace {

// The request's identity is kept under types private to this file, so nothing else can
// set or overwrite it.
struct effectiveAccountKey {
  types::Account account;
};
struct operatorKey {
  types::Account account;
};
struct sessionTokenKey {
  std::string id;
};

void withAccount(httpserver::Request& r, types::Account acc) {
  r.SetValue(effectiveAccountKey{std::move(acc)});
}
void withOperator(httpserver::Request& r, types::Account acc) {
  r.SetValue(operatorKey{std::move(acc)});
}
void withSessionToken(httpserver::Request& r, std::string session_id) {
  r.SetValue(sessionTokenKey{std::move(session_id)});
}

int roleRank(const types::Role& role) {
  if (role == types::kRoleUser) return 1;
  if (role == types::kRoleReseller) return 2;
  if (role == types::kRoleAdmin) return 3;
  return 0;
}

}  // namespace

std::optional<types::Account> AccountFromContext(const httpserver::Request& r) {
  if (const auto* v = r.Value<effectiveAccountKey>()) return v->account;
  return std::nullopt;
}

std::optional<types::Account> OperatorFromContext(const httpserver::Request& r) {
  if (const auto* v = r.Value<operatorKey>()) return v->account;
  return AccountFromContext(r);
}

std::string SessionTokenFromContext(const httpserver::Request& r) {
  if (const auto* v = r.Value<sessionTokenKey>()) return v->id;
  return {};
}

bool roleAtLeast(const types::Role& have, const types::Role& want) {
  const int rank = roleRank(have);
  return rank > 0 && rank >= roleRank(want);
}

std::string extractBearer(const httpserver::Request& r) {
  const std::string header = r.Header().Get("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() || !httpserver::EqualFold(header.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return std::string(base::Trim(std::string_view(header).substr(kScheme.size())));
}

// --- Guards ----------------------------------------------------------------------------------

httpserver::Handler Service::RequireSession(httpserver::Handler next) {
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    serveSession(w, r, next);
  };
}

types::Account Service::effectiveAccount(const base::Context& ctx, const std::string& session_id,
                                         types::Account op) {
  if (auto imp = stores_.Hierarchy.ActiveImpersonation(ctx, session_id); imp && imp->has_value()) {
    if (auto target = stores_.Accounts.GetAccount(ctx, (*imp)->TargetID)) return std::move(*target);
  }
  return op;
}

void Service::serveSession(httpserver::ResponseWriter& w, httpserver::Request& r,
                           const httpserver::Handler& next) {
  // The cookie's token is turned into the session's id once, here; everything below
  // sees only the id.
  std::string session_id = SessionIDFromToken(readToken(r));
  auto op = Me(r.Context(), session_id);
  if (!op) {
    clearSessionCookie(cfg_, w);
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  types::Account effective = effectiveAccount(r.Context(), session_id, *op);
  withSessionToken(r, std::move(session_id));
  withOperator(r, std::move(*op));
  withAccount(r, std::move(effective));
  next(w, r);
}

httpserver::Handler Service::RequireRole(types::Role role, httpserver::Handler next) {
  return [role = std::move(role), next = std::move(next)](httpserver::ResponseWriter& w,
                                                          httpserver::Request& r) {
    const auto acc = AccountFromContext(r);
    if (!acc) {
      WriteJSONError(w, 401, "unauthenticated", "login required");
      return;
    }
    if (!roleAtLeast(acc->Role, role)) {
      WriteJSONError(w, 403, "forbidden", "insufficient role");
      return;
    }
    next(w, r);
  };
}

httpserver::Handler Service::RequireAPIKey(httpserver::Handler next) {
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    serveAPIKey(w, r, next);
  };
}

void Service::serveAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r,
                          const httpserver::Handler& next) {
  const std::string presented = extractBearer(r);
  if (presented.empty()) {
    WriteJSONError(w, 401, "unauthenticated", "bearer token required");
    return;
  }
  auto key = stores_.Sessions.LookupAPIKey(r.Context(), presented);
  if (!key) {
    handler::Respond(w, handler::When(key.error(), store::ErrNotFound,
                                      handler::APIError(401, "unauthenticated", "invalid api key")));
    return;
  }
  auto owner = stores_.Accounts.GetAccount(r.Context(), key->AccountID);
  if (!owner || owner->State == types::kAccountStateDeleting) {
    WriteJSONError(w, 401, "unauthenticated", "invalid api key");
    return;
  }
  if (owner->Suspended || owner->Role == types::kRoleUser) {
    WriteJSONError(w, 403, "forbidden", "api keys require an active reseller or admin account");
    return;
  }
  stampKeyUse(key->ID);
  withOperator(r, *owner);
  withAccount(r, std::move(*owner));
  next(w, r);
}

}  // namespace vestrion::auth
