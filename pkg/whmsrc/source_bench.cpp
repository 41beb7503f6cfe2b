// One account's 200 MiB backup streamed by the WHM source over a loopback sshd (a stand-in
// pkgacct prints the fixture), against the ssh client copying the same bytes to /dev/null.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/sshexec/sshtest/sshtest.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::whmsrc {
namespace {

namespace fb = foreignbackup;

// The shift gives 200 * 1,048,576 = 209,715,200 bytes for the filler file alone; the tar around it
// is slightly larger.
constexpr int64_t kFixtureBytes = int64_t{200} << 20;
// The shell loop leaves the last argument in $last, so the script ignores the flags before the
// user name. For bob it prints /home/fixtures/bob.tar.
constexpr const char* kSetup =
    "mkdir -p /usr/local/bin /home/fixtures\n"
    "printf '#!/bin/sh\\nfor last; do :; done\\nexec cat /home/fixtures/$last.tar\\n' > "
    "/usr/local/bin/pkgacct\n"
    "chmod 755 /usr/local/bin/pkgacct\n";

// Both benchmarks share one server, started by whichever calls this first. The fixture can only be
// written after the start, because its path lies under the server's Dir(). A failed step ends the
// process, as there would be nothing to measure.
sshexec::sshtest::Server& Server() {
  static std::unique_ptr<sshexec::sshtest::Server> s = [] {
    const std::string why = sshexec::sshtest::WhyNotRunnable();
    if (!why.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", why.c_str());
      std::exit(1);
    }
    auto started = sshexec::sshtest::Server::Start(kSetup);
    if (!started) {
      std::fprintf(stderr, "sshd: %s\n", started.error().Message().c_str());
      std::exit(1);
    }
    const std::string path = (*started)->Dir() + "/home/fixtures/bob.tar";
    if (!fb::WriteToFile(path,
                         fb::Cpanel(fb::CpmovePrefix("bob"), {fb::Filler("homedir/big.bin", kFixtureBytes)}),
                         fb::Compression::kNone))
      std::exit(1);
    return std::move(*started);
  }();
  return *s;
}

// Each iteration builds a new Source and SSH client, so setting up the stream is part of the
// measured time.
void BM_SourceStream(benchmark::State& state) {
  auto& srv = Server();
  std::array<char, 1 << 17> buf{};
  int64_t total = 0;
  for (auto _ : state) {
    Source src{.SSH = std::make_unique<SSHClient>()};
    src.SSH->Hostname = sshexec::sshtest::kHost;
    src.SSH->Dialer = srv.Reach();
    src.SSH->Port = srv.Port();
    src.SSH->User = sshexec::sshtest::kUser;
    src.SSH->PrivateKeyPEM = srv.KeyOpenSSH();
    src.SSH->PinnedHostKeyFP = srv.HostKeyFP();
    src.SSH->PkgacctPath = "/usr/local/bin/pkgacct";
    auto s = src.StreamArchive(base::Context::Background(), "bob");
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    // Close reports how pkgacct exited, so a failing remote command marks the run as failed even
    // after bytes have arrived.
    if (!(*s)->Close()) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(total);
}

void BM_SshClientToDevNull(benchmark::State& state) {
  auto& srv = Server();
  base::ExecRunner r;
  // The redirect belongs to the local sh, so the bytes still cross the connection before they are
  // dropped. BatchMode makes ssh fail where it would otherwise wait for a prompt.
  const std::string cmd = base::Format(
      "ssh -q -i %s/key_ed -p %d -o BatchMode=yes -o StrictHostKeyChecking=no -o "
      "UserKnownHostsFile=/dev/null "
      "%s@127.0.0.1 cat /home/fixtures/bob.tar > /dev/null",
      srv.Dir(), srv.Port(), sshexec::sshtest::kUser);
  for (auto _ : state) {
    auto out = r.Run(base::Context::Background(), {.Argv = {"sh", "-c", cmd}});
    if (!out || !out->Success()) {
      state.SkipWithError("ssh failed");
      return;
    }
  }
  // The size of the tar itself is counted, headers included, to match the bytes that
  // BM_SourceStream adds up.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(
                                                   srv.Dir() + "/home/fixtures/bob.tar")));
}

// Wall time is used because much of the work happens in other processes, which this process's CPU
// time would miss.
BENCHMARK(BM_SourceStream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SshClientToDevNull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace vestrion::whmsrc

BENCHMARK_MAIN();
