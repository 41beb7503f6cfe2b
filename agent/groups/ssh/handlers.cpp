/*
 * Connects the panel's SSH calls to the key writer and the jail manager, and runs the start-up
 * installation. A request comes through the dispatcher to a handler, which passes the work on and
 * copies the outcome into the response. The start-up task and the install call share one jail
 * manager, whose lock keeps their installs apart.
 */
#include "agent/groups/ssh/handlers.h"

#include "agent/groups/ssh/keys.h"

namespace vestrion::agent::ssh {

void Handlers::Register(Dispatcher& d) {
  // The string is the prefix of error messages, not the name callers send: a "SetAuthorizedKeys"
  // request with unreadable parameters fails with "ssh.set_keys: bad params: ".
  d.Register<&Handlers::SetAuthorizedKeys>(*this, "ssh.set_keys");
  d.Register<&Handlers::InstallSSHJail>(*this, "ssh.install");
  d.Register<&Handlers::SSHStatus>(*this, "ssh.status");
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(
      Deps{.Logger = deps.Logger, .Runner = deps.PlainRunner, .Systemd = deps.Systemd});
}

void Handlers::StartAutoInstall() {
  // The lambda takes no stop token and uses the background context, so destroying the group waits
  // until the installation has run to its end.
  auto_install_ = std::jthread([this] { AutoInstall(base::Context::Background()); });
}

void Handlers::AutoInstall(const base::Context& ctx) {
  auto installed = jail_.Install(ctx);
  if (!installed) {
    logger_.Warn("ssh: auto-install failed (non-fatal)", {{"err", installed.error()}});
    // The PAM file stays untouched unless the jail was installed.
    return;
  }
  logger_.Info("ssh: jail ready", {{"snippet", installed->DropInPath},
                                   {"wrapper", installed->WrapperPath},
                                   {"already_installed", installed->AlreadyInstalled}});
  auto rewrote = jail_.InstallPAMHook();
  if (!rewrote) {
    logger_.Warn("ssh: PAM hook install failed (non-fatal)", {{"err", rewrote.error()}});
    return;
  }
  logger_.Info("ssh: PAM hook installed", {{"rewrote", *rewrote}});
}

base::Result<rpc::SetAuthorizedKeysResp> Handlers::SetAuthorizedKeys(const base::Context& /*ctx*/,
                                                                     const rpc::SetAuthorizedKeysReq& req) {
  if (req.UID == 0) return base::Errorf("ssh.set_keys: uid required");
  if (auto r = WriteAuthorizedKeys(home_root_, req.UID, req.Body); !r)
    return base::Errorf("ssh.set_keys: %w", r.error());
  // This is the size of the request's body; an empty body removes the key file and reports 0.
  return rpc::SetAuthorizedKeysResp{.Bytes = static_cast<int64_t>(req.Body.size())};
}

base::Result<rpc::InstallSSHJailResp> Handlers::InstallSSHJail(const base::Context& ctx,
                                                               const rpc::InstallSSHJailReq& /*req*/) {
  auto r = jail_.Install(ctx);
  if (!r) return r.error();
  return rpc::InstallSSHJailResp{
      .AlreadyInstalled = r->AlreadyInstalled, .SnippetPath = r->DropInPath, .WrapperPath = r->WrapperPath};
}

base::Result<rpc::SSHStatusResp> Handlers::SSHStatus(const base::Context& ctx,
                                                     const rpc::SSHStatusReq& /*req*/) {
  const JailStatus st = jail_.Status();
  // Both files must match the built-in texts: with an edited wrapper, the snippet still counts as
  // present but installed is false.
  return rpc::SSHStatusResp{.Installed = st.DropInPresent && st.WrapperPresent,
                            .SnippetPresent = st.DropInPresent,
                            .WrapperPresent = st.WrapperPresent,
                            .SSHDActive = jail_.SSHDActive(ctx)};
}

}  // namespace vestrion::agent::ssh
