#include "agent/groups/web/phpfpm/phpfpm.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "agent/host/conffile/conffile.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::phpfpm {
namespace {

constexpr auto kInstallTimeout = std::chrono::seconds(240);
// The PPA that carries current PHP versions for Ubuntu, and its apt source file (one-line or
// deb822 form) as add-apt-repository names it.
constexpr std::string_view kPPA = "ppa:ondrej/php";
constexpr std::string_view kPPAPresent =
    "ls /etc/apt/sources.list.d/ondrej-ubuntu-php-*.list >/dev/null 2>&1 || "
    "ls /etc/apt/sources.list.d/ondrej-ubuntu-php-*.sources >/dev/null 2>&1";
constexpr std::array<std::string_view, 9> kBasePackages = {"fpm", "cli",      "common", "mysql", "curl",
                                                           "gd",  "mbstring", "xml",    "zip"};

// The directory beside pool.d that holds the configurations of the accounts' own masters; the
// shared master reads only pool.d.
constexpr std::string_view kAccountsDir = "accounts";

std::string Unit(std::string_view version) {
  return base::Format("php%s-fpm.service", version);
}

// SocketIn is the socket of an account's pool (its uid, or a unit's "%i") in run_dir.
std::string SocketIn(std::string_view run_dir, std::string_view version, std::string_view uid) {
  return base::Format("%s/php%s-fpm-u%s.sock", run_dir, version, uid);
}

// The earlier form's units of an account's own master and of its socket.
std::string AccountUnitName(uint32_t uid, std::string_view version) {
  return base::Format("vestrion-php%s-fpm@%d.service", version, uid);
}
std::string AccountSocketUnitName(uint32_t uid, std::string_view version) {
  return base::Format("vestrion-php%s-fpm@%d.socket", version, uid);
}

// RunErr is the command's failure: it could not start, or it ended unsuccessfully.
base::Error RunErr(const base::Result<base::CommandResult>& r) {
  return r ? r->ExitErr() : r.error();
}
std::string Stderr(const base::Result<base::CommandResult>& r) {
  return r ? std::string(base::Trim(r->StderrData)) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view kManagedHead = "; Managed by vestrion-agent. Do not edit by hand.";
constexpr std::string_view kExtensionsMarker = "; ---- vestrion-extensions ----";
constexpr std::string_view kExtensionLine = "php_admin_value[extension] = ";

// PoolUID gives the uid of an account pool's file name ("u20001.conf"), or nothing.
std::optional<uint32_t> PoolUID(std::string_view file_name) {
  if (!file_name.starts_with('u') || !file_name.ends_with(".conf")) return std::nullopt;
  const auto uid = base::ParseInt<uint32_t>(file_name.substr(1, file_name.size() - 6));
  if (!uid) return std::nullopt;
  return *uid;
}

// Setting gives the value of the first "name = value" line of a pool text.
std::string_view Setting(std::string_view content, std::string_view name) {
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = base::Trim(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.starts_with(name)) continue;
    line = base::Trim(line.substr(name.size()));
    if (!line.starts_with('=')) continue;
    return base::Trim(line.substr(1));
  }
  return {};
}

// LookUp answers whether the user database holds name: the entry's id, nothing when it
// definitely does not, or an error when it cannot tell (which must never count as gone).
template <typename Entry, typename Fn>
base::Result<std::optional<uint32_t>> LookUp(const std::string& name, Fn lookup, uint32_t Entry::*id) {
  std::vector<char> buf(4096);
  while (true) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing name is 0 and no entry; any error (a directory service that is down says
    // ENOENT too) cannot tell, and a pool must not go for it.
    if (rc != 0) return base::Errorf("look up %q: %w", name, base::SysError(rc));
    if (found == nullptr) return std::optional<uint32_t>();
    return std::optional<uint32_t>(found->*id);
  }
}

// StaleReason says why an account pool that this agent wrote can no longer run: php-fpm
// refuses a pool whose user or group is gone, and with it the whole version's configuration,
// so one deleted account would block every other account's change and kill the master on its
// next reload. A user name that now belongs to another uid is not the account's any more
// either. Empty when the pool may run, when the file is not an account pool of this agent, or
// when the user database cannot tell.
std::string StaleReason(std::string_view file_name, std::string_view content) {
  const std::optional<uint32_t> uid = PoolUID(file_name);
  if (!uid || !content.starts_with(kManagedHead)) return {};
  const std::string user_name(Setting(content, "user"));
  const std::string group_name(Setting(content, "group"));
  if (user_name.empty() || group_name.empty()) return {};
  auto user_id = LookUp<passwd>(user_name, ::getpwnam_r, &passwd::pw_uid);
  if (!user_id) return {};
  if (!*user_id) return base::Format("user %q no longer exists", user_name);
  if (**user_id != *uid) return base::Format("user %q is now uid %d", user_name, **user_id);
  auto group_id = LookUp<group>(group_name, ::getgrnam_r, &group::gr_gid);
  if (!group_id) return {};
  if (!*group_id) return base::Format("group %q no longer exists", group_name);
  return {};
}

}  // namespace

PHPDirs PHPDirsOf(std::string_view home) {
  return {.Temp = base::Format("%s/%s/tmp", home, kPHPDirsName),
          .Uploads = base::Format("%s/%s/uploads", home, kPHPDirsName),
          .Sessions = base::Format("%s/%s/sessions", home, kPHPDirsName)};
}

std::span<const std::string_view> SupportedVersions() {
  return types::SupportedPHPVersions();
}

base::Error ValidateVersion(std::string_view version) {
  const auto versions = SupportedVersions();
  if (std::ranges::find(versions, version) != versions.end()) return {};
  const std::vector<std::string> names(versions.begin(), versions.end());
  return base::Errorf("phpfpm: unsupported PHP version %q (supported: %s)", version, base::Join(names, ", "));
}

std::string RenderPool(const Pool& p, std::string_view socket_path) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("; Managed by vestrion-agent. Do not edit by hand.");
  line(base::Format("; uid: %d  version: %s", p.UID, p.Version));
  line(base::Format("[u%d]", p.UID));
  line(base::Format("user = %s", p.Username));
  line(base::Format("group = %s", p.Username));
  line(base::Format("listen = %s", socket_path));
  // Apache serves the account's sites as the account: nobody else may open its pool.
  line(base::Format("listen.owner = %s", p.Username));
  line(base::Format("listen.group = %s", p.Username));
  line("listen.mode = 0600");
  line("");
  if (p.WarmWorkers <= 0) {
    line("pm = ondemand");
    line(base::Format("pm.max_children = %d", p.MaxChildren));
    line("pm.process_idle_timeout = 30s");
  } else {
    const int64_t spare = std::min(p.MaxChildren, p.WarmWorkers);
    line("pm = dynamic");
    line(base::Format("pm.max_children = %d", p.MaxChildren));
    line(base::Format("pm.start_servers = %d", spare));
    line(base::Format("pm.min_spare_servers = %d", spare));
    line(base::Format("pm.max_spare_servers = %d", p.MaxChildren));
  }
  line("");
  const std::string home = base::Format("/home/u%d", p.UID);
  const PHPDirs dirs = PHPDirsOf(home);
  // Temporary files, uploads and sessions stay in the account's own directories: the shared
  // /tmp would show them to every other pool.
  line(base::Format("php_admin_value[open_basedir] = %s:/usr/share/php", home));
  line(base::Format("php_admin_value[sys_temp_dir] = %s", dirs.Temp));
  line(base::Format("php_admin_value[upload_tmp_dir] = %s", dirs.Uploads));
  line(base::Format("php_value[session.save_path] = %s", dirs.Sessions));
  // The distribution's session cleaner sweeps only its own directory: the pool's sessions expire
  // through PHP's collection.
  line("php_value[session.gc_probability] = 1");
  line("php_admin_flag[log_errors] = on");
  line(base::Format("php_admin_value[error_log] = %s/logs/php-error.log", home));
  line("php_admin_value[opcache.validate_permission] = 1");
  line("php_admin_value[opcache.restrict_api] = /usr/share/php");
  if (!p.Extensions.empty()) {
    line("");
    line(kExtensionsMarker);
    for (const std::string& so : p.Extensions) {
      if (!so.empty()) line(base::Format("%s%s", kExtensionLine, so));
    }
  }
  return out;
}

std::optional<Pool> ParsePool(std::string_view text, uint32_t uid, std::string_view version) {
  if (!text.starts_with(kManagedHead) ||
      text.find(base::Format("\n; uid: %d  version: %s\n", uid, version)) == std::string_view::npos) {
    return std::nullopt;
  }
  Pool pool{.UID = uid, .Username = std::string(Setting(text, "user")), .Version = std::string(version)};
  const auto max_children = base::ParseInt<int64_t>(Setting(text, "pm.max_children"));
  if (pool.Username.empty() || !max_children) return std::nullopt;
  pool.MaxChildren = *max_children;
  // A dynamic pool starts its warm workers; RenderPool wrote no more of them than max_children.
  const std::string_view pm = Setting(text, "pm");
  if (pm == "dynamic") {
    const auto warm = base::ParseInt<int64_t>(Setting(text, "pm.start_servers"));
    if (!warm) return std::nullopt;
    pool.WarmWorkers = *warm;
  } else if (pm != "ondemand") {
    return std::nullopt;
  }
  const std::string marker = base::Format("\n%s\n", kExtensionsMarker);
  if (const size_t at = text.find(marker); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + marker.size());
    while (rest.starts_with(kExtensionLine)) {
      const size_t nl = rest.find('\n');
      pool.Extensions.emplace_back(rest.substr(kExtensionLine.size(), nl - kExtensionLine.size()));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return pool;
}

std::string MasterUnitName(std::string_view version) {
  return base::Format("vestrion-php%s-fpm.service", version);
}

std::string RenderMasterUnit(std::string_view version, std::string_view program_dir,
                             std::string_view master_config, const Placement& placement) {
  conffile::Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# PHP %s of the hosting accounts: one master holds every account's pool. Each worker is",
           version);
  out.Add("# placed in its account's slice before it serves: the placement library asks the agent.");
  out.Add("[Unit]");
  out.Addf("Description=PHP %s FastCGI of the hosting accounts", version);
  out.Add("After=network.target vestrion-agent.service");
  out.Add("");
  out.Add("[Service]");
  out.Add("Type=notify");
  if (!placement.Library.empty()) {
    out.Addf("Environment=LD_PRELOAD=%s", placement.Library);
    out.Addf("Environment=VESTRION_FPM_PLACE=%s", placement.Socket);
  }
  out.Addf("ExecStart=%s/php-fpm%s --nodaemonize --fpm-config %s", program_dir, version, master_config);
  out.Add("ExecReload=/bin/kill -USR2 $MAINPID");
  out.Add("Restart=on-failure");
  out.Add("RestartSec=5");
  out.Add("");
  out.Add("[Install]");
  out.Add("WantedBy=multi-user.target");
  return out.Take();
}

std::string RenderMasterConfig(std::string_view version, std::string_view accounts_dir) {
  conffile::Lines out;
  out.Add(kManagedHead);
  out.Add("[global]");
  // A log file would have to be reopened after every rotation.
  out.Add("error_log = syslog");
  out.Addf("syslog.ident = vestrion-php%s-fpm", version);
  // A reload lets running requests finish, for at most this long.
  out.Add("process_control_timeout = 10s");
  out.Addf("include = %s/*.conf", accounts_dir);
  return out.Take();
}

std::string_view OverrideBlock(std::string_view content) {
  const size_t start = content.find(kOverridesStart);
  if (start == std::string_view::npos) return {};
  const size_t end = content.find(kOverridesEnd, start);
  if (end == std::string_view::npos) return {};
  return content.substr(start, end + kOverridesEnd.size() - start);
}

std::string WithOverrideBlock(std::string_view rendered, std::string_view block) {
  if (block.empty()) return std::string(rendered);
  // The same bytes as splicing the block into the file's one section: the section's
  // trailing blank lines give way to one empty line, then the block, without a final
  // line feed, so that a re-render of an unchanged pool matches the file exactly.
  while (!rendered.empty() && rendered.back() == '\n') rendered.remove_suffix(1);
  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  std::string out(rendered);
  out += "\n\n";
  out += block;
  return out;
}

Manager::Manager(base::Runner& runner, systemd::Manager& systemd, Options opts, Workers workers)
    : runner_(runner), systemd_(systemd), opts_(std::move(opts)), workers_(std::move(workers)) {
  for (std::string_view v : SupportedVersions()) {
    const std::string version(v);
    batches_.emplace(version,
                     std::make_unique<conffile::Batch>(conffile::BatchOptions{
                         .Service = "phpfpm",
                         .Test = [this, version] { return TestMaster(base::Context::Background(), version); },
                         .Reload = [this, version] { return PacedReload(version); },
                         .Window = opts_.BatchWindow}));
  }
}

// The batches go first: their workers may be running a change.
Manager::~Manager() {
  batches_.clear();
}

std::string Manager::PoolPath(uint32_t uid, std::string_view version) const {
  return base::Format("%s/%s/fpm/%s/u%d.conf", opts_.PoolRoot, version, kAccountsDir, uid);
}

std::string Manager::SharedPoolPath(uint32_t uid, std::string_view version) const {
  return base::Format("%s/%s/fpm/pool.d/u%d.conf", opts_.PoolRoot, version, uid);
}

std::string Manager::MasterUnitPath(std::string_view version) const {
  return base::Format("%s/%s", opts_.UnitDir, MasterUnitName(version));
}

std::string Manager::MasterConfigPath(std::string_view version) const {
  return base::Format("%s/%s/fpm/vestrion-fpm.conf", opts_.PoolRoot, version);
}

std::string Manager::UnitPath(std::string_view version) const {
  return base::Format("%s/vestrion-php%s-fpm@.service", opts_.UnitDir, version);
}

std::string Manager::SocketUnitPath(std::string_view version) const {
  return base::Format("%s/vestrion-php%s-fpm@.socket", opts_.UnitDir, version);
}

std::string Manager::SocketOwnerPath(uint32_t uid, std::string_view version) const {
  return base::Format("%s/%s.d/owner.conf", opts_.UnitDir, AccountSocketUnitName(uid, version));
}

std::string Manager::SocketPath(uint32_t uid, std::string_view version) const {
  return SocketIn(opts_.RunDir, version, std::to_string(uid));
}

bool Manager::HasPool(uint32_t uid, std::string_view version) const {
  return Exists(PoolPath(uid, version));
}

int Manager::PoolCount(std::string_view version) const {
  const std::string dir = std::filesystem::path(PoolPath(0, version)).parent_path().string();
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf") ++count;
  }
  return count;
}

conffile::Batch& Manager::BatchOf(std::string_view version) {
  return *batches_.find(version)->second;
}

std::string Manager::RenderFor(const Pool& pool) const {
  // A pool that moves off the distribution master brings its override block along.
  auto previous = base::ReadFile(PoolPath(pool.UID, pool.Version));
  if (!previous) previous = base::ReadFile(SharedPoolPath(pool.UID, pool.Version));
  return WithOverrideBlock(RenderPool(pool, SocketPath(pool.UID, pool.Version)),
                           previous ? OverrideBlock(*previous) : std::string_view());
}

base::Result<void> Manager::Prepare(const base::Context& ctx, uint32_t uid, std::string_view version) {
  SweepAccountPools(uid, version);
  if (auto r = EnsureMasterFiles(ctx, version); !r) return r.error();
  // The account's own master of the earlier form, and the distribution master, hold the
  // socket that the accounts' master is to make.
  if (auto r = StopAccountMaster(ctx, uid, version); !r) return r;
  return FreeSharedSocket(ctx, uid, version);
}

namespace {

conffile::Change WriteChange(const std::string& path, std::string text) {
  return {.Path = path, .Text = std::move(text), .TestFailed = [path](const base::Error& err) {
            return base::Errorf("phpfpm: test failed after writing %s, rolled back: %w", path, err);
          }};
}

}  // namespace

base::Result<void> Manager::Apply(const base::Context& ctx, const Pool& in) {
  if (base::Error err = ValidateVersion(in.Version)) return err;
  Pool pool = in;
  if (pool.MaxChildren == 0) pool.MaxChildren = 3;
  std::lock_guard lock(PoolLock(pool.UID));
  // Rendered first: the override block of a pool on the distribution master goes with its file.
  const std::string path = PoolPath(pool.UID, pool.Version);
  std::string text = RenderFor(pool);
  if (auto r = Prepare(ctx, pool.UID, pool.Version); !r) return r;
  const bool unchanged = base::ReadFile(path).value_or("") == text;
  if (auto r = BatchOf(pool.Version).Commit(WriteChange(path, std::move(text))); !r) return r;
  // An unchanged pool is neither tested nor reloaded: a master that stopped comes back here.
  if (unchanged && !systemd_.IsActive(ctx, MasterUnitName(pool.Version)))
    return ReloadMaster(ctx, pool.Version);
  return {};
}

std::vector<base::Result<void>> Manager::ApplyAll(const base::Context& ctx, const std::vector<Pool>& in) {
  std::vector<Pool> pools = in;
  std::vector<std::string> texts;
  // Every share's lock, in one order: the texts read here are the ones committed.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (std::mutex& mu : pool_locks_) locks.emplace_back(mu);
  for (Pool& pool : pools) {
    if (pool.MaxChildren == 0) pool.MaxChildren = 3;
    texts.push_back(ValidateVersion(pool.Version) ? std::string() : RenderFor(pool));
  }
  return ApplyRendered(ctx, pools, std::move(texts));
}

std::vector<base::Result<void>> Manager::ApplyRendered(const base::Context& ctx,
                                                       const std::vector<Pool>& pools,
                                                       std::vector<std::string> texts) {
  std::vector<base::Result<void>> out(pools.size());
  for (size_t i = 0; i < pools.size(); ++i) {
    if (base::Error err = ValidateVersion(pools[i].Version)) out[i] = err;
  }
  for (std::string_view version : SupportedVersions()) {
    std::vector<size_t> at;
    std::vector<conffile::Change> changes;
    for (size_t i = 0; i < pools.size(); ++i) {
      if (pools[i].Version != version) continue;
      if (auto r = Prepare(ctx, pools[i].UID, version); !r) {
        out[i] = r.error();
        continue;
      }
      at.push_back(i);
      changes.push_back(WriteChange(PoolPath(pools[i].UID, version), std::move(texts[i])));
    }
    if (changes.empty()) continue;
    std::vector<base::Result<void>> done = BatchOf(version).CommitAll(std::move(changes));
    for (size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(done[k]);
  }
  return out;
}

base::Result<bool> Manager::EnsureMasterFiles(const base::Context& ctx, std::string_view version) {
  std::lock_guard lock(master_mu_);
  const std::string config = MasterConfigPath(version);
  const std::string accounts = std::filesystem::path(PoolPath(0, version)).parent_path().string();
  if (auto made = base::MkdirAll(accounts, 0755); !made) return base::Errorf("phpfpm: %w", made.error());
  if (auto w = conffile::WriteIfChanged(config, RenderMasterConfig(version, accounts)); !w)
    return base::Errorf("phpfpm: write %s: %w", config, w.error());
  const std::string path = MasterUnitPath(version);
  auto changed =
      systemd::Manager::WriteUnit(path, RenderMasterUnit(version, opts_.ProgramDir, config, opts_.Place));
  if (!changed) return base::Errorf("phpfpm: %w", changed.error());
  if (!*changed) return false;
  if (auto r = systemd_.DaemonReload(ctx); !r) {
    // Without the file the next change writes it again and reloads then.
    ::unlink(path.c_str());
    return base::Errorf("phpfpm: %w", r.error());
  }
  unit_changed_.insert_or_assign(std::string(version), true);
  return true;
}

base::Result<void> Manager::ReloadMaster(const base::Context& ctx, std::string_view version) {
  const std::string unit = MasterUnitName(version);
  if (!HasPools(version)) {
    std::lock_guard lock(master_mu_);
    // php-fpm refuses to run without a pool; the unit stays for the next one.
    if (auto r = systemd_.StopLoaded(ctx, unit); !r) return base::Errorf("phpfpm: %w", r.error());
    if (Exists(MasterUnitPath(version)) && systemd_.IsEnabled(ctx, unit)) {
      if (auto r = systemd_.Disable(ctx, unit); !r) return base::Errorf("phpfpm: %w", r.error());
    }
    return {};
  }
  if (auto r = EnsureMasterFiles(ctx, version); !r) return r.error();
  std::lock_guard lock(master_mu_);
  // Without the library the workers would serve outside their accounts' slices.
  if (!opts_.Place.Library.empty() && !Exists(opts_.Place.Library))
    return base::Errorf("phpfpm: the worker placement library %s is missing: PHP %s not started",
                        opts_.Place.Library, version);
  // A worker that finds no one to place it exits instead of serving.
  if (workers_.Ready) {
    if (auto r = workers_.Ready(); !r) return base::Errorf("phpfpm: worker placement: %w", r.error());
  }
  const bool restart = std::exchange(unit_changed_[std::string(version)], false);
  if (systemd_.IsActive(ctx, unit)) return Systemctl(ctx, restart ? "restart" : "reload", unit);
  if (auto r = systemd_.EnableNow(ctx, unit); !r) return base::Errorf("phpfpm: %w", r.error());
  return {};
}

base::Result<void> Manager::PacedReload(std::string_view version) {
  // Read outside the lock: a thousand pools' directory is no reason to hold other versions.
  const auto gap =
      std::max<std::chrono::milliseconds>(opts_.ReloadInterval, opts_.ReloadPerPool * PoolCount(version));
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(paced_mu_);
    if (const auto it = reloaded_at_.find(version); it != reloaded_at_.end()) due = it->second + gap;
  }
  std::this_thread::sleep_until(due);
  auto reloaded = ReloadMaster(base::Context::Background(), version);
  std::lock_guard lock(paced_mu_);
  reloaded_at_.insert_or_assign(std::string(version), std::chrono::steady_clock::now());
  return reloaded;
}

void Manager::EnsureMasters(const base::Context& ctx) {
  for (const std::string& version : InstalledVersions(ctx)) {
    if (!HasPools(version)) continue;
    // A master that runs on a unit an earlier agent wrote is restarted on this one's.
    auto changed = EnsureMasterFiles(ctx, version);
    if (changed && !*changed && systemd_.IsActive(ctx, MasterUnitName(version))) continue;
    if (auto r = ReloadMaster(ctx, version); !r)
      opts_.Logger.Warn("phpfpm: the accounts' master did not start",
                        {{"version", version}, {"err", r.error()}});
  }
}

base::Result<void> Manager::StopAccountMaster(const base::Context& ctx, uint32_t uid,
                                              std::string_view version) {
  // Without the version's template no master of the account's own was ever made on this host.
  if (!Exists(UnitPath(version))) return {};
  const std::string unit = AccountUnitName(uid, version);
  const std::string socket = AccountSocketUnitName(uid, version);
  // The master first, then its socket: a request in between would start it again.
  for (const std::string& u : {unit, socket}) {
    if (auto r = systemd_.StopLoaded(ctx, u); !r) return base::Errorf("phpfpm: %w", r.error());
  }
  for (const std::string& u : {socket, unit}) {
    if (!systemd_.IsEnabled(ctx, u)) continue;
    if (auto r = systemd_.Disable(ctx, u); !r) return base::Errorf("phpfpm: %w", r.error());
  }
  const std::string owner = SocketOwnerPath(uid, version);
  if (auto r = conffile::RemoveIfExists(owner); !r)
    return base::Errorf("phpfpm: remove %s: %w", owner, r.error());
  ::rmdir(std::filesystem::path(owner).parent_path().c_str());
  return {};
}

void Manager::RetireAccountMasters(const base::Context& ctx) {
  for (std::string_view version : SupportedVersions()) {
    if (!Exists(UnitPath(version))) continue;
    const std::string dir = std::filesystem::path(PoolPath(0, version)).parent_path().string();
    std::vector<uint32_t> uids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (const std::optional<uint32_t> uid = PoolUID(it->path().filename().string())) uids.push_back(*uid);
    }
    std::ranges::sort(uids);
    bool all = true;
    for (uint32_t uid : uids) {
      std::lock_guard lock(PoolLock(uid));
      if (auto r = StopAccountMaster(ctx, uid, version); !r) {
        all = false;
        opts_.Logger.Warn("phpfpm: an account's own master not stopped",
                          {{"uid", static_cast<int64_t>(uid)}, {"version", version}, {"err", r.error()}});
      }
    }
    // The templates go once nothing of theirs runs, so that no master of the earlier form
    // starts again.
    if (!all) continue;
    ::unlink(UnitPath(version).c_str());
    ::unlink(SocketUnitPath(version).c_str());
    if (auto r = systemd_.DaemonReload(ctx); !r)
      opts_.Logger.Warn("phpfpm: reload systemd", {{"err", r.error()}});
    opts_.Logger.Info("phpfpm: the accounts' own masters retired",
                      {{"version", version}, {"pools", static_cast<int64_t>(uids.size())}});
  }
}

void Manager::SweepAccountPools(uint32_t uid, std::string_view version) {
  const std::string own = PoolPath(uid, version);
  std::lock_guard lock(shared_mu_);
  auto swept =
      SweepStalePools(std::filesystem::path(own).parent_path().string(), own, SocketPath(uid, version));
  if (!swept) opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
}

base::Result<void> Manager::FreeSharedSocket(const base::Context& ctx, uint32_t uid,
                                             std::string_view version) {
  std::lock_guard lock(shared_mu_);
  const std::string shared = SharedPoolPath(uid, version);
  auto swept =
      SweepStalePools(std::filesystem::path(shared).parent_path().string(), "", SocketPath(uid, version));
  if (!swept) {
    opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
    return {};
  }
  if (swept->empty()) return {};
  // The distribution master lets the socket go only on a reload, and exits on a set of pools
  // that fails its test.
  if (auto tested = TestConfig(ctx, version); !tested) {
    return base::Errorf("phpfpm: test failed after removing %s, not reloaded: %w", base::Join(*swept, ", "),
                        tested.error());
  }
  if (auto r = Reload(ctx, version); !r) return r;
  AwaitSocketGone(uid, version);
  return {};
}

base::Result<std::optional<bool>> Manager::EditPool(
    const base::Context& ctx, uint32_t uid, std::string_view version,
    const std::function<std::string(std::string_view)>& edit) {
  if (base::Error err = ValidateVersion(version)) return err;
  std::lock_guard lock(PoolLock(uid));
  const std::string path = PoolPath(uid, version);
  auto previous = base::ReadFile(path);
  if (!previous) {
    if (previous.error().Is(base::ErrNotExist)) return std::optional<bool>();
    return previous.error();
  }
  std::string text = edit(*previous);
  if (text == *previous) return std::optional<bool>(false);
  // Once queued, the change is the batch's: a caller that has gone stops before that.
  if (base::Error err = ctx.Err()) return err;
  // The batch's test reads the master's configuration.
  if (auto r = EnsureMasterFiles(ctx, version); !r) return r.error();
  // A bad value must not stop the account's PHP: a failed test puts the previous file back
  // before any reload.
  if (auto r = BatchOf(version).Commit(WriteChange(path, std::move(text))); !r) return r.error();
  return std::optional<bool>(true);
}

base::Result<void> Manager::Remove(const base::Context& ctx, uint32_t uid, std::string_view version) {
  if (base::Error err = ValidateVersion(version)) return err;
  std::lock_guard lock(PoolLock(uid));
  SweepAccountPools(uid, version);
  std::vector<base::Error> errs;
  if (auto r = StopAccountMaster(ctx, uid, version); !r) errs.push_back(r.error());
  const std::string path = PoolPath(uid, version);
  if (Exists(path)) {
    // Nothing that is left can fail a test for the pool's going: the master reads it again.
    auto removed = BatchOf(version).Commit({.Path = path, .Text = std::nullopt, .TestRemoval = false});
    // Without the version's packages there is no master to reload (a site made for a version
    // the host never had): the file's removal is all there is.
    if (!removed && Exists(path)) {
      errs.push_back(removed.error());
    } else if (!removed) {
      if (auto installed = IsInstalled(ctx, version); !installed || *installed)
        errs.push_back(removed.error());
    }
  }
  // The master ended the pool's workers; what they started ends with the account's PHP.
  if (workers_.Stop) {
    if (auto r = workers_.Stop(ctx, uid, version); !r) errs.push_back(base::Errorf("phpfpm: %w", r.error()));
  }
  if (Exists(SharedPoolPath(uid, version))) {
    if (auto r = RemoveShared(ctx, uid, version); !r) errs.push_back(r.error());
  }
  if (base::Error joined = base::Join(errs)) return joined;
  return {};
}

base::Result<void> Manager::RemoveShared(const base::Context& ctx, uint32_t uid, std::string_view version) {
  std::lock_guard lock(shared_mu_);
  const std::string path = SharedPoolPath(uid, version);
  // The sweep comes before the test, which covers every pool of the version. The master
  // re-reads every pool on a reload and exits when one fails: a set of pools that does not
  // pass the test would take PHP down for every pool of the version.
  const auto sweep_and_test = [&]() -> base::Result<void> {
    if (auto swept = SweepStalePools(std::filesystem::path(path).parent_path().string(), path, ""); !swept)
      opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
    if (auto tested = TestConfig(ctx, version); !tested)
      return base::Errorf("phpfpm: test failed after removing %s, not reloaded: %w", path, tested.error());
    return {};
  };
  auto removed = conffile::Remove(
      path, {.Service = "phpfpm", .Test = sweep_and_test, .Reload = [&] { return Reload(ctx, version); }});
  if (removed || Exists(path)) return removed;
  if (auto installed = IsInstalled(ctx, version); installed && !*installed) return {};
  return removed;
}

base::Result<void> Manager::RemoveAllPools(const base::Context& ctx, uint32_t uid) {
  std::vector<base::Error> errs;
  for (const std::string& v : ListPoolVersions(uid)) {
    if (auto r = Remove(ctx, uid, v); !r) errs.push_back(r.error());
  }
  if (base::Error joined = base::Join(errs)) return joined;
  return {};
}

std::vector<std::string> Manager::ListPoolVersions(uint32_t uid) const {
  std::vector<std::string> out;
  for (std::string_view v : SupportedVersions()) {
    if (Exists(PoolPath(uid, v)) || Exists(SharedPoolPath(uid, v))) out.emplace_back(v);
  }
  return out;
}

base::Result<std::vector<std::string>> Manager::SweepStalePools(const std::string& dir,
                                                                const std::string& own,
                                                                const std::string& socket) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::vector<std::string> removed;
  if (ec == std::errc::no_such_file_or_directory) return removed;
  if (ec) return base::Errorf("read dir %s: %w", dir, base::SysError(ec.value()));
  std::ranges::sort(entries, {}, [](const auto& e) { return e.path().filename().string(); });

  for (const auto& e : entries) {
    const std::string p = e.path().string();
    if (e.is_directory(ec) || !p.ends_with(".conf") || p == own) continue;
    auto content = base::ReadFile(p);
    if (!content) continue;
    std::string reason;
    // The earlier form listened on another name of the same socket.
    const std::string_view listen = Setting(*content, "listen");
    if (!socket.empty() && (listen == socket || listen == socket + ".activated")) {
      reason = "duplicate listen address";
    } else {
      reason = StaleReason(e.path().filename().string(), *content);
    }
    if (reason.empty()) continue;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return base::Errorf("remove stale %s: %w", p, base::SysError(errno));
    opts_.Logger.Info("phpfpm: removed stale pool", {{"path", p}, {"socket", socket}, {"reason", reason}});
    removed.push_back(p);
  }
  return removed;
}

base::Result<void> Manager::AwaitSocket(uint32_t uid, std::string_view version) const {
  if (opts_.SocketWait.count() <= 0) return {};
  const std::string path = SocketPath(uid, version);
  const auto until = std::chrono::steady_clock::now() + opts_.SocketWait;
  while (true) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
    if (std::chrono::steady_clock::now() >= until)
      return base::Errorf("phpfpm: %s did not appear within %d ms", path, opts_.SocketWait.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Manager::AwaitSocketGone(uint32_t uid, std::string_view version) const {
  if (opts_.SocketWait.count() <= 0) return;
  const std::string path = SocketPath(uid, version);
  const auto until = std::chrono::steady_clock::now() + opts_.SocketWait;
  struct stat st {};
  while (::lstat(path.c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      opts_.Logger.Warn("phpfpm: the distribution master still holds the socket", {{"socket", path}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<void> Manager::TestConfig(const base::Context& ctx, std::string_view version) {
  return RunTest(ctx, version, base::Format("%s/%s/fpm/php-fpm.conf", opts_.PoolRoot, version));
}

base::Result<void> Manager::TestMaster(const base::Context& ctx, std::string_view version) {
  return RunTest(ctx, version, MasterConfigPath(version));
}

base::Result<void> Manager::TestPool(const base::Context& ctx, uint32_t uid, std::string_view version) {
  return RunTest(ctx, version, PoolPath(uid, version));
}

base::Result<void> Manager::RunTest(const base::Context& ctx, std::string_view version,
                                    const std::string& conf) {
  const std::string program = base::Format("php-fpm%s", version);
  auto r = runner_.Run(ctx, {.Argv = {program, "-t", "--fpm-config", conf}});
  if (base::Error err = RunErr(r)) {
    // php-fpm reports what it rejects on either stream, depending on its log set-up.
    const std::string out = r ? std::string(base::Trim(r->Combined)) : std::string();
    return base::Errorf("phpfpm: %s -t: %w (%s)", program, err, out);
  }
  return {};
}

base::Result<void> Manager::Reload(const base::Context& ctx, std::string_view version) {
  const std::string unit = Unit(version);
  auto r = runner_.Run(ctx, {.Argv = {"systemctl", "reload-or-restart", unit}});
  if (base::Error err = RunErr(r))
    return base::Errorf("phpfpm: systemctl reload-or-restart %s: %w (%s)", unit, err, Stderr(r));
  return {};
}

base::Result<void> Manager::Systemctl(const base::Context& ctx, std::string_view verb,
                                      const std::string& unit) {
  auto r = runner_.Run(ctx, {.Argv = {"systemctl", std::string(verb), unit}});
  if (base::Error err = RunErr(r))
    return base::Errorf("phpfpm: systemctl %s %s: %w (%s)", verb, unit, err, Stderr(r));
  return {};
}

void Manager::MoveSharedPools(const base::Context& ctx) {
  for (std::string_view v : SupportedVersions()) {
    std::vector<Pool> moved;
    std::vector<std::string> texts;  // what each is to hold, its override block carried over
    {
      std::lock_guard lock(shared_mu_);
      const std::string dir = std::filesystem::path(SharedPoolPath(0, v)).parent_path().string();
      // The pools of accounts that are gone would fail the distribution master's test below.
      if (auto swept = SweepStalePools(dir, "", ""); !swept)
        opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
      std::map<std::string, std::string> was;  // path on the distribution master: its text
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<uint32_t> uid = PoolUID(it->path().filename().string());
        if (!uid) continue;
        auto content = base::ReadFile(it->path().string());
        // One not written here is not ours; one that cannot be read back stays as it is.
        if (!content || !content->starts_with(kManagedHead)) continue;
        // One of a form that cannot be read back moves as it is.
        std::optional<Pool> pool = ParsePool(*content, *uid, v);
        texts.push_back(pool ? RenderFor(*pool) : *content);
        moved.push_back(pool ? std::move(*pool) : Pool{.UID = *uid, .Version = std::string(v)});
        was.emplace(it->path().string(), std::move(*content));
      }
      if (moved.empty()) continue;
      for (const auto& entry : was) ::unlink(entry.first.c_str());
      if (auto tested = TestConfig(ctx, v); !tested) {
        // Put back as it was: the distribution master must not be reloaded on this set.
        for (const auto& [path, text] : was) (void)conffile::WriteIfChanged(path, text);
        opts_.Logger.Warn("phpfpm: account pools left on the distribution master",
                          {{"version", v}, {"err", tested.error()}});
        continue;
      }
      if (auto r = Reload(ctx, v); !r)
        opts_.Logger.Warn("phpfpm: reload the distribution master", {{"version", v}, {"err", r.error()}});
      // Its reload runs on after systemctl returns; the accounts' master makes the sockets anew.
      for (const Pool& p : moved) AwaitSocketGone(p.UID, v);
    }
    std::vector<std::unique_lock<std::mutex>> locks;
    for (std::mutex& mu : pool_locks_) locks.emplace_back(mu);
    const std::vector<base::Result<void>> applied = ApplyRendered(ctx, moved, std::move(texts));
    int64_t failed = 0;
    for (size_t i = 0; i < moved.size(); ++i) {
      if (applied[i]) continue;
      ++failed;
      opts_.Logger.Warn(
          "phpfpm: move pool",
          {{"uid", static_cast<int64_t>(moved[i].UID)}, {"version", v}, {"err", applied[i].error()}});
    }
    opts_.Logger.Info(
        "phpfpm: account pools moved onto the accounts' master",
        {{"version", v}, {"pools", static_cast<int64_t>(moved.size()) - failed}, {"failed", failed}});
  }
}

std::vector<Pool> Manager::OutdatedPools(const base::Context& ctx) {
  std::vector<Pool> out;
  for (const std::string_view version : SupportedVersions()) {
    const std::string dir = std::filesystem::path(PoolPath(0, version)).parent_path().string();
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      files.push_back(it->path());
    }
    std::ranges::sort(files);
    std::vector<Pool> outdated;
    for (const std::filesystem::path& file : files) {
      const std::optional<uint32_t> uid = PoolUID(file.filename().string());
      if (!uid) continue;
      auto text = base::ReadFile(file.string());
      if (!text) continue;
      std::optional<Pool> pool = ParsePool(*text, *uid, version);
      if (!pool) continue;
      const std::string current =
          WithOverrideBlock(RenderPool(*pool, SocketPath(*uid, version)), OverrideBlock(*text));
      if (current != *text) outdated.push_back(std::move(*pool));
    }
    // A version whose FPM is gone runs none of its pools, and has no php-fpm to test new ones.
    if (outdated.empty()) continue;
    if (auto installed = IsInstalled(ctx, version); !installed || !*installed) continue;
    std::ranges::move(outdated, std::back_inserter(out));
  }
  return out;
}

base::Result<bool> Manager::IsInstalled(const base::Context& ctx, std::string_view version) {
  if (base::Error err = ValidateVersion(version)) return err;
  {
    std::lock_guard lock(installed_mu_);
    if (auto known = installed_.find(version); known != installed_.end()) return known->second;
  }
  auto r = runner_.Run(ctx, {.Argv = {"dpkg", "-s", base::Format("php%s-fpm", version)}});
  // A query that could not run (a cancelled caller) tells nothing to keep.
  if (!r) return false;
  const bool installed = !RunErr(r);
  std::lock_guard lock(installed_mu_);
  installed_.insert_or_assign(std::string(version), installed);
  return installed;
}

void Manager::Forget(std::string_view version) {
  std::lock_guard lock(installed_mu_);
  if (auto known = installed_.find(version); known != installed_.end()) installed_.erase(known);
}

std::vector<std::string> Manager::InstalledVersions(const base::Context& ctx) {
  std::vector<std::string> out;
  for (std::string_view v : SupportedVersions()) {
    if (auto installed = IsInstalled(ctx, v); installed && *installed) out.emplace_back(v);
  }
  return out;
}

base::Result<void> Manager::EnsureInstalled(const base::Context& ctx, std::string_view version) {
  auto installed = IsInstalled(ctx, version);
  if (!installed) return installed.error();
  if (*installed) return {};
  auto done = Install(ctx, version);
  if (done) return {};
  // The text stays the installation's own; callers tell the case apart by the sentinel.
  return base::Error::WithCauses(done.error().Message(), {done.error(), ErrNotInstalled});
}

base::Result<void> Manager::Install(const base::Context& parent, std::string_view version) {
  if (base::Error err = ValidateVersion(version)) return err;
  // Whatever the installation does, the package database is asked again afterwards.
  struct ForgetAfter {
    Manager& m;
    std::string_view v;
    ~ForgetAfter() { m.Forget(v); }
  } forget{*this, version};
  auto [ctx, cancel] = base::WithTimeout(parent, kInstallTimeout);

  if (auto r = EnsurePackageSource(ctx, version); !r) return r;

  std::vector<std::string> apt = {"apt-get", "install", "-y"};
  for (std::string_view p : kBasePackages) apt.push_back(base::Format("php%s-%s", version, p));
  auto installed = runner_.Run(ctx, {.Argv = apt});
  if (base::Error err = RunErr(installed))
    return base::Errorf("phpfpm: apt-get install php%s: %w (%s)", version, err, Stderr(installed));

  std::vector<std::string> enmod = {"phpenmod", "-v", std::string(version), "-s", "ALL"};
  enmod.insert(enmod.end(), kBaseModules.begin(), kBaseModules.end());
  auto enabled = runner_.Run(ctx, {.Argv = enmod});
  if (base::Error err = RunErr(enabled))
    return base::Errorf("phpfpm: phpenmod php%s: %w (%s)", version, err, Stderr(enabled));

  if (auto r = VerifyExtensionLoaded(ctx, version, "cli", "mysqli"); !r) return r;
  return VerifyExtensionLoaded(ctx, version, "fpm", "mysqli");
}

base::Result<void> Manager::VerifyExtensionLoaded(const base::Context& ctx, std::string_view version,
                                                  std::string_view sapi, std::string_view extension) {
  if (base::Error err = ValidateVersion(version)) return err;
  std::string program;
  if (sapi == "cli") {
    program = base::Format("php%s", version);
  } else if (sapi == "fpm") {
    program = base::Format("php-fpm%s", version);
  } else {
    return base::Errorf("phpfpm: unsupported sapi %q for verify", sapi);
  }
  auto r = runner_.Run(ctx, {.Argv = {program, "-m"}});
  if (base::Error err = RunErr(r))
    return base::Errorf("phpfpm: %s -m failed: %w (%s)", program, err, Stderr(r));
  std::string_view out = r->StdoutData;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    if (base::Trim(out.substr(0, nl)) == extension) return {};
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  }
  return base::Errorf("phpfpm: extension %q not loaded for php%s %s SAPI", extension, version, sapi);
}

bool Manager::OnUbuntu() const {
  auto text = base::ReadFile(opts_.OSRelease);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("ID=")) continue;
    line.remove_prefix(3);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    return line == "ubuntu";
  }
  return false;
}

base::Result<void> Manager::EnsurePackageSource(const base::Context& ctx, std::string_view version) {
  // The PPA is built for Ubuntu only; elsewhere the distribution's own sources decide.
  if (!OnUbuntu()) {
    const std::string fpm = base::Format("php%s-fpm", version);
    auto known = runner_.Run(ctx, {.Argv = {"apt-cache", "show", fpm}});
    if (RunErr(known))
      return base::Errorf("phpfpm: PHP %s is not installable on this distribution (no package %s)", version,
                          fpm);
    return {};
  }
  if (!RunErr(runner_.Run(ctx, {.Argv = {"sh", "-c", std::string(kPPAPresent)}}))) return {};

  auto tools = runner_.Run(
      ctx, {.Argv = {"apt-get", "install", "-y", "software-properties-common", "ca-certificates"}});
  if (base::Error err = RunErr(tools))
    return base::Errorf("phpfpm: install software-properties-common: %w", err);
  auto added = runner_.Run(ctx, {.Argv = {"add-apt-repository", "-y", std::string(kPPA)}});
  if (base::Error err = RunErr(added))
    return base::Errorf("phpfpm: add-apt-repository %s: %w (%s)", kPPA, err, Stderr(added));
  auto updated = runner_.Run(ctx, {.Argv = {"apt-get", "update"}});
  if (base::Error err = RunErr(updated)) return base::Errorf("phpfpm: apt-get update after PPA add: %w", err);
  return {};
}

}  // namespace vestrion::agent::phpfpm
