// The panel's operations on the agent's Core handler group, the agent methods for the agent itself.
// Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does, are in
// pkg/rpc/messages_core.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// CoreInterface is the seam to the Core group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class CoreInterface {
 public:
  virtual ~CoreInterface() = default;

  virtual base::Result<rpc::PingResp> Ping(const base::Context& ctx) = 0;
};

}  // namespace vestrion::agentclient
