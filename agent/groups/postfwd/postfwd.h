// The Postfwd handler group: the sender rate limits' install, their limits and the service's
// state. It serves either role of the agent; the administrator's tool calls it.
#pragma once

#include <memory>

#include "agent/groups/group.h"
#include "agent/groups/mail/manager.h"
#include "agent/groups/postfwd/manager.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_postfwd.h"

namespace vestrion::agent::postfwd {

// MailHook hooks the policy service into Postfix through the mail stack's manager.
class MailHook final : public RatePolicyEnsurer {
 public:
  explicit MailHook(mail::Manager& mail) : mail_(mail) {}
  base::Result<void> EnsureRatePolicy(const base::Context& ctx, std::string_view address,
                                      std::span<const std::string_view> retired) override {
    return mail_.EnsureRatePolicy(ctx, address, retired);
  }

 private:
  mail::Manager& mail_;
};

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Postfwd;

  Handlers(base::Logger logger, base::Runner& runner, Paths paths = {}, mail::Paths mail_paths = {});

  // Register adds the methods. The two installs take absent params as all limits at their
  // defaults.
  void Register(Dispatcher& dispatcher) override;
  // Start moves a postfwd an earlier agent installed onto the sockets only Postfix reaches.
  void Start(const base::Context& ctx) override;

  base::Result<rpc::InstallPostfwdResp> InstallPostfwd(const base::Context& ctx,
                                                       const rpc::InstallPostfwdReq& req);
  base::Result<rpc::SetPostfwdLimitsResp> SetPostfwdLimits(const base::Context& ctx,
                                                           const rpc::SetPostfwdLimitsReq& req);
  base::Result<rpc::PostfwdStatusResp> PostfwdStatus(const base::Context& ctx);

 private:
  base::Logger logger_;
  mail::Manager mail_;
  MailHook hook_{mail_};
  Manager postfwd_;
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::postfwd
