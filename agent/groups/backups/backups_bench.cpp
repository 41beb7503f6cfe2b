// BuildArchive and RestoreArchive of a 1 GiB home in 20,000 files, each against tar with
// zstd -3 creating and extracting the same tree in the same run. Needs root (the restore
// gives the files to the account).
//
//   build/bench/vestrion_agent_backups_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "agent/groups/backups/backups.h"
#include "agent/groups/backups/beneath.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::backups {
namespace {

constexpr uint32_t kUID = 20900;
constexpr uint32_t kTargetUID = 20901;
constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
// Integer division gives 53,687 bytes a file, so the 20,000 files hold 1,073,740,000 bytes, 1,824
// short of 1 GiB.
constexpr size_t kFileBytes = (size_t{1} << 30) / (kDirs * kFilesPerDir);

// World is the tree and the archives, made once.
class World {
 public:
  // Built on the first call. Each benchmark calls this before its timing loop, so making the tree
  // is never timed, whichever benchmark a filter leaves to run first.
  static World& Get() {
    static World world;
    return world;
  }
  std::string Homes() const { return tmp_.Join("home"); }
  std::string Home(uint32_t uid) const { return Homes() + "/u" + std::to_string(uid); }
  std::string Join(const std::string& n) const { return tmp_.Join(n); }
  Handlers& handlers() { return handlers_; }

 private:
  // The handlers get only paths here; the directories are made in the body below. Scratch space
  // lies in the homes' directory, so both are on one file system.
  World()
      : handlers_(Deps{.Runner = &runner_,
                       .UnpackProgram = VESTRION_UNPACK_BIN,
                       .Homes = tmp_.Join("home"),
                       .ScratchRoot = tmp_.Join("home")}) {
    ::mkdir(Homes().c_str(), 0755);
    ::mkdir(Home(kUID).c_str(), 0701);
    // Text-like content: words from a small vocabulary, so that zstd has work to do.
    std::mt19937_64 rng(1);
    // rng() % 10 below must match the number of words. The generator's fixed seed gives the same
    // bytes in every run, which keeps the compression work comparable.
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ",  "<?php ",
                           "echo ",  "$x; ",  "\n",     "return ", "12345 "};
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = base::Format("%s/d%03d", Home(kUID), d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string body;
        body.reserve(kFileBytes);
        while (body.size() < kFileBytes) body += words[rng() % 10];
        // The last word can overrun by up to six bytes; the cut makes the files equal in size.
        body.resize(kFileBytes);
        (void)base::WriteFileAtomic(base::Format("%s/f%03d.php", dir, f), body);
      }
    }
  }

  // Must stay in this order: the initializer of handlers_ calls tmp_.Join and takes the address of
  // runner_.
  testutil::TempDir tmp_;
  base::ExecRunner runner_;  // the archive's decoder
  Handlers handlers_;
};

void Run(benchmark::State& state, const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// Asks for files alone, as tar packs only the tree. The archive lies beside the homes, not in
// them, so it is not part of what it packs.
rpc::BuildArchiveReq BuildReq(World& w) {
  archive::Manifest m;
  // The literal u20900, here and in the tar commands, must change together with kUID, from which
  // Home() forms the directory name.
  m.Account = {.Username = "u20900", .UID = kUID, .GID = kUID, .HomeDir = w.Home(kUID)};
  return {.UID = kUID,
          .OutPath = w.Join("ours.vra"),
          .Manifest = {*base::json::Marshal(m)},
          .Components = {.Files = true}};
}

void BM_BuildArchive(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    auto r = w.handlers().BuildArchive(base::Context::Background(), BuildReq(w));
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  // Counts uncompressed bytes, the same figure in all four benchmarks, so their rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * int64_t{1} * (int64_t{1} << 30));
}

void BM_TarZstdCreate(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state)
    Run(state, "tar -I 'zstd -3' -cf " + w.Join("ref.tar.zst") + " -C " + w.Homes() + " u20900");
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void BM_RestoreArchive(benchmark::State& state) {
  World& w = World::Get();
  // Makes its own archive, untimed, so that this benchmark also works when run alone. After a
  // failure here the loop body does not run.
  if (!w.handlers().BuildArchive(base::Context::Background(), BuildReq(w)))
    state.SkipWithError("build failed");
  for (auto _ : state) {
    // The request sets no mode, and such a restore refuses a home that holds files, so the
    // previous one is removed off the clock.
    state.PauseTiming();
    (void)RemoveAll(w.Home(kTargetUID));
    state.ResumeTiming();
    rpc::RestoreArchiveReq req{
        .UID = kTargetUID, .ArchivePath = w.Join("ours.vra"), .Components = {.Files = true}};
    // The archive describes uid 20900; without a remap, restoring it as 20901 is refused.
    req.Remap = rpc::RestoreArchiveRemap{
        .OldUID = kUID, .NewUID = kTargetUID, .NewGID = kTargetUID, .HomeDir = w.Home(kTargetUID)};
    auto r = w.handlers().RestoreArchive(base::Context::Background(), req);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void BM_TarZstdExtract(benchmark::State& state) {
  World& w = World::Get();
  // Packs its own reference archive before the loop and so does not rely on BM_TarZstdCreate
  // having run.
  Run(state, "tar -I 'zstd -3' -cf " + w.Join("ref.tar.zst") + " -C " + w.Homes() + " u20900");
  const std::string into = w.Join("ref-out");
  for (auto _ : state) {
    // tar -C needs an existing directory; emptying and making it stays untimed, as in the restore.
    state.PauseTiming();
    (void)RemoveAll(into);
    ::mkdir(into.c_str(), 0755);
    state.ResumeTiming();
    Run(state, "tar -I 'zstd -3' -xf " + w.Join("ref.tar.zst") + " -C " + into);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

// Wall time is what counts, since tar, zstd and the archive's decoder are child processes whose
// CPU time the benchmark's own does not include. One iteration handles the whole tree; more
// samples come from repetitions.
BENCHMARK(BM_BuildArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarZstdCreate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RestoreArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarZstdExtract)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vestrion::agent::backups

BENCHMARK_MAIN();
