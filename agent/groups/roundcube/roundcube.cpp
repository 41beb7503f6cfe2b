/*
 * Exposes the webmail manager over RPC: each handler makes one manager call and turns its result
 * or error into the reply. Start uses the same manager to repair an existing install, without a
 * request.
 */
#include "agent/groups/roundcube/roundcube.h"

#include <string>

#include "pkg/base/format.h"

namespace vestrion::agent::roundcube {

Handlers::Handlers(base::Logger logger, base::Runner& runner, Paths paths)
    : logger_(std::move(logger)), manager_(runner, std::move(paths)) {}

void Handlers::Register(Dispatcher& d) {
  // The name given here prefixes parameter errors, matching the prefix InstallRoundcube puts on
  // its own.
  d.Register<&Handlers::InstallRoundcube>(*this, "install_roundcube");
  // Parameters go unparsed, so even a malformed body such as "{" gets an answer.
  d.Register<&Handlers::RoundcubeStatus>(*this, IgnoreParams{});
  d.Register<&Handlers::RoundcubeMasterPass>(*this, IgnoreParams{});
}

void Handlers::Start(const base::Context& ctx) {
  auto repaired = manager_.Repair(ctx);
  // A failed repair is only logged, as Start has no result to return; false means nothing needed
  // doing and logs nothing.
  if (!repaired) {
    logger_.Warn("roundcube: moving the webmail onto its own pool failed", {{"err", repaired.error()}});
  } else if (*repaired) {
    logger_.Info("roundcube: the webmail runs on its own pool");
  }
}

base::Result<rpc::InstallRoundcubeResp> Handlers::InstallRoundcube(const base::Context& ctx,
                                                                   const rpc::InstallRoundcubeReq& req) {
  auto url = manager_.Install(ctx, req.ServerHostname);
  if (!url) return base::Errorf("install_roundcube: %w", url.error());
  logger_.Info("roundcube installed", {{"url", *url}});
  return rpc::InstallRoundcubeResp{.URL = *url, .Installed = true};
}

base::Result<rpc::RoundcubeStatusResp> Handlers::RoundcubeStatus(const base::Context& ctx,
                                                                 const rpc::RoundcubeStatusReq& /*req*/) {
  if (!manager_.Installed(ctx)) return rpc::RoundcubeStatusResp{};
  // A path without a host, unlike Install's full address: the hostname given to Install is not
  // stored.
  return rpc::RoundcubeStatusResp{.Installed = true, .URL = "/webmail/"};
}

base::Result<rpc::RoundcubeMasterPassResp> Handlers::RoundcubeMasterPass(
    const base::Context& /*ctx*/, const rpc::RoundcubeMasterPassReq& /*req*/) {
  // Read from disk on each call, so it fails while the file does not exist.
  auto password = manager_.MasterPassword();
  if (!password) return password.error();
  return rpc::RoundcubeMasterPassResp{.Password = *password};
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  // The manager keeps a reference to the runner, which must outlive the group.
  return std::make_unique<Handlers>(deps.Logger, deps.Runner);
}

}  // namespace vestrion::agent::roundcube
