// An account's PHP extensions. The chosen set is stored first, then the pool of every PHP
// version the account's active domains run is re-rendered with it, so a later re-render
// repairs a failed one. A package the host cannot install is the exception: every later
// rebuild of the account's sites (an unsuspension, a new domain) would fail on it too, so the
// set goes back to what it was.
#include <algorithm>
#include <chrono>
#include <set>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/phpsettings/records.h"
#include "panel/internal/api/phpsettings/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/types/validate.h"

namespace vestrion::api::phpsettings {

void RegisterPHPIni(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

namespace {

// Installing extension packages on the host may take minutes.
constexpr auto kSetDeadline = std::chrono::minutes(8);

struct PHPExtRoutes {
  store::AccountRepo& Accounts;
  store::DomainRepo& Domains;
  store::AccountSettingsRepo& Extensions;
  store::HierarchyRepo& Hierarchy;
  store::SettingsRepo& Audit;
  agentclient::WebInterface& Agent;
  base::Logger Log;
};

base::Result<int64_t> ExtAccount(const PHPExtRoutes& d, const httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  return *id;
}

base::Result<handler::Answer> Catalog(const PHPExtRoutes& /*d*/, httpserver::Request& /*r*/) {
  return handler::JSON(200, types::PHPExtensionCatalog());
}

// ActiveVersions are the distinct PHP versions of the account's active domains.
std::set<std::string> ActiveVersions(const std::vector<types::Domain>& domains) {
  std::set<std::string> out;
  for (const auto& dom : domains) {
    if (dom.State == types::kDomainStateActive && !dom.PHPVersion.empty()) out.insert(dom.PHPVersion);
  }
  return out;
}

base::Result<handler::Answer> GetExtensions(const PHPExtRoutes& d, httpserver::Request& r) {
  auto id = ExtAccount(d, r);
  if (!id) return id.error();
  auto names = d.Extensions.ListAccountPHPExtensions(r.Context(), *id);
  if (!names) return handler::Relabel(names.error(), 500, "internal");
  AccountPHPExtensions answer{.Extensions = std::move(*names)};
  auto domains = d.Domains.ListDomains(r.Context(), *id, "");
  if (!domains) return handler::Relabel(domains.error(), 500, "internal");
  // The host's side is a reading of its PHP files; a version it cannot tell about is left out
  // and the page shows the account's choice alone.
  for (const auto& version : ActiveVersions(*domains)) {
    auto mods = d.Agent.ListPHPModules(r.Context(), rpc::ListPHPModulesReq{.PHPVersion = version});
    if (!mods) {
      d.Log.Warn("php extensions: host modules", {{"version", version}, {"err", mods.error()}});
      continue;
    }
    answer.Host[version] =
        HostPHPModules{.Installed = std::move(mods->Installed), .Everywhere = std::move(mods->Everywhere)};
  }
  return handler::JSON(200, answer);
}

// FailedInstall names the package of the chosen ones that the agent's error says it could not
// install; empty when the error is about something else.
std::string FailedInstall(const std::string& agent_error, const std::string& version,
                          const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const auto ext = types::LookupPHPExtension(name);
    if (!ext) continue;
    const std::string pkg = ext->PackageName(version);
    if (agent_error.find("apt-get install " + pkg + ":") != std::string::npos) return pkg;
  }
  return {};
}

// SetFailure answers a failed agent call in a sentence; the agent's own text, which may hold a
// package manager's output, goes to the panel log only.
base::Error SetFailure(const PHPExtRoutes& d, int64_t account, const std::string& version,
                       const std::string& failed_package, const base::Error& err) {
  d.Log.Warn("php extensions: agent", {{"account", account}, {"version", version}, {"err", err}});
  if (!failed_package.empty())
    return handler::APIError(
        502, "install_failed",
        base::Format("The package %s could not be installed on this server.", failed_package));
  return handler::APIError(502, "agent_error",
                           base::Format("The server could not load the extensions for PHP %s.", version));
}

// PutBack stores the account's former set again and renders the pools of the versions that
// already took the new one with it. The version that failed kept its pool: the agent installs
// before it writes. A pool left with the new set is repaired by the account's next rebuild.
void PutBack(const PHPExtRoutes& d, const base::Context& ctx, const types::Account& acc,
             const std::vector<std::string>& former, const std::vector<std::string>& rendered) {
  if (auto set = d.Extensions.SetAccountPHPExtensions(ctx, acc.ID, former); !set) {
    d.Log.Warn("php extensions: put back", {{"account", acc.ID}, {"err", set.error()}});
  }
  for (const auto& version : rendered) {
    auto res = d.Agent.SetPHPExtensions(
        ctx, rpc::SetPHPExtensionsReq{
                 .UID = acc.UID, .Username = acc.Username, .PHPVersion = version, .Extensions = former});
    if (!res) {
      d.Log.Warn("php extensions: put back pool",
                 {{"account", acc.ID}, {"version", version}, {"err", res.error()}});
    }
  }
}

// CheckNotHostWide refuses a choice of an extension that every site on each of the versions
// loads anyway: it is the server's, not the account's, to switch on or off. One that a version
// loads for every site and another does not stays a choice, for the other; a version the host
// cannot tell about refuses nothing. The agent leaves host-wide extensions alone in any case.
base::Result<void> CheckNotHostWide(const PHPExtRoutes& d, const base::Context& ctx,
                                    const std::set<std::string>& versions,
                                    const std::vector<std::string>& names) {
  if (versions.empty() || names.empty()) return {};
  std::set<std::string> everywhere(names.begin(), names.end());
  for (const auto& version : versions) {
    auto mods = d.Agent.ListPHPModules(ctx, rpc::ListPHPModulesReq{.PHPVersion = version});
    if (!mods) return {};
    std::erase_if(everywhere, [&](const std::string& name) {
      return std::ranges::find(mods->Everywhere, name) == mods->Everywhere.end();
    });
  }
  if (everywhere.empty()) return {};
  return handler::APIError(
      409, "host_wide_extension",
      base::Format("The extension %s is loaded for every site on this server (PHP %s); it "
                   "cannot be switched on or off for one account.",
                   *everywhere.begin(), base::Join({versions.begin(), versions.end()}, ", ")));
}

base::Result<handler::Answer> SetExtensions(const PHPExtRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(kSetDeadline);
  auto id = ExtAccount(d, r);
  if (!id) return id.error();
  auto body = DecodeJSON<SetPHPExtensionsBody>(r);
  if (!body) return body.error();
  for (const auto& name : body->Extensions) {
    if (!types::LookupPHPExtension(name)) {
      return handler::APIError(400, "bad_extension", base::Format("php extension %q not in catalog", name));
    }
  }
  auto acc = d.Accounts.GetAccount(r.Context(), *id);
  if (!acc) return handler::NotFoundAs(acc.error(), "account not found");
  auto domains = d.Domains.ListDomains(r.Context(), *id, "");
  if (!domains) return handler::Relabel(domains.error(), 500, "internal");
  const auto versions = ActiveVersions(*domains);
  if (auto own = CheckNotHostWide(d, r.Context(), versions, body->Extensions); !own) return own.error();
  auto former = d.Extensions.ListAccountPHPExtensions(r.Context(), *id);
  if (!former) return handler::Relabel(former.error(), 500, "internal");
  if (auto set = d.Extensions.SetAccountPHPExtensions(r.Context(), *id, body->Extensions); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  SetPHPExtensionsAnswer answer{.Extensions = body->Extensions};
  std::vector<std::string> rendered;
  for (const auto& version : versions) {
    auto res =
        d.Agent.SetPHPExtensions(r.Context(), rpc::SetPHPExtensionsReq{.UID = acc->UID,
                                                                       .Username = acc->Username,
                                                                       .PHPVersion = version,
                                                                       .Extensions = body->Extensions});
    if (!res) {
      const std::string pkg = FailedInstall(res.error().Message(), version, body->Extensions);
      if (!pkg.empty()) PutBack(d, r.Context(), *acc, *former, rendered);
      return SetFailure(d, *id, version, pkg, res.error());
    }
    rendered.push_back(version);
    answer.Loaded[version] = std::move(res->Loaded);
  }
  Audit(d.Audit, r, "php.extensions", AccountTarget(*id), "ok",
        base::Format("set %d extensions across %d version(s)", answer.Extensions.size(), versions.size()));
  return handler::JSON(200, answer);
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  if (deps.Agent == nullptr) return;
  store::Repos& repos = deps.Repos;
  const PHPExtRoutes d{.Accounts = repos.Accounts,
                       .Domains = repos.Domains,
                       .Extensions = repos.AccountSettings,
                       .Hierarchy = repos.Hierarchy,
                       .Audit = repos.Settings,
                       .Agent = *deps.Agent,
                       .Log = deps.Log};
  using Fn = handler::Func<PHPExtRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/php/extensions", session(Catalog));
  mux.Handle("GET /api/accounts/{id}/php-extensions", session(GetExtensions));
  mux.Handle("PUT /api/accounts/{id}/php-extensions", session(SetExtensions));
  RegisterPHPIni(mux, guards, deps);
}

}  // namespace vestrion::api::phpsettings
