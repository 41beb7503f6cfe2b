#include "agent/groups/web/redis/redis.h"

#include "agent/host/conffile/conffile.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::redis {
namespace {

std::string RunDir(std::string_view run_root, uint32_t uid) {
  return base::Format("%s/u%d", run_root, uid);
}

}  // namespace

std::string RenderConfig(std::string_view run_root, uint32_t uid, int64_t max_memory_bytes) {
  const std::string dir = RunDir(run_root, uid);
  conffile::Lines out;
  out.Add("# Managed by vestrion-agent. Do not edit by hand.");
  out.Addf("# uid: %d (per-account object cache)", uid);
  out.Add("port 0");
  out.Addf("unixsocket %s/redis.sock", dir);
  out.Add("unixsocketperm 700");
  out.Addf("dir %s", dir);
  out.Add("supervised systemd");
  out.Addf("maxmemory %d", max_memory_bytes >= 1 ? max_memory_bytes : kDefaultMaxMemory);
  out.Add("maxmemory-policy allkeys-lru");
  out.Add("save \"\"");
  out.Add("appendonly no");
  return out.Take();
}

std::string UnitName(uint32_t uid) {
  return base::Format("vestrion-redis@%d.service", uid);
}

std::string Manager::ConfPath(uint32_t uid) const {
  return base::Format("%s/u%d.conf", opts_.ConfRoot, uid);
}

std::string Manager::SocketPath(uint32_t uid) const {
  return RunDir(opts_.RunRoot, uid) + "/redis.sock";
}

base::Result<void> Manager::EnsureInstalled(const base::Context& ctx) {
  if (base::LookPath(opts_.Program)) return {};
  auto run = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", "redis-server"}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("redis: apt-get install redis-server: %w (%s)", err,
                        run ? base::Trim(run->StderrData) : std::string_view());
  }
  return {};
}

base::Result<std::string> Manager::Enable(const base::Context& ctx, uint32_t uid, int64_t max_memory_bytes) {
  if (auto installed = EnsureInstalled(ctx); !installed) return installed.error();
  if (auto made = base::MkdirAll(opts_.ConfRoot, 0755); !made)
    return base::Errorf("redis: mkdir conf root: %w", made.error());
  // The file holds no secret: the socket's owner and mode (the account's, 0700) guard the cache.
  if (auto wrote = base::WriteFileIfChanged(ConfPath(uid), RenderConfig(opts_.RunRoot, uid, max_memory_bytes),
                                            {.Mode = 0644});
      !wrote) {
    return base::Errorf("redis: write config: %w", wrote.error());
  }
  const std::string unit = UnitName(uid);
  if (auto enabled = systemd_.EnableNow(ctx, unit); !enabled)
    return base::Errorf("redis: enable %s: %w", unit, enabled.error());
  // Always: "enable --now" leaves a running server on its old configuration.
  auto run = runner_.Run(ctx, {.Argv = {"systemctl", "restart", unit}});
  if (const base::Error err = run ? run->ExitErr() : run.error()) {
    return base::Errorf("redis: restart %s: %w (%s)", unit, err,
                        run ? base::Trim(run->StderrData) : std::string_view());
  }
  return SocketPath(uid);
}

base::Result<void> Manager::Disable(const base::Context& ctx, uint32_t uid) {
  const std::string unit = UnitName(uid);
  // An account that never had a cache has no running unit to stop.
  (void)systemd_.Stop(ctx, unit);
  (void)systemd_.Disable(ctx, unit);
  if (auto removed = conffile::RemoveIfExists(ConfPath(uid)); !removed)
    return base::Errorf("redis: remove config: %w", removed.error());
  return {};
}

}  // namespace vestrion::agent::redis
