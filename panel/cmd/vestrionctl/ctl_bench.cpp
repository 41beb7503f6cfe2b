// vestrionctl's long runs beside their references in the same run:
// - reapply-vhosts over 500 domains against a fake agent that answers at once, beside the
//   same 500 CreateDomainConfig calls sent directly (the floor set by the agent round trips);
// - moving a scratch /home of 1 GiB in 20,000 files into a loop-mounted XFS image, beside a
//   plain `rsync -aAX` of the same tree (as root; every mount in a private namespace).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/host/quota/quota.h"
#include "panel/cmd/vestrionctl/ctltest.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/format.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages_web.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::vestrionctl {
namespace {

namespace fs = std::filesystem;

// The product of these two, 100 × 5 = 500, is also written out in the output string that
// BM_ReapplyVhosts500 expects, so changing either one means changing that text too.
constexpr int kAccounts = 100;
constexpr int kDomainsEach = 5;

// dir has to be declared before seeded, whose initializer calls dir.Join. Members are destroyed in
// reverse order, so the store goes before the directory that holds its file.
struct Panel {
  testutil::TempDir dir;
  std::unique_ptr<ctltest::Seeded> seeded = std::make_unique<ctltest::Seeded>(dir.Join("panel.db"));
  agenttest::FakeAgent agent;
  // Handed to the command as --panel-user, so the run names the user it is already running as and
  // not a fixed one.
  std::string user = ::getpwuid(::geteuid())->pw_name;

  // Fills the database once: account 3 gets site3-0.example to site3-4.example, with document
  // roots under /home/u<its UID>. The account index in the name keeps the 500 names distinct.
  Panel() {
    agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
    store::DomainRepo domains(seeded->store().DB());
    for (int a = 0; a < kAccounts; ++a) {
      const auto acc = seeded->Account(base::Format("bench%d", a));
      for (int d = 0; d < kDomainsEach; ++d) {
        const int64_t id =
            domains
                .CreateDomain(seeded->ctx(), {.AccountID = acc.ID,
                                              .Name = base::Format("site%d-%d.example", a, d),
                                              .Type = types::kDomainTypeAddon,
                                              .DocRoot = base::Format("/home/u%d/site%d", acc.UID, d),
                                              .PHPVersion = "8.2"})
                .value();
        (void)domains.SetDomainState(seeded->ctx(), id, types::kDomainStateActive);
      }
    }
  }
};

// The static is built on the first call, so both vhost benchmarks share one database and one
// agent. They call this ahead of their timing loop, which keeps the seeding out of the figures.
Panel& SharedPanel() {
  static Panel panel;
  return panel;
}

// ctltest::Run calls Main inside this process, so argument parsing and the whole command are
// timed, but no process start.
void BM_ReapplyVhosts500(benchmark::State& state) {
  Panel& p = SharedPanel();
  for (auto _ : state) {
    const auto o = ctltest::Run({"reapply-vhosts", "--db", p.dir.Join("panel.db"), "--socket",
                                 p.agent.socket_path(), "--panel-user", p.user});
    // The exact counts are compared because a run that skipped or failed some domains would look
    // faster than it is.
    if (o.Out != "reapply-vhosts: 500 applied, 0 skipped, 0 failed\n")
      state.SkipWithError((o.Out + o.Err).c_str());
  }
  // Five iterations of 500 give 2500 items; the reference counts the same way, so the two
  // items-per-second rates can be set side by side.
  state.SetItemsProcessed(state.iterations() * kAccounts * kDomainsEach);
}
BENCHMARK(BM_ReapplyVhosts500)->Unit(benchmark::kMillisecond)->Iterations(5);

// The reference: the same number of calls, with requests built beforehand.
void BM_Reference500DirectCalls(benchmark::State& state) {
  Panel& p = SharedPanel();
  // Dialled once before the loop: the reference pays for round trips, not for connecting.
  auto client = rpc::Client::Dial(p.agent.socket_path()).value();
  const rpc::CreateDomainConfigReq req{.Domain = "site.example",
                                       .UID = 20000,
                                       .Username = "bench0",
                                       .DocumentRoot = "/home/u20000/site",
                                       .PHPVersion = "8.2"};
  for (auto _ : state) {
    for (int i = 0; i < kAccounts * kDomainsEach; ++i) {
      if (!client->CreateDomainConfig(base::Context(), req)) state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kAccounts * kDomainsEach);
}
BENCHMARK(BM_Reference500DirectCalls)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the move of /home

constexpr int kFiles = 20000;
// Integer division gives 53687 bytes a file, 1,073,740,000 in total, which is 1824 bytes short of
// 1 GiB.
constexpr size_t kFileBytes = (size_t{1} << 30) / kFiles;

// Tree writes 1 GiB in 20,000 files, 100 per directory, into dir.
void Tree(const std::string& dir) {
  const std::string chunk(kFileBytes, 'x');
  for (int i = 0; i < kFiles; ++i) {
    // Ten user directories of 20 subdirectories with 100 files apiece. File 4350 lands in
    // u20002/d3: 4350 / 2000 = 2, and 43 % 20 = 3.
    const std::string sub = base::Format("%s/u%d/d%d", dir, 20000 + i / 2000, (i / 100) % 20);
    // sub changes once per 100 files, so the directory is made just before its first file.
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream(base::Format("%s/f%d", sub, i)) << chunk;
  }
}

// The static keeps the answer of the first call, so the process leaves its mount namespace once.
// Making "/" recursively private matters as well: a new namespace can inherit shared propagation,
// and mounts made here would then show up on the host.
bool PrivateMounts() {
  static const bool ok = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

void BM_MoveHomeIntoLoopImage(benchmark::State& state) {
  if (!PrivateMounts()) return state.SkipWithError("needs root and a private mount namespace");
  for (auto _ : state) {
    state.PauseTiming();
    testutil::TempDir dir;
    // The home, fstab, state directory and project files all lie under dir, so the move edits
    // scratch copies and not the host's own files.
    const HostPaths paths{.Home = dir.Join("home"),
                          .Fstab = dir.Join("fstab"),
                          .StateDir = dir.Join("state"),
                          .Projects = dir.Join("projects"),
                          .Projid = dir.Join("projid")};
    Tree(paths.Home);
    fs::create_directories(paths.StateDir);
    // AppendLoopFstabLine reads this file at the end of the move and returns an error when it
    // can't, so an empty one is put in place.
    std::ofstream(paths.Fstab) << "";
    base::ExecRunner runner({"LC_ALL=C"});
    // This kernel may lack project quotas: the image is mounted without the option.
    struct NoQuota final : base::Runner {
      base::Runner& real;
      explicit NoQuota(base::Runner& r) : real(r) {}
      base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
        base::Command c = cmd;
        // Both loop mounts in HomePrep pass "loop,prjquota" as one whole argument, so an exact
        // match catches them; other commands go through unchanged.
        for (auto& a : c.Argv)
          if (a == "loop,prjquota") a = "loop";
        return real.Run(ctx, c);
      }
    } no_quota(runner);
    agent::quota::RealFileStore files(paths.Projects, paths.Projid);
    agent::quota::Manager quota(no_quota, paths.Home, &files);
    HomePrep prep(no_quota, quota, paths);
    state.ResumeTiming();
    // With no image there yet, 2 GiB makes CheckFreeSpace ask for 2,362,232,012 bytes. The last
    // argument must be true, since the tree fills home and the call would otherwise be refused.
    auto r = prep.CreateLoopHome(base::Context(), paths.DefaultImage(), uint64_t{2} << 30, true);
    // The clock stands still for the detach, which takes the mount off home before dir goes out of
    // scope.
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().Message().c_str());
    (void)::umount2(paths.Home.c_str(), MNT_DETACH);
    state.ResumeTiming();
  }
}
// Real time is reported because the work is done largely by child processes, whose CPU time is not
// this process's own.
BENCHMARK(BM_MoveHomeIntoLoopImage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ReferenceRsync(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testutil::TempDir dir;
    Tree(dir.Join("home"));
    fs::create_directories(dir.Join("copy"));
    base::ExecRunner runner;
    state.ResumeTiming();
    // The slash after home makes rsync copy the directory's contents and not the directory itself,
    // as MigrateHome does.
    auto r = runner.Run(base::Context(),
                        {.Argv = {"rsync", "-aAX", dir.Join("home") + "/", dir.Join("copy") + "/"}});
    if (!r || !r->Success()) state.SkipWithError("rsync failed");
  }
}
BENCHMARK(BM_ReferenceRsync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vestrion::vestrionctl

BENCHMARK_MAIN();
