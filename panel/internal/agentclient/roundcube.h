// The panel's operations on the agent's Roundcube handler group, the agent methods for the Roundcube
// webmail. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does,
// are in pkg/rpc/messages_roundcube.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// RoundcubeInterface is the seam to the Roundcube group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class RoundcubeInterface {
 public:
  virtual ~RoundcubeInterface() = default;

  virtual base::Result<rpc::InstallRoundcubeResp> InstallRoundcube(const base::Context& ctx,
                                                                   const rpc::InstallRoundcubeReq& req) = 0;
  virtual base::Result<rpc::RoundcubeMasterPassResp> RoundcubeMasterPass(
      const base::Context& ctx, const rpc::RoundcubeMasterPassReq& req) = 0;
  virtual base::Result<rpc::RoundcubeStatusResp> RoundcubeStatus(const base::Context& ctx,
                                                                 const rpc::RoundcubeStatusReq& req) = 0;
};

}  // namespace vestrion::agentclient
