// The panel's operations on the agent's Web handler group, the agent methods for web serving: domain
// configurations, PHP-FPM pools, the page cache, site pages and the object cache. Operation X sends the
// agent method X; its records rpc::XReq and rpc::XResp, and what it does, are in pkg/rpc/messages_web.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// WebInterface is the seam to the Web group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class WebInterface {
 public:
  virtual ~WebInterface() = default;

  virtual base::Result<rpc::CreateDomainConfigResp> CreateDomainConfig(
      const base::Context& ctx, const rpc::CreateDomainConfigReq& req) = 0;
  virtual base::Result<rpc::InstallPHPResp> InstallPHP(const base::Context& ctx,
                                                       const rpc::InstallPHPReq& req) = 0;
  virtual base::Result<rpc::ListPHPModulesResp> ListPHPModules(const base::Context& ctx,
                                                               const rpc::ListPHPModulesReq& req) = 0;
  virtual base::Result<rpc::PurgePageCacheResp> PurgePageCache(const base::Context& ctx,
                                                               const rpc::PurgePageCacheReq& req) = 0;
  virtual base::Result<rpc::RemoveAccountPoolsResp> RemoveAccountPools(
      const base::Context& ctx, const rpc::RemoveAccountPoolsReq& req) = 0;
  virtual base::Result<rpc::RemoveDomainConfigResp> RemoveDomainConfig(
      const base::Context& ctx, const rpc::RemoveDomainConfigReq& req) = 0;
  virtual base::Result<rpc::RetuneFPMPoolsResp> RetuneFPMPools(const base::Context& ctx,
                                                               const rpc::RetuneFPMPoolsReq& req) = 0;
  virtual base::Result<rpc::SetObjectCacheResp> SetObjectCache(const base::Context& ctx,
                                                               const rpc::SetObjectCacheReq& req) = 0;
  virtual base::Result<rpc::SetPHPExtensionsResp> SetPHPExtensions(const base::Context& ctx,
                                                                   const rpc::SetPHPExtensionsReq& req) = 0;
  virtual base::Result<rpc::SetPHPVersionResp> SetPHPVersion(const base::Context& ctx,
                                                             const rpc::SetPHPVersionReq& req) = 0;
  virtual base::Result<rpc::SetWebSuspendedResp> SetWebSuspended(const base::Context& ctx,
                                                                 const rpc::SetWebSuspendedReq& req) = 0;
  virtual base::Result<rpc::WebStatusResp> WebStatus(const base::Context& ctx,
                                                     const rpc::WebStatusReq& req) = 0;
  virtual base::Result<rpc::WritePanelAutohostResp> WritePanelAutohost(
      const base::Context& ctx, const rpc::WritePanelAutohostReq& req) = 0;
  virtual base::Result<rpc::WriteSitePagesResp> WriteSitePages(const base::Context& ctx,
                                                               const rpc::WriteSitePagesReq& req) = 0;
  virtual base::Result<rpc::WriteWPCachePluginResp> WriteWPCachePlugin(
      const base::Context& ctx, const rpc::WriteWPCachePluginReq& req) = 0;
};

}  // namespace vestrion::agentclient
