// One WHM migration item of a 200 MiB pkgacct backup, fetched over a loopback sshd (a stand-in
// pkgacct prints the fixture), converted into the staging file and queued as an account with
// its jobs, against the ssh client copying the same bytes to /dev/null, in the same run.
// Needs root and sshd (the loopback sshd runs in a namespace of its own).
//
//   vestrion_jobs_migrations_ssh_bench   (bytes_per_second: of the backup fetched)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/jobs/migrations_bench.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/sshexec/sshtest/sshtest.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::jobs {
namespace {

namespace fb = foreignbackup;
const base::Context kCtx;
constexpr int64_t kSiteBytes = int64_t{200} << 20;
constexpr const char* kSetup =
    "mkdir -p /usr/local/bin /home/fixtures\n"
    "printf '#!/bin/sh\\nfor last; do :; done\\nexec cat /home/fixtures/$last.tar\\n' > "
    "/usr/local/bin/pkgacct\n"
    "chmod 755 /usr/local/bin/pkgacct\n";

using bench::Must;

// Server is the loopback sshd with the fixture, written once before any clock runs.
sshexec::sshtest::Server& Server() {
  static std::unique_ptr<sshexec::sshtest::Server> s = [] {
    const std::string why = sshexec::sshtest::WhyNotRunnable();
    if (!why.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", why.c_str());
      std::exit(1);
    }
    auto started = Must(sshexec::sshtest::Server::Start(kSetup));
    const std::string path = started->Dir() + "/home/fixtures/bob.tar";
    if (auto ok = fb::WriteToFile(
            path,
            fb::Cpanel(fb::CpmovePrefix("bob"), {fb::File("cp/bob", "USER=bob\nDOMAIN=bob.example\n"),
                                                 fb::Filler("homedir/public_html/big.bin", kSiteBytes)}),
            fb::Compression::kGzip);
        !ok)
      throw std::runtime_error(ok.error().Message());
    return started;
  }();
  return *s;
}

int64_t FixtureBytes() {
  return static_cast<int64_t>(std::filesystem::file_size(Server().Dir() + "/home/fixtures/bob.tar"));
}

// SSHSource is the WHM source of the loopback sshd, as the panel builds it from a stored row.
class SSHSource final : public MigrationSource {
 public:
  SSHSource() {
    auto& srv = Server();
    source_.SSH = std::make_unique<whmsrc::SSHClient>();
    source_.SSH->Hostname = sshexec::sshtest::kHost;
    source_.SSH->Dialer = srv.Reach();
    source_.SSH->Port = srv.Port();
    source_.SSH->User = sshexec::sshtest::kUser;
    source_.SSH->PrivateKeyPEM = srv.KeyOpenSSH();
    source_.SSH->PinnedHostKeyFP = srv.HostKeyFP();
    source_.SSH->PkgacctPath = "/usr/local/bin/pkgacct";
  }
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& ctx,
                                                                   std::string_view user) override {
    return source_.StreamArchive(ctx, user);
  }
  Fingerprints Captured() const override { return {}; }

 private:
  whmsrc::Source source_;
};

void BM_MigrateItemOverSSH(benchmark::State& state) {
  (void)Server();
  for (auto _ : state) {
    state.PauseTiming();
    bench::OneMigrationItem<types::SourceKind::kWHM> item(
        {.WHM = [](const store::WHMServerRow&, const backupkey::Material&)
             -> base::Result<std::unique_ptr<MigrationSource>> { return std::make_unique<SSHSource>(); }});
    state.ResumeTiming();

    const std::string result = item.Run();
    if (result.find("queued_account") == std::string::npos) {
      state.SkipWithError(result.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * FixtureBytes());
}

void BM_SshClientToDevNull(benchmark::State& state) {
  auto& srv = Server();
  base::ExecRunner r;
  const std::string cmd = base::Format(
      "ssh -q -i %s/key_ed -p %d -o BatchMode=yes -o StrictHostKeyChecking=no -o "
      "UserKnownHostsFile=/dev/null "
      "%s@127.0.0.1 cat /home/fixtures/bob.tar > /dev/null",
      srv.Dir(), srv.Port(), sshexec::sshtest::kUser);
  for (auto _ : state) {
    auto out = r.Run(kCtx, {.Argv = {"sh", "-c", cmd}});
    if (!out || !out->Success()) {
      state.SkipWithError("ssh failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * FixtureBytes());
}

BENCHMARK(BM_MigrateItemOverSSH)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshClientToDevNull)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::jobs

BENCHMARK_MAIN();
