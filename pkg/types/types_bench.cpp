// JSON encode and decode of 10,000 Account records, the size of a large account listing.
// Run the Release build: bench/vestrion_types_bench.
#include <benchmark/benchmark.h>

#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/types/types.h"

namespace vestrion::types {
namespace {

constexpr size_t kAccounts = 10000;

std::vector<Account> MakeAccounts() {
  std::vector<Account> out(kAccounts);
  for (size_t i = 0; i < out.size(); ++i) {
    Account& a = out[i];
    a.ID = static_cast<int64_t>(i) + 1;
    a.Username = "user" + std::to_string(i);
    a.UID = 20000 + static_cast<uint32_t>(i);
    a.Role = i % 50 == 0 ? kRoleReseller : kRoleUser;
    a.PackageID = static_cast<int64_t>(i % 7) + 1;
    a.Email = a.Username + "@example.com";
    a.State = kAccountStateActive;
    a.Suspended = i % 97 == 0;
    if (i % 3 == 0) a.ParentID = 1;
    a.CreatedAt = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i), 123456789);
    a.UpdatedAt = base::Time::FromUnix(1710000000 + static_cast<int64_t>(i));
  }
  return out;
}

void BM_MarshalAccounts(benchmark::State& state) {
  const std::vector<Account> accounts = MakeAccounts();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::json::Marshal(accounts);
    if (!text) {
      state.SkipWithError(text.error().Message().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalAccounts)->Unit(benchmark::kMillisecond);

void BM_UnmarshalAccounts(benchmark::State& state) {
  const std::string text = *base::json::Marshal(MakeAccounts());
  for (auto _ : state) {
    auto back = base::json::Unmarshal<std::vector<Account>>(text);
    if (!back || back->size() != kAccounts) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalAccounts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::types

BENCHMARK_MAIN();
