#include "agent/nginx/nginx.h"

#include <openssl/evp.h>

#include <array>

#include "agent/webutil/webutil.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::nginx {
namespace {

using webutil::Lines;

void WriteWAF(Lines& out, const VhostSpec& spec) {
  if (spec.WAFDisabled) return;
  out.Add("    modsecurity on;");
  out.Addf("    modsecurity_rules_file %s;", kModSecurityRules);
  out.Add("");
}

void WriteACMELocation(Lines& out, std::string_view acme_root) {
  out.Add("    location /.well-known/acme-challenge/ {");
  out.Addf("        root %s;", acme_root);
  out.Add("        try_files $uri =404;");
  out.Add("    }");
}

void WriteCacheDirectives(Lines& out, const VhostSpec& spec) {
  if (!spec.CacheEnabled) return;
  out.Addf("        proxy_cache %s;", kCacheZone);
  out.Addf("        proxy_cache_key \"%s\";", kCacheKey);
  out.Add("        proxy_cache_bypass $vestrion_skip_cache;");
  out.Add("        proxy_no_cache $vestrion_skip_cache;");
  if (spec.CacheTTL > 0) out.Addf("        proxy_cache_valid 200 301 302 %ds;", spec.CacheTTL);
  out.Add("        add_header X-Cache-Status $upstream_cache_status always;");
}

void WriteProxyLocation(Lines& out, const VhostSpec& spec) {
  const std::string_view backend = spec.Backend.empty() ? kDefaultBackend : std::string_view(spec.Backend);
  out.Add("    client_max_body_size 50G;");
  out.Add("    location / {");
  WriteCacheDirectives(out, spec);
  out.Addf("        proxy_pass http://%s;", backend);
  out.Add("        proxy_http_version 1.1;");
  out.Add("        proxy_set_header Host $host;");
  out.Add("        proxy_set_header X-Real-IP $remote_addr;");
  out.Add("        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  out.Add("        proxy_set_header X-Forwarded-Proto $scheme;");
  out.Add("        proxy_set_header Upgrade $http_upgrade;");
  out.Add("        proxy_set_header Connection $connection_upgrade;");
  out.Add("        proxy_request_buffering off;");
  out.Add("        proxy_read_timeout 3600s;");
  out.Add("        proxy_send_timeout 3600s;");
  out.Add("    }");
}

void WriteListen80(Lines& out, std::string_view names) {
  out.Add("server {");
  out.Add("    listen 80;");
  out.Add("    listen [::]:80;");
  out.Addf("    server_name %s;", names);
  out.Add("");
}

// CheckFileName keeps a vhost inside the sites directory: the domain names one file there.
base::Error CheckFileName(std::string_view domain) {
  if (!webutil::IsFileName(domain)) {
    return base::Errorf("nginx: invalid domain %q: not a file name", domain);
  }
  return {};
}

std::string_view StderrOf(const base::Result<base::CommandResult>& run) {
  return run ? base::Trim(run->StderrData) : std::string_view();
}

}  // namespace

std::string Render(const VhostSpec& spec, std::string_view acme_root) {
  std::string names = spec.Domain;
  for (const std::string& alias : spec.Aliases) names += " " + alias;

  Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# domain: %s  owner: u%d", spec.Domain, spec.UID);
  out.Add("");
  if (spec.TLS) {
    WriteListen80(out, names);
    WriteACMELocation(out, acme_root);
    out.Add("");
    out.Add("    location / {");
    out.Add("        return 301 https://$host$request_uri;");
    out.Add("    }");
    out.Add("}");
    out.Add("");
    out.Add("server {");
    out.Add("    listen 443 ssl http2;");
    out.Add("    listen [::]:443 ssl http2;");
    out.Addf("    server_name %s;", names);
    out.Add("");
    WriteWAF(out, spec);
    out.Addf("    ssl_certificate     %s;", spec.CertPath);
    out.Addf("    ssl_certificate_key %s;", spec.KeyPath);
    out.Add("");
  } else {
    WriteListen80(out, names);
    WriteWAF(out, spec);
    WriteACMELocation(out, acme_root);
    out.Add("");
  }
  WriteProxyLocation(out, spec);
  out.Add("}");
  return out.Take();
}

std::string CachePath(std::string_view cache_dir, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_md5(), nullptr);
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
  return base::Format("%s/%s/%s/%s", cache_dir, hex.substr(31, 1), hex.substr(29, 2), hex);
}

std::string Manager::VhostPath(std::string_view domain) const {
  return base::Format("%s/%s.conf", config_.SitesDir, domain);
}

base::Result<void> Manager::Apply(const base::Context& ctx, const VhostSpec& spec) {
  std::lock_guard lock(mu_);
  for (const std::string& alias : spec.Aliases) {
    if (base::Error err = types::ValidateServerAlias(alias)) {
      return base::Errorf("nginx: invalid alias %q: %w", alias, err);
    }
  }
  if (base::Error err = CheckFileName(spec.Domain)) return err;
  const std::string path = VhostPath(spec.Domain);
  const base::Result<std::string> previous = base::ReadFile(path);
  auto changed = webutil::WriteIfChanged(path, Render(spec, config_.AcmeRoot), 0644);
  if (!changed) return base::Errorf("nginx: write %s: %w", path, changed.error());
  if (!*changed) return {};
  if (auto tested = TestConfig(ctx); !tested) {
    // Best effort: the test's failure is what the caller must see.
    if (previous) {
      (void)webutil::WriteIfChanged(path, *previous, 0644);
    } else {
      (void)webutil::RemoveIfExists(path);
    }
    return base::Errorf("nginx: test failed after writing %s, rolled back: %w", spec.Domain, tested.error());
  }
  return Reload(ctx);
}

base::Result<void> Manager::Remove(const base::Context& ctx, std::string_view domain) {
  std::lock_guard lock(mu_);
  if (base::Error err = CheckFileName(domain)) return err;
  const std::string path = VhostPath(domain);
  if (auto removed = webutil::RemoveIfExists(path); !removed) {
    return base::Errorf("nginx: remove %s: %w", path, removed.error());
  }
  if (auto tested = TestConfig(ctx); !tested) {
    return base::Errorf("nginx: test failed after removing %s: %w", domain, tested.error());
  }
  return Reload(ctx);
}

base::Result<void> Manager::TestConfig(const base::Context& ctx) {
  auto run = runner_.Run(ctx, {.Argv = {"nginx", "-t"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("nginx -t: %w (%s)", err, StderrOf(run));
  }
  return {};
}

base::Result<void> Manager::Reload(const base::Context& ctx) {
  auto run = runner_.Run(ctx, {.Argv = {"nginx", "-s", "reload"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("nginx reload: %w (%s)", err, StderrOf(run));
  }
  return {};
}

}  // namespace vestrion::agent::nginx
