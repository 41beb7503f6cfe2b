/*
 * Assembles the panel's HTTP handler from Deps. Handler creates one mux, gives each route group a
 * struct of the stores and clients it works with, and leaves out groups whose optional
 * dependencies are null. The health routes are registered in any case, the account-related groups
 * only when both Accounts and Auth are set. SecurityHeaders wraps a finished handler, LoadUIFS
 * checks the embedded UI that Handler can serve, and ReadJSONBody and BadJSONBody give route code
 * one way to read a JSON body and refuse a bad one.
 */
#include "panel/internal/httpapi/httpapi.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/handler/handler.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/middleware/middleware.h"

namespace vestrion::httpapi {

// The stores are dereferenced without a check, so each of them must be set; Handler calls this
// only inside its Accounts and Auth check. Agent is passed on as a pointer and may be null. The
// audit entries go through the Settings store.
AccountRoutes AccountRoutesOf(const Deps& d) {
  return AccountRoutes{.Accounts = *d.Accounts,
                       .Packages = *d.Packages,
                       .Hierarchy = *d.Hierarchy,
                       .Work = *d.Work,
                       .AccountSettings = *d.AccountSettings,
                       .Security = *d.Security,
                       .Domains = *d.Domains,
                       .Certificates = *d.Certificates,
                       .Audit = *d.Settings,
                       .Agent = d.Agent,
                       .Worker = d.Jobs};
}

// Dereferences DNS as well, so it may be called only when that store is set. DNSDefaults carries
// the configured values that AutoCreateDNSZone hands to ResolveDNSSettings along with the store,
// with the admin's address serving as the SOA contact.
DomainRoutes DomainRoutesOf(const Deps& d) {
  return DomainRoutes{
      .Accounts = *d.Accounts,
      .Packages = *d.Packages,
      .Domains = *d.Domains,
      .DNS = *d.DNS,
      .AccountSettings = *d.AccountSettings,
      .Security = *d.Security,
      .Certificates = *d.Certificates,
      .Work = *d.Work,
      .Audit = *d.Settings,
      .Worker = d.Jobs,
      .DNSDefaults = {.ServerIP = d.ServerIP, .Nameservers = d.DefaultNameservers, .SOAEmail = d.AdminEmail},
      .Log = d.Log,
      .PanelHostname = d.PanelHostname,
      .Agent = d.Agent,
      .PanelURL = PanelLoopbackURL(d.PanelListenAddr)};
}

httpserver::Handler Handler(const Deps& d) {
  // Shared ownership lets the returned closure keep the mux alive after this function ends.
  auto mux = std::make_shared<httpserver::ServeMux>();
  // Store is passed as a pointer because null is a valid state here: readiness then answers 503.
  RegisterHealthRoutes(*mux, HealthRoutes{.Store = d.Store});
  if (d.Auth != nullptr) d.Auth->RegisterRoutes(*mux);
  // Only these two pointers are tested, yet the block dereferences many more, such as Packages,
  // Hierarchy, Settings, JobQueue, Metrics and Sessions. Whoever fills in Deps must set those
  // whenever Accounts and Auth are set.
  if (d.Accounts != nullptr && d.Auth != nullptr) {
    auth::Service& guards = *d.Auth;
    RegisterPackageRoutes(*mux, guards,
                          PackageRoutes{.Packages = *d.Packages,
                                        .Pools = *d.Hierarchy,
                                        .Audit = *d.Settings,
                                        .HostCPUs = d.HostCPUs,
                                        .Transfer = d.PackageTransfer,
                                        .TransferUnavailable = d.PackageTransferUnavailable});
    RegisterAccountRoutes(*mux, guards, AccountRoutesOf(d));
    // Creating a domain also seeds its DNS, so the domain and certificate groups are left out when
    // there is no DNS store.
    if (d.DNS != nullptr) {
      RegisterDomainRoutes(*mux, guards, DomainRoutesOf(d));
      // The certificate routes of a domain follow its other routes.
      const DomainSSLRoutes ssl_routes{.Accounts = *d.Accounts,
                                       .Domains = *d.Domains,
                                       .Certificates = *d.Certificates,
                                       .Packages = *d.Packages,
                                       .AccountSettings = *d.AccountSettings,
                                       .Security = *d.Security,
                                       .Work = *d.Work,
                                       .Audit = *d.Settings,
                                       .Agent = d.Agent,
                                       .Worker = d.Jobs,
                                       .BackupKey = d.BackupKey,
                                       .CertDir = d.SSLCertDir,
                                       .Log = d.Log};
      RegisterDomainSSLRoutes(*mux, guards, ssl_routes);
      RegisterSSLExternalRoutes(*mux, guards, ssl_routes);
    }
    RegisterJobRoutes(*mux, guards, JobRoutes{.Jobs = *d.JobQueue, .Hierarchy = *d.Hierarchy});
    if (d.DNS != nullptr) {
      // Configured repeats the three values that DomainRoutesOf puts into DNSDefaults; change both
      // together, or new domains and the DNS routes will work from different defaults.
      RegisterDNSRoutes(*mux, guards,
                        DNSRoutes{.DNS = *d.DNS,
                                  .Domains = *d.Domains,
                                  .Work = *d.Work,
                                  .Audit = *d.Settings,
                                  .Configured = {.ServerIP = d.ServerIP,
                                                 .Nameservers = d.DefaultNameservers,
                                                 .SOAEmail = d.AdminEmail},
                                  .Agent = d.Agent,
                                  .Worker = d.Jobs});
    }
    RegisterMetricsRoutes(
        *mux, guards,
        MetricsRoutes{.Metrics = *d.Metrics, .Accounts = *d.Accounts, .Hierarchy = *d.Hierarchy});
    // This group takes the agent dereferenced, so it can exist only with one. The groups given the
    // pointer itself, such as the host routes, are registered either way.
    if (d.Agent != nullptr) {
      RegisterObjectCacheRoutes(*mux, guards,
                                ObjectCacheRoutes{.Accounts = *d.Accounts,
                                                  .Packages = *d.Packages,
                                                  .Security = *d.Security,
                                                  .Hierarchy = *d.Hierarchy,
                                                  .Audit = *d.Settings,
                                                  .Agent = *d.Agent});
    }
    RegisterHierarchyRoutes(*mux, guards,
                            HierarchyRoutes{.Accounts = *d.Accounts,
                                            .Packages = *d.Packages,
                                            .Hierarchy = *d.Hierarchy,
                                            .Audit = *d.Settings});
    if (d.Agent != nullptr) {
      RegisterFileRoutes(*mux, guards,
                         FileRoutes{.Accounts = *d.Accounts, .Audit = *d.Settings, .Agent = *d.Agent});
    }
    // The terminal is given the path of the agent's stream socket and not the agent client, so it
    // needs no check for a null agent.
    RegisterTerminalRoutes(
        *mux, guards,
        TerminalRoutes{
            .Accounts = *d.Accounts, .Audit = *d.Settings, .StreamSocketPath = d.AgentStreamSocketPath});
    if (d.Agent != nullptr) {
      RegisterSSHKeyRoutes(*mux, guards,
                           SSHKeyRoutes{.Accounts = *d.Accounts,
                                        .Packages = *d.Packages,
                                        .Keys = *d.AccountSettings,
                                        .Audit = *d.Settings,
                                        .Agent = *d.Agent});
    }
    RegisterHostRoutes(*mux, guards, HostRoutes{.Agent = d.Agent});
    RegisterAPIKeyRoutes(*mux, guards, APIKeyRoutes{.Sessions = *d.Sessions, .Audit = *d.Settings});
    RegisterSitePagesRoutes(*mux, guards, SitePagesRoutes{.Settings = *d.Settings, .Agent = d.Agent});
    // The keyed API comes after every other group, the sign-on links right after it.
    RegisterV1Routes(*mux, guards, d);
    RegisterSSORoutes(*mux, SsoRoutesOf(d));
  }
  // The UI sits outside the account block and so does not depend on those stores; with an empty
  // UIFS, GET / is simply not registered.
  if (!d.UIFS.empty()) mux->Handle("GET /", SPAHandler(d.UIFS));
  return [mux](httpserver::ResponseWriter& w, httpserver::Request& r) { mux->ServeHTTP(w, r); };
}

httpserver::Headers SecurityHeaderFields() {
  httpserver::Headers h;
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
  // Sources default to the panel's own origin, so a UI that loads a script, font or image from
  // another host needs its directive widened here. Images may also be data: URLs, and connections
  // may use wss:. The frame-ancestors rule forbids framing just as X-Frame-Options does above, so
  // the two must change together.
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self'; connect-src 'self' wss:; frame-ancestors 'none'; "
        "object-src 'none'; base-uri 'self'; form-action 'self'");
  return h;
}

// The fields are built once, when the handler is wrapped, and reused for each request.
httpserver::Handler SecurityHeaders(httpserver::Handler next) {
  return [fields = SecurityHeaderFields(), next = std::move(next)](httpserver::ResponseWriter& w,
                                                                   httpserver::Request& r) {
    // Set before next runs, because next may send the response and headers added after that would
    // come too late. It also means that an inner handler can still replace a value.
    for (const auto& [name, value] : fields.Fields()) w.Header().Set(name, value);
    next(w, r);
  };
}

// Checking for index.html at load time turns a build without the UI into an error here instead of
// a broken page later; an empty span of files fails the same way.
base::Result<embed::FS> LoadUIFS(std::span<const embed::File> files) {
  const embed::FS fs(files);
  if (!fs.Read("index.html")) return base::Errorf("ui: the embedded web UI has no index.html");
  return fs;
}

base::Error BadJSONBody() {
  return handler::APIError(400, "bad_request", "invalid json body");
}

// Gives the raw text of the body without parsing it, so malformed JSON is still the caller's to
// detect. The request is checked by RequireJSONBody first, and one that fails is refused before
// its body is read.
base::Result<std::string> ReadJSONBody(httpserver::Request& r) {
  if (auto json = handler::RequireJSONBody(r); !json) return json.error();
  auto read = r.ReadBody(httpserver::kMaxJSONBody);
  if (!read) {
    // Only a body over kMaxJSONBody gets its own 413; any other read failure, such as a connection
    // that breaks off, is reported as the general 400.
    if (read.error().Is(httpserver::ErrBodyTooLarge)) {
      return handler::APIError(413, "too_large", "request body too large");
    }
    return BadJSONBody();
  }
  return std::move(*read);
}

}  // namespace vestrion::httpapi
