// Our Keccak against OpenSSL's SHA3 and SHAKE: random inputs of every length
// around the block boundaries of each rate, absorbed and squeezed in random
// pieces, and the output stream continued across several blocks. The four-way
// SHAKE against four single ones, on the AVX2 path and the portable one.
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu.h"
#include "paths.h"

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

TEST(KeccakX4Test, MatchesFourSingleStreams) {
  OnEveryPath([] {
    std::mt19937 rng(3);
    for (bool shake128 : {true, false}) {
      const size_t rate = shake128 ? 168 : 136;
      for (size_t len : {0, 1, 33, 34, 66, 135, 136, 137, 167, 168, 169, 400}) {
        std::array<util::Bytes, 4> in;
        for (auto& x : in) {
          x.resize(len);
          for (auto& b : x) b = static_cast<uint8_t>(rng());
        }
        KeccakX4 x4 = shake128 ? KeccakX4::Shake128() : KeccakX4::Shake256();
        ASSERT_EQ(x4.Rate(), rate);
        x4.Absorb({in[0].data(), in[1].data(), in[2].data(), in[3].data()}, len);
        // Blocks taken in two calls, to check the stream continues.
        std::array<util::Bytes, 4> got;
        for (auto& g : got) g.resize(5 * rate);
        x4.SqueezeBlocks({got[0].data(), got[1].data(), got[2].data(), got[3].data()}, 2);
        x4.SqueezeBlocks({got[0].data() + 2 * rate, got[1].data() + 2 * rate,
                          got[2].data() + 2 * rate, got[3].data() + 2 * rate},
                         3);
        for (int k = 0; k < 4; ++k) {
          util::Bytes want(5 * rate);
          if (shake128) {
            Shake128(in[k], want);
          } else {
            Shake256(in[k], want);
          }
          ASSERT_EQ(got[k], want) << "rate " << rate << " length " << len << " stream " << k;
        }
      }
    }
  });
}

// The permutation of four states against the single one, from random states
// (the sponge tests above start from mostly zero lanes).
TEST(KeccakX4Test, PermutationMatchesSingle) {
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
    EXPECT_FALSE(cpu::UseAvx2());
    return;
  }
  __builtin_cpu_init();
  EXPECT_EQ(cpu::UseAvx2(), __builtin_cpu_supports("avx2") != 0);
  cpu::ForcePortableForTesting();
  EXPECT_FALSE(cpu::UseAvx2());
  crypto_test::UseRequestedPath();
}

}  // namespace
}  // namespace crypto
