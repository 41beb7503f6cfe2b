// The panel's operations on the agent's Metrics handler group, the agent methods for resource metrics of
// accounts. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does,
// are in pkg/rpc/messages_metrics.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// MetricsInterface is the seam to the Metrics group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class MetricsInterface {
 public:
  virtual ~MetricsInterface() = default;

  virtual base::Result<rpc::GetResourceMetricsResp> GetResourceMetrics(
      const base::Context& ctx, const rpc::GetResourceMetricsReq& req) = 0;
};

}  // namespace vestrion::agentclient
