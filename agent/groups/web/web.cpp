#include "agent/groups/web/web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "agent/groups/web/docroot.h"
#include "agent/groups/web/formerport.h"
#include "agent/groups/web/pagecache.h"
#include "agent/groups/web/sitepages.h"
#include "agent/groups/web/wpplugin.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/envelope.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::web {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

nginx::VhostSpec FrontOf(const rpc::CreateDomainConfigReq& req) {
  return nginx::VhostSpec{.Domain = req.Domain,
                          .Aliases = req.Aliases,
                          .UID = req.UID,
                          .DocumentRoot = req.DocumentRoot,
                          .CertPath = req.SSLCertPath,
                          .KeyPath = req.SSLKeyPath,
                          .TLS = req.HasSSL,
                          .Backend = "",
                          .WAFDisabled = req.WAFDisabled,
                          .CacheEnabled = req.CacheEnabled,
                          .CacheTTL = req.CacheTTL,
                          .ProbePath = std::string(apache::kProbePath)};
}

// Installing marks a version the host lacks and cannot install with the code the panel words
// for the person who asked for it.
base::Error InstallFailed(std::string_view method, std::string_view version, const base::Error& err) {
  const base::Error wrapped = base::Errorf("%s: install php%s: %w", method, version, err);
  if (!err.Is(phpfpm::ErrNotInstalled)) return wrapped;
  return rpc::WithAnswerCode(std::string(rpc::kCodePHPNotInstalled), wrapped);
}

apache::Suspended SuspendedOf(const std::string& domain, const std::string& username, uint32_t uid) {
  return apache::Suspended{.Domain = domain, .Aliases = {}, .Username = username, .UID = uid};
}

// A front key goes into nginx's configuration unquoted: letters, digits, '-' and '_' only.
bool IsFrontKey(std::string_view key) {
  if (key.size() < 32 || key.size() > 128) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// WriteFrontKey puts the header that carries the panel's front key into a file that only root
// reads (nginx reads its configuration as root); it reports whether the file changed.
base::Result<bool> WriteFrontKey(const std::string& path, std::string_view key) {
  return base::WriteFileIfChanged(path, base::Format("proxy_set_header %s %s;\n", kFrontKeyHeader, key),
                                  {.Mode = 0600});
}

}  // namespace

Handlers::Handlers(Deps deps)
    : logger_(std::move(deps.Logger)),
      nginx_(deps.Nginx),
      apache_(deps.Apache),
      phpfpm_(deps.Phpfpm),
      phpext_(deps.Phpext),
      redis_(deps.Redis),
      paths_(std::move(deps.Locations)),
      homes_(paths_.HomeRoot),
      own_writes_(deps.OwnWrites) {}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::CreateDomainConfig>(*this, "create_domain_config");
  d.Register<&Handlers::RemoveDomainConfig>(*this, "remove_domain_config");
  d.Register<&Handlers::RemoveAccountPools>(*this, "remove_account_pools");
  d.Register<&Handlers::SetPHPVersion>(*this, "set_php_version");
  d.Register<&Handlers::InstallPHP>(*this, "install_php");
  d.Register<&Handlers::WebStatus>(*this, "web_status");
  d.Register<&Handlers::SetPHPExtensions>(*this, "set_php_extensions");
  d.Register<&Handlers::ListPHPModules>(*this, "list_php_modules");
  d.Register<&Handlers::SetWebSuspended>(*this, "set_web_suspended");
  d.Register<&Handlers::WritePanelAutohost>(*this, "write_panel_autohost");
  d.Register<&Handlers::WriteSitePages>(*this, "write_site_pages");
  d.Register<&Handlers::PurgePageCache>(*this, "purge_page_cache");
  d.Register<&Handlers::RetuneFPMPools>(*this, "retune_fpm_pools");
  d.Register<&Handlers::SetObjectCache>(*this, "set_object_cache");
  d.Register<&Handlers::WriteWPCachePlugin>(*this, "write_wp_cache_plugin");
}

void Handlers::EnsureDefaultSitePages() {
  if (auto r = web::EnsureDefaultSitePages(paths_.SitePagesDir); !r)
    logger_.Warn("ensure default site pages", {{"err", r.error()}});
}

void Handlers::TurnOffServerPages(const base::Context& ctx) {
  auto turned = apache_.TurnOffServerPages(ctx);
  if (!turned) {
    logger_.Warn("turn off Apache's own pages", {{"err", turned.error()}});
    return;
  }
  if (*turned) logger_.Info("Apache's own pages turned off", {});
}

base::Result<void> Handlers::PrepareDocRoot(const rpc::CreateDomainConfigReq& req) {
  auto root = MakeDocRoot(homes_, req.UID, req.DocumentRoot);
  if (!root) return base::Errorf("create_domain_config: mkdir docroot: %w", root.error());
  // The document root belongs to the account, also one that existed already.
  if (::fchown(root->get(), req.UID, req.UID) != 0)
    return base::Errorf("create_domain_config: chown docroot: %w",
                        base::PathError("chown", req.DocumentRoot, errno));

  // A new site shows the default page rather than a directory error; this never fails the request.
  const std::string page = paths_.SitePagesDir + "/default_index.html";
  auto entries = base::ReadDirAt(root->get());
  if (!entries) {
    logger_.Warn("default index: readdir docroot", {{"path", req.DocumentRoot}, {"err", entries.error()}});
    return {};
  }
  if (!entries->empty()) return {};
  auto content = base::ReadFile(page);
  if (!content) return {};
  // Noted first: the watcher may take the write's event before the call returns.
  if (own_writes_ != nullptr) own_writes_->Note(req.DocumentRoot + "/index.html", *content);
  if (auto wrote = WriteIndex(homes_, root->get(), req.UID, *content); !wrote) {
    logger_.Warn("default index: write",
                 {{"path", req.DocumentRoot + "/index.html"}, {"err", wrote.error()}});
  }
  return {};
}

base::Result<std::vector<std::string>> Handlers::PoolExtensions(const base::Context& ctx,
                                                                std::string_view version,
                                                                const std::vector<std::string>& names,
                                                                bool rebuild) {
  // A host whose modules cannot be read gets no change: it might be to one every pool loads.
  auto host = phpext::ReadHostModules(phpfpm_.PoolRoot(), version);
  if (!host) return base::Errorf("host modules: %w", host.error());
  std::vector<std::string> own;
  for (const std::string& name : names) {
    if (std::ranges::find(host->Everywhere, name) == host->Everywhere.end()) own.push_back(name);
  }
  if (!rebuild) return phpext_.EnsureAll(ctx, version, own);
  std::vector<std::string> left_out;
  auto objects = phpext_.EnsureAll(ctx, version, own, &left_out);
  if (objects && !left_out.empty()) {
    logger_.Warn("php extensions left out of the pool: their packages could not be installed",
                 {{"version", version}, {"ext", base::Join(left_out, ",")}});
  }
  return objects;
}

base::Result<void> Handlers::MakePHPDirs(uint32_t uid) {
  // The pool's own temporary, upload and session directories, made as the account beneath its
  // home; a directory the account made there keeps its content and becomes private again.
  const phpfpm::PHPDirs dirs = phpfpm::PHPDirsOf(homes_.HomeOf(uid));
  for (const std::string& dir : {dirs.Temp, dirs.Uploads, dirs.Sessions}) {
    auto made = MakeDocRoot(homes_, uid, dir);
    if (!made) return base::Errorf("php directories: %w", made.error());
    if (::fchmod(made->get(), phpfpm::kPHPDirsMode) != 0)
      return base::Errorf("php directories: %w", base::PathError("chmod", dir, errno));
  }
  return {};
}

base::Result<void> Handlers::ApplyPool(const base::Context& ctx, const phpfpm::Pool& pool) {
  if (auto r = MakePHPDirs(pool.UID); !r) return r;
  return phpfpm_.Apply(ctx, pool);
}

std::vector<base::Result<void>> Handlers::ApplyPools(const base::Context& ctx,
                                                     const std::vector<phpfpm::Pool>& pools) {
  std::vector<base::Result<void>> out(pools.size());
  std::vector<phpfpm::Pool> ready;
  std::vector<size_t> at;
  for (size_t i = 0; i < pools.size(); ++i) {
    if (auto r = MakePHPDirs(pools[i].UID); !r) {
      out[i] = r.error();
      continue;
    }
    ready.push_back(pools[i]);
    at.push_back(i);
  }
  std::vector<base::Result<void>> applied = phpfpm_.ApplyAll(ctx, ready);
  for (size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(applied[k]);
  return out;
}

bool Handlers::MoveApacheOffFormerPort(const base::Context& ctx) {
  if (apache_.PortsFile().empty()) return true;
  auto ports = base::ReadFile(apache_.PortsFile());
  if (!ports || !ListensOn(*ports, apache::kFormerListen)) return true;
  const std::vector<FileMove> apache_moves =
      ApacheMoves(apache_.PortsFile(), apache_.HostConfFile(), apache_.SitesDir(), apache::kFormerListen,
                  apache::kListen);
  const std::vector<FileMove> nginx_moves =
      NginxMoves(nginx_.SitesDir(), apache::kFormerListen, apache::kListen);
  const auto put_back = [&](const base::Error& err) {
    (void)WriteMoves(nginx_moves, false);
    (void)WriteMoves(apache_moves, false);
    logger_.Warn("Apache not moved off its former port: it stays there with its vhosts",
                 {{"from", apache::kFormerListen}, {"to", apache::kListen}, {"err", err}});
    return false;
  };
  if (base::Error err = WriteMoves(apache_moves, true)) return put_back(err);
  if (auto tested = apache_.TestConfig(ctx); !tested) return put_back(tested.error());
  if (base::Error err = WriteMoves(nginx_moves, true)) return put_back(err);
  if (!nginx_moves.empty()) {
    if (auto tested = nginx_.TestConfig(ctx); !tested) return put_back(tested.error());
  }
  // nginx goes first: until Apache follows, its requests find a port nobody else may bind and
  // fail, where the other order would send them for a moment to a port any account may take.
  if (!nginx_moves.empty() && nginx_.Running(ctx)) {
    if (auto reloaded = nginx_.Reload(ctx); !reloaded)
      logger_.Warn("nginx not reloaded after Apache's move", {{"err", reloaded.error()}});
  }
  if (apache_.Running(ctx)) {
    if (auto reloaded = apache_.Reload(ctx); !reloaded)
      logger_.Warn("Apache not reloaded after its move", {{"err", reloaded.error()}});
  }
  logger_.Info("Apache moved off its former port",
               {{"from", apache::kFormerListen},
                {"to", apache::kListen},
                {"apache_files", static_cast<int64_t>(apache_moves.size())},
                {"nginx_vhosts", static_cast<int64_t>(nginx_moves.size())}});
  return true;
}

void Handlers::UpgradeEarlierForms(const base::Context& ctx) {
  // Vhosts on an address Apache does not listen on would leave every site to the main server.
  const std::vector<apache::Vhost> vhosts =
      MoveApacheOffFormerPort(ctx) ? apache_.OutdatedVhosts() : std::vector<apache::Vhost>{};
  const std::vector<base::Result<void>> applied = apache_.ApplyAll(ctx, vhosts);
  for (size_t i = 0; i < vhosts.size(); ++i) {
    if (!applied[i])
      logger_.Warn("vhost of an earlier form not upgraded",
                   {{"domain", vhosts[i].Domain}, {"err", applied[i].error()}});
  }
  // A vhost still of the earlier form (Apache's test put it back) serves its site as Apache's
  // own user, which only the earlier pool lets in: its pool stays as it is until the vhost can
  // follow. One written but not reloaded (Apache not running yet) is read in the current form.
  std::set<std::string> held;
  for (const apache::Vhost& vhost : apache_.OutdatedVhosts()) held.insert(vhost.PoolSocket);
  // The pools share one test and one reload of each version's master.
  std::vector<phpfpm::Pool> outdated;
  for (phpfpm::Pool& pool : phpfpm_.OutdatedPools(ctx)) {
    if (held.contains(phpfpm_.SocketPath(pool.UID, pool.Version))) {
      logger_.Warn("pool of an earlier form kept for its vhost", {{"uid", pool.UID}, {"php", pool.Version}});
      continue;
    }
    outdated.push_back(std::move(pool));
  }
  const std::vector<base::Result<void>> pooled = ApplyPools(ctx, outdated);
  int64_t pools = 0;
  int64_t pools_failed = 0;
  for (size_t i = 0; i < outdated.size(); ++i) {
    if (pooled[i]) {
      ++pools;
      continue;
    }
    ++pools_failed;
    logger_.Warn("pool of an earlier form not upgraded",
                 {{"uid", outdated[i].UID}, {"php", outdated[i].Version}, {"err", pooled[i].error()}});
  }
  if (vhosts.empty() && pools + pools_failed == 0) return;
  const auto vhosts_upgraded =
      std::ranges::count_if(applied, [](const auto& r) { return static_cast<bool>(r); });
  logger_.Info("vhosts and pools of an earlier form upgraded",
               {{"vhosts", static_cast<int64_t>(vhosts_upgraded)},
                {"vhosts_failed", static_cast<int64_t>(vhosts.size()) - vhosts_upgraded},
                {"pools", pools},
                {"pools_failed", pools_failed}});
}

base::Result<rpc::CreateDomainConfigResp> Handlers::CreateDomainConfig(
    const base::Context& ctx, const rpc::CreateDomainConfigReq& req) {
  if (req.Domain.empty() || req.UID == 0 || req.Username.empty())
    return base::New("create_domain_config: domain, uid, and username are required");
  if (base::Error err = types::ValidateDomainName(req.Domain))
    return base::Errorf("create_domain_config: %w", err);
  for (const std::string& alias : req.Aliases) {
    if (base::Error err = types::ValidateServerAlias(alias))
      return base::Errorf("create_domain_config: alias: %w", err);
  }
  if (base::Error err = phpfpm::ValidateVersion(req.PHPVersion))
    return base::Errorf("create_domain_config: %w", err);

  if (auto r = PrepareDocRoot(req); !r) return r.error();
  if (req.Suspended) return CreateSuspendedDomainConfig(ctx, req);

  if (auto r = phpfpm_.EnsureInstalled(ctx, req.PHPVersion); !r)
    return InstallFailed("create_domain_config", req.PHPVersion, r.error());
  auto objects = PoolExtensions(ctx, req.PHPVersion, req.Extensions);
  if (!objects) return base::Errorf("create_domain_config: extensions: %w", objects.error());

  const std::string socket = phpfpm_.SocketPath(req.UID, req.PHPVersion);
  const phpfpm::Pool pool{.UID = req.UID,
                          .Username = req.Username,
                          .Version = req.PHPVersion,
                          .MaxChildren = 0,
                          .WarmWorkers = req.FPMWarmWorkers,
                          .Extensions = *objects};
  const apache::Vhost backend{.Domain = req.Domain,
                              .Aliases = req.Aliases,
                              .UID = req.UID,
                              .Username = req.Username,
                              .DocumentRoot = req.DocumentRoot,
                              .PoolSocket = socket,
                              .PHPVersion = req.PHPVersion};
  // The three servers test and reload side by side; each one's batch shares its test and
  // reload with other callers' changes.
  base::Result<void> pooled;
  {
    std::jthread pool_change([&] { pooled = ApplyPool(ctx, pool); });
    if (auto r = ApplyVhosts(ctx, req, [&] { return apache_.Apply(ctx, backend); }); !r) return r.error();
  }
  if (!pooled) return base::Errorf("create_domain_config: phpfpm: %w", pooled.error());
  AwaitSite(req.Domain, true);
  if (auto r = phpfpm_.AwaitSocket(req.UID, req.PHPVersion); !r)
    logger_.Warn("site's PHP not answering after its change", {{"domain", req.Domain}, {"err", r.error()}});

  logger_.Info("domain config created", {{"domain", req.Domain}, {"uid", req.UID}, {"php", req.PHPVersion}});
  return rpc::CreateDomainConfigResp{.NginxConfig = nginx_.SitesDir() + "/" + req.Domain + ".conf",
                                     .ApacheConfig = apache_.SitesDir() + "/" + req.Domain + ".conf",
                                     .PHPFPMPool = phpfpm_.PoolPath(req.UID, req.PHPVersion),
                                     .PHPFPMSocket = socket};
}

base::Result<void> Handlers::ApplyVhosts(const base::Context& ctx, const rpc::CreateDomainConfigReq& req,
                                         const std::function<base::Result<void>()>& apply_backend) {
  const bool front_existed = Exists(nginx_.VhostPath(req.Domain));
  base::Result<void> fronted;
  base::Result<void> backed;
  {
    std::jthread front([&] {
      fronted = nginx_.Apply(ctx, FrontOf(req));
      // nginx's old workers take the name for a while after its reload; that wait overlaps
      // Apache's change instead of following it.
      if (fronted) AwaitSite(req.Domain);
    });
    backed = apply_backend();
  }
  if (!backed) {
    // A new front without its backend vhost would hand the name's requests to whichever vhost
    // Apache takes for unknown names, another account's site: it goes again.
    if (fronted && !front_existed) {
      if (auto r = nginx_.Remove(ctx, req.Domain); !r)
        logger_.Warn("remove front vhost without backend", {{"domain", req.Domain}, {"err", r.error()}});
    }
    return base::Errorf("create_domain_config: apache: %w", backed.error());
  }
  if (!fronted) return base::Errorf("create_domain_config: nginx: %w", fronted.error());
  return {};
}

void Handlers::AwaitSite(const std::string& domain, bool through_backend) {
  // The change is made; a site that is slow to answer is said, not failed.
  const std::string_view backend =
      through_backend && !apache_.ProbeDir().empty() ? apache::kProbePath : std::string_view();
  if (auto r = nginx_.AwaitServing(domain, backend); !r)
    logger_.Warn("site not answering after its change", {{"domain", domain}, {"err", r.error()}});
}

// A suspended account's domain gets the suspended page behind its front vhost and no pool: the
// suspension removed the account's pools, and a change to one of its domains must not bring
// PHP back.
base::Result<rpc::CreateDomainConfigResp> Handlers::CreateSuspendedDomainConfig(
    const base::Context& ctx, const rpc::CreateDomainConfigReq& req) {
  const apache::Suspended backend = SuspendedOf(req.Domain, req.Username, req.UID);
  if (auto r = ApplyVhosts(ctx, req, [&] { return apache_.ApplySuspended(ctx, backend); }); !r)
    return r.error();
  logger_.Info("domain config created suspended", {{"domain", req.Domain}, {"uid", req.UID}});
  return rpc::CreateDomainConfigResp{.NginxConfig = nginx_.SitesDir() + "/" + req.Domain + ".conf",
                                     .ApacheConfig = apache_.SitesDir() + "/" + req.Domain + ".conf",
                                     .PHPFPMPool = "",
                                     .PHPFPMSocket = ""};
}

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
  // Read before the vhost goes: the cached pages of every name it served go with it, so that
  // whoever serves one of the names next never gets this site's pages.
  std::vector<std::string> names = nginx_.ServerNames(req.Domain);
  if (std::ranges::find(names, req.Domain) == names.end()) names.push_back(req.Domain);

  // The servers change side by side, as on creation: a name whose front went first meets
  // Apache's catch-all, not another site.
  base::Result<void> unfronted;
  base::Result<void> unbacked;
  base::Result<void> unpooled;
  {
    std::jthread front([&] { unfronted = nginx_.Remove(ctx, req.Domain); });
    // Another domain of the account may still run on the pool; the panel says so.
    std::jthread pool([&] {
      if (req.KeepPool) return;
      unpooled = req.PHPVersion.empty() ? phpfpm_.RemoveAllPools(ctx, req.UID)
                                        : phpfpm_.Remove(ctx, req.UID, req.PHPVersion);
    });
    unbacked = apache_.Remove(ctx, req.Domain);
  }
  collect(unfronted);
  collect(unbacked);
  collect(unpooled);
  collect(RemoveCertificates(req.Domain));
  auto purged = PurgeHosts(paths_.PageCacheDir, names);
  if (!purged) errs.push_back(base::Errorf("page cache: %w", purged.error()));

  logger_.Info("domain config removed", {{"domain", req.Domain},
                                         {"uid", req.UID},
                                         {"username", base::Format("u%d", req.UID)},
                                         {"pool_kept", req.KeepPool},
                                         {"cache_purged", purged ? *purged : int64_t{0}},
                                         {"errs", static_cast<int64_t>(errs.size())}});
  if (base::Error joined = base::Join(errs)) return joined;
  return rpc::RemoveDomainConfigResp{};
}

base::Result<rpc::RemoveAccountPoolsResp> Handlers::RemoveAccountPools(
    const base::Context& ctx, const rpc::RemoveAccountPoolsReq& req) {
  if (req.UID == 0) return base::New("remove_account_pools: uid is required");
  rpc::RemoveAccountPoolsResp out{.Versions = phpfpm_.ListPoolVersions(req.UID)};
  if (auto r = phpfpm_.RemoveAllPools(ctx, req.UID); !r)
    return base::Errorf("remove_account_pools: %w", r.error());
  logger_.Info("account pools removed", {{"uid", req.UID}, {"versions", base::Join(out.Versions, ",")}});
  return out;
}

base::Result<void> Handlers::RemoveCertificates(const std::string& domain) {
  // While a vhost still names the files, nginx's test would fail without them for every site
  // of the host; the vhost's removal failed and says so, and a retry comes back here.
  if (!nginx_.ServerNames(domain).empty()) return {};
  const std::string dir = paths_.CertRoot + "/" + domain;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // follows no link; a missing directory is no error
  if (ec) return base::Errorf("certificates: remove %s: %w", dir, base::SysError(ec.value()));
  return {};
}

base::Result<rpc::SetPHPVersionResp> Handlers::SetPHPVersion(const base::Context& ctx,
                                                             const rpc::SetPHPVersionReq& req) {
  if (req.Domain.empty() || req.UID == 0 || req.Username.empty())
    return base::New("set_php_version: domain, uid, and username are required");
  if (base::Error err = phpfpm::ValidateVersion(req.OldVersion))
    return base::Errorf("set_php_version: old: %w", err);
  if (base::Error err = phpfpm::ValidateVersion(req.NewVersion))
    return base::Errorf("set_php_version: new: %w", err);

  if (req.Suspended) {
    // The stored version is what the account gets back with its pools when the suspension
    // is lifted; until then its site keeps the suspended page.
    if (auto r = apache_.ApplySuspended(ctx, SuspendedOf(req.Domain, req.Username, req.UID)); !r)
      return base::Errorf("set_php_version: apache: %w", r.error());
    logger_.Info("php version recorded for a suspended site",
                 {{"domain", req.Domain}, {"uid", req.UID}, {"new", req.NewVersion}});
    return rpc::SetPHPVersionResp{};
  }
  if (auto r = phpfpm_.EnsureInstalled(ctx, req.NewVersion); !r)
    return InstallFailed("set_php_version", req.NewVersion, r.error());
  auto objects = PoolExtensions(ctx, req.NewVersion, req.Extensions);
  if (!objects) return base::Errorf("set_php_version: extensions: %w", objects.error());
  const phpfpm::Pool pool{.UID = req.UID,
                          .Username = req.Username,
                          .Version = req.NewVersion,
                          .MaxChildren = 0,
                          .WarmWorkers = req.FPMWarmWorkers,
                          .Extensions = *objects};
  if (auto r = ApplyPool(ctx, pool); !r) return base::Errorf("set_php_version: apply new: %w", r.error());
  if (req.RemoveOldPool && req.OldVersion != req.NewVersion) {
    if (auto r = phpfpm_.Remove(ctx, req.UID, req.OldVersion); !r)
      return base::Errorf("set_php_version: remove old: %w", r.error());
  }

  const std::string socket = phpfpm_.SocketPath(req.UID, req.NewVersion);
  const apache::Vhost backend{.Domain = req.Domain,
                              .Aliases = {},
                              .UID = req.UID,
                              .Username = req.Username,
                              .DocumentRoot = req.DocumentRoot,
                              .PoolSocket = socket,
                              .PHPVersion = req.NewVersion};
  if (auto r = apache_.Apply(ctx, backend); !r) return base::Errorf("set_php_version: apache: %w", r.error());

  logger_.Info("php version changed",
               {{"domain", req.Domain}, {"uid", req.UID}, {"old", req.OldVersion}, {"new", req.NewVersion}});
  return rpc::SetPHPVersionResp{.PHPFPMSocket = socket};
}

base::Result<rpc::InstallPHPResp> Handlers::InstallPHP(const base::Context& ctx,
                                                       const rpc::InstallPHPReq& req) {
  if (base::Error err = phpfpm::ValidateVersion(req.Version)) return base::Errorf("install_php: %w", err);
  auto installed = phpfpm_.IsInstalled(ctx, req.Version);
  if (!installed) return base::Errorf("install_php: check: %w", installed.error());
  if (*installed) return rpc::InstallPHPResp{.AlreadyInstalled = true};
  if (auto r = phpfpm_.Install(ctx, req.Version); !r) return base::Errorf("install_php: %w", r.error());
  logger_.Info("php installed", {{"version", req.Version}});
  return rpc::InstallPHPResp{.AlreadyInstalled = false};
}

base::Result<rpc::WebStatusResp> Handlers::WebStatus(const base::Context& ctx, const rpc::WebStatusReq& req) {
  rpc::WebStatusResp out;
  out.NginxActive = nginx_.Running(ctx);
  out.ApacheActive = apache_.Running(ctx);
  if (req.UID != 0 && !req.PHPVersion.empty())
    out.PHPFPMActive = Exists(phpfpm_.PoolPath(req.UID, req.PHPVersion));
  out.PHPVersions = phpfpm_.InstalledVersions(ctx);
  // The newest installed version is what a new site gets unless it asks for another.
  if (!out.PHPVersions.empty()) out.PHPDefault = out.PHPVersions.back();
  return out;
}

base::Result<rpc::ListPHPModulesResp> Handlers::ListPHPModules(const base::Context& /*ctx*/,
                                                               const rpc::ListPHPModulesReq& req) {
  auto mods = phpext::ReadHostModules(phpfpm_.PoolRoot(), req.PHPVersion);
  if (!mods) return base::Errorf("list_php_modules: %w", mods.error());
  return rpc::ListPHPModulesResp{.Installed = std::move(mods->Installed),
                                 .Everywhere = std::move(mods->Everywhere)};
}

base::Result<rpc::SetPHPExtensionsResp> Handlers::SetPHPExtensions(const base::Context& ctx,
                                                                   const rpc::SetPHPExtensionsReq& req) {
  if (req.UID == 0 || req.Username.empty())
    return base::New("set_php_extensions: uid and username are required");
  if (base::Error err = phpfpm::ValidateVersion(req.PHPVersion))
    return base::Errorf("set_php_extensions: %w", err);
  const std::string pool_path = phpfpm_.PoolPath(req.UID, req.PHPVersion);
  if (!Exists(pool_path))
    return base::Errorf(
        "set_php_extensions: pool not found at %s \u2014 create a domain on this version first", pool_path);

  if (auto r = phpfpm_.EnsureInstalled(ctx, req.PHPVersion); !r)
    return base::Errorf("set_php_extensions: install php%s: %w", req.PHPVersion, r.error());
  auto objects = PoolExtensions(ctx, req.PHPVersion, req.Extensions, false);
  if (!objects) return base::Errorf("set_php_extensions: %w", objects.error());
  // The request carries no warm-worker count: the pool starts processes on demand until the
  // account's next retune or domain change renders it with one.
  const phpfpm::Pool pool{.UID = req.UID,
                          .Username = req.Username,
                          .Version = req.PHPVersion,
                          .MaxChildren = 0,
                          .WarmWorkers = 0,
                          .Extensions = *objects};
  if (auto r = ApplyPool(ctx, pool); !r) return base::Errorf("set_php_extensions: apply: %w", r.error());

  logger_.Info("php extensions set",
               {{"uid", req.UID}, {"version", req.PHPVersion}, {"ext", base::Join(*objects, ",")}});
  return rpc::SetPHPExtensionsResp{.Loaded = *objects};
}

base::Result<rpc::RetuneFPMPoolsResp> Handlers::RetuneFPMPools(const base::Context& ctx,
                                                               const rpc::RetuneFPMPoolsReq& req) {
  if (req.UID == 0 || req.Username.empty())
    return base::New("retune_fpm_pools: uid and username are required");
  rpc::RetuneFPMPoolsResp out;
  for (const std::string& version : phpfpm_.ListPoolVersions(req.UID)) {
    auto objects = PoolExtensions(ctx, version, req.Extensions);
    if (!objects) return base::Errorf("retune_fpm_pools: extensions php%s: %w", version, objects.error());
    const phpfpm::Pool pool{.UID = req.UID,
                            .Username = req.Username,
                            .Version = version,
                            .MaxChildren = 0,
                            .WarmWorkers = req.FPMWarmWorkers,
                            .Extensions = *objects};
    if (auto r = ApplyPool(ctx, pool); !r)
      return base::Errorf("retune_fpm_pools: apply php%s: %w", version, r.error());
    out.Versions.push_back(version);
  }
  logger_.Info(
      "fpm pools retuned",
      {{"uid", req.UID}, {"warm_workers", req.FPMWarmWorkers}, {"versions", base::Join(out.Versions, ",")}});
  return out;
}

base::Result<rpc::SetWebSuspendedResp> Handlers::SetWebSuspended(const base::Context& ctx,
                                                                 const rpc::SetWebSuspendedReq& req) {
  if (req.UID == 0) return base::New("set_web_suspended: uid is required");
  // Lifting a suspension is the caller's: it re-applies each domain's configuration.
  if (!req.Suspended) return rpc::SetWebSuspendedResp{};
  // One batch: the account's domains share one test and one reload.
  std::vector<apache::Suspended> vhosts;
  for (const rpc::SuspendDomain& domain : req.Domains) {
    if (!domain.Name.empty()) vhosts.push_back(SuspendedOf(domain.Name, req.Username, req.UID));
  }
  const std::vector<base::Result<void>> applied = apache_.ApplySuspendedAll(ctx, vhosts);
  for (size_t i = 0; i < vhosts.size(); ++i) {
    const std::string& domain = vhosts[i].Domain;
    if (!applied[i]) logger_.Warn("suspend vhost", {{"domain", domain}, {"err", applied[i].error()}});
    // The edge cache would go on serving the site's pages until they expire; the suspended
    // page itself is never cached.
    if (auto r = PurgeDomainAll(paths_.PageCacheDir, domain); !r)
      logger_.Warn("suspend: purge page cache", {{"domain", domain}, {"err", r.error()}});
  }
  if (auto r = phpfpm_.RemoveAllPools(ctx, req.UID); !r)
    return base::Errorf("set_web_suspended: %w", r.error());
  logger_.Info("web suspended", {{"uid", req.UID}, {"domains", static_cast<int64_t>(req.Domains.size())}});
  return rpc::SetWebSuspendedResp{};
}

base::Result<rpc::WritePanelAutohostResp> Handlers::WritePanelAutohost(
    const base::Context& ctx, const rpc::WritePanelAutohostReq& req) {
  if (req.Hostname.empty()) return base::New("write_panel_autohost: hostname is required");
  if (base::Error err = types::ValidateDomainName(req.Hostname))
    return base::Errorf("write_panel_autohost: %w", err);
  if (req.HasSSL && (req.SSLCertPath.empty() || req.SSLKeyPath.empty()))
    return base::New("write_panel_autohost: ssl_cert_path and ssl_key_path required when has_ssl=true");
  // Webmail's sign-on logs in on the mail host name, which this host serves too.
  std::vector<std::string> aliases;
  if (!req.MailHostname.empty() && req.MailHostname != req.Hostname) {
    if (base::Error err = types::ValidateDomainName(req.MailHostname))
      return base::Errorf("write_panel_autohost: mail_hostname: %w", err);
    aliases.push_back(req.MailHostname);
  }
  if (!req.FrontKey.empty() && !IsFrontKey(req.FrontKey))
    return base::New("write_panel_autohost: front_key must be 32 to 128 letters, digits, '-' or '_'");
  nginx::VhostSpec front{
      .Domain = req.Hostname,
      .Aliases = std::move(aliases),
      .UID = 0,
      .DocumentRoot = "",
      .CertPath = req.SSLCertPath,
      .KeyPath = req.SSLKeyPath,
      .TLS = req.HasSSL,
      .Backend = req.BackendAddr.empty() ? std::string(nginx::kDefaultBackend) : req.BackendAddr,
      .WAFDisabled = true,
      .CacheEnabled = false,
      .CacheTTL = 0,
      .Includes = {std::string(nginx::kPhpMyAdminSnippets), std::string(nginx::kRoundcubeSnippets)}};
  bool key_changed = false;
  if (!req.FrontKey.empty()) {
    auto wrote = WriteFrontKey(paths_.PanelFrontKeyFile, req.FrontKey);
    if (!wrote) return base::Errorf("write_panel_autohost: front key: %w", wrote.error());
    key_changed = *wrote;
    front.ProxyIncludes = {paths_.PanelFrontKeyFile};
  }
  if (auto r = nginx_.Apply(ctx, front); !r) return base::Errorf("write_panel_autohost: %w", r.error());
  // nginx reads the key with its configuration: a new key behind an unchanged vhost needs a
  // reload of its own.
  if (key_changed) {
    if (auto r = nginx_.TestConfig(ctx); !r) return base::Errorf("write_panel_autohost: %w", r.error());
    if (auto r = nginx_.Reload(ctx); !r) return base::Errorf("write_panel_autohost: %w", r.error());
  }
  AwaitSite(req.Hostname);
  logger_.Info("panel autohost vhost written", {{"hostname", req.Hostname}, {"ssl", req.HasSSL}});
  return rpc::WritePanelAutohostResp{.NginxConfig = nginx_.SitesDir() + "/" + req.Hostname + ".conf"};
}

base::Result<rpc::WriteSitePagesResp> Handlers::WriteSitePages(const base::Context& /*ctx*/,
                                                               const rpc::WriteSitePagesReq& req) {
  const std::string& dir = paths_.SitePagesDir;
  if (auto made = base::MkdirAll(dir, 0755); !made)
    return base::Errorf("write_site_pages: mkdir: %w", made.error());
  // An empty text keeps the page: there is no way to delete one.
  if (!req.SuspendedHTML.empty()) {
    if (auto r = WriteSitePage(dir, kSuspendedPage, req.SuspendedHTML); !r)
      return base::Errorf("write_site_pages: suspended: %w", r.error());
  }
  if (!req.DefaultIndexHTML.empty()) {
    if (auto r = WriteSitePage(dir, kDefaultIndexPage, req.DefaultIndexHTML); !r)
      return base::Errorf("write_site_pages: default index: %w", r.error());
  }
  logger_.Info("site pages written",
               {{"suspended_bytes", static_cast<int64_t>(req.SuspendedHTML.size())},
                {"default_index_bytes", static_cast<int64_t>(req.DefaultIndexHTML.size())}});
  return rpc::WriteSitePagesResp{.SuspendedPath = base::Format("%s/%s", dir, kSuspendedPage),
                                 .DefaultIndexPath = base::Format("%s/%s", dir, kDefaultIndexPage)};
}

base::Result<rpc::PurgePageCacheResp> Handlers::PurgePageCache(const base::Context& /*ctx*/,
                                                               const rpc::PurgePageCacheReq& req) {
  if (req.Domain.empty()) return base::New("purge_page_cache: domain is required");
  if (req.All) {
    auto purged = PurgeDomainAll(paths_.PageCacheDir, req.Domain);
    if (!purged) return base::Errorf("purge_page_cache: %w", purged.error());
    logger_.Info("page cache purged (all)", {{"domain", req.Domain}, {"purged", *purged}});
    return rpc::PurgePageCacheResp{.Purged = *purged};
  }
  auto purged = PurgePaths(paths_.PageCacheDir, req.Domain, req.Paths);
  if (!purged) return base::Errorf("purge_page_cache: %w", purged.error());
  logger_.Info(
      "page cache purged (paths)",
      {{"domain", req.Domain}, {"paths", static_cast<int64_t>(req.Paths.size())}, {"purged", *purged}});
  return rpc::PurgePageCacheResp{.Purged = *purged};
}

base::Result<rpc::SetObjectCacheResp> Handlers::SetObjectCache(const base::Context& ctx,
                                                               const rpc::SetObjectCacheReq& req) {
  if (req.UID == 0) return base::New("set_object_cache: uid is required");
  if (req.Enabled) {
    auto socket = redis_.Enable(ctx, req.UID, req.MaxMemoryBytes);
    if (!socket) return base::Errorf("set_object_cache: %w", socket.error());
    logger_.Info("object cache enabled", {{"uid", req.UID}, {"socket", *socket}});
    return rpc::SetObjectCacheResp{.SocketPath = *socket};
  }
  if (auto r = redis_.Disable(ctx, req.UID); !r) return base::Errorf("set_object_cache: %w", r.error());
  logger_.Info("object cache disabled", {{"uid", req.UID}});
  return rpc::SetObjectCacheResp{};
}

base::Result<rpc::WriteWPCachePluginResp> Handlers::WriteWPCachePlugin(
    const base::Context& /*ctx*/, const rpc::WriteWPCachePluginReq& req) {
  if (req.UID == 0 || req.DocumentRoot.empty())
    return base::New("write_wp_cache_plugin: uid and document_root are required");
  const std::string plugin_dir = base::Format("%s/%s", req.DocumentRoot, kWPPluginDir);
  const std::string path = base::Format("%s/%s", plugin_dir, kWPPluginFile);
  const std::string name(kWPPluginFile);

  // The site's tree is the account's: every step resolves it beneath the home without
  // following a link, so root never writes or deletes elsewhere through one.
  if (req.Remove) {
    auto dir = OpenDocRoot(homes_, req.UID, plugin_dir);
    if (!dir && !dir.error().Is(base::ErrNotExist))
      return base::Errorf("write_wp_cache_plugin: remove: %w", dir.error());
    if (dir && ::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return base::Errorf("write_wp_cache_plugin: remove: %w", base::PathError("remove", path, errno));
    logger_.Info("wp cache plugin removed", {{"uid", req.UID}, {"path", path}});
    return rpc::WriteWPCachePluginResp{.Path = path};
  }
  if (req.Token.empty() || req.PanelURL.empty())
    return base::New("write_wp_cache_plugin: token and panel_url are required");
  const std::string text = RenderWPCachePlugin(req.PanelURL, req.Token);

  // Directories that root made earlier become the account's before it works in them; a
  // failure there leaves the next step to fail on its own.
  auto content_dir = MakeDocRoot(homes_, req.UID, req.DocumentRoot + "/wp-content");
  if (!content_dir) return base::Errorf("write_wp_cache_plugin: mkdir: %w", content_dir.error());
  (void)::fchown(content_dir->get(), req.UID, req.UID);
  auto dir = MakeDocRoot(homes_, req.UID, plugin_dir);
  if (!dir) return base::Errorf("write_wp_cache_plugin: mkdir: %w", dir.error());
  (void)::fchown(dir->get(), req.UID, req.UID);

  // The file holds the site's purge token: the account's PHP reads it, nobody else.
  if (own_writes_ != nullptr) own_writes_->Note(path, text);
  if (auto r = ReplaceFileAt(homes_, dir->get(), req.UID, name, text, 0640); !r)
    return base::Errorf("write_wp_cache_plugin: write: %w", r.error());
  logger_.Info("wp cache plugin written", {{"uid", req.UID}, {"path", path}});
  return rpc::WriteWPCachePluginResp{.Path = path};
}

}  // namespace vestrion::agent::web
