// Inspection of the file system that holds the account homes: is /home on XFS with project
// quotas, a mount of its own, backed by a loop image, and which homes still lack a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/host/quota/quota.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::hostprep {

// The loop image that the administrator's tool sets up for /home.
inline constexpr std::string_view kHomeImage = "/var/lib/vestrion/home.img";
inline constexpr std::string_view kHomeRoot = "/home";

// ErrNeedLoop is what the administrator's tool answers when asked to repair a host that has
// no XFS mount with project quotas.
inline const base::Error ErrNeedLoop =
    base::Sentinel("hostprep: cannot fix without --loop (no XFS+pquota mount available)");

struct HomeInspection {
  std::string MountSource;
  std::string FSType;
  bool PquotaActive = false;
  bool IsSeparate = false;  // the path is a mount point of its own
  bool HomeEmpty = false;   // no account home yet
  bool LoopBacked = false;
};

// InspectHomeWith asks findmnt (through runner) about the mount holding path.
base::Result<HomeInspection> InspectHomeWith(const base::Context& ctx, base::Runner& runner,
                                             const std::string& path);

// HasPquotaOption reports whether a mount option list enables project quotas.
bool HasPquotaOption(std::string_view options);
// IsHomeTenantEmpty reports whether dir holds no "u<uid>" entry (true when unreadable).
bool IsHomeTenantEmpty(const std::string& dir);
// ParseHomeUID reads an account home's name "u<uid>"; nullopt for any other name.
std::optional<uint32_t> ParseHomeUID(std::string_view name);

// UntaggedUIDs lists, in name order, the account homes under home_root that have no project.
base::Result<std::vector<uint32_t>> UntaggedUIDs(quota::Manager& quota,
                                                 const std::string& home_root = std::string(kHomeRoot));

// DoctorReport inspects home_root and gives the one-line diagnosis for the administrator,
// and true when quotas are enforced with nothing left to do.
std::pair<std::string, bool> DoctorReport(const base::Context& ctx, base::Runner& runner,
                                          quota::Manager& quota,
                                          const std::string& home_root = std::string(kHomeRoot));

}  // namespace vestrion::agent::hostprep
