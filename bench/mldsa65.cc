// ML-DSA-65 time per operation. bench/mldsa65_peer.mjs runs this next to the
// same operations on Node's OpenSSL and prints the ratios.
#include "crypto/mldsa65.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "util/cpu.h"
#include "util/random.h"

namespace {

using crypto::mldsa65::PrivateKey;

// ULVANE_TEST_PORTABLE=1 measures the portable code, as the tests run it.
const bool kPathChosen = [] {
  const char* v = std::getenv("ULVANE_TEST_PORTABLE");
  if (v != nullptr && std::string_view(v) == "1") util::cpu::ForcePortableForTesting();
  return true;
}();
using crypto::mldsa65::PublicKey;

const util::Bytes kMessage = util::RandomBytes(64);
const util::Bytes kContext = util::ToBytes("ulvane-letter-v1");

PrivateKey MakeKey() { return std::move(*PrivateKey::FromSeed(util::RandomBytes(32))); }

void BM_KeyGen(benchmark::State& state) {
  const util::Bytes seed = util::RandomBytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(PrivateKey::FromSeed(seed));
}
BENCHMARK(BM_KeyGen);

void BM_Sign(benchmark::State& state) {
  const PrivateKey key = MakeKey();
  for (auto _ : state) benchmark::DoNotOptimize(key.Sign(kMessage, kContext));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const PrivateKey key = MakeKey();
  const util::Bytes sig = *key.Sign(kMessage, kContext);
  for (auto _ : state) {
    bool ok = key.PublicKey().Verify(kMessage, kContext, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify);

// Verification with a key that arrives as bytes: parsing expands the matrix.
void BM_ParseAndVerify(benchmark::State& state) {
  const PrivateKey key = MakeKey();
  const util::Bytes sig = *key.Sign(kMessage, kContext);
  const util::Bytes pk = key.PublicKey().Bytes();
  for (auto _ : state) {
    bool ok = PublicKey::Parse(pk)->Verify(kMessage, kContext, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseAndVerify);

}  // namespace

BENCHMARK_MAIN();
