#include "agent/groups/web/apache/apache.h"

#include <algorithm>

#include "agent/host/conffile/conffile.h"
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

base::Result<std::string> Render(const Vhost& vhost, std::string_view log_dir) {
  // A line break would end the directive and let the rest of the path become directives of
  // its own; no quoting can carry one.
  const bool has_control = std::any_of(vhost.DocumentRoot.begin(), vhost.DocumentRoot.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (has_control) {
    return base::Errorf("apache: invalid document root %q: control characters are not allowed",
                        vhost.DocumentRoot);
  }
  const std::string root = QuotePath(vhost.DocumentRoot);
  Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# domain: %s  owner: %s", vhost.Domain, vhost.Username);
  WriteHead(out, vhost.Domain, vhost.Aliases);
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

base::Result<void> Manager::Apply(const base::Context& ctx, const Vhost& vhost) {
  std::lock_guard lock(mu_);
  if (base::Error err = CheckAliases(vhost.Aliases)) return err;
  if (base::Error err = CheckFileName("domain", vhost.Domain)) return err;
  if (base::Error err = CheckFileName("username", vhost.Username)) return err;
  const std::string log_dir = UserLogDir(vhost.Username);
  if (auto made = base::MkdirAll(log_dir, 0755); !made) {
    return base::Errorf("apache: mkdir log dir %s: %w", log_dir, made.error());
  }
  auto text = Render(vhost, log_dir);
  if (!text) return text.error();
  return Install(ctx, vhost.Domain, *text, "");
}

base::Result<void> Manager::ApplySuspended(const base::Context& ctx, const Suspended& vhost) {
  std::lock_guard lock(mu_);
  if (base::Error err = CheckAliases(vhost.Aliases)) return err;
  if (base::Error err = CheckFileName("domain", vhost.Domain)) return err;
  if (base::Error err = CheckFileName("username", vhost.Username)) return err;
  const std::string log_dir = UserLogDir(vhost.Username);
  if (auto made = base::MkdirAll(log_dir, 0755); !made) {
    return base::Errorf("apache: mkdir log dir %s: %w", log_dir, made.error());
  }
  return Install(ctx, vhost.Domain, RenderSuspended(vhost, log_dir), "suspended ");
}

base::Result<void> Manager::Install(const base::Context& ctx, std::string_view domain,
                                    const std::string& text, std::string_view what) {
  const std::string path = VhostPath(domain);
  const auto test = [&]() -> base::Result<void> {
    if (auto tested = TestConfig(ctx); !tested)
      return base::Errorf("apache: configtest failed after writing %s%s: %w", what, path, tested.error());
    return {};
  };
  const auto reload = [&]() -> base::Result<void> {
    if (auto reloaded = Reload(ctx); !reloaded)
      return base::Errorf("apache: reload after writing %s%s: %w", what, path, reloaded.error());
    return {};
  };
  return conffile::Apply(path, text, {.Service = "apache", .Test = test, .Reload = reload});
}

base::Result<void> Manager::Remove(const base::Context& ctx, std::string_view domain) {
  std::lock_guard lock(mu_);
  if (base::Error err = CheckFileName("domain", domain)) return err;
  const std::string path = VhostPath(domain);
  const auto reload = [&]() -> base::Result<void> {
    if (auto reloaded = Reload(ctx); !reloaded)
      return base::Errorf("apache: reload after removing %s: %w", path, reloaded.error());
    return {};
  };
  return conffile::Remove(path, {.Service = "apache", .Test = {}, .Reload = reload});
}

base::Result<void> Manager::TestConfig(const base::Context& ctx) {
  auto run = runner_.Run(ctx, {.Argv = {"apachectl", "configtest"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("apache: apachectl configtest: %w (%s)", err, StderrOf(run));
  }
  return {};
}

base::Result<void> Manager::Reload(const base::Context& ctx) {
  auto run = runner_.Run(ctx, {.Argv = {"apachectl", "graceful"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("apache: apachectl graceful: %w (%s)", err, StderrOf(run));
  }
  return {};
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
