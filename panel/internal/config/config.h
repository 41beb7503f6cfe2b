// The panel's two configuration files: node.yaml, which names the node's role, and
// config.yaml, the panel's settings. Both are "key: value" lines (not YAML); config.yaml
// is optional and every setting has a default that a missing or unparsable value keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/kvconfig.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::config {

// Written by the agent; the watcher DSN when config.yaml gives none.
inline constexpr const char* kMariaDBWatcherDSNFile = "/etc/vestrion/mariadb-watcher.dsn";
// Where the panel listens unless configured otherwise. Its nginx vhost sends the browsers'
// logins and the front key there, and the accounts' cache plugins their purge tokens: below
// 1024, so that only root, or a program given CAP_NET_BIND_SERVICE, may bind it, and no
// account's process takes it while the panel restarts.
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:890";

struct Panel {
  std::string ListenAddr;
  std::string PanelDBPath;
  std::string AgentSocketPath;
  std::string AgentStreamSocketPath;
  base::Duration SessionTTL{};
  bool SessionCookieSecure = false;
  std::vector<std::string> PanelOrigins;
  // Proxies on other hosts whose X-Real-IP header names the client: addresses or networks
  // ("10.0.0.0/8"), none of the host's own (a local process could connect from one). Loopback
  // is refused: the panel's own nginx front is known by the front key instead. Empty: none.
  std::vector<std::string> TrustedProxies;
  std::string MariaDBWatcherDSN;
  std::string ServerIP;
  std::vector<std::string> DefaultNameservers;
  std::string AdminEmail;
  std::string MailHostname;
  std::string MailTLSCert;
  std::string MailTLSKey;
  int64_t MailDefaultQuotaBytes = 0;
  std::string BackupKeyPath;
  int WorkerConcurrency = 0;
  int BackupWorkerConcurrency = 0;
  int JobSlotsPerAccount = 0;  // running jobs of one account per lane
  base::Duration BackupJobTimeout{};
  base::Duration BackupFirstRunTimeout{};
  base::Duration BackupForgetTimeout{};
  int BackupPerDestConcurrency = 0;
  int BackupMaxAttempts = 0;
  base::Duration BackupRetryBackoff{};
  std::string ACMEEmail;
  std::string ACMEDirectoryURL;
  std::string ACMEAccountPath;
  std::string ACMEWebRoot;
  std::string PanelHostname;  // the panel's own host name; empty: no vhost or certificate for it
  std::string SSLCertDir;
  std::string NodeSigningKeyPath;
  std::string NodeSigningPubPath;
  std::string MalwareScanScheduleKind;
  std::string MalwareScanScheduleHHMM;
  bool MalwareAutoQuarantine = false;
  bool MalwareAutoClean = false;
  bool MalwareAutoSuspend = false;
  std::string SecuritySpoolPath;
  // The HTTPS endpoint that answers the caller's public address as plain text.
  std::string PublicIPEchoURL;
  // The key that seals package transfer texts: 32 bytes in base64, the same on every panel
  // that exchanges packages. Empty (the default): package export and import are off.
  std::string PackageTransferKey;
};

Panel DefaultPanel();

// ReadKV reads a configuration file; open failures read "config: open <path>: <cause>".
base::Result<base::KVMap> ReadKV(const std::string& path);

// LoadNode returns the node type named by node.yaml's node_type.
base::Result<types::NodeType> LoadNode(const std::string& path);

// FrontKeyPath is where the install's front key lies: "front.key" beside panel.db, in the
// panel's own state directory.
std::string FrontKeyPath(const Panel& panel);

// LoadPanel reads config.yaml over the defaults; a missing file leaves the defaults.
// dsn_file is where the watcher DSN is looked for when config.yaml sets none.
base::Result<Panel> LoadPanel(const std::string& path, const std::string& dsn_file = kMariaDBWatcherDSNFile);

}  // namespace vestrion::config
