// The panel's operations on the agent's PHPIni handler group, the agent methods for php.ini overrides of
// an account's pools. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what
// it does, are in pkg/rpc/messages_phpini.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// PHPIniInterface is the seam to the PHPIni group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class PHPIniInterface {
 public:
  virtual ~PHPIniInterface() = default;

  virtual base::Result<rpc::GetPHPIniOverridesResp> GetPHPIniOverrides(
      const base::Context& ctx, const rpc::GetPHPIniOverridesReq& req) = 0;
  virtual base::Result<rpc::SetPHPIniOverridesResp> SetPHPIniOverrides(
      const base::Context& ctx, const rpc::SetPHPIniOverridesReq& req) = 0;
};

}  // namespace vestrion::agentclient
