// The panel's operations on the agent's Rspamd handler group, the agent methods for the Rspamd filter and
// its maps. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does,
// are in pkg/rpc/messages_rspamd.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// RspamdInterface is the seam to the Rspamd group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class RspamdInterface {
 public:
  virtual ~RspamdInterface() = default;

  virtual base::Result<rpc::InstallRspamdResp> InstallRspamd(const base::Context& ctx,
                                                             const rpc::InstallRspamdReq& req) = 0;
  virtual base::Result<rpc::RemoveRspamdMapsResp> RemoveRspamdMaps(const base::Context& ctx,
                                                                   const rpc::RemoveRspamdMapsReq& req) = 0;
  virtual base::Result<rpc::RenderRspamdMapsResp> RenderRspamdMaps(const base::Context& ctx,
                                                                   const rpc::RenderRspamdMapsReq& req) = 0;
  virtual base::Result<rpc::RspamdStatusResp> RspamdStatus(const base::Context& ctx,
                                                           const rpc::RspamdStatusReq& req) = 0;
};

}  // namespace vestrion::agentclient
