#include "agent/main/groups.h"

#include "agent/groups/accounts/accounts.h"
#include "agent/groups/core/core.h"
#include "agent/groups/databases/databases.h"
#include "agent/groups/dns/dns.h"
#include "agent/groups/files/files.h"
#include "agent/groups/mail/mail.h"
#include "agent/groups/ssh/handlers.h"
#include "agent/groups/web/servers.h"

namespace vestrion::agent {

NodeGroups::NodeGroups(const types::NodeType& role, const NodeDeps& deps) {
  groups_.push_back(core::NewGroup(deps));
  if (role != types::kNodeTypeMain) {
    // A mail node serves the mail stack alone.
    groups_.push_back(mail::NewGroup(deps));
    groups_.push_back(mail::NewOpenDKIMGroup(deps));
    return;
  }
  // The main node's groups, in the order they register and start; a new group adds its line.
  // The databases come before the accounts, whose deletion removes an account's databases
  // too, so that they also go after them.
  auto databases = databases::NewGroup(deps);
  AccountData& account_databases = databases->Data();
  groups_.push_back(std::move(databases));
  groups_.push_back(accounts::NewGroup(deps, {&account_databases}));
  groups_.push_back(web::NewGroup(deps));
  groups_.push_back(dns::NewGroup(deps));
  groups_.push_back(ssh::NewGroup(deps));
  groups_.push_back(files::NewGroup(deps));
  groups_.push_back(mail::NewGroup(deps));
  groups_.push_back(mail::NewOpenDKIMGroup(deps));
}

NodeGroups::~NodeGroups() {
  while (!groups_.empty()) groups_.pop_back();
}

void NodeGroups::Register(Dispatcher& d) {
  for (const auto& group : groups_) group->Register(d);
}

void NodeGroups::Start(const base::Context& ctx) {
  for (const auto& group : groups_) group->Start(ctx);
}

}  // namespace vestrion::agent
