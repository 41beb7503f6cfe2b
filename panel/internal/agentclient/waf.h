// The panel's operations on the agent's WAF handler group, the agent methods for the web application
// firewall. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does,
// are in pkg/rpc/messages_waf.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// WAFInterface is the seam to the WAF group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class WAFInterface {
 public:
  virtual ~WAFInterface() = default;

  virtual base::Result<rpc::WAFSetModeResp> WAFSetMode(const base::Context& ctx,
                                                       const rpc::WAFSetModeReq& req) = 0;
};

}  // namespace vestrion::agentclient
