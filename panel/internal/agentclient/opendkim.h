// The panel's operations on the agent's OpenDKIM handler group, the agent methods for the OpenDKIM signer.
// Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what it does, are in
// pkg/rpc/messages_opendkim.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// OpenDKIMInterface is the seam to the OpenDKIM group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class OpenDKIMInterface {
 public:
  virtual ~OpenDKIMInterface() = default;

  virtual base::Result<rpc::InstallOpenDKIMResp> InstallOpenDKIM(const base::Context& ctx,
                                                                 const rpc::InstallOpenDKIMReq& req) = 0;
};

}  // namespace vestrion::agentclient
