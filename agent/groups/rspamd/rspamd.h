// The Rspamd handler group: the spam filter's install and state, and the mail domains'
// sender lists. It serves either role of the agent.
#pragma once

#include <memory>

#include "agent/groups/group.h"
#include "agent/groups/mail/manager.h"
#include "agent/groups/rspamd/manager.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_rspamd.h"

namespace vestrion::agent::rspamd {

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Rspamd;

  // runner runs both managers' programs; the mail manager wires the milter into Postfix.
  Handlers(base::Logger logger, base::Runner& runner, Paths paths = {}, mail::Paths mail_paths = {});

  void Register(Dispatcher& dispatcher) override;
  // Start moves an rspamd an earlier agent installed onto its sockets (its workers listened on
  // loopback ports, its controller let local processes in without the password) and points
  // Postfix at the milter's socket.
  void Start(const base::Context& ctx) override;

  // InstallRspamd installs the filter and makes it Postfix's milter; a failing reload of
  // Postfix or Dovecot afterwards is only logged.
  base::Result<rpc::InstallRspamdResp> InstallRspamd(const base::Context& ctx,
                                                     const rpc::InstallRspamdReq& req);
  base::Result<rpc::RspamdStatusResp> RspamdStatus(const base::Context& ctx, const rpc::RspamdStatusReq& req);
  base::Result<rpc::RenderRspamdMapsResp> RenderRspamdMaps(const base::Context& ctx,
                                                           const rpc::RenderRspamdMapsReq& req);
  base::Result<rpc::RemoveRspamdMapsResp> RemoveRspamdMaps(const base::Context& ctx,
                                                           const rpc::RemoveRspamdMapsReq& req);

  Manager& manager() { return rspamd_; }

 private:
  // HookIntoPostfix puts the milter's socket into main.cf in place of its former address;
  // true when main.cf changed.
  base::Result<bool> HookIntoPostfix();

  base::Logger logger_;
  base::Runner& runner_;
  Manager rspamd_;
  mail::Manager mail_;
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::rspamd
