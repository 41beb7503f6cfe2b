#include "agent/host/slice/slice.h"

#include <cerrno>
#include <filesystem>

#include "pkg/base/format.h"

namespace vestrion::agent::slice {

std::string UnitName(uint32_t uid) {
  return base::Format("user-%d.slice", uid);
}

std::string RenderDropIn(const types::Limits& limits) {
  return base::Format(
      "# Managed by vestrion-agent. Do not edit by "
      "hand.\n[Slice]\nCPUQuota=%d%%\nMemoryMax=%d\nTasksMax=%d\n",
      limits.CPUQuotaPercent, limits.MemoryMaxBytes, limits.TasksMax);
}

Manager::Manager(systemd::Manager& systemd, std::string drop_in_root, types::HostCPUs cpus)
    : systemd_(systemd),
      drop_in_root_(drop_in_root.empty() ? std::string(kDefaultDropInRoot) : std::move(drop_in_root)),
      cpus_(cpus) {}

std::string Manager::DropInDir(uint32_t uid) const {
  return base::Format("%s/user-%d.slice.d", drop_in_root_, uid);
}

std::string Manager::DropInPath(uint32_t uid) const {
  return DropInDir(uid) + "/limits.conf";
}

base::Result<void> Manager::Apply(const base::Context& ctx, uint32_t uid, const types::Limits& limits) {
  if (base::Error e = limits.Validate(cpus_)) return base::Errorf("slice: invalid limits: %w", e);
  auto changed = systemd::Manager::WriteUnit(DropInPath(uid), RenderDropIn(limits));
  if (!changed) return changed.error();
  if (*changed) {
    if (auto r = systemd_.DaemonReload(ctx); !r) return r;
  }
  return systemd_.SetProperty(
      ctx, UnitName(uid),
      {base::Format("CPUQuota=%d%%", limits.CPUQuotaPercent),
       base::Format("MemoryMax=%d", limits.MemoryMaxBytes), base::Format("TasksMax=%d", limits.TasksMax)});
}

base::Result<void> Manager::Remove(const base::Context& ctx, uint32_t uid) {
  const std::string dir = DropInDir(uid);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("slice: remove %s: %w", dir, base::SysError(ec.value()));
  }
  return systemd_.DaemonReload(ctx);
}

bool Manager::IsActive(const base::Context& ctx, uint32_t uid) {
  return systemd_.IsActive(ctx, UnitName(uid));
}

}  // namespace vestrion::agent::slice
