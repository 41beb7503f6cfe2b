#include "panel/cmd/vestrion/run.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "panel/cmd/vestrion/privileges.h"
#include "panel/cmd/vestrion/signals.h"
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/api.h"
#include "panel/internal/api/archives/staging.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/api/migrations/sources.h"
#include "panel/internal/api/ui/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/config/config.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/server.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/backupsched/backupsched.h"
#include "panel/internal/services/certrenew/certrenew.h"
#include "panel/internal/services/dbwatcher/launcher.h"
#include "panel/internal/services/dr/dr.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/services/malwaresched/malwaresched.h"
#include "panel/internal/services/malwarespool/malwarespool.h"
#include "panel/internal/services/metricsticker/metricsticker.h"
#include "panel/internal/services/packageio/packageio.h"
#include "panel/internal/services/panelhost/panelhost.h"
#include "panel/internal/services/panelmeta/panelmeta.h"
#include "panel/internal/services/phpversions/phpversions.h"
#include "panel/internal/services/platformnames/holds.h"
#include "panel/internal/services/platformnames/source.h"
#include "panel/internal/services/publicip/publicip.h"
#include "panel/internal/services/ssl/issuer.h"
#include "panel/internal/services/ssl/panelissuer.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/store.h"
#include "pkg/base/log.h"
#include "pkg/base/parseint.h"
#include "pkg/base/version.h"
#include "pkg/embed/embed.h"
#include "pkg/nodeauth/nodeauth.h"
#include "pkg/rpc/messages_malware.h"
#include "web/assets.h"

namespace vestrion::panel {
namespace {

using std::chrono::seconds;

// The exit statuses of Run.
constexpr int kExitServed = 0;
constexpr int kExitFailed = 1;    // no signal handling, no web UI, or serving failed
constexpr int kExitUnusable = 2;  // the configuration, the store or the agent socket path

constexpr auto kAgentCallTimeout = seconds(600);

// SystemHostname is the operating system's host name as it reports it; empty when it cannot.
std::string SystemHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}
// Agent connections beyond one per job loop: what handlers have when every loop is busy on
// a long job.
constexpr size_t kAgentHandlerConnections = 4;
// The status reads pages poll have connections of their own, so that many pollers on a slow
// host hold up only each other.
constexpr size_t kAgentStatusConnections = 2;
constexpr auto kShutdownGrace = seconds(10);

// Task runs fn on a thread of its own; it is joined when the task goes, so a task must end
// with the context its work runs under.
class Task {
 public:
  explicit Task(std::function<void()> fn) : thread_(std::move(fn)) {}
  ~Task() { thread_.join(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  std::thread thread_;
};

// Tasks runs work that outlives its request on threads of its own, under the panel's
// context, and waits for them all when it goes; the context ending at shutdown tells them to
// stop.
class Tasks {
 public:
  explicit Tasks(base::Context ctx) : ctx_(std::move(ctx)) {}
  ~Tasks() {
    std::list<Running> running;
    {
      const std::lock_guard lock(mu_);
      running.swap(running_);
    }
    for (auto& r : running) r.Thread.join();
  }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Spawn(std::function<void(const base::Context&)> fn) {
    const std::lock_guard lock(mu_);
    // Threads that have ended are joined here, so that their stacks do not pile up.
    for (auto it = running_.begin(); it != running_.end();) {
      if (*it->Done) {
        it->Thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Running{.Thread = std::thread([fn = std::move(fn), ctx = ctx_, done] {
                                 fn(ctx);
                                 *done = true;
                               }),
                               .Done = done});
  }

 private:
  struct Running {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  base::Context ctx_;
  std::mutex mu_;
  std::list<Running> running_;
};

// Config is what the two configuration files say.
struct Config {
  types::NodeType Node;
  config::Panel Panel;
};

// LoadConfig reads node.yaml and config.yaml; the command line's listen address wins over
// the configured one.
std::optional<Config> LoadConfig(const Options& opts, const base::Logger& log) {
  auto node = config::LoadNode(opts.NodeConfig);
  if (!node) {
    log.Error("load node config", {{"err", node.error()}, {"path", opts.NodeConfig}});
    return std::nullopt;
  }
  auto cfg = config::LoadPanel(opts.PanelConfig);
  if (!cfg) {
    log.Error("load panel config", {{"err", cfg.error()}, {"path", opts.PanelConfig}});
    return std::nullopt;
  }
  if (!opts.Listen.empty()) cfg->ListenAddr = opts.Listen;
  return Config{.Node = *node, .Panel = std::move(*cfg)};
}

std::unique_ptr<SignalContext> HandleSignals(const base::Logger& log) {
  auto signals = SignalContext::Start();
  if (!signals) {
    log.Error("install signal handling", {{"err", signals.error()}});
    return nullptr;
  }
  return std::move(*signals);
}

std::optional<embed::FS> LoadUI(const base::Logger& log) {
  auto ui = api::ui::LoadFS(web::WebAssets());
  if (!ui) {
    log.Error("load ui", {{"err", ui.error()}});
    return std::nullopt;
  }
  return *ui;
}

// PanelStore is the opened panel.db, closed when it goes, after everything built on it.
class PanelStore {
 public:
  static std::unique_ptr<PanelStore> Open(const base::Context& ctx, const config::Panel& cfg,
                                          const base::Logger& log) {
    auto st = store::Store::Open(ctx, cfg.PanelDBPath);
    if (!st) {
      log.Error("open panel db", {{"err", st.error()}, {"path", cfg.PanelDBPath}});
      return nullptr;
    }
    return std::unique_ptr<PanelStore>(new PanelStore(std::move(*st), log));
  }
  ~PanelStore() {
    if (auto r = db_->Close(); !r) log_.Warn("close panel db", {{"err", r.error()}});
  }
  PanelStore(const PanelStore&) = delete;
  PanelStore& operator=(const PanelStore&) = delete;

  store::Store& db() { return *db_; }

 private:
  PanelStore(std::unique_ptr<store::Store> db, const base::Logger& log) : db_(std::move(db)), log_(log) {}

  std::unique_ptr<store::Store> db_;
  base::Logger log_;
};

// StartAuth builds the authentication service with its login, second-factor and key limits.
// It writes its last key-use stamps when it goes, so it must go before the store closes.
std::unique_ptr<auth::Service> StartAuth(store::Repos& repos, const config::Panel& cfg,
                                         const base::Logger& log) {
  auto authsvc = std::make_unique<auth::Service>(
      auth::Stores{.Accounts = repos.Accounts, .Sessions = repos.Sessions, .Hierarchy = repos.Hierarchy},
      auth::Config{.SessionTTL = cfg.SessionTTL, .CookieSecure = cfg.SessionCookieSecure}, log);
  authsvc->SetLoginLimiters(middleware::NewLimiter(10, seconds(60)), middleware::NewLimiter(5, seconds(300)));
  authsvc->SetKeyRefusalLimiter(middleware::NewLimiter(10, seconds(60)));
  return authsvc;
}

// AgentConnection is the client of the agent's socket, closed when it goes. The client
// connects at its first call; dialing fails only for an empty path.
class AgentConnection {
 public:
  static std::unique_ptr<AgentConnection> Dial(const config::Panel& cfg, const base::Logger& log) {
    const auto job_loops =
        static_cast<size_t>(jobs::WithDefaults({.Concurrency = cfg.WorkerConcurrency}).Concurrency);
    auto dialed = agentclient::Dial(cfg.AgentSocketPath, {.CallTimeout = kAgentCallTimeout,
                                                          .Connections = job_loops + kAgentHandlerConnections,
                                                          .StatusConnections = kAgentStatusConnections});
    if (!dialed) {
      log.Error("dial agent socket", {{"err", dialed.error()}, {"socket", cfg.AgentSocketPath}});
      return nullptr;
    }
    return std::unique_ptr<AgentConnection>(new AgentConnection(std::move(*dialed), log));
  }
  ~AgentConnection() {
    if (auto r = client_->Close(); !r) log_.Warn("close agent client", {{"err", r.error()}});
  }
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  agentclient::Client& client() { return *client_; }

 private:
  AgentConnection(std::unique_ptr<agentclient::Client> client, const base::Logger& log)
      : client_(std::move(client)), log_(log) {}

  std::unique_ptr<agentclient::Client> client_;
  base::Logger log_;
};

// LoadBackupKey reads the panel's own key. Without it the panel still serves; only what
// seals or opens stored secrets stays off until the next start.
std::optional<backupkey::Material> LoadBackupKey(const config::Panel& cfg, const base::Logger& log) {
  auto key = backupkey::Load(cfg.BackupKeyPath);
  if (key) return *key;
  log.Warn(
      "backups DISABLED: backup key could not be loaded; check file permissions/integrity (delete it to "
      "regenerate ONLY if no encrypted destination credentials depend on it)",
      {{"err", key.error()}, {"path", cfg.BackupKeyPath}});
  return std::nullopt;
}

// NodeSigning is the panel's key for signing its requests to a mail node; without it those
// requests carry the node's token alone.
struct NodeSigning {
  std::string Private;
  std::string Public;
};

NodeSigning LoadNodeSigningKey(const config::Panel& cfg, const base::Logger& log) {
  auto keys = nodeauth::EnsureSigningKey(cfg.NodeSigningKeyPath, cfg.NodeSigningPubPath);
  if (!keys) {
    log.Warn("node signing key unavailable; mail-node pair will use bearer-only auth",
             {{"err", keys.error()}});
    return {};
  }
  log.Info("node signing key loaded",
           {{"fingerprint", nodeauth::PublicKeyFingerprint(keys->Public)}, {"path", cfg.NodeSigningKeyPath}});
  return NodeSigning{.Private = std::string(base::AsText(keys->Private)),
                     .Public = std::string(base::AsText(keys->Public))};
}

// PackageTransfer is the sealing of package export and import, which needs the transfer key
// that the exchanging panels share; without it they answer how to set it.
struct PackageTransfer {
  std::optional<packageio::Codec> Codec;
  std::string Unavailable;  // why there is no codec
};

PackageTransfer LoadPackageTransfer(const config::Panel& cfg, const base::Logger& log) {
  auto codec = packageio::CodecFromSetting(cfg.PackageTransferKey);
  if (codec) return PackageTransfer{.Codec = std::move(*codec)};
  if (!cfg.PackageTransferKey.empty()) log.Warn("package transfer DISABLED", {{"err", codec.error()}});
  return PackageTransfer{.Unavailable = codec.error().Message()};
}

// CustomerCertificates issues the certificates of customer domains: one ACME account per
// contact e-mail.
ssl::PanelIssuerDeps CustomerCertificates(const config::Panel& cfg, agentclient::Client& agent,
                                          store::Repos& repos, const base::Logger& log) {
  return ssl::PanelIssuerDeps{.Factory = ssl::ACMEFactory({.DirectoryURL = cfg.ACMEDirectoryURL,
                                                           .AccountPath = cfg.ACMEAccountPath,
                                                           .WebRoot = cfg.ACMEWebRoot}),
                              .FallbackEmail = cfg.ACMEEmail,
                              .Agent = agent,
                              .Domains = repos.Domains,
                              .Accounts = repos.Accounts,
                              .Certificates = repos.Certificates,
                              .DomainConfig = {.Packages = repos.Packages,
                                               .AccountSettings = repos.AccountSettings,
                                               .Security = repos.Security,
                                               .Certificates = repos.Certificates},
                              .CertDir = cfg.SSLCertDir,
                              .Log = log};
}

// ArchiveMailImport takes a built archive's Maildirs from, and hands a restored Maildir to, the
// mail backend in force at that moment, and removes a deleted account's mail from the paired
// mail node.
class ArchiveMailImport final : public jobs::ArchiveMail, public jobs::AccountMail {
 public:
  // sources names the store and agent; the node client, signing key and backup key are
  // what reaching a paired mail node takes.
  explicit ArchiveMailImport(mailbackend::Sources sources) : sources_(std::move(sources)) {}
  base::Result<void> ExportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, const std::string& out_tar) override {
    auto backend = Backend(ctx);
    if (!backend) return backend.error();
    return (*backend)->ExportMaildir(ctx, uid, domain, local_part, out_tar);
  }
  base::Result<void> ImportMaildir(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                   std::string_view local_part, std::string_view password_hash,
                                   int64_t quota_bytes, std::string_view tar) override {
    auto backend = Backend(ctx);
    if (!backend) return backend.error();
    return (*backend)->ImportMaildir(
        ctx, mailbackend::MailboxImportSpec{.UID = uid,
                                            .Domain = std::string(domain),
                                            .LocalPart = std::string(local_part),
                                            .PasswordHash = std::string(password_hash),
                                            .QuotaBytes = quota_bytes,
                                            .SourceTar = std::string(tar)});
  }
  base::Result<void> RemoveAccountMail(const base::Context& ctx, int64_t account_id) override {
    return mailbackend::RemoveAccountMail(ctx, sources_, account_id);
  }

 private:
  // Backend is the backend in force; a node in force that cannot be reached fails the job.
  base::Result<std::unique_ptr<mailbackend::MailBackend>> Backend(const base::Context& ctx) const {
    auto backend = mailbackend::ActiveOrLocal(ctx, sources_);
    if (!backend) return base::Errorf("%w: %w", jobs::ErrMailUnreachable, backend.error());
    if (!*backend) return base::New("no mail backend");
    return backend;
  }

  mailbackend::Sources sources_;
};

// JobWorker is the default lane's job worker, running on a thread of its own until the
// context it started with ends. Its store and agent calls end before those close.
class JobWorker {
 public:
  JobWorker(const base::Context& ctx, const config::Panel& cfg, store::Repos& repos,
            agentclient::Interface& agent, ssl::PanelIssuer& ssl_issuer,
            const mailbackend::Sources& mail_node, const base::Logger& log)
      : archive_mail_(mailbackend::Sources{.Store = &repos.Mail,
                                           .Agent = &agent,
                                           .Dial = mail_node.Dial,
                                           .LoadSigningKey = mail_node.LoadSigningKey,
                                           .BackupKey = mail_node.BackupKey}),
        worker_(repos.Jobs,
                jobs::PanelKinds({.Agent = agent,
                                  .SSL = &ssl_issuer,
                                  .Log = log,
                                  .Accounts = &repos.Accounts,
                                  .Domains = &repos.Domains,
                                  .DNS = &repos.DNS,
                                  .Security = &repos.Security,
                                  .MalwareDefaults = {.AutoQuarantine = cfg.MalwareAutoQuarantine,
                                                      .AutoClean = cfg.MalwareAutoClean,
                                                      .AutoSuspend = cfg.MalwareAutoSuspend},
                                  .Mail = &repos.Mail,
                                  .ArchiveMailImport = &archive_mail_,
                                  .Databases = &repos.Databases,
                                  .Archives = &repos.Backups,
                                  .ImportStagingDir = std::string(api::archives::kDefaultStagingDir),
                                  .AccountMailRemover = &archive_mail_,
                                  .Repos = &repos,
                                  .ServerIP = cfg.ServerIP,
                                  .DefaultNameservers = cfg.DefaultNameservers,
                                  .AdminEmail = cfg.AdminEmail,
                                  .SSLCertDir = cfg.SSLCertDir,
                                  .PlatformNames = {.PanelHostname = cfg.PanelHostname,
                                                    .MailHostname = cfg.MailHostname,
                                                    .Nameservers = cfg.DefaultNameservers,
                                                    .SystemHostname = SystemHostname},
                                  .BackupKey = mail_node.BackupKey,
                                  // Called only once the worker runs a job, so after its construction.
                                  .WakeWorkers = [this] { worker_.Wake(); },
                                  .DR = &repos.DR,
                                  .Packages = &repos.Packages}),
                log,
                jobs::Config{.Concurrency = cfg.WorkerConcurrency, .PerAccountCap = cfg.JobSlotsPerAccount}),
        task_([this, ctx, log] {
          const base::Error err = worker_.Run(ctx);
          if (!err.Is(base::ErrCanceled)) log.Warn("jobs worker exited", {{"err", err}});
        }) {}

  jobs::Worker& worker() { return worker_; }

 private:
  ArchiveMailImport archive_mail_;
  jobs::Worker worker_;
  Task task_;  // joined before the worker goes
};

// PanelHostTask keeps the vhost and certificate of the panel's own host name in order, on a
// thread of its own, until the context it started with ends; its agent calls end before the
// client closes.
class PanelHostTask {
 public:
  static std::unique_ptr<PanelHostTask> Start(const base::Context& ctx, const config::Panel& cfg,
                                              const std::string& front_key, agentclient::WebInterface& agent,
                                              const base::Logger& log) {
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
    task->manager_ = std::make_unique<panelhost::Manager>(panelhost::Config{.Hostname = cfg.PanelHostname,
                                                                            .BackendAddr = cfg.ListenAddr,
                                                                            .MailHostname = cfg.MailHostname,
                                                                            .FrontKey = front_key},
                                                          *task->issuer_, agent, log);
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

// CertRenewal is the sweep that queues renewals for the job worker, on a thread of its own
// until the context it started with ends.
class CertRenewal {
 public:
  CertRenewal(const base::Context& ctx, store::Repos& repos, jobs::Worker& worker, const base::Logger& log)
      : manager_({.Certificates = repos.Certificates,
                  .Domains = repos.Domains,
                  .Jobs = repos.Jobs,
                  .Work = repos.Work,
                  .Waker = worker,
                  .Log = log},
                 {}),
        task_([this, ctx] { manager_.Run(ctx); }) {}

 private:
  certrenew::Manager manager_;
  Task task_;  // joined before the manager goes
};

// RepushMalwareWatchOptOuts tells the agent, which forgets its switches when it restarts,
// which accounts' real-time watch an administrator turned off.
void RepushMalwareWatchOptOuts(const base::Context& ctx, store::SecurityRepo& security,
                               agentclient::MalwareInterface& agent, const base::Logger& log) {
  auto uids = security.ListMalwareWatchDisabled(ctx);
  if (!uids) {
    log.Warn("malware watch re-push: list failed", {{"err", uids.error()}});
    return;
  }
  for (const uint32_t uid : *uids) {
    if (auto r = agent.SetMalwareWatch(ctx, rpc::SetMalwareWatchReq{.UID = uid, .Enabled = false}); !r) {
      log.Warn("malware watch re-push failed", {{"uid", uid}, {"err", r.error()}});
    }
  }
  if (!uids->empty()) log.Info("malware watch opt-outs re-pushed", {{"count", uids->size()}});
}

// MalwareServices are the scan scheduler, the watch spool's ingester and the one-shot re-push
// of the watch opt-outs, each on a thread of its own until the context it started with ends.
class MalwareServices {
 public:
  MalwareServices(const base::Context& ctx, const config::Panel& cfg, store::Repos& repos,
                  jobs::Worker& worker, agentclient::MalwareInterface& agent, const base::Logger& log)
      : scheduler_({.Accounts = repos.Accounts,
                    .Security = repos.Security,
                    .Work = repos.Work,
                    .Jobs = &worker,
                    .Log = log,
                    .ScheduleKind = cfg.MalwareScanScheduleKind,
                    .HHMM = cfg.MalwareScanScheduleHHMM}),
        ingester_({.Accounts = repos.Accounts,
                   .Security = repos.Security,
                   .Log = log,
                   .SpoolPath = cfg.SecuritySpoolPath,
                   .Tick = seconds(30)}),
        scheduler_task_([this, ctx] { scheduler_.Run(ctx); }),
        ingester_task_([this, ctx] { ingester_.Run(ctx); }),
        repush_task_(
            [ctx, &repos, &agent, log] { RepushMalwareWatchOptOuts(ctx, repos.Security, agent, log); }) {}

 private:
  malwaresched::Scheduler scheduler_;
  malwarespool::Ingester ingester_;
  Task scheduler_task_;  // the tasks are joined before what they run goes
  Task ingester_task_;
  Task repush_task_;
};

// StartDBWatcher starts the watcher that ends the statements of hosting accounts' database
// users that run past their account's limit, when MariaDB was installed before this start;
// otherwise the install through the panel starts it.
void StartDBWatcher(dbwatcher::Launcher& launcher, const config::Panel& cfg, const base::Logger& log) {
  if (cfg.MariaDBWatcherDSN.empty()) {
    log.Info("dbwatcher waits for mariadb's install",
             {{"reason", "no mariadb_watcher_dsn in config.yaml or /etc/vestrion/mariadb-watcher.dsn"}});
    return;
  }
  launcher.Start(cfg.MariaDBWatcherDSN);
}

// BackupLane is the backup scheduler and the backup lane's worker, on agent connections of
// their own so that long backups never hold up the rest of the panel, each on a thread of its
// own until the context it started with ends. It exists only with the backup key, which opens
// the destinations' credentials.
class BackupLane {
 public:
  static std::unique_ptr<BackupLane> Start(const base::Context& ctx, const config::Panel& cfg,
                                           store::Store& store, store::Repos& repos,
                                           const backupkey::Material* key, const base::Logger& log) {
    if (key == nullptr) return nullptr;
    const int n = std::max(1, cfg.BackupWorkerConcurrency);
    // A first backup of a large home may run for the whole of its deadline.
    const auto call_timeout =
        std::max(cfg.BackupFirstRunTimeout, base::Duration::zero()) + std::chrono::minutes(30);
    std::vector<std::unique_ptr<agentclient::Client>> clients;
    for (int i = 0; i < n; ++i) {
      auto client = agentclient::DialWithCallTimeout(cfg.AgentSocketPath, call_timeout);
      if (!client) {
        log.Warn("backups DISABLED: dial backup agent connection",
                 {{"err", client.error()}, {"socket", cfg.AgentSocketPath}});
        for (auto& c : clients) (void)c->Close();
        return nullptr;
      }
      clients.push_back(std::move(*client));
    }
    return std::unique_ptr<BackupLane>(new BackupLane(ctx, cfg, store, repos, *key, std::move(clients), log));
  }
  ~BackupLane() {
    // The tasks end with the context; then the connections close, the last made first.
    sched_task_.reset();
    worker_task_.reset();
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if (auto r = (*it)->Close(); !r) log_.Warn("close backup agent client", {{"err", r.error()}});
    }
  }
  BackupLane(const BackupLane&) = delete;
  BackupLane& operator=(const BackupLane&) = delete;

  backupsched::Scheduler& scheduler() { return scheduler_; }

  // Lender lends the lane's connections to the routes; without a lane they use the shared one.
  static std::function<base::Result<std::shared_ptr<agentclient::Interface>>(const base::Context&)> Lender(
      BackupLane* lane) {
    if (lane == nullptr) return nullptr;
    return [lane](const base::Context& c) { return lane->scheduler_.Lend(c); };
  }

 private:
  static std::vector<agentclient::Interface*> Agents(
      const std::vector<std::unique_ptr<agentclient::Client>>& cs) {
    std::vector<agentclient::Interface*> out;
    for (const auto& c : cs) out.push_back(c.get());
    return out;
  }

  BackupLane(const base::Context& ctx, const config::Panel& cfg, store::Store& store, store::Repos& repos,
             const backupkey::Material& key, std::vector<std::unique_ptr<agentclient::Client>> clients,
             const base::Logger& log)
      : clients_(std::move(clients)),
        decryptor_(key),
        // Every retention pass ends with a snapshot of the panel's own state, which recovery
        // reads from the same stage path inside the snapshot.
        scheduler_({.Backups = repos.Backups,
                    .Accounts = repos.Accounts,
                    .Work = repos.Work,
                    .DecryptDest = &decryptor_,
                    .Log = log,
                    .Agents = Agents(clients_),
                    .JobTimeout = cfg.BackupJobTimeout,
                    .FirstRunTimeout = cfg.BackupFirstRunTimeout,
                    .ForgetTimeout = cfg.BackupForgetTimeout,
                    .MaxAttempts = cfg.BackupMaxAttempts,
                    .StageMeta =
                        [&store](const base::Context& c, std::vector<std::string>& passed_over) {
                          return panelmeta::StageMetaAt(
                              c, store.DB(), std::string(panelmeta::kDefaultSourceRoot),
                              std::string(panelmeta::kDefaultStageDir), &passed_over);
                        },
                    .CleanupMeta = [] { return panelmeta::CleanupMetaStage(); }}),
        worker_(repos.Jobs, jobs::PanelKinds({.Agent = *clients_.front(), .Backup = &scheduler_, .Log = log}),
                log,
                jobs::Config{.Concurrency = static_cast<int>(clients_.size()),
                             .Lane = std::string(jobs::kBackupLane),
                             .PerResourceCap = cfg.BackupPerDestConcurrency,
                             .PerAccountCap = cfg.JobSlotsPerAccount,
                             .RetryBackoff = cfg.BackupRetryBackoff}),
        log_(log) {
    worker_.SetBackupRunner(&scheduler_);
    sched_task_ = std::make_unique<Task>([this, ctx] { scheduler_.Run(ctx); });
    worker_task_ = std::make_unique<Task>([this, ctx] { (void)worker_.Run(ctx); });
  }

  std::vector<std::unique_ptr<agentclient::Client>> clients_;
  backupsched::KeyDecryptor decryptor_;
  backupsched::Scheduler scheduler_;
  jobs::Worker worker_;
  base::Logger log_;
  std::unique_ptr<Task> sched_task_;  // joined before what they run goes
  std::unique_ptr<Task> worker_task_;
};

// EndInterruptedRestores ends the snapshot restores that a stop of the panel cut short: no
// restore goes on across a restart, and the pages would show them running for ever.
void EndInterruptedRestores(const base::Context& ctx, store::Repos& repos, const base::Logger& log) {
  auto ended = repos.Backups.FailInterruptedRestoreRuns(ctx, "interrupted by a restart of the panel");
  if (!ended) {
    log.Warn("end interrupted restores", {{"err", ended.error()}});
  } else if (*ended > 0) {
    log.Info("interrupted restores ended failed", {{"count", *ended}});
  }
}

// MetricsTicker samples every active account's resource use and keeps the usage series, on
// threads of its own until the context it started with ends.
class MetricsTicker {
 public:
  MetricsTicker(const base::Context& ctx, store::Repos& repos, agentclient::Interface& agent,
                const base::Logger& log)
      : ticker_({.Store = repos.Metrics, .Agent = agent, .Log = log}),
        task_([this, ctx] { ticker_.Run(ctx); }) {}

 private:
  metricsticker::Ticker ticker_;
  Task task_;  // joined before the ticker goes
};

// SeedMalwareAutomation stores the configured malware automation switches where none is
// stored yet; a choice made since on the security page stays. A failed write leaves the
// built-in default in force, so it is not fatal.
void SeedMalwareAutomation(const base::Context& ctx, store::Repos& repos, const config::Panel& cfg) {
  const std::pair<std::string_view, bool> seeds[] = {
      {store::kSettingMalwareAutoQuarantine, cfg.MalwareAutoQuarantine},
      {store::kSettingMalwareAutoClean, cfg.MalwareAutoClean},
      {store::kSettingMalwareAutoSuspend, cfg.MalwareAutoSuspend},
  };
  for (const auto& [key, value] : seeds) (void)repos.Security.SeedSecurityBoolIfAbsent(ctx, key, value);
}

// FillDNSSettings fills the DNS settings that were never set, before any request: zones
// need a server IP and name servers.
void FillDNSSettings(const base::Context& ctx, store::Repos& repos, const config::Panel& cfg,
                     const base::Logger& log) {
  const publicip::Resolver public_ip(cfg.PublicIPEchoURL);
  api::dns::EnsureDNSSettings(
      ctx, &repos.Settings,
      store::DNSSettings{
          .ServerIP = cfg.ServerIP, .Nameservers = cfg.DefaultNameservers, .SOAEmail = cfg.AdminEmail},
      log, api::dns::DNSStartupSources{.PublicIP = [&](const base::Context& c) {
        return public_ip.ResolvePublicIP(c);
      }});
}

// WarnOfHeldPlatformNames names each platform name in force that an account holds: the panel's
// and the server's own host name come from config.yaml and the host, where nothing can refuse
// them, and the account answers for the name until an administrator removes its hold.
void WarnOfHeldPlatformNames(const base::Context& ctx, store::Repos& repos, const config::Panel& cfg,
                             const base::Logger& log) {
  const platformnames::Source source({.PanelHostname = cfg.PanelHostname,
                                      .MailHostname = cfg.MailHostname,
                                      .Nameservers = cfg.DefaultNameservers,
                                      .SystemHostname = SystemHostname},
                                     repos.Settings, repos.DNS, repos.Mail);
  auto names = source.List(ctx);
  if (!names) {
    log.Warn("platform names: cannot be read", {{"err", names.error()}});
    return;
  }
  const platformnames::Holds holds(repos.Domains, repos.DNS, repos.Accounts);
  for (const platformnames::Name& name : *names) {
    auto hold = holds.Of(ctx, name.Host);
    if (hold && *hold) {
      log.Warn("platform name held by an account", {{"name", name.Host},
                                                    {"is", platformnames::Title(name.What)},
                                                    {"account", (*hold)->Account},
                                                    {"holds", (*hold)->What}});
    }
  }
}

// MovePluginsToPanelURL moves the installed cache plugins to the panel's address when they were
// written for another one; a failure leaves them for the next start.
void MovePluginsToPanelURL(const api::Deps& deps, const base::Context& ctx, const base::Logger& log) {
  auto written = api::domains::FollowPanelURL(api::domains::DomainRoutesOf(deps), ctx);
  if (!written) {
    log.Warn("cache plugins not moved to the panel's address", {{"err", written.error()}});
  } else if (*written > 0) {
    log.Info("cache plugins moved to the panel's address", {{"count", *written}});
  }
}

// LoadTrustedProxies reads the configured proxies whose X-Real-IP names the client. A bad entry
// trusts none rather than a guess.
middleware::TrustedProxies LoadTrustedProxies(const config::Panel& cfg, const base::Logger& log) {
  auto trusted = middleware::TrustedProxies::Parse(cfg.TrustedProxies);
  if (trusted) return std::move(*trusted);
  log.Error("trusted_proxies ignored: no proxy is trusted", {{"err", trusted.error()}});
  return middleware::TrustedProxies();
}

// LoadFrontKey reads or makes the install's front key. Without one the front's X-Real-IP is
// not believed, and its clients share the loopback address in the limits and the audit.
std::string LoadFrontKey(const config::Panel& cfg, const base::Logger& log) {
  auto key = middleware::LoadFrontKey(config::FrontKeyPath(cfg));
  if (key) return std::move(*key);
  log.Error("no front key: clients behind the panel's vhost are taken as loopback", {{"err", key.error()}});
  return {};
}

// WarnOfATakeablePort says so when the panel is configured onto a port that any local process
// may bind (as the earlier default 127.0.0.1:8090 was): a hosting account's process that took
// it while the panel restarted would receive the logins its vhost forwards.
void WarnOfATakeablePort(std::string_view addr, const base::Logger& log) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return;
  const auto port = base::ParseInt<uint16_t>(addr.substr(colon + 1));
  if (!port || *port < 1024) return;
  log.Warn(
      "the listen address is a port any local process may bind while the panel is down; "
      "a port below 1024 is one no hosting account can take",
      {{"addr", addr}, {"default", config::kDefaultListenAddr}});
}

// LogListenFailure says why the panel could not serve; a port it may not bind gets the way to
// one it may.
void LogListenFailure(const base::Error& err, const base::Logger& log) {
  if (base::ErrnoOf(err) != EACCES) {
    log.Error("listen", {{"err", err}});
    return;
  }
  log.Error("listen", {{"err", err},
                       {"hint",
                        "a port below 1024 needs CAP_NET_BIND_SERVICE: start the panel with it "
                        "(AmbientCapabilities=CAP_NET_BIND_SERVICE in its unit), or set listen_addr"}});
}

// Serve answers requests with handler until a signal ends the process context; it gives
// the exit status.
int Serve(const SignalContext& signals, const Config& cfg, httpserver::Handler handler,
          const base::Logger& log) {
  httpserver::Server server(httpserver::ServerOptions{.Addr = cfg.Panel.ListenAddr,
                                                      .ErrorHeaders = middleware::SecurityHeaderFields(),
                                                      .NeverBlocks = api::NeverBlocks},
                            std::move(handler), log);
  std::thread shutdown([&] {
    signals.ctx().Wait();
    auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    if (auto r = server.Shutdown(grace); !r) log.Warn("shutdown", {{"err", r.error()}});
  });

  log.Info("vestrion listening",
           {{"addr", cfg.Panel.ListenAddr}, {"node_type", cfg.Node.str()}, {"version", base::VersionText()}});
  WarnOfATakeablePort(cfg.Panel.ListenAddr, log);
  int status = kExitServed;
  base::Result<void> served = server.Listen();
  if (served) {
    if (auto dropped = DropBindCapability(); !dropped)
      log.Warn("keeping CAP_NET_BIND_SERVICE", {{"err", dropped.error()}});
    served = server.Serve();
  }
  if (!served && !served.error().Is(httpserver::ErrServerClosed)) {
    LogListenFailure(served.error(), log);
    status = kExitFailed;
  }
  signals.Cancel();  // lets the shutdown task finish when serving failed
  shutdown.join();
  return status;
}

}  // namespace

// Run builds the panel's components in order and, once serving ends, stops them in reverse:
// each component goes before those it was built from.
int Run(const Options& opts) {
  const base::Logger log;
  const std::optional<Config> cfg = LoadConfig(opts, log);
  if (!cfg) return kExitUnusable;
  const config::Panel& panel = cfg->Panel;
  const std::unique_ptr<SignalContext> signals = HandleSignals(log);
  if (!signals) return kExitFailed;
  const base::Context& ctx = signals->ctx();
  const std::optional<embed::FS> ui = LoadUI(log);
  if (!ui) return kExitFailed;

  const std::unique_ptr<PanelStore> db = PanelStore::Open(ctx, panel, log);
  if (!db) return kExitUnusable;
  store::Repos repos(db->db());
  SeedMalwareAutomation(ctx, repos, panel);
  EndInterruptedRestores(ctx, repos, log);
  const std::unique_ptr<auth::Service> authsvc = StartAuth(repos, panel, log);
  const std::unique_ptr<AgentConnection> agent = AgentConnection::Dial(panel, log);
  if (!agent) return kExitUnusable;
  const std::optional<backupkey::Material> backup_key = LoadBackupKey(panel, log);
  const NodeSigning node_signing = LoadNodeSigningKey(panel, log);
  const PackageTransfer package_transfer = LoadPackageTransfer(panel, log);
  ssl::PanelIssuer ssl_issuer(CustomerCertificates(panel, agent->client(), repos, log));

  const mailbackend::Sources mail_node{
      .Dial = mailbackend::HTTPSNodeDialer(),
      .LoadSigningKey = [key = node_signing.Private] { return base::Result<std::string>(key); },
      .BackupKey = backup_key ? &*backup_key : nullptr};
  // The jobs' agent calls that may install a PHP version make the catalog ask the host again.
  const auto php_versions = std::make_shared<phpversions::Catalog>(&agent->client(), log);
  phpversions::Watch jobs_agent(agent->client(), *php_versions);
  JobWorker jobs(ctx, panel, repos, jobs_agent, ssl_issuer, mail_node, log);
  const std::string front_key = LoadFrontKey(panel, log);
  const std::unique_ptr<PanelHostTask> panel_host =
      PanelHostTask::Start(ctx, panel, front_key, agent->client(), log);
  const CertRenewal cert_renewal(ctx, repos, jobs.worker(), log);
  const MalwareServices malware(ctx, panel, repos, jobs.worker(), agent->client(), log);
  // A recovery that replaced panel.db before this start goes on: its accounts are queued.
  if (auto resumed = dr::MaybeResume(ctx, db->db().DB(), &jobs.worker()); !resumed) {
    log.Warn("dr resume failed", {{"err", resumed.error()}});
  }
  dbwatcher::Launcher db_watcher(ctx, repos.Databases,
                                 {.PollInterval = seconds(2), .CacheRefresh = seconds(30)}, log);
  StartDBWatcher(db_watcher, panel, log);
  FillDNSSettings(ctx, repos, panel, log);
  WarnOfHeldPlatformNames(ctx, repos, panel, log);
  const std::unique_ptr<BackupLane> backup_lane =
      BackupLane::Start(ctx, panel, db->db(), repos, backup_key ? &*backup_key : nullptr, log);
  const MetricsTicker metrics_ticker(ctx, repos, agent->client(), log);
  // Joined before the components its work uses go.
  Tasks tasks(ctx);

  const api::migrations::ClientSources migration_sources;
  const api::Deps deps{
      .Store = db->db(),
      .Repos = repos,
      .Auth = *authsvc,
      .Agent = &agent->client(),
      .DialTransferAgent = [socket = panel.AgentSocketPath](
                               size_t calls) -> base::Result<std::unique_ptr<agentclient::Interface>> {
        auto client = agentclient::Dial(socket, {.CallTimeout = kAgentCallTimeout, .Connections = calls});
        if (!client) return client.error();
        return std::unique_ptr<agentclient::Interface>(std::move(*client));
      },
      .Worker = &jobs.worker(),  // handlers wake it after queueing host work
      .PHPVersions = php_versions,
      .UIFS = *ui,
      .DNSDefaults = {.ServerIP = panel.ServerIP,
                      .Nameservers = panel.DefaultNameservers,
                      .SOAEmail = panel.AdminEmail},
      .PanelListenAddr = panel.ListenAddr,
      .PanelHostname = panel.PanelHostname,
      .AgentStreamSocketPath = panel.AgentStreamSocketPath,
      .SSORateLimiter = middleware::NewLimiter(30, seconds(60)),
      .PackageTransfer = package_transfer.Codec ? &*package_transfer.Codec : nullptr,
      .PackageTransferUnavailable = package_transfer.Unavailable,
      .BackupKey = backup_key ? &*backup_key : nullptr,
      .SSLCertDir = panel.SSLCertDir,
      .MailHostname = panel.MailHostname,
      .MailTLSCert = panel.MailTLSCert,
      .MailTLSKey = panel.MailTLSKey,
      .PanelDBPath = panel.PanelDBPath,
      .MailDefaultQuotaBytes = panel.MailDefaultQuotaBytes,
      .MailNodeDial = mail_node.Dial,
      .NodeSigningKey = node_signing.Private,
      .NodeSigningPub = node_signing.Public,
      .SystemHostname = SystemHostname,
      .AgentCallTimeout = kAgentCallTimeout,
      .StartDBWatcher = [&db_watcher](const std::string& dsn) { return db_watcher.Start(dsn); },
      .BackupScheduler = backup_lane ? &backup_lane->scheduler() : nullptr,
      .BorrowBackupAgent = BackupLane::Lender(backup_lane.get()),
      .BackupSpawn = [&tasks](std::function<void(const base::Context&)> fn) { tasks.Spawn(std::move(fn)); },
      // A recovery that replaced panel.db stops the panel as a signal would;
      // the service manager starts it again on the restored database.
      .ProcessExit = [&signals = *signals] { signals.Cancel(); },
      .MigrationSources = &migration_sources,
      .Log = log};
  MovePluginsToPanelURL(deps, ctx, log);
  return Serve(*signals, *cfg,
               middleware::ClientAddresses({.FrontKey = front_key, .Proxies = LoadTrustedProxies(panel, log)},
                                           middleware::SecurityHeaders(middleware::OriginCheck(
                                               panel.PanelOrigins, api::Handler(deps)))),
               log);
}

}  // namespace vestrion::panel
