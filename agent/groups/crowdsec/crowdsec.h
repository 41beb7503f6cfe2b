// The CrowdSec handler group: the decisions (bans and the like) that the host's CrowdSec engine
// holds, read from its command-line client. The system never installs, configures or changes
// CrowdSec; without it the method fails and the panel shows the list as unavailable.
#pragma once

#include <memory>
#include <string_view>

#include "agent/groups/group.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_crowdsec.h"

namespace vestrion::agent::crowdsec {

// The number of decisions answered when the request names no positive limit.
inline constexpr int64_t kDefaultLimit = 100;

// ParseDecisions flattens cscli's JSON listing of alerts into at most limit decisions, in the
// order of the alerts and of their decisions; the listing null means no alerts.
base::Result<std::vector<rpc::CrowdSecDecision>> ParseDecisions(std::string_view json, int64_t limit);

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::CrowdSec;

  // runner runs cscli (with LC_ALL=C in production).
  Handlers(base::Logger logger, base::Runner& runner) : logger_(std::move(logger)), runner_(runner) {}

  void Register(Dispatcher& d) override;

  base::Result<rpc::CrowdSecDecisionsResp> CrowdSecDecisions(const base::Context& ctx,
                                                             const rpc::CrowdSecDecisionsReq& req);

 private:
  base::Logger logger_;
  base::Runner& runner_;
};

// NewGroup builds the group for the main routine's list.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::crowdsec
