// The web handler group: a domain's whole web serving (document root, PHP version with its
// extensions, the account's FPM pool, the Apache backend vhost, the nginx front vhost),
// its removal, PHP version and extension changes, PHP installation, status, and the
// re-rendering of an account's pools; the site pages, suspended sites and the panel's own
// vhost; the edge page cache purge and the WordPress cache plugin; per-account Redis caches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/phpext/phpext.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/groups/web/redis/redis.h"
#include "agent/host/fsops/fsops.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::agent::web {

inline constexpr std::string_view kCertRoot = "/var/lib/vestrion/ssl";

// FrontVhost is a domain's nginx front vhost.
struct FrontVhost {
  std::string Domain;
  std::vector<std::string> Aliases;
  uint32_t UID = 0;
  std::string DocumentRoot;
  std::string SSLCertPath;
  std::string SSLKeyPath;
  bool HasSSL = false;
  std::string BackendAddr;  // empty: 127.0.0.1:8080
  bool WAFDisabled = false;
  bool CacheEnabled = false;
  int64_t CacheTTL = 0;
};

// BackendVhost is a domain's Apache backend vhost, which hands PHP to the pool's socket.
struct BackendVhost {
  std::string Domain;
  std::vector<std::string> Aliases;
  uint32_t UID = 0;
  std::string Username;
  std::string DocumentRoot;
  std::string Socket;
  std::string PHPVersion;
};

// FrontServer and BackendServer are what the group uses of the nginx and Apache managers;
// each writes, tests, rolls back and reloads its own files under its own lock.
class FrontServer {
 public:
  virtual ~FrontServer() = default;
  virtual const std::string& SitesDir() const = 0;
  virtual base::Result<void> Apply(const base::Context& ctx, const FrontVhost& vhost) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, const std::string& domain) = 0;
  virtual base::Result<void> TestConfig(const base::Context& ctx) = 0;
  // ServerNames gives the names the domain's vhost serves (the domain and its aliases), or
  // nothing when there is no vhost.
  virtual std::vector<std::string> ServerNames(const std::string& domain) const = 0;
};

class BackendServer {
 public:
  virtual ~BackendServer() = default;
  virtual const std::string& SitesDir() const = 0;
  virtual base::Result<void> Apply(const base::Context& ctx, const BackendVhost& vhost) = 0;
  // ApplySuspended puts the vhost that answers every request of domain with 503 and the
  // suspended page; username selects the account's log directory.
  virtual base::Result<void> ApplySuspended(const base::Context& ctx, const std::string& domain,
                                            const std::string& username) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, const std::string& domain) = 0;
  virtual base::Result<void> TestConfig(const base::Context& ctx) = 0;
};

// Where the group works on the host; tests point these at a temporary root.
struct Paths {
  std::string HomeRoot = "/home";
  std::string SitePagesDir = "/etc/vestrion/site-pages";
  std::string PageCacheDir = std::string(nginx::kCacheDir);
  // Where the panel keeps each domain's certificate and key, in a directory named after it.
  std::string CertRoot = std::string(kCertRoot);
};

struct Deps {
  base::Logger Logger;
  FrontServer& Nginx;
  BackendServer& Apache;
  phpfpm::Manager& Phpfpm;
  phpext::Manager& Phpext;
  redis::Manager& Redis;
  Paths Locations;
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
  // RemoveCertificates deletes the domain's certificate directory once no vhost names it.
  base::Result<void> RemoveCertificates(const std::string& domain);
  base::Result<rpc::CreateDomainConfigResp> CreateSuspendedDomainConfig(
      const base::Context& ctx, const rpc::CreateDomainConfigReq& req);

  base::Logger logger_;
  FrontServer& nginx_;
  BackendServer& apache_;
  phpfpm::Manager& phpfpm_;
  phpext::Manager& phpext_;
  redis::Manager& redis_;
  Paths paths_;
  fsops::Homes homes_;  // the accounts' homes under paths_.HomeRoot
};

}  // namespace vestrion::agent::web
