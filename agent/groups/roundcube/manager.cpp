#include "agent/groups/roundcube/manager.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/host/hometree/hometree.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::roundcube {
namespace {

constexpr std::string_view kMarker = "Managed by vestrion-agent. Do not edit by hand.";
constexpr std::string_view kMasterPasswd = "vestrion-master.passwd";
constexpr unsigned long kBcryptCost = 10;  // NOLINT(google-runtime-int): crypt_gensalt's type

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}

std::string Stderr(const base::Result<base::CommandResult>& r) {
  return r ? std::string(base::Trim(r->StderrData)) : std::string();
}

// DefaultPHPVersion reads the version out of "apt-cache depends php-fpm" ("Depends: php8.2-fpm").
base::Result<std::string> DefaultPHPVersion(std::string_view depends) {
  constexpr std::string_view kDepends = "Depends: php";
  const size_t at = depends.find(kDepends);
  if (at != std::string_view::npos) {
    const std::string_view rest = depends.substr(at + kDepends.size());
    const std::string_view version = rest.substr(0, rest.find("-fpm"));
    const size_t dot = version.find('.');
    if (version.size() < rest.size() && dot != std::string_view::npos && dot > 0 &&
        dot + 1 < version.size() && version.find_first_not_of("0123456789.") == std::string_view::npos)
      return std::string(version);
  }
  return base::Errorf("no PHP-FPM version in %q", base::Trim(depends));
}

}  // namespace

std::string RenderConfig(std::string_view des_key, std::string_view state_dir) {
  return base::Format(
      "<?php\n"
      "// %s\n"
      "$config['db_dsnw']     = 'sqlite:///%s/roundcube.sqlite?mode=0640';\n"
      "$config['imap_host']   = 'ssl://localhost:993';\n"
      "$config['smtp_host']   = 'tls://localhost:587';\n"
      "$config['smtp_user']   = '%%u';\n"
      "$config['smtp_pass']   = '%%p';\n"
      "$config['support_url'] = '';\n"
      "$config['product_name']= 'Vestrion Webmail';\n"
      "$config['des_key']     = '%s';\n"
      "$config['plugins']     = array();\n"
      "$config['skin']        = 'elastic';\n"
      "$config['enable_installer'] = false;\n"
      "$config['log_dir']     = '/var/log/roundcube';\n"
      "// The system log: the package's log rotation gives the files of log_dir to the web\n"
      "// servers' user, and Roundcube runs as its own.\n"
      "$config['log_driver']  = 'syslog';\n"
      "$config['temp_dir']    = '%s';\n"
      "// Trust the X-Forwarded-* headers nginx sets so absolute URLs are right.\n"
      "$config['use_https']   = true;\n"
      "// Both connections stay on loopback, where the mail certificate (issued to the mail\n"
      "// host's name, not localhost) is taken as it is.\n"
      "$config['imap_conn_options'] = array('ssl' => array('verify_peer' => false, 'verify_peer_name' => "
      "false));\n"
      "$config['smtp_conn_options'] = array('ssl' => array('verify_peer' => false, 'verify_peer_name' => "
      "false));\n",
      kMarker, state_dir, des_key, servicepool::TempDir({.Home = std::string(state_dir)}));
}

std::string RenderNginxSnippet(std::string_view web_root, std::string_view fpm_socket) {
  return base::Format(
      "# %s\n"
      "# Roundcube webmail location snippet. Include inside the panel's server {} block.\n"
      "location /webmail {\n"
      "    alias %s;\n"
      "    index index.php;\n"
      "    try_files $uri $uri/ /webmail/index.php?$args;\n"
      "\n"
      "    location ~ ^/webmail/(.+\\.php)$ {\n"
      "        alias %s;\n"
      "        try_files /$1 =404;\n"
      "        include fastcgi_params;\n"
      "        fastcgi_pass unix:%s;\n"
      "        fastcgi_param SCRIPT_FILENAME %s/$1;\n"
      "    }\n"
      "\n"
      "    location ~ ^/webmail/(.+\\.(jpg|jpeg|gif|css|png|js|ico|svg|webp|woff2?|ttf))$ {\n"
      "        alias %s/$1;\n"
      "        access_log off;\n"
      "        expires 30d;\n"
      "    }\n"
      "}\n",
      kMarker, web_root, web_root, fpm_socket, web_root, web_root);
}

std::string RenderSignOnServer(std::string_view socket, std::string_view snippet) {
  return base::Format(
      "# %s\n"
      "# The webmail as the panel's sign-on reaches it, on a socket whose directory only root and\n"
      "# the panel enter. No host name leads here: the master login never goes to a site.\n"
      "server {\n"
      "    listen unix:%s;\n"
      "    server_name _;\n"
      "    include %s;\n"
      "}\n",
      kMarker, socket, snippet);
}

std::string RenderDovecotMasterConf(std::string_view passwd_path) {
  return base::Format(
      "# %s\n"
      "passdb {\n"
      "  driver = passwd-file\n"
      "  master = yes\n"
      "  args = %s\n"
      "  # The master user has no SASL realm; logins are <user>*master.\n"
      "  result_success = continue-ok\n"
      "  # It opens every mailbox: only the host's own webmail may log in with it.\n"
      "  override_fields = allow_nets=127.0.0.1,::1\n"
      "}\n"
      "\n"
      "# Allow webmail SSO without a real password match — the master_user\n"
      "# passdb above already authenticated, and the regular SQL passdb\n"
      "# would otherwise reject a missing password. Specific to the\n"
      "# vestrion-master master user only.\n"
      "auth_master_user_separator = *\n",
      kMarker, passwd_path);
}

std::string RenderDovecotMasterLine(std::string_view hash) {
  return base::Format("%s:%s::::::\n", kMasterUser, hash);
}

std::string RenderDebianDB(std::string_view state_dir) {
  return base::Format(
      "<?php\n"
      "// %s\n"
      "// The webmail's database, as conf.d/10-vestrion.inc.php sets it.\n"
      "$dbtype = 'sqlite3';\n"
      "$basepath = '%s';\n"
      "$dbname = 'roundcube.sqlite';\n",
      kMarker, state_dir);
}

std::string IncludeLine(std::string_view config_dir) {
  return base::Format("include('%s/conf.d/10-vestrion.inc.php');  // %s", config_dir, kMarker);
}

std::string WithInclude(std::string_view config, std::string_view line) {
  if (config.find(line) != std::string_view::npos) return std::string(config);
  if (config.empty()) return base::Format("<?php\n%s\n", line);
  std::string_view body = config;
  std::string_view tail;
  const std::string_view trimmed = base::Trim(config);
  if (trimmed.ends_with("?>")) {
    const size_t close = config.rfind("?>");
    body = config.substr(0, close);
    tail = config.substr(close);
  }
  std::string out(body);
  if (!out.ends_with('\n')) out += '\n';
  out += line;
  out += '\n';
  out += tail;
  return out;
}

base::Result<std::string> HashMasterPassword(std::string_view password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // A null random source has libcrypt draw the salt from the system's generator.
  if (crypt_gensalt_rn("$2y$", kBcryptCost, nullptr, 0, salt.data(), static_cast<int>(salt.size())) ==
      nullptr)
    return base::Errorf("roundcube: hash master password: %s", std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  const std::string text(password);
  const char* hashed = crypt_rn(text.c_str(), salt.data(), data.get(), sizeof(crypt_data));
  if (hashed == nullptr || hashed[0] == '*')
    return base::New("roundcube: hash master password: bcrypt failed");
  return "{BLF-CRYPT}" + std::string(hashed);
}

Manager::Manager(base::Runner& runner, Paths paths)
    : runner_(runner), paths_(std::move(paths)), pools_(runner, paths_.Pools) {}

void Manager::RunIgnored(const base::Context& ctx, std::vector<std::string> argv) {
  (void)runner_.Run(ctx, {.Argv = std::move(argv)});
}

base::Result<std::string> Manager::PHPVersion(const base::Context& ctx) {
  if (!paths_.PHPVersion.empty()) return paths_.PHPVersion;
  auto run = runner_.Run(ctx, {.Argv = {"apt-cache", "depends", "php-fpm"}});
  if (base::Error err = RunErr(run))
    return base::Errorf("roundcube: find the PHP version: %w (%s)", err, Stderr(run));
  auto version = DefaultPHPVersion(run->StdoutData);
  if (!version) return base::Errorf("roundcube: find the PHP version: %w", version.error());
  return version;
}

servicepool::Spec Manager::PoolSpec(const std::string& version) const {
  return {.Name = "webmail",
          .User = paths_.ServiceUser,
          .Comment = "vestrion webmail",
          .Home = paths_.StateDir,
          .Version = version};
}

base::Result<std::string> Manager::EnsureMasterPassword(const base::Context& ctx) {
  if (auto stored = base::ReadFile(paths_.MasterPassPath)) {
    const std::string_view password = base::Trim(*stored);
    if (!password.empty()) return std::string(password);
  }
  const std::string dir = DirOf(paths_.MasterPassPath);
  if (auto made = base::MkdirAll(dir, 0755); !made)
    return base::Errorf("roundcube: mkdir %s: %w", dir, made.error());
  auto raw = base::RandomBytes(32);
  if (!raw) return base::Errorf("roundcube: rand: %w", raw.error());
  std::string password = base::HexEncode(*raw);
  if (auto wrote = base::WriteFileAtomic(paths_.MasterPassPath, password + "\n", {.Mode = 0640}); !wrote)
    return base::Errorf("roundcube: write master password: %w", wrote.error());
  RunIgnored(ctx, {"chgrp", paths_.PanelGroup, paths_.MasterPassPath});
  return password;
}

base::Result<std::string> Manager::EnsureDESKey() {
  const std::string path = paths_.StateDir + "/des_key";
  if (auto stored = base::ReadFile(path)) {
    const std::string_view key = base::Trim(*stored);
    if (key.size() == 24) return std::string(key);
  }
  auto raw = base::RandomBytes(12);
  if (!raw) return base::Errorf("roundcube: rand des: %w", raw.error());
  std::string key = base::HexEncode(*raw);
  if (auto wrote = base::WriteFileAtomic(path, key, {.Mode = 0640}); !wrote)
    return base::Errorf("roundcube: write des key: %w", wrote.error());
  return key;
}

base::Result<void> Manager::WriteDovecotMasterFiles(const base::Context& ctx, std::string_view password) {
  auto hash = HashMasterPassword(password);
  if (!hash) return hash.error();
  const std::string passwd = paths_.DovecotDir + "/" + std::string(kMasterPasswd);
  if (auto wrote = base::WriteFileIfChanged(passwd, RenderDovecotMasterLine(*hash), {.Mode = 0640}); !wrote)
    return base::Errorf("roundcube: write dovecot master passwd: %w", wrote.error());
  RunIgnored(ctx, {"chgrp", "dovecot", passwd});
  if (auto made = base::MkdirAll(paths_.DovecotDir + "/conf.d", 0755); !made)
    return base::Errorf("roundcube: write dovecot master conf: %w", made.error());
  if (auto wrote = base::WriteFileIfChanged(paths_.DovecotDir + "/conf.d/91-vestrion-master.conf",
                                            RenderDovecotMasterConf(passwd), {.Mode = 0644});
      !wrote)
    return base::Errorf("roundcube: write dovecot master conf: %w", wrote.error());
  return {};
}

base::Result<void> Manager::WriteConfig(const base::Context& ctx, std::string_view des_key) {
  const std::string path = paths_.ConfigDir + "/conf.d/10-vestrion.inc.php";
  if (auto wrote = base::WriteFileIfChanged(path, RenderConfig(des_key, paths_.StateDir), {.Mode = 0640});
      !wrote)
    return base::Errorf("roundcube: write config: %w", wrote.error());
  // Roundcube's pool reads the settings through its group; nobody else may (the DES key).
  RunIgnored(ctx, {"chgrp", paths_.ServiceUser, path});
  // Debian's config.inc.php requires the database settings dbconfig writes; where dbconfig
  // made none (dbconfig-no-thanks), every page fails. Settings matching ours stand in; a file
  // of dbconfig's is never replaced.
  const std::string debian_db = paths_.ConfigDir + "/debian-db.php";
  if (auto wrote = base::WriteNewFileAtomic(debian_db, RenderDebianDB(paths_.StateDir), {.Mode = 0640});
      wrote) {
    RunIgnored(ctx, {"chgrp", paths_.ServiceUser, debian_db});
  } else if (!wrote.error().Is(base::ErrExist)) {
    return base::Errorf("roundcube: write config: %w", wrote.error());
  }
  // The package's own file keeps its owner and mode; only the include line is added. Its group
  // becomes Roundcube's: the package gives it to the web servers' group, whose other members
  // (every site's PHP, where it runs as www-data) have no business with it.
  const std::string main = paths_.ConfigDir + "/config.inc.php";
  auto current = base::ReadFile(main);
  struct stat st {};
  const mode_t mode = ::stat(main.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0640;
  if (auto wrote =
          base::WriteFileIfChanged(main, WithInclude(current.value_or(""), IncludeLine(paths_.ConfigDir)),
                                   {.Mode = mode, .UID = st.st_uid, .GID = st.st_gid});
      !wrote)
    return base::Errorf("roundcube: write config: %w", wrote.error());
  RunIgnored(ctx, {"chgrp", paths_.ServiceUser, main});
  return {};
}

base::Result<void> Manager::WriteSignOnServer() {
  // nginx makes its socket open to every user: the directory keeps all but root and the
  // panel's group away from it. Only the directory itself is made, and it is changed through
  // its own descriptor: its parent is the panel's state directory, whose mode and entries are
  // not the agent's.
  const std::string dir = DirOf(paths_.SignOnSocket);
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
    return base::Errorf("roundcube: %w", base::PathError("mkdir", dir, errno));
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Errorf("roundcube: %w", base::PathError("open", dir, errno));
  // Without the panel's group there is no panel user to admit: root alone enters.
  const uint32_t gid = hometree::GroupID(paths_.PanelGroup).value_or(0);
  if (::fchown(fd.get(), 0, gid) != 0 || ::fchmod(fd.get(), 0750) != 0)
    return base::Errorf("roundcube: %w", base::PathError("own", dir, errno));
  const std::string conf_dir = DirOf(paths_.SignOnServer);
  if (auto made = base::MkdirAll(conf_dir, 0755); !made)
    return base::Errorf("roundcube: mkdir %s: %w", conf_dir, made.error());
  if (auto wrote = base::WriteFileIfChanged(
          paths_.SignOnServer, RenderSignOnServer(paths_.SignOnSocket, paths_.NginxSnippet), {.Mode = 0644});
      !wrote)
    return base::Errorf("roundcube: write the sign-on server: %w", wrote.error());
  return {};
}

base::Result<void> Manager::GiveStateToService(const servicepool::Identity& id) {
  // The database of an install from before Roundcube had its own user belongs to the web
  // servers' user; the agent works as root in a directory Roundcube's user may change, so
  // only the entries themselves change owner, never what a link points at.
  base::UniqueFd dir(::open(paths_.StateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::Errorf("roundcube: %w", base::PathError("open", paths_.StateDir, errno));
  auto entries = base::ReadDirAt(dir.get());
  if (!entries) return base::Errorf("roundcube: list %s: %w", paths_.StateDir, entries.error());
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir || !e.Name.starts_with("roundcube.sqlite")) continue;
    if (::fchownat(dir.get(), e.Name.c_str(), id.UID, id.GID, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      return base::Errorf("roundcube: %w", base::PathError("chown", paths_.StateDir + "/" + e.Name, errno));
  }
  return {};
}

base::Result<std::string> Manager::Install(const base::Context& ctx, std::string_view hostname) {
  const std::lock_guard lock(mu_);
  auto version = PHPVersion(ctx);
  if (!version) return version.error();
  const std::string fpm = base::Format("php%s-fpm", *version);
  for (const std::string& package : {std::string("roundcube"), std::string("roundcube-sqlite3"), fpm,
                                     base::Format("php%s-imap", *version)}) {
    if (!RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", package}}))) continue;
    // Without recommends: they would bring Apache and its PHP module.
    auto apt = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", "--no-install-recommends", package},
                                 .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = RunErr(apt))
      return base::Errorf("roundcube: apt-get install %s: %w (%s)", package, err, Stderr(apt));
  }
  // Roundcube's user first: its state and settings are given to it.
  const servicepool::Spec spec = PoolSpec(*version);
  auto service = pools_.EnsureUser(ctx, spec);
  if (!service) return base::Errorf("roundcube: %w", service.error());
  if (auto r = servicepool::Manager::PrepareDirs(spec, *service); !r)
    return base::Errorf("roundcube: %w", r.error());
  if (auto r = GiveStateToService(*service); !r) return r.error();
  auto password = EnsureMasterPassword(ctx);
  if (!password) return password.error();
  if (auto r = WriteDovecotMasterFiles(ctx, *password); !r) return r.error();
  if (auto made = base::MkdirAll(paths_.ConfigDir + "/conf.d", 0755); !made)
    return base::Errorf("roundcube: mkdir conf.d: %w", made.error());
  auto des_key = EnsureDESKey();
  if (!des_key) return des_key.error();
  if (auto r = WriteConfig(ctx, *des_key); !r) return r.error();
  // The location names the pool's socket only once the pool passed its test.
  auto socket = pools_.Apply(ctx, spec);
  if (!socket) return base::Errorf("roundcube: %w", socket.error());
  const std::string snippets = DirOf(paths_.NginxSnippet);
  if (auto made = base::MkdirAll(snippets, 0755); !made)
    return base::Errorf("roundcube: mkdir snippets: %w", made.error());
  if (auto wrote = base::WriteFileIfChanged(paths_.NginxSnippet, RenderNginxSnippet(paths_.WebRoot, *socket),
                                            {.Mode = 0644});
      !wrote)
    return base::Errorf("roundcube: write snippet: %w", wrote.error());
  if (auto r = WriteSignOnServer(); !r) return r.error();
  RunIgnored(ctx, {"systemctl", "enable", "--now", fpm});
  // A new pool starts with the reload.
  RunIgnored(ctx, {"systemctl", "reload", fpm});
  RunIgnored(ctx, {"systemctl", "reload", "nginx"});
  RunIgnored(ctx, {"systemctl", "reload", "dovecot"});
  return base::Format("https://%s/webmail/", hostname.empty() ? std::string_view("localhost") : hostname);
}

base::Result<std::string> Manager::MasterPassword() const {
  auto stored = base::ReadFile(paths_.MasterPassPath);
  if (!stored) return base::Errorf("roundcube: read master password: %w", stored.error());
  return std::string(base::Trim(*stored));
}

bool Manager::Installed(const base::Context& ctx) {
  return !RunErr(runner_.Run(ctx, {.Argv = {"dpkg", "-s", "roundcube"}}));
}

base::Result<bool> Manager::Repair(const base::Context& ctx) {
  auto snippet = base::ReadFile(paths_.NginxSnippet);
  if (!snippet) return false;
  auto version = PHPVersion(ctx);
  if (!version) return version.error();
  const servicepool::Spec spec = PoolSpec(*version);
  // Up to date: the locations name the application's own pool, which admits nginx's user of
  // now, and the sign-on has its server.
  const bool signon = base::ReadFile(paths_.SignOnServer).value_or("") ==
                      RenderSignOnServer(paths_.SignOnSocket, paths_.NginxSnippet);
  if (pools_.Serves(*snippet, spec) && signon) return false;
  if (auto url = Install(ctx, ""); !url) return url.error();
  return true;
}

}  // namespace vestrion::agent::roundcube
