// The Roundcube handler group: the webmail's install and state, and the master password with
// which the panel signs owners in. It serves either role of the agent.
#pragma once

#include <memory>

#include "agent/groups/group.h"
#include "agent/groups/roundcube/manager.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_roundcube.h"

namespace vestrion::agent::roundcube {

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Roundcube;

  Handlers(base::Logger logger, base::Runner& runner, Paths paths = {});

  void Register(Dispatcher& dispatcher) override;
  // Start moves a webmail that an earlier version installed onto its own pool and user.
  void Start(const base::Context& ctx) override;

  base::Result<rpc::InstallRoundcubeResp> InstallRoundcube(const base::Context& ctx,
                                                           const rpc::InstallRoundcubeReq& req);
  base::Result<rpc::RoundcubeStatusResp> RoundcubeStatus(const base::Context& ctx,
                                                         const rpc::RoundcubeStatusReq& req);
  base::Result<rpc::RoundcubeMasterPassResp> RoundcubeMasterPass(const base::Context& ctx,
                                                                 const rpc::RoundcubeMasterPassReq& req);

 private:
  base::Logger logger_;
  Manager manager_;
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::roundcube
