// The handler groups of one node role: the one list of the groups the agent serves.
#pragma once

#include <memory>
#include <vector>

#include "agent/groups/group.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/types/types.h"

namespace vestrion::agent::malware {
class Manager;
}  // namespace vestrion::agent::malware

namespace vestrion::agent {

// NodeGroups holds the groups a role serves: the core group on every node, the database,
// accounts, web, DNS, SSH and file-manager groups on the main node. Methods of groups not built stay
// unknown to the agent.
class NodeGroups {
 public:
  NodeGroups(const types::NodeType& role, const NodeDeps& deps);
  NodeGroups(const NodeGroups&) = delete;
  NodeGroups& operator=(const NodeGroups&) = delete;
  // The groups go in the reverse order of their making.
  ~NodeGroups();

  // Register adds the methods of every group held; the groups must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher);

  // Start runs the groups' start-up work in the list's order: the repair of existing
  // accounts' cage files and services, the default site pages where they are missing, and
  // the one-shot background installation of the SSH jail and PAM hook.
  void Start(const base::Context& ctx);

  // Malware is the scanner whose file-write watcher the main routine runs; none on a mail node.
  malware::Manager* Malware() const { return malware_; }

 private:
  std::vector<std::unique_ptr<HandlerGroup>> groups_;
  malware::Manager* malware_ = nullptr;
};

}  // namespace vestrion::agent
