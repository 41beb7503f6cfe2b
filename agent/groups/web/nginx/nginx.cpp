#include "agent/groups/web/nginx/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/host/conffile/batch.h"
#include "agent/host/conffile/conffile.h"
#include "agent/host/conffile/signal.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::nginx {
namespace {

using conffile::Lines;

// What each worker keeps idle of a vhost's connections to Apache. A connection above it is
// closed after its request and opened again for the next one, and every new connection costs
// Apache a process that becomes the account: with 8, a site with a few dozen visitors at once
// spent most of its time on those. An idle one lasts only the pool's keep-alive time.
constexpr int kBackendIdleConnections = 64;
// How many requests a connection to Apache serves before nginx closes it.
constexpr int kBackendRequestsPerConnection = 100000;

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
// The pool lets a connection go before Apache's keep-alive time (5 s) ends it. Apache sets no
// limit of requests on a connection; nginx's own (1000) would end a busy site's connections, and
// their processes, many times a second, each time making Apache fork and switch to the account.
void WriteUpstream(Lines& out, const VhostSpec& spec) {
  if (!spec.Backend.empty()) return;
  out.Addf("upstream %s {", UpstreamName(spec));
  out.Addf("    server %s;", kDefaultBackend);
  out.Addf("    keepalive %d;", kBackendIdleConnections);
  out.Add("    keepalive_timeout 4s;");
  out.Addf("    keepalive_requests %d;", kBackendRequestsPerConnection);
  out.Add("}");
  out.Add("");
}

// WriteProxyKey hands Apache, the backend of an empty VhostSpec::Backend, the proxy key.
void WriteProxyKey(Lines& out, const VhostSpec& spec) {
  if (spec.Backend.empty()) out.Addf("        include %s;", kProxyKeyInclude);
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
  WriteProxyKey(out, spec);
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

// IncludeTarget gives the file pattern of an "include <pattern>;" line, or empty.
std::string_view IncludeTarget(std::string_view line) {
  line = base::Trim(line);
  if (!line.starts_with("include") || !line.ends_with(';')) return {};
  line.remove_prefix(std::string_view("include").size());
  if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return {};
  return base::Trim(line.substr(0, line.size() - 1));
}

// TempDir is a directory only root reads, removed with what it holds.
class TempDir {
 public:
  static base::Result<TempDir> Make() {
    std::string path = (std::filesystem::temp_directory_path() / "vestrion-nginx-check.XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) return base::PathError("mkdtemp", path, errno);
    return TempDir(std::move(path));
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// OpenDirNoFollow opens dir below parent (made with 0755 and owner's ids when missing) without
// following a link: the challenge directory is another user's.
base::Result<base::UniqueFd> OpenDirNoFollow(int parent, const char* name, uid_t uid, gid_t gid) {
  if (::mkdirat(parent, name, 0755) == 0) {
    (void)::fchownat(parent, name, uid, gid, AT_SYMLINK_NOFOLLOW);
  } else if (errno != EEXIST) {
    return base::PathError("mkdir", name, errno);
  }
  base::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", name, errno);
  return fd;
}

// Probe is a file in the challenge directory that exists while a site is awaited.
class Probe {
 public:
  static base::Result<Probe> Plant(const std::string& acme_root) {
    base::UniqueFd root(::open(acme_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return base::PathError("open", acme_root, errno);
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return base::PathError("stat", acme_root, errno);
    auto well_known = OpenDirNoFollow(root.get(), ".well-known", st.st_uid, st.st_gid);
    if (!well_known) return well_known.error();
    auto dir = OpenDirNoFollow(well_known->get(), "acme-challenge", st.st_uid, st.st_gid);
    if (!dir) return dir.error();
    auto random = base::RandomBytes(16);
    if (!random) return random.error();
    const std::string token = base::HexEncode(*random);
    Probe probe(std::move(*dir), "vestrion-probe-" + token, token);
    base::UniqueFd file(::openat(probe.dir_.get(), probe.name_.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return base::PathError("create", probe.name_, errno);
    probe.planted_ = true;
    if (auto written = base::WriteAll(file.get(), probe.body_); !written) return written.error();
    return probe;
  }
  Probe(Probe&& other) noexcept
      : dir_(std::move(other.dir_)),
        name_(std::move(other.name_)),
        body_(std::move(other.body_)),
        planted_(std::exchange(other.planted_, false)) {}
  Probe& operator=(Probe&&) = delete;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (planted_) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  std::string Path() const { return "/.well-known/acme-challenge/" + name_; }
  const std::string& Name() const { return name_; }
  const std::string& Body() const { return body_; }

 private:
  Probe(base::UniqueFd dir, std::string name, std::string body)
      : dir_(std::move(dir)), name_(std::move(name)), body_(std::move(body)) {}
  base::UniqueFd dir_;
  std::string name_;
  std::string body_;
  bool planted_ = false;
};

// Ask sends one HTTP/1.0 request to 127.0.0.1:port and gives the whole response; it carries
// the headers a browser would, so that a vhost's firewall rules let it through.
std::string Ask(int port, std::string_view host, std::string_view path) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return {};
  const timeval timeout{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string request = base::Format(
      "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: vestrion-agent\r\nAccept: */*\r\n\r\n", path, host);
  if (!base::WriteAll(sock.get(), request)) return {};
  std::string response;
  std::array<char, 4096> buf{};
  while (response.size() < 65536) {
    const ssize_t n = ::read(sock.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(buf.data(), static_cast<size_t>(n));
  }
  return response;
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
    if (!spec.ProbePath.empty()) {
      out.Addf("    location %s {", spec.ProbePath);
      out.Addf("        proxy_pass http://%s;", spec.Backend.empty() ? UpstreamName(spec) : spec.Backend);
      out.Add("        proxy_set_header Host $host;");
      out.Add("        proxy_set_header X-Real-IP $remote_addr;");
      WriteProxyKey(out, spec);
      out.Add("    }");
      out.Add("");
    }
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
      batch_(std::make_unique<conffile::Batch>(conffile::BatchOptions{
          .Service = "nginx",
          .Test = [this] { return TestConfig(base::Context()); },
          .Check = config_.MainConfig.empty()
                       ? std::function<base::Result<void>(const std::vector<std::string>&)>()
                       : [this](const std::vector<std::string>&
                                    paths) { return CheckVhosts(base::Context(), paths); },
          .Reload = [this] { return Reload(base::Context()); },
          .Window = config_.BatchWindow})) {}

Config HostServer(Config config) {
  config.MainConfig = std::string(kMainConfig);
  config.PidFile = std::string(kPidFile);
  config.ErrorLog = std::string(kErrorLog);
  config.ProbePort = 80;
  return config;
}

std::optional<std::string> CheckWrapper(std::string_view main, std::string_view main_path,
                                        std::string_view sites_dir, const std::vector<std::string>& vhosts) {
  const std::string main_dir = std::filesystem::path(main_path).parent_path().string();
  const std::string sites_prefix = std::string(sites_dir) + "/";
  std::string out;
  bool replaced = false;
  std::string_view rest = main;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view target = IncludeTarget(line);
    std::string absolute;
    if (!target.empty() && !target.starts_with('/')) {
      absolute = main_dir + "/" + std::string(target);
      target = absolute;
    }
    if (target.starts_with(sites_prefix) || target == sites_dir) {
      // One include line per vhost, where the sites were included.
      for (const std::string& vhost : vhosts) out += base::Format("include %s;\n", vhost);
      replaced = true;
    } else if (!absolute.empty()) {
      out += base::Format("include %s;\n", absolute);
    } else {
      out += line;
      out += '\n';
    }
  }
  if (!replaced) return std::nullopt;
  return out;
}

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

base::Result<void> Manager::CheckVhosts(const base::Context& ctx, const std::vector<std::string>& paths) {
  // Without the main configuration, or one that includes the sites another way, nothing tells
  // which http-level settings the vhosts rely on: the whole configuration is tested instead.
  auto main = base::ReadFile(config_.MainConfig);
  if (!main) return base::Errorf("nginx: %w: %w", conffile::ErrNoCheck, main.error());
  std::optional<std::string> wrapper = CheckWrapper(*main, config_.MainConfig, config_.SitesDir, paths);
  if (!wrapper) {
    return base::Errorf("nginx: %w: %s includes nothing of %s", conffile::ErrNoCheck, config_.MainConfig,
                        config_.SitesDir);
  }
  auto dir = TempDir::Make();
  if (!dir) return base::Errorf("nginx: %w: %w", conffile::ErrNoCheck, dir.error());
  // A file of the check alone: nothing to sync or rename.
  const std::string path = dir->path() + "/nginx.conf";
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return base::Errorf("nginx: %w: %w", conffile::ErrNoCheck, base::PathError("create", path, errno));
  if (auto written = base::WriteAll(file.get(), *wrapper); !written)
    return base::Errorf("nginx: %w: %w", conffile::ErrNoCheck, written.error());
  file.reset();
  auto run = runner_.Run(ctx, {.Argv = {"nginx", "-t", "-q", "-c", path}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("nginx -t: %w (%s)", err, StderrOf(run));
  }
  return {};
}

bool Manager::Running(const base::Context& ctx) {
  if (config_.PidFile.empty()) return static_cast<bool>(TestConfig(ctx));
  return static_cast<bool>(conffile::ReadPid(config_.PidFile));
}

base::Result<void> Manager::AwaitServing(std::string_view domain, std::string_view backend_path) {
  if (config_.ProbePort == 0) return {};
  auto probe = Probe::Plant(config_.AcmeRoot);
  if (!probe) return base::Errorf("nginx: plant a probe: %w", probe.error());
  const auto until = std::chrono::steady_clock::now() + config_.ServeWait;
  const auto answered = [&](const std::string& path) {
    const std::string response = Ask(config_.ProbePort, domain, path);
    return response.starts_with("HTTP/1.1 200") && response.ends_with("\r\n\r\n" + probe->Body());
  };
  const auto await = [&](const std::string& path, std::string_view from) -> base::Result<void> {
    while (!answered(path)) {
      if (std::chrono::steady_clock::now() >= until) {
        return base::Errorf("nginx: %s did not answer from its %svhost within %d ms", domain, from,
                            config_.ServeWait.count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };
  if (auto front = await(probe->Path(), ""); !front) return front;
  if (backend_path.empty()) return {};
  return await(std::string(backend_path) + probe->Name(), "backend ");
}

base::Result<void> Manager::Reload(const base::Context& ctx) {
  if (!config_.PidFile.empty()) {
    return conffile::SignalReload({.Service = "nginx",
                                   .PidFile = config_.PidFile,
                                   .Signal = SIGHUP,
                                   .Wait = config_.ReloadWait,
                                   .ErrorLog = config_.ErrorLog,
                                   // An old worker takes new connections until told to stop:
                                   // a site just added would get the default server's 404.
                                   .OldChildLetGo = "is shutting down"});
  }
  auto run = runner_.Run(ctx, {.Argv = {"nginx", "-s", "reload"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("nginx reload: %w (%s)", err, StderrOf(run));
  }
  return {};
}

}  // namespace vestrion::agent::nginx
