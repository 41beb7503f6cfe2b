#include "agent/groups/web/nginx/nginx.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "agent/host/conffile/batch.h"
#include "agent/host/conffile/conffile.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::nginx {
namespace {

using conffile::Lines;

// The rules are loaded once at http level (kModSecurityRules); a rules file named here would be
// parsed again for every vhost. A vhost without the line keeps the engine off.
void WriteWAF(Lines& out, const VhostSpec& spec) {
  if (spec.WAFDisabled) return;
  out.Add("    modsecurity on;");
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

// UpstreamName names the domain's own pool of connections to Apache.
std::string UpstreamName(const VhostSpec& spec) {
  return base::Format("vestrion-%s", spec.Domain);
}

// Apache serves each connection in a process that has become the site's account and cannot
// serve another account's request: a pool of the vhost's own keeps connections, and that
// process, for the one account, instead of a new connection and process for every request.
// The pool lets a connection go before Apache's keep-alive time (5 s) ends it.
void WriteUpstream(Lines& out, const VhostSpec& spec) {
  if (!spec.Backend.empty()) return;
  out.Addf("upstream %s {", UpstreamName(spec));
  out.Addf("    server %s;", kDefaultBackend);
  out.Add("    keepalive 8;");
  out.Add("    keepalive_timeout 4s;");
  out.Add("}");
  out.Add("");
}

void WriteProxyLocation(Lines& out, const VhostSpec& spec) {
  const std::string backend = spec.Backend.empty() ? UpstreamName(spec) : spec.Backend;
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
  for (const std::string& include : spec.ProxyIncludes) out.Addf("        include %s;", include);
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
  if (!conffile::IsFileName(domain)) {
    return base::Errorf("nginx: invalid domain %q: not a file name", domain);
  }
  return {};
}

std::string_view StderrOf(const base::Result<base::CommandResult>& run) {
  return run ? base::Trim(run->StderrData) : std::string_view();
}

// A certificate chain or key is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxTLSFileBytes = off_t{1} << 20;

// ReadTLSFile reads a regular file of at most kMaxTLSFileBytes; anything else (missing, a
// fifo that would block, too large) gives nothing, and nginx's own test then says why.
std::optional<std::string> ReadTLSFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxTLSFileBytes)
    return std::nullopt;
  std::string data;
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    if (static_cast<off_t>(data.size()) > kMaxTLSFileBytes) return std::nullopt;
  }
  return data;
}

}  // namespace

std::string Render(const VhostSpec& spec, std::string_view acme_root, std::string_view tls_stamp) {
  std::string names = spec.Domain;
  for (const std::string& alias : spec.Aliases) names += " " + alias;

  Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# domain: %s  owner: u%d", spec.Domain, spec.UID);
  if (!tls_stamp.empty()) out.Addf("# tls files: sha256 %s", tls_stamp);
  out.Add("");
  WriteUpstream(out, spec);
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
  for (const std::string& include : spec.Includes) out.Addf("    include %s;", include);
  if (!spec.Includes.empty()) out.Add("");
  WriteProxyLocation(out, spec);
  out.Add("}");
  return out.Take();
}

std::string TLSStamp(const VhostSpec& spec) {
  if (!spec.TLS) return {};
  const std::optional<std::string> cert = ReadTLSFile(spec.CertPath);
  const std::optional<std::string> key = ReadTLSFile(spec.KeyPath);
  if (!cert || !key) return {};
  // One digest of both, each with its length, so that no split of the bytes gives another
  // pair; the key's digest reveals nothing of the key.
  return base::Sha256Hex(base::Format("%d:%s%d:%s", cert->size(), *cert, key->size(), *key));
}

std::string CacheKey(std::string_view scheme, std::string_view host, std::string_view request_uri) {
  return base::Format("%s://%s%s", scheme, host, request_uri);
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

std::vector<std::string> Manager::ServerNames(std::string_view domain) const {
  if (CheckFileName(domain)) return {};
  auto text = base::ReadFile(VhostPath(domain));
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("server_name ") || !line.ends_with(';')) continue;
    std::vector<std::string> names;
    for (std::string_view name : base::Fields(line.substr(0, line.size() - 1))) names.emplace_back(name);
    names.erase(names.begin());  // the directive itself
    return names;
  }
  return {};
}

// The batch's test and reload serve the changes of many callers, so they run on no caller's
// context: one caller giving up must not fail the others' reload.
Manager::Manager(base::Runner& runner, Config config)
    : runner_(runner),
      config_(std::move(config)),
      batch_(std::make_unique<conffile::Batch>(
          conffile::BatchOptions{.Service = "nginx",
                                 .Test = [this] { return TestConfig(base::Context()); },
                                 .Reload = [this] { return Reload(base::Context()); },
                                 .Window = config_.BatchWindow})) {}

Manager::~Manager() = default;

base::Result<void> Manager::Apply(const base::Context& /*ctx*/, const VhostSpec& spec) {
  for (const std::string& alias : spec.Aliases) {
    if (base::Error err = types::ValidateServerAlias(alias)) {
      return base::Errorf("nginx: invalid alias %q: %w", alias, err);
    }
  }
  if (base::Error err = CheckFileName(spec.Domain)) return err;
  const std::string domain = spec.Domain;
  return batch_->Commit({.Path = VhostPath(spec.Domain),
                         .Text = Render(spec, config_.AcmeRoot, TLSStamp(spec)),
                         .TestFailed = [domain](const base::Error& err) {
                           return base::Errorf("nginx: test failed after writing %s, rolled back: %w", domain,
                                               err);
                         }});
}

base::Result<void> Manager::Remove(const base::Context& /*ctx*/, std::string_view domain) {
  if (base::Error err = CheckFileName(domain)) return err;
  return batch_->Commit({.Path = VhostPath(domain),
                         .Text = std::nullopt,
                         .TestFailed = [name = std::string(domain)](const base::Error& err) {
                           return base::Errorf("nginx: test failed after removing %s: %w", name, err);
                         }});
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
