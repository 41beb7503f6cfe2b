// The SSH handler group: authorized keys of an account, installation and state of the jail,
// and the one-shot installation of the jail and the PAM hook when the agent starts.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "agent/groups/group.h"
#include "agent/groups/ssh/jail.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_ssh.h"

namespace vestrion::agent::ssh {

struct Deps {
  base::Logger Logger;
  base::Runner& Runner;  // sshd, the group tools and systemctl, with the agent's environment
  systemd::Manager& Systemd;
  JailPaths Paths = {};
  std::string HomeRoot = "/home";
};

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::SSH;

  explicit Handlers(Deps deps)
      : logger_(std::move(deps.Logger)),
        jail_(deps.Runner, deps.Systemd, std::move(deps.Paths)),
        home_root_(std::move(deps.HomeRoot)) {}
  // Waits for the auto-install task.
  ~Handlers() override = default;

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher) override;
  // Start runs StartAutoInstall.
  void Start(const base::Context& /*ctx*/) override { StartAutoInstall(); }
  // StartAutoInstall installs the jail and then the PAM hook once, in the background; failures
  // are logged, never retried (InstallSSHJail lets the panel retry the jail).
  void StartAutoInstall();
  // AutoInstall is that task's work, on the calling thread.
  void AutoInstall(const base::Context& ctx);

  base::Result<rpc::SetAuthorizedKeysResp> SetAuthorizedKeys(const base::Context& ctx,
                                                             const rpc::SetAuthorizedKeysReq& req);
  base::Result<rpc::InstallSSHJailResp> InstallSSHJail(const base::Context& ctx,
                                                       const rpc::InstallSSHJailReq& req);
  base::Result<rpc::SSHStatusResp> SSHStatus(const base::Context& ctx, const rpc::SSHStatusReq& req);

 private:
  base::Logger logger_;
  JailManager jail_;
  std::string home_root_;
  std::jthread auto_install_;  // last: joined before the members it uses go
};

// NewGroup builds the group for the main routine's list, on the host's real paths; its
// programs keep the agent's environment.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::ssh
