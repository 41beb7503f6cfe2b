// One record change through the manager (checks, key, JSON, HTTP over libcurl) against the
// same change sent as a ready-made API request with the same client, on a real server.
//
//   build/bench/vestrion_agent_powerdns_bench
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>

#include "agent/groups/dns/powerdns/powerdns.h"
#include "agent/testing/pdnstest/pdnstest.h"
#include "pkg/base/format.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::powerdns {
namespace {

// Members go in reverse order of declaration, so the server goes first, then the manager, and only
// then the client and runner the manager was built with and the directory the server runs in.
struct World {
  testutil::TempDir Dir;
  testutil::FakeRunner Runner;
  httpclient::CurlClient Client{APIClientOptions()};
  std::unique_ptr<Manager> Subject;
  std::unique_ptr<pdnstest::Server> Daemon;
  std::string Key;
};
// Points into the object main owns. The benchmarks use it without a check, so it must be set
// before any of them runs.
World* world = nullptr;

// Returns an empty string on success and the reason otherwise. The order matters: Install writes
// the drop-in that the server is started on, and CreateZone needs the server's API to answer.
std::string Setup(World& w) {
  if (std::string missing = pdnstest::Unavailable(); !missing.empty()) return missing + " is not installed";
  auto dns_port = pdnstest::FreePort();
  auto api_port = pdnstest::FreePort();
  if (!dns_port || !api_port) return "no free port";
  const Config config{.APIKeyPath = w.Dir.Join("pdns-api.key"),
                      .DropInDir = w.Dir.Join("pdns.d"),
                      .DataDir = w.Dir.Join("lib"),
                      .APIPort = *api_port};
  w.Subject = std::make_unique<Manager>(w.Client, w.Runner, config);
  auto installed = w.Subject->Install(base::Context());
  if (!installed) return installed.error().Message();
  w.Key = installed->APIKey;
  auto server = pdnstest::Server::Start(
      {.Dir = w.Dir.path(), .DropInDir = config.DropInDir, .DNSPort = *dns_port, .APIPort = *api_port});
  if (!server) return server.error().Message();
  w.Daemon = std::move(*server);
  std::cerr << "pdns_server started in " << w.Daemon->StartTime().count() << " ms\n";
  if (auto r = w.Subject->CreateZone(base::Context(), "bench.test", {"ns1.example.net"}, "", "", ""); !r)
    return r.error().Message();
  return {};
}

// Each iteration changes the record, so that the server writes every time.
void BM_ManagerUpsert(benchmark::State& state) {
  const base::Context ctx;
  int64_t i = 0;
  for (auto _ : state) {
    auto r = world->Subject->UpsertRecordSet(ctx, "bench.test", "www.bench.test", "A",
                                             base::Format("192.0.2.%d", 1 + (i++ % 200)), 0);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
// Real time, because much of the work happens in the server's process, which this process's CPU
// time would not show.
BENCHMARK(BM_ManagerUpsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawPatch(benchmark::State& state) {
  const base::Context ctx;
  // Built once outside the loop, so that the timed part holds only the body and the request. The
  // zone's name carries its final dot here, which the manager's callers may leave out.
  const std::string url = base::Format("http://127.0.0.1:%d/api/v1/servers/localhost/zones/bench.test.",
                                       world->Daemon->APIPort());
  int64_t i = 0;
  for (auto _ : state) {
    httpclient::Request req{
        .Method = "PATCH",
        .URL = url,
        .Headers = {{"X-API-Key", world->Key}, {"Content-Type", "application/json"}},
        .Body = base::Format(
            R"({"rrsets":[{"name":"www.bench.test.","type":"A","ttl":3600,"changetype":"REPLACE",)"
            R"("records":[{"content":"192.0.2.%d","disabled":false}]}]})",
            1 + (i++ % 200))};
    auto r = world->Client.Do(ctx, req);
    // A failed transfer and an HTTP refusal are separate cases: the second is a result with a
    // status of 400 or more.
    if (!r || r->Status >= 400) state.SkipWithError("raw PATCH failed");
  }
}
BENCHMARK(BM_RawPatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vestrion::agent::powerdns

int main(int argc, char** argv) {
  using vestrion::agent::powerdns::World;
  auto w = std::make_unique<World>();
  if (std::string failed = vestrion::agent::powerdns::Setup(*w); !failed.empty()) {
    std::cerr << "vestrion_agent_powerdns_bench: " << failed << "\n";
    return 1;
  }
  vestrion::agent::powerdns::world = w.get();
  benchmark::Initialize(&argc, argv);
  // True when arguments are left that Initialize did not take, such as a mistyped flag.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
