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

// MasterSection is the global part of an account master's configuration. It logs to syslog,
// under a name of its own: a log file would have to be reopened by every master after a
// rotation, and the account's own log directory is the account's to replace with a link.
std::string MasterSection(uint32_t uid, std::string_view version) {
  return base::Format("[global]\nerror_log = syslog\nsyslog.ident = php%s-fpm-u%d\n\n", version, uid);
}

// WithListenKey gives a pool text whose master listens on socket with it listening on
// ListenKey(socket) instead.
std::string WithListenKey(std::string text, const std::string& socket) {
  const std::string from = base::Format("\nlisten = %s\n", socket);
  if (const size_t at = text.find(from); at != std::string::npos)
    text.replace(at, from.size(), base::Format("\nlisten = %s\n", ListenKey(socket)));
  return text;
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

// IsName tells a user or group name as the system's tools make them.
bool IsName(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.front() != '-' && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// SocketOwnerOf gives the drop-in of a socket unit that gives the socket the owner, group and
// mode that pool_text sets on its own.
base::Result<std::string> SocketOwnerOf(std::string_view pool_text) {
  // Unset, as in pools of an early form: the pool's own user and group, and php-fpm's mode.
  std::string_view owner = Setting(pool_text, "listen.owner");
  if (owner.empty()) owner = Setting(pool_text, "user");
  std::string_view group = Setting(pool_text, "listen.group");
  if (group.empty()) group = Setting(pool_text, "group");
  if (group.empty()) group = owner;
  std::string_view mode = Setting(pool_text, "listen.mode");
  if (mode.empty()) mode = "0660";
  // The same settings php-fpm takes; anything else is not a pool of this agent's.
  if (!IsName(owner) || !IsName(group) || mode.size() != 4 ||
      !std::ranges::all_of(mode, [](char c) { return c >= '0' && c <= '7'; }))
    return base::New("the socket's owner, group or mode is not one of a pool's");
  return RenderSocketOwner(owner, group, mode);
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
  out += MasterSection(p.UID, p.Version);
  line(base::Format("[u%d]", p.UID));
  line(base::Format("user = %s", p.Username));
  line(base::Format("group = %s", p.Username));
  line(base::Format("listen = %s", ListenKey(socket_path)));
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

std::string WithMaster(std::string_view shared_pool, uint32_t uid, std::string_view version) {
  size_t section = shared_pool.starts_with('[') ? 0 : shared_pool.find("\n[");
  if (section == std::string_view::npos)
    section = shared_pool.size();
  else if (section > 0)
    ++section;
  std::string out(shared_pool.substr(0, section));
  out += MasterSection(uid, version);
  out += shared_pool.substr(section);
  return out;
}

std::string UnitName(uint32_t uid, std::string_view version) {
  return base::Format("vestrion-php%s-fpm@%d.service", version, uid);
}

std::string ListenKey(std::string_view socket_path) {
  return base::Format("%s.activated", socket_path);
}

std::string SocketUnitName(uint32_t uid, std::string_view version) {
  return base::Format("vestrion-php%s-fpm@%d.socket", version, uid);
}

std::string RenderUnit(std::string_view version, std::string_view program_dir, std::string_view config_dir,
                       std::string_view run_dir) {
  const std::string socket_unit = base::Format("vestrion-php%s-fpm@%%i.socket", version);
  conffile::Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# PHP %s of hosting account %%i: a master of its own for the account's pool, in the", version);
  out.Add("# account's slice, so that the account's limits hold for its PHP and for all it starts.");
  out.Add("# Its socket unit starts it on the first request; it is not enabled itself.");
  out.Add("[Unit]");
  out.Addf("Description=PHP %s FastCGI of hosting account %%i", version);
  out.Addf("Requires=%s", socket_unit);
  out.Addf("After=%s network.target", socket_unit);
  out.Add("");
  out.Add("[Service]");
  out.Add("Type=notify");
  out.Add("Slice=user-%i.slice");
  // php-fpm takes inherited sockets from FPM_SOCKETS, not from LISTEN_FDS; systemd hands the
  // socket over as descriptor 3.
  out.Addf("Environment=FPM_SOCKETS=%s=3", ListenKey(SocketIn(run_dir, version, "%i")));
  out.Addf("ExecStart=%s/php-fpm%s --nodaemonize --fpm-config %s/u%%i.conf", program_dir, version,
           config_dir);
  out.Add("ExecReload=/bin/kill -USR2 $MAINPID");
  out.Add("Restart=on-failure");
  out.Add("RestartSec=5");
  // Kept so that systemd reports the masters that an earlier agent enabled, which are disabled.
  out.Add("");
  out.Add("[Install]");
  out.Add("WantedBy=multi-user.target");
  return out.Take();
}

std::string RenderSocketUnit(std::string_view version, std::string_view run_dir) {
  conffile::Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# The PHP %s socket of hosting account %%i, held while the account's master does not run;",
           version);
  out.Add("# the first connection starts it. A drop-in of each instance names the socket's owner.");
  out.Add("[Unit]");
  out.Addf("Description=PHP %s FastCGI socket of hosting account %%i", version);
  out.Add("");
  out.Add("[Socket]");
  out.Addf("ListenStream=%s", SocketIn(run_dir, version, "%i"));
  out.Add("SocketMode=0600");
  out.Add("RemoveOnStop=yes");
  out.Add("");
  out.Add("[Install]");
  out.Add("WantedBy=sockets.target");
  return out.Take();
}

std::string RenderSocketOwner(std::string_view owner, std::string_view group, std::string_view mode) {
  conffile::Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Add("[Socket]");
  out.Addf("SocketUser=%s", owner);
  out.Addf("SocketGroup=%s", group);
  out.Addf("SocketMode=%s", mode);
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

Manager::Manager(base::Runner& runner, systemd::Manager& systemd, Options opts)
    : runner_(runner), systemd_(systemd), opts_(std::move(opts)) {}

std::string Manager::PoolPath(uint32_t uid, std::string_view version) const {
  return base::Format("%s/%s/fpm/%s/u%d.conf", opts_.PoolRoot, version, kAccountsDir, uid);
}

std::string Manager::SharedPoolPath(uint32_t uid, std::string_view version) const {
  return base::Format("%s/%s/fpm/pool.d/u%d.conf", opts_.PoolRoot, version, uid);
}

std::string Manager::UnitPath(std::string_view version) const {
  return base::Format("%s/vestrion-php%s-fpm@.service", opts_.UnitDir, version);
}

std::string Manager::SocketUnitPath(std::string_view version) const {
  return base::Format("%s/vestrion-php%s-fpm@.socket", opts_.UnitDir, version);
}

std::string Manager::SocketOwnerPath(uint32_t uid, std::string_view version) const {
  return base::Format("%s/%s.d/owner.conf", opts_.UnitDir, SocketUnitName(uid, version));
}

std::string Manager::SocketPath(uint32_t uid, std::string_view version) const {
  return SocketIn(opts_.RunDir, version, std::to_string(uid));
}

base::Result<void> Manager::Apply(const base::Context& ctx, const Pool& in) {
  if (base::Error err = ValidateVersion(in.Version)) return err;
  std::lock_guard lock(mu_);
  Pool pool = in;
  if (pool.MaxChildren == 0) pool.MaxChildren = 3;
  const std::string path = PoolPath(pool.UID, pool.Version);
  const std::string socket = SocketPath(pool.UID, pool.Version);

  // A pool that moves off the shared master brings its override block along.
  auto previous = base::ReadFile(path);
  if (!previous) previous = base::ReadFile(SharedPoolPath(pool.UID, pool.Version));
  const std::string text =
      WithOverrideBlock(RenderPool(pool, socket), previous ? OverrideBlock(*previous) : std::string_view());

  // The socket's owner follows the pool, once its test passed.
  auto owner = SocketOwnerOf(text);
  if (!owner) return base::Errorf("phpfpm: %s: %w", path, owner.error());
  const std::string owner_path = SocketOwnerPath(pool.UID, pool.Version);
  const bool owner_changed = base::ReadFile(owner_path).value_or("") != *owner;
  if (auto r = EnsureUnit(ctx, pool.Version); !r) return r;
  SweepAccountPools(ctx, pool.UID, pool.Version);

  const State before = StateOf(ctx, pool.UID, pool.Version);
  // A failed test puts the previous pool back, so the master keeps serving what it served.
  const auto test = [&]() -> base::Result<void> {
    if (auto tested = TestPool(ctx, pool.UID, pool.Version); !tested)
      return base::Errorf("phpfpm: test failed after writing %s, rolled back: %w", path, tested.error());
    return {};
  };
  // A master that does not run reads the new file when it starts. A reload keeps the address
  // the master listens on: a master told another one is stopped, and the next request starts
  // it on the new one. A master of the earlier form (no socket unit), or one whose socket is
  // made anew, is stopped below.
  const bool listen_changed = previous && Setting(*previous, "listen") != Setting(text, "listen");
  const auto reload = [&]() -> base::Result<void> {
    if (!before.Running || !before.SocketActive || owner_changed) return {};
    if (listen_changed) return Systemctl(ctx, "stop", UnitName(pool.UID, pool.Version));
    return ReloadPool(ctx, pool.UID, pool.Version);
  };
  if (auto r = conffile::Apply(path, text, {.Service = "phpfpm", .Test = test, .Reload = reload}); !r)
    return r;
  if (owner_changed) {
    if (auto r = EnsureSocketOwner(ctx, pool.UID, pool.Version, *owner); !r) return r;
  }
  if (auto r = FreeSharedSocket(ctx, pool.UID, pool.Version); !r) return r;
  return StartSocket(ctx, pool.UID, pool.Version, before, owner_changed);
}

Manager::State Manager::StateOf(const base::Context& ctx, uint32_t uid, std::string_view version) {
  const std::string socket = SocketUnitName(uid, version);
  return {.SocketEnabled = systemd_.IsEnabled(ctx, socket),
          .SocketActive = systemd_.IsActive(ctx, socket),
          .Running = systemd_.IsActive(ctx, UnitName(uid, version))};
}

base::Result<void> Manager::StartSocket(const base::Context& ctx, uint32_t uid, std::string_view version,
                                        const State& before, bool owner_changed) {
  const std::string unit = UnitName(uid, version);
  const std::string socket = SocketUnitName(uid, version);
  if (!before.SocketEnabled) {
    // A master of the earlier form made the socket itself and removes it when it stops: the
    // socket unit makes it again at once, so a visitor misses it no longer than a restart.
    if (before.Running) {
      if (auto r = systemd_.StopLoaded(ctx, unit); !r) return base::Errorf("phpfpm: %w", r.error());
    }
    if (systemd_.IsEnabled(ctx, unit)) {
      if (auto r = systemd_.Disable(ctx, unit); !r) return base::Errorf("phpfpm: %w", r.error());
    }
    if (auto r = systemd_.EnableNow(ctx, socket); !r) return base::Errorf("phpfpm: %w", r.error());
    return {};
  }
  if (before.SocketActive && owner_changed) {
    // The socket's owner is set when it is made; its master goes with it.
    if (auto r = Systemctl(ctx, "stop", unit); !r) return r;
    return Systemctl(ctx, "restart", socket);
  }
  if (before.SocketActive) return {};
  // Enabled, but stopped: whatever stopped it, a change of the pool brings it back.
  return Systemctl(ctx, "start", socket);
}

base::Result<void> Manager::EnsureSocketOwner(const base::Context& ctx, uint32_t uid,
                                              std::string_view version, std::string_view drop_in) {
  const std::string path = SocketOwnerPath(uid, version);
  if (auto made = base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !made)
    return base::Errorf("phpfpm: %w", made.error());
  auto changed = systemd::Manager::WriteUnit(path, drop_in);
  if (!changed) return base::Errorf("phpfpm: %w", changed.error());
  if (!*changed) return {};
  if (auto r = systemd_.DaemonReload(ctx); !r) {
    // Without the file the next change writes it again and reloads then.
    ::unlink(path.c_str());
    return base::Errorf("phpfpm: %w", r.error());
  }
  return {};
}

base::Result<void> Manager::EnsureUnit(const base::Context& ctx, std::string_view version) {
  const std::string path = UnitPath(version);
  const std::string socket_path = SocketUnitPath(version);
  const std::string config_dir = base::Format("%s/%s/fpm/%s", opts_.PoolRoot, version, kAccountsDir);
  auto changed =
      systemd::Manager::WriteUnit(path, RenderUnit(version, opts_.ProgramDir, config_dir, opts_.RunDir));
  if (!changed) return base::Errorf("phpfpm: %w", changed.error());
  auto socket_changed = systemd::Manager::WriteUnit(socket_path, RenderSocketUnit(version, opts_.RunDir));
  if (!socket_changed) return base::Errorf("phpfpm: %w", socket_changed.error());
  if (!*changed && !*socket_changed) return {};
  if (auto r = systemd_.DaemonReload(ctx); !r) {
    // Without the files the next change writes them again and reloads then.
    ::unlink(path.c_str());
    ::unlink(socket_path.c_str());
    return base::Errorf("phpfpm: %w", r.error());
  }
  return {};
}

base::Result<void> Manager::StopMaster(const base::Context& ctx, uint32_t uid, std::string_view version) {
  // Without the version's template no master of it was ever made on this host.
  if (!Exists(UnitPath(version))) return {};
  const std::string unit = UnitName(uid, version);
  const std::string socket = SocketUnitName(uid, version);
  // The master first, then its socket: a request in between would start it again.
  for (const std::string& u : {unit, socket}) {
    if (auto r = systemd_.StopLoaded(ctx, u); !r) return base::Errorf("phpfpm: %w", r.error());
  }
  // The master itself is enabled only in the earlier form.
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

void Manager::SweepAccountPools(const base::Context& ctx, uint32_t uid, std::string_view version) {
  const std::string own = PoolPath(uid, version);
  auto swept =
      SweepStalePools(std::filesystem::path(own).parent_path().string(), own, SocketPath(uid, version));
  if (!swept) {
    opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
    return;
  }
  // A master left on a removed file would fail on every restart, and one that still runs
  // would hold the socket.
  for (const std::string& path : *swept) {
    const std::optional<uint32_t> owner = PoolUID(std::filesystem::path(path).filename().string());
    if (!owner) continue;
    if (auto r = StopMaster(ctx, *owner, version); !r)
      opts_.Logger.Warn("phpfpm: stop the master of a stale pool", {{"path", path}, {"err", r.error()}});
  }
}

base::Result<void> Manager::FreeSharedSocket(const base::Context& ctx, uint32_t uid,
                                             std::string_view version) {
  const std::string shared = SharedPoolPath(uid, version);
  auto swept =
      SweepStalePools(std::filesystem::path(shared).parent_path().string(), "", SocketPath(uid, version));
  if (!swept) {
    opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
    return {};
  }
  if (swept->empty()) return {};
  // The shared master lets the socket go only on a reload, and exits on a set of pools that
  // fails its test.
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
  std::lock_guard lock(mu_);
  const std::string path = PoolPath(uid, version);
  auto previous = base::ReadFile(path);
  if (!previous) {
    if (previous.error().Is(base::ErrNotExist)) return std::optional<bool>();
    return previous.error();
  }
  const std::string text = edit(*previous);
  if (text == *previous) return std::optional<bool>(false);
  // A bad value must not stop the account's PHP: a failed test puts the previous file back
  // before any reload.
  const auto test = [&]() -> base::Result<void> {
    if (auto tested = TestPool(ctx, uid, version); !tested)
      return base::Errorf("phpfpm: test failed after writing %s, rolled back: %w", path, tested.error());
    return {};
  };
  auto applied = conffile::Apply(path, text, {.Service = "phpfpm", .Test = test, .Reload = [&] {
                                                return ReloadPool(ctx, uid, version);
                                              }});
  if (!applied) return applied.error();
  return std::optional<bool>(true);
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

  const std::string needle = socket.empty() ? std::string() : "listen = " + socket;
  for (const auto& e : entries) {
    const std::string p = e.path().string();
    if (e.is_directory(ec) || !p.ends_with(".conf") || p == own) continue;
    auto content = base::ReadFile(p);
    if (!content) continue;
    std::string reason;
    if (!needle.empty() && content->find(needle) != std::string::npos) {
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
      opts_.Logger.Warn("phpfpm: the shared master still holds the socket", {{"socket", path}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<void> Manager::TestConfig(const base::Context& ctx, std::string_view version) {
  return RunTest(ctx, version, base::Format("%s/%s/fpm/php-fpm.conf", opts_.PoolRoot, version));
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

base::Result<void> Manager::Remove(const base::Context& ctx, uint32_t uid, std::string_view version) {
  if (base::Error err = ValidateVersion(version)) return err;
  std::lock_guard lock(mu_);
  SweepAccountPools(ctx, uid, version);
  std::vector<base::Error> errs;
  // The master goes first: with it goes everything the account's PHP started.
  if (auto r = StopMaster(ctx, uid, version); !r) errs.push_back(r.error());
  const std::string path = PoolPath(uid, version);
  if (auto r = conffile::RemoveIfExists(path); !r)
    errs.push_back(base::Errorf("phpfpm: remove %s: %w", path, r.error()));
  if (Exists(SharedPoolPath(uid, version))) {
    if (auto r = RemoveShared(ctx, uid, version); !r) errs.push_back(r.error());
  }
  if (base::Error joined = base::Join(errs)) return joined;
  return {};
}

base::Result<void> Manager::RemoveShared(const base::Context& ctx, uint32_t uid, std::string_view version) {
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
  // Without the version's packages there is no php-fpm to test with and no service to reload
  // (a site made for a version the host never had): the file's removal is all there is.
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

base::Result<void> Manager::Reload(const base::Context& ctx, std::string_view version) {
  const std::string unit = Unit(version);
  auto r = runner_.Run(ctx, {.Argv = {"systemctl", "reload-or-restart", unit}});
  if (base::Error err = RunErr(r))
    return base::Errorf("phpfpm: systemctl reload-or-restart %s: %w (%s)", unit, err, Stderr(r));
  return {};
}

base::Result<void> Manager::ReloadPool(const base::Context& ctx, uint32_t uid, std::string_view version) {
  const std::string unit = UnitName(uid, version);
  return Systemctl(ctx, "try-reload-or-restart", unit);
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
    if (auto r = MoveShared(ctx, v); !r)
      opts_.Logger.Warn("phpfpm: account pools left on the shared master",
                        {{"version", v}, {"err", r.error()}});
  }
}

base::Result<void> Manager::MoveShared(const base::Context& ctx, std::string_view version) {
  std::lock_guard lock(mu_);
  struct Move {
    uint32_t UID = 0;
    std::string Shared;  // the pool's text on the shared master
  };
  std::vector<Move> moves;
  const std::string dir = std::filesystem::path(SharedPoolPath(0, version)).parent_path().string();
  // The pools of accounts that are gone would fail the shared master's test below.
  if (auto swept = SweepStalePools(dir, "", ""); !swept)
    opts_.Logger.Warn("phpfpm: stale-pool sweep failed", {{"err", swept.error()}});
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<uint32_t> uid = PoolUID(name);
    if (!uid) continue;
    auto content = base::ReadFile(it->path().string());
    // A pool whose account is gone is left to the sweeps; one not written here is not ours.
    if (!content || !content->starts_with(kManagedHead) || !StaleReason(name, *content).empty()) continue;
    moves.push_back({.UID = *uid, .Shared = std::move(*content)});
  }
  if (moves.empty()) return {};
  std::ranges::sort(moves, {}, &Move::UID);
  if (auto r = EnsureUnit(ctx, version); !r) return r;

  std::vector<Move> moved;
  std::vector<std::string> written;  // pool files this move made
  for (Move& m : moves) {
    const std::string path = PoolPath(m.UID, version);
    if (!Exists(path)) {
      const std::string text =
          WithListenKey(WithMaster(m.Shared, m.UID, version), SocketPath(m.UID, version));
      if (auto w = conffile::WriteIfChanged(path, text); !w) {
        opts_.Logger.Warn("phpfpm: move pool", {{"path", path}, {"err", w.error()}});
        continue;
      }
      if (auto tested = TestPool(ctx, m.UID, version); !tested) {
        ::unlink(path.c_str());
        opts_.Logger.Warn("phpfpm: move pool", {{"path", path}, {"err", tested.error()}});
        continue;
      }
      written.push_back(path);
    }
    moved.push_back(std::move(m));
  }
  if (moved.empty()) return {};
  for (const Move& m : moved) ::unlink(SharedPoolPath(m.UID, version).c_str());
  if (auto tested = TestConfig(ctx, version); !tested) {
    // Put back as it was: the shared master must not be reloaded on this set, and the pools'
    // sockets stay its own.
    for (const Move& m : moved) (void)conffile::WriteIfChanged(SharedPoolPath(m.UID, version), m.Shared);
    for (const std::string& path : written) ::unlink(path.c_str());
    return base::Errorf("phpfpm: shared master fails its test without the account pools: %w", tested.error());
  }
  std::vector<base::Error> errs;
  if (auto r = Reload(ctx, version); !r) {
    errs.push_back(r.error());
  } else {
    // The masters of their own that this move made start only once the shared one let go.
    for (const Move& m : moved) {
      if (std::ranges::find(written, PoolPath(m.UID, version)) != written.end())
        AwaitSocketGone(m.UID, version);
    }
  }
  // Each socket keeps the owner, group and mode its pool gave it. A pool that had a file of its
  // own already is left to its next change, which moves an earlier form of master too.
  bool owners_changed = false;
  std::vector<std::string> units;
  for (const Move& m : moved) {
    const std::string path = PoolPath(m.UID, version);
    if (std::ranges::find(written, path) == written.end()) continue;
    auto owner = SocketOwnerOf(base::ReadFile(path).value_or(""));
    if (!owner) {
      errs.push_back(base::Errorf("phpfpm: %s: %w", path, owner.error()));
      continue;
    }
    const std::string owner_path = SocketOwnerPath(m.UID, version);
    (void)base::MkdirAll(std::filesystem::path(owner_path).parent_path().string(), 0755);
    auto changed = systemd::Manager::WriteUnit(owner_path, *owner);
    if (!changed) {
      errs.push_back(base::Errorf("phpfpm: %w", changed.error()));
      continue;
    }
    owners_changed = owners_changed || *changed;
    units.push_back(SocketUnitName(m.UID, version));
  }
  if (owners_changed) {
    if (auto r = systemd_.DaemonReload(ctx); !r) errs.push_back(base::Errorf("phpfpm: %w", r.error()));
  }
  if (!units.empty()) {
    if (auto r = systemd_.EnableNow(ctx, units); !r) errs.push_back(base::Errorf("phpfpm: %w", r.error()));
  }
  opts_.Logger.Info("phpfpm: account pools moved onto masters of their own",
                    {{"version", version}, {"pools", static_cast<int64_t>(moved.size())}});
  if (base::Error joined = base::Join(errs)) return joined;
  return {};
}

namespace {

// Proc is what StopIdleMasters reads of a process.
struct Proc {
  int64_t Pid = 0;
  int64_t Parent = 0;
  uint32_t Owner = 0;  // the owner of its /proc directory: its user
  std::string Title;   // its command line, arguments joined by spaces
};

std::vector<Proc> ReadProcs(const std::string& root) {
  std::vector<Proc> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = base::ParseInt<int64_t>(it->path().filename().string());
    if (!pid) continue;
    // A process that ended meanwhile is left out.
    auto stat = base::ReadFile(it->path().string() + "/stat");
    auto cmdline = base::ReadFile(it->path().string() + "/cmdline");
    if (!stat || !cmdline) continue;
    // The name in parentheses may hold anything; the fields after its last ')' do not.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string_view> fields = base::Fields(std::string_view(*stat).substr(close + 1));
    // A worker that ended and waits for its master to reap it serves no one.
    if (fields.size() < 2 || fields[0] == "Z") continue;
    const auto parent = base::ParseInt<int64_t>(fields[1]);
    struct stat st {};
    if (!parent || ::stat(it->path().c_str(), &st) != 0) continue;
    std::ranges::replace(*cmdline, '\0', ' ');
    out.push_back(
        {.Pid = *pid, .Parent = *parent, .Owner = st.st_uid, .Title = std::string(base::Trim(*cmdline))});
  }
  return out;
}

}  // namespace

void Manager::StopIdleMasters(const base::Context& ctx, std::chrono::steady_clock::time_point now) {
  if (opts_.IdleStop.count() <= 0) return;
  const std::vector<Proc> procs = ReadProcs(opts_.ProcRoot);
  std::map<int64_t, int64_t> children;
  for (const Proc& p : procs) ++children[p.Parent];
  // php-fpm names its master by its configuration once it runs, and has the command line it
  // was started with until then: the masters of this manager's pools are those of its own
  // pool files.
  constexpr std::string_view kMaster = "php-fpm: master process (";
  constexpr std::string_view kConfig = " --fpm-config ";
  std::map<std::string, bool, std::less<>> masters;  // unit: whether it has no worker
  for (const Proc& p : procs) {
    // Anyone can name a process so; only the masters' user runs the masters.
    if (p.Owner != opts_.MasterUID) continue;
    std::string_view config;
    if (p.Title.starts_with(kMaster) && p.Title.ends_with(')')) {
      config = std::string_view(p.Title).substr(kMaster.size(), p.Title.size() - kMaster.size() - 1);
    } else if (const size_t at = p.Title.find(kConfig);
               at != std::string::npos && p.Title.find(" -t ") == std::string::npos) {
      config = std::string_view(p.Title).substr(at + kConfig.size());
      config = config.substr(0, config.find(' '));
    } else {
      continue;
    }
    const std::string file = std::filesystem::path(config).filename().string();
    const std::optional<uint32_t> uid = PoolUID(file);
    if (!uid) continue;
    for (std::string_view v : SupportedVersions()) {
      if (PoolPath(*uid, v) != config) continue;
      const auto it = children.find(p.Pid);
      const bool idle = it == children.end() || it->second == 0;
      // Two at once (a master and the one that replaces it): idle only when both are.
      if (auto [m, fresh] = masters.try_emplace(UnitName(*uid, v), idle); !fresh)
        m->second = m->second && idle;
    }
  }
  std::vector<std::string> due;
  {
    std::lock_guard lock(idle_mu_);
    std::erase_if(idle_since_, [&](const auto& e) {
      const auto m = masters.find(e.first);
      return m == masters.end() || !m->second;
    });
    for (const auto& [unit, idle] : masters) {
      if (!idle) continue;
      const auto [it, fresh] = idle_since_.try_emplace(unit, now);
      if (!fresh && now - it->second >= opts_.IdleStop) due.push_back(unit);
    }
  }
  for (const std::string& unit : due) {
    const std::string socket = unit.substr(0, unit.size() - std::string_view(".service").size()) + ".socket";
    std::lock_guard lock(mu_);
    // A master of the earlier form is all that serves its sites: it stays.
    if (!systemd_.IsActive(ctx, socket)) continue;
    if (auto r = Systemctl(ctx, "stop", unit); !r) {
      opts_.Logger.Warn("phpfpm: stop an idle master", {{"unit", unit}, {"err", r.error()}});
      continue;
    }
    opts_.Logger.Info("phpfpm: idle master stopped", {{"unit", unit}});
    std::lock_guard idle(idle_mu_);
    idle_since_.erase(unit);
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
