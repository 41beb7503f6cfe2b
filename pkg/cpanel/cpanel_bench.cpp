// Convert of a synthesised 1 GiB pkgacct backup (20,000 home files and a 200 MiB dump)
// against `zcat | zstd -3` of the same file in the same run, and Detect on a 1 GiB gzip tar
// that is no pkgacct backup, which must stop after its header budget.
//
//   build/bench/vestrion_cpanel_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/archive/archive.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::cpanel {
namespace {

namespace fb = foreignbackup;

constexpr int kFiles = 20000;
constexpr int64_t kDumpBytes = int64_t{200} << 20;
constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int64_t kFileBytes = (kTotal - kDumpBytes) / kFiles;

// World holds the two inputs, made once.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }
  std::string Backup() const { return tmp_.Join("cpmove-bob.tar.gz"); }
  std::string Other() const { return tmp_.Join("other.tar.gz"); }

 private:
  World() {
    std::vector<fb::Entry> backup = {fb::File("version", "11\n"),
                                     fb::File("cp/bob", "USER=bob\nDOMAIN=example.com\n")};
    std::vector<fb::Entry> other;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = base::Format("d%03d/f%05d.php", i / 100, i);
      backup.push_back(fb::Filler("homedir/public_html/" + name, kFileBytes));
      other.push_back(fb::Filler("data/" + name, kFileBytes));
    }
    backup.push_back(fb::Filler("mysql/bob_wp.sql", kDumpBytes));
    other.push_back(fb::Filler("data/dump.sql", kDumpBytes));
    if (!fb::WriteToFile(Backup(), fb::Cpanel(fb::CpmovePrefix("bob"), backup), fb::Compression::kGzip) ||
        !fb::WriteToFile(Other(), other, fb::Compression::kGzip))
      std::abort();
  }
  testutil::TempDir tmp_;
};

base::UniqueFd Open(const std::string& path, int flags) {
  return base::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

void BM_Convert(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    archive::FdSource in(Open(w.Backup(), O_RDONLY));
    base::UniqueFd null = Open("/dev/null", O_WRONLY);
    archive::FdSink out(null.get());
    const Conversion c = Convert(in, out, "", 0, nullptr);
    if (c.Err) state.SkipWithError(c.Err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_ZcatZstd(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    if (std::system(("zcat " + w.Backup() + " | zstd -3 -q > /dev/null").c_str()) != 0)
      state.SkipWithError("zcat | zstd failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_DetectNonBackup(benchmark::State& state) {
  World& w = World::Get();
  for (auto _ : state) {
    archive::FdSource in(Open(w.Other(), O_RDONLY));
    auto d = Detect(in, 80);
    if (!d || d->Found) state.SkipWithError("detection failed or found");
  }
}

BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ZcatZstd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DetectNonBackup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vestrion::cpanel

BENCHMARK_MAIN();
