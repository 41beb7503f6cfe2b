/*
 * Joins the web handlers to the server managers. The front and backend adapters copy the handlers'
 * vhost records field by field into the nginx and Apache specs and hand back the manager's result
 * unchanged. Stack builds the managers from one runner and gives the handlers references or values
 * through Deps.
 */
#include "agent/web/servers.h"

namespace vestrion::agent::web {

// TLS follows has_ssl and is not worked out from the certificate paths, so the caller must keep
// the three in agreement. Designated initializers must stay in the order the spec declares its
// fields.
base::Result<void> NginxFront::Apply(const base::Context& ctx, const FrontVhost& v) {
  return m_.Apply(ctx, nginx::VhostSpec{.Domain = v.domain,
                                        .Aliases = v.aliases,
                                        .UID = v.uid,
                                        .DocumentRoot = v.document_root,
                                        .CertPath = v.ssl_cert_path,
                                        .KeyPath = v.ssl_key_path,
                                        .TLS = v.has_ssl,
                                        .Backend = v.backend_addr,
                                        .WAFDisabled = v.waf_disabled,
                                        .CacheEnabled = v.cache_enabled,
                                        .CacheTTL = v.cache_ttl});
}

base::Result<void> NginxFront::Remove(const base::Context& ctx, const std::string& domain) {
  return m_.Remove(ctx, domain);
}

base::Result<void> ApacheBackend::Apply(const base::Context& ctx, const BackendVhost& v) {
  return m_.Apply(ctx, apache::Vhost{.Domain = v.domain,
                                     .Aliases = v.aliases,
                                     .UID = v.uid,
                                     .Username = v.username,
                                     .DocumentRoot = v.document_root,
                                     .PoolSocket = v.socket,
                                     .PHPVersion = v.php_version});
}

// Only the domain and the username go in: the alias list is passed empty, so the suspended vhost
// is given no aliases here.
base::Result<void> ApacheBackend::ApplySuspended(const base::Context& ctx, const std::string& domain,
                                                 const std::string& username) {
  return m_.ApplySuspended(ctx, apache::Suspended{.Domain = domain, .Aliases = {}, .Username = username});
}

base::Result<void> ApacheBackend::Remove(const base::Context& ctx, const std::string& domain) {
  return m_.Remove(ctx, domain);
}

// Members are initialized in the order the class declares them, whatever the order here, so
// systemd_ must be declared before redis_, which takes it. Each move empties a different field of
// paths, so the later ones are still whole.
Stack::Stack(base::Runner& runner, std::mutex& systemctl_lock, base::Logger logger, HostPaths paths)
    : nginx_(runner, std::move(paths.nginx)),
      apache_(runner, std::move(paths.apache)),
      phpfpm_(runner, std::move(paths.phpfpm)),
      phpext_(runner),
      systemd_(runner, systemctl_lock),
      redis_(runner, systemd_, std::move(paths.Redis)),
      handlers_(Deps{.logger = std::move(logger),
                     .nginx = front_,
                     .apache = backend_,
                     .phpfpm = phpfpm_,
                     .phpext = phpext_,
                     .redis = redis_,
                     .paths = std::move(paths.web)}) {}

}  // namespace vestrion::agent::web
