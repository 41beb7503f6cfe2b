#include "agent/groups/ssh/jail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent/groups/ssh/group.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::ssh {
namespace {

constexpr std::string_view kDropIn =
    "# Managed by the Vestrion panel: do not edit by hand, changes are overwritten.\n"
    "#\n"
    "# The panel adds every hosting user to the group vestrion-users. For its members:\n"
    "#  - the authorized-keys file is pinned to the home and rewritten by SetAuthorizedKeys\n"
    "#    whenever the panel's key list changes;\n"
    "#  - either a public key or the panel password is accepted; the password is verified\n"
    "#    through PAM, the password helper and the password-check daemon against the panel\n"
    "#    database, while the global PasswordAuthentication setting stays in force for every\n"
    "#    other user;\n"
    "#  - interactive sessions and SFTP both go through the jail wrapper.\n"
    "# sshd's own ChrootDirectory is not used: it needs root-owned directories, while the homes\n"
    "# are owned by their accounts with mode 0701.\n"
    "Match Group vestrion-users\n"
    "    # %h is the home from the passwd entry, /home/u<uid>; the login name would not match\n"
    "    # the layout on disk.\n"
    "    AuthorizedKeysFile %h/.ssh/authorized_keys\n"
    "    PubkeyAuthentication yes\n"
    "    PasswordAuthentication yes\n"
    "    KbdInteractiveAuthentication no\n"
    "    AuthenticationMethods publickey password\n"
    "    PermitTTY yes\n"
    "    X11Forwarding no\n"
    "    AllowAgentForwarding no\n"
    "    AllowTcpForwarding no\n"
    "    GatewayPorts no\n"
    "    PermitTunnel no\n"
    "    ForceCommand /usr/local/sbin/vestrion-ssh-jail\n";

constexpr std::string_view kWrapper =
    "#!/bin/sh\n"
    "# Managed by the Vestrion panel: do not edit by hand, changes are overwritten.\n"
    "#\n"
    "# sshd runs this for every session of a hosting user, after it has dropped to the\n"
    "# account's uid. Interactive and command sessions go to the cage-enter helper; SFTP goes\n"
    "# to the setuid chroot helper, which takes no arguments and derives the account from its\n"
    "# real uid. A command given to ssh stays in SSH_ORIGINAL_COMMAND for the session.\n"
    "set -e\n"
    "case \"${SSH_ORIGINAL_COMMAND:-}\" in\n"
    "  internal-sftp* | *\"/sftp-server\"* | sftp-server*)\n"
    "    if [ -x /opt/vestrion/vestrion-sftp-chroot ]; then\n"
    "      exec /opt/vestrion/vestrion-sftp-chroot\n"
    "    fi\n"
    "    echo \"vestrion-ssh-jail: sftp chroot helper not found\" >&2\n"
    "    exit 127\n"
    "    ;;\n"
    "esac\n"
    "exec /opt/vestrion/vestrion-cage-enter\n";

constexpr std::string_view kPAMBlockText =
    "# >>> vestrion-authd hook (managed) >>>\n"
    "auth [success=done default=ignore] pam_exec.so quiet expose_authtok /opt/vestrion/vestrion-pam-auth\n"
    "# <<< vestrion-authd hook (managed) <<<\n";

std::string ParentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// OnDiskIs reads path and compares it with want; a file that cannot be read is absent.
bool OnDiskIs(const std::string& path, std::string_view want) {
  auto cur = base::ReadFile(path);
  return cur && *cur == want;
}

base::Error RunError(const base::Result<base::CommandResult>& run) {
  return run ? run->ExitErr() : run.error();
}

}  // namespace

std::string_view DropInText() {
  return kDropIn;
}
std::string_view WrapperText() {
  return kWrapper;
}
std::string_view PAMBlock() {
  return kPAMBlockText;
}

base::Result<bool> WriteIfDiffers(const std::string& path, std::string_view content, mode_t mode) {
  auto cur = base::ReadFile(path);
  if (!cur && !cur.error().Is(base::ErrNotExist)) return cur.error();
  if (cur && *cur == content) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
      return base::PathError("chmod", path, errno);
    return false;
  }
  if (auto r = base::MkdirAll(ParentDir(path), 0755); !r) return r.error();
  const std::string tmp = path + ".tmp";
  {
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return base::PathError("open", tmp, errno);
    auto fail = [&](base::Error e) -> base::Result<bool> {
      ::unlink(tmp.c_str());
      return e;
    };
    if (auto w = base::WriteAll(fd.get(), content); !w) return fail(w.error());
    if (::fchmod(fd.get(), mode) != 0) return fail(base::PathError("chmod", tmp, errno));
    if (::fsync(fd.get()) != 0) return fail(base::PathError("sync", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::PathError("rename", tmp, err);
  }
  return true;
}

PatchedPAM PatchPAMConfig(std::string_view text) {
  const size_t begin = text.find(kPAMBegin);
  const size_t end = text.find(kPAMEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || begin >= end) {
    std::string out(kPAMBlockText);
    out += text;
    return {.Text = std::move(out), .Changed = true};
  }
  size_t stop = end + kPAMEnd.size();
  if (stop < text.size() && text[stop] == '\n') ++stop;
  std::string out(text.substr(0, begin));
  out += kPAMBlockText;
  out += text.substr(stop);
  if (out == text) return {.Text = std::string(text), .Changed = false};
  return {.Text = std::move(out), .Changed = true};
}

base::Result<void> JailManager::EnsureGroup(const base::Context& ctx) {
  const std::string group(kHostingGroup);
  if (auto run = runner_.Run(ctx, {.Argv = {"getent", "group", group}}); !RunError(run)) return {};
  auto run = base::RunAccountTool(runner_, ctx, {.Argv = {"groupadd", "--system", group}});
  if (const base::Error err = RunError(run))
    return base::CommandError(base::Format("ssh: groupadd %s", group), err, run ? run->Combined : "");
  return {};
}

// sshd's service makes this directory each time it starts sshd; where sshd has not run since boot
// (no systemd, a socket-activated sshd) it is missing, and sshd refuses to test its
// configuration without it.
base::Result<void> JailManager::EnsurePrivSepDir() const {
  return base::MkdirAll(paths_.PrivSepDir, 0755);
}

base::Result<void> JailManager::ValidateSSHDConfig(const base::Context& ctx) {
  if (auto dir = EnsurePrivSepDir(); !dir) return dir.error();
  auto run = runner_.Run(ctx, {.Argv = {"sshd", "-t"}});
  if (const base::Error err = RunError(run))
    return base::CommandError("sshd -t", err, run ? run->Combined : "");
  return {};
}

base::Result<void> JailManager::ReloadSSHD(const base::Context& ctx) {
  base::Error last;
  for (const char* unit : {"ssh.service", "sshd.service"}) {
    const std::lock_guard lock(systemd_.SystemctlLock());
    auto run = runner_.Run(ctx, {.Argv = {"systemctl", "reload-or-restart", unit}});
    const base::Error err = RunError(run);
    if (!err) return {};
    last = base::CommandError(base::Format("systemctl reload-or-restart %s", unit), err,
                              run ? run->Combined : "");
  }
  return last;
}

// Beside the drop-in, so that it lives as long as the files it speaks for; sshd reads only the
// directory's *.conf files.
std::string JailManager::ReloadPendingPath() const {
  return paths_.DropIn + ".reload-pending";
}

base::Result<void> JailManager::MarkReloadPending() const {
  if (auto r = base::MkdirAll(ParentDir(paths_.DropIn), 0755); !r) return r.error();
  return base::WriteFileAtomic(ReloadPendingPath(),
                               "# vestrion-agent: sshd has not been reloaded since the SSH jail changed.\n");
}

// A marker that cannot be looked at counts as owed: one reload too many costs nothing.
bool JailManager::ReloadPending() const {
  return ::access(ReloadPendingPath().c_str(), F_OK) == 0 || errno != ENOENT;
}

base::Result<InstallResult> JailManager::Install(const base::Context& ctx) {
  const std::lock_guard lock(install_mu_);
  // The reload is marked owed before a file changes: an agent that stops between the writes and
  // the reload leaves the mark for the next one.
  if (!OnDiskIs(paths_.DropIn, kDropIn) || !OnDiskIs(paths_.Wrapper, kWrapper)) {
    if (auto m = MarkReloadPending(); !m) return base::Errorf("ssh: mark reload pending: %w", m.error());
  }
  auto drop_in = WriteIfDiffers(paths_.DropIn, kDropIn, 0644);
  if (!drop_in) return base::Errorf("ssh: snippet: %w", drop_in.error());
  auto wrapper = WriteIfDiffers(paths_.Wrapper, kWrapper, 0755);
  if (!wrapper) return base::Errorf("ssh: wrapper: %w", wrapper.error());
  if (auto g = EnsureGroup(ctx); !g) return g.error();

  InstallResult out{.DropInPath = paths_.DropIn, .WrapperPath = paths_.Wrapper, .AlreadyInstalled = true};
  if (!*drop_in && !*wrapper && !ReloadPending()) return out;
  if (auto v = ValidateSSHDConfig(ctx); !v) {
    // A configuration sshd refuses must not stay for its next start.
    ::unlink(paths_.DropIn.c_str());
    return base::Errorf("ssh: config validation failed, rolled back: %w", v.error());
  }
  if (auto r = ReloadSSHD(ctx); !r) return r.error();
  // sshd runs the jail now. A marker that stays behind only costs the next Install a reload.
  ::unlink(ReloadPendingPath().c_str());
  out.AlreadyInstalled = false;
  return out;
}

JailStatus JailManager::Status() const {
  return {.DropInPresent = OnDiskIs(paths_.DropIn, kDropIn),
          .WrapperPresent = OnDiskIs(paths_.Wrapper, kWrapper)};
}

bool JailManager::SSHDActive(const base::Context& ctx) {
  return systemd_.IsActive(ctx, "ssh.service") || systemd_.IsActive(ctx, "sshd.service");
}

base::Result<bool> JailManager::InstallPAMHook() {
  const std::lock_guard lock(install_mu_);
  auto cur = base::ReadFile(paths_.PAM);
  if (!cur) return base::Errorf("ssh: read %s: %w", paths_.PAM, cur.error());
  PatchedPAM patched = PatchPAMConfig(*cur);
  if (!patched.Changed) return false;
  const std::string tmp = paths_.PAM + ".tmp";
  {
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    base::Result<void> w =
        fd ? base::WriteAll(fd.get(), patched.Text) : base::Result<void>(base::SysError(errno));
    if (w && ::fchmod(fd.get(), 0644) != 0) w = base::SysError(errno);
    if (w && ::fsync(fd.get()) != 0) w = base::SysError(errno);
    if (!w) {
      if (fd) ::unlink(tmp.c_str());
      return base::Errorf("ssh: write %s: %w", tmp, w.error());
    }
  }
  if (::rename(tmp.c_str(), paths_.PAM.c_str()) != 0) {
    const base::Error err = base::SysError(errno);
    ::unlink(tmp.c_str());
    return base::Errorf("ssh: rename %s: %w", paths_.PAM, err);
  }
  return true;
}

}  // namespace vestrion::agent::ssh
