// ML-KEM-768 time per operation, each starting from key bytes as the API
// takes them. bench/mlkem768_peer.mjs runs this next to the same operations on
// Node's OpenSSL and prints the ratios.
#include "crypto/mlkem768.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "crypto/keccak.h"
#include "util/cpu.h"
#include "util/random.h"

namespace {

namespace kem = crypto::mlkem768;

// ULVANE_TEST_PORTABLE=1 measures the portable code, as the tests run it.
const bool kPathChosen = [] {
  const char* v = std::getenv("ULVANE_TEST_PORTABLE");
  if (v != nullptr && std::string_view(v) == "1") util::cpu::ForcePortableForTesting();
  return true;
}();

void BM_KeyGen(benchmark::State& state) {
  const util::Bytes seed = util::RandomBytes(kem::kSeedSize);
  for (auto _ : state) benchmark::DoNotOptimize(kem::KeyGen(seed));
}
BENCHMARK(BM_KeyGen);

void BM_Encaps(benchmark::State& state) {
  const auto kp = *kem::KeyGen(util::RandomBytes(kem::kSeedSize));
  for (auto _ : state) benchmark::DoNotOptimize(kem::Encaps(kp.encapsulation_key));
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  const auto kp = *kem::KeyGen(util::RandomBytes(kem::kSeedSize));
  const auto enc = *kem::Encaps(kp.encapsulation_key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kem::Decaps(kp.decapsulation_key.View(), enc.ciphertext));
  }
}
BENCHMARK(BM_Decaps);

// The permutation alone, which dominates all three.
void BM_KeccakF1600(benchmark::State& state) {
  std::array<uint64_t, 25> s{};
  for (auto _ : state) {
    crypto::KeccakF1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

// Four permutations at once (AVX2 where the processor has it).
void BM_KeccakF1600x4(benchmark::State& state) {
  alignas(32) uint64_t s[100] = {};
  for (auto _ : state) {
    crypto::KeccakF1600x4(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600x4);

}  // namespace

BENCHMARK_MAIN();
