#include "panel/cmd/vestrion/run.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "panel/cmd/vestrion/signals.h"
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/backupkey/backupkey.h"
#include "panel/internal/certrenew/certrenew.h"
#include "panel/internal/config/config.h"
#include "panel/internal/httpapi/dns_build.h"
#include "panel/internal/httpapi/httpapi.h"
#include "panel/internal/httpserver/server.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/middleware/middleware.h"
#include "panel/internal/packageio/packageio.h"
#include "panel/internal/panelhost/panelhost.h"
#include "panel/internal/publicip/publicip.h"
#include "panel/internal/ssl/issuer.h"
#include "panel/internal/ssl/panelissuer.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/store.h"
#include "pkg/base/log.h"
#include "pkg/base/version.h"
#include "pkg/embed/embed.h"
#include "web/assets.h"

namespace vestrion::panel {
namespace {

using std::chrono::seconds;

constexpr auto kAgentCallTimeout = seconds(600);
// Agent connections beyond one per job loop: what handlers have when every loop is busy on
// a long job.
constexpr size_t kAgentHandlerConnections = 4;
// The status reads pages poll have connections of their own, so that many pollers on a slow
// host hold up only each other.
constexpr size_t kAgentStatusConnections = 2;
constexpr auto kShutdownGrace = seconds(10);

// PanelHostTask keeps the vhost and certificate of the panel's own host name in order, on a
// thread of its own, until the context it started with ends.
class PanelHostTask {
 public:
  static std::unique_ptr<PanelHostTask> Start(const base::Context& ctx, const config::Panel& cfg,
                                              agentclient::WebInterface& agent, const base::Logger& log) {
    if (cfg.PanelHostname.empty()) {
      log.Info("autohost: skipped, no panel_hostname in config.yaml");
      return nullptr;
    }
    // The panel's host has an ACME account of its own, beside the customers' one.
    const std::string email = cfg.ACMEEmail.empty() ? "hostmaster@" + cfg.PanelHostname : cfg.ACMEEmail;
    auto issuer = ssl::NewIssuer(
        ssl::ACMEConfig{.Email = email,
                        .DirectoryURL = cfg.ACMEDirectoryURL,
                        .StoragePath = (cfg.ACMEAccountPath.empty() ? std::string(ssl::kDefaultStoragePath)
                                                                    : cfg.ACMEAccountPath) +
                                       "-autohost"},
        std::make_shared<ssl::FilePresenter>(cfg.ACMEWebRoot.empty() ? "/var/lib/vestrion/acme"
                                                                     : cfg.ACMEWebRoot));
    if (!issuer) {
      log.Warn("autohost acme issuer init failed; auto-hostname will not work", {{"err", issuer.error()}});
      return nullptr;
    }
    std::unique_ptr<PanelHostTask> task(new PanelHostTask(std::move(*issuer)));
    task->manager_ = std::make_unique<panelhost::Manager>(
        panelhost::Config{.Hostname = cfg.PanelHostname, .BackendAddr = cfg.ListenAddr}, *task->issuer_,
        agent, log);
    task->thread_ = std::thread([manager = task->manager_.get(), ctx] { manager->Run(ctx); });
    log.Info("autohost manager started", {{"email", email}, {"host", cfg.PanelHostname}});
    return task;
  }

  ~PanelHostTask() {
    if (thread_.joinable()) thread_.join();
  }
  PanelHostTask(const PanelHostTask&) = delete;
  PanelHostTask& operator=(const PanelHostTask&) = delete;

 private:
  explicit PanelHostTask(std::unique_ptr<ssl::ACMEIssuer> issuer) : issuer_(std::move(issuer)) {}

  // Destroyed in reverse: the thread is joined before the manager and issuer it uses go.
  std::unique_ptr<ssl::ACMEIssuer> issuer_;
  std::unique_ptr<panelhost::Manager> manager_;
  std::thread thread_;
};

}  // namespace

int Run(const Options& opts) {
  const base::Logger log;

  auto node_type = config::LoadNode(opts.NodeConfig);
  if (!node_type) {
    log.Error("load node config", {{"err", node_type.error()}, {"path", opts.NodeConfig}});
    return 2;
  }
  auto cfg = config::LoadPanel(opts.PanelConfig);
  if (!cfg) {
    log.Error("load panel config", {{"err", cfg.error()}, {"path", opts.PanelConfig}});
    return 2;
  }
  if (!opts.Listen.empty()) cfg->ListenAddr = opts.Listen;

  auto signals = SignalContext::Start();
  if (!signals) {
    log.Error("install signal handling", {{"err", signals.error()}});
    return 1;
  }
  const base::Context& ctx = (*signals)->ctx();

  auto ui = httpapi::LoadUIFS(web::WebAssets());
  if (!ui) {
    log.Error("load ui", {{"err", ui.error()}});
    return 1;
  }

  auto st = store::Store::Open(ctx, cfg->PanelDBPath);
  if (!st) {
    log.Error("open panel db", {{"err", st.error()}, {"path", cfg->PanelDBPath}});
    return 2;
  }
  std::unique_ptr<store::Store> db = std::move(*st);
  const auto close_store = [&] {
    if (auto r = db->Close(); !r) log.Warn("close panel db", {{"err", r.error()}});
  };

  // The repositories over the three files; each component gets only those it works on.
  store::Repos repos(*db);

  auto authsvc = std::make_unique<auth::Service>(
      auth::Stores{.Accounts = repos.Accounts, .Sessions = repos.Sessions, .Hierarchy = repos.Hierarchy},
      auth::Config{.SessionTTL = cfg->SessionTTL, .CookieSecure = cfg->SessionCookieSecure}, log);
  authsvc->SetLoginLimiters(middleware::NewLimiter(10, seconds(60)), middleware::NewLimiter(5, seconds(300)));
  authsvc->SetKeyRefusalLimiter(middleware::NewLimiter(10, seconds(60)));
  auto sso_limiter = middleware::NewLimiter(30, seconds(60));

  // The client connects at its first call; it fails here only for an empty path.
  const auto job_loops =
      static_cast<size_t>(jobs::WithDefaults({.Concurrency = cfg->WorkerConcurrency}).Concurrency);
  auto dialed = agentclient::Dial(cfg->AgentSocketPath, {.CallTimeout = kAgentCallTimeout,
                                                         .Connections = job_loops + kAgentHandlerConnections,
                                                         .StatusConnections = kAgentStatusConnections});
  if (!dialed) {
    log.Error("dial agent socket", {{"err", dialed.error()}, {"socket", cfg->AgentSocketPath}});
    close_store();
    return 2;
  }
  std::unique_ptr<agentclient::Client> agent = std::move(*dialed);

  // Without the backup key the panel still serves; only what seals or opens stored secrets
  // stays off until the next start.
  std::optional<backupkey::Material> backup_key;
  if (auto key = backupkey::Load(cfg->BackupKeyPath)) {
    backup_key = *key;
  } else {
    log.Warn(
        "backups DISABLED: backup key could not be loaded; check file permissions/integrity (delete it to "
        "regenerate ONLY if no encrypted destination credentials depend on it)",
        {{"err", key.error()}, {"path", cfg->BackupKeyPath}});
  }

  // Certificates of customer domains: one ACME account per contact e-mail.
  ssl::PanelIssuer ssl_issuer({.Factory = ssl::ACMEFactory({.DirectoryURL = cfg->ACMEDirectoryURL,
                                                            .AccountPath = cfg->ACMEAccountPath,
                                                            .WebRoot = cfg->ACMEWebRoot}),
                               .FallbackEmail = cfg->ACMEEmail,
                               .Agent = *agent,
                               .Domains = repos.Domains,
                               .Accounts = repos.Accounts,
                               .Certificates = repos.Certificates,
                               .DomainConfig = {.Packages = repos.Packages,
                                                .AccountSettings = repos.AccountSettings,
                                                .Security = repos.Security,
                                                .Certificates = repos.Certificates},
                               .CertDir = cfg->SSLCertDir,
                               .Log = log});

  // Package export and import need the transfer key that the exchanging panels share;
  // without it they answer how to set it.
  std::optional<packageio::Codec> package_transfer;
  std::string package_transfer_unavailable;
  if (auto codec = packageio::CodecFromSetting(cfg->PackageTransferKey)) {
    package_transfer.emplace(std::move(*codec));
  } else {
    package_transfer_unavailable = codec.error().Message();
    if (!cfg->PackageTransferKey.empty()) log.Warn("package transfer DISABLED", {{"err", codec.error()}});
  }

  // --- Default-lane job worker (jobs): runs until the process context ends. ---
  jobs::Worker job_worker(repos.Jobs,
                          jobs::PanelKinds({.Agent = *agent,
                                            .SSL = &ssl_issuer,
                                            .Log = log,
                                            .Accounts = &repos.Accounts,
                                            .Domains = &repos.Domains,
                                            .DNS = &repos.DNS}),
                          log, jobs::Config{.Concurrency = cfg->WorkerConcurrency});
  std::thread job_task([&] {
    const base::Error err = job_worker.Run(ctx);
    if (!err.Is(base::ErrCanceled)) log.Warn("jobs worker exited", {{"err", err}});
  });
  // --- End of the default-lane job worker. ---

  // --- The panel's own vhost and certificate (panelhost): runs until the process context ends. ---
  std::unique_ptr<PanelHostTask> panel_host = PanelHostTask::Start(ctx, *cfg, *agent, log);

  // --- Certificate renewal sweep (certrenew): queues renewals for the worker above. ---
  certrenew::Manager cert_renewal({.Certificates = repos.Certificates,
                                   .Domains = repos.Domains,
                                   .Jobs = repos.Jobs,
                                   .Work = repos.Work,
                                   .Waker = job_worker,
                                   .Log = log},
                                  {});
  std::thread renewal_task([&] { cert_renewal.Run(ctx); });
  // --- End of the certificate renewal sweep. ---

  // Zones need a server IP and name servers: fill what was never set, before any request.
  const publicip::Resolver public_ip(cfg->PublicIPEchoURL);
  httpapi::EnsureDNSSettings(
      ctx, &repos.Settings,
      store::DNSSettings{
          .ServerIP = cfg->ServerIP, .Nameservers = cfg->DefaultNameservers, .SOAEmail = cfg->AdminEmail},
      log, httpapi::DNSStartupSources{.PublicIP = [&](const base::Context& c) {
        return public_ip.ResolvePublicIP(c);
      }});

  httpapi::Deps deps;
  deps.UIFS = *ui;
  deps.Store = db.get();
  deps.Accounts = &repos.Accounts;
  deps.Packages = &repos.Packages;
  deps.Sessions = &repos.Sessions;
  deps.JobQueue = &repos.Jobs;
  deps.Work = &repos.Work;
  deps.Settings = &repos.Settings;
  deps.Hierarchy = &repos.Hierarchy;
  deps.Domains = &repos.Domains;
  deps.DNS = &repos.DNS;
  deps.Certificates = &repos.Certificates;
  deps.AccountSettings = &repos.AccountSettings;
  deps.Metrics = &repos.Metrics;
  deps.Security = &repos.Security;
  deps.Auth = authsvc.get();
  deps.Agent = agent.get();
  deps.Jobs = &job_worker;  // handlers wake it after queueing host work
  deps.ServerIP = cfg->ServerIP;
  deps.DefaultNameservers = cfg->DefaultNameservers;
  deps.AdminEmail = cfg->AdminEmail;
  deps.PanelListenAddr = cfg->ListenAddr;
  deps.PanelHostname = cfg->PanelHostname;
  deps.MailHostname = cfg->MailHostname;
  deps.MailTLSCert = cfg->MailTLSCert;
  deps.MailTLSKey = cfg->MailTLSKey;
  deps.MailDefaultQuotaBytes = cfg->MailDefaultQuotaBytes;
  deps.PanelDBPath = cfg->PanelDBPath;
  deps.AgentStreamSocketPath = cfg->AgentStreamSocketPath;
  deps.SSORateLimiter = sso_limiter;
  deps.PackageTransfer = package_transfer ? &*package_transfer : nullptr;
  deps.PackageTransferUnavailable = package_transfer_unavailable;
  deps.BackupKey = backup_key ? &*backup_key : nullptr;
  deps.SSLCertDir = cfg->SSLCertDir;
  deps.Log = log;

  // A bad entry trusts nothing beyond loopback rather than a guess.
  auto trusted_proxies = middleware::TrustedProxies::Parse(cfg->TrustedProxies);
  if (!trusted_proxies) {
    log.Error("trusted_proxies ignored: only loopback is trusted", {{"err", trusted_proxies.error()}});
    trusted_proxies = middleware::TrustedProxies();
  }

  int status = 0;
  {
    httpserver::Server server(
        httpserver::ServerOptions{.Addr = cfg->ListenAddr, .ErrorHeaders = httpapi::SecurityHeaderFields()},
        middleware::ClientAddresses(
            std::move(*trusted_proxies),
            httpapi::SecurityHeaders(middleware::OriginCheck(cfg->PanelOrigins, httpapi::Handler(deps)))),
        log);

    std::thread shutdown([&] {
      ctx.Wait();
      auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
      if (auto r = server.Shutdown(grace); !r) log.Warn("shutdown", {{"err", r.error()}});
    });

    log.Info("vestrion listening",
             {{"addr", cfg->ListenAddr}, {"node_type", node_type->str()}, {"version", base::VersionText()}});
    base::Result<void> served = server.Listen();
    if (served) served = server.Serve();
    if (!served && !served.error().Is(httpserver::ErrServerClosed)) {
      log.Error("listen", {{"err", served.error()}});
      status = 1;
    }
    (*signals)->Cancel();  // lets the shutdown task finish when serving failed
    shutdown.join();
  }

  renewal_task.join();
  job_task.join();     // the worker's store and agent calls end before those close (jobs)
  panel_host.reset();  // its agent calls end before the client closes (panelhost)
  if (auto r = agent->Close(); !r) log.Warn("close agent client", {{"err", r.error()}});
  authsvc.reset();  // writes its last key-use stamps before the store closes
  close_store();
  return status;
}

}  // namespace vestrion::panel
