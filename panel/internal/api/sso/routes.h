// One-time sign-on links: minted through the keyed API (MintSSO), followed at GET /sso/{token}.
#pragma once

#include <memory>

#include "panel/internal/api/api.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::store {
class HierarchyRepo;
class SessionRepo;
class SettingsRepo;
}  // namespace vestrion::store

namespace vestrion::api::sso {

// Register serves GET /sso/{token}, where a link leads.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct SSORoutes {
  store::SessionRepo& Sessions;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
  auth::Service& Auth;                           // opens the browser session a link leads to
  std::shared_ptr<middleware::Limiter> Limiter;  // shared with the keyed API; empty: no limit
  std::shared_ptr<const base::Clock> Clock;      // when tokens are minted and redeemed
};

// SSORoutesOf is the sign-on links' record of the main routine's dependencies.
SSORoutes SSORoutesOf(const Deps& d);

// MintSSO mints a link into an account within the caller's reach (a keyed route).
base::Result<handler::Answer> MintSSO(const SSORoutes& d, httpserver::Request& r);

}  // namespace vestrion::api::sso
