// Our Keccak against OpenSSL's SHA3 and SHAKE: random inputs of every length
// around the block boundaries of each rate, absorbed and squeezed in random
// pieces, and the output stream continued across several blocks. Batches of
// sponges run side by side against single ones, on the AVX2 path and the
// portable one.
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "paths.h"
#include "util/cpu.h"

namespace crypto {
namespace {

using crypto_test::OnEveryPath;

struct Function {
  const char* name;
  const EVP_MD* (*md)();
  Keccak (*make)();
  size_t digest_size;  // 0 for an extendable-output function
};

const Function kFunctions[] = {
    {"SHA3-256", EVP_sha3_256, Keccak::Sha3256, 32},
    {"SHA3-512", EVP_sha3_512, Keccak::Sha3512, 64},
    {"SHAKE128", EVP_shake128, Keccak::Shake128, 0},
    {"SHAKE256", EVP_shake256, Keccak::Shake256, 0},
};

util::Bytes OpensslDigest(const Function& f, util::ByteView in, size_t out_size) {
  util::Bytes out(out_size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, f.md(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (f.digest_size == 0) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), nullptr), 1);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lengths 0..3 blocks of every rate in play, plus a few long ones.
std::vector<size_t> InputLengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 3 * 168 + 1; ++n) lengths.push_back(n);
  for (size_t n : {1000, 1087, 1088, 1089, 4096, 10000}) lengths.push_back(n);
  return lengths;
}

TEST(KeccakTest, MatchesOpensslOneShot) {
  std::mt19937 rng(1);
  for (const Function& f : kFunctions) {
    for (size_t len : InputLengths()) {
      util::Bytes in(len);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      size_t out_size = f.digest_size != 0 ? f.digest_size : 1 + rng() % 600;
      util::Bytes want = OpensslDigest(f, in, out_size);
      util::Bytes got(out_size);
      if (f.digest_size == 32) {
        auto d = Sha3256(in);
        got.assign(d.begin(), d.end());
      } else if (f.digest_size == 64) {
        auto d = Sha3512(in);
        got.assign(d.begin(), d.end());
      } else if (f.make == Keccak::Shake128) {
        Shake128(in, got);
      } else {
        Shake256(in, got);
      }
      ASSERT_EQ(got, want) << f.name << " input length " << len;
    }
  }
}

TEST(KeccakTest, IncrementalAbsorbAndSqueezeMatchOneShot) {
  std::mt19937 rng(2);
  for (const Function& f : kFunctions) {
    for (int trial = 0; trial < 300; ++trial) {
      size_t len = rng() % 700;
      util::Bytes in(len);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      size_t out_size = f.digest_size != 0 ? f.digest_size : rng() % 1200;
      util::Bytes want = OpensslDigest(f, in, out_size);

      Keccak k = f.make();
      size_t done = 0;
      while (done < len) {
        size_t piece = std::min<size_t>(len - done, rng() % 3 == 0 ? rng() % 300 : rng() % 9);
        k.Absorb(util::ByteView(in).subspan(done, piece));
        done += piece;
      }
      util::Bytes got(out_size);
      done = 0;
      // An empty first squeeze must still finish absorbing correctly.
      k.Squeeze(std::span<uint8_t>(got.data(), 0));
      while (done < out_size) {
        size_t piece = std::min<size_t>(out_size - done, rng() % 2 == 0 ? rng() % 200 : rng() % 9);
        k.Squeeze(std::span<uint8_t>(got).subspan(done, piece));
        done += piece;
      }
      ASSERT_EQ(got, want) << f.name << " input length " << len << " trial " << trial;
    }
  }
}

TEST(KeccakTest, CopyForksTheStream) {
  Keccak a = Keccak::Shake128();
  a.Absorb(util::AsBytes("fork"));
  uint8_t first[10];
  a.Squeeze(first);
  Keccak b = a;
  uint8_t from_a[300], from_b[300];
  a.Squeeze(from_a);
  b.Squeeze(from_b);
  EXPECT_EQ(std::string(from_a, from_a + 300), std::string(from_b, from_b + 300));
  uint8_t whole[310];
  Shake128(util::AsBytes("fork"), whole);
  EXPECT_EQ(std::string(whole + 10, whole + 310), std::string(from_a, from_a + 300));
}

// Jobs of every function, of input lengths around the block boundaries, in
// two parts, and of output lengths from one byte to several blocks, more of
// them than lanes, so that lanes take new jobs while others still run.
TEST(RunSpongesTest, MatchesSingleComputations) {
  OnEveryPath([] {
    std::mt19937 rng(3);
    struct Want {
      util::Bytes prefix, in, out;
      int function;
    };
    std::vector<Want> wants;
    for (size_t len : {0, 1, 33, 34, 66, 71, 72, 135, 136, 137, 167, 168, 169, 400, 1120, 1184}) {
      for (int function = 0; function < 4; ++function) {
        Want w;
        w.function = function;
        const size_t total = len;
        const size_t split = total == 0 ? 0 : rng() % (total + 1);
        w.prefix.resize(split);
        w.in.resize(total - split);
        for (auto& b : w.prefix) b = static_cast<uint8_t>(rng());
        for (auto& b : w.in) b = static_cast<uint8_t>(rng());
        w.out.resize(function == 0 ? 32 : 1 + rng() % 700);
        wants.push_back(std::move(w));
      }
    }
    std::vector<util::Bytes> got(wants.size());
    std::vector<SpongeJob> jobs;
    for (size_t i = 0; i < wants.size(); ++i) {
      const Want& w = wants[i];
      got[i].resize(w.out.size());
      switch (w.function) {
        case 0:
          jobs.push_back(SpongeJob::Sha3256(w.prefix, w.in, std::span<uint8_t, 32>(got[i])));
          break;
        case 1:
          jobs.push_back(SpongeJob::Shake128(w.prefix, w.in, got[i]));
          break;
        default:
          jobs.push_back(SpongeJob::Shake256(w.prefix, w.in, got[i]));
          break;
      }
    }
    RunSponges(jobs);
    for (size_t i = 0; i < wants.size(); ++i) {
      const Want& w = wants[i];
      util::Bytes message = w.prefix;
      message.insert(message.end(), w.in.begin(), w.in.end());
      util::Bytes want(w.out.size());
      if (w.function == 0) {
        auto d = Sha3256(message);
        want.assign(d.begin(), d.end());
      } else if (w.function == 1) {
        Shake128(message, want);
      } else {
        Shake256(message, want);
      }
      ASSERT_EQ(got[i], want) << "job " << i << ", function " << w.function << ", input length "
                              << message.size() << ", output length " << want.size();
    }
  });
}

// A single job, and none.
TEST(RunSpongesTest, OneJobAndNone) {
  OnEveryPath([] {
    RunSponges({});
    const util::Bytes in(500, 'k');
    util::Bytes got(300), want(300);
    const SpongeJob job = SpongeJob::Shake256({}, in, got);
    RunSponges({&job, 1});
    Shake256(in, want);
    EXPECT_EQ(got, want);
  });
}

// The permutation of four states against the single one, from random states
// (the sponge tests above start from mostly zero lanes).
TEST(KeccakF1600x4Test, PermutationMatchesSingle) {
  OnEveryPath([] {
    std::mt19937_64 rng(4);
    alignas(32) uint64_t states[100];
    for (auto& w : states) w = rng();
    std::array<std::array<uint64_t, 25>, 4> want;
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 25; ++i) want[k][i] = states[4 * i + k];
      KeccakF1600(want[k]);
    }
    KeccakF1600x4(states);
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 25; ++i) ASSERT_EQ(states[4 * i + k], want[k][i]) << k << " " << i;
    }
  });
}

// The machine that runs the tests has AVX2, so that its path is tested; and
// the switch the tests use turns it off.
TEST(CpuTest, Avx2PathIsTakenWhereSupported) {
  if (crypto_test::PortableRequested()) {
    EXPECT_FALSE(util::cpu::UseAvx2());
    return;
  }
  __builtin_cpu_init();
  EXPECT_EQ(util::cpu::UseAvx2(), __builtin_cpu_supports("avx2") != 0);
  util::cpu::ForcePortableForTesting();
  EXPECT_FALSE(util::cpu::UseAvx2());
  crypto_test::UseRequestedPath();
}

}  // namespace
}  // namespace crypto
