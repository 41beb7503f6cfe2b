// systemd through systemctl. State-changing calls (daemon-reload, enable, stop, disable,
// set-property) of every Manager share one lock, which the main routine owns and hands to
// each Manager it builds, so that no two of them run at once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::systemd {

class Manager {
 public:
  // runner runs systemctl (with LC_ALL=C in production); systemctl_lock is the process-wide
  // lock of state-changing calls and must outlive the manager.
  Manager(base::Runner& runner, std::mutex& systemctl_lock) : runner_(runner), lock_(systemctl_lock) {}

  base::Result<void> DaemonReload(const base::Context& ctx);
  base::Result<void> EnableNow(const base::Context& ctx, const std::string& unit);
  // EnableNow of several units is one systemctl call, and one reload of systemd's.
  base::Result<void> EnableNow(const base::Context& ctx, const std::vector<std::string>& units);
  base::Result<void> Stop(const base::Context& ctx, const std::string& unit);
  // StopLoaded stops unit when systemd has it loaded; one it does not know is already stopped.
  base::Result<void> StopLoaded(const base::Context& ctx, const std::string& unit);
  base::Result<void> Disable(const base::Context& ctx, const std::string& unit);
  base::Result<void> SetProperty(const base::Context& ctx, const std::string& unit,
                                 const std::vector<std::string>& properties);
  // IsActive is true for "active" and "activating"; any failure reads as not active.
  bool IsActive(const base::Context& ctx, const std::string& unit);
  // IsEnabled is true for "enabled"; any failure reads as not enabled.
  bool IsEnabled(const base::Context& ctx, const std::string& unit);

  // WriteUnit replaces a unit file (or drop-in) atomically with mode 0644 when its content
  // differs, and reports whether it wrote. It does not reload systemd.
  static base::Result<bool> WriteUnit(const std::string& path, std::string_view content);

  // SystemctlLock lets a sibling manager with another runner share the lock.
  std::mutex& SystemctlLock() const { return lock_; }

 private:
  // RunLocked runs systemctl with args; an exit status of also_fine, when not 0, is no failure.
  base::Result<void> RunLocked(const base::Context& ctx, std::vector<std::string> args, int also_fine = 0);

  base::Runner& runner_;
  std::mutex& lock_;
};

}  // namespace vestrion::agent::systemd
