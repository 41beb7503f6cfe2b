#include "agent/groups/databases/phpmyadmin/phpmyadmin.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "agent/host/conffile/conffile.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::phpmyadmin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackage = "phpmyadmin";
constexpr std::string_view kSessionName = "pmaVestrionSSO";
constexpr size_t kSecretBytes = 32;

base::Error RunError(const base::Result<base::CommandResult>& run) {
  return run ? run->ExitErr() : run.error();
}

// Failure is a run's error with the program's own words, when it said any.
base::Error Failure(const base::Result<base::CommandResult>& run) {
  base::Error err = RunError(run);
  const std::string_view out = run ? base::Trim(run->StderrData) : std::string_view();
  if (!err || out.empty()) return err;
  return base::Errorf("%w (%s)", err, out);
}

// PhpString writes text as a single-quoted PHP literal.
std::string PhpString(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::optional<uid_t> UserID(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

std::string DropInPath(const Paths& paths) {
  return paths.ConfigIncludeDir + "/conf.d/10-vestrion.inc.php";
}

std::string Parent(const std::string& path) {
  return fs::path(path).parent_path().string();
}

}  // namespace

std::string Render::Config(const Paths& paths, const std::string& secret) {
  conffile::Lines l;
  l.Add("<?php");
  l.Add("// Managed by vestrion-agent. Do not edit by hand.");
  l.Add("$cfg['blowfish_secret'] = " + PhpString(secret) + ";");
  l.Add("$cfg['Servers'][1]['auth_type'] = 'signon';");
  l.Add("$cfg['Servers'][1]['SignonSession'] = " + PhpString(kSessionName) + ";");
  l.Add("$cfg['Servers'][1]['SignonURL'] = '/';");
  l.Add("$cfg['Servers'][1]['host'] = 'localhost';");
  l.Add("$cfg['Servers'][1]['connect_type'] = 'socket';");
  l.Add("$cfg['Servers'][1]['socket'] = " + PhpString(paths.MariaDBSocket) + ";");
  l.Add("$cfg['Servers'][1]['AllowNoPassword'] = false;");
  l.Add("$cfg['Servers'][1]['AllowRoot'] = false;");
  l.Add("$cfg['LoginCookieValidity'] = 3600;");
  l.Add("$cfg['TempDir'] = " + PhpString(servicepool::TempDir({.Home = paths.ServiceHome})) + ";");
  return l.Take();
}

std::string Render::NginxSnippet(const Paths& paths, const std::string& fpm_socket) {
  std::string root = paths.PhpMyAdminPath;
  constexpr std::string_view kTail = "/phpmyadmin";
  if (root.size() > 10 && root.ends_with(kTail)) root.resize(root.size() - kTail.size());
  conffile::Lines l;
  l.Add("# Managed by vestrion-agent. Do not edit by hand.");
  l.Add("# phpMyAdmin location snippet. include this inside the panel's server {} block.");
  l.Add("# Single sign-on handoff: the panel opens /phpmyadmin-sso?t=<token>; the");
  l.Add("# script consumes the one-time credential file and redirects into pma.");
  l.Add("location = /phpmyadmin-sso {");
  l.Add("    include fastcgi_params;");
  l.Addf("    fastcgi_pass unix:%s;", fpm_socket);
  l.Addf("    fastcgi_param SCRIPT_FILENAME %s;", paths.SignonScript);
  l.Add("}");
  l.Add("");
  l.Add("location /phpmyadmin {");
  l.Addf("    root %s;", root);
  l.Add("    index index.php index.html;");
  l.Add("");
  l.Add(R"(    location ~ ^/phpmyadmin/(.+\.php)$ {)");
  l.Addf("        root %s;", root);
  l.Add("        include fastcgi_params;");
  l.Addf("        fastcgi_pass unix:%s;", fpm_socket);
  l.Add("        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;");
  l.Add("    }");
  l.Add("");
  l.Add(R"(    location ~ ^/phpmyadmin/(.+\.(jpg|jpeg|gif|css|png|js|ico|svg|webp|woff2?))$ {)");
  l.Addf("        root %s;", root);
  l.Add("    }");
  l.Add("}");
  return l.Take();
}

std::string Render::SignonScript(const Paths& paths) {
  const std::string max_age = std::to_string(pmatoken::kMaxAge.count());
  conffile::Lines l;
  l.Add("<?php");
  l.Add("// Managed by vestrion-agent. phpMyAdmin single sign-on handoff.");
  l.Add("$dir = " + PhpString(paths.TokenDir) + ";");
  l.Add("$home = function () {");
  l.Add("    header('Location: /');");
  l.Add("    exit;");
  l.Add("};");
  l.Add("$t = isset($_GET['t']) && is_string($_GET['t']) ? $_GET['t'] : '';");
  l.Add("if (!preg_match('/^[a-f0-9]{64}$/', $t)) {");
  l.Add("    $home();");
  l.Add("}");
  l.Add("$file = $dir . '/' . $t;");
  l.Add("$mtime = @filemtime($file);");
  l.Add("$content = @file_get_contents($file);");
  l.Add("// Single use: the token goes whatever it holds.");
  l.Add("@unlink($file);");
  l.Add("// Tokens never presented would keep their passwords: the stale ones go with each hand-off.");
  l.Add("foreach (@scandir($dir) ?: [] as $name) {");
  l.Add("    $old = $dir . '/' . $name;");
  l.Add("    if (preg_match('/^[a-f0-9]{64}$/', $name) && time() - (int) @filemtime($old) > " + max_age +
        ") {");
  l.Add("        @unlink($old);");
  l.Add("    }");
  l.Add("}");
  l.Add("if ($content === false || $mtime === false || time() - $mtime > " + max_age + ") {");
  l.Add("    $home();");
  l.Add("}");
  l.Add("$parts = explode(\"\\n\", $content, 2);");
  l.Add("if (count($parts) < 2) {");
  l.Add("    $home();");
  l.Add("}");
  l.Add("$user = base64_decode($parts[0], true);");
  l.Add("$password = base64_decode($parts[1], true);");
  l.Add("if ($user === false || $password === false) {");
  l.Add("    $home();");
  l.Add("}");
  l.Add("session_name(" + PhpString(kSessionName) + ");");
  l.Add("session_start();");
  l.Add("$_SESSION['PMA_single_signon_user'] = $user;");
  l.Add("$_SESSION['PMA_single_signon_password'] = $password;");
  l.Add("$_SESSION['PMA_single_signon_host'] = 'localhost';");
  l.Add("session_write_close();");
  l.Add("header('Location: /phpmyadmin/');");
  l.Add("exit;");
  return l.Take();
}

std::string SecretOf(std::string_view config) {
  std::string secret;
  std::string_view rest = config;
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line.find("blowfish_secret") == std::string_view::npos) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const size_t open = line.find('\'', eq);
    const size_t close = open == std::string_view::npos ? open : line.find('\'', open + 1);
    if (close == std::string_view::npos) continue;
    secret = std::string(line.substr(open + 1, close - open - 1));  // the last such line counts
  }
  return secret;
}

base::Result<std::string> DefaultPHPVersion(std::string_view apt_cache_depends) {
  constexpr std::string_view kDepends = "Depends: php";
  const size_t at = apt_cache_depends.find(kDepends);
  if (at != std::string_view::npos) {
    const std::string_view rest = apt_cache_depends.substr(at + kDepends.size());
    const size_t end = rest.find("-fpm");
    const std::string_view version = rest.substr(0, end);
    const size_t dot = version.find('.');
    const bool digits =
        !version.empty() && version.find_first_not_of("0123456789.") == std::string_view::npos;
    if (end != std::string_view::npos && digits && dot != std::string_view::npos && dot > 0 &&
        dot + 1 < version.size() && version.find('.', dot + 1) == std::string_view::npos) {
      return std::string(version);
    }
  }
  return base::Errorf("no PHP-FPM version in %q", base::Trim(apt_cache_depends));
}

Manager::Manager(base::Runner& runner, systemd::Manager& systemd, Paths paths)
    : runner_(runner), systemd_(systemd), paths_(std::move(paths)), pools_(runner, paths_.Pools) {}

servicepool::Spec Manager::PoolSpec(const std::string& version) const {
  return {.Name = "phpmyadmin",
          .User = paths_.ServiceUser,
          .Comment = "vestrion phpMyAdmin",
          .Home = paths_.ServiceHome,
          .Version = version};
}

base::Result<void> Manager::EnsurePackage(const base::Context& ctx,
                                          const std::vector<std::string>& packages) {
  if (!RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", packages.front()}}))) return {};
  // Without recommends (they would bring Apache's PHP module) and without a database of
  // its own: dbconfig-no-thanks stands in for dbconfig.
  std::vector<std::string> argv = {"apt-get", "install", "-y", "--no-install-recommends"};
  argv.insert(argv.end(), packages.begin(), packages.end());
  auto run = runner_.Run(ctx, {.Argv = std::move(argv), .Env = {"DEBIAN_FRONTEND=noninteractive"}});
  if (base::Error err = Failure(run)) return err;
  return {};
}

base::Result<std::string> Manager::PHPVersion(const base::Context& ctx) {
  if (!paths_.PHPVersion.empty()) return paths_.PHPVersion;
  auto run = runner_.Run(ctx, {.Argv = {"apt-cache", "depends", "php-fpm"}});
  if (base::Error err = Failure(run)) return err;
  return DefaultPHPVersion(run->StdoutData);
}

base::Result<std::string> Manager::Install(const base::Context& ctx, const std::string& host) {
  const std::lock_guard lock(mu_);
  if (auto r = EnsurePackage(ctx, {std::string(kPackage), "dbconfig-no-thanks"}); !r)
    return base::Errorf("phpmyadmin: apt-get install: %w", r.error());
  auto version = PHPVersion(ctx);
  if (!version) return base::Errorf("phpmyadmin: find the default PHP version: %w", version.error());
  const std::string fpm = base::Format("php%s-fpm", *version);
  if (auto r = EnsurePackage(ctx, {fpm}); !r)
    return base::Errorf("phpmyadmin: apt-get install %s: %w", fpm, r.error());

  // phpMyAdmin's user first: the drop-in, the tokens and its directories are given to it.
  const servicepool::Spec spec = PoolSpec(*version);
  auto service = pools_.EnsureUser(ctx, spec);
  if (!service) return base::Errorf("phpmyadmin: %w", service.error());
  if (auto r = servicepool::Manager::PrepareDirs(spec, *service); !r)
    return base::Errorf("phpmyadmin: %w", r.error());
  if (auto r = WriteConfig(service->GID); !r) return r.error();
  if (auto r = EnsureSignonDir(service->GID); !r) return r.error();
  if (auto r = base::MkdirAll(Parent(paths_.SignonScript), 0755); !r)
    return base::Errorf("phpmyadmin: mkdir share: %w", r.error());
  if (auto r = base::WriteFileIfChanged(paths_.SignonScript, Render::SignonScript(paths_), {.Mode = 0644});
      !r)
    return base::Errorf("phpmyadmin: write signon script: %w", r.error());
  // The locations name the pool's socket only once the pool passed its test.
  auto socket = pools_.Apply(ctx, spec);
  if (!socket) return base::Errorf("phpmyadmin: %w", socket.error());
  if (auto r = base::MkdirAll(Parent(paths_.NginxSnippet), 0755); !r)
    return base::Errorf("phpmyadmin: mkdir snippets: %w", r.error());
  if (auto r = base::WriteFileIfChanged(paths_.NginxSnippet, Render::NginxSnippet(paths_, *socket),
                                        {.Mode = 0644});
      !r)
    return base::Errorf("phpmyadmin: write snippet: %w", r.error());

  // Packagings that look for the configuration beside the code find the distribution's.
  const std::string link = paths_.PhpMyAdminPath + "/config.inc.php";
  const std::string main_config = paths_.ConfigIncludeDir + "/config.inc.php";
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 && errno == ENOENT) (void)::symlink(main_config.c_str(), link.c_str());
  // A new modification time makes PHP's opcode cache read the configuration again.
  (void)::utimes(main_config.c_str(), nullptr);

  ReloadServers(ctx, *version);
  return "https://" + (host.empty() ? std::string("localhost") : host) + "/phpmyadmin";
}

base::Result<void> Manager::WriteConfig(gid_t service_group) {
  const std::string conf_d = paths_.ConfigIncludeDir + "/conf.d";
  if (auto r = base::MkdirAll(conf_d, 0755); !r)
    return base::Errorf("phpmyadmin: mkdir conf.d: %w", r.error());
  const std::string path = DropInPath(paths_);
  // The secret outlives reinstalls: a new one would end every phpMyAdmin session.
  std::string secret = SecretOf(base::ReadFile(path).value_or(""));
  if (secret.empty()) {
    auto random = base::RandomBytes(kSecretBytes);
    if (!random) return base::Errorf("phpmyadmin: generate secret: %w", random.error());
    secret = base::HexEncode(*random);
  }
  if (auto r = base::WriteFileIfChanged(path, Render::Config(paths_, secret), {.Mode = 0640}); !r)
    return base::Errorf("phpmyadmin: write config: %w", r.error());
  // phpMyAdmin's pool reads it through its group; nobody else may (the secret).
  if (::chown(path.c_str(), 0, service_group) != 0)
    return base::Errorf("phpmyadmin: write config: %w", base::PathError("chown", path, errno));
  return {};
}

base::Result<void> Manager::EnsureSignonDir(gid_t service_group) {
  const std::string& dir = paths_.TokenDir;
  // Without it every sign-on fails: an install that cannot make it has not installed.
  // The parents stay passable: the panel and phpMyAdmin reach the directory through them.
  if (auto r = base::MkdirAll(Parent(dir), 0755); !r)
    return base::Errorf("phpmyadmin: make the sign-on directory: %w", r.error());
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST)
    return base::Errorf("phpmyadmin: make the sign-on directory: %w", base::PathError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Errorf("phpmyadmin: make the sign-on directory: %s is not a directory", dir);
  if (const auto uid = UserID(paths_.PanelUser)) (void)::chown(dir.c_str(), *uid, service_group);
  // Set-group-id: the panel's token files take phpMyAdmin's group, which reads and deletes them.
  if (::chmod(dir.c_str(), 02770) != 0)
    return base::Errorf("phpmyadmin: make the sign-on directory: %w", base::PathError("chmod", dir, errno));
  return {};
}

void Manager::ReloadServers(const base::Context& ctx, const std::string& version) {
  // Outcomes are not looked at: a server that is down takes the files at its next start.
  const std::string unit = base::Format("php%s-fpm", version);
  (void)systemd_.EnableNow(ctx, unit);
  (void)runner_.Run(ctx, {.Argv = {"systemctl", "reload", unit}});
  (void)runner_.Run(ctx, {.Argv = {"nginx", "-s", "reload"}});
}

base::Result<bool> Manager::Repair(const base::Context& ctx) {
  auto snippet = base::ReadFile(paths_.NginxSnippet);
  if (!snippet) return false;
  auto version = PHPVersion(ctx);
  if (!version) return base::Errorf("phpmyadmin: find the default PHP version: %w", version.error());
  const servicepool::Spec spec = PoolSpec(*version);
  // Up to date: the locations name the application's own pool, which admits nginx's user of now.
  if (pools_.Serves(*snippet, spec)) return false;
  if (auto url = Install(ctx, ""); !url) return url.error();
  return true;
}

base::Result<void> Manager::Remove(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  if (auto r = conffile::RemoveIfExists(paths_.NginxSnippet); !r) return r.error();
  (void)runner_.Run(ctx, {.Argv = {"nginx", "-s", "reload"}});
  return {};
}

Installed Manager::IsInstalled(const base::Context& ctx) {
  if (RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) return {};
  // The package alone (a host's own packages may bring it) opens nothing: phpMyAdmin is
  // reached through its locations, the hand-off script and the token directory that Install
  // makes, and a sign-on fails without any of them.
  std::error_code ec;
  if (!fs::is_regular_file(paths_.NginxSnippet, ec) || !fs::is_regular_file(paths_.SignonScript, ec) ||
      !fs::is_directory(paths_.TokenDir, ec)) {
    return {};
  }
  return {.Present = true, .URLPath = "/phpmyadmin"};
}

base::Result<int> Manager::RemoveTokensOf(const std::function<bool(std::string_view user)>& match) {
  auto removed = pmatoken::Sweep(paths_.TokenDir, pmatoken::Clock::now(), match);
  if (!removed) return base::Errorf("phpmyadmin: %w", removed.error());
  return removed;
}

}  // namespace vestrion::agent::phpmyadmin
