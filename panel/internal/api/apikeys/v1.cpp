// The keyed API under /api/v1: resellers' and administrators' own programs drive the panel
// with an API key. Most routes serve the browser API's handlers unchanged, so bodies and
// answers are the same on both surfaces; the key's owner is the effective account.
#include <string>

#include "panel/internal/api/accounts/routes.h"
#include "panel/internal/api/apikeys/routes.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/listings.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/api/jobstatus/routes.h"
#include "panel/internal/api/packages/routes.h"
#include "panel/internal/api/sso/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::apikeys {
namespace {

struct V1PasswordBody {
  std::string Password;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("password", &V1PasswordBody::Password));
  }
};

base::Error V1AccountNotFound() {
  return handler::APIError(404, "not_found", "account not found");
}

base::Result<handler::Answer> V1ResetPassword(const sso::SSORoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return V1AccountNotFound();
  auto body = DecodeJSON<V1PasswordBody>(r);
  if (!body) return body.error();
  if (body->Password.empty()) return handler::APIError(400, "bad_request", "password is required");
  auto hash = auth::HashPassword(body->Password);
  if (!hash) return handler::Relabel(hash.error(), 500, "internal");
  // The sessions of the account end in the same call; should that fail, the new password
  // is in force all the same and the failure is reported.
  if (auto stored = d.Sessions.UpdateAccountPassword(r.Context(), *id, *hash); !stored) {
    return handler::When(stored.error(), store::ErrNotFound, V1AccountNotFound());
  }
  Audit(d.Audit, r, "account.password_reset", AccountTarget(*id), "ok", "");
  return handler::NoContent();
}

// V1DomainRoutes: the domain core and the tree that decides which accounts the key reaches.
struct V1DomainRoutes {
  domains::DomainRoutes Domains;
  store::HierarchyRepo& Hierarchy;
};

base::Result<handler::Answer> V1CreateDomain(const V1DomainRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return V1AccountNotFound();
  auto body = DecodeJSON<domains::CreateDomainBody>(r);
  if (!body) return body.error();
  // The account is the path's, whatever the body names.
  body->AccountID = *id;
  if (body->Type.empty()) body->Type = types::kDomainTypePrimary;
  if (body->PHPVersion.empty()) body->PHPVersion = "8.3";
  return domains::CreateDomainCore(d.Domains, r, *body);
}

// KeyedChain wraps a handler in the chain every route of the group shares, outermost first: the
// key; the limiter, which counts every request with a working key before anything else is
// done (requests the key guard refuses are counted apart, by the guard); the role.
class KeyedChain {
 public:
  KeyedChain(auth::Service& guards, std::shared_ptr<middleware::Limiter> limiter)
      : guards_(guards), limiter_(std::move(limiter)) {}

  httpserver::Handler operator()(httpserver::Handler h) const {
    auto role = guards_.RequireRole(types::kRoleReseller, std::move(h));
    return guards_.RequireAPIKey(
        [limiter = limiter_, role = std::move(role)](httpserver::ResponseWriter& w, httpserver::Request& r) {
          if (limiter && !limiter->Allow(middleware::ClientIP(r))) {
            httpserver::WriteJSONError(w, 429, "rate_limited", "too many requests, slow down");
            return;
          }
          role(w, r);
        });
  }

 private:
  auth::Service& guards_;
  std::shared_ptr<middleware::Limiter> limiter_;
};

// The records of the groups whose handlers the keyed routes share, made from the main
// routine's dependencies as the groups' Register make them for the session routes.
// The keyed list keeps a listing cache of its own.
accounts::AccountRoutes KeyedAccountRoutesOf(const Deps& d) {
  accounts::AccountRoutes routes = accounts::AccountRoutesOf(d);
  routes.Listings = std::make_shared<ListingCache>();
  return routes;
}

V1DomainRoutes V1DomainRoutesOf(const Deps& d) {
  return V1DomainRoutes{.Domains = domains::DomainRoutesOf(d), .Hierarchy = d.Repos.Hierarchy};
}

}  // namespace

void RegisterV1Routes(httpserver::ServeMux& mux, auth::Service& guards, const Deps& d) {
  const KeyedChain keyed(guards, d.SSORateLimiter);
  const accounts::AccountRoutes account_routes = KeyedAccountRoutesOf(d);
  const auto account = [&](handler::Func<accounts::AccountRoutes> fn) {
    return keyed(handler::Serve(account_routes, fn));
  };
  const sso::SSORoutes sign_on = sso::SSORoutesOf(d);
  mux.Handle("POST /api/v1/accounts", account(accounts::CreateAccount));
  mux.Handle("GET /api/v1/accounts", account(accounts::ListAccounts));
  mux.Handle("GET /api/v1/accounts/{id}", account(accounts::GetAccount));
  mux.Handle("GET /api/v1/accounts/{id}/usage", account(accounts::AccountStatus));
  mux.Handle("PATCH /api/v1/accounts/{id}", account(accounts::UpdateAccountLimits));
  mux.Handle("DELETE /api/v1/accounts/{id}", account(accounts::DeleteAccount));
  mux.Handle("POST /api/v1/accounts/{id}/suspend", account(accounts::SuspendAccount));
  mux.Handle("POST /api/v1/accounts/{id}/unsuspend", account(accounts::UnsuspendAccount));
  mux.Handle("POST /api/v1/accounts/{id}/password", keyed(handler::Serve(sign_on, V1ResetPassword)));
  mux.Handle("POST /api/v1/accounts/{id}/sso", keyed(handler::Serve(sign_on, sso::MintSSO)));
  mux.Handle("POST /api/v1/accounts/{id}/domains",
             keyed(handler::Serve(V1DomainRoutesOf(d), V1CreateDomain)));
  mux.Handle("GET /api/v1/jobs/{id}",
             keyed(handler::Serve(jobstatus::JobRoutes{.Jobs = d.Repos.Jobs, .Hierarchy = d.Repos.Hierarchy},
                                  jobstatus::GetJob)));
  // Packages are only listed here: neither the pools nor the transfer are reached.
  mux.Handle("GET /api/v1/packages",
             keyed(handler::Serve(packages::PackageRoutes{.Packages = d.Repos.Packages,
                                                          .Pools = d.Repos.Hierarchy,
                                                          .Audit = d.Repos.Settings,
                                                          .HostCPUs = d.HostCPUs},
                                  packages::ListPackages)));
}

}  // namespace vestrion::api::apikeys
