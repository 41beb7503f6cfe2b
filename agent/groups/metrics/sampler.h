// Resource samples of hosting accounts: cumulative CPU time, block I/O and current memory from
// the cgroup v2 accounting of the account's user slice, the resident size of its processes,
// disk usage from its XFS project and outgoing traffic from its nftables counter. The panel
// turns successive samples into amounts; nothing is kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/host/nftacct/nftacct.h"
#include "agent/host/quota/quota.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_metrics.h"

namespace vestrion::agent::metrics {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::string_view kProcRoot = "/proc";

// ParseCpuStat gives "usage_usec" of a cpu.stat text, 0 without such a line.
base::Result<int64_t> ParseCpuStat(std::string_view text);
// ParseMemoryCurrent gives the bytes of a memory.current text, 0 when it is empty.
base::Result<int64_t> ParseMemoryCurrent(std::string_view text);

struct IOTotals {
  int64_t ReadBytes = 0;
  int64_t WriteBytes = 0;
  friend bool operator==(const IOTotals&, const IOTotals&) = default;
};
// ParseIOStat sums rbytes and wbytes of an io.stat text over its devices, loop devices left out.
base::Result<IOTotals> ParseIOStat(std::string_view text);

// SliceDir is the cgroup directory of the account's slice "user-<uid>.slice", where systemd puts
// it: nested in the slice its name's prefix names, user.slice/user-<uid>.slice.
std::string SliceDir(std::string_view cgroup_root, uint32_t uid);

// IsCgroup2 tells whether path is the mount point of a cgroup v2 hierarchy.
bool IsCgroup2(const std::string& path);

// UnifiedRoot gives the cgroup v2 hierarchy under root: root itself on a unified host, its
// "unified" directory on a hybrid one (v1 controllers mounted at root), else root unchanged.
std::string UnifiedRoot(std::string_view root, const std::function<bool(const std::string&)>& is_cgroup2);

// ResidentSums maps a real uid to the summed resident size of its processes, in bytes.
using ResidentSums = std::unordered_map<uint32_t, int64_t>;

// SumResidentByUID sums the resident size of the processes under proc_root whose real uid is
// uid; a process that ends while it is read is left out.
base::Result<int64_t> SumResidentByUID(std::string_view proc_root, uint32_t uid);
// SumResidentAll does the same for every uid at once, with one pass over proc_root.
base::Result<ResidentSums> SumResidentAll(std::string_view proc_root);

struct SamplerConfig {
  std::string CgroupRoot = std::string(kCgroupRoot);
  std::string ProcRoot = std::string(kProcRoot);
  quota::Manager* Quota = nullptr;  // none: disk usage is 0
  nftacct::Manager* Nft = nullptr;  // none: outgoing traffic is 0
  base::Logger Logger = base::Logger::Discard();
};

// Round is what a request of many uids reads once for all of them: the resident sums of one
// pass over /proc, one quota report of every project and one read of every traffic counter.
// A source that could not be read (or has no manager) is empty, and its figure then is the
// slice's alone (memory) or 0 (disk, traffic), as a failed probe of one uid gives.
struct Round {
  std::optional<ResidentSums> Resident;
  std::optional<quota::Usages> Disk;
  std::optional<nftacct::Counters> Out;
};

// Sampler reads the sources afresh on every call and holds no lock.
class Sampler {
 public:
  // The cgroup root is resolved to its v2 hierarchy once: the mounts do not change while the
  // agent runs.
  explicit Sampler(SamplerConfig config) : config_(std::move(config)) {
    config_.CgroupRoot = UnifiedRoot(config_.CgroupRoot, IsCgroup2);
  }

  // Sample reads the counters of uid. A cgroup file that is missing counts 0; one that does
  // not parse fails the sample. A failed quota or nft probe zeroes its figure with a warning.
  base::Result<rpc::ResourceSample> Sample(const base::Context& ctx, uint32_t uid) const;
  // Sample with the resident sums of one pass over /proc, for a request of many uids; null
  // sums: the pass failed, and the slice's memory figure stands alone.
  base::Result<rpc::ResourceSample> Sample(const base::Context& ctx, uint32_t uid,
                                           const ResidentSums* resident) const;
  // ReadRound reads the shared sources once; a failed quota report or counter read writes
  // its warning once for the round, not once per uid.
  Round ReadRound(const base::Context& ctx) const;
  // Sample with a round: the cgroup files of uid, and lookups in the round for the rest.
  base::Result<rpc::ResourceSample> Sample(uint32_t uid, const Round& round) const;

  const std::string& ProcRoot() const { return config_.ProcRoot; }

 private:
  // Gaps are the figures of a sample that no source measured.
  struct Gaps {
    bool CPU = false;
    bool Memory = false;
    bool IO = false;
    bool Disk = false;
    bool Traffic = false;
    std::vector<std::string> Names() const;  // the sample's Unmeasured
  };
  struct SliceReading {
    rpc::ResourceSample Sample;
    Gaps Missing;
  };

  base::Result<rpc::ResourceSample> SampleWith(const base::Context& ctx, uint32_t uid,
                                               const base::Result<int64_t>& resident) const;
  // SliceFigures reads the slice's CPU, memory and I/O, memory raised to resident when set,
  // and which of them the host has no source for.
  base::Result<SliceReading> SliceFigures(uint32_t uid, std::optional<int64_t> resident) const;
  // DiskBytes and OutBytes are absent where nothing measures them for uid.
  std::optional<int64_t> DiskBytes(const base::Context& ctx, uint32_t uid) const;
  std::optional<int64_t> OutBytes(const base::Context& ctx, uint32_t uid) const;

  SamplerConfig config_;
};

}  // namespace vestrion::agent::metrics
