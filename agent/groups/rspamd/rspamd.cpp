/*
 * Connects the agent's RPC calls and its start-up to two managers, one that installs and
 * configures rspamd and one that edits Postfix's main.cf. Both run their programs through the same
 * injected runner. Install and start-up follow one order: rspamd is set up on its sockets, then
 * main.cf is pointed at the milter, then Postfix is reloaded. The RPC methods return the errors
 * that matter to the caller, while start-up has no caller to tell and only logs them.
 */
#include "agent/groups/rspamd/rspamd.h"

#include <string>

namespace vestrion::agent::rspamd {

Handlers::Handlers(base::Logger logger, base::Runner& runner, Paths paths, mail::Paths mail_paths)
    : logger_(std::move(logger)),
      runner_(runner),
      rspamd_(runner, std::move(paths)),
      mail_(runner, std::move(mail_paths)) {}

base::Result<bool> Handlers::HookIntoPostfix() {
  return mail_.EnsureMilter(kMilterAddress, kFormerMilterAddresses);
}

void Handlers::Start(const base::Context& ctx) {
  if (!rspamd_.Ours()) return;
  // rspamd moves to its sockets before Postfix is pointed at them. Postfix follows also when
  // rspamd's move failed: nothing but rspamd may listen on the socket, while the former port
  // is any local process's to take.
  auto repaired = rspamd_.Repair(ctx);
  if (!repaired)
    logger_.Warn("rspamd: moving the filter onto its sockets failed", {{"err", repaired.error()}});
  auto hooked = HookIntoPostfix();
  if (!hooked) {
    logger_.Warn("rspamd: pointing postfix at the milter's socket failed", {{"err", hooked.error()}});
    return;
  }
  // An unchanged main.cf needs no reload, so a repeated start leaves a running Postfix
  // undisturbed.
  if (*hooked) {
    if (auto r = mail_.ReloadPostfix(ctx); !r) {
      logger_.Warn("rspamd: postfix reload failed", {{"err", r.error()}});
      return;
    }
  }
  // A failed repair gets this far, so repaired is tested before its value is read; hooked holds a
  // value since the return above. When neither step changed anything, nothing is logged.
  if ((repaired && *repaired) || *hooked)
    logger_.Info("rspamd: the filter listens on sockets only postfix and root reach");
}

void Handlers::Register(Dispatcher& d) {
  // With IgnoreParams even malformed params such as "{not json" are accepted; the two map methods
  // below parse theirs and answer "bad params" on failure.
  d.Register<&Handlers::InstallRspamd>(*this, IgnoreParams{});
  d.Register<&Handlers::RspamdStatus>(*this, IgnoreParams{});
  d.Register<&Handlers::RenderRspamdMaps>(*this, "render_rspamd_maps");
  d.Register<&Handlers::RemoveRspamdMaps>(*this, "remove_rspamd_maps");
}

base::Result<rpc::InstallRspamdResp> Handlers::InstallRspamd(const base::Context& ctx,
                                                             const rpc::InstallRspamdReq& /*req*/) {
  if (auto r = rspamd_.Install(ctx); !r) return r.error();
  if (auto r = HookIntoPostfix(); !r) return r.error();
  if (auto r = mail_.ReloadPostfix(ctx); !r)
    logger_.Warn("rspamd: postfix reload failed (non-fatal)", {{"err", r.error().Message()}});
  auto dovecot = runner_.Run(ctx, {.Argv = {"systemctl", "reload", "dovecot"}});
  // Two failures end up in err: the runner's own error, or a program that ran and exited non-zero.
  if (base::Error err = dovecot ? dovecot->ExitErr() : dovecot.error())
    logger_.Warn("rspamd: dovecot reload failed (non-fatal)", {{"err", err.Message()}});
  logger_.Info("rspamd installed and wired into postfix");
  return rpc::InstallRspamdResp{};
}

base::Result<rpc::RspamdStatusResp> Handlers::RspamdStatus(const base::Context& ctx,
                                                           const rpc::RspamdStatusReq& /*req*/) {
  const StatusReport status = rspamd_.Status(ctx);
  return rpc::RspamdStatusResp{.Installed = status.Installed, .Active = status.Active};
}

base::Result<rpc::RenderRspamdMapsResp> Handlers::RenderRspamdMaps(const base::Context& ctx,
                                                                   const rpc::RenderRspamdMapsReq& req) {
  if (auto r = rspamd_.RenderMaps(ctx, req.Domain, req.Whitelist, req.Blacklist); !r) return r.error();
  return rpc::RenderRspamdMapsResp{};
}

base::Result<rpc::RemoveRspamdMapsResp> Handlers::RemoveRspamdMaps(const base::Context& ctx,
                                                                   const rpc::RemoveRspamdMapsReq& req) {
  // Unlike rendering, removal accepts an empty domain and succeeds, as it does for a domain whose
  // maps are already gone.
  if (auto r = rspamd_.RemoveDomainMaps(ctx, req.Domain); !r) return r.error();
  return rpc::RemoveRspamdMapsResp{};
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(deps.Logger, deps.Runner);
}

}  // namespace vestrion::agent::rspamd
