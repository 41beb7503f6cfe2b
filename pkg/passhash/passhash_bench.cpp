// Costs of password hashing: the default derivation through libargon2 (which the package
// uses) and libsodium (measured for comparison), and the public Hash, Verify and TimingDecoy.
// Run the Release build: bench/vestrion_passhash_bench.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "pkg/passhash/passhash.h"

namespace vestrion::passhash {
namespace {

constexpr std::string_view kPassword = "correct horse battery";

// Calls the library directly with Hash's default costs; the fixed salt keeps random reads and
// string encoding out of the figure.
void BM_DeriveLibargon2(benchmark::State& state) {
  const base::Bytes salt(kSaltBytes, 0x42);
  base::Bytes key(kKeyBytes);
  for (auto _ : state) {
    const int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, kPassword.data(), kPassword.size(),
                                     salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_DeriveLibargon2)->Unit(benchmark::kMillisecond);

void BM_DeriveLibsodium(benchmark::State& state) {
  // A positive result means the library was already initialised, so only negative values are
  // failures.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const base::Bytes salt(kSaltBytes, 0x42);
  base::Bytes key(kKeyBytes);
  for (auto _ : state) {
    // libsodium takes memory in bytes, so 19456 KiB becomes 19922944. It has no lane parameter and
    // always uses one lane, which matches kLanes; the salt goes in without a length and must be 16
    // bytes, as kSaltBytes is.
    if (crypto_pwhash_argon2id(key.data(), key.size(), kPassword.data(), kPassword.size(), salt.data(),
                               kPasses, size_t{kMemoryKiB} * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash_argon2id failed");
    }
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_DeriveLibsodium)->Unit(benchmark::kMillisecond);

// Beyond the derivation, each round pays for a fresh random salt and the PHC encoding.
void BM_Hash(benchmark::State& state) {
  for (auto _ : state) {
    auto encoded = Hash(kPassword);
    if (!encoded) {
      state.SkipWithError(encoded.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(encoded->data());
  }
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  // Hashed once outside the loop, so that only Verify is timed.
  const auto encoded = Hash(kPassword);
  for (auto _ : state) {
    auto ok = Verify(*encoded, kPassword);
    if (!ok || !*ok) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

// libargon2 runs the four lanes on threads: wall time, not CPU time, is the figure.
void BM_VerifyFourLanes(benchmark::State& state) {
  // Verify takes its costs from this string, not from the defaults: 65536 KiB, 3 passes and 4
  // lanes, all within Bounds. The 11 salt characters decode to 8 bytes, exactly kMinSaltBytes, so
  // a shorter salt would be refused before any derivation.
  const std::string encoded =
      "$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$Zh/vvW8pvLyPRkarwyqdekZFu1wFlTf4pVh/Ma2+zM0";
  for (auto _ : state) {
    auto ok = Verify(encoded, "password");
    if (!ok || !*ok) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyFourLanes)->Unit(benchmark::kMillisecond);

// Comparable with BM_Verify, which runs the same derivation but also parses the string and
// compares keys.
void BM_TimingDecoy(benchmark::State& state) {
  for (auto _ : state) TimingDecoy("unknown user password");
}
BENCHMARK(BM_TimingDecoy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestrion::passhash

BENCHMARK_MAIN();
