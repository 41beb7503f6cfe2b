/*
 * Turns the agent's start-up inputs into values: command-line flags with environment defaults, the
 * node's role from a key-value file, and a user name resolved to numeric ids. RegisterFlags binds
 * the flags to a Flags object, which has to outlive parsing because the flag set writes through
 * the pointers it was given. The two lookups take plain strings, so they do not depend on the
 * flags having been parsed, and they report failure through Result.
 */
#include "agent/main/config.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include "pkg/base/kvconfig.h"
#include "pkg/types/validate.h"

namespace vestrion::agent {

void RegisterFlags(base::FlagSet& fs, Flags& f) {
  using base::EnvOr;
  // EnvOr is evaluated during registration, so a variable set afterwards has no effect. An empty
  // variable counts as unset and gives the built-in default.
  fs.String(&f.NodeConfig, "node-config", EnvOr("VESTRION_NODE_CONFIG", "/etc/vestrion/node.yaml"),
            "path to node.yaml");
  fs.String(&f.Socket, "socket", EnvOr("VESTRION_AGENT_SOCKET", "/run/vestrion/agent.sock"),
            "unix socket path");
  fs.String(&f.StreamSocket, "stream-socket",
            EnvOr("VESTRION_AGENT_STREAM_SOCKET", "/run/vestrion/agent-stream.sock"),
            "unix socket path for byte-streaming sessions (browser terminal)");
  fs.String(&f.PanelUser, "panel-user", EnvOr("VESTRION_PANEL_USER", "vestrion"),
            "username allowed to dial the socket");
  fs.String(&f.MailAPIListen, "mail-api-listen", EnvOr("VESTRION_MAIL_API_LISTEN", ""),
            "listen addr for the mail-node HTTPS API (e.g. :8443). Empty to disable.");
  fs.String(&f.MailAPICert, "mail-api-cert", EnvOr("VESTRION_MAIL_API_CERT", "/etc/vestrion/mail-node.crt"),
            "path to self-signed TLS cert for mail-api");
  fs.String(&f.MailAPIKey, "mail-api-key", EnvOr("VESTRION_MAIL_API_KEY", "/etc/vestrion/mail-node.key"),
            "path to TLS key for mail-api");
  fs.String(&f.MailAPIState, "mail-api-state",
            EnvOr("VESTRION_MAIL_API_STATE", "/var/lib/vestrion/mail-node-state.json"),
            "path to persisted pairing state (0600)");
  fs.String(&f.MailAPIDB, "mail-api-db", EnvOr("VESTRION_MAIL_API_DB", "/var/lib/vestrion/panel.db"),
            "sqlite DB used by postfix/dovecot on the mail node");
  // Since an empty variable falls back to the default path, switching the daemon off takes an
  // explicit empty flag, as in -authd-socket ''.
  fs.String(&f.AuthdSocket, "authd-socket", EnvOr("VESTRION_AUTHD_SOCKET", "/run/vestrion/authd.sock"),
            "unix socket path for the SSH/SFTP password auth daemon (empty to disable)");
  fs.String(&f.AuthdDB, "authd-db", EnvOr("VESTRION_AUTHD_DB", "/var/lib/vestrion/panel.db"),
            "sqlite path authd reads (read-only) for password verification; the stream socket reads "
            "accounts' suspension there too");
  fs.String(&f.MailAPIHostname, "mail-api-hostname", EnvOr("VESTRION_MAIL_API_HOSTNAME", ""),
            "hostname(s) for self-signed cert SANs, comma-separated");
  fs.String(
      &f.MailConsolePassword, "mail-console-password", EnvOr("VESTRION_MAIL_CONSOLE_PASSWORD", ""),
      "password that guards the mail-node console's sensitive endpoints; empty switches those endpoints off");
  fs.String(&f.MailAPISigningKey, "mail-api-signing-key",
            EnvOr("VESTRION_MAIL_API_SIGNING_KEY", "/var/lib/vestrion/node-signing.key"),
            "path to the mail node's Ed25519 signing key (made when missing)");
  fs.String(&f.MailAPISigningPub, "mail-api-signing-pub",
            EnvOr("VESTRION_MAIL_API_SIGNING_PUB", "/var/lib/vestrion/node-signing.pub"),
            "path to the mail node's Ed25519 public key (written with the key)");
  fs.String(&f.WPCLIURL, "wpcli-url", EnvOr("VESTRION_WPCLI_URL", ""),
            "where WP-CLI is downloaded from (HTTPS); empty: the WP-CLI project's published build");
  fs.String(
      &f.WPCLIDigestURL, "wpcli-digest-url", EnvOr("VESTRION_WPCLI_DIGEST_URL", ""),
      "the hex SHA-512 (or SHA-256) the download must match; empty: the digest published beside the build");
  // This flag and the version flag have no environment variable.
  fs.Int(
      &f.PHPIdleStopSeconds, "php-idle-stop-seconds", 600,
      "no longer used: an account without visitors runs no PHP process (kept so that earlier command lines start)");
  fs.Bool(&f.Version, "version", false, "print version and exit");
}

base::Result<types::NodeType> LoadNodeConfig(const std::string& path) {
  // A line with its line feed must fit in 65536 bytes.
  auto kv = base::ReadKV(path, {.MaxLine = 65535, .OpenPrefix = "agent"});
  if (!kv) return kv.error();
  // A missing key is an error and not a default role, so a node cannot start up in a role nobody
  // chose.
  const auto it = kv->find("node_type");
  if (it == kv->end()) return base::Errorf("agent: node_type missing from %s", path);
  return types::ParseNodeType(it->second);
}

// The reentrant lookup stores the entry's strings in buf. Just the two numeric ids are copied out,
// so nothing returned points into it.
base::Result<PanelUser> LookupPanelUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  // ERANGE means the entry did not fit. The buffer doubles, 16384 to 32768 and so on, until it
  // does.
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  // getpwnam_r returns its error code instead of setting errno, hence SysError(rc).
  if (rc != 0) return base::Errorf("user: lookup username %s: %w", name, base::SysError(rc));
  // A return of 0 with a null result means the search worked and no such user exists.
  if (found == nullptr) return base::Errorf("user: unknown user %s", name);
  return PanelUser{static_cast<uint32_t>(pw.pw_uid), static_cast<uint32_t>(pw.pw_gid)};
}

}  // namespace vestrion::agent
