// Convert of a synthesised 1 GiB DirectAdmin backup against `zcat | zstd -3` of the same file,
// and Detect on a 1 GiB gzip tar that is no DirectAdmin backup (convert_bench.h).
//
//   build/bench/vestrion_directadmin_bench
#include "pkg/directadmin/directadmin.h"
#include "pkg/testutil/foreignbackup/convert_bench.h"

int main(int argc, char** argv) {
  namespace fb = vestrion::foreignbackup;
  namespace da = vestrion::directadmin;
  fb::bench::Register(
      {.FileName = "user.admin.bob.tar.gz",
       .Head = {fb::File("backup/user.conf", "username=bob\ndomain=example.com\n"),
                fb::File("backup/domains.conf", "example.com\n")},
       .FilesDir = "domains/example.com/public_html/",
       .DumpName = "backup/bob_wp.sql"},
      [](vestrion::archive::ByteSource& in, vestrion::archive::ByteSink& out) {
        return da::Convert(in, out, "", 0, nullptr).Err;
      },
      [](vestrion::archive::ByteSource& in) {
        auto d = da::Detect(in, 80);
        return !d || d->Found;
      });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
