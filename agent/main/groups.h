// The handler groups of one node role, built from the managers that the main routine owns.
#pragma once

#include <memory>

#include "agent/groups/accounts/accounts.h"
#include "agent/groups/core/core.h"
#include "agent/groups/dns/dns.h"
#include "agent/groups/files/files.h"
#include "agent/groups/ssh/handlers.h"
#include "agent/groups/web/servers.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/runner.h"
#include "pkg/types/types.h"

namespace vestrion::agent {

// What the groups of a node share.
struct NodeDeps {
  base::Logger Logger;
  base::Runner& Runner;       // the managers' programs, run with LC_ALL=C
  base::Runner& PlainRunner;  // programs that keep the agent's environment as it is
  systemd::Manager& Systemd;
  types::HostCPUs CPUs;
};

// NodeGroups holds the groups a role serves: the core group on every node, the accounts,
// web, DNS, SSH and file-manager groups on the main node. Methods of groups not built stay
// unknown to the agent.
class NodeGroups {
 public:
  NodeGroups(const types::NodeType& role, NodeDeps deps);

  // Register adds the methods of every group held; the groups must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher);

  // Repair runs the groups' start-up repairs: the cage files and services of existing
  // accounts, and the default site pages where they are missing; and it starts the one-shot
  // background installation of the SSH jail and PAM hook.
  void Repair(const base::Context& ctx);

 private:
  core::Handlers core_;
  std::unique_ptr<accounts::Handlers> accounts_;  // main node only
  std::unique_ptr<web::Stack> web_;               // main node only
  std::unique_ptr<dns::Stack> dns_;               // main node only
  std::unique_ptr<ssh::Handlers> ssh_;            // main node only
  std::unique_ptr<files::Handlers> files_;        // main node only
};

}  // namespace vestrion::agent
