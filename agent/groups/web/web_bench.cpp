// CreateDomainConfig on real nginx, Apache and PHP-FPM in the web test sandbox (as root):
// one domain of an account, and 100 domains of one account, with the time the managers
// spend in the servers' configuration tests and reloads. The references are the bare
// configuration tests of the three servers, without any domain.
//
//   sudo build/bench/vestrion_agent_web_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/groups/web/servers.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::agent::web {
namespace {

using Clock = std::chrono::steady_clock;

// TimedRunner runs the real programs and adds up their wall time by kind: each server's
// configuration test, the reloads ("apachectl graceful" tests the configuration once more
// itself) and the rest (the package check).
class TimedRunner final : public base::Runner {
 public:
  using Sums = std::map<std::string, double>;  // kind: seconds

  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    const auto start = Clock::now();
    auto r = real_.Run(ctx, cmd);
    sums_[Kind(cmd.Argv)] += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }

  const Sums& sums() const { return sums_; }

 private:
  static std::string Kind(const std::vector<std::string>& a) {
    using Argv = std::vector<std::string>;
    if (a == Argv{"nginx", "-t"}) return "test_nginx";
    if (a == Argv{"apachectl", "configtest"}) return "test_apache";
    if (a.size() > 1 && a[0].starts_with("php-fpm") && a[1] == "-t") return "test_fpm";
    if (a == Argv{"nginx", "-s", "reload"} || a == Argv{"apachectl", "graceful"} ||
        (a.size() > 1 && a[0] == "systemctl" &&
         (a[1] == "reload-or-restart" || a[1] == "try-reload-or-restart"))) {
      return "reloads";
    }
    return "other";
  }

  base::ExecRunner real_{{"LC_ALL=C"}};
  Sums sums_;
};

// World is what the benchmarks share: the sandbox with its servers, one account, and the
// web group on the timed runner; its members end in reverse order, the sandbox last.
struct World {
  std::unique_ptr<webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<webtest::Service>> Services;
  std::unique_ptr<webtest::Account> Account;
  TimedRunner Runner;
  std::mutex SystemctlLock;
  std::unique_ptr<Stack> WebGroup;
};
World* world = nullptr;

std::string DomainName(int i) {
  return base::Format("d%d.bench.example", i);
}

rpc::CreateDomainConfigReq CreateReq(int i) {
  const webtest::Account& a = *world->Account;
  const std::string domain = DomainName(i);
  return {.Domain = domain,
          .Aliases = {"www." + domain},
          .UID = a.uid(),
          .Username = a.name(),
          .DocumentRoot = a.Home() + "/web/" + domain + "/public_html",
          .PHPVersion = "8.2",
          .WAFDisabled = true};
}

// Creates domains 0..count-1 of the account; the timed part. Removing them again is not.
void BM_CreateDomainConfig(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Handlers& h = world->WebGroup->handlers();
  const base::Context ctx;
  double wall = 0;
  TimedRunner::Sums timed;  // what the runner spent in the timed parts
  for (auto _ : state) {
    const TimedRunner::Sums before = world->Runner.sums();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (auto r = h.CreateDomainConfig(ctx, CreateReq(i)); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& [kind, seconds] : world->Runner.sums()) {
      const auto it = before.find(kind);
      timed[kind] += seconds - (it == before.end() ? 0 : it->second);
    }

    state.PauseTiming();
    for (int i = 0; i < count; ++i) {
      const rpc::RemoveDomainConfigReq rm{
          .Domain = DomainName(i), .UID = world->Account->uid(), .PHPVersion = "8.2"};
      if (auto r = h.RemoveDomainConfig(ctx, rm); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
    state.ResumeTiming();
  }
  using benchmark::Counter;
  double tests = 0;
  for (const auto& [kind, seconds] : timed) {
    state.counters[kind + "_ms"] = Counter(seconds * 1000, Counter::kAvgIterations);
    if (kind.starts_with("test_")) tests += seconds;
  }
  state.counters["tests_%"] = wall > 0 ? 100 * tests / wall : 0;
  state.counters["tests+reloads_%"] = wall > 0 ? 100 * (tests + timed["reloads"]) / wall : 0;
}
BENCHMARK(BM_CreateDomainConfig)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateDomainConfig)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The references: one configuration test of each server, without any domain.
void BM_ConfigTest(benchmark::State& state, std::vector<std::string> argv) {
  base::ExecRunner runner({"LC_ALL=C"});
  const base::Context ctx;
  for (auto _ : state) {
    auto r = runner.Run(ctx, {.Argv = argv});
    if (!r || !r->Success()) {
      state.SkipWithError(r ? r->Combined.c_str() : r.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_ConfigTest, nginx, {"nginx", "-t"})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConfigTest, apache, {"apachectl", "configtest"})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConfigTest, phpfpm,
                  {"php-fpm8.2", "-t", "--fpm-config", "/etc/php/8.2/fpm/php-fpm.conf"})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Setup enters the sandbox (before any thread starts), starts the servers with the stand-in
// systemctl on the PATH, and makes the account; it gives what failed, or empty.
std::string Setup(World& w) {
  if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "useradd", "groupadd"});
      !why.empty()) {
    return why;
  }
  auto box = webtest::Sandbox::Enter();
  if (!box) return box.error().Message();
  w.Sandbox = std::move(*box);
  if (auto failed = webtest::StartWebStack(w.Services, "8.2"); !failed.empty()) return failed;
  auto account = webtest::Account::Make(*w.Sandbox);
  if (!account) return account.error().Message();
  w.Account = std::move(*account);
  w.WebGroup = std::make_unique<Stack>(w.Runner, w.SystemctlLock, base::Logger::Discard());
  return {};
}

}  // namespace
}  // namespace vestrion::agent::web

int main(int argc, char** argv) {
  using vestrion::agent::web::World;
  auto world = std::make_unique<World>();
  if (std::string failed = vestrion::agent::web::Setup(*world); !failed.empty()) {
    std::cerr << "vestrion_agent_web_bench: " << failed << "\n";
    return 1;
  }
  vestrion::agent::web::world = world.get();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
