// nginx front vhosts: one file per domain in the sites directory, rendered whole, written only
// when it differs, checked, put back when the check fails, then reloaded. On a host whose
// server the manager reaches directly (HostServer), the changed vhosts are checked on their own
// with the http-level part of the main configuration, so the check costs the same at any
// number of sites, and the master is signalled: its reload is the one read of every vhost.
// Elsewhere "nginx -t" checks the whole configuration and "nginx -s reload" reloads.
//
//   nginx::Manager web(runner, {.SitesDir = nginx::kSitesDir, .AcmeRoot = nginx::kAcmeRoot});
//   if (auto r = web.Apply(ctx, spec); !r) return base::Wrap(r.error(), "create_domain_config: nginx");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::conffile {
class Batch;
}

namespace vestrion::agent::nginx {

inline constexpr std::string_view kSitesDir = "/etc/nginx/sites-enabled";
inline constexpr std::string_view kAcmeRoot = "/var/lib/vestrion/acme";
// The backend an empty VhostSpec::Backend stands for: Apache on the loopback address, on a
// port only root binds (apache::kListen).
inline constexpr std::string_view kDefaultBackend = "127.0.0.1:880";
// The line that hands Apache the proxy key, which the host's web set-up writes where only root
// reads: Apache takes the visitor's address from X-Real-IP only on a request that carries the
// key, never from another process of the host that reaches its port. A pattern that matches
// only that file, so that a host not yet set up with it still passes nginx's test (Apache then
// sees nginx's address, as it did before).
inline constexpr std::string_view kProxyKeyInclude = "/etc/nginx/vestrion-proxy-key.con[f]";
// The WAF rules, loaded once for the whole server at http level by the host's web set-up
// (conf.d/vestrion-modsec.conf); a vhost only switches the engine on.
inline constexpr std::string_view kModSecurityRules = "/etc/nginx/modsec/main.conf";
// The edge page cache: zone name, key and the directory the host's main configuration gives
// the zone (levels 1:2), which the purge recomputes. The key is shared by every site of the
// host, so its parts must not run together: no scheme holds ":" and no host holds "/", so
// "http" and "svictim.test" never make the key of "https" and "victim.test".
inline constexpr std::string_view kCacheZone = "vestrion";
inline constexpr std::string_view kCacheKey = "$scheme://$host$request_uri";
inline constexpr std::string_view kCacheDir = "/var/cache/vestrion/pagecache";

// VhostSpec describes one domain's front vhost.
struct VhostSpec {
  std::string Domain;
  std::vector<std::string> Aliases;  // domain names, or "*." and a domain name
  uint32_t UID = 0;
  std::string DocumentRoot;  // carried for callers; the nginx text does not use it
  std::string CertPath;
  std::string KeyPath;
  bool TLS = false;
  std::string Backend;  // host:port; empty means kDefaultBackend
  bool WAFDisabled = false;
  bool CacheEnabled = false;
  int64_t CacheTTL = 0;  // seconds; 0 leaves the lifetime to the backend's headers
  // Includes are nginx includes of the served server block, before its proxy location; globs,
  // so that they may match nothing yet.
  std::vector<std::string> Includes;
  // ProxyIncludes are included in the proxy location, after its own headers: the panel's vhost
  // takes the header that carries the front key from a file no other user reads.
  std::vector<std::string> ProxyIncludes;
  // ProbePath, with TLS, is passed to the backend on port 80 too, where the rest is redirected
  // to HTTPS: the path below which the agent asks whether the backend serves the site.
  std::string ProbePath;
};

// PhpMyAdminSnippets are the locations phpMyAdmin's install writes, which the panel's own host
// serves; nothing before the install.
inline constexpr std::string_view kPhpMyAdminSnippets = "/etc/nginx/snippets/phpmyadmin*.conf";
// RoundcubeSnippets is the webmail's location, which the panel's own host serves too.
inline constexpr std::string_view kRoundcubeSnippets = "/etc/nginx/snippets/roundcube*.conf";

// ChallengeDir is the directory below acme_root whose files every vhost serves at
// /.well-known/acme-challenge/.
inline std::string ChallengeDir(std::string_view acme_root) {
  return std::string(acme_root) + "/.well-known/acme-challenge";
}

inline constexpr std::string_view kMainConfig = "/etc/nginx/nginx.conf";
inline constexpr std::string_view kPidFile = "/run/nginx.pid";
inline constexpr std::string_view kErrorLog = "/var/log/nginx/error.log";

struct Config {
  std::string SitesDir = std::string(kSitesDir);
  std::string AcmeRoot = std::string(kAcmeRoot);
  // How long a change waits for others to share its test and reload.
  std::chrono::milliseconds BatchWindow{50};
  // The running server, reached directly (see HostServer); empty: through nginx's commands.
  // MainConfig is the configuration the vhosts are checked against, PidFile names the master
  // to signal, ErrorLog is where it says why it refused a reload.
  std::string MainConfig;
  std::string PidFile;
  std::string ErrorLog;
  // ProbePort is the loopback port on which AwaitServing asks for a site; 0: not asked.
  int ProbePort = 0;
  // How long a reload may take, and how long a changed site may take to answer.
  std::chrono::milliseconds ReloadWait{30000};
  std::chrono::milliseconds ServeWait{5000};
};

// HostServer gives config with the host's running nginx filled in.
Config HostServer(Config config);

// CheckWrapper gives the configuration that checks vhosts on their own: main (the text of the
// main configuration at main_path) with its include of sites_dir replaced by includes of the
// vhosts alone, and relative includes made absolute, since the wrapper lives elsewhere.
// nullopt when main includes nothing of sites_dir.
std::optional<std::string> CheckWrapper(std::string_view main, std::string_view main_path,
                                        std::string_view sites_dir, const std::vector<std::string>& vhosts);

// Render gives the vhost text of spec with the challenge directory acme_root. tls_stamp, when
// not empty, is written into the head (see TLSStamp).
std::string Render(const VhostSpec& spec, std::string_view acme_root, std::string_view tls_stamp = {});

// TLSStamp gives a digest of the certificate and key files of spec, or empty when spec has no
// TLS or a file cannot be read. nginx reads the files only when it loads its configuration, so
// a replaced certificate must change the vhost text for the change to reload nginx.
std::string TLSStamp(const VhostSpec& spec);

// CacheKey is the page-cache key nginx computes with kCacheKey for a request.
std::string CacheKey(std::string_view scheme, std::string_view host, std::string_view request_uri);

// CachePath gives the file in which nginx keeps the cached response of key (for example
// CacheKey("https", host, "/index.php?p=1")) under cache_dir: <dir>/<last hex>/<two before>/<md5>.
std::string CachePath(std::string_view cache_dir, std::string_view key);

class Manager {
 public:
  // runner runs nginx (with LC_ALL=C in production) and must outlive the manager.
  Manager(base::Runner& runner, Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Apply checks the aliases, renders and writes the domain's vhost and, when the file
  // changed, tests the configuration (restoring the previous file on failure) and reloads.
  // Changes that arrive together share one test and one reload (see conffile::Batch); a
  // change that fails the test is put back and fails alone.
  base::Result<void> Apply(const base::Context& ctx, const VhostSpec& spec);
  // Remove deletes the domain's vhost (a missing one is fine), tests and reloads.
  base::Result<void> Remove(const base::Context& ctx, std::string_view domain);

  // TestConfig runs "nginx -t"; Reload signals the master (or runs "nginx -s reload") and
  // waits for its new workers, outside the batch of changes.
  base::Result<void> TestConfig(const base::Context& ctx);
  base::Result<void> Reload(const base::Context& ctx);
  // CheckVhosts checks the vhost files on their own ("nginx -t -c <wrapper>"); ErrNoCheck
  // when no wrapper can be made.
  base::Result<void> CheckVhosts(const base::Context& ctx, const std::vector<std::string>& paths);
  // Running reports whether the master is running; without a pid file, whether "nginx -t"
  // passes.
  bool Running(const base::Context& ctx);
  // AwaitServing waits until the server answers for the domain from its own vhost: a file
  // planted in the challenge directory, which every vhost and no catch-all serves, is asked
  // for on the probe port with the domain as Host. With backend_path, the same file is then
  // asked for below that path, which only the backend's own vhost serves: the site answers
  // through both servers. Without a probe port it returns at once.
  base::Result<void> AwaitServing(std::string_view domain, std::string_view backend_path = {});

  // VhostPath is SitesDir/<domain>.conf.
  std::string VhostPath(std::string_view domain) const;
  // ServerNames gives the names the domain's vhost serves (the domain and its aliases), or
  // nothing when it has no vhost.
  std::vector<std::string> ServerNames(std::string_view domain) const;
  const std::string& SitesDir() const { return config_.SitesDir; }
  const std::string& AcmeRoot() const { return config_.AcmeRoot; }

 private:
  base::Runner& runner_;
  const Config config_;
  std::unique_ptr<conffile::Batch> batch_;  // writes, tests, puts back and reloads the vhosts
};

}  // namespace vestrion::agent::nginx
