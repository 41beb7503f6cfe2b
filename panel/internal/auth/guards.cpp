// The identity guards and the request's identity.
#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/internal.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/strings.h"

namespace vestrion::auth {
namespace {

// The request's identity is kept under types private to this file, so nothing else can
// set or overwrite it.
struct EffectiveAccountKey {
  types::Account Account;
};
struct OperatorKey {
  types::Account Account;
};
struct SessionTokenKey {
  std::string ID;
};

// The three setters move their argument into the request, so a caller that still needs the account
// or id has to read or copy it before the call. ServeSession and ServeAPIKey are the callers.
void WithAccount(httpserver::Request& r, types::Account acc) {
  r.SetValue(EffectiveAccountKey{std::move(acc)});
}
void WithOperator(httpserver::Request& r, types::Account acc) {
  r.SetValue(OperatorKey{std::move(acc)});
}
void WithSessionToken(httpserver::Request& r, std::string session_id) {
  r.SetValue(SessionTokenKey{std::move(session_id)});
}

// Ranks order the ladder user 1, reseller 2, admin 3. A role string that is none of these gets 0,
// which RoleAtLeast treats as no role at all.
int RoleRank(const types::Role& role) {
  if (role == types::kRoleUser) return 1;
  if (role == types::kRoleReseller) return 2;
  if (role == types::kRoleAdmin) return 3;
  return 0;
}

}  // namespace

// Hands out a copy, or nullopt when no identity guard has run for this request. RequireRole relies
// on that nullopt to answer 401.
std::optional<types::Account> AccountFromContext(const httpserver::Request& r) {
  if (const auto* v = r.Value<EffectiveAccountKey>()) return v->Account;
  return std::nullopt;
}

// Falls back to the effective account when no operator was stored. Both guards store the two
// together, and they differ only during an impersonation.
std::optional<types::Account> OperatorFromContext(const httpserver::Request& r) {
  if (const auto* v = r.Value<OperatorKey>()) return v->Account;
  return AccountFromContext(r);
}

// Returns the session's id, the digest of the cookie's token. It is empty behind the API key
// guard, which stores no session.
std::string SessionTokenFromContext(const httpserver::Request& r) {
  if (const auto* v = r.Value<SessionTokenKey>()) return v->ID;
  return {};
}

// The rank > 0 test matters when both roles are unknown: 0 >= 0 alone would admit them. With it,
// reseller for user passes as 2 >= 1, and reseller for admin fails as 2 < 3.
bool RoleAtLeast(const types::Role& have, const types::Role& want) {
  const int rank = RoleRank(have);
  return rank > 0 && rank >= RoleRank(want);
}

std::string ExtractBearer(const httpserver::Request& r) {
  const std::string header = r.Header().Get("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is matched without regard to case and includes its space, 7 characters in all.
  // "Bearer " alone is not longer than that and yields no key, and "Bearervsk_abc" fails because
  // its seventh character is not a space.
  if (header.size() <= kScheme.size() || !httpserver::EqualFold(header.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  // Trimming accepts extra blanks around the key. A value of blanks only becomes empty, which
  // KeyOwner answers like a missing header.
  return std::string(base::Trim(std::string_view(header).substr(kScheme.size())));
}

// --- Guards ----------------------------------------------------------------------------------

httpserver::Handler Service::RequireSession(httpserver::Handler next) {
  // The handler captures this, so the service has to outlive every mux or chain that holds it.
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    ServeSession(w, r, next);
  };
}

types::Account Service::EffectiveAccount(const base::Context& ctx, const std::string& session_id,
                                         types::Account op) {
  // Two things are checked: that the lookup worked and that it found an impersonation. Without
  // both, or when the target cannot be loaded, the operator acts as themselves.
  if (auto imp = stores_.Hierarchy.ActiveImpersonation(ctx, session_id); imp && imp->has_value()) {
    if (auto target = stores_.Accounts.GetAccount(ctx, (*imp)->TargetID)) return std::move(*target);
  }
  return op;
}

void Service::ServeSession(httpserver::ResponseWriter& w, httpserver::Request& r,
                           const httpserver::Handler& next) {
  // The cookie's token is turned into the session's id once, here; everything below
  // sees only the id.
  std::string session_id = SessionIDFromToken(ReadToken(r));
  auto op = Me(r.Context(), session_id);
  if (!op) {
    const handler::Problem refused = handler::ProblemOf(SessionRefused(op.error()));
    // A suspended account's session keeps its cookie, so that its owner's other tabs are
    // told the same reason; the session itself never works again (see Me).
    if (refused.Code == "unauthenticated") ClearSessionCookie(cfg_, w);
    WriteJSONError(w, refused.Status, refused.Code, refused.Message);
    return;
  }
  // The operator is passed as a copy because it is moved into the request two lines on. The
  // session id is likewise read here before WithSessionToken moves it away.
  types::Account effective = EffectiveAccount(r.Context(), session_id, *op);
  WithSessionToken(r, std::move(session_id));
  WithOperator(r, std::move(*op));
  WithAccount(r, std::move(effective));
  next(w, r);
}

// Has to be wrapped inside RequireSession or RequireAPIKey, which store the identity it reads. It
// judges the effective account, so an admin impersonating a reseller has only the reseller's
// rights.
httpserver::Handler Service::RequireRole(types::Role role, httpserver::Handler next) {
  return [role = std::move(role), next = std::move(next)](httpserver::ResponseWriter& w,
                                                          httpserver::Request& r) {
    const auto acc = AccountFromContext(r);
    if (!acc) {
      WriteJSONError(w, 401, "unauthenticated", "login required");
      return;
    }
    if (!RoleAtLeast(acc->Role, role)) {
      WriteJSONError(w, 403, "forbidden", "insufficient role");
      return;
    }
    next(w, r);
  };
}

httpserver::Handler Service::RequireAPIKey(httpserver::Handler next) {
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    ServeAPIKey(w, r, next);
  };
}

void Service::ServeAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r,
                          const httpserver::Handler& next) {
  auto owner = KeyOwner(r);
  if (!owner) {
    // Refused keys spend a budget of their own, per client address: a flood of bad keys
    // is stopped without touching the allowance of the keys that work.
    const int status = handler::ProblemOf(owner.error()).Status;
    // Only 401 and 403 count as refused keys. A store failure has another status and must not use
    // up the client's budget.
    const bool refused = status == 401 || status == 403;
    // Without a limiter set, refusals are unlimited. Allow both asks and spends, so it comes last
    // in the condition and runs for refusals only.
    if (refused && key_refusals_ && !key_refusals_->Allow(middleware::ClientIP(r))) {
      WriteJSONError(w, 429, "rate_limited", "too many requests, slow down");
      return;
    }
    handler::Respond(w, owner.error());
    return;
  }
  // A key has no impersonation, so its owner is both operator and effective account. The first
  // call copies, since the second moves the value out.
  WithOperator(r, *owner);
  WithAccount(r, std::move(*owner));
  next(w, r);
}

base::Result<types::Account> Service::KeyOwner(const httpserver::Request& r) {
  const std::string presented = ExtractBearer(r);
  if (presented.empty()) return handler::APIError(401, "unauthenticated", "bearer token required");
  auto key = stores_.Sessions.LookupAPIKey(r.Context(), presented);
  if (!key) {
    // An unknown key gets the same answer as one whose owner is being deleted; other store errors
    // are kept apart from it.
    return handler::When(key.error(), store::ErrNotFound,
                         handler::APIError(401, "unauthenticated", "invalid api key"));
  }
  auto owner = stores_.Accounts.GetAccount(r.Context(), key->AccountID);
  if (!owner || owner->State == types::kAccountStateDeleting) {
    return handler::APIError(401, "unauthenticated", "invalid api key");
  }
  // Plain users are refused by role even when they hold a key, and a suspended owner gets the same
  // 403.
  if (owner->Suspended || owner->Role == types::kRoleUser) {
    return handler::APIError(403, "forbidden", "api keys require an active reseller or admin account");
  }
  // Reached only by admitted keys, so refused ones leave no last-use stamp. The write itself
  // happens on the stamper's thread and does not hold up the request.
  StampKeyUse(key->ID);
  return std::move(*owner);
}

}  // namespace vestrion::auth
