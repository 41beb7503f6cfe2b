#include "agent/host/slice/slice.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "pkg/base/format.h"

namespace vestrion::agent::slice {
namespace {

std::string SliceDir(std::string_view root, uint32_t uid) {
  return base::Format("%s/user-%d.slice.d", root, uid);
}

base::Result<void> RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("slice: remove %s: %w", dir, base::SysError(ec.value()));
  }
  return {};
}

}  // namespace

DropInDirs DropInDirs::Under(std::string_view root) {
  const std::string r(root);
  return {.DropInRoot = r + "/etc/systemd/system",
          .Control = r + "/etc/systemd/system.control",
          .RuntimeControl = r + "/run/systemd/system.control"};
}

std::string UnitName(uint32_t uid) {
  return base::Format("user-%d.slice", uid);
}

std::string RenderDropIn(const types::Limits& limits) {
  return base::Format(
      "# Managed by vestrion-agent. Do not edit by "
      "hand.\n[Slice]\nCPUQuota=%d%%\nMemoryMax=%d\nTasksMax=%d\n",
      limits.CPUQuotaPercent, limits.MemoryMaxBytes, limits.TasksMax);
}

Manager::Manager(systemd::Manager& systemd, DropInDirs dirs, types::HostCPUs cpus)
    : systemd_(systemd), dirs_(std::move(dirs)), cpus_(cpus) {
  if (dirs_.DropInRoot.empty()) dirs_.DropInRoot = std::string(kDefaultDropInRoot);
}

std::string Manager::DropInPath(uint32_t uid) const {
  return SliceDir(dirs_.DropInRoot, uid) + "/limits.conf";
}

base::Result<void> Manager::Apply(const base::Context& ctx, uint32_t uid, const types::Limits& limits) {
  if (base::Error e = limits.Validate(cpus_)) return base::Errorf("slice: invalid limits: %w", e);
  auto changed = systemd::Manager::WriteUnit(DropInPath(uid), RenderDropIn(limits));
  if (!changed) return changed.error();
  if (*changed) {
    if (auto r = systemd_.DaemonReload(ctx); !r) return r;
  }
  // Persistent, as the drop-in above is: an account's limits must outlive a reboot. systemd
  // keeps them in its control directory, which Remove clears with the rest.
  return systemd_.SetProperty(
      ctx, UnitName(uid),
      {base::Format("CPUQuota=%d%%", limits.CPUQuotaPercent),
       base::Format("MemoryMax=%d", limits.MemoryMaxBytes), base::Format("TasksMax=%d", limits.TasksMax)});
}

base::Result<void> Manager::Remove(const base::Context& ctx, uint32_t uid) {
  // Each place is cleared whatever the others did, and systemd reloads also after a failure,
  // so that what was removed no longer applies; a repeated Remove finishes the rest.
  std::vector<base::Error> errs;
  for (const std::string* root : {&dirs_.DropInRoot, &dirs_.Control, &dirs_.RuntimeControl}) {
    if (root->empty()) continue;
    if (auto r = RemoveTree(SliceDir(*root, uid)); !r) errs.push_back(r.error());
  }
  if (auto r = systemd_.DaemonReload(ctx); !r) errs.push_back(r.error());
  // An emptied slice would stay loaded until boot; stopped, systemd lets it go.
  if (auto r = systemd_.StopLoaded(ctx, UnitName(uid)); !r) errs.push_back(r.error());
  if (errs.empty()) return {};
  return base::Join(errs);
}

bool Manager::IsActive(const base::Context& ctx, uint32_t uid) {
  return systemd_.IsActive(ctx, UnitName(uid));
}

}  // namespace vestrion::agent::slice
