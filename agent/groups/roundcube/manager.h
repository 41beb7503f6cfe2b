// Webmail: Roundcube under /webmail/ on a PHP-FPM pool and a user of its own that hosting
// accounts cannot reach, its settings with a generated DES key, the nginx location that serves
// it, and the Dovecot master user through which the panel signs owners into their mailboxes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "agent/host/servicepool/servicepool.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_roundcube.h"

namespace vestrion::agent::roundcube {

// A master login is "<mailbox address>*vestrion-master" with the master password.
inline constexpr std::string_view kMasterUser = "vestrion-master";

// Where webmail keeps its files; tests point these at a temporary root.
struct Paths {
  std::string NginxSnippet = "/etc/nginx/snippets/roundcube.conf";
  std::string WebRoot = "/var/lib/roundcube/public_html";
  std::string ConfigDir = "/etc/roundcube";
  // Roundcube's state, its user's alone: the database (its sessions among them), the DES key,
  // and the pool's temporary, upload and session directories.
  std::string StateDir = "/var/lib/vestrion/roundcube";
  // Roundcube's own user, which runs its pool: besides root, the only one to read its
  // configuration (the DES key that guards the mail passwords of its sessions).
  std::string ServiceUser = "vestrion-webmail";
  std::string MasterPassPath = "/etc/vestrion/roundcube-master.pass";
  // The group of the panel's user, which reads the master password and enters the sign-on
  // socket's directory.
  std::string PanelGroup = "vestrion";
  // The server through which the panel's sign-on reaches the webmail, on SignOnSocket: no host
  // name leads there, so no site that holds one can stand in for the webmail.
  std::string SignOnServer = "/etc/nginx/conf.d/vestrion-webmail-signon.conf";
  std::string SignOnSocket = std::string(rpc::kWebmailSignOnSocket);
  std::string DovecotDir = "/etc/dovecot";
  // The PHP release whose FPM serves Roundcube; empty: the distribution's default, read from
  // "apt-cache depends php-fpm".
  std::string PHPVersion;
  servicepool::Paths Pools;
};

// The files Install writes. fpm_socket is PHP-FPM's socket; the Dovecot line takes the
// master password's hash.
std::string RenderConfig(std::string_view des_key, std::string_view state_dir);
std::string RenderNginxSnippet(std::string_view web_root, std::string_view fpm_socket);
// RenderSignOnServer is the server that serves the webmail's location (the snippet file) on
// socket alone.
std::string RenderSignOnServer(std::string_view socket, std::string_view snippet);
std::string RenderDovecotMasterConf(std::string_view passwd_path);
std::string RenderDovecotMasterLine(std::string_view hash);
// RenderDebianDB is the database settings file Debian's Roundcube requires, for a host where
// dbconfig wrote none.
std::string RenderDebianDB(std::string_view state_dir);
// IncludeLine is the one line Install adds to Roundcube's own config.inc.php, which is all
// Debian's Roundcube reads: it pulls the rendered settings in after the package's.
std::string IncludeLine(std::string_view config_dir);
// WithInclude gives config.inc.php's text with the include line, at its end (before a
// closing "?>"); a text that holds it already is given back unchanged.
std::string WithInclude(std::string_view config, std::string_view line);
// HashMasterPassword is the "{BLF-CRYPT}" bcrypt hash (cost 10) Dovecot checks logins with.
base::Result<std::string> HashMasterPassword(std::string_view password);

class Manager {
 public:
  // runner runs the host's programs, with LC_ALL=C and DEBIAN_FRONTEND=noninteractive.
  explicit Manager(base::Runner& runner, Paths paths = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Install installs Roundcube on the host's PHP-FPM and writes its files, keeping the master
  // password and DES key of earlier installs; it answers the webmail's address on hostname
  // ("localhost" when empty).
  base::Result<std::string> Install(const base::Context& ctx, std::string_view hostname);
  // MasterPassword reads the stored master password, trimmed (possibly empty).
  base::Result<std::string> MasterPassword() const;
  // Installed tells whether the roundcube package is there.
  bool Installed(const base::Context& ctx);
  // Repair installs the webmail again where an earlier version left it on the web servers'
  // shared pool (its location names another socket than its own pool's), where its pool admits
  // another user than nginx's of now, or where the panel's sign-on has no server of its own;
  // it answers whether it did. Where the webmail was never installed it does nothing.
  base::Result<bool> Repair(const base::Context& ctx);

  const Paths& paths() const { return paths_; }

 private:
  base::Result<std::string> PHPVersion(const base::Context& ctx);
  servicepool::Spec PoolSpec(const std::string& version) const;
  base::Result<std::string> EnsureMasterPassword(const base::Context& ctx);
  base::Result<std::string> EnsureDESKey();
  base::Result<void> WriteDovecotMasterFiles(const base::Context& ctx, std::string_view password);
  base::Result<void> WriteConfig(const base::Context& ctx, std::string_view des_key);
  base::Result<void> WriteSignOnServer();
  base::Result<void> GiveStateToService(const servicepool::Identity& id);
  void RunIgnored(const base::Context& ctx, std::vector<std::string> argv);

  base::Runner& runner_;
  const Paths paths_;
  servicepool::Manager pools_;
  std::mutex mu_;  // serialises Install of this manager
};

}  // namespace vestrion::agent::roundcube
