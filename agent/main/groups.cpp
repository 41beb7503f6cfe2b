#include "agent/main/groups.h"

namespace vestrion::agent {

NodeGroups::NodeGroups(const types::NodeType& role, NodeDeps deps) {
  if (role == types::kNodeTypeMain) {
    accounts_ = std::make_unique<accounts::Handlers>(accounts::Deps{.Logger = deps.Logger,
                                                                    .Runner = deps.Runner,
                                                                    .PlainRunner = deps.PlainRunner,
                                                                    .Systemd = deps.Systemd,
                                                                    .CPUs = deps.CPUs,
                                                                    .Locations = {}});
    web_ = std::make_unique<web::Stack>(deps.Runner, deps.Systemd.SystemctlLock(), deps.Logger);
    dns_ = std::make_unique<dns::Stack>(deps.Runner, deps.Logger);
    ssh_ = std::make_unique<ssh::Handlers>(
        ssh::Deps{.Logger = deps.Logger, .Runner = deps.PlainRunner, .Systemd = deps.Systemd});
    files_ = std::make_unique<files::Handlers>(files::Deps{.Logger = deps.Logger});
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
