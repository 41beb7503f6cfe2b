#include "agent/groups/web/servers.h"

namespace vestrion::agent::web {

base::Result<void> NginxFront::Apply(const base::Context& ctx, const FrontVhost& v) {
  return m_.Apply(ctx, nginx::VhostSpec{.Domain = v.Domain,
                                        .Aliases = v.Aliases,
                                        .UID = v.UID,
                                        .DocumentRoot = v.DocumentRoot,
                                        .CertPath = v.SSLCertPath,
                                        .KeyPath = v.SSLKeyPath,
                                        .TLS = v.HasSSL,
                                        .Backend = v.BackendAddr,
                                        .WAFDisabled = v.WAFDisabled,
                                        .CacheEnabled = v.CacheEnabled,
                                        .CacheTTL = v.CacheTTL});
}

base::Result<void> NginxFront::Remove(const base::Context& ctx, const std::string& domain) {
  return m_.Remove(ctx, domain);
}

base::Result<void> ApacheBackend::Apply(const base::Context& ctx, const BackendVhost& v) {
  return m_.Apply(ctx, apache::Vhost{.Domain = v.Domain,
                                     .Aliases = v.Aliases,
                                     .UID = v.UID,
                                     .Username = v.Username,
                                     .DocumentRoot = v.DocumentRoot,
                                     .PoolSocket = v.Socket,
                                     .PHPVersion = v.PHPVersion});
}

base::Result<void> ApacheBackend::ApplySuspended(const base::Context& ctx, const std::string& domain,
                                                 const std::string& username) {
  return m_.ApplySuspended(ctx, apache::Suspended{.Domain = domain, .Aliases = {}, .Username = username});
}

base::Result<void> ApacheBackend::Remove(const base::Context& ctx, const std::string& domain) {
  return m_.Remove(ctx, domain);
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Stack>(deps.Runner, deps.Systemd.SystemctlLock(), deps.Logger);
}

Stack::Stack(base::Runner& runner, std::mutex& systemctl_lock, base::Logger logger, HostPaths paths)
    : nginx_(runner, std::move(paths.Nginx)),
      apache_(runner, std::move(paths.Apache)),
      phpfpm_(runner, std::move(paths.Phpfpm)),
      phpext_(runner),
      systemd_(runner, systemctl_lock),
      redis_(runner, systemd_, std::move(paths.Redis)),
      handlers_(Deps{.Logger = std::move(logger),
                     .Nginx = front_,
                     .Apache = backend_,
                     .Phpfpm = phpfpm_,
                     .Phpext = phpext_,
                     .Redis = redis_,
                     .Locations = std::move(paths.Web)}) {}

}  // namespace vestrion::agent::web
