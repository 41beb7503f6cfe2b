// The panel's operations on the agent's SSH handler group, the agent methods for the SSH jail and the
// accounts' authorized keys. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp,
// and what it does, are in pkg/rpc/messages_ssh.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// SSHInterface is the seam to the SSH group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class SSHInterface {
 public:
  virtual ~SSHInterface() = default;

  virtual base::Result<rpc::InstallSSHJailResp> InstallSSHJail(const base::Context& ctx,
                                                               const rpc::InstallSSHJailReq& req) = 0;
  virtual base::Result<rpc::SSHStatusResp> SSHStatus(const base::Context& ctx,
                                                     const rpc::SSHStatusReq& req) = 0;
  virtual base::Result<rpc::SetAuthorizedKeysResp> SetAuthorizedKeys(
      const base::Context& ctx, const rpc::SetAuthorizedKeysReq& req) = 0;
};

}  // namespace vestrion::agentclient
