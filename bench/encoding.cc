// Base64 encoding speed on both code paths, for inputs the size of a
// passport (5 KB): a listing page encodes 500 of them with AppendBase64.
// Arguments: input bytes, then 1 for the AVX2 path or 0 for the portable one.
#include "util/encoding.h"

#include <benchmark/benchmark.h>

#include <string>

#include "util/cpu.h"
#include "util/random.h"

namespace {

// Chooses the path the run asks for; false when it cannot run here.
bool UsePath(benchmark::State& state) {
  const bool avx2 = state.range(1) != 0;
  util::cpu::ForcePortableForTesting(!avx2);
  if (avx2 && !util::cpu::UseAvx2()) {
    state.SkipWithError("this processor has no AVX2");
    return false;
  }
  return true;
}

void BM_Base64Encode(benchmark::State& state) {
  if (!UsePath(state)) return;
  const util::Bytes data = util::RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::Base64Encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  util::cpu::ForcePortableForTesting(false);
}

// Into a buffer that keeps its capacity, as the listing's writer does.
void BM_AppendBase64(benchmark::State& state) {
  if (!UsePath(state)) return;
  const util::Bytes data = util::RandomBytes(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    util::AppendBase64(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  util::cpu::ForcePortableForTesting(false);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "avx2"})->Args({5120, 1})->Args({5120, 0})->Args({64, 1})->Args({64, 0});
}
BENCHMARK(BM_Base64Encode)->Apply(Cases);
BENCHMARK(BM_AppendBase64)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
