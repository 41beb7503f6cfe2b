#include "agent/main/groups.h"

#include "agent/groups/accounts/accounts.h"
#include "agent/groups/core/core.h"
#include "agent/groups/cron/cron.h"
#include "agent/groups/databases/databases.h"
#include "agent/groups/dns/dns.h"
#include "agent/groups/files/files.h"
#include "agent/groups/mail/mail.h"
#include "agent/groups/phpini/phpini.h"
#include "agent/groups/postfwd/postfwd.h"
#include "agent/groups/roundcube/roundcube.h"
#include "agent/groups/rspamd/rspamd.h"
#include "agent/groups/ssh/handlers.h"
#include "agent/groups/web/servers.h"
#include "agent/groups/wordpress/wordpress.h"

namespace vestrion::agent {

NodeGroups::NodeGroups(const types::NodeType& role, const NodeDeps& deps) {
  groups_.push_back(core::NewGroup(deps));
  if (role != types::kNodeTypeMain) {
    // A mail node serves the mail stack alone.
    groups_.push_back(mail::NewGroup(deps));
    groups_.push_back(mail::NewOpenDKIMGroup(deps));
    groups_.push_back(rspamd::NewGroup(deps));
    groups_.push_back(postfwd::NewGroup(deps));
    groups_.push_back(roundcube::NewGroup(deps));
    return;
  }
  // The main node's groups, in the order they register and start; a new group adds its line.
  // The accounts group removes the account data of the databases, crontabs and php.ini
  // blocks when it deletes an account; those groups are built first.
  auto databases = databases::NewGroup(deps);
  AccountData& account_databases = databases->Data();
  auto crons = cron::NewGroup(deps);
  AccountData& account_crons = *crons;
  // The web group owns the pool files; the php.ini overrides write into them through it.
  auto web = web::NewGroup(deps);
  auto php_ini = phpini::NewGroup(deps, web->Phpfpm());
  AccountData& account_php_ini = *php_ini;
  groups_.push_back(std::move(databases));
  groups_.push_back(std::move(crons));
  groups_.push_back(accounts::NewGroup(deps, {&account_databases, &account_crons, &account_php_ini}));
  groups_.push_back(std::move(web));
  groups_.push_back(std::move(php_ini));
  groups_.push_back(wordpress::NewGroup(deps));
  groups_.push_back(dns::NewGroup(deps));
  groups_.push_back(ssh::NewGroup(deps));
  groups_.push_back(files::NewGroup(deps));
  groups_.push_back(mail::NewGroup(deps));
  groups_.push_back(mail::NewOpenDKIMGroup(deps));
  groups_.push_back(rspamd::NewGroup(deps));
  groups_.push_back(postfwd::NewGroup(deps));
  groups_.push_back(roundcube::NewGroup(deps));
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
