// GetResourceMetrics for 500 uids on a host with about 1,000 processes, against one plain pass
// over every /proc/<pid>/status; and the same 500 samples taken one uid at a time, each with a
// pass of its own. Quota and traffic probes are left out: they run programs, whose cost does
// not depend on this code. Children are started to bring the host to 1,000 processes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/groups/metrics/metrics.h"
#include "pkg/base/fileutil.h"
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

}  // namespace
}  // namespace vestrion::agent::metrics

BENCHMARK_MAIN();
