// The core handler group: what every agent answers whatever its role.
#pragma once

#include <memory>
#include <string>

#include "agent/groups/group.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_core.h"

namespace vestrion::agent::core {

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Core;

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher) override;

  // Ping answers the host's time, so that the panel sees the agent alive and its clock.
  base::Result<rpc::PingResp> Ping(const base::Context& ctx);
};

// NewGroup builds the group for the main routine's list.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

// FormatLocalRFC3339Nano writes t in the host's local zone ("Z" when it is UTC), with the
// fraction's trailing zeros dropped.
std::string FormatLocalRFC3339Nano(base::Time t);

}  // namespace vestrion::agent::core
