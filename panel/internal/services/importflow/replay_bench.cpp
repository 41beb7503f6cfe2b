// The replay of a large manifest against a fake agent, against the store's own inserts of the
// same rows.
//
//   vestrion_importflow_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// BM_Replay replays 200 domains, each with its zone of 10 records (2,000 records), into a
// fresh store: every row is written through the repositories and every vhost, zone and record
// set is sent to a fake agent that answers at once. BM_StoreInserts writes the same 200
// domains, 200 zones and 2,000 records (and the zones' five default records) straight through
// the repositories, sending nothing: the store's own pace for the rows the replay makes.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/importflow/importflow.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/store.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/archive/manifest.h"
#include "pkg/base/format.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::importflow {
namespace {

constexpr int kDomains = 200;
// The record number is also the last octet of the record's address in BigManifest, so a value
// above 256 would make invalid addresses.
constexpr int kRecordsPerZone = 10;
const base::Context kCtx;

// Unwraps a result or throws, so a failed setup or insert stops the run instead of yielding a time
// for work that was not done.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

// Each zone bears the name of its domain, and record names are relative to it, such as "h3" in
// site0.bench.test. The content is the same on each call, so both benchmarks work from equal
// input.
archive::Manifest BigManifest() {
  archive::Manifest m;
  for (int d = 0; d < kDomains; ++d) {
    const std::string name = base::Format("site%d.bench.test", d);
    m.Domains.push_back({.Name = name, .Type = d == 0 ? "primary" : "addon", .Docroot = "public_html"});
    archive::DNSZoneRef zone{.Name = name};
    for (int r = 0; r < kRecordsPerZone; ++r) {
      zone.Records.push_back(
          {.Name = base::Format("h%d", r), .Type = "A", .Content = base::Format("198.51.100.%d", r)});
    }
    m.DNSZones.push_back(std::move(zone));
  }
  return m;
}

// Fresh is a new store with one account, for one iteration.
struct Fresh {
  // Members are destroyed in reverse order: the repositories go first, then the store they were
  // built on, and the directory holding panel.db last.
  testutil::TempDir Dir;
  std::unique_ptr<store::Store> Store;
  std::unique_ptr<store::Repos> Repos;
  int64_t Account = 0;

  Fresh() {
    Store = Must(store::Store::Open(kCtx, Dir.Join("panel.db")));
    Repos = std::make_unique<store::Repos>(*Store);
    // Limits not set here keep their defaults. Those must leave room for 200 domains, or the check
    // on DomainsCreated in BM_Replay fails.
    types::Limits limits;
    limits.CPUQuotaPercent = 100;
    limits.MemoryMaxBytes = int64_t{1} << 30;
    limits.TasksMax = 100;
    limits.DiskQuotaBytes = int64_t{1} << 30;
    limits.InodeQuota = 100000;
    const int64_t pkg = Must(Repos->Packages.CreatePackage(kCtx, "basic", std::nullopt, limits));
    Account = Must(Repos->Accounts.CreateAccount(kCtx, store::NewAccount{.Username = "bench",
                                                                         .Role = types::kRoleUser,
                                                                         .PackageID = pkg,
                                                                         .Email = "bench@bench.test",
                                                                         .PasswordHash = "x"}))
                  .ID;
  }
};

// The agent, its client and the manifest serve all iterations; the store is new for each, since
// names left by an earlier replay would change what the next one creates.
void BM_Replay(benchmark::State& state) {
  agenttest::FakeAgent agent;
  for (const char* m : {"CreateDomainConfig", "CreateDNSZone", "UpsertDNSRecord"}) {
    agent.On(m, [](const rpc::Request&) { return agenttest::Answer::ResultJson("{}"); });
  }
  // The client talks to the fake agent through its socket, so the measured time includes the round
  // trip of each call.
  auto client = Must(agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(30)));
  const archive::Manifest m = BigManifest();
  for (auto _ : state) {
    // Opening the store and making the package and account happen off the clock.
    state.PauseTiming();
    auto fresh = std::make_unique<Fresh>();
    const Deps deps{.Store = fresh->Repos.get(),
                    .Agent = client.get(),
                    .ServerIP = "203.0.113.10",
                    .DefaultNameservers = {"ns1.bench.test", "ns2.bench.test"},
                    .AdminEmail = "hostmaster@bench.test"};
    state.ResumeTiming();
    const Replayed out = deps.ReplayManifest(kCtx, fresh->Account, &m);
    // Err alone would not show a domain or record that failed, as the replay only reports those.
    // The counts must be exactly 200 domains and 200 * 10 = 2,000 records.
    if (out.Err || out.Report.DomainsCreated != kDomains ||
        out.Report.DNSRecordsAdded != kDomains * kRecordsPerZone) {
      state.SkipWithError(("replay: " + out.Report.MarshalJSON()).c_str());
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    state.PauseTiming();
    // Destroyed by hand while the clock is stopped; left to the end of the scope, closing the
    // store and removing its directory would be timed.
    fresh.reset();
    state.ResumeTiming();
  }
  // An item is one manifest record, 2,000 per iteration. Domains, zones and default records take
  // time but are not counted, here or in BM_StoreInserts, so the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * kDomains * kRecordsPerZone);
}
// Wall-clock time is used because the replay waits for the agent's answers, which this thread's
// CPU time would leave out.
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration inserts 200 domains, 200 zones, 200 * 5 = 1,000 default records and 2,000 manifest
// records, 3,400 rows in all.
void BM_StoreInserts(benchmark::State& state) {
  const archive::Manifest m = BigManifest();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<Fresh>();
    store::Repos& repos = *fresh->Repos;
    state.ResumeTiming();
    // Walking the zones alone is enough, because BigManifest makes exactly one per domain under
    // the same name.
    for (const archive::DNSZoneRef& z : m.DNSZones) {
      const int64_t dom =
          Must(repos.Domains.CreateDomain(kCtx, store::NewDomain{.AccountID = fresh->Account,
                                                                 .Name = z.Name,
                                                                 .Type = types::kDomainTypeAddon,
                                                                 .DocRoot = "/home/u1/public_html",
                                                                 .PHPVersion = "8.3"}));
      // The order is fixed by the ids: a zone takes its domain's id, and a record its zone's.
      const int64_t zone = Must(repos.DNS.CreateDNSZone(kCtx, dom, z.Name));
      for (const char* host : {"", "www.", "mail."}) {
        (void)Must(repos.DNS.CreateDNSRecord(
            kCtx, store::NewDNSRecord{
                      .ZoneID = zone, .Name = host + z.Name, .Type = "A", .Content = "203.0.113.10"}));
      }
      (void)Must(repos.DNS.CreateDNSRecord(
          kCtx, store::NewDNSRecord{
                    .ZoneID = zone, .Name = z.Name, .Type = "MX", .Content = "10 mail." + z.Name + "."}));
      (void)Must(repos.DNS.CreateDNSRecord(
          kCtx,
          store::NewDNSRecord{.ZoneID = zone, .Name = z.Name, .Type = "TXT", .Content = "v=spf1 mx ~all"}));
      // The manifest's relative names are stored in full: "h3" becomes h3.site0.bench.test.
      for (const archive::DNSRecordRef& r : z.Records) {
        (void)Must(repos.DNS.CreateDNSRecord(
            kCtx, store::NewDNSRecord{
                      .ZoneID = zone, .Name = r.Name + "." + z.Name, .Type = r.Type, .Content = r.Content}));
      }
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDomains * kRecordsPerZone);
}
// Same unit and clock as BM_Replay, so the difference between the two is the replay's cost beyond
// its inserts.
BENCHMARK(BM_StoreInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vestrion::importflow

BENCHMARK_MAIN();
