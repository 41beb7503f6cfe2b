// The WordPress handler group: installs WordPress into an account's home, stages a copy of a
// site and promotes it over the live site, through the WP-CLI manager.
#pragma once

#include <memory>

#include "agent/groups/group.h"
#include "agent/groups/wordpress/wpcli/wpcli.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/rpc/messages_wordpress.h"

namespace vestrion::agent::wordpress {

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::WordPress;

  Handlers(base::Logger logger, wpcli::Manager& wp) : logger_(std::move(logger)), wp_(wp) {}

  void Register(Dispatcher& dispatcher) override;

  base::Result<rpc::CheckWordPressHostResp> CheckWordPressHost(const base::Context& ctx,
                                                               const rpc::CheckWordPressHostReq& req);
  base::Result<rpc::InstallWordPressResp> InstallWordPress(const base::Context& ctx,
                                                           const rpc::InstallWordPressReq& req);
  base::Result<rpc::StageWordPressResp> StageWordPress(const base::Context& ctx,
                                                       const rpc::StageWordPressReq& req);
  base::Result<rpc::PromoteWordPressResp> PromoteWordPress(const base::Context& ctx,
                                                           const rpc::PromoteWordPressReq& req);

 private:
  base::Logger logger_;
  wpcli::Manager& wp_;
};

// Stack owns the group as the main routine builds it: the download client, the manager on
// the host's paths and the handlers.
class Stack final : public HandlerGroup {
 public:
  Stack(base::Runner& runner, wpcli::Options opts);

  void Register(Dispatcher& dispatcher) override { handlers_.Register(dispatcher); }

 private:
  httpclient::CurlClient http_;
  wpcli::Manager wp_;
  Handlers handlers_;  // last: it holds a reference to the manager
};

// NewGroup builds the group for the main routine's list; its programs keep the agent's
// environment, so the MariaDB clients find the server as root does.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::wordpress
