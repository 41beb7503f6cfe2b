/*
 * Builds the systemd-run command lines that put an account's shell or job into its cage; nothing
 * is started here. SpawnCommand and JobCommand both go through CageRun, which adds identity,
 * environment and the properties from SpawnProperties, and then append their own bash arguments.
 * SpawnProperties in turn joins the fixed host paths, the account's files, the result of
 * ServiceBinds and the sandbox settings. The account's passwd and group files must already exist
 * under kDefaultRoot when the command is run.
 */
#include "agent/host/cage/shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "agent/host/cage/cage.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::cage {
namespace {

// Paths of the host that every shell sees read-only on its otherwise empty root.
constexpr std::array<std::string_view, 21> kReadOnlyBinds = {
    "/usr",
    "/bin",
    "/sbin",
    "/lib",
    "/lib64",
    "/etc/alternatives",
    "/etc/ssl",
    "/etc/ld.so.cache",
    "/etc/ld.so.conf",
    "/etc/ld.so.conf.d",
    "/etc/resolv.conf",
    "/etc/nsswitch.conf",
    "/etc/host.conf",
    "/etc/hosts",
    "/etc/localtime",
    "/etc/timezone",
    "/etc/profile",
    "/etc/profile.d",
    "/etc/bash.bashrc",
    "/etc/bash_completion.d",
    "/etc/inputrc",
};

// The order of the two SystemCallFilter lines matters: the first makes the filter an allow list,
// and the second, with its ~, takes groups back out of it. A denied call fails with EPERM and does
// not kill the process. The two empty capability settings leave the service with none.
constexpr std::array<std::string_view, 21> kSandbox = {
    "PrivateTmp=yes",
    "PrivateDevices=yes",
    "ProtectProc=invisible",
    "ProcSubset=pid",
    "NoNewPrivileges=yes",
    "ProtectKernelTunables=yes",
    "ProtectKernelModules=yes",
    "ProtectKernelLogs=yes",
    "ProtectControlGroups=yes",
    "ProtectClock=yes",
    "ProtectHostname=yes",
    "RestrictNamespaces=yes",
    "RestrictRealtime=yes",
    "RestrictSUIDSGID=yes",
    "LockPersonality=yes",
    "SystemCallArchitectures=native",
    "SystemCallFilter=@system-service",
    "SystemCallFilter=~@privileged @resources @mount @debug @cpu-emulation @obsolete @raw-io @reboot @swap",
    "SystemCallErrorNumber=EPERM",
    "CapabilityBoundingSet=",
    "AmbientCapabilities=",
};

// IsVersion is a PHP version's directory name ("8.2"): a name that could carry a blank or a
// colon would change what the property binds.
bool IsVersion(std::string_view name) {
  // Checks the characters only: "8.2" passes, while "8.1 x", "8.0:" and "x" do not.
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> ServiceBinds(uint32_t uid, const ServicePaths& paths) {
  std::vector<std::string> binds;
  // Only cli and mods-available: the version's fpm/pool.d names every account and its paths.
  std::vector<std::string> versions;
  // A PHP directory that is missing or unreadable is no error: the version list stays empty and
  // the database and cache bindings below are still added.
  if (base::UniqueFd root(::open(paths.PHPRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root) {
    if (auto entries = base::ReadDirAt(root.get()); entries) {
      for (const base::DirEntry& e : *entries) {
        if (IsVersion(e.Name)) versions.push_back(e.Name);
      }
    }
  }
  // Gives the bindings a fixed order whatever order the directory is read in. The order is
  // textual, so "10.0" would come before "8.2".
  std::ranges::sort(versions);
  for (const std::string& v : versions) {
    for (const char* sub : {"cli", "mods-available"}) {
      const std::string dir = base::Format("%s/%s/%s", paths.PHPRoot, v, sub);
      // This binding has no leading "-", so systemd would refuse to start the unit if the source
      // were missing; hence the check that the directory exists.
      if (IsDirectory(dir)) binds.push_back(base::Format("BindReadOnlyPaths=%s:/etc/php/%s/%s", dir, v, sub));
    }
  }
  // The directory, not the socket: the server makes a new socket each time it starts.
  binds.push_back(base::Format("BindReadOnlyPaths=-%s:/run/mysqld", paths.DatabaseRunDir));
  // The "-" before the source tells systemd to skip the binding when the source does not exist, so
  // a host without a database server can still start shells.
  binds.push_back(base::Format("BindReadOnlyPaths=-%s:/var/run/mysqld", paths.DatabaseRunDir));
  // The uid is part of both paths: for 20001 only /run/vestrion/redis/u20001 appears, and the
  // directories of other accounts stay out of view.
  binds.push_back(
      base::Format("BindReadOnlyPaths=-%s/u%d:/run/vestrion/redis/u%d", paths.CacheRunRoot, uid, uid));
  return binds;
}

std::vector<std::string> SpawnProperties(uint32_t uid) {
  std::vector<std::string> props;
  std::vector<std::string> services = ServiceBinds(uid);
  // One root file system, the fixed paths, three entries for passwd, group and home, then the
  // services and the sandbox: 46 plus the services. The tests rely on this count and order.
  props.reserve(1 + kReadOnlyBinds.size() + 3 + services.size() + kSandbox.size());
  // An empty read-only file system covers the host's whole tree; the bindings that follow bring
  // back selected parts.
  props.emplace_back("TemporaryFileSystem=/:ro");
  for (std::string_view path : kReadOnlyBinds) props.push_back("BindReadOnlyPaths=" + std::string(path));
  const std::string skel(kDefaultRoot);
  // There is no "-" here, so the unit fails to start when WritePasswd has not written the
  // account's files. The path is fixed to kDefaultRoot: files written under another root are not
  // found.
  props.push_back(base::Format("BindReadOnlyPaths=%s/etc/passwd-%d:/etc/passwd", skel, uid));
  props.push_back(base::Format("BindReadOnlyPaths=%s/etc/group-%d:/etc/group", skel, uid));
  // BindPaths, unlike BindReadOnlyPaths, leaves the target writable. With no second path, the home
  // appears at the same place inside.
  props.push_back(base::Format("BindPaths=/home/u%d", uid));
  for (std::string& b : services) props.push_back(std::move(b));
  for (std::string_view p : kSandbox) props.emplace_back(p);
  return props;
}

std::string TransientUnitName(uint32_t uid) {
  return base::Format("vestrion-shell-%d-%d", uid, RandSuffix());
}

std::string LoginName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. A
  // lookup error, including a record too large for the buffer, also ends in the generated name.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    // pw_name points into the local buffer; the conversion to std::string copies it before the
    // buffer goes away.
    return found->pw_name;
  }
  return base::Format("u%d", uid);
}

namespace {

// CageRun is the systemd-run command line up to the unit's properties: the account's identity,
// slice, fresh unit and environment, and how the service's standard streams reach systemd-run's.
std::vector<std::string> CageRun(uint32_t uid, bool terminal) {
  // The name serves only USER and LOGNAME. The uid, the equally numbered gid, the slice and the
  // home directory all derive from the number, so a renamed account keeps its cage.
  const std::string name = LoginName(uid);
  std::vector<std::string> argv = {
      "systemd-run",
      "--quiet",
      "--collect",
      "--wait",
      "--service-type=exec",
      base::Format("--uid=%d", uid),
      base::Format("--gid=%d", uid),
      base::Format("--slice=user-%d.slice", uid),
      "--unit=" + TransientUnitName(uid),
      base::Format("--setenv=HOME=/home/u%d", uid),
      "--setenv=USER=" + name,
      "--setenv=LOGNAME=" + name,
      "--setenv=SHELL=/bin/bash",
      "--setenv=PATH=/usr/local/bin:/usr/bin:/bin",
      "--setenv=LANG=C.UTF-8",
      "--setenv=LC_ALL=C.UTF-8",
  };
  // Exactly one of the two is passed: --pty gives the service a terminal, --pipe hands it
  // systemd-run's own streams. TERM is set only where there is a terminal to describe.
  if (terminal) {
    argv.emplace_back("--pty");
    argv.emplace_back("--setenv=TERM=xterm-256color");
  } else {
    argv.emplace_back("--pipe");
  }
  // Each property is a single argument, so the blanks in a SystemCallFilter value need no quoting.
  // They must stay ahead of the program the callers append, because systemd-run treats what
  // follows the program as its arguments.
  for (auto& p : SpawnProperties(uid)) argv.push_back("--property=" + std::move(p));
  return argv;
}

}  // namespace

base::Result<base::Command> SpawnCommand(uint32_t uid) {
  // Refused before CageRun, so no command line with root's identity is ever assembled.
  if (uid == 0) return base::New("cage: refusing to spawn for uid 0");
  std::vector<std::string> argv = CageRun(uid, /*terminal=*/true);
  argv.emplace_back("/bin/bash");
  // A login shell reads /etc/profile, which is among the read-only bindings.
  argv.emplace_back("-l");
  return base::Command{.Argv = std::move(argv)};
}

base::Result<base::Command> JobCommand(uint32_t uid, std::string_view script) {
  if (uid == 0) return base::New("cage: refusing to spawn for uid 0");
  std::vector<std::string> argv = CageRun(uid, /*terminal=*/false);
  argv.emplace_back("/bin/bash");
  argv.emplace_back("-c");
  // The whole script is one argument, added without quoting or splitting, so that bash interprets
  // it as a command line.
  argv.emplace_back(script);
  return base::Command{.Argv = std::move(argv)};
}

}  // namespace vestrion::agent::cage
