// The panel's API: what the main routine hands the route groups (Deps) and the route table
// built from it, with the health probes and the web UI around the groups.
//
//   httpserver::Handler chain =
//       middleware::SecurityHeaders(middleware::OriginCheck(origins, api::Handler(deps)));
//
// Each route group lives in a folder of its own below this one (see README.md) and takes
// from Deps what its routes use; api.cpp holds the one list of the groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/http/server/http.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/dns.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/base/timeutil.h"
#include "pkg/embed/embed.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class Store;
struct Repos;
}  // namespace vestrion::store
namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::middleware {
class Limiter;
}
namespace vestrion::auth {
class Service;
}
namespace vestrion::jobs {
class Waker;
}
namespace vestrion::packageio {
class Codec;
}
namespace vestrion::backupkey {
struct Material;
}
namespace vestrion::tsgen {
class Module;
}
namespace vestrion::api::migrations {
class Sources;
}
namespace vestrion::phpversions {
class Catalog;
}

namespace vestrion::api {

class TransferLimiter;

// RestoreOptions narrows a snapshot restore to what it names; Mode "overwrite" replaces the
// files in place.
struct RestoreOptions {
  std::vector<std::string> Includes;
  std::vector<std::string> OnlyDatabases;
  std::vector<std::string> OnlyTables;
  std::string Mode;
};

// RestoreResult says what a snapshot restore brought back.
struct RestoreResult {
  std::string Component;
  std::string Mode;
  std::vector<std::string> Includes;
  std::vector<std::string> DatabasesRestored;
  std::vector<std::string> TablesRestored;
  // The databases that did not come back whole, each with its cause: the restore was partial.
  std::map<std::string, std::string> DatabasesFailed;
};

// NotRestored names databases that a restore did not bring back, each with its cause.
inline std::string NotRestored(const std::map<std::string, std::string>& failed) {
  std::string out;
  for (const auto& [db, why] : failed) out += (out.empty() ? "" : "; ") + db + ": " + why;
  return out;
}

// BackupTrigger is the routes' view of the backup scheduler: Restore brings one component of
// one account back from a snapshot and returns once it has ended; Trigger starts one run of a
// backup job now.
class BackupTrigger {
 public:
  virtual ~BackupTrigger() = default;
  virtual base::Result<RestoreResult> Restore(const base::Context& ctx, std::string_view snapshot_id,
                                              const RestoreOptions& opts) = 0;
  virtual base::Result<void> Trigger(const base::Context& ctx, int64_t job_id) = 0;
};

// Deps is what the main routine hands over. The components it refers to are owned by the
// main routine and outlive the server.
struct Deps {
  store::Store& Store;                      // pinged by the readiness probe
  store::Repos& Repos;                      // every group takes the repositories it works on from here
  auth::Service& Auth;                      // logins, sessions, keys and the guards of every group
  agentclient::Interface* Agent = nullptr;  // empty: the routes that need the host answer 503 or are left out
  // Dials agent connections of one file manager upload's or download's own, as many as it
  // makes calls at once: its chunks and windows then neither wait behind other calls nor hold
  // them up. Empty: they share Agent's, an upload's chunks one at a time.
  std::function<base::Result<std::unique_ptr<agentclient::Interface>>(size_t calls)> DialTransferAgent;
  // The bounds every file and archive upload and download shares: slots per account and in
  // all, the read-ahead budget, the idle deadline. Empty: Handler makes one with the default
  // limits (core/transfers.h).
  std::shared_ptr<TransferLimiter> Transfers;
  jobs::Waker* Worker = nullptr;  // the default lane's worker; empty: queued jobs wait for its poll
  // The host's installed PHP versions, kept between requests; empty: Handler makes one over Agent.
  std::shared_ptr<phpversions::Catalog> PHPVersions;
  embed::FS UIFS;  // the web UI; empty: no UI routes
  // Package limits are checked against the processors of this process.
  types::HostCPUs HostCPUs = types::HostCPUs::FromAffinity();
  // The configured DNS defaults (server IP, name servers, admin e-mail), used where the stored
  // DNS settings leave a value empty.
  store::DNSSettings DNSDefaults;
  std::string PanelListenAddr;
  // The panel's own host name, whose vhost no customer domain may take and which alone serves
  // phpMyAdmin's and the webmail's sign-ons; empty: the panel has no vhost and they do not open.
  std::string PanelHostname;
  std::string AgentStreamSocketPath;
  // The keyed API's and the sign-on links' shared budget per client address.
  std::shared_ptr<middleware::Limiter> SSORateLimiter;
  // Seals and opens package transfer texts; empty when config.yaml sets no transfer key,
  // and then PackageTransferUnavailable says why and how to set one.
  const packageio::Codec* PackageTransfer = nullptr;
  std::string PackageTransferUnavailable;
  // Seals and opens the secrets kept in the store; empty when it could not be loaded, which
  // leaves the features that need it off.
  const backupkey::Material* BackupKey = nullptr;
  std::string SSLCertDir;  // where uploaded certificates are written; empty: the default
  // The mail stack: the configured host name (the name its DNS records use), its TLS files,
  // the database Postfix and Dovecot read, a new mailbox's quota when none is asked for.
  std::string MailHostname;
  std::string MailTLSCert;
  std::string MailTLSKey;
  std::string PanelDBPath;
  int64_t MailDefaultQuotaBytes = 0;
  // Reaching a paired mail node: its client and the panel's signing key; empty: none.
  mailbackend::NodeDialer MailNodeDial;
  std::string NodeSigningKey;  // 64 bytes
  std::string NodeSigningPub;  // 32 bytes
  // The operating system's host name, the last source of the mail host name.
  std::function<std::string()> SystemHostname;
  // How long a route that waits on long host work (a package install) keeps its request
  // open: the agent client's own bound on a call.
  base::Duration AgentCallTimeout = std::chrono::minutes(10);
  // Starts the slow-query watcher on the DSN a MariaDB install made, unless one runs, and
  // answers whether one runs; empty: the panel's next start does.
  std::function<bool(const std::string& dsn)> StartDBWatcher;
  // The socket of the webmail's own server, where the panel signs in to the webmail for a
  // mailbox; empty: rpc::kWebmailSignOnSocket.
  std::string WebmailSocket;
  std::string PMASignonDir;  // where phpMyAdmin sign-on tokens go; empty: the default
  // The backup scheduler; empty while the panel runs without one (no backup key), and the
  // routes that restore from backups then answer 503.
  BackupTrigger* BackupScheduler = nullptr;
  // Lends one of the backup lane's agent connections for a snapshot listing, which may hold
  // it for most of a minute; releasing the lease gives it back. Empty: Agent.
  std::function<base::Result<std::shared_ptr<agentclient::Interface>>(const base::Context&)>
      BorrowBackupAgent;
  // Starts the work that outlives its request (a restore, a job run started by hand) with the
  // context it runs under; empty: a thread of its own that nothing ends. Tests run it in place.
  std::function<void(std::function<void(const base::Context&)>)> BackupSpawn;
  // Starts the programs of a destination test (the SFTP probe); empty: the system's.
  base::Runner* BackupProbeRunner = nullptr;
  // Portable archives: where uploads and fetches are staged for the restore job (empty: the
  // default staging directory), where the accounts' homes lie (empty: "/home"), how long an
  // upload or a download may pause before its connection is cut, how much may be staged, and,
  // for tests only, how the
  // URL fetcher resolves names and dials the address it vetted.
  std::string ArchiveStagingDir;
  std::string HomeRoot;
  base::Duration ArchiveTransferWindow = std::chrono::minutes(30);
  int64_t ArchiveStageCap = 0;  // the most an upload or a fetch stages; 0: 50 GiB
  // The most one account may hold staged at once; 0: archives::kStagedFilesPerAccount and
  // archives::kStagedBytesPerAccount.
  int64_t ArchiveStagedFilesPerAccount = 0;
  int64_t ArchiveStagedBytesPerAccount = 0;
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> ArchiveFetchResolve;
  std::function<std::pair<std::string, int>(const std::string& addr, int port)> ArchiveFetchDial;
  // Disaster recovery: where it stages a restored panel (empty: its default), where the lost
  // panel had staged its state, as the snapshot holds it (empty: the panel's own default), and
  // how a recovery that replaced the panel's database ends the process (empty: at once,
  // status 0).
  std::string DRStageDir;
  std::string DRMetaStageDir;
  std::function<void()> ProcessExit;
  // Reaches the foreign servers accounts migrate from (DirectAdmin, WHM); empty: the routes
  // that contact one answer 503.
  const migrations::Sources* MigrationSources = nullptr;
  base::Logger Log;  // for the steps whose failures the answer does not show
  // When sign-on links are minted and redeemed; empty: the system's clock.
  std::shared_ptr<const base::Clock> Clock;
};

// Handler builds the multiplexer: the health probes, the login routes, every route group and
// the web UI.
httpserver::Handler Handler(const Deps& deps);

// NeverBlocks picks the requests the routes of Handler answer from memory at once, without
// waiting for the store or the agent: the liveness probe.
bool NeverBlocks(const httpserver::Request& r);

// ProbesAndUI serves the health probes and the web UI (when ui is not empty) alone, for a
// server without the store's routes; the readiness probe pings store, and without one the
// panel is never ready.
httpserver::Handler ProbesAndUI(const embed::FS& ui, store::Store* store);

// UIRecords lists every record the web UI exchanges with the routes, under the name the UI
// uses, for the generator of its TypeScript types (web/api_records.cpp).
void UIRecords(tsgen::Module& m);

}  // namespace vestrion::api
