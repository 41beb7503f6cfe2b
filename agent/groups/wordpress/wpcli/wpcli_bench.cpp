// Staging a synthetic site (5,000 files, a 50 MB database) through the manager, against the
// same copy done directly with cp -a and mysqldump | mysql, in the same run. Needs root,
// sudo and mariadbd; WP-CLI is a stand-in that does nothing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/groups/wordpress/wpcli/wpcli.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/mariadbtest/mariadbtest.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::wpcli {
namespace {

// The uid is also spelled out in the login name and in the database names below (u29741_live,
// u29741_wp_stage), so it cannot be changed here alone: the manager accepts only databases that
// start with u<uid>_.
constexpr uint32_t kUID = 29741;
constexpr std::string_view kUser = "vtwpb29741";

// Gives the raw wait status, of which callers use only whether it is 0, the command having run and
// exited with 0.
int Shell(const std::string& cmd) {
  return std::system(cmd.c_str());
}  // NOLINT(cert-env33-c)

// Every request fails, so a run cannot depend on the network. The fixture's wp script is padded
// past 1024 bytes, which EnsureInstalled takes as already in place.
class NoHTTP final : public httpclient::Client {
 public:
  base::Result<httpclient::Response> Do(const base::Context&, const httpclient::Request&) override {
    return base::New("offline");
  }
};

struct Fixture {
  testutil::TempDir dir;
  testutil::TempDir client_conf;
  std::unique_ptr<mariadbtest::Server> server;
  // Must match the <HomeRoot>/u<uid> layout, since the manager is given home as its HomeRoot. It
  // is built from dir, so it stays declared after it.
  std::string home = dir.Join(base::Format("home/u%d", kUID));
  std::string live = home + "/public_html";
  // Stays false when the constructor returns early; the benchmarks then skip themselves, and the
  // destructor still runs.
  bool ok = false;

  Fixture() {
    (void)Shell(base::Format("userdel %s >/dev/null 2>&1", kUser));
    if (Shell(base::Format("useradd -M -u %d -U -d /nonexistent -s /usr/sbin/nologin %s", kUID, kUser)) != 0)
      return;
    auto s = mariadbtest::Server::Start();
    if (!s) return;
    server = std::move(*s);
    (void)base::WriteFileAtomic(client_conf.Join("my.cnf"), "[client]\nsocket=" + server->Socket() + "\n");
    ::setenv("MYSQL_HOME", client_conf.path().c_str(), 1);
    ::chmod(dir.path().c_str(), 0755);
    (void)base::WriteFileAtomic(dir.Join("wp"), "#!/bin/sh\nexit 0\n#" + std::string(1100, '-') + "\n",
                                {.Mode = 0755});
    // 50 directories of 100 files make 5,000 files of 4 KiB each, about 20 MB.
    for (int d = 0; d < 50; ++d) {
      const std::string sub = base::Format("%s/wp-content/d%d", live, d);
      (void)base::MkdirAll(sub, 0755);
      for (int f = 0; f < 100; ++f)
        (void)base::WriteFileAtomic(base::Format("%s/f%d.php", sub, f), std::string(4096, 'x'));
    }
    (void)base::MkdirAll(live + "/wp-includes", 0755);
    (void)base::WriteFileAtomic(live + "/wp-includes/version.php", "<?php");
    (void)Shell(base::Format("chown -R %d:%d %s", kUID, kUID, home));
    // 50 MB: 51,200 rows of 1 KiB.
    std::vector<std::string> sql = {
        "CREATE DATABASE u29741_live",
        "CREATE TABLE u29741_live.wp_posts (id INT AUTO_INCREMENT PRIMARY KEY, body TEXT)",
        "INSERT INTO u29741_live.wp_posts (body) VALUES (REPEAT('x', 1024))"};
    // Each pass inserts the table into itself and so doubles it: 1 row becomes 2, 4 and, after 16
    // passes, 65,536 rows of 1 KiB, 64 MiB of text.
    for (int i = 0; i < 16; ++i)
      sql.emplace_back("INSERT INTO u29741_live.wp_posts (body) SELECT body FROM u29741_live.wp_posts");
    ok = server->Admin(sql).empty();
  }
  ~Fixture() {
    // The server goes first, while its client settings and directories still exist; the temporary
    // directories follow as members.
    server.reset();
    ::unsetenv("MYSQL_HOME");
    (void)Shell(base::Format("userdel %s >/dev/null 2>&1", kUser));
  }
  // Gives each round a missing target directory and an empty database; IF EXISTS covers the first
  // round, when there is nothing to drop.
  void Reset(const std::string& copy, const std::string& db) {
    std::filesystem::remove_all(copy);
    (void)server->Admin({"DROP DATABASE IF EXISTS " + db, "CREATE DATABASE " + db});
  }
};

Fixture& Shared() {
  static Fixture f;  // one server and site for both benchmarks
  return f;
}

void BM_StageThroughAgent(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("needs root, sudo and mariadbd");
  base::ExecRunner runner;
  NoHTTP http;
  Manager m(runner, http, {.Program = f.dir.Join("wp"), .HomeRoot = f.dir.Join("home")});
  const std::string dst = f.live + "/staging-0a1b2c3d";
  for (auto _ : state) {
    // Clearing the previous round's copy is kept out of the measured time.
    state.PauseTiming();
    f.Reset(dst, "u29741_wp_stage");
    state.ResumeTiming();
    auto r = m.Stage(base::Context(), {.UID = kUID,
                                       .SrcPath = f.live,
                                       .DstPath = dst,
                                       .SrcDBName = "u29741_live",
                                       .DstDBName = "u29741_wp_stage",
                                       .DBUser = "u29741",
                                       .FromURL = "https://a.example",
                                       .ToURL = "https://a.example/staging-0a1b2c3d"});
    if (!r) state.SkipWithError(r.error().str().c_str());
  }
}
// Wall time is measured because the work happens in child processes and the database server, whose
// CPU time is not this thread's.
BENCHMARK(BM_StageThroughAgent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StageDirect(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("needs root, sudo and mariadbd");
  // Beside public_html, not under it: cp refuses to copy a directory into itself.
  const std::string dst = f.home + "/direct-copy";
  for (auto _ : state) {
    state.PauseTiming();
    // The target must be gone, or cp -a would put the tree inside it as direct-copy/public_html.
    f.Reset(dst, "u29741_direct");
    state.ResumeTiming();
    // The database is copied only once the files are. Both clients inherit MYSQL_HOME from the
    // fixture.
    if (Shell("cp -a " + f.live + " " + dst) != 0 ||
        Shell("mysqldump --single-transaction --quick --routines --triggers u29741_live | mysql "
              "u29741_direct") != 0)
      state.SkipWithError("direct copy failed");
  }
}
BENCHMARK(BM_StageDirect)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vestrion::agent::wpcli

BENCHMARK_MAIN();
