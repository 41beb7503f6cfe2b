// Base64 of a file manager's transfer unit (2 MiB) and of a small field, by our codec and by
// OpenSSL's block coder on the same bytes in the same run.
//
//   vestrion_base_bench   (bytes_per_second: raw bytes, before encoding or after decoding)
//
// BM_Encode and BM_Decode are ours, as a bytes field of an RPC frame goes through them;
// BM_OpenSSLEncode and BM_OpenSSLDecode call EVP_EncodeBlock and EVP_DecodeBlock straight,
// without the alphabet check that our decoder does on top of its work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "pkg/base/crypto.h"

namespace vestrion::base {
namespace {

std::string RandomData(size_t n) {
  std::string data(n, '\0');
  uint32_t x = 2463534242U;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

const unsigned char* Uchars(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());  // NOLINT(*-reinterpret-cast)
}

void BM_Encode(benchmark::State& state) {
  const std::string data = RandomData(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendBase64(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSSLEncode(benchmark::State& state) {
  const std::string data = RandomData(static_cast<size_t>(state.range(0)));
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),  // NOLINT(*-reinterpret-cast)
                                  Uchars(data), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decode(benchmark::State& state) {
  const std::string text = Base64Encode(RandomData(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = Base64Decode(text);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSSLDecode(benchmark::State& state) {
  const std::string text = Base64Encode(RandomData(static_cast<size_t>(state.range(0))));
  Bytes out(text.size() / 4 * 3);
  for (auto _ : state) {
    const int n = EVP_DecodeBlock(out.data(), Uchars(text), static_cast<int>(text.size()));
    if (n < 0) {
      state.SkipWithError("EVP_DecodeBlock refused the text");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A transfer unit of the file manager, and a field of a few kilobytes (a key, a small file).
constexpr int64_t kUnit = int64_t{2} << 20;
constexpr int64_t kSmall = 4096;

BENCHMARK(BM_Encode)->Arg(kUnit)->Arg(kSmall);
BENCHMARK(BM_OpenSSLEncode)->Arg(kUnit)->Arg(kSmall);
BENCHMARK(BM_Decode)->Arg(kUnit)->Arg(kSmall);
BENCHMARK(BM_OpenSSLDecode)->Arg(kUnit)->Arg(kSmall);

}  // namespace
}  // namespace vestrion::base

BENCHMARK_MAIN();
