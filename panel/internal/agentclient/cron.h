// The panel's operations on the agent's Cron handler group, the agent methods for accounts' crontabs.
// Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does, are in
// pkg/rpc/messages_cron.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// CronInterface is the seam to the Cron group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class CronInterface {
 public:
  virtual ~CronInterface() = default;

  virtual base::Result<rpc::CronApplyResp> CronApply(const base::Context& ctx,
                                                     const rpc::CronApplyReq& req) = 0;
  virtual base::Result<rpc::CronClearResp> CronClear(const base::Context& ctx,
                                                     const rpc::CronClearReq& req) = 0;
  virtual base::Result<rpc::CronReadResp> CronRead(const base::Context& ctx, const rpc::CronReadReq& req) = 0;
};

}  // namespace vestrion::agentclient
