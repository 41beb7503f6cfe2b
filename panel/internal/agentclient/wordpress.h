// The panel's operations on the agent's WordPress handler group, the agent methods for WordPress
// installation, staging and promotion. Operation X sends the agent method X; its records rpc::XReq and
// rpc::XResp, and what it does, are in pkg/rpc/messages_wordpress.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// WordPressInterface is the seam to the WordPress group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class WordPressInterface {
 public:
  virtual ~WordPressInterface() = default;

  virtual base::Result<rpc::CheckWordPressHostResp> CheckWordPressHost(
      const base::Context& ctx, const rpc::CheckWordPressHostReq& req) = 0;
  virtual base::Result<rpc::InstallWordPressResp> InstallWordPress(const base::Context& ctx,
                                                                   const rpc::InstallWordPressReq& req) = 0;
  virtual base::Result<rpc::PromoteWordPressResp> PromoteWordPress(const base::Context& ctx,
                                                                   const rpc::PromoteWordPressReq& req) = 0;
  virtual base::Result<rpc::StageWordPressResp> StageWordPress(const base::Context& ctx,
                                                               const rpc::StageWordPressReq& req) = 0;
};

}  // namespace vestrion::agentclient
