#include "agent/groups/metrics/sampler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "agent/host/nftacct/nftacct.h"
#include "agent/host/quota/quota.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::metrics {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// ForEachLine calls fn with every line of text, without its line feed.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// ReadCgroupFile gives the file's text, or nullopt when it cannot be read: a slice that does
// not exist (yet) has no counters, which is no failure.
std::optional<std::string> ReadCgroupFile(const base::UniqueFd& slice, const char* name) {
  if (!slice) return std::nullopt;
  const base::UniqueFd fd(::openat(slice.get(), name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = base::ReadAll(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct ProcessMemory {
  uint32_t RealUID = 0;
  int64_t ResidentKB = 0;
};

// FieldAfterTag gives the first white-space field after the line's tag ("Uid:", "VmRSS:"),
// without building the list of all fields: this runs for every line of every process.
std::string_view FieldAfterTag(std::string_view line, size_t tag_size) {
  size_t begin = tag_size;
  while (begin < line.size() && base::IsSpace(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !base::IsSpace(line[end])) ++end;
  return line.substr(begin, end - begin);
}

// ReadStatus reads a /proc/<pid>/status: the real uid and the resident size. With only set,
// it stops at the Uid line of a process of another uid, whose size does not matter.
std::optional<ProcessMemory> ReadStatus(int dir_fd, const char* pid, std::optional<uint32_t> only,
                                        std::string& buf) {
  char path[64];  // NOLINT(modernize-avoid-c-arrays): a pid fits many times over
  std::snprintf(path, sizeof path, "%s/status", pid);
  const base::UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  buf.clear();
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // the process ended while it was read
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
  ProcessMemory mem;
  bool have_uid = false;
  bool done = false;
  ForEachLine(buf, [&](std::string_view line) {
    if (done) return;
    if (line.starts_with("Uid:")) {
      auto uid = base::ParseInt<uint32_t>(FieldAfterTag(line, 4));
      if (!uid) {
        done = true;
        return;
      }
      have_uid = true;
      mem.RealUID = *uid;
      if (only && *only != mem.RealUID) done = true;
    } else if (line.starts_with("VmRSS:")) {
      if (auto kb = base::ParseInt<int64_t>(FieldAfterTag(line, 6))) mem.ResidentKB = *kb;
      if (have_uid && mem.ResidentKB > 0) done = true;
    }
  });
  if (!have_uid) return std::nullopt;
  return mem;
}

// ScanProc calls add for every process under proc_root, or only for those of uid `only`.
template <typename Add>
base::Result<void> ScanProc(std::string_view proc_root, std::optional<uint32_t> only, Add&& add) {
  const std::string root(proc_root);
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
  if (!dir) return base::Errorf("metrics: list %s: %w", root, base::SysError(errno));
  std::string buf;
  buf.reserve(4096);
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const auto mem = ReadStatus(::dirfd(dir.get()), entry->d_name, only, buf);
    if (!mem || (only && mem->RealUID != *only)) continue;
    add(*mem);
  }
  return {};
}

}  // namespace

base::Result<int64_t> ParseCpuStat(std::string_view text) {
  std::optional<base::Result<int64_t>> found;
  ForEachLine(text, [&](std::string_view line) {
    if (found) return;
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() != 2 || fields[0] != "usage_usec") return;
    auto v = base::ParseInt<int64_t>(fields[1]);
    if (!v) {
      found = base::Errorf("usage_usec value %q: %w", fields[1], v.error());
    } else {
      found = *v;
    }
  });
  return found ? *found : 0;
}

base::Result<int64_t> ParseMemoryCurrent(std::string_view text) {
  const std::string_view value = base::Trim(text);
  if (value.empty()) return 0;
  auto v = base::ParseInt<int64_t>(value);
  if (!v) return base::Errorf("memory.current value %q: %w", value, v.error());
  return *v;
}

base::Result<IOTotals> ParseIOStat(std::string_view text) {
  IOTotals totals;
  base::Error failed;
  ForEachLine(text, [&](std::string_view line) {
    if (failed) return;
    const std::vector<std::string_view> fields = base::Fields(line);
    // Loop devices are files of other file systems: their I/O is counted again underneath.
    if (fields.empty() || fields[0].starts_with("7:")) return;
    for (size_t i = 1; i < fields.size(); ++i) {
      const size_t eq = fields[i].find('=');
      if (eq == 0 || eq == std::string_view::npos) continue;
      const std::string_view key = fields[i].substr(0, eq);
      const std::string_view value = fields[i].substr(eq + 1);
      auto v = base::ParseInt<int64_t>(value);
      if (!v) {
        failed = base::Errorf("io.stat %q value %q: %w", key, value, v.error());
        return;
      }
      if (key == "rbytes") totals.ReadBytes += *v;
      if (key == "wbytes") totals.WriteBytes += *v;
    }
  });
  if (failed) return failed;
  return totals;
}

bool IsCgroup2(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

std::string UnifiedRoot(std::string_view root, const std::function<bool(const std::string&)>& is_cgroup2) {
  std::string dir(root);
  if (is_cgroup2(dir)) return dir;
  // systemd's hybrid layout: the v1 controllers at the root, the v2 tree with the slices'
  // CPU accounting (cpu.stat) below it.
  std::string unified = dir + "/unified";
  if (is_cgroup2(unified)) return unified;
  return dir;
}

std::string SliceDir(std::string_view cgroup_root, uint32_t uid) {
  return base::Format("%s/user.slice/user-%d.slice", cgroup_root, uid);
}

base::Result<int64_t> SumResidentByUID(std::string_view proc_root, uint32_t uid) {
  int64_t sum = 0;
  auto scanned = ScanProc(proc_root, uid, [&](const ProcessMemory& mem) { sum += mem.ResidentKB * 1024; });
  if (!scanned) return scanned.error();
  return sum;
}

base::Result<ResidentSums> SumResidentAll(std::string_view proc_root) {
  ResidentSums sums;
  auto scanned = ScanProc(proc_root, std::nullopt,
                          [&](const ProcessMemory& mem) { sums[mem.RealUID] += mem.ResidentKB * 1024; });
  if (!scanned) return scanned.error();
  return sums;
}

base::Result<rpc::ResourceSample> Sampler::Sample(const base::Context& ctx, uint32_t uid) const {
  return SampleWith(ctx, uid, SumResidentByUID(config_.ProcRoot, uid));
}

base::Result<rpc::ResourceSample> Sampler::Sample(const base::Context& ctx, uint32_t uid,
                                                  const ResidentSums* resident) const {
  if (resident == nullptr) return SampleWith(ctx, uid, base::Error(base::New("no resident sums")));
  const auto it = resident->find(uid);
  return SampleWith(ctx, uid, it == resident->end() ? 0 : it->second);
}

base::Result<rpc::ResourceSample> Sampler::SampleWith(const base::Context& ctx, uint32_t uid,
                                                      const base::Result<int64_t>& resident) const {
  auto s = SliceFigures(uid, resident ? std::optional<int64_t>(*resident) : std::nullopt);
  if (!s) return s.error();
  Gaps gaps = s->Missing;
  const std::optional<int64_t> disk = DiskBytes(ctx, uid);
  gaps.Disk = !disk;
  s->Sample.DiskBytes = disk.value_or(0);
  const std::optional<int64_t> out = OutBytes(ctx, uid);
  gaps.Traffic = !out;
  s->Sample.BWOutBytes = out.value_or(0);
  s->Sample.Unmeasured = gaps.Names();
  return std::move(s->Sample);
}

Round Sampler::ReadRound(const base::Context& ctx) const {
  Round round;
  if (auto resident = SumResidentAll(config_.ProcRoot)) round.Resident = std::move(*resident);
  if (config_.Quota != nullptr) {
    if (auto usages = config_.Quota->StatusAll(ctx)) {
      round.Disk = std::move(*usages);
    } else {
      config_.Logger.Warn("metrics: quota probe failed", {{"err", usages.error()}});
    }
  }
  if (config_.Nft != nullptr) {
    if (auto counters = config_.Nft->ReadCounters(ctx)) {
      round.Out = std::move(*counters);
    } else {
      config_.Logger.Warn("metrics: nft probe failed", {{"err", counters.error()}});
    }
  }
  return round;
}

base::Result<rpc::ResourceSample> Sampler::Sample(uint32_t uid, const Round& round) const {
  std::optional<int64_t> resident;
  if (round.Resident) {
    const auto it = round.Resident->find(uid);
    resident = it == round.Resident->end() ? 0 : it->second;
  }
  auto s = SliceFigures(uid, resident);
  if (!s) return s.error();
  Gaps gaps = s->Missing;
  // A project missing from its listing reads 0, as a probe of the one uid does; a counter
  // missing from its listing counts nothing, so the account's traffic is not measured.
  gaps.Disk = !round.Disk;
  if (round.Disk) {
    if (const auto it = round.Disk->find(uid); it != round.Disk->end()) {
      s->Sample.DiskBytes = it->second.BlocksUsed;
    }
  }
  gaps.Traffic = true;
  if (round.Out) {
    if (const auto it = round.Out->find(uid); it != round.Out->end()) {
      s->Sample.BWOutBytes = static_cast<int64_t>(it->second);
      gaps.Traffic = false;
    }
  }
  s->Sample.Unmeasured = gaps.Names();
  return std::move(s->Sample);
}

std::vector<std::string> Sampler::Gaps::Names() const {
  std::vector<std::string> names;
  const std::pair<bool, std::string_view> figures[] = {{CPU, rpc::kFigureCPU},
                                                       {Memory, rpc::kFigureMemory},
                                                       {IO, rpc::kFigureIO},
                                                       {Disk, rpc::kFigureDisk},
                                                       {Traffic, rpc::kFigureTraffic}};
  for (const auto& [missing, name] : figures) {
    if (missing) names.emplace_back(name);
  }
  return names;
}

base::Result<Sampler::SliceReading> Sampler::SliceFigures(uint32_t uid,
                                                          std::optional<int64_t> resident) const {
  // Most accounts run nothing most of the time and have no slice: one failed open, not three.
  const base::UniqueFd slice(
      ::open(SliceDir(config_.CgroupRoot, uid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Where systemd places accounts in slices, an account without one ran nothing: its zeros are
  // measured. A host without any user slice (systemd does not run it) measures none of them.
  const bool slices_kept = slice || ::access((config_.CgroupRoot + "/user.slice").c_str(), F_OK) == 0;
  SliceReading out{.Sample = rpc::ResourceSample{.UID = uid}};
  rpc::ResourceSample& s = out.Sample;
  const auto unread = [&](const std::optional<std::string>& text) {
    return !text && (slice || !slices_kept);
  };
  auto cpu_text = ReadCgroupFile(slice, "cpu.stat");
  out.Missing.CPU = unread(cpu_text);
  if (cpu_text) {
    auto cpu = ParseCpuStat(*cpu_text);
    if (!cpu) return base::Errorf("metrics: cpu.stat: %w", cpu.error());
    s.CPUUsecTotal = *cpu;
  }
  auto mem_text = ReadCgroupFile(slice, "memory.current");
  // Processes outside the slice (a login that systemd did not place there) still count, and
  // their resident size is a measure of its own where there is no slice.
  out.Missing.Memory = unread(mem_text) && !resident;
  if (mem_text) {
    auto mem = ParseMemoryCurrent(*mem_text);
    if (!mem) return base::Errorf("metrics: memory.current: %w", mem.error());
    s.MemBytes = *mem;
  }
  if (resident && *resident > s.MemBytes) s.MemBytes = *resident;
  auto io_text = ReadCgroupFile(slice, "io.stat");
  out.Missing.IO = unread(io_text);
  if (io_text) {
    auto io = ParseIOStat(*io_text);
    if (!io) return base::Errorf("metrics: io.stat: %w", io.error());
    s.IOReadBytes = io->ReadBytes;
    s.IOWriteBytes = io->WriteBytes;
  }
  return out;
}

std::optional<int64_t> Sampler::DiskBytes(const base::Context& ctx, uint32_t uid) const {
  if (config_.Quota == nullptr) return std::nullopt;
  auto usage = config_.Quota->Status(ctx, uid);
  if (!usage) {
    config_.Logger.Warn("metrics: quota probe failed", {{"uid", uid}, {"err", usage.error()}});
    return std::nullopt;
  }
  return usage->BlocksUsed;
}

std::optional<int64_t> Sampler::OutBytes(const base::Context& ctx, uint32_t uid) const {
  if (config_.Nft == nullptr) return std::nullopt;
  auto counter = config_.Nft->ReadCounter(ctx, uid);
  if (!counter) {
    config_.Logger.Warn("metrics: nft probe failed", {{"uid", uid}, {"err", counter.error()}});
    return std::nullopt;
  }
  // An account without a counter (or a host without nft) has nothing that counts its traffic.
  if (!counter->Found) return std::nullopt;
  return static_cast<int64_t>(counter->Bytes);
}

}  // namespace vestrion::agent::metrics
