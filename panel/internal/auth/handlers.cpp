// The login, logout and me routes, the session cookie and the service's JSON answers.
#include <chrono>

#include "panel/internal/auth/auth.h"
#include "panel/internal/auth/internal.h"
#include "panel/internal/httpserver/json.h"
#include "panel/internal/httpserver/mux.h"
#include "panel/internal/middleware/middleware.h"
#include "pkg/base/json_codec.h"

namespace vestrion::auth {
namespace {

// SessionCookie is the cookie of a session: a value and Max-Age, the rest fixed.
std::string SessionCookie(const Config& cfg, std::string_view value, int64_t max_age) {
  std::string cookie = std::string(kSessionCookieName) + "=" + std::string(value) +
                       "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  if (cfg.CookieSecure) cookie += "; Secure";
  return cookie + "; SameSite=Strict";
}

}  // namespace

// --- Cookies -------------------------------------------------------------------------------

std::string readSessionCookie(const httpserver::Request& r) {
  return r.Cookie(kSessionCookieName).value_or("");
}

void setSessionCookie(const Config& cfg, httpserver::ResponseWriter& w, std::string_view token) {
  const base::Duration ttl = cfg.SessionTTL == base::Duration::zero() ? kDefaultSessionTTL : cfg.SessionTTL;
  w.Header().Add("Set-Cookie",
                 SessionCookie(cfg, token, std::chrono::duration_cast<std::chrono::seconds>(ttl).count()));
}

void clearSessionCookie(const Config& cfg, httpserver::ResponseWriter& w) {
  w.Header().Add("Set-Cookie", SessionCookie(cfg, "", 0));
}

// --- Routes --------------------------------------------------------------------------------

void Service::RegisterRoutes(httpserver::ServeMux& mux) {
  mux.Handle("POST /api/auth/login", [this](auto& w, auto& r) { handleLogin(w, r); });
  mux.Handle("POST /api/auth/logout", [this](auto& w, auto& r) { handleLogout(w, r); });
  mux.Handle("GET /api/auth/me", [this](auto& w, auto& r) { handleMe(w, r); });
  RegisterTOTPRoutes(mux);
}

void Service::handleLogin(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!middleware::RequireJSONBody(w, r)) return;
  LoginRequest req;
  auto body = r.ReadBody();
  if (!body || !base::json::UnmarshalInto(*body, req)) {
    WriteJSONError(w, 400, "bad_request", "invalid json body");
    return;
  }
  const std::string ip = middleware::ClientIP(r);
  if (ip_limiter_ && !ip_limiter_->Allow(ip)) {
    WriteJSONError(w, 429, "rate_limited", "too many attempts, slow down");
    return;
  }
  if (acct_limiter_ && !req.Username.empty() && !acct_limiter_->Allow(lowerASCII(req.Username))) {
    WriteJSONError(w, 429, "rate_limited", "too many attempts, slow down");
    return;
  }

  auto res = Login(r.Context(), req.Username, req.Password, req.TOTP, ip, r.Header().Get("User-Agent"));
  if (res) {
    setSessionCookie(cfg_, w, res->Token);
    WriteJSON(w, 200, res->Account);
    return;
  }
  const base::Error& err = res.error();
  if (err.Is(ErrInvalidCredentials)) {
    WriteJSONError(w, 401, "invalid_credentials", "username or password incorrect");
  } else if (err.Is(ErrTOTPRequired)) {
    WriteJSONError(w, 401, "totp_required", "totp code required");
  } else if (err.Is(ErrTOTPInvalid)) {
    WriteJSONError(w, 401, "totp_invalid", "totp code incorrect");
  } else if (err.Is(ErrTOTPRateLimited)) {
    WriteJSONError(w, 429, "rate_limited", "too many attempts, slow down");
  } else if (err.Is(ErrAccountSuspended)) {
    WriteJSONError(w, 403, "suspended", "account suspended");
  } else {
    logger_.Error("login", {{"err", err}});
    WriteJSONError(w, 500, "internal", "internal error");
  }
}

void Service::handleLogout(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto res = Logout(r.Context(), SessionIDFromToken(readToken(r))); !res) {
    logger_.Warn("logout", {{"err", res.error()}});
  }
  clearSessionCookie(cfg_, w);
  w.WriteHeader(204);
}

void Service::handleMe(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string session_id = SessionIDFromToken(readToken(r));
  auto acc = Me(r.Context(), session_id);
  if (!acc) {
    WriteJSONError(w, 401, "unauthenticated", "login required");
    return;
  }
  WriteJSON(w, 200, effectiveAccount(r.Context(), session_id, std::move(*acc)));
}

}  // namespace vestrion::auth
