// The SSH jail: an sshd drop-in that treats members of the hosting group specially (public key
// or panel password, every session forced through a wrapper), the wrapper that hands sessions
// to the cage-enter and SFTP helpers, and the managed PAM block that runs the password helper.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::ssh {

inline constexpr std::string_view kDropInPath = "/etc/ssh/sshd_config.d/10-vestrion.conf";
inline constexpr std::string_view kWrapperPath = "/usr/local/sbin/vestrion-ssh-jail";
inline constexpr std::string_view kPAMPath = "/etc/pam.d/sshd";
inline constexpr std::string_view kPrivSepDir = "/run/sshd";

inline constexpr std::string_view kPAMBegin = "# >>> vestrion-authd hook (managed) >>>";
inline constexpr std::string_view kPAMEnd = "# <<< vestrion-authd hook (managed) <<<";

// The built-in texts of the three managed pieces.
std::string_view DropInText();
std::string_view WrapperText();
std::string_view PAMBlock();

// Where the jail lives; tests point it into a temporary directory.
struct JailPaths {
  std::string DropIn = std::string(kDropInPath);
  std::string Wrapper = std::string(kWrapperPath);
  std::string PAM = std::string(kPAMPath);
  // sshd's privilege separation directory, which "sshd -t" requires.
  std::string PrivSepDir = std::string(kPrivSepDir);
};

struct InstallResult {
  std::string DropInPath;
  std::string WrapperPath;
  bool AlreadyInstalled = false;
};

struct JailStatus {
  bool DropInPresent = false;
  bool WrapperPresent = false;
};

// WriteIfDiffers puts content at path with mode unless the file holds it already (then only
// its mode is corrected), through path + ".tmp" and a rename; it reports whether it wrote.
base::Result<bool> WriteIfDiffers(const std::string& path, std::string_view content, mode_t mode);

// PatchPAMConfig puts the managed block in text: in place of the old block when the markers
// stand in order, else in front of the first line. Text outside the block stays byte for byte.
// Changed is false when the text holds the block already.
struct PatchedPAM {
  std::string Text;
  bool Changed = false;
};
PatchedPAM PatchPAMConfig(std::string_view text);

class JailManager {
 public:
  // runner runs sshd, the group tools and systemctl with the agent's environment; systemd
  // gives the process-wide lock of state-changing systemctl calls and the units' state.
  JailManager(base::Runner& runner, systemd::Manager& systemd, JailPaths paths = {})
      : runner_(runner), systemd_(systemd), paths_(std::move(paths)) {}

  // Install writes what differs of the drop-in and the wrapper, makes sure the hosting group
  // exists, and, when a file changed or an earlier Install did not get as far as reloading
  // sshd, validates sshd's configuration (removing the drop-in when sshd refuses it) and
  // reloads sshd. That owed reload is kept on disk beside the drop-in until a reload
  // succeeds, so that neither a failed step nor a restart of the agent turns it into
  // "already installed".
  base::Result<InstallResult> Install(const base::Context& ctx);
  // Status: each file is present when it holds the built-in text byte for byte.
  JailStatus Status() const;
  // SSHDActive reports whether ssh.service, or else sshd.service, is active.
  bool SSHDActive(const base::Context& ctx);
  // InstallPAMHook puts the managed block in the PAM file and reports whether it rewrote it.
  base::Result<bool> InstallPAMHook();

 private:
  base::Result<void> EnsureGroup(const base::Context& ctx);
  base::Result<void> EnsurePrivSepDir() const;
  base::Result<void> ValidateSSHDConfig(const base::Context& ctx);
  base::Result<void> ReloadSSHD(const base::Context& ctx);
  std::string ReloadPendingPath() const;
  base::Result<void> MarkReloadPending() const;
  bool ReloadPending() const;

  base::Runner& runner_;
  systemd::Manager& systemd_;
  JailPaths paths_;
  // Serialises Install and InstallPAMHook: the start-up task and an RPC call may run them at
  // once, and both write through the same temporary files.
  std::mutex install_mu_;
};

}  // namespace vestrion::agent::ssh
