// The keyed API under /api/v1: resellers' and administrators' own programs drive the panel
// with an API key. Most routes serve the browser API's handlers unchanged, so bodies and
// answers are the same on both surfaces; the key's owner is the effective account.
#include <string>

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/listings.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/httpserver/mux.h"
#include "panel/internal/middleware/middleware.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/sessions.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

struct v1PasswordBody {
  std::string Password;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("password", &v1PasswordBody::Password));
  }
};

base::Error v1AccountNotFound() {
  return handler::APIError(404, "not_found", "account not found");
}

base::Result<handler::Answer> v1ResetPassword(const SSORoutes& d, httpserver::Request& r) {
  const auto id = pathID(r);
  if (!id) return id.error();
  if (!canAccess(d.Hierarchy, r, *id)) return v1AccountNotFound();
  auto body = decodeJSON<v1PasswordBody>(r);
  if (!body) return body.error();
  if (body->Password.empty()) return handler::APIError(400, "bad_request", "password is required");
  auto hash = auth::HashPassword(body->Password);
  if (!hash) return handler::Relabel(hash.error(), 500, "internal");
  // The sessions of the account end in the same call; should that fail, the new password
  // is in force all the same and the failure is reported.
  if (auto stored = d.Sessions.UpdateAccountPassword(r.Context(), *id, *hash); !stored) {
    return handler::When(stored.error(), store::ErrNotFound, v1AccountNotFound());
  }
  audit(d.Audit, r, "account.password_reset", accountTarget(*id), "ok", "");
  return handler::NoContent();
}

// v1DomainRoutes: the domain core and the tree that decides which accounts the key reaches.
struct v1DomainRoutes {
  DomainRoutes Domains;
  store::HierarchyRepo& Hierarchy;
};

base::Result<handler::Answer> v1CreateDomain(const v1DomainRoutes& d, httpserver::Request& r) {
  const auto id = pathID(r);
  if (!id) return id.error();
  if (!canAccess(d.Hierarchy, r, *id)) return v1AccountNotFound();
  auto body = decodeJSON<CreateDomainBody>(r);
  if (!body) return body.error();
  // The account is the path's, whatever the body names.
  body->AccountID = *id;
  if (body->Type.empty()) body->Type = types::kDomainTypePrimary;
  if (body->PHPVersion.empty()) body->PHPVersion = "8.3";
  return CreateDomainCore(d.Domains, r, *body);
}

// keyedChain wraps a handler in the chain every route of the group shares, outermost first: the
// limiter, which counts every request it admits before any key is read; the key; the role.
class keyedChain {
 public:
  keyedChain(auth::Service& guards, std::shared_ptr<middleware::Limiter> limiter)
      : guards_(guards), limiter_(std::move(limiter)) {}

  httpserver::Handler operator()(httpserver::Handler h) const {
    auto guarded = guards_.RequireAPIKey(guards_.RequireRole(types::kRoleReseller, std::move(h)));
    return [limiter = limiter_, guarded = std::move(guarded)](httpserver::ResponseWriter& w,
                                                              httpserver::Request& r) {
      if (limiter && !limiter->Allow(middleware::ClientIP(r))) {
        httpserver::WriteJSONError(w, 429, "rate_limited", "too many requests, slow down");
        return;
      }
      guarded(w, r);
    };
  }

 private:
  auth::Service& guards_;
  std::shared_ptr<middleware::Limiter> limiter_;
};

// The records of the groups whose handlers the keyed routes share, made from the main
// routine's dependencies as Handler makes them for the session routes.
// The keyed list keeps a listing cache of its own.
AccountRoutes keyedAccountRoutesOf(const Deps& d) {
  AccountRoutes routes = AccountRoutesOf(d);
  routes.Listings = std::make_shared<ListingCache>();
  return routes;
}

v1DomainRoutes domainRoutesOf(const Deps& d) {
  return v1DomainRoutes{.Domains = DomainRoutesOf(d), .Hierarchy = *d.Hierarchy};
}

}  // namespace

void registerV1Routes(httpserver::ServeMux& mux, auth::Service& guards, const Deps& d) {
  const keyedChain keyed(guards, d.SSORateLimiter);
  const AccountRoutes account_routes = keyedAccountRoutesOf(d);
  const auto accounts = [&](handler::Func<AccountRoutes> fn) {
    return keyed(handler::Serve(account_routes, fn));
  };
  const SSORoutes sso = ssoRoutesOf(d);
  mux.Handle("POST /api/v1/accounts", accounts(createAccount));
  mux.Handle("GET /api/v1/accounts", accounts(listAccounts));
  mux.Handle("GET /api/v1/accounts/{id}", accounts(getAccount));
  mux.Handle("GET /api/v1/accounts/{id}/usage", accounts(accountStatus));
  mux.Handle("PATCH /api/v1/accounts/{id}", accounts(updateAccountLimits));
  mux.Handle("DELETE /api/v1/accounts/{id}", accounts(deleteAccount));
  mux.Handle("POST /api/v1/accounts/{id}/suspend", accounts(suspendAccount));
  mux.Handle("POST /api/v1/accounts/{id}/unsuspend", accounts(unsuspendAccount));
  mux.Handle("POST /api/v1/accounts/{id}/password", keyed(handler::Serve(sso, v1ResetPassword)));
  mux.Handle("POST /api/v1/accounts/{id}/sso", keyed(handler::Serve(sso, mintSSO)));
  if (d.DNS != nullptr) {
    mux.Handle("POST /api/v1/accounts/{id}/domains",
               keyed(handler::Serve(domainRoutesOf(d), v1CreateDomain)));
  }
  mux.Handle("GET /api/v1/jobs/{id}",
             keyed(handler::Serve(JobRoutes{.Jobs = *d.JobQueue, .Hierarchy = *d.Hierarchy}, getJob)));
  // Packages are only listed here: neither the pools nor the transfer are reached.
  mux.Handle("GET /api/v1/packages", keyed(handler::Serve(PackageRoutes{.Packages = *d.Packages,
                                                                        .Pools = *d.Hierarchy,
                                                                        .Audit = *d.Settings,
                                                                        .HostCPUs = d.HostCPUs},
                                                          listPackages)));
}

}  // namespace vestrion::httpapi
