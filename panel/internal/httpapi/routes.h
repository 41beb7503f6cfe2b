// The route groups Handler registers (internal to httpapi). Each adds its routes to the
// multiplexer, its handlers working on a copy of Deps.
#pragma once

#include "panel/internal/httpapi/httpapi.h"
#include "panel/internal/httpserver/mux.h"

namespace vestrion::httpapi {

// GET /healthz and GET /readyz: no session, no role.
void registerHealthRoutes(httpserver::ServeMux& mux, const Deps& d);

// The authenticated groups, each behind its session (or key) and role guards. Handler
// registers them only when Deps holds the store and the authentication service.
// GET, POST /api/packages and GET, PATCH, DELETE /api/packages/{id}: any session to read,
// resellers and administrators to write.
void registerPackageRoutes(httpserver::ServeMux& mux, const Deps& d);
// /api/accounts: list, read and status for any session; create, re-limit, delete, suspend
// and unsuspend for resellers and administrators.
void registerAccountRoutes(httpserver::ServeMux& mux, const Deps& d);
// GET /api/jobs/{id}, GET /api/jobs: any session.
void registerJobRoutes(httpserver::ServeMux& mux, const Deps& d);
// GET /api/metrics/accounts/{id}, GET /api/metrics/pool: any session.
void registerMetricsRoutes(httpserver::ServeMux& mux, const Deps& d);
// GET and PUT /api/accounts/{id}/object-cache: any session; needs the agent client.
void registerObjectCacheRoutes(httpserver::ServeMux& mux, const Deps& d);
// /api/resellers, /api/impersonate and /api/audit.
void registerHierarchyRoutes(httpserver::ServeMux& mux, const Deps& d);
// GET /api/host/quota-status: administrators.
void registerHostRoutes(httpserver::ServeMux& mux, const Deps& d);
// GET, POST /api/api-keys and DELETE /api/api-keys/{id}: resellers and administrators.
void registerAPIKeyRoutes(httpserver::ServeMux& mux, const Deps& d);
// GET and PUT /api/system/site-pages: administrators.
void registerSitePagesRoutes(httpserver::ServeMux& mux, const Deps& d);

// DepsHandler is a handler of a group: an operation on the group's copy of Deps.
using DepsHandler = void (*)(const Deps&, httpserver::ResponseWriter&, httpserver::Request&);
inline httpserver::Handler withDeps(const Deps& d, DepsHandler fn) {
  return [d, fn](httpserver::ResponseWriter& w, httpserver::Request& r) { fn(d, w, r); };
}

// getJob answers one job within the caller's reach (also the keyed API's job route).
void getJob(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r);

// The suspension handlers of the account routes (accounts_suspend.cpp).
void suspendAccount(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r);
void unsuspendAccount(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r);

// spaHandler serves the web UI for every GET or HEAD that no other route takes:
// files of the tree as they are, every other path as the UI's index.html.
httpserver::Handler spaHandler(const embed::FS& ui);

}  // namespace vestrion::httpapi
