// The panel's operations on the agent's CrowdSec handler group, the agent methods for the CrowdSec
// decisions. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does,
// are in pkg/rpc/messages_crowdsec.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// CrowdSecInterface is the seam to the CrowdSec group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class CrowdSecInterface {
 public:
  virtual ~CrowdSecInterface() = default;

  virtual base::Result<rpc::CrowdSecDecisionsResp> CrowdSecDecisions(
      const base::Context& ctx, const rpc::CrowdSecDecisionsReq& req) = 0;
};

}  // namespace vestrion::agentclient
