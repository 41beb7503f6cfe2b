// The agent's start-up repair of the hosting group's members, from Start to the first answered
// call, for a host of 1,000 members against one of a single member in the same run. Every
// command the repair runs pays the start of a real process (getent for the user database, the
// development stand-in of systemctl for the service manager) and is answered by the script of
// a healthy host: every member known, its cage entry written, its service enabled and running.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "agent/groups/accounts/accounts.h"
#include "agent/host/cage/cage.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::accounts {
namespace {

// ProcessCost runs a real process of the same kind for every command and answers it from the
// script.
class ProcessCost final : public base::Runner {
 public:
  ProcessCost(testutil::FakeRunner& script, const std::string& state_dir)
      : script_(script), real_({"LC_ALL=C", "VESTRION_DEV_STATE_DIR=" + state_dir}) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    ++Commands;
    const bool systemctl = !cmd.Argv.empty() && cmd.Argv[0] == "systemctl";
    const std::vector<std::string> argv =
        systemctl ? std::vector<std::string>{std::string(VESTRION_SOURCE_DIR) + "/dev/standins/systemctl",
                                             "is-active", "vestrion-bench.service"}
                  : std::vector<std::string>{"getent", "passwd", "root"};
    (void)real_.Run(ctx, {.Argv = argv});
    return script_.Run(ctx, cmd);
  }
  int64_t Commands = 0;

 private:
  testutil::FakeRunner& script_;
  base::ExecRunner real_;
};

void StartToFirstAnswer(benchmark::State& state) {
  const auto members = static_cast<uint32_t>(state.range(0));
  testutil::TempDir root;
  testutil::FakeRunner script;
  std::string names, entries, enabled, active;
  for (uint32_t i = 0; i < members; ++i) {
    const std::string name = base::Format("m%d", i);
    const uint32_t uid = 30000 + i;
    names += (i == 0 ? "" : ",") + name;
    entries += base::Format("%s:x:%d:%d::/home/u%d:/bin/bash\n", name, uid, uid, uid);
    enabled += "enabled\n";
    active += "active\n";
    if (!cage::WritePasswd(root.Join("cage"),
                           {.Username = name, .UID = uid, .GID = uid, .Home = "/home/x"})) {
      state.SkipWithError("cage entry");
      return;
    }
  }
  script.On("getent group vestrion-users", {.Out = "vestrion-users:x:998:" + names + "\n"});
  script.On("getent passwd", {.Out = entries});
  script.On("systemctl is-enabled", {.Out = enabled});
  script.On("systemctl is-active", {.Out = active});
  ProcessCost runner(script, root.Join("standin"));
  std::mutex lock;
  systemd::Manager systemd(runner, lock);
  Handlers h(Deps{.Logger = base::Logger::Discard(),
                  .Runner = runner,
                  .PlainRunner = runner,
                  .Systemd = systemd,
                  .CPUs = types::HostCPUs{4},
                  .Locations = {.CageRoot = root.Join("cage"),
                                .HomeRoot = root.Join("home"),
                                .SliceDropIns = slice::DropInDirs::Under(root.Join("systemd")),
                                .QuotaMount = root.Join("home"),
                                .WebLogRoot = root.Join("weblogs")},
                  .NFTPresent = [] { return false; }});
  Dispatcher d(std::nullopt);
  h.Register(d);
  const base::Context ctx;
  rpc::Request first{.ID = 1, .Method = "CageStatus"};
  first.Params.Text = R"({"uid":30000})";
  for (auto _ : state) {
    h.Start(ctx);
    benchmark::DoNotOptimize(d.Dispatch(ctx, first));
  }
  state.counters["commands"] =
      benchmark::Counter(static_cast<double>(runner.Commands), benchmark::Counter::kAvgIterations);
}
BENCHMARK(StartToFirstAnswer)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vestrion::agent::accounts

BENCHMARK_MAIN();
