// The user slice of a hosting account, "user-<uid>.slice": its CPU, memory and task limits
// live in the drop-in "user-<uid>.slice.d/limits.conf" and are also set on the running slice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::agent::slice {

inline constexpr std::string_view kDefaultDropInRoot = "/etc/systemd/system";

// DropInDirs are the directories in which a slice's drop-ins can live: the one Apply writes
// "limits.conf" into, and the two in which "systemctl set-property" keeps the properties it
// sets (persistent ones, and those set with --runtime).
struct DropInDirs {
  std::string DropInRoot = std::string(kDefaultDropInRoot);
  std::string Control = "/etc/systemd/system.control";
  std::string RuntimeControl = "/run/systemd/system.control";

  // Under gives the same directories below root, a host tree kept elsewhere.
  static DropInDirs Under(std::string_view root);
};

class Manager {
 public:
  // dirs are where the drop-ins live (an empty one is left alone); cpus bounds the CPU quota
  // that limits may ask for.
  Manager(systemd::Manager& systemd, DropInDirs dirs, types::HostCPUs cpus);

  // Apply writes the drop-in (reloading systemd only when it changed) and always sets the
  // live properties.
  base::Result<void> Apply(const base::Context& ctx, uint32_t uid, const types::Limits& limits);
  // Remove deletes the slice's drop-in directory from every place Apply and set-property may
  // have put one, reloads systemd and stops the slice, so that systemd unloads it.
  base::Result<void> Remove(const base::Context& ctx, uint32_t uid);
  bool IsActive(const base::Context& ctx, uint32_t uid);

  std::string DropInPath(uint32_t uid) const;

 private:
  systemd::Manager& systemd_;
  DropInDirs dirs_;
  types::HostCPUs cpus_;
};

// UnitName is "user-<uid>.slice".
std::string UnitName(uint32_t uid);
// RenderDropIn is the drop-in text for limits.
std::string RenderDropIn(const types::Limits& limits);

}  // namespace vestrion::agent::slice
