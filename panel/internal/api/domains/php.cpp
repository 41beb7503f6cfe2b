// A domain's PHP version, its edge page cache and the WordPress plugin that purges that
// cache when the site's content changes. The PHP version moves through a queued job; the
// cache settings, the purges and the plugin go to the agent within the request. The plugin
// reaches the panel through the session-less purge route with a token of its own domain, of
// which the panel keeps only the digest.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/config/config.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "panel/internal/services/domainconfig/domainconfig.h"
#include "panel/internal/services/phpversions/phpversions.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/types/validate.h"

namespace vestrion::api::domains {
namespace {

constexpr std::string_view kPurgeTokenHeader = "X-Vestrion-Purge-Token";
constexpr size_t kPurgeTokenBytes = 32;

std::string PHPDomainTarget(int64_t id) {
  return "domain:" + std::to_string(id);
}

base::Error PHPInternal(const base::Error& err) {
  return handler::Relabel(err, 500, "internal");
}

// AgentFailed answers every failed agent call alike, an unreachable agent included.
base::Error AgentFailed(const base::Error& err) {
  return handler::Relabel(err, 502, "agent_failed");
}

base::Result<void> RequireAgent(const DomainRoutes& d) {
  if (d.Agent == nullptr) return handler::APIError(503, "no_agent", "agent not connected");
  return {};
}

// OpenDomain reads the domain of the path for a caller that may reach it: its own account
// or an administrator. Anyone else learns nothing of it, not even that it exists.
base::Result<types::Domain> OpenDomain(const DomainRoutes& d, const httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto dom = d.Domains.GetDomain(r.Context(), *id);
  if (!dom) return handler::NotFoundAs(dom.error(), "domain not found");
  if (!OwnAccountOrAdmin(r, dom->AccountID)) return handler::APIError(404, "not_found", "domain not found");
  return dom;
}

base::Result<void> RequireActive(const types::Domain& dom) {
  if (dom.State != types::kDomainStateActive)
    return handler::APIError(409, "not_active", "domain is not active");
  return {};
}

base::Result<types::Account> LoadOwner(const DomainRoutes& d, const base::Context& ctx,
                                       const types::Domain& dom) {
  auto acc = d.Accounts.GetAccount(ctx, dom.AccountID);
  if (!acc) return PHPInternal(acc.error());
  return acc;
}

bool PHPVersionSupported(std::string_view version) {
  const auto versions = types::SupportedPHPVersions();
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

base::Error UnsupportedPHPVersion() {
  std::vector<std::string> versions;
  for (const std::string_view v : types::SupportedPHPVersions()) versions.emplace_back(v);
  return handler::APIError(400, "bad_php_version",
                           "unsupported php_version; supported: " + base::Join(versions, ", "));
}

base::Result<handler::Answer> ListPHPVersions(const DomainRoutes& d, httpserver::Request& r) {
  PHPVersionsResponse out;
  out.Versions = HostPHPVersions(d, r.Context(), &out.Default);
  out.FromHost = !out.Versions.empty();
  if (!out.FromHost) {
    for (const std::string_view v : types::SupportedPHPVersions()) out.Versions.emplace_back(v);
  }
  return handler::JSON(200, out);
}

// RemoveOldPool tells the agent whether the account's pool of the domain's current version
// may go: not while another live domain of the account still runs on it. When the domains
// cannot be listed the pool stays: an idle pool costs little, a missing one takes another
// site down.
bool RemoveOldPool(const DomainRoutes& d, const base::Context& ctx, const types::Domain& dom,
                   std::string_view new_version) {
  if (dom.PHPVersion == new_version) return true;
  auto others = d.Domains.ListDomains(ctx, dom.AccountID, "");
  if (!others) return false;
  return std::none_of(others->begin(), others->end(), [&](const types::Domain& other) {
    return other.ID != dom.ID && other.State != types::kDomainStateDeleting &&
           other.PHPVersion == dom.PHPVersion;
  });
}

base::Result<handler::Answer> ChangePHPVersion(const DomainRoutes& d, httpserver::Request& r) {
  const base::Context& ctx = r.Context();
  auto dom = OpenDomain(d, r);
  if (!dom) return dom.error();
  if (auto active = RequireActive(*dom); !active) return active.error();
  auto body = DecodeJSON<ChangePHPBody>(r);
  if (!body) return body.error();
  if (auto usable = CheckPHPVersion(d, ctx, body->PHPVersion); !usable) return usable.error();
  auto acc = LoadOwner(d, ctx, *dom);
  if (!acc) return acc.error();

  rpc::SetPHPVersionReq req{.Domain = dom->Name,
                            .UID = acc->UID,
                            .Username = acc->Username,
                            .OldVersion = dom->PHPVersion,
                            .NewVersion = body->PHPVersion,
                            .DocumentRoot = dom->DocRoot,
                            .RemoveOldPool = RemoveOldPool(d, ctx, *dom, body->PHPVersion),
                            .Suspended = acc->Suspended};
  if (auto exts = d.AccountSettings.ListAccountPHPExtensions(ctx, acc->ID)) req.Extensions = std::move(*exts);
  if (auto pkg = d.Packages.GetPackage(ctx, acc->PackageID)) req.FPMWarmWorkers = pkg->Limits.FPMWarmWorkers;
  // The version and the job that moves the site to it go in together.
  auto job = d.Work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    if (auto set = store::SetDomainPHPVersion(conn, dom->ID, body->PHPVersion); !set) return set.error();
    return jobs::Enqueue<jobs::DomainPHPVersion>(conn, {.DomainID = dom->ID, .Req = req}, dom->AccountID,
                                                 dom->Name);
  });
  if (!job) return PHPInternal(job.error());
  WakeWorker(d);
  Audit(d.Audit, r, "domain.php_version", PHPDomainTarget(dom->ID), "ok",
        base::Format("%s -> %s", dom->PHPVersion, body->PHPVersion));
  return handler::JSON(202, DeleteDomainResponse{.JobID = *job});
}

base::Result<handler::Answer> ChangeDomainCache(const DomainRoutes& d, httpserver::Request& r) {
  const base::Context& ctx = r.Context();
  auto dom = OpenDomain(d, r);
  if (!dom) return dom.error();
  if (auto active = RequireActive(*dom); !active) return active.error();
  auto body = DecodeJSON<DomainCacheBody>(r);
  if (!body) return body.error();
  if (body->TTLSeconds < 0) return handler::APIError(400, "bad_request", "ttl_seconds must be >= 0");
  if (auto agent = RequireAgent(d); !agent) return agent.error();
  auto acc = LoadOwner(d, ctx, *dom);
  if (!acc) return acc.error();
  // Turning the cache off is never refused by the plan.
  if (body->Enabled) {
    auto pkg = d.Packages.GetPackage(ctx, acc->PackageID);
    if (!pkg) return PHPInternal(pkg.error());
    if (!pkg->Limits.PageCacheAllowed) {
      return handler::APIError(403, "limit_exceeded", "page cache is not available on this plan");
    }
  }
  if (auto set = d.Domains.SetDomainCache(ctx, dom->ID, body->Enabled, body->TTLSeconds); !set) {
    return PHPInternal(set.error());
  }
  // A failed call leaves the settings stored; the next re-application of the vhost carries them.
  dom->CacheEnabled = body->Enabled;
  dom->CacheTTLSeconds = body->TTLSeconds;
  const rpc::CreateDomainConfigReq req =
      domainconfig::BuildDomainConfigReq(ctx, *dom, *acc, d.ConfigSources());
  if (auto applied = d.Agent->CreateDomainConfig(ctx, req); !applied) return AgentFailed(applied.error());
  Audit(d.Audit, r, "domain.cache", PHPDomainTarget(dom->ID), "ok",
        base::Format("enabled=%t ttl=%d", body->Enabled, body->TTLSeconds));
  return handler::JSON(
      200, DomainCacheResponse{.CacheEnabled = body->Enabled, .CacheTTLSeconds = body->TTLSeconds});
}

// ReadPurgeBody never fails: a missing or unreadable body, or one that decodes only in
// part, purges at least what it names, and everything when it names nothing.
PurgeCacheBody ReadPurgeBody(httpserver::Request& r) {
  PurgeCacheBody body;
  auto text = r.ReadBody(httpserver::kMaxJSONBody);
  if (!text) return body;
  (void)base::json::UnmarshalInto(*text, body);
  return body;
}

base::Result<rpc::PurgePageCacheResp> Purge(const DomainRoutes& d, const base::Context& ctx,
                                            const types::Domain& dom, const PurgeCacheBody& body) {
  // A path names a page of the domain's own: one without its leading "/" would run on into
  // another host's key ("shop.com" and ".au/").
  for (const std::string& path : body.Paths) {
    if (!path.empty() && !path.starts_with('/'))
      return handler::APIError(400, "bad_request", "paths must begin with \"/\"");
  }
  auto purged = d.Agent->PurgePageCache(
      ctx,
      rpc::PurgePageCacheReq{.Domain = dom.Name, .Paths = body.Paths, .All = body.All || body.Paths.empty()});
  if (!purged) return AgentFailed(purged.error());
  return purged;
}

base::Result<handler::Answer> PurgeDomainCache(const DomainRoutes& d, httpserver::Request& r) {
  auto dom = OpenDomain(d, r);
  if (!dom) return dom.error();
  if (auto agent = RequireAgent(d); !agent) return agent.error();
  const PurgeCacheBody body = ReadPurgeBody(r);
  auto purged = Purge(d, r.Context(), *dom, body);
  if (!purged) return purged.error();
  Audit(d.Audit, r, "domain.cache_purge", PHPDomainTarget(dom->ID), "ok",
        base::Format("all=%t paths=%d purged=%d", body.All || body.Paths.empty(),
                     static_cast<int64_t>(body.Paths.size()), purged->Purged));
  return handler::JSON(200, PurgeCacheResponse{.Purged = purged->Purged});
}

// RewriteWPCachePlugin writes dom's installed plugin again with a new token and the panel's
// address; the former token ends with it.
base::Result<void> RewriteWPCachePlugin(const DomainRoutes& d, const base::Context& ctx,
                                        const types::Domain& dom) {
  auto acc = d.Accounts.GetAccount(ctx, dom.AccountID);
  if (!acc) return acc.error();
  auto random = base::RandomBytes(kPurgeTokenBytes);
  if (!random) return random.error();
  const std::string token = base::HexEncode(*random);
  if (auto set = d.Domains.SetDomainPurgeTokenHash(ctx, dom.ID, base::Sha256Hex(token)); !set)
    return set.error();
  auto written = d.Agent->WriteWPCachePlugin(
      ctx, rpc::WriteWPCachePluginReq{
               .UID = acc->UID, .DocumentRoot = dom.DocRoot, .PanelURL = d.PanelURL, .Token = token});
  if (!written) return written.error();
  return {};
}

base::Result<handler::Answer> InstallWPCachePlugin(const DomainRoutes& d, httpserver::Request& r) {
  const base::Context& ctx = r.Context();
  auto dom = OpenDomain(d, r);
  if (!dom) return dom.error();
  if (auto agent = RequireAgent(d); !agent) return agent.error();
  auto acc = LoadOwner(d, ctx, *dom);
  if (!acc) return acc.error();
  auto random = base::RandomBytes(kPurgeTokenBytes);
  if (!random) return handler::APIError(500, "internal", "token generation failed");
  // The token goes to the plugin file only; the panel keeps its digest, so a leaked store
  // gives no token.
  const std::string token = base::HexEncode(*random);
  if (auto set = d.Domains.SetDomainPurgeTokenHash(ctx, dom->ID, base::Sha256Hex(token)); !set) {
    return PHPInternal(set.error());
  }
  auto written = d.Agent->WriteWPCachePlugin(
      ctx, rpc::WriteWPCachePluginReq{
               .UID = acc->UID, .DocumentRoot = dom->DocRoot, .PanelURL = d.PanelURL, .Token = token});
  if (!written) return AgentFailed(written.error());
  Audit(d.Audit, r, "domain.wp_cache_plugin", PHPDomainTarget(dom->ID), "ok", "installed");
  return handler::JSON(200, WPCachePluginResponse{.Installed = true, .Path = written->Path});
}

base::Result<handler::Answer> RemoveWPCachePlugin(const DomainRoutes& d, httpserver::Request& r) {
  const base::Context& ctx = r.Context();
  auto dom = OpenDomain(d, r);
  if (!dom) return dom.error();
  if (auto agent = RequireAgent(d); !agent) return agent.error();
  auto acc = LoadOwner(d, ctx, *dom);
  if (!acc) return acc.error();
  // The token stays valid until the plugin that holds it is gone.
  auto removed = d.Agent->WriteWPCachePlugin(
      ctx, rpc::WriteWPCachePluginReq{.UID = acc->UID, .DocumentRoot = dom->DocRoot, .Remove = true});
  if (!removed) return AgentFailed(removed.error());
  if (auto cleared = d.Domains.SetDomainPurgeTokenHash(ctx, dom->ID, ""); !cleared) {
    return PHPInternal(cleared.error());
  }
  Audit(d.Audit, r, "domain.wp_cache_plugin", PHPDomainTarget(dom->ID), "ok", "removed");
  return handler::JSON(200, WPCachePluginResponse{.Installed = false});
}

// PurgeCacheByToken serves the plugin, which has no session: the token names the domain.
base::Result<handler::Answer> PurgeCacheByToken(const DomainRoutes& d, httpserver::Request& r) {
  const std::string token(base::Trim(r.Header().Get(kPurgeTokenHeader)));
  if (token.empty()) return handler::APIError(401, "unauthenticated", "purge token required");
  // Unknown and unreadable alike: the answer tells a guesser nothing.
  auto dom = d.Domains.GetDomainByPurgeTokenHash(r.Context(), base::Sha256Hex(token));
  if (!dom) return handler::APIError(401, "unauthenticated", "invalid purge token");
  if (auto agent = RequireAgent(d); !agent) return agent.error();
  auto purged = Purge(d, r.Context(), *dom, ReadPurgeBody(r));
  if (!purged) return purged.error();
  return handler::JSON(200, PurgeCacheResponse{.Purged = purged->Purged});
}

}  // namespace

namespace {

// Supported is the host's answer narrowed to the versions the panel offers, with the default
// kept only when it is one of them.
std::vector<std::string> Supported(phpversions::Installed host, std::string* dflt) {
  std::vector<std::string> out;
  for (std::string& v : host.Versions) {
    if (PHPVersionSupported(v)) out.push_back(std::move(v));
  }
  if (dflt != nullptr && std::find(out.begin(), out.end(), host.Default) != out.end()) *dflt = host.Default;
  return out;
}

}  // namespace

std::vector<std::string> HostPHPVersions(const DomainRoutes& d, const base::Context& ctx, std::string* dflt) {
  if (d.PHPVersions == nullptr) return {};
  return Supported(d.PHPVersions->Refresh(ctx), dflt);
}

base::Result<void> CheckPHPVersion(const DomainRoutes& d, const base::Context& ctx,
                                   std::string_view version) {
  if (!PHPVersionSupported(version)) return UnsupportedPHPVersion();
  if (d.PHPVersions == nullptr) return {};
  const std::vector<std::string> installed = Supported(d.PHPVersions->Check(ctx, version), nullptr);
  if (installed.empty() || std::find(installed.begin(), installed.end(), version) != installed.end())
    return {};
  return handler::APIError(
      400, "php_version_not_installed",
      base::Format(
          "PHP %s is not installed on this server (installed: %s); choose an installed version, or ask "
          "an administrator to install PHP %s",
          version, base::Join(installed, ", "), version));
}

base::Result<int64_t> FollowPanelURL(const DomainRoutes& d, const base::Context& ctx) {
  auto written_for = d.Audit.GetSetting(ctx, kSettingWPCachePluginURL);
  if (written_for && *written_for == d.PanelURL) return 0;
  if (!written_for && !written_for.error().Is(store::ErrNotFound))
    return base::Wrap(written_for.error(), "cache plugins: panel address");
  auto domains = d.Domains.ListDomainsWithPurgeToken(ctx);
  if (!domains) return base::Wrap(domains.error(), "cache plugins");
  if (!domains->empty() && d.Agent == nullptr) return base::New("cache plugins: no agent");
  int64_t written = 0;
  base::Error first;
  for (const types::Domain& dom : *domains) {
    auto wrote = RewriteWPCachePlugin(d, ctx, dom);
    if (!wrote) {
      d.Log.Warn("cache plugin not moved to the panel's address",
                 {{"domain", dom.Name}, {"url", d.PanelURL}, {"err", wrote.error()}});
      if (!first) first = wrote.error();
      continue;
    }
    ++written;
  }
  if (first)
    return base::Wrap(first, "cache plugins: %d of %d not written",
                      static_cast<int64_t>(domains->size()) - written, static_cast<int64_t>(domains->size()));
  if (auto kept = d.Audit.SetSetting(ctx, kSettingWPCachePluginURL, d.PanelURL); !kept)
    return base::Wrap(kept.error(), "cache plugins: keep the panel address");
  return written;
}

std::string PanelLoopbackURL(std::string_view listen_addr) {
  std::string addr(base::Trim(listen_addr));
  if (addr.empty()) addr = std::string(config::kDefaultListenAddr);
  if (addr.starts_with(':')) addr = "127.0.0.1" + addr;
  return "http://" + addr;
}

void RegisterDomainPHPRoutes(httpserver::ServeMux& mux, auth::Service& guards, const DomainRoutes& d) {
  using Fn = handler::Func<DomainRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/domains/php-versions", session(ListPHPVersions));
  mux.Handle("PATCH /api/domains/{id}/php", session(ChangePHPVersion));
  mux.Handle("PATCH /api/domains/{id}/cache", session(ChangeDomainCache));
  mux.Handle("POST /api/domains/{id}/purge-cache", session(PurgeDomainCache));
  mux.Handle("POST /api/domains/{id}/cache/wp-plugin", session(InstallWPCachePlugin));
  mux.Handle("DELETE /api/domains/{id}/cache/wp-plugin", session(RemoveWPCachePlugin));
  mux.Handle("POST /api/cache/purge", handler::Serve(d, Fn(PurgeCacheByToken)));
}

}  // namespace vestrion::api::domains
