// The login, logout and me routes, the session cookie and the service's JSON answers.
#include <chrono>

#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/internal.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/json_codec.h"

namespace vestrion::auth {
namespace {

// SessionCookie is the cookie of a session: a value and Max-Age, the rest fixed.
std::string SessionCookie(const Config& cfg, std::string_view value, int64_t max_age) {
  // With the value "abc" and a Max-Age of 60 this gives "vestrion_session=abc; Path=/; Max-Age=60;
  // HttpOnly; SameSite=Strict". Setting and clearing share it, so both name the same path, which a
  // browser needs to replace the cookie.
  std::string cookie = std::string(kSessionCookieName) + "=" + std::string(value) +
                       "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  if (cfg.CookieSecure) cookie += "; Secure";
  return cookie + "; SameSite=Strict";
}

}  // namespace

// --- Answers -------------------------------------------------------------------------------

base::Error LoginRequired() {
  return handler::APIError(401, "unauthenticated", "login required");
}

// Malware is tested before the general suspension, so an error that matched both would keep the
// more telling code. Whatever is no suspension becomes a plain "login required".
base::Error SessionRefused(const base::Error& err) {
  if (err.Is(ErrSuspendedForMalware)) {
    return handler::APIError(401, "suspended_malware",
                             "account suspended after a malware scan found a critical threat");
  }
  if (err.Is(ErrAccountSuspended)) return handler::APIError(401, "suspended", "account suspended");
  return LoginRequired();
}

base::Error TooManyAttempts() {
  return handler::APIError(429, "rate_limited", "too many attempts, slow down");
}

// Only expected refusals are translated. The empty error at the end tells HandleLogin that
// something else failed, which it then logs and answers with 500.
base::Error Refusal(const base::Error& err) {
  if (err.Is(ErrInvalidCredentials)) {
    return handler::APIError(401, "invalid_credentials", "username or password incorrect");
  }
  if (err.Is(ErrTOTPRequired)) return handler::APIError(401, "totp_required", "totp code required");
  if (err.Is(ErrTOTPInvalid)) return handler::APIError(401, "totp_invalid", "totp code incorrect");
  if (err.Is(ErrTOTPRateLimited)) return TooManyAttempts();
  // A suspended sign-in is 403, since the credentials were right. SessionRefused uses 401 for the
  // same state, because there a session has stopped working.
  if (err.Is(ErrAccountSuspended)) return handler::APIError(403, "suspended", "account suspended");
  if (err.Is(ErrTOTPEnabled)) {
    return handler::APIError(409, "totp_enabled", "disable two-factor authentication first");
  }
  if (err.Is(ErrNoPendingTOTP)) return handler::APIError(409, "no_pending", "no pending totp enrollment");
  return {};
}

// --- Cookies -------------------------------------------------------------------------------

std::string ReadSessionCookie(const httpserver::Request& r) {
  // A missing cookie reads as an empty token. SessionIDFromToken keeps it empty, and Me refuses it
  // without asking the store.
  return r.Cookie(kSessionCookieName).value_or("");
}

std::string SessionCookieFor(const Config& cfg, std::string_view token) {
  // The zero check repeats WithDefaults because this function takes any Config, also one that
  // never went through the service. The cast drops fractions of a second: 90.5 s becomes
  // Max-Age=90.
  const base::Duration ttl = cfg.SessionTTL == base::Duration::zero() ? kDefaultSessionTTL : cfg.SessionTTL;
  return SessionCookie(cfg, token, std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
}

std::string ClearedSessionCookie(const Config& cfg) {
  return SessionCookie(cfg, "", 0);
}

void SetSessionCookie(const Config& cfg, httpserver::ResponseWriter& w, std::string_view token) {
  // Add and not Set, so that other cookies on the same response are kept.
  w.Header().Add("Set-Cookie", SessionCookieFor(cfg, token));
}

void ClearSessionCookie(const Config& cfg, httpserver::ResponseWriter& w) {
  w.Header().Add("Set-Cookie", ClearedSessionCookie(cfg));
}

// --- Routes --------------------------------------------------------------------------------

void Service::RegisterRoutes(httpserver::ServeMux& mux) {
  // The handlers only return an answer or an error, and handler::Respond does the writing. The
  // lambdas capture this, so the service must outlive the mux.
  mux.Handle("POST /api/auth/login", [this](auto& w, auto& r) { handler::Respond(w, HandleLogin(r)); });
  mux.Handle("POST /api/auth/logout", [this](auto& w, auto& r) { handler::Respond(w, HandleLogout(r)); });
  mux.Handle("GET /api/auth/me", [this](auto& w, auto& r) { handler::Respond(w, HandleMe(r)); });
  RegisterTOTPRoutes(mux);
}

base::Error Service::InternalError(std::string_view op, const base::Error& err) const {
  // The cause goes to the log only; the client gets a fixed text that carries no store or library
  // details.
  logger_.Error(op, {{"err", err}});
  return handler::APIError(500, "internal", "internal error");
}

base::Result<handler::Answer> Service::HandleLogin(httpserver::Request& r) {
  if (auto json = handler::RequireJSONBody(r); !json) return json.error();
  LoginRequest req;
  auto body = r.ReadBody();
  if (!body || !base::json::UnmarshalInto(*body, req)) {
    return handler::APIError(400, "bad_request", "invalid json body");
  }
  const std::string ip = middleware::ClientIP(r);
  // Both limiters are asked before Login, so a throttled attempt costs no password derivation. The
  // address comes first, and a request it stops does not spend the account's budget.
  if (ip_limiter_ && !ip_limiter_->Allow(ip)) return TooManyAttempts();
  // An empty name is not counted here, as Login refuses it at once. The lowered name is the key
  // that Login resets after a success, so the two must be built alike.
  if (acct_limiter_ && !req.Username.empty() && !acct_limiter_->Allow(LowerASCII(req.Username))) {
    return TooManyAttempts();
  }

  auto res = Login(r.Context(), req.Username, req.Password, req.TOTP, ip, r.Header().Get("User-Agent"));
  if (!res) {
    if (base::Error refused = Refusal(res.error())) return refused;
    return InternalError("login", res.error());
  }
  // The token travels only in the cookie; the body holds just the account.
  return handler::JSON(200, res->Account).AddHeader("Set-Cookie", SessionCookieFor(cfg_, res->Token));
}

base::Result<handler::Answer> Service::HandleLogout(httpserver::Request& r) {
  // A failed delete is logged but does not change the answer: the browser gets 204 and loses its
  // cookie either way.
  if (auto res = Logout(r.Context(), SessionIDFromToken(ReadToken(r))); !res) {
    logger_.Warn("logout", {{"err", res.error()}});
  }
  return handler::NoContent().AddHeader("Set-Cookie", ClearedSessionCookie(cfg_));
}

base::Result<handler::Answer> Service::HandleMe(httpserver::Request& r) {
  const std::string session_id = SessionIDFromToken(ReadToken(r));
  auto acc = Me(r.Context(), session_id);
  if (!acc) return SessionRefused(acc.error());
  // Does the session guard's work itself instead of being wrapped in it. During an impersonation
  // the answer is the target's account, not the operator's.
  return handler::JSON(200, EffectiveAccount(r.Context(), session_id, std::move(*acc)));
}

}  // namespace vestrion::auth
