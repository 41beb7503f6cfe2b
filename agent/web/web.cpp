/*
 * Carries out the panel's web requests by driving the nginx, Apache, PHP-FPM and PHP extension
 * managers. Handlers that change something check their input first, then build from the back to
 * the front: PHP version, extensions, pool, Apache vhost, nginx vhost, as far as the request needs
 * them. A pool and its socket are identified by uid and PHP version, not by domain, so domains of
 * one account on one version share them. A failed step ends the request with an error and leaves
 * earlier steps in place; only removal carries on and gathers its errors.
 */
#include "agent/web/web.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/web/docroot.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::web {
namespace {

// Any stat failure counts as absent, a denied permission included, so false does not prove that
// the path is free.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Handlers::Handlers(Deps deps)
    : logger_(std::move(deps.logger)),
      nginx_(deps.nginx),
      apache_(deps.apache),
      phpfpm_(deps.phpfpm),
      phpext_(deps.phpext),
      paths_(std::move(deps.paths)) {}

// The handlers begin their error texts with these same command names, so a renamed command needs
// its messages changed too.
void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::CreateDomainConfig>(*this, "create_domain_config");
  d.Register<&Handlers::RemoveDomainConfig>(*this, "remove_domain_config");
  d.Register<&Handlers::SetPHPVersion>(*this, "set_php_version");
  d.Register<&Handlers::InstallPHP>(*this, "install_php");
  d.Register<&Handlers::WebStatus>(*this, "web_status");
  d.Register<&Handlers::SetPHPExtensions>(*this, "set_php_extensions");
  d.Register<&Handlers::RetuneFPMPools>(*this, "retune_fpm_pools");
}

// Opens the document root once and does the rest through that descriptor, so the chown, the
// listing and the index file concern the same directory even if the path is changed meanwhile.
// Opening and chown must succeed; what follows is optional.
base::Result<void> Handlers::PrepareDocRoot(const rpc::CreateDomainConfigReq& req) {
  auto root = MakeDocRoot(paths_.home_root, req.UID, req.DocumentRoot);
  if (!root) return base::Errorf("create_domain_config: mkdir docroot: %w", root.error());
  // The document root belongs to the account, also one that existed already.
  if (::fchown(root->get(), req.UID, req.UID) != 0)
    return base::Errorf("create_domain_config: chown docroot: %w",
                        base::PathError("chown", req.DocumentRoot, errno));

  // A new site shows the default page rather than a directory error; this never fails the request.
  const std::string page = paths_.site_pages_dir + "/default_index.html";
  auto entries = base::ReadDirAt(root->get());
  if (!entries) {
    logger_.Warn("default index: readdir docroot", {{"path", req.DocumentRoot}, {"err", entries.error()}});
    return {};
  }
  // Any entry means the site has content of its own, or the default page from an earlier request,
  // so a repeated request adds nothing.
  if (!entries->empty()) return {};
  // An unreadable template is passed over without a log line; the site then starts with an empty
  // directory.
  auto content = base::ReadFile(page);
  if (!content) return {};
  if (auto wrote = WriteIndex(root->get(), req.UID, *content); !wrote) {
    logger_.Warn("default index: write",
                 {{"path", req.DocumentRoot + "/index.html"}, {"err", wrote.error()}});
  }
  return {};
}

// Each step relies on the one before it, and nothing is rolled back: if nginx fails, the document
// root, the pool and the Apache vhost remain.
base::Result<rpc::CreateDomainConfigResp> Handlers::CreateDomainConfig(
    const base::Context& ctx, const rpc::CreateDomainConfigReq& req) {
  // Uid 0 is root: the document root would be handed to root and the pool described with root's
  // id.
  if (req.Domain.empty() || req.UID == 0 || req.Username.empty())
    return base::New("create_domain_config: domain, uid, and username are required");
  // The domain becomes a file name below, example.com giving example.com.conf, so it is checked
  // before any path is built from it.
  if (base::Error err = types::ValidateDomainName(req.Domain))
    return base::Errorf("create_domain_config: %w", err);
  // One bad alias refuses the whole request while nothing has been changed yet.
  for (const std::string& alias : req.Aliases) {
    if (base::Error err = types::ValidateServerAlias(alias))
      return base::Errorf("create_domain_config: alias: %w", err);
  }
  if (base::Error err = phpfpm::ValidateVersion(req.PHPVersion))
    return base::Errorf("create_domain_config: %w", err);

  // The error is returned as it is because PrepareDocRoot has already put the command name in
  // front.
  if (auto r = PrepareDocRoot(req); !r) return r.error();

  if (auto r = phpfpm_.EnsureInstalled(ctx, req.PHPVersion); !r)
    return base::Errorf("create_domain_config: install php%s: %w", req.PHPVersion, r.error());
  // The pool gets the list that EnsureAll returns, not the names in the request, so this has to
  // run before the pool is described.
  auto objects = phpext_.EnsureAll(ctx, req.PHPVersion, req.Extensions);
  if (!objects) return base::Errorf("create_domain_config: extensions: %w", objects.error());

  // The path follows from uid and version alone, so a second domain of the account on the same
  // version gets the same socket.
  const std::string socket = phpfpm_.SocketPath(req.UID, req.PHPVersion);
  const phpfpm::Pool pool{.uid = req.UID,
                          .username = req.Username,
                          .version = req.PHPVersion,
                          .max_children = 0,
                          .warm_workers = req.FPMWarmWorkers,
                          .extensions = *objects};
  // The pool comes before the Apache vhost, which would otherwise point at a socket with no pool
  // configured behind it.
  if (auto r = phpfpm_.Apply(ctx, pool); !r)
    return base::Errorf("create_domain_config: phpfpm: %w", r.error());

  const BackendVhost backend{.domain = req.Domain,
                             .aliases = req.Aliases,
                             .uid = req.UID,
                             .username = req.Username,
                             .document_root = req.DocumentRoot,
                             .socket = socket,
                             .php_version = req.PHPVersion};
  if (auto r = apache_.Apply(ctx, backend); !r)
    return base::Errorf("create_domain_config: apache: %w", r.error());

  // The front vhost comes last, so nginx is not told of the domain until its backend has been
  // applied. It knows neither socket nor PHP version; those stay with Apache.
  const FrontVhost front{.domain = req.Domain,
                         .aliases = req.Aliases,
                         .uid = req.UID,
                         .document_root = req.DocumentRoot,
                         .ssl_cert_path = req.SSLCertPath,
                         .ssl_key_path = req.SSLKeyPath,
                         .has_ssl = req.HasSSL,
                         .backend_addr = "",
                         .waf_disabled = req.WAFDisabled,
                         .cache_enabled = req.CacheEnabled,
                         .cache_ttl = req.CacheTTL};
  if (auto r = nginx_.Apply(ctx, front); !r)
    return base::Errorf("create_domain_config: nginx: %w", r.error());

  logger_.Info("domain config created", {{"domain", req.Domain}, {"uid", req.UID}, {"php", req.PHPVersion}});
  // The two vhost paths are put together here rather than reported by Apply, so they must follow
  // the managers' naming of their files.
  return rpc::CreateDomainConfigResp{.NginxConfig = nginx_.SitesDir() + "/" + req.Domain + ".conf",
                                     .ApacheConfig = apache_.SitesDir() + "/" + req.Domain + ".conf",
                                     .PHPFPMPool = phpfpm_.PoolPath(req.UID, req.PHPVersion),
                                     .PHPFPMSocket = socket};
}

// Every removal is attempted even when an earlier one fails, so one broken service does not keep
// the other's vhost in place.
base::Result<rpc::RemoveDomainConfigResp> Handlers::RemoveDomainConfig(
    const base::Context& ctx, const rpc::RemoveDomainConfigReq& req) {
  if (req.Domain.empty() || req.UID == 0)
    return base::New("remove_domain_config: domain and uid are required");
  // The name becomes part of the vhost paths that are deleted: "../" must not reach other files.
  if (base::Error err = types::ValidateDomainName(req.Domain))
    return base::Errorf("remove_domain_config: %w", err);

  std::vector<base::Error> errs;
  auto collect = [&errs](base::Result<void> r) {
    if (!r) errs.push_back(r.error());
  };
  // The front goes first, then the backend, then the pool: the reverse of creation, so no layer
  // loses what it depends on before it is removed itself.
  collect(nginx_.Remove(ctx, req.Domain));
  collect(apache_.Remove(ctx, req.Domain));
  // Another domain of the account may still run on the pool; the panel says so.
  if (!req.KeepPool) {
    // An empty version widens the removal to all of the account's pools; otherwise only the pool
    // of that version goes.
    collect(req.PHPVersion.empty() ? phpfpm_.RemoveAllPools(ctx, req.UID)
                                   : phpfpm_.Remove(ctx, req.UID, req.PHPVersion));
  }

  // Logged after failures too, with their number in errs. The username is derived from the uid:
  // 28001 is logged as u28001.
  logger_.Info("domain config removed", {{"domain", req.Domain},
                                         {"uid", req.UID},
                                         {"username", base::Format("u%d", req.UID)},
                                         {"pool_kept", req.KeepPool},
                                         {"errs", static_cast<int64_t>(errs.size())}});
  // With nothing collected the joined error tests false and the request succeeds; otherwise the
  // caller gets all failures in one error.
  if (base::Error joined = base::Join(errs)) return joined;
  return rpc::RemoveDomainConfigResp{};
}

// Moves a domain to another PHP version by preparing the new pool and rewriting the Apache vhost.
// The nginx vhost is left alone because it holds nothing that depends on the version.
base::Result<rpc::SetPHPVersionResp> Handlers::SetPHPVersion(const base::Context& ctx,
                                                             const rpc::SetPHPVersionReq& req) {
  if (req.Domain.empty() || req.UID == 0 || req.Username.empty())
    return base::New("set_php_version: domain, uid, and username are required");
  // The old version is checked up front as well, so a malformed one is refused before the new one
  // is installed.
  if (base::Error err = phpfpm::ValidateVersion(req.OldVersion))
    return base::Errorf("set_php_version: old: %w", err);
  if (base::Error err = phpfpm::ValidateVersion(req.NewVersion))
    return base::Errorf("set_php_version: new: %w", err);

  if (auto r = phpfpm_.EnsureInstalled(ctx, req.NewVersion); !r)
    return base::Errorf("set_php_version: install php%s: %w", req.NewVersion, r.error());
  auto objects = phpext_.EnsureAll(ctx, req.NewVersion, req.Extensions);
  if (!objects) return base::Errorf("set_php_version: extensions: %w", objects.error());
  const phpfpm::Pool pool{.uid = req.UID,
                          .username = req.Username,
                          .version = req.NewVersion,
                          .max_children = 0,
                          .warm_workers = req.FPMWarmWorkers,
                          .extensions = *objects};
  if (auto r = phpfpm_.Apply(ctx, pool); !r) return base::Errorf("set_php_version: apply new: %w", r.error());
  // With equal versions, say 8.2 to 8.2, removing the old pool would delete the one just applied.
  // The flag lets the caller keep a pool that other domains of the account use.
  if (req.RemoveOldPool && req.OldVersion != req.NewVersion) {
    if (auto r = phpfpm_.Remove(ctx, req.UID, req.OldVersion); !r)
      return base::Errorf("set_php_version: remove old: %w", r.error());
  }

  // The version is part of what determines the socket path, which is why Apache needs a new vhost
  // here.
  const std::string socket = phpfpm_.SocketPath(req.UID, req.NewVersion);
  const BackendVhost backend{.domain = req.Domain,
                             .aliases = {},
                             .uid = req.UID,
                             .username = req.Username,
                             .document_root = req.DocumentRoot,
                             .socket = socket,
                             .php_version = req.NewVersion};
  if (auto r = apache_.Apply(ctx, backend); !r) return base::Errorf("set_php_version: apache: %w", r.error());

  logger_.Info("php version changed",
               {{"domain", req.Domain}, {"uid", req.UID}, {"old", req.OldVersion}, {"new", req.NewVersion}});
  return rpc::SetPHPVersionResp{.PHPFPMSocket = socket};
}

base::Result<rpc::InstallPHPResp> Handlers::InstallPHP(const base::Context& ctx,
                                                       const rpc::InstallPHPReq& req) {
  if (base::Error err = phpfpm::ValidateVersion(req.Version)) return base::Errorf("install_php: %w", err);
  // Two failures are kept apart: a check that could not be made is an error, while a plain "no"
  // leads on to the installation.
  auto installed = phpfpm_.IsInstalled(ctx, req.Version);
  if (!installed) return base::Errorf("install_php: check: %w", installed.error());
  if (*installed) return rpc::InstallPHPResp{.AlreadyInstalled = true};
  if (auto r = phpfpm_.Install(ctx, req.Version); !r) return base::Errorf("install_php: %w", r.error());
  logger_.Info("php installed", {{"version", req.Version}});
  return rpc::InstallPHPResp{.AlreadyInstalled = false};
}

// Reports problems as false fields and never as an error, so one bad configuration does not hide
// the state of the others.
base::Result<rpc::WebStatusResp> Handlers::WebStatus(const base::Context& ctx, const rpc::WebStatusReq& req) {
  rpc::WebStatusResp out;
  // Active here means that the configuration test passes, not that the server process is running;
  // the reason for a failed test is dropped.
  out.NginxActive = static_cast<bool>(nginx_.TestConfig(ctx));
  out.ApacheActive = static_cast<bool>(apache_.TestConfig(ctx));
  // Without both uid and version there is no pool to look for and the field keeps its initial
  // value. The test looks for the pool's file, not for a live process.
  if (req.UID != 0 && !req.PHPVersion.empty())
    out.PHPFPMActive = Exists(phpfpm_.PoolPath(req.UID, req.PHPVersion));
  return out;
}

// Replaces the extensions of an existing pool, which affects every domain of the account on that
// version. The vhosts stay as they are since the socket path does not change.
base::Result<rpc::SetPHPExtensionsResp> Handlers::SetPHPExtensions(const base::Context& ctx,
                                                                   const rpc::SetPHPExtensionsReq& req) {
  if (req.UID == 0 || req.Username.empty())
    return base::New("set_php_extensions: uid and username are required");
  if (base::Error err = phpfpm::ValidateVersion(req.PHPVersion))
    return base::Errorf("set_php_extensions: %w", err);
  const std::string pool_path = phpfpm_.PoolPath(req.UID, req.PHPVersion);
  // Checked before any installation, so a request for a version the account does not use neither
  // installs PHP nor creates a pool.
  if (!Exists(pool_path))
    return base::Errorf(
        "set_php_extensions: pool not found at %s \u2014 create a domain on this version first", pool_path);

  if (auto r = phpfpm_.EnsureInstalled(ctx, req.PHPVersion); !r)
    return base::Errorf("set_php_extensions: install php%s: %w", req.PHPVersion, r.error());
  auto objects = phpext_.EnsureAll(ctx, req.PHPVersion, req.Extensions);
  if (!objects) return base::Errorf("set_php_extensions: %w", objects.error());
  // The request carries no warm-worker count: the pool starts processes on demand until the
  // account's next retune or domain change renders it with one.
  const phpfpm::Pool pool{.uid = req.UID,
                          .username = req.Username,
                          .version = req.PHPVersion,
                          .max_children = 0,
                          .warm_workers = 0,
                          .extensions = *objects};
  if (auto r = phpfpm_.Apply(ctx, pool); !r) return base::Errorf("set_php_extensions: apply: %w", r.error());

  logger_.Info("php extensions set",
               {{"uid", req.UID}, {"version", req.PHPVersion}, {"ext", base::Join(*objects, ",")}});
  // Loaded is the list the pool was rendered with, as EnsureAll returned it, not an echo of the
  // request.
  return rpc::SetPHPExtensionsResp{.Loaded = *objects};
}

// Renders each of the account's pools again with the requested extensions and warm-worker count.
// An account without pools succeeds with an empty version list.
base::Result<rpc::RetuneFPMPoolsResp> Handlers::RetuneFPMPools(const base::Context& ctx,
                                                               const rpc::RetuneFPMPoolsReq& req) {
  if (req.UID == 0 || req.Username.empty())
    return base::New("retune_fpm_pools: uid and username are required");
  rpc::RetuneFPMPoolsResp out;
  // The first failure ends the loop: with pools 8.1 and 8.3, an error on 8.3 leaves 8.1 retuned,
  // although the caller sees only the error.
  for (const std::string& version : phpfpm_.ListPoolVersions(req.UID)) {
    // Extensions are resolved anew for each version, because the objects found for one PHP version
    // are not those of another.
    auto objects = phpext_.EnsureAll(ctx, version, req.Extensions);
    if (!objects) return base::Errorf("retune_fpm_pools: extensions php%s: %w", version, objects.error());
    const phpfpm::Pool pool{.uid = req.UID,
                            .username = req.Username,
                            .version = version,
                            .max_children = 0,
                            .warm_workers = req.FPMWarmWorkers,
                            .extensions = *objects};
    if (auto r = phpfpm_.Apply(ctx, pool); !r)
      return base::Errorf("retune_fpm_pools: apply php%s: %w", version, r.error());
    out.Versions.push_back(version);
  }
  logger_.Info(
      "fpm pools retuned",
      {{"uid", req.UID}, {"warm_workers", req.FPMWarmWorkers}, {"versions", base::Join(out.Versions, ",")}});
  return out;
}

}  // namespace vestrion::agent::web
