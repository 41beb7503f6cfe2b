// One migration item of a 200 MiB DirectAdmin backup, against the conversion alone of the
// same file in the same run: what the job adds to the converter (the counting reader's
// progress writes, the staging file, the manifest read, the account and its jobs).
//
//   vestrion_jobs_migrations_bench   (bytes_per_second: of the backup read)
//
// BM_MigrateItem runs the "da.migrate_account" kind with a source that reads the backup from
// a file; BM_ConvertOnly converts that file into a file with the DirectAdmin converter;
// BM_ReadOldUID is the job's second read, of the converted archive.
#include "panel/internal/jobs/migrations_bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "pkg/base/fileutil.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::jobs {
namespace {

namespace fb = foreignbackup;
constexpr int64_t kSiteBytes = int64_t{200} << 20;

using bench::Must;

// Backup is the fixture, written once: a user and one 200 MiB file of its site.
const std::string& Backup() {
  static const testutil::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.Join("bob.tar.gz");
    if (auto ok = fb::WriteToFile(p,
                                  {fb::File("backup/user.conf", "username=bob\ndomain=bob.example\n"),
                                   fb::Filler("domains/bob.example/public_html/big.bin", kSiteBytes)},
                                  fb::Compression::kGzip);
        !ok)
      throw std::runtime_error(ok.error().Message());
    return p;
  }();
  return path;
}

std::unique_ptr<archive::ByteSource> OpenBackup() {
  base::UniqueFd fd(::open(Backup().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("open the backup");
  return std::make_unique<archive::FdSource>(std::move(fd));
}

class FileSource final : public MigrationSource {
 public:
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& /*ctx*/,
                                                                   std::string_view /*user*/) override {
    return OpenBackup();
  }
  Fingerprints Captured() const override { return {}; }
};

void BM_MigrateItem(benchmark::State& state) {
  (void)Backup();  // written before the clock runs
  for (auto _ : state) {
    state.PauseTiming();
    bench::OneMigrationItem<types::SourceKind::kDA> item(
        {.DA = [](const store::DAServerRow&, const backupkey::Material&)
             -> base::Result<std::unique_ptr<MigrationSource>> { return std::make_unique<FileSource>(); }});
    state.ResumeTiming();

    const std::string result = item.Run();
    if (result.find("queued_account") == std::string::npos) throw std::runtime_error(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(Backup())));
}

void BM_ConvertOnly(benchmark::State& state) {
  (void)Backup();
  for (auto _ : state) {
    state.PauseTiming();
    const testutil::TempDir dir;
    auto in = OpenBackup();
    base::UniqueFd out(::open(dir.Join("out.vra").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    archive::FdSink sink(out.get());
    state.ResumeTiming();

    auto converted = directadmin::Convert(*in, sink, "da.example.net", kMigrationMaxBytes, nullptr);
    if (converted.Err) throw std::runtime_error(converted.Err.Message());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(Backup())));
}

// BM_ReadOldUID reads the converted archive through to its manifest, as the job does before
// it makes the account: the manifest is the archive's last entry.
void BM_ReadOldUID(benchmark::State& state) {
  const testutil::TempDir dir;
  const std::string path = dir.Join("out.vra");
  {
    auto in = OpenBackup();
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    archive::FdSink sink(out.get());
    auto converted = directadmin::Convert(*in, sink, "da.example.net", kMigrationMaxBytes, nullptr);
    if (converted.Err) throw std::runtime_error(converted.Err.Message());
  }
  for (auto _ : state) benchmark::DoNotOptimize(Must(readOldUID(path)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(Backup())));
}

BENCHMARK(BM_MigrateItem)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertOnly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOldUID)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::jobs

BENCHMARK_MAIN();
