// GetResourceMetrics for 500 uids on a host with about 1,000 processes, against one plain pass
// over every /proc/<pid>/status; and the same 500 samples taken one uid at a time, each with a
// pass of its own. Children are started to bring the host to 1,000 processes.
//
// A metrics round of 1,000 accounts against a fake runner that answers a 1,000-project quota
// report and a 1,000-counter listing, beside parsing those two outputs alone, and beside the
// same accounts probed one by one; "commands" is the programs a round runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/groups/metrics/metrics.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::metrics {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

constexpr int kProcesses = 1000;
constexpr uint32_t kUIDs = 500;

int CountProcesses() {
  int n = 0;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  while (const dirent* e = ::readdir(dir.get())) n += (e->d_name[0] >= '0' && e->d_name[0] <= '9') ? 1 : 0;
  return n;
}

// Sleepers holds children until the host runs about kProcesses processes.
class Sleepers {
 public:
  Sleepers() {
    for (int n = CountProcesses(); n < kProcesses; ++n) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

rpc::GetResourceMetricsReq Request() {
  rpc::GetResourceMetricsReq req;
  for (uint32_t i = 0; i < kUIDs; ++i) req.UIDs.push_back(20001 + i);
  return req;
}

void BM_PlainProcPass(benchmark::State& state) {
  const Sleepers sleepers;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      auto status = base::ReadFile(std::string("/proc/") + e->d_name + "/status");
      if (status) bytes += static_cast<int64_t>(status->size());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_PlainProcPass)->Unit(benchmark::kMillisecond);

void BM_GetResourceMetrics500(benchmark::State& state) {
  const Sleepers sleepers;
  testutil::TempDir cgroup;  // slices as on a host where most accounts run nothing
  const Sampler sampler({.CgroupRoot = cgroup.path()});
  Handlers h(base::Logger::Discard(), sampler);
  const auto req = Request();
  for (auto _ : state) {
    auto resp = h.GetResourceMetrics(base::Context(), req);
    if (!resp || resp->Samples.size() != kUIDs) state.SkipWithError("sampling failed");
    benchmark::DoNotOptimize(resp);
  }
  state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_GetResourceMetrics500)->Unit(benchmark::kMillisecond);

void BM_SampleEachUidOwnPass500(benchmark::State& state) {
  const Sleepers sleepers;
  testutil::TempDir cgroup;
  const Sampler sampler({.CgroupRoot = cgroup.path()});
  const auto req = Request();
  for (auto _ : state) {
    for (const uint32_t uid : req.UIDs) {
      auto s = sampler.Sample(base::Context(), uid);
      benchmark::DoNotOptimize(s);
    }
  }
}
BENCHMARK(BM_SampleEachUidOwnPass500)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr uint32_t kAccounts = 1000;
constexpr uint32_t kFirstUID = 30000;

// HostOutputs is what xfs_quota and nft answer on a host of kAccounts accounts.
struct HostOutputs {
  std::string Report;
  std::string Counters;
  HostOutputs() {
    Report =
        "Project quota on /home (/dev/vdb1)\n"
        "                               Blocks                                          Inodes\n"
        "Project ID       Used       Soft       Hard    Warn/Grace           Used       Soft       Hard    "
        "Warn/ Grace\n"
        "---------- -------------------------------------------------- "
        "--------------------------------------------------\n";
    Counters = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
    for (uint32_t uid = kFirstUID; uid < kFirstUID + kAccounts; ++uid) {
      Report += base::Format(
          "u%d      %d          0    5242880     00 [--------]        %d          0     100000     "
          "00 [--------]\n",
          uid, uid * 3, uid % 977);
      Counters +=
          base::Format(R"(, {"counter": {"family": "inet", "name": "uid-%d", "table": "vestrion-acct", )"
                       R"("handle": %d, "packets": %d, "bytes": %d}})",
                       uid, uid - kFirstUID + 2, uid, uint64_t{uid} * 1500);
    }
    Counters += "]}";
  }
};

// Host is a sampler of kAccounts accounts on fake programs: no slice, an empty /proc.
struct Host {
  HostOutputs Out;
  testutil::TempDir Root;
  testutil::FakeRunner Quota, Nft;
  quota::RealFileStore Files{Root.Join("projects"), Root.Join("projid")};
  quota::Manager QuotaM{Quota, "/home", &Files};
  nftacct::Manager NftM{Nft, [] { return true; }};
  std::unique_ptr<Sampler> S;
  rpc::GetResourceMetricsReq Req;
  Host() {
    (void)base::MkdirAll(Root.Join("proc"), 0755);
    Quota.On("xfs_quota", {.Out = Out.Report});
    Nft.On("nft -j list counters", {.Out = Out.Counters});
    for (uint32_t uid = kFirstUID; uid < kFirstUID + kAccounts; ++uid) {
      Nft.On("nft -j list counter inet vestrion-acct uid-" + std::to_string(uid),
             {.Out = base::Format(R"({"nftables": [{"counter": {"name": "uid-%d", "bytes": %d}}]})", uid,
                                  uint64_t{uid} * 1500)});
      Req.UIDs.push_back(uid);
    }
    S = std::make_unique<Sampler>(SamplerConfig{
        .CgroupRoot = Root.path(), .ProcRoot = Root.Join("proc"), .Quota = &QuotaM, .Nft = &NftM});
  }
  size_t Commands() const { return Quota.Calls().size() + Nft.Calls().size(); }
};

// The reference: parsing the two outputs once, which any round must do.
void BM_ParseReportAndCounters1000(benchmark::State& state) {
  const HostOutputs out;
  for (auto _ : state) {
    auto usages = quota::ParseReportAll(out.Report);
    auto counters = nftacct::ParseCounters(out.Counters);
    if (usages.size() != kAccounts || !counters || counters->size() != kAccounts) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(usages);
    benchmark::DoNotOptimize(counters);
  }
}
BENCHMARK(BM_ParseReportAndCounters1000)->Unit(benchmark::kMillisecond);

void BM_MetricsRound1000(benchmark::State& state) {
  Host host;
  Handlers h(base::Logger::Discard(), *host.S);
  for (auto _ : state) {
    auto resp = h.GetResourceMetrics(base::Context(), host.Req);
    if (!resp || resp->Samples.size() != kAccounts || resp->Samples.back().DiskBytes == 0) {
      state.SkipWithError("sampling failed");
    }
    benchmark::DoNotOptimize(resp);
  }
  state.counters["commands"] =
      static_cast<double>(host.Commands()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_MetricsRound1000)->Unit(benchmark::kMillisecond);

// The same accounts probed one by one: a quota report parsed and a counter read per account.
void BM_ProbeEachAccount1000(benchmark::State& state) {
  Host host;
  const ResidentSums none;
  for (auto _ : state) {
    for (const uint32_t uid : host.Req.UIDs) {
      auto s = host.S->Sample(base::Context(), uid, &none);
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["commands"] =
      static_cast<double>(host.Commands()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_ProbeEachAccount1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vestrion::agent::metrics

BENCHMARK_MAIN();
