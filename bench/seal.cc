// Sealing and opening letters, and signing and checking requests, with the
// primitives they are made of measured alone so that each one's share of the
// total can be read off: SealLetter = SHA-256(body) + ML-DSA sign + Ed25519
// sign + age encrypt (envelope) + age encrypt (body); opening = age decrypt
// (envelope) + ML-DSA verify + Ed25519 verify + age decrypt (body) + SHA-256.
//
// With ULVANE_BENCH_LETTER naming a folder, BM_OpenGivenPassport opens the
// letter in it: the recipient's key file "key", the sender's public key text
// "sender.pub" and the sealed passport "passport.age". bench/seal_peer.mjs
// makes that folder with pqtool, opens the same passport with Node's OpenSSL
// and prints the ratio.
#include "seal/seal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "crypto/age.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "util/cpu.h"
#include "util/files.h"

namespace {

using std::chrono::system_clock;

struct Boxes {
  keys::Secret alice = keys::Generate("alice@mail.example.com").value();
  keys::Secret bob = keys::Generate("bob@mail.example.com").value();
  keys::Public alice_public = alice.Public();
  keys::Public bob_public = bob.Public();
};

Boxes& Fixture() {
  static Boxes* boxes = new Boxes();
  return *boxes;
}

seal::Passport Letter() {
  return seal::Passport{"alice@mail.example.com",
                        "bob@mail.example.com",
                        system_clock::now(),
                        "Общее",
                        "Проверка скорости",
                        std::string(seal::kActions[2]),
                        ""};
}

void BM_SealLetter(benchmark::State& state) {
  Boxes& b = Fixture();
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto sealed = seal::SealLetter(b.alice, b.bob_public, body, Letter());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealLetter)->Arg(1024)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_OpenPassportAndBody(benchmark::State& state) {
  Boxes& b = Fixture();
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  auto sealed = seal::SealLetter(b.alice, b.bob_public, body, Letter()).value();
  auto lookup = [&](std::string_view) -> util::Result<keys::Public> { return b.alice_public; };
  for (auto _ : state) {
    auto passport = seal::OpenPassport(b.bob, sealed.passport, "bob@mail.example.com",
                                       std::chrono::hours(24), lookup, system_clock::now());
    auto opened = seal::OpenBody(b.bob, sealed.body, passport.value());
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenPassportAndBody)->Arg(1024)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_SignRequest(benchmark::State& state) {
  Boxes& b = Fixture();
  std::string body(200, 'x');
  for (auto _ : state) {
    keys::Request r{"POST", "/api/letters", {}};
    auto st = keys::SignRequest(b.alice, r, "alice@mail.example.com", "mail.example.com",
                                util::AsBytes(body));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

void BM_VerifyRequestHash(benchmark::State& state) {
  Boxes& b = Fixture();
  keys::Request r{"POST", "/api/letters", {}};
  (void)keys::SignRequest(b.alice, r, "alice@mail.example.com", "mail.example.com",
                          util::AsBytes("body"));
  std::string hash(r.Header(keys::kBodyHashHeader));
  for (auto _ : state) {
    auto got = keys::VerifyRequestHash(b.alice_public, r, "mail.example.com", hash);
    if (!got) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_VerifyRequestHash)->Unit(benchmark::kMicrosecond);

// ---- The primitives alone. A passport is about 350 bytes, a request string
// about 200.

const std::string kMessage(350, 'p');

void BM_MldsaSign(benchmark::State& state) {
  Boxes& b = Fixture();
  for (auto _ : state) {
    auto sig = b.alice.Mldsa().Sign(util::AsBytes(kMessage), util::AsBytes(keys::kLetterContext));
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_MldsaSign)->Unit(benchmark::kMicrosecond);

void BM_MldsaVerify(benchmark::State& state) {
  Boxes& b = Fixture();
  auto sig =
      b.alice.Mldsa().Sign(util::AsBytes(kMessage), util::AsBytes(keys::kLetterContext)).value();
  for (auto _ : state) {
    bool ok = b.alice_public.Mldsa().Verify(util::AsBytes(kMessage),
                                            util::AsBytes(keys::kLetterContext), sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MldsaVerify)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Sign(benchmark::State& state) {
  Boxes& b = Fixture();
  for (auto _ : state) {
    auto sig = b.alice.Ed25519().Sign(util::AsBytes(kMessage));
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  Boxes& b = Fixture();
  auto sig = b.alice.Ed25519().Sign(util::AsBytes(kMessage)).value();
  for (auto _ : state) {
    bool ok = b.alice_public.Ed25519().Verify(util::AsBytes(kMessage), sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

// Sizes: a sealed passport's envelope (about 5 KiB), and the two bodies.
void BM_AgeEncrypt(benchmark::State& state) {
  Boxes& b = Fixture();
  util::Bytes data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto sealed = crypto::age::Encrypt(b.bob_public.Age(), data);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AgeEncrypt)->Arg(1024)->Arg(5000)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_AgeDecrypt(benchmark::State& state) {
  Boxes& b = Fixture();
  util::Bytes data(static_cast<size_t>(state.range(0)), 'x');
  auto sealed = crypto::age::Encrypt(b.bob_public.Age(), data).value();
  for (auto _ : state) {
    auto plain = crypto::age::Decrypt(sealed, b.bob.Age());
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AgeDecrypt)->Arg(1024)->Arg(5000)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_Sha256Hex(benchmark::State& state) {
  util::Bytes data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(keys::BodySHA256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(1024)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// One passport opened and checked as a listing opens it, the keys at hand:
// the recipient's loaded, the sender's parsed once.
void BM_OpenGivenPassport(benchmark::State& state, const std::string& dir) {
  auto secret = keys::Load(dir + "/key");
  auto sender_text = util::ReadFile(dir + "/sender.pub");
  auto sealed = util::ReadFile(dir + "/passport.age");
  if (!secret || !sender_text || !sealed) {
    state.SkipWithError("cannot read the letter's folder");
    return;
  }
  while (!sender_text->empty() && sender_text->back() == '\n') sender_text->pop_back();
  auto sender = keys::ParsePublic(*sender_text);
  if (!sender) {
    state.SkipWithError("bad sender key");
    return;
  }
  seal::KeyLookup lookup = [&](std::string_view) -> util::Result<keys::Public> { return *sender; };
  for (auto _ : state) {
    auto p = seal::OpenPassport(*secret, util::AsBytes(*sealed), secret->Address(),
                                std::chrono::hours(24), lookup, system_clock::now());
    if (!p) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // ULVANE_TEST_PORTABLE=1 measures the portable crypto code, as the tests
  // run it.
  if (const char* v = std::getenv("ULVANE_TEST_PORTABLE"); v != nullptr && std::string(v) == "1") {
    util::cpu::ForcePortableForTesting();
  }
  if (const char* dir = std::getenv("ULVANE_BENCH_LETTER")) {
    benchmark::RegisterBenchmark("BM_OpenGivenPassport", BM_OpenGivenPassport, std::string(dir))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
