#include "agent/main/groups.h"

namespace vestrion::agent {

NodeGroups::NodeGroups(const types::NodeType& role, NodeDeps deps) {
  if (role == types::kNodeTypeMain) {
    accounts_ = std::make_unique<accounts::Handlers>(accounts::Deps{.logger = deps.logger,
                                                                    .runner = deps.runner,
                                                                    .plain_runner = deps.plain_runner,
                                                                    .systemd = deps.systemd,
                                                                    .cpus = deps.cpus,
                                                                    .paths = {}});
    web_ = std::make_unique<web::Stack>(deps.runner, deps.systemd.systemctl_lock(), deps.logger);
    dns_ = std::make_unique<dns::Stack>(deps.runner, deps.logger);
    ssh_ = std::make_unique<ssh::Handlers>(
        ssh::Deps{.Logger = deps.logger, .Runner = deps.plain_runner, .Systemd = deps.systemd});
    files_ = std::make_unique<files::Handlers>(files::Deps{.Logger = deps.logger});
  }
}

void NodeGroups::Register(Dispatcher& d) {
  core_.Register(d);
  if (accounts_) accounts_->Register(d);
  if (web_) web_->Register(d);
  if (dns_) dns_->Register(d);
  if (ssh_) ssh_->Register(d);
  if (files_) files_->Register(d);
}

void NodeGroups::Repair(const base::Context& ctx) {
  if (accounts_) accounts_->BackfillCagePasswd(ctx);
  if (web_) web_->Prepare();
  if (ssh_) ssh_->StartAutoInstall();
}

}  // namespace vestrion::agent
