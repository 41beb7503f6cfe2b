/*
 * Builds the panel's request handler by letting each route group register itself on one
 * multiplexer, between the health probes and the web UI. A single table drives both this and the
 * list of records handed to the TypeScript generator, so a group added there takes part in both.
 * Handler first fills in the shared parts its caller left empty, then registers, then returns a
 * handler that owns the multiplexer. A second, smaller handler serves only probes and UI and needs
 * no Deps.
 */
#include "panel/internal/api/api.h"

#include <memory>

#include "panel/internal/api/accounts/routes.h"
#include "panel/internal/api/apikeys/routes.h"
#include "panel/internal/api/archives/routes.h"
#include "panel/internal/api/backups/routes.h"
#include "panel/internal/api/core/records.h"
#include "panel/internal/api/core/transfers.h"
#include "panel/internal/api/cron/routes.h"
#include "panel/internal/api/databases/routes.h"
#include "panel/internal/api/dns/routes.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/api/dr/routes.h"
#include "panel/internal/api/files/routes.h"
#include "panel/internal/api/health/routes.h"
#include "panel/internal/api/host/routes.h"
#include "panel/internal/api/installer/routes.h"
#include "panel/internal/api/jobstatus/routes.h"
#include "panel/internal/api/mail/routes.h"
#include "panel/internal/api/malware/routes.h"
#include "panel/internal/api/metrics/routes.h"
#include "panel/internal/api/migrations/routes.h"
#include "panel/internal/api/nodes/routes.h"
#include "panel/internal/api/objectcache/routes.h"
#include "panel/internal/api/packages/routes.h"
#include "panel/internal/api/phpsettings/routes.h"
#include "panel/internal/api/security/routes.h"
#include "panel/internal/api/sshkeys/routes.h"
#include "panel/internal/api/sso/routes.h"
#include "panel/internal/api/system/routes.h"
#include "panel/internal/api/terminal/routes.h"
#include "panel/internal/api/ui/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/services/phpversions/phpversions.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api {
namespace {

// Group is one route group: how it registers its routes from Deps, and the records its
// routes exchange with the web UI (empty: none of its own).
struct Group {
  // Must be set for each entry, since Handler calls it without a check. The Deps it receives is a
  // local of Handler and gone once that returns, so a route has to keep copies of what it needs
  // and not a reference to the struct.
  void (*Register)(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);
  void (*UIRecords)(tsgen::Module& m);
};

// The login, session, second-factor and key routes of the authentication service.
void RegisterAuth(httpserver::ServeMux& mux, auth::Service& guards, const Deps& /*deps*/) {
  guards.RegisterRoutes(mux);
}

// The template argument is the C++ record and the string is the name the UI knows it by, e.g.
// auth::LoginRequest becomes "LoginBody"; changing the string renames the type on the UI's side.
void AuthUIRecords(tsgen::Module& m) {
  m.Interface<auth::LoginRequest>("LoginBody")
      .Interface<auth::TOTPEnrollResponse>("TOTPEnrollResponse")
      .Interface<auth::TOTPCodeRequest>("TOTPCodeBody");
}

// The route groups, one line each: a new resource adds its folder's line here.
constexpr Group kGroups[] = {
    {RegisterAuth, AuthUIRecords},
    {packages::Register, packages::UIRecords},
    {accounts::Register, accounts::UIRecords},
    {domains::Register, domains::UIRecords},
    {jobstatus::Register, jobstatus::UIRecords},
    {dns::Register, dns::UIRecords},
    {metrics::Register, metrics::UIRecords},
    {objectcache::Register, objectcache::UIRecords},
    {files::Register, files::UIRecords},
    {terminal::Register, nullptr},
    {sshkeys::Register, sshkeys::UIRecords},
    {databases::Register, databases::UIRecords},
    {cron::Register, cron::UIRecords},
    {phpsettings::Register, phpsettings::UIRecords},
    {installer::Register, installer::UIRecords},
    {host::Register, host::UIRecords},
    {system::Register, system::UIRecords},
    {mail::Register, mail::UIRecords},
    {nodes::Register, nodes::UIRecords},
    {malware::Register, malware::UIRecords},
    {security::Register, security::UIRecords},
    {archives::Register, archives::UIRecords},
    {backups::Register, backups::UIRecords},
    {dr::Register, dr::UIRecords},
    {migrations::Register, migrations::UIRecords},
    // The keyed API serves handlers of the groups above; the sign-on links it mints follow.
    {apikeys::Register, apikeys::UIRecords},
    {sso::Register, nullptr},
};

// HandlerOf serves with mux, which it keeps.
httpserver::Handler HandlerOf(std::shared_ptr<const httpserver::ServeMux> mux) {
  // The closure holds a shared pointer, so the multiplexer lives as long as any copy of the
  // handler, and copies of the handler share the one route table.
  return
      [mux = std::move(mux)](httpserver::ResponseWriter& w, httpserver::Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace

httpserver::Handler Handler(const Deps& given) {
  // A copy, because the caller's Deps is const and the gaps are filled below. The defaults have to
  // be in place before the groups register, so that all of them receive the same PHP catalog and
  // the same transfer limits; one limiter per group would multiply the bounds.
  Deps deps = given;
  if (!deps.PHPVersions) deps.PHPVersions = std::make_shared<phpversions::Catalog>(deps.Agent, deps.Log);
  if (!deps.Transfers) deps.Transfers = std::make_shared<TransferLimiter>();
  auto mux = std::make_shared<httpserver::ServeMux>();
  // Store is a reference inside Deps, so this is the address of the main routine's store and stays
  // valid after the local copy is gone.
  health::Register(*mux, &deps.Store);
  for (const Group& group : kGroups) group.Register(*mux, deps.Auth, deps);
  ui::Register(*mux, deps.UIFS);
  return HandlerOf(std::move(mux));
}

// Only liveness qualifies. The readiness probe pings the store and can wait on it, so it must not
// be added here.
bool NeverBlocks(const httpserver::Request& r) {
  return health::IsLiveness(r);
}

// Takes no Deps and registers none of the groups, so no login or account route exists on this
// handler. store may be null, which leaves the panel reported as not ready.
httpserver::Handler ProbesAndUI(const embed::FS& ui, store::Store* store) {
  auto mux = std::make_shared<httpserver::ServeMux>();
  health::Register(*mux, store);
  ui::Register(*mux, ui);
  return HandlerOf(std::move(mux));
}

// The records common to several groups go first, then each group's own in table order.
void UIRecords(tsgen::Module& m) {
  CommonUIRecords(m);
  for (const Group& group : kGroups) {
    // The terminal and sso entries have null here, as they bring no records of their own.
    if (group.UIRecords != nullptr) group.UIRecords(m);
  }
}

}  // namespace vestrion::api
