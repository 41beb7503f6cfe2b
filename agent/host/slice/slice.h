// The user slice of a hosting account, "user-<uid>.slice": its CPU, memory and task limits
// live in the drop-in "user-<uid>.slice.d/limits.conf" and are also set on the running slice.
#pragma once

#include <cstdint>
#include <string>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::agent::slice {

inline constexpr std::string_view kDefaultDropInRoot = "/etc/systemd/system";

class Manager {
 public:
  // drop_in_root is where unit drop-ins live (kDefaultDropInRoot when empty); cpus bounds the
  // CPU quota that limits may ask for.
  Manager(systemd::Manager& systemd, std::string drop_in_root, types::HostCPUs cpus);

  // Apply writes the drop-in (reloading systemd only when it changed) and always sets the
  // live properties.
  base::Result<void> Apply(const base::Context& ctx, uint32_t uid, const types::Limits& limits);
  // Remove deletes the drop-in directory and reloads systemd; live limits stay as they are.
  base::Result<void> Remove(const base::Context& ctx, uint32_t uid);
  bool IsActive(const base::Context& ctx, uint32_t uid);

  std::string DropInPath(uint32_t uid) const;

 private:
  std::string DropInDir(uint32_t uid) const;

  systemd::Manager& systemd_;
  std::string drop_in_root_;
  types::HostCPUs cpus_;
};

// UnitName is "user-<uid>.slice".
std::string UnitName(uint32_t uid);
// RenderDropIn is the drop-in text for limits.
std::string RenderDropIn(const types::Limits& limits);

}  // namespace vestrion::agent::slice
