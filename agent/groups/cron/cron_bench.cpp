// CronApply of 100 entries: the first write of a crontab against a re-apply of the same list,
// which only reads and compares.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/groups/cron/cron.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::cron {
namespace {

// The entries differ in id, command and comment, so the rendered text grows with each of them.
std::vector<Entry> HundredEntries() {
  std::vector<Entry> entries;
  for (int64_t i = 1; i <= 100; ++i) {
    // Naming a PHP version makes rendering turn the leading php of each command into
    // /usr/bin/php8.3.
    entries.push_back({.ID = i,
                       .Schedule = "*/5 * * * *",
                       .Command = "php /home/u20001/jobs/job" + std::to_string(i) + ".php --quiet",
                       .Comment = "job " + std::to_string(i),
                       .PHPVersion = "8.3"});
  }
  return entries;
}

Options BenchOptions(const testutil::TempDir& dir) {
  // Both lookups answer with constants, so the host needs neither the user site42 nor a crontab
  // group. The uid has to equal the 20001 given to Apply.
  return {.CrontabsDir = dir.Join("crontabs"),
          .LookupUID = [](const std::string&) -> base::Result<std::optional<uid_t>> { return uid_t{20001}; },
          .LookupGID = [](const std::string&) -> base::Result<gid_t> { return 0; }};
}

void BM_CronApplyFirstWrite(benchmark::State& state) {
  testutil::TempDir dir;
  Manager m(BenchOptions(dir));
  const auto entries = HundredEntries();
  for (auto _ : state) {
    // Applying an empty list removes the crontab, untimed. Without it, only the first iteration
    // would write and the others would find the text unchanged.
    state.PauseTiming();
    (void)m.Apply(20001, "site42", {});
    state.ResumeTiming();
    if (!m.Apply(20001, "site42", entries)) state.SkipWithError("apply failed");
  }
}
BENCHMARK(BM_CronApplyFirstWrite);

void BM_CronApplyUnchanged(benchmark::State& state) {
  testutil::TempDir dir;
  Manager m(BenchOptions(dir));
  const auto entries = HundredEntries();
  // The crontab has to exist before the loop, or the first timed Apply would be a write.
  if (!m.Apply(20001, "site42", entries)) state.SkipWithError("apply failed");
  for (auto _ : state) {
    if (!m.Apply(20001, "site42", entries)) state.SkipWithError("apply failed");
  }
}
BENCHMARK(BM_CronApplyUnchanged);

}  // namespace
}  // namespace vestrion::agent::cron

BENCHMARK_MAIN();
