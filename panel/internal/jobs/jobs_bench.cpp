// Throughput of the worker draining a queue of no-op jobs, against the store's own claim and
// completion of the same number of rows.
//
//   vestrion_jobs_bench   (items_per_second: jobs per second)
//   vestrion_jobs_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//                         (medians, for a machine that other work shares)
//
// BM_Drain/<workers>/1 sends each job's agent request to a fake agent that answers at once
// ("account.set_limits", which has no store effect); BM_Drain/<workers>/0 runs a kind with
// no agent request ("restic.restore"), leaving the worker and the store. BM_StoreOnly claims
// and completes the rows straight through the store from one thread, a transaction each.
// BM_StoreTogether/<n> completes n jobs and claims n more per transaction from one thread, as
// the pool's loops do when n of them finish at once: the store's own pace for n workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::jobs {
namespace {

constexpr int kJobs = 10000;
const base::Context kCtx;

std::unique_ptr<store::Store> OpenStore(const testutil::TempDir& dir) {
  auto store = store::Store::Open(kCtx, dir.Join("panel.db"));
  if (!store) throw std::runtime_error(store.error().Message());
  return std::move(*store);
}

void FillQueue(store::Store& store, std::string_view kind, std::string_view payload) {
  auto conn = store.DB().Acquire(kCtx).value();
  auto tx = conn.Begin().value();
  for (int i = 0; i < kJobs; ++i) {
    const std::string now = store::NowText();
    (void)conn
        .Exec(
            "INSERT INTO jobs (created_at, updated_at, kind, state, payload) VALUES (?, ?, ?, 'pending', ?)",
            now, now, kind, payload)
        .value();
  }
  (void)tx.Commit().value();
}

// DoneCounter is a log sink that counts "job done" lines, the worker's last step of a job.
class DoneCounter final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    if (line.find(R"("msg":"job done")") == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    if (++done_ == kJobs) cv_.notify_all();
  }
  void WaitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= kJobs; });
  }

 private:
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  int done_ = 0;
};

void BM_Drain(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool with_agent = state.range(1) != 0;
  const std::string kind(with_agent ? kKindAccountSetLimits : kKindResticRestore);
  rpc::SetLimitsReq req;
  req.UID = 20000;
  const std::string payload = with_agent ? base::json::Marshal(req).value() : "";

  for (auto _ : state) {
    state.PauseTiming();
    const testutil::TempDir dir;
    FillQueue(*OpenStore(dir), kind, payload);
    auto store = OpenStore(dir);
    agenttest::FakeAgent agent;
    agent.Reply("SetLimits", rpc::SetLimitsResp{});
    auto client = agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(30)).value();
    auto counter = std::make_shared<DoneCounter>();
    store::JobRepo jobs(store->DB());
    const base::Logger log(counter);
    Worker worker(jobs, PanelKinds({.Agent = *client, .Log = log}), log, Config{.Concurrency = workers});
    auto [ctx, cancel] = base::WithCancel(kCtx);
    state.ResumeTiming();

    std::thread pool([&worker, ctx = ctx] { (void)worker.Run(ctx); });
    counter->WaitAll();

    state.PauseTiming();
    cancel();
    pool.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_Drain)
    ->ArgNames({"workers", "agent"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StoreOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const testutil::TempDir dir;
    FillQueue(*OpenStore(dir), kKindResticRestore, "");
    auto store = OpenStore(dir);
    store::JobRepo jobs(store->DB());
    state.ResumeTiming();
    for (int i = 0; i < kJobs; ++i) {
      const base::Time now = base::Time::Now();
      auto job = jobs.ClaimNextJobInLane(kCtx, "default", "bench-1-0-000000", 0,
                                         now.Add(std::chrono::seconds(300)), now);
      if (!job || !jobs.CompleteJob(kCtx, job->ID, R"({"status":"ok"})")) {
        state.SkipWithError("a claim or completion failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_StoreOnly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StoreTogether(benchmark::State& state) {
  const auto together = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const testutil::TempDir dir;
    FillQueue(*OpenStore(dir), kKindResticRestore, "");
    auto store = OpenStore(dir);
    store::JobRepo jobs(store->DB());
    std::vector<int64_t> held;
    for (size_t i = 0; i < together; ++i) {
      const base::Time now = base::Time::Now();
      held.push_back(jobs.ClaimNextJobInLane(kCtx, "default", "bench-1-0-000000", 0,
                                             now.Add(std::chrono::seconds(300)), now)
                         .value()
                         .ID);
    }
    state.ResumeTiming();
    while (!held.empty()) {
      std::vector<store::Completion> batch;
      for (const int64_t id : held) {
        batch.push_back({.ID = id, .Result = R"({"status":"ok"})", .WorkerID = "bench-1-0-000000"});
      }
      const base::Time now = base::Time::Now();
      jobs.CompleteAndClaimNextMany(kCtx, batch, "default", 0, now.Add(std::chrono::seconds(300)), now);
      held.clear();
      for (const store::Completion& c : batch) {
        if (!c.Next) {
          state.SkipWithError(c.Next.error().Message().c_str());
          return;
        }
        if (c.Next->has_value()) held.push_back((*c.Next)->ID);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_StoreTogether)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::jobs

BENCHMARK_MAIN();
