// The converters' shared benchmark: Convert of a synthesised 1 GiB backup (20,000 home files
// and a 200 MiB dump) against `zcat | zstd -3` of the same file in the same run, and Detect
// on a 1 GiB gzip tar that is no backup, which must stop after its header budget. A panel's
// bench file gives its layout and its Convert and Detect.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::foreignbackup::bench {

inline constexpr int kFiles = 20000;
inline constexpr int64_t kDumpBytes = int64_t{200} << 20;
inline constexpr int64_t kTotal = int64_t{1} << 30;
inline constexpr int64_t kFileBytes = (kTotal - kDumpBytes) / kFiles;

// Layout places a panel's backup: its account files first, then the home files below
// FilesDir and the dump at DumpName; Wrap gives the final entry list (a top directory).
struct Layout {
  std::string FileName;
  std::vector<Entry> Head;
  std::string FilesDir;
  std::string DumpName;
  std::vector<Entry> (*Wrap)(std::vector<Entry>) = nullptr;
};

// Inputs are the backup and a same-sized non-backup, written once on first use.
class Inputs {
 public:
  explicit Inputs(const Layout& layout) {
    std::vector<Entry> backup = layout.Head;
    std::vector<Entry> other;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = base::Format("d%03d/f%05d.php", i / 100, i);
      backup.push_back(Filler(layout.FilesDir + name, kFileBytes));
      other.push_back(Filler("data/" + name, kFileBytes));
    }
    backup.push_back(Filler(layout.DumpName, kDumpBytes));
    other.push_back(Filler("data/dump.sql", kDumpBytes));
    backup_ = tmp_.Join(layout.FileName);
    if (!WriteToFile(backup_, layout.Wrap ? layout.Wrap(std::move(backup)) : backup, Compression::kGzip) ||
        !WriteToFile(Other(), other, Compression::kGzip))
      std::abort();
  }
  const std::string& Backup() const { return backup_; }
  std::string Other() const { return tmp_.Join("other.tar.gz"); }

 private:
  testutil::TempDir tmp_;
  std::string backup_;
};

inline base::UniqueFd Open(const std::string& path, int flags) {
  return base::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

// Register adds the three benchmarks; convert(in, out) gives the conversion's error, and
// detect(in) whether it found a backup (an error counts as found, so it is reported).
template <typename ConvertFn, typename DetectFn>
void Register(Layout layout, ConvertFn convert, DetectFn detect) {
  auto inputs = std::make_shared<std::unique_ptr<Inputs>>();
  auto get = [inputs, layout = std::move(layout)]() -> const Inputs& {
    if (!*inputs) *inputs = std::make_unique<Inputs>(layout);
    return **inputs;
  };
  benchmark::RegisterBenchmark("BM_Convert",
                               [get, convert](benchmark::State& state) {
                                 const Inputs& in_files = get();
                                 for (auto _ : state) {
                                   archive::FdSource in(Open(in_files.Backup(), O_RDONLY));
                                   base::UniqueFd null = Open("/dev/null", O_WRONLY);
                                   archive::FdSink out(null.get());
                                   if (const base::Error err = convert(in, out))
                                     state.SkipWithError(err.Message().c_str());
                                 }
                                 state.SetBytesProcessed(state.iterations() * kTotal);
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_ZcatZstd",
      [get](benchmark::State& state) {
        const Inputs& in_files = get();
        for (auto _ : state) {
          if (std::system(("zcat " + in_files.Backup() + " | zstd -3 -q > /dev/null").c_str()) != 0)
            state.SkipWithError("zcat | zstd failed");
        }
        state.SetBytesProcessed(state.iterations() * kTotal);
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_DetectNonBackup",
                               [get, detect](benchmark::State& state) {
                                 const Inputs& in_files = get();
                                 for (auto _ : state) {
                                   archive::FdSource in(Open(in_files.Other(), O_RDONLY));
                                   if (detect(in)) state.SkipWithError("detection failed or found");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
}

}  // namespace vestrion::foreignbackup::bench
