#include "agent/groups/web/apache/apache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "agent/host/conffile/batch.h"
#include "agent/host/conffile/conffile.h"
#include "agent/host/conffile/signal.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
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

}  // namespace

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

base::Result<void> Manager::Apply(const base::Context& /*ctx*/, const Vhost& vhost) {
  if (base::Error err = CheckAliases(vhost.Aliases)) return err;
  if (base::Error err = CheckFileName("domain", vhost.Domain)) return err;
  if (base::Error err = CheckFileName("username", vhost.Username)) return err;
  const std::string log_dir = UserLogDir(vhost.Username);
  if (auto made = MakeLogDir(log_dir, vhost.UID); !made) return made.error();
  auto text = Render(vhost, log_dir, config_.ProbeDir);
  if (!text) return text.error();
  return batch_->Commit(VhostChange(vhost.Domain, std::move(*text), ""));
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
  std::vector<base::Result<void>> out(vhosts.size(), base::Result<void>{});
  std::vector<conffile::Change> changes;
  std::vector<size_t> slots;  // the result slot of each change
  for (size_t i = 0; i < vhosts.size(); ++i) {
    auto change = SuspendedChange(vhosts[i]);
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
