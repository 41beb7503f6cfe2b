// Convert of a synthesised 1 GiB pkgacct backup against `zcat | zstd -3` of the same file, and
// Detect on a 1 GiB gzip tar that is no pkgacct backup (convert_bench.h).
//
//   build/bench/vestrion_cpanel_bench
#include "pkg/cpanel/cpanel.h"
#include "pkg/testutil/foreignbackup/convert_bench.h"

int main(int argc, char** argv) {
  namespace fb = vestrion::foreignbackup;
  namespace cp = vestrion::cpanel;
  fb::bench::Register(
      {.FileName = "cpmove-bob.tar.gz",
       .Head = {fb::File("version", "11\n"), fb::File("cp/bob", "USER=bob\nDOMAIN=example.com\n")},
       .FilesDir = "homedir/public_html/",
       .DumpName = "mysql/bob_wp.sql",
       .Wrap = [](std::vector<fb::Entry> e) { return fb::Cpanel(fb::CpmovePrefix("bob"), std::move(e)); }},
      [](vestrion::archive::ByteSource& in, vestrion::archive::ByteSink& out) {
        return cp::Convert(in, out, "", 0, nullptr).Err;
      },
      [](vestrion::archive::ByteSource& in) {
        auto d = cp::Detect(in, 80);
        return !d || d->Found;
      });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
