// The web handler group: a domain's whole web serving (document root, PHP version with its
// extensions, the account's FPM pool, the Apache backend vhost, the nginx front vhost),
// its removal, PHP version and extension changes, PHP installation, status, and the
// re-rendering of an account's pools; the site pages, suspended sites and the panel's own
// vhost; the edge page cache purge and the WordPress cache plugin; per-account Redis caches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/phpext/phpext.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/groups/web/redis/redis.h"
#include "agent/host/fsops/fsops.h"
#include "agent/host/ownwrites/ownwrites.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::agent::web {

inline constexpr std::string_view kCertRoot = "/var/lib/vestrion/ssl";
inline constexpr std::string_view kPanelFrontKeyFile = "/etc/nginx/vestrion-panel-front.conf";
// The header in which the panel's vhost hands the panel its front key; the panel reads it.
inline constexpr std::string_view kFrontKeyHeader = "X-Vestrion-Front";

// Where the group works on the host; tests point these at a temporary root.
struct Paths {
  std::string HomeRoot = "/home";
  std::string SitePagesDir = "/etc/vestrion/site-pages";
  std::string PageCacheDir = std::string(nginx::kCacheDir);
  // Where the panel keeps each domain's certificate and key, in a directory named after it.
  std::string CertRoot = std::string(kCertRoot);
  // The header line with the panel's front key, which the panel's own vhost includes: outside
  // the sites directory, whose files every user may read, and outside what nginx includes by
  // itself.
  std::string PanelFrontKeyFile = std::string(kPanelFrontKeyFile);
};

struct Deps {
  base::Logger Logger;
  nginx::Manager& Nginx;
  apache::Manager& Apache;
  phpfpm::Manager& Phpfpm;
  phpext::Manager& Phpext;
  redis::Manager& Redis;
  Paths Locations;
  ownwrites::Registry* OwnWrites = nullptr;  // told of template writes into homes; may be none
};

class Handlers {
 public:
  using Group = rpc::group::Web;

  explicit Handlers(Deps deps);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher);
  // EnsureDefaultSitePages writes each built-in site page that is missing; a failure is
  // only logged, the methods serve all the same.
  void EnsureDefaultSitePages();
  // TurnOffServerPages keeps Apache's own pages off (apache::Manager::TurnOffServerPages); a
  // failure is only logged.
  void TurnOffServerPages(const base::Context& ctx);
  // UpgradeEarlierForms renders the Apache vhosts and the pools that an earlier agent wrote in
  // an earlier form in the current one, so that a pool re-rendered alone later still meets a
  // vhost that can open it. Apache first moves off its former address (MoveApacheOffFormerPort);
  // while it cannot, the vhosts stay where it listens. The vhosts go as one batch, then the
  // pools, each on its master; a file already current is not touched, so a start with nothing
  // to change writes, tests and reloads nothing. Failures are logged.
  void UpgradeEarlierForms(const base::Context& ctx);
  // MoveApacheOffFormerPort moves a host whose Apache still listens on apache::kFormerListen
  // (its web set-up not run again since the upgrade) to apache::kListen: Apache's files and
  // nginx's vhosts are written and tested together, and all are put back when a test fails;
  // then nginx reloads, then Apache. It reports whether Apache listens on apache::kListen in
  // its files, as the vhosts the agent writes need (true too where the agent does not manage
  // Apache's address).
  bool MoveApacheOffFormerPort(const base::Context& ctx);

  base::Result<rpc::CreateDomainConfigResp> CreateDomainConfig(const base::Context& ctx,
                                                               const rpc::CreateDomainConfigReq& req);
  // RemoveDomainConfig removes the domain's vhosts, its certificate directory and the cached
  // pages of its names, and the account's pool (all of them without a version) unless the
  // request keeps it. Every step runs whatever the others did, and one whose object is gone
  // already succeeds, so a repeated request completes a removal that stopped half-way.
  base::Result<rpc::RemoveDomainConfigResp> RemoveDomainConfig(const base::Context& ctx,
                                                               const rpc::RemoveDomainConfigReq& req);
  // RemoveAccountPools removes every pool of the account on every version; with none left
  // it succeeds and changes nothing, so the account's removal may ask again.
  base::Result<rpc::RemoveAccountPoolsResp> RemoveAccountPools(const base::Context& ctx,
                                                               const rpc::RemoveAccountPoolsReq& req);
  base::Result<rpc::SetPHPVersionResp> SetPHPVersion(const base::Context& ctx,
                                                     const rpc::SetPHPVersionReq& req);
  base::Result<rpc::InstallPHPResp> InstallPHP(const base::Context& ctx, const rpc::InstallPHPReq& req);
  base::Result<rpc::ListPHPModulesResp> ListPHPModules(const base::Context& ctx,
                                                       const rpc::ListPHPModulesReq& req);
  base::Result<rpc::WebStatusResp> WebStatus(const base::Context& ctx, const rpc::WebStatusReq& req);
  base::Result<rpc::SetPHPExtensionsResp> SetPHPExtensions(const base::Context& ctx,
                                                           const rpc::SetPHPExtensionsReq& req);
  base::Result<rpc::RetuneFPMPoolsResp> RetuneFPMPools(const base::Context& ctx,
                                                       const rpc::RetuneFPMPoolsReq& req);
  base::Result<rpc::SetWebSuspendedResp> SetWebSuspended(const base::Context& ctx,
                                                         const rpc::SetWebSuspendedReq& req);
  base::Result<rpc::WritePanelAutohostResp> WritePanelAutohost(const base::Context& ctx,
                                                               const rpc::WritePanelAutohostReq& req);
  base::Result<rpc::WriteSitePagesResp> WriteSitePages(const base::Context& ctx,
                                                       const rpc::WriteSitePagesReq& req);
  base::Result<rpc::PurgePageCacheResp> PurgePageCache(const base::Context& ctx,
                                                       const rpc::PurgePageCacheReq& req);
  base::Result<rpc::SetObjectCacheResp> SetObjectCache(const base::Context& ctx,
                                                       const rpc::SetObjectCacheReq& req);
  base::Result<rpc::WriteWPCachePluginResp> WriteWPCachePlugin(const base::Context& ctx,
                                                               const rpc::WriteWPCachePluginReq& req);

 private:
  base::Result<void> PrepareDocRoot(const rpc::CreateDomainConfigReq& req);
  // PoolExtensions installs the named extensions a pool of version needs and gives the shared
  // objects its extension lines name. Those the FPM SAPI loads for every pool are left out and
  // left alone: they are the host's, and switching one off for FPM would take it from every
  // other account's pools. A rebuild of a site (rebuild true) leaves out, and logs, an
  // extension whose package the host cannot install: the site comes up without it. The
  // account's own choice of extensions (rebuild false) fails on it, to be told.
  base::Result<std::vector<std::string>> PoolExtensions(const base::Context& ctx, std::string_view version,
                                                        const std::vector<std::string>& names,
                                                        bool rebuild = true);
  // ApplyPool makes the pool's directories in the account's home and applies the pool.
  base::Result<void> ApplyPool(const base::Context& ctx, const phpfpm::Pool& pool);
  // ApplyPools does the same for pools together: one test and one reload per PHP version.
  std::vector<base::Result<void>> ApplyPools(const base::Context& ctx,
                                             const std::vector<phpfpm::Pool>& pools);
  // MakePHPDirs makes the account's PHP directories in its home.
  base::Result<void> MakePHPDirs(uint32_t uid);
  // RemoveCertificates deletes the domain's certificate directory once no vhost names it.
  base::Result<void> RemoveCertificates(const std::string& domain);
  // ApplyVhosts applies the domain's front vhost beside apply_backend, its backend vhost, and
  // waits until nginx serves the front; a new front goes again when the backend's change failed.
  base::Result<void> ApplyVhosts(const base::Context& ctx, const rpc::CreateDomainConfigReq& req,
                                 const std::function<base::Result<void>()>& apply_backend);
  // AwaitSite waits until nginx serves the domain's vhost and, with through_backend, Apache
  // its own vhost behind it; a site that does not is logged.
  void AwaitSite(const std::string& domain, bool through_backend = false);
  base::Result<rpc::CreateDomainConfigResp> CreateSuspendedDomainConfig(
      const base::Context& ctx, const rpc::CreateDomainConfigReq& req);

  base::Logger logger_;
  nginx::Manager& nginx_;
  apache::Manager& apache_;
  phpfpm::Manager& phpfpm_;
  phpext::Manager& phpext_;
  redis::Manager& redis_;
  Paths paths_;
  fsops::Homes homes_;  // the accounts' homes under paths_.HomeRoot
  ownwrites::Registry* own_writes_;
};

}  // namespace vestrion::agent::web
