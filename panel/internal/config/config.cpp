/*
 * Builds the panel's settings by laying the key/value lines of a configuration file over built-in
 * defaults, and reads the node's type from a file of the same format. LoadPanel starts from
 * DefaultPanel, then hands the keys it knows to the setter for their kind, which writes through a
 * reference into the Panel being filled. An absent key leaves its field as it stood, so the
 * defaults must be in place first. The watcher DSN is settled last, because its fallback file
 * counts only when the settings gave none.
 */
#include "panel/internal/config/config.h"

#include <limits>

#include "pkg/base/fileutil.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Setters, one per value kind; each leaves the field alone when the value does not parse.
void SetText(const base::KVMap& kv, std::string_view key, std::string& field) {
  if (const auto it = kv.find(key); it != kv.end()) field = it->second;
}

// Splits the value at commas and trims each item, dropping blank ones: "a, ,b" gives a and b. A
// key that is present replaces the whole list, so an empty value leaves it empty.
void SetList(const base::KVMap& kv, std::string_view key, std::vector<std::string>& field) {
  const auto it = kv.find(key);
  if (it == kv.end()) return;
  field.clear();
  std::string_view rest = it->second;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = base::Trim(rest.substr(0, comma));
    if (!item.empty()) field.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Lowers ASCII letters only, so TRUE and Yes match whatever the locale. Any other text, "off" and
// the empty string included, reads as false.
bool ParseSwitch(std::string_view v) {
  auto lower = std::string(v);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "true" || lower == "yes" || v == "1";
}

void SetSwitch(const base::KVMap& kv, std::string_view key, bool& field) {
  if (const auto it = kv.find(key); it != kv.end()) field = ParseSwitch(it->second);
}

void SetCount(const base::KVMap& kv, std::string_view key, int& field) {
  const auto it = kv.find(key);
  if (it == kv.end()) return;
  // Parsed as 64 bits so that a number beyond int is seen and refused instead of being cut down.
  // Zero and negatives are refused too: -3 for backup_worker_concurrency keeps the default 2.
  const auto n = base::ParseInt<int64_t>(it->second, base::PlusSign::kAllowed);
  if (n && *n > 0 && *n <= std::numeric_limits<int>::max()) field = static_cast<int>(*n);
}

// Zero and negatives are stored as given, unlike in SetCount: -1 reaches the field, while 1e9 is
// no integer and leaves it alone.
void SetSigned(const base::KVMap& kv, std::string_view key, int64_t& field) {
  const auto it = kv.find(key);
  if (it == kv.end()) return;
  if (const auto n = base::ParseInt<int64_t>(it->second, base::PlusSign::kAllowed)) field = *n;
}

void SetDuration(const base::KVMap& kv, std::string_view key, base::Duration& field) {
  const auto it = kv.find(key);
  if (it == kv.end()) return;
  // A value with a unit, such as 1.5h, is taken here; one that ParseDuration refuses is tried
  // below as a whole number of seconds.
  if (auto d = base::ParseDuration(it->second)) {
    field = *d;
    return;
  }
  // The most whole seconds whose nanosecond count fits in 64 bits, 9223372036; a larger magnitude,
  // positive or negative, leaves the field unchanged rather than overflowing.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  const auto secs = base::ParseInt<int64_t>(it->second, base::PlusSign::kAllowed);
  if (secs && *secs <= kMaxSeconds && *secs >= -kMaxSeconds) field = std::chrono::seconds(*secs);
}

}  // namespace

Panel DefaultPanel() {
  Panel p;
  p.ListenAddr = std::string(kDefaultListenAddr);
  p.PanelDBPath = "/var/lib/vestrion/panel.db";
  p.AgentSocketPath = "/run/vestrion/agent.sock";
  p.AgentStreamSocketPath = "/run/vestrion/agent-stream.sock";
  p.SessionTTL = hours(8);
  p.SessionCookieSecure = true;
  p.BackupKeyPath = "/var/lib/vestrion/backup.key";
  // SetCount stores no zero, so a 0 found here after loading means that the file gave no usable
  // number.
  p.WorkerConcurrency = 0;
  p.BackupWorkerConcurrency = 2;
  p.JobSlotsPerAccount = 1;
  p.BackupJobTimeout = hours(1);
  p.BackupFirstRunTimeout = hours(5);
  p.BackupForgetTimeout = hours(1);
  p.BackupPerDestConcurrency = 1;
  p.BackupMaxAttempts = 2;
  p.BackupRetryBackoff = minutes(5);
  p.ACMEAccountPath = "/var/lib/vestrion/ssl/account";
  p.ACMEWebRoot = "/var/lib/vestrion/acme";
  p.SSLCertDir = "/var/lib/vestrion/ssl";
  p.NodeSigningKeyPath = "/var/lib/vestrion/node-signing.key";
  p.NodeSigningPubPath = "/var/lib/vestrion/node-signing.pub";
  p.MalwareScanScheduleKind = "daily";
  p.MalwareScanScheduleHHMM = "03:30";
  p.MalwareAutoQuarantine = true;
  p.MalwareAutoClean = false;
  p.MalwareAutoSuspend = true;
  p.SecuritySpoolPath = "/var/lib/vestrion/security-spool";
  p.PublicIPEchoURL = "https://api.ipify.org";
  return p;
}

base::Result<base::KVMap> ReadKV(const std::string& path) {
  return base::ReadKV(path, base::KVReaderOptions{.MaxLine = 65535, .OpenPrefix = "config"});
}

base::Result<types::NodeType> LoadNode(const std::string& path) {
  auto kv = ReadKV(path);
  if (!kv) return kv.error();
  const auto it = kv->find("node_type");
  if (it == kv->end()) return base::Errorf("config: node_type missing from %s", path);
  types::NodeType t(it->second);
  // The match is case-sensitive: "Main" is refused, and so is an empty value, which counts as
  // present above.
  if (!types::Valid(t)) return base::Errorf("unknown node_type %q (want main|mail)", it->second);
  return t;
}

std::string FrontKeyPath(const Panel& panel) {
  const size_t slash = panel.PanelDBPath.rfind('/');
  // The slash is kept by taking slash + 1 characters: "/panel.db" has it at 0 and gives
  // "/front.key". A path without one gives a relative name.
  if (slash == std::string::npos) return "front.key";
  return panel.PanelDBPath.substr(0, slash + 1) + "front.key";
}

base::Result<Panel> LoadPanel(const std::string& path, const std::string& dsn_file) {
  Panel p = DefaultPanel();
  auto kv = ReadKV(path);
  // Only a file that does not exist is excused; any other failure stops the load, so that an
  // unreadable configuration is not silently replaced by defaults.
  if (!kv && !kv.error().Is(base::ErrNotExist)) return kv.error();
  if (kv) {
    const base::KVMap& m = *kv;
    SetText(m, "listen_addr", p.ListenAddr);
    SetText(m, "panel_db_path", p.PanelDBPath);
    SetText(m, "agent_socket_path", p.AgentSocketPath);
    SetText(m, "agent_stream_socket_path", p.AgentStreamSocketPath);
    SetDuration(m, "session_ttl", p.SessionTTL);
    SetSwitch(m, "session_cookie_secure", p.SessionCookieSecure);
    SetList(m, "panel_origins", p.PanelOrigins);
    SetList(m, "trusted_proxies", p.TrustedProxies);
    SetText(m, "mariadb_watcher_dsn", p.MariaDBWatcherDSN);
    SetText(m, "server_ip", p.ServerIP);
    SetList(m, "default_nameservers", p.DefaultNameservers);
    SetText(m, "admin_email", p.AdminEmail);
    SetText(m, "mail_hostname", p.MailHostname);
    SetText(m, "mail_tls_cert", p.MailTLSCert);
    SetText(m, "mail_tls_key", p.MailTLSKey);
    SetSigned(m, "mail_default_quota_bytes", p.MailDefaultQuotaBytes);
    SetCount(m, "worker_concurrency", p.WorkerConcurrency);
    SetCount(m, "backup_worker_concurrency", p.BackupWorkerConcurrency);
    SetCount(m, "job_slots_per_account", p.JobSlotsPerAccount);
    SetDuration(m, "backup_job_timeout", p.BackupJobTimeout);
    SetDuration(m, "backup_first_run_timeout", p.BackupFirstRunTimeout);
    SetDuration(m, "backup_forget_timeout", p.BackupForgetTimeout);
    SetCount(m, "backup_per_dest_concurrency", p.BackupPerDestConcurrency);
    SetCount(m, "backup_max_attempts", p.BackupMaxAttempts);
    SetDuration(m, "backup_retry_backoff", p.BackupRetryBackoff);
    SetText(m, "acme_email", p.ACMEEmail);
    SetText(m, "acme_directory_url", p.ACMEDirectoryURL);
    SetText(m, "acme_account_path", p.ACMEAccountPath);
    SetText(m, "acme_webroot", p.ACMEWebRoot);
    SetText(m, "panel_hostname", p.PanelHostname);
    SetText(m, "ssl_cert_dir", p.SSLCertDir);
    SetText(m, "node_signing_key_path", p.NodeSigningKeyPath);
    SetText(m, "node_signing_pub_path", p.NodeSigningPubPath);
    SetText(m, "malware_scan_schedule_kind", p.MalwareScanScheduleKind);
    SetText(m, "malware_scan_schedule_hhmm", p.MalwareScanScheduleHHMM);
    SetSwitch(m, "malware_auto_quarantine", p.MalwareAutoQuarantine);
    SetSwitch(m, "malware_auto_clean", p.MalwareAutoClean);
    SetSwitch(m, "malware_auto_suspend", p.MalwareAutoSuspend);
    SetText(m, "security_spool_path", p.SecuritySpoolPath);
    SetText(m, "public_ip_echo_url", p.PublicIPEchoURL);
    SetText(m, "package_transfer_key", p.PackageTransferKey);
  }
  // An explicitly empty mariadb_watcher_dsn also leads here. Failing to read dsn_file is no error:
  // the DSN just stays empty.
  if (p.MariaDBWatcherDSN.empty()) {
    if (auto dsn = base::ReadFile(dsn_file)) p.MariaDBWatcherDSN = std::string(base::Trim(*dsn));
  }
  return p;
}

}  // namespace vestrion::config
