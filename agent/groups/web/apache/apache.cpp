#include "agent/groups/web/apache/apache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include "agent/host/conffile/batch.h"
#include "agent/host/conffile/conffile.h"
#include "agent/host/conffile/signal.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::apache {
namespace {

using conffile::Lines;

std::string JoinAliases(const std::vector<std::string>& aliases) {
  std::string out;
  for (const std::string& alias : aliases) {
    if (!out.empty()) out += ' ';
    out += alias;
  }
  return out;
}

void WriteHead(Lines& out, std::string_view domain, const std::vector<std::string>& aliases) {
  out.Addf("<VirtualHost %s>", kListen);
  out.Addf("    ServerName %s", domain);
  if (!aliases.empty()) out.Addf("    ServerAlias %s", JoinAliases(aliases));
}

void WriteLogs(Lines& out, std::string_view log_dir, std::string_view domain) {
  out.Addf("    ErrorLog %s/%s-error.log", log_dir, domain);
  out.Addf("    CustomLog %s/%s-access.log combined", log_dir, domain);
  out.Add("</VirtualHost>");
}

// CheckFileName keeps a file inside its directory: the name must be one path element.
base::Error CheckFileName(std::string_view what, std::string_view name) {
  if (!conffile::IsFileName(name)) {
    return base::Errorf("apache: invalid %s %q: not a file name", what, name);
  }
  return {};
}

base::Error CheckAliases(const std::vector<std::string>& aliases) {
  for (const std::string& alias : aliases) {
    if (base::Error err = types::ValidateServerAlias(alias)) {
      return base::Errorf("apache: invalid alias %q: %w", alias, err);
    }
  }
  return {};
}

// MakeLogDir makes the account's log directory, root's and open to the account's group (gid is
// the uid) only: Apache opens the logs as root, and no other account may read them.
base::Result<void> MakeLogDir(const std::string& dir, uint32_t gid) {
  if (auto made = base::MkdirAll(dir, kLogDirMode); !made)
    return base::Errorf("apache: mkdir log dir %s: %w", dir, made.error());
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Errorf("apache: open log dir: %w", base::PathError("open", dir, errno));
  if (::fchown(fd.get(), 0, gid) != 0 || ::fchmod(fd.get(), kLogDirMode) != 0)
    return base::Errorf("apache: secure log dir: %w", base::PathError("chown", dir, errno));
  return {};
}

std::string_view StderrOf(const base::Result<base::CommandResult>& run) {
  return run ? base::Trim(run->StderrData) : std::string_view();
}

constexpr std::string_view kManagedHead = "# Managed by vestrion-agent. Do not edit by hand.";

// UnquotePath reads a word QuotePath wrote; nothing for any other text.
std::optional<std::string> UnquotePath(std::string_view word) {
  if (word.size() < 2 || !word.starts_with('"') || !word.ends_with('"')) return std::nullopt;
  word = word.substr(1, word.size() - 2);
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '"') return std::nullopt;
    if (word[i] == '\\') {
      if (++i == word.size()) return std::nullopt;
    }
    out += word[i];
  }
  return out;
}

// After gives what follows prefix in line, or nothing when line does not begin with it.
std::optional<std::string_view> After(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

// SocketOwner reads the uid and PHP version from a pool socket's name
// ("php8.3-fpm-u20001.sock"), as the PHP-FPM manager names them.
bool SocketOwner(std::string_view socket, Vhost& vhost) {
  std::string_view name = socket.substr(socket.rfind('/') + 1);
  if (!name.starts_with("php") || !name.ends_with(".sock")) return false;
  name = name.substr(3, name.size() - 3 - 5);
  const size_t cut = name.find("-fpm-u");
  if (cut == std::string_view::npos) return false;
  const auto uid = base::ParseInt<uint32_t>(name.substr(cut + 6));
  if (!uid) return false;
  if (vhost.UID == 0) vhost.UID = *uid;
  vhost.PHPVersion = std::string(name.substr(0, cut));
  return true;
}

// ReadSiteLine takes what one line of a site vhost says into vhost; false for a line that
// contradicts the rest.
bool ReadSiteLine(std::string_view line, Vhost& vhost) {
  if (auto name = After(line, "ServerName ")) return *name == vhost.Domain;
  if (auto aliases = After(line, "ServerAlias ")) {
    for (std::string_view alias : base::Fields(*aliases)) vhost.Aliases.emplace_back(alias);
    return true;
  }
  if (auto ids = After(line, "AssignUserID #")) {
    const std::vector<std::string_view> both = base::Fields(*ids);
    if (both.empty()) return false;
    const auto uid = base::ParseInt<uint32_t>(both.front());
    if (!uid || *uid == 0) return false;
    vhost.UID = *uid;
    return true;
  }
  if (auto root = After(line, "DocumentRoot ")) {
    auto path = UnquotePath(*root);
    if (!path) return false;
    vhost.DocumentRoot = std::move(*path);
    return true;
  }
  if (auto handler = After(line, "SetHandler \"proxy:unix:")) {
    const size_t bar = handler->find('|');
    if (bar == std::string_view::npos) return false;
    vhost.PoolSocket = std::string(handler->substr(0, bar));
    return true;
  }
  return true;
}

}  // namespace

std::optional<Vhost> ParseVhost(std::string_view text) {
  const size_t head_end = text.find('\n');
  if (head_end == std::string_view::npos || text.substr(0, head_end) != kManagedHead) return std::nullopt;
  text.remove_prefix(head_end + 1);
  const size_t owner_end = text.find('\n');
  const auto owner = After(text.substr(0, owner_end), "# domain: ");
  if (!owner) return std::nullopt;
  const size_t cut = owner->find("  owner: ");
  if (cut == std::string_view::npos) return std::nullopt;  // the suspended vhost names no owner
  Vhost vhost{.Domain = std::string(owner->substr(0, cut)), .Username = std::string(owner->substr(cut + 9))};
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (!ReadSiteLine(base::Trim(text.substr(0, nl)), vhost)) return std::nullopt;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (vhost.Domain.empty() || vhost.Username.empty() || vhost.DocumentRoot.empty() ||
      vhost.PoolSocket.empty() || !SocketOwner(vhost.PoolSocket, vhost) || vhost.UID == 0) {
    return std::nullopt;
  }
  return vhost;
}

std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

base::Result<std::string> Render(const Vhost& vhost, std::string_view log_dir, std::string_view probe_dir) {
  // A line break would end the directive and let the rest of the path become directives of
  // its own; no quoting can carry one.
  const bool has_control = std::any_of(vhost.DocumentRoot.begin(), vhost.DocumentRoot.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (has_control) {
    return base::Errorf("apache: invalid document root %q: control characters are not allowed",
                        vhost.DocumentRoot);
  }
  // The account's own vhost must never run as root, which mpm-itk would take for it.
  if (vhost.UID == 0) return base::Errorf("apache: vhost %s: uid 0 cannot serve a site", vhost.Domain);
  const std::string root = QuotePath(vhost.DocumentRoot);
  Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# domain: %s  owner: %s", vhost.Domain, vhost.Username);
  WriteHead(out, vhost.Domain, vhost.Aliases);
  // The child serving the site is the account (uid and gid, no other group): a handler or proxy
  // target in its .htaccess opens only what the account may open, its own pool's socket among
  // them. Numeric, so that a vhost whose user is gone never fails the whole configuration.
  out.Addf("    AssignUserID #%d #%d", vhost.UID, vhost.UID);
  // The module of the host's web set-up (deploy/apache2): only the account's own .htaccess
  // files are read, and no request hands PHP settings to the pool.
  out.Addf("    VestrionTenant %d", vhost.UID);
  out.Addf("    DocumentRoot %s", root);
  out.Add("");
  out.Addf("    <Directory %s>", root);
  out.Add("        Options -FollowSymLinks +SymLinksIfOwnerMatch -Indexes");
  out.Add("        AllowOverride All");
  out.Add("        Require all granted");
  out.Add("    </Directory>");
  out.Add("");
  out.Add("    <FilesMatch \"\\.php$\">");
  out.Addf("        SetHandler \"proxy:unix:%s|fcgi://localhost\"", vhost.PoolSocket);
  out.Add("    </FilesMatch>");
  out.Add("");
  if (!probe_dir.empty()) {
    // The agent's probe files, outside the document root: no .htaccess of the account and no
    // PHP take part in answering them.
    const std::string dir = QuotePath(probe_dir);
    out.Addf("    Alias %s %s", QuotePath(kProbePath), QuotePath(std::string(probe_dir) + "/"));
    out.Addf("    <Directory %s>", dir);
    out.Add("        Options None");
    out.Add("        AllowOverride None");
    out.Add("        Require all granted");
    // Never kept in nginx's page cache, where a purge would count it as the site's.
    out.Add("        Header always set Cache-Control \"no-store\"");
    out.Add("    </Directory>");
    out.Add("");
  }
  WriteLogs(out, log_dir, vhost.Domain);
  return out.Take();
}

std::string RenderSuspended(const Suspended& vhost, std::string_view log_dir) {
  Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# domain: %s (SUSPENDED)", vhost.Domain);
  WriteHead(out, vhost.Domain, vhost.Aliases);
  out.Addf("    DocumentRoot %s", kSitePagesDir);
  out.Add("");
  out.Addf("    <Directory %s>", QuotePath(kSitePagesDir));
  out.Add("        Options -Indexes -FollowSymLinks");
  out.Add("        AllowOverride None");
  out.Add("        Require all granted");
  out.Add("    </Directory>");
  out.Add("");
  out.Add("    ErrorDocument 503 /suspended.html");
  out.Add("    RewriteEngine On");
  out.Add("    RewriteRule ^/suspended\\.html$ - [L]");
  out.Add("    RewriteRule ^ - [R=503,L]");
  out.Add("");
  WriteLogs(out, log_dir, vhost.Domain);
  return out.Take();
}

std::string Manager::VhostPath(std::string_view domain) const {
  return base::Format("%s/%s.conf", config_.SitesDir, domain);
}

std::string Manager::UserLogDir(std::string_view username) const {
  return base::Format("%s/%s", config_.LogDir, username);
}

// The batch's test and reload serve the changes of many callers, so they run on no caller's
// context: one caller giving up must not fail the others' reload.
Manager::Manager(base::Runner& runner, Config config)
    : runner_(runner),
      config_(std::move(config)),
      batch_(std::make_unique<conffile::Batch>(
          conffile::BatchOptions{.Service = "apache",
                                 .Test = [this] { return TestConfig(base::Context()); },
                                 .Reload = [this] { return Reload(base::Context()); },
                                 .Window = config_.BatchWindow})) {}

Manager::~Manager() = default;

template <typename Item, typename ChangeOf>
std::vector<base::Result<void>> Manager::CommitAll(const std::vector<Item>& items, ChangeOf change_of) {
  std::vector<base::Result<void>> out(items.size(), base::Result<void>{});
  std::vector<conffile::Change> changes;
  std::vector<size_t> slots;  // the result slot of each change
  for (size_t i = 0; i < items.size(); ++i) {
    base::Result<conffile::Change> change = change_of(items[i]);
    if (!change) {
      out[i] = change.error();
      continue;
    }
    changes.push_back(std::move(*change));
    slots.push_back(i);
  }
  std::vector<base::Result<void>> done = batch_->CommitAll(std::move(changes));
  for (size_t k = 0; k < done.size(); ++k) out[slots[k]] = std::move(done[k]);
  return out;
}

base::Result<conffile::Change> Manager::SiteChange(const Vhost& vhost) const {
  if (base::Error err = CheckAliases(vhost.Aliases)) return err;
  if (base::Error err = CheckFileName("domain", vhost.Domain)) return err;
  if (base::Error err = CheckFileName("username", vhost.Username)) return err;
  const std::string log_dir = UserLogDir(vhost.Username);
  if (auto made = MakeLogDir(log_dir, vhost.UID); !made) return made.error();
  auto text = Render(vhost, log_dir, config_.ProbeDir);
  if (!text) return text.error();
  return VhostChange(vhost.Domain, std::move(*text), "");
}

base::Result<void> Manager::Apply(const base::Context& /*ctx*/, const Vhost& vhost) {
  auto change = SiteChange(vhost);
  if (!change) return change.error();
  return batch_->Commit(std::move(*change));
}

std::vector<base::Result<void>> Manager::ApplyAll(const base::Context& /*ctx*/,
                                                  const std::vector<Vhost>& vhosts) {
  return CommitAll(vhosts, [this](const Vhost& vhost) { return SiteChange(vhost); });
}

std::vector<Vhost> Manager::OutdatedVhosts() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config_.SitesDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".conf") files.push_back(it->path());
  }
  std::ranges::sort(files);
  std::vector<Vhost> out;
  for (const std::filesystem::path& file : files) {
    auto text = base::ReadFile(file.string());
    if (!text) continue;
    auto vhost = ParseVhost(*text);
    if (!vhost || file.filename().string() != vhost->Domain + ".conf") continue;
    auto current = Render(*vhost, UserLogDir(vhost->Username), config_.ProbeDir);
    if (current && *current != *text) out.push_back(std::move(*vhost));
  }
  return out;
}

base::Result<conffile::Change> Manager::SuspendedChange(const Suspended& vhost) const {
  if (base::Error err = CheckAliases(vhost.Aliases)) return err;
  if (base::Error err = CheckFileName("domain", vhost.Domain)) return err;
  if (base::Error err = CheckFileName("username", vhost.Username)) return err;
  const std::string log_dir = UserLogDir(vhost.Username);
  if (auto made = MakeLogDir(log_dir, vhost.UID); !made) return made.error();
  return VhostChange(vhost.Domain, RenderSuspended(vhost, log_dir), "suspended ");
}

base::Result<void> Manager::ApplySuspended(const base::Context& /*ctx*/, const Suspended& vhost) {
  auto change = SuspendedChange(vhost);
  if (!change) return change.error();
  return batch_->Commit(std::move(*change));
}

std::vector<base::Result<void>> Manager::ApplySuspendedAll(const base::Context& /*ctx*/,
                                                           const std::vector<Suspended>& vhosts) {
  return CommitAll(vhosts, [this](const Suspended& vhost) { return SuspendedChange(vhost); });
}

conffile::Change Manager::VhostChange(std::string_view domain, std::string text,
                                      std::string_view what) const {
  std::string path = VhostPath(domain);
  return {.Path = path,
          .Text = std::move(text),
          .TestFailed =
              [path, what = std::string(what)](const base::Error& err) {
                return base::Errorf("apache: configtest failed after writing %s%s: %w", what, path, err);
              },
          .ReloadFailed =
              [path, what = std::string(what)](const base::Error& err) {
                return base::Errorf("apache: reload after writing %s%s: %w", what, path, err);
              }};
}

base::Result<void> Manager::Remove(const base::Context& /*ctx*/, std::string_view domain) {
  if (base::Error err = CheckFileName("domain", domain)) return err;
  std::string path = VhostPath(domain);
  return batch_->Commit({.Path = path,
                         .Text = std::nullopt,
                         .TestRemoval = false,
                         .ReloadFailed = [path](const base::Error& err) {
                           return base::Errorf("apache: reload after removing %s: %w", path, err);
                         }});
}

base::Result<void> Manager::TestConfig(const base::Context& ctx) {
  auto run = runner_.Run(ctx, {.Argv = {"apachectl", "configtest"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("apache: apachectl configtest: %w (%s)", err, StderrOf(run));
  }
  return {};
}

Config HostServer(Config config) {
  config.PidFile = std::string(kPidFile);
  config.PortsFile = std::string(kPortsFile);
  config.HostConfFile = std::string(kHostConfFile);
  return config;
}

bool Manager::Running(const base::Context& ctx) {
  if (config_.PidFile.empty()) return static_cast<bool>(TestConfig(ctx));
  return static_cast<bool>(conffile::ReadPid(config_.PidFile));
}

base::Result<void> Manager::Reload(const base::Context& ctx) {
  if (!config_.PidFile.empty()) {
    return conffile::SignalReload(
        {.Service = "apache", .PidFile = config_.PidFile, .Signal = SIGUSR1, .Wait = config_.ReloadWait});
  }
  auto run = runner_.Run(ctx, {.Argv = {"apachectl", "graceful"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("apache: apachectl graceful: %w (%s)", err, StderrOf(run));
  }
  return {};
}

base::Result<bool> Manager::TurnOffServerPages(const base::Context& ctx) {
  bool disabled = false;
  for (const std::string_view module : kServerPageModules) {
    const std::string load = base::Format("%s/%s.load", config_.ModsDir, module);
    struct stat st {};
    if (::lstat(load.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Errorf("apache: turn off %s: %w", module, base::PathError("stat", load, errno));
    }
    auto run = runner_.Run(ctx, {.Argv = {"a2dismod", "-q", "-f", std::string(module)}});
    if (const base::Error err = run ? run->ExitErr() : run.error()) {
      return base::Errorf("apache: a2dismod %s: %w (%s)", module, err, StderrOf(run));
    }
    disabled = true;
  }
  if (!disabled) return false;
  // Off in the files, the pages answer until the parent reads them again.
  if (auto tested = TestConfig(ctx); !tested) return tested.error();
  if (Running(ctx)) {
    if (auto reloaded = Reload(ctx); !reloaded) return reloaded.error();
  }
  return true;
}

base::Result<void> Manager::EnsureSitePagesDir() {
  return base::MkdirAll(std::string(kSitePagesDir), 0755);
}

base::Result<bool> Manager::WriteSitePagesFile(const std::string& path, std::string_view content) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = base::MkdirAll(path.substr(0, slash), 0755); !made) return made.error();
  }
  return base::WriteFileIfChanged(path, content, {.Mode = 0644});
}

}  // namespace vestrion::agent::apache
