// One-time sign-on links: a reseller's or administrator's program mints a link into one of
// its accounts through the keyed API; the browser that follows it gets an ordinary session
// of that account. A link works once and for five minutes.
#include <string>

#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/sso/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::sso {
namespace {

constexpr auto kSSOLifetime = std::chrono::minutes(5);

struct SsoMinted {
  std::string URL;
  int64_t ExpiresIn = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("url", &SsoMinted::URL), Field("expires_in", &SsoMinted::ExpiresIn));
  }
};

base::Time SsoNow(const SSORoutes& d) {
  return d.Clock ? d.Clock->Now() : base::Time::Now();
}

// LinkScheme: the panel itself speaks plain HTTP; behind its TLS proxy the proxy says so.
std::string_view LinkScheme(const httpserver::Request& r) {
  return r.Header().Get("X-Forwarded-Proto") == "https" ? "https" : "http";
}

void ConsumeSSO(const SSORoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A refusal sends the browser to the login page, which names the reason.
  if (d.Limiter && !d.Limiter->Allow(middleware::ClientIP(r))) {
    httpserver::Redirect(w, r, "/login?error=rate_limited", 302);
    return;
  }
  const std::string token = r.PathValue("token");
  auto account_id = d.Sessions.ConsumeSSOToken(r.Context(), token, SsoNow(d));
  if (!account_id) {
    if (account_id.error().Is(store::ErrNotFound)) {
      httpserver::Redirect(w, r, "/login?error=sso_invalid", 302);
      return;
    }
    httpserver::WriteJSONError(w, 500, "internal", account_id.error().Message());
    return;
  }
  if (auto minted = d.Auth.MintSession(r.Context(), w, *account_id, middleware::ClientIP(r),
                                       r.Header().Get("User-Agent"));
      !minted) {
    httpserver::WriteJSONError(w, 500, "internal", minted.error().Message());
    return;
  }
  httpserver::Redirect(w, r, "/", 302);
}

}  // namespace

base::Result<handler::Answer> MintSSO(const SSORoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id))
    return handler::APIError(404, "not_found", "account not found");
  auto token = d.Sessions.CreateSSOToken(r.Context(), *id, kSSOLifetime, SsoNow(d));
  // Whatever fails here (the random source included) is the server's, never the caller's.
  if (!token) return handler::Relabel(token.error(), 500, "internal");
  const std::string url = std::string(LinkScheme(r)) + "://" + r.Host() + "/sso/" + *token;
  Audit(d.Audit, r, "account.sso_mint", AccountTarget(*id), "ok", "");
  return handler::JSON(
      200, SsoMinted{.URL = url,
                     .ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(kSSOLifetime).count()});
}

SSORoutes SSORoutesOf(const Deps& d) {
  return SSORoutes{.Sessions = d.Repos.Sessions,
                   .Hierarchy = d.Repos.Hierarchy,
                   .Audit = d.Repos.Settings,
                   .Auth = d.Auth,
                   .Limiter = d.SSORateLimiter,
                   .Clock = d.Clock};
}

void Register(httpserver::ServeMux& mux, auth::Service& /*guards*/, const Deps& deps) {
  mux.Handle("GET /sso/{token}", [d = SSORoutesOf(deps)](httpserver::ResponseWriter& w,
                                                         httpserver::Request& r) { ConsumeSSO(d, w, r); });
}

}  // namespace vestrion::api::sso
