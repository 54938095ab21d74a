#include "crypto/mldsa65.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "crypto/avx2.h"
#include "crypto/ct.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"
#include "crypto/mldsa65_ntt.h"
#include "util/cpu.h"
#include "util/random.h"

namespace crypto::mldsa65 {
namespace internal {
namespace {

constexpr int kD = 13;
constexpr int kTau = 49;
constexpr int kEta = 4;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;

constexpr size_t kCTildeSize = 48;
constexpr size_t kT1PolySize = 320;   // 10 bits a coefficient
constexpr size_t kT0PolySize = 416;   // 13 bits
constexpr size_t kEtaPolySize = 128;  // 4 bits
constexpr size_t kZPolySize = 640;    // 20 bits
constexpr size_t kW1PolySize = 128;   // 4 bits
constexpr size_t kHintOffset = kCTildeSize + kL * kZPolySize;

static_assert(32 + kK * kT1PolySize == kPublicKeySize);
static_assert(kHintOffset + kOmega + kK == kSignatureSize);
static_assert(128 + (kL + kK) * kEtaPolySize + kK * kT0PolySize == kPrivateKeySize);

// ---- Arithmetic modulo q, with Montgomery reduction (R = 2^32). ----

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 * q.
inline int32_t MontReduce(int64_t a) {
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * kQinv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// x in (-q, q) to [0, q).
inline int32_t Freeze(int32_t x) { return x + (kQ & (x >> 31)); }

// Any x with |x| < 2^31 - q to [0, q).
inline int32_t ModQ(int32_t x) { return Freeze(x % kQ); }

// x in [0, q) to the centred representative in [-(q-1)/2, (q-1)/2].
inline int32_t Centered(int32_t x) { return x - (kQ & (((kQ - 1) / 2 - x) >> 31)); }

inline int32_t Abs(int32_t x) {
  int32_t sign = x >> 31;
  return (x ^ sign) - sign;
}

// 1 when |x| >= bound, else 0, without a branch.
inline uint32_t AtLeast(int32_t x, int32_t bound) {
  return static_cast<uint32_t>(bound - 1 - Abs(x)) >> 31;
}

}  // namespace

void Ntt(Poly& a) {
  if (util::cpu::UseAvx2()) return avx2::MldsaNtt(a.data());
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = kZetas.v[++m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = MontReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void InvNttOfProduct(Poly& a) {
  if (util::cpu::UseAvx2()) return avx2::MldsaInvNttOfProduct(a.data());
  int m = 256;
  for (int len = 1; len < 256; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = -kZetas.v[--m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = MontReduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (auto& x : a) x = MontReduce(static_cast<int64_t>(kInvNttFactor) * x);
}

namespace {

template <size_t N>
void PortablePointwiseSum(Poly& out, std::span<const Poly* const> a,
                          std::span<const Poly* const> b) {
  for (int i = 0; i < 256; ++i) {
    int64_t acc = 0;
    for (size_t j = 0; j < N; ++j) acc += static_cast<int64_t>((*a[j])[i]) * (*b[j])[i];
    out[i] = MontReduce(acc);
  }
}

}  // namespace

void PointwiseSum(Poly& out, std::span<const Poly* const> a, std::span<const Poly* const> b) {
  const size_t n = std::min<size_t>({a.size(), b.size(), kMaxPointwiseTerms});
  if (util::cpu::UseAvx2()) {
    const int32_t* pa[kMaxPointwiseTerms];
    const int32_t* pb[kMaxPointwiseTerms];
    for (size_t j = 0; j < n; ++j) {
      pa[j] = a[j]->data();
      pb[j] = b[j]->data();
    }
    return avx2::MldsaPointwise(out.data(), pa, pb, static_cast<int>(n));
  }
  // The term counts in use with a loop the compiler unrolls.
  switch (n) {
    case 1:
      return PortablePointwiseSum<1>(out, a, b);
    case 5:
      return PortablePointwiseSum<5>(out, a, b);
    case 6:
      return PortablePointwiseSum<6>(out, a, b);
    default:
      for (int i = 0; i < 256; ++i) {
        int64_t acc = 0;
        for (size_t j = 0; j < n; ++j) acc += static_cast<int64_t>((*a[j])[i]) * (*b[j])[i];
        out[i] = MontReduce(acc);
      }
  }
}

namespace {

// out = sum over j of a[j] * b[j] (NTT domain), then the inverse NTT.
// Every product term must stay below 2^50 in size.
template <int N>
void MultiplyAccumulate(Poly& out, const Poly (&a)[N], const Poly (&b)[N]) {
  const Poly* pa[N];
  const Poly* pb[N];
  for (int j = 0; j < N; ++j) {
    pa[j] = &a[j];
    pb[j] = &b[j];
  }
  PointwiseSum(out, pa, pb);
  InvNttOfProduct(out);
}

// The centred product c * s for NTT forms c_hat and s_hat, whose true value is
// small (|c * s| < q / 2).
void SmallProduct(Poly& out, const Poly& c_hat, const Poly& s_hat) {
  const Poly* c[1] = {&c_hat};
  const Poly* s[1] = {&s_hat};
  PointwiseSum(out, c, s);
  InvNttOfProduct(out);
  for (auto& x : out) x = Centered(Freeze(x));
}

// ---- Rounding. ----

struct Split {
  int32_t high;
  int32_t low;
};

// Decompose for r in [0, q): r = high * 2*gamma2 + low, low in (-gamma2, gamma2],
// with the wrap-around case high = 16 folded to high = 0, low - 1.
inline Split Decompose(int32_t r) {
  uint32_t ur = static_cast<uint32_t>(r);
  int32_t low = static_cast<int32_t>(ur % (2 * kGamma2));
  low -= (2 * kGamma2) & ((kGamma2 - low) >> 31);
  int32_t high = static_cast<int32_t>(static_cast<uint32_t>(r - low) / (2 * kGamma2));
  int32_t wrap = (15 - high) >> 31;  // all ones when high == 16
  return {high & ~wrap, low + wrap};
}

inline int32_t UseHint(bool hint, int32_t r) {
  Split s = Decompose(r);
  if (!hint) return s.high;
  return (s.low > 0 ? s.high + 1 : s.high - 1) & 15;
}

// ---- Bit packing, least significant bit first. ----

void PackBits(const uint32_t* v, int bits, uint8_t* out) {
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < 256; ++i) {
    acc |= static_cast<uint64_t>(v[i]) << n;
    n += bits;
    for (; n >= 8; n -= 8, acc >>= 8) *out++ = static_cast<uint8_t>(acc);
  }
}

void UnpackBits(const uint8_t* in, int bits, uint32_t* v) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < 256; ++i) {
    for (; n < bits; n += 8) acc |= static_cast<uint64_t>(*in++) << n;
    v[i] = static_cast<uint32_t>(acc & mask);
    acc >>= bits;
    n -= bits;
  }
}

void EncodeW1(const Poly (&w1)[kK], uint8_t* out) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < 256; j += 2) {
      out[i * kW1PolySize + j / 2] = static_cast<uint8_t>(w1[i][j] | (w1[i][j + 1] << 4));
    }
  }
}

// ---- Sampling. ----

// RejNTTPoly's parsing of SHAKE128 output into coefficients below q, from
// the public seed rho: the loop may branch on the candidates.
struct UniformSampler {
  int j = 0;

  void Take(Poly& a, const uint8_t* buf, size_t len) {
    for (size_t pos = 0; pos < len && j < 256; pos += 3) {
      uint32_t z = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
      if (z < static_cast<uint32_t>(kQ)) a[j++] = static_cast<int32_t>(z);
    }
  }
};

constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;
// Five blocks give 280 candidates, of which fewer than 256 are below q only
// with tiny probability.
constexpr size_t kUniformBlocks = 5;

// A[row][column] = RejNTTPoly(rho || column || row), streamed to the end.
void RejNttPoly(Poly& a, const uint8_t* rho, int row, int column) {
  Keccak xof = Keccak::Shake128();
  xof.Absorb({rho, 32});
  const uint8_t index[2] = {static_cast<uint8_t>(column), static_cast<uint8_t>(row)};
  xof.Absorb(index);
  uint8_t buf[kShake128Rate * kUniformBlocks];
  xof.Squeeze(buf);
  UniformSampler sampler;
  sampler.Take(a, buf, sizeof buf);
  while (sampler.j < 256) {
    xof.Squeeze({buf, kShake128Rate});
    sampler.Take(a, buf, kShake128Rate);
  }
}

// The first five blocks of the SHAKE128 streams of A's entries.
struct MatrixStreams {
  uint8_t index[kK][kL][2];  // column, row
  uint8_t bytes[kK][kL][kShake128Rate * kUniformBlocks];
};

template <size_t N>
void AddMatrixJobs(const uint8_t* rho, MatrixStreams& m, SpongeBatch<N>& jobs) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      m.index[r][s][0] = static_cast<uint8_t>(s);
      m.index[r][s][1] = static_cast<uint8_t>(r);
      jobs.Add(SpongeJob::Shake128({rho, 32}, m.index[r][s], m.bytes[r][s]));
    }
  }
}

// A from its streams; an entry that needs more than five blocks is sampled
// again from its whole stream.
void ParseMatrix(Matrix& m, const uint8_t* rho, const MatrixStreams& streams) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      UniformSampler sampler;
      sampler.Take(m.a[r][s], streams.bytes[r][s], sizeof streams.bytes[r][s]);
      if (sampler.j < 256) RejNttPoly(m.a[r][s], rho, r, s);
    }
  }
}

// ExpandA alone.
void ExpandA(Matrix& m, const uint8_t* rho) {
  auto streams = std::make_unique<MatrixStreams>();
  SpongeBatch<kK * kL> jobs;
  AddMatrixJobs(rho, *streams, jobs);
  jobs.Run();
  ParseMatrix(m, rho, *streams);
}

// RejBoundedPoly's parsing of SHAKE256 output into coefficients in
// [-eta, eta], from the secret seed rho'. Every half-byte is turned into a
// coefficient the same way whether it is kept or rejected, but the slot it is
// written to shows which half-bytes before it were kept. That pattern may be
// public: the half-bytes of the SHAKE256 stream are independent of each other,
// so which of them were rejected tells nothing about the kept ones, of which
// it only says that they are below 9, as every kept half-byte is.
struct BoundedSampler {
  int32_t out[257];  // the last slot takes the writes after the polynomial is full
  uint32_t j = 0;

  void Take(const uint8_t* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      for (uint32_t half : {buf[i] & 15u, static_cast<uint32_t>(buf[i]) >> 4}) {
        out[j] = kEta - static_cast<int32_t>(half);
        j += ct::Declassify((half - 9) >> 31) & ((j - 256) >> 31);
      }
    }
  }
};

// Two blocks give 544 half-bytes, of which fewer than 256 are below 9 for
// about one polynomial in 140 000.
constexpr size_t kBoundedBlocks = 2;

// RejBoundedPoly(rho' || nonce), streamed to the end.
void RejBoundedPoly(Poly& a, const uint8_t* rho, uint16_t nonce) {
  Keccak xof = Keccak::Shake256();
  xof.Absorb({rho, 64});
  const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  xof.Absorb(n);
  BoundedSampler sampler;
  uint8_t buf[kShake256Rate];
  while (sampler.j < 256) {
    xof.Squeeze(buf);
    sampler.Take(buf, sizeof buf);
  }
  std::memcpy(a.data(), sampler.out, sizeof a);
  util::Wipe(&sampler, sizeof sampler);
  util::Wipe(buf, sizeof buf);
}

// The first two blocks of the SHAKE256 streams of s1 and s2 (nonces 0 to 10);
// wiped when done.
struct SecretStreams {
  uint8_t nonce[kL + kK][2];
  uint8_t bytes[kL + kK][kShake256Rate * kBoundedBlocks];

  SecretStreams() = default;
  SecretStreams(const SecretStreams&) = delete;
  SecretStreams& operator=(const SecretStreams&) = delete;
  ~SecretStreams() { util::Wipe(bytes, sizeof bytes); }
};

template <size_t N>
void AddSecretJobs(const uint8_t* rho_prime, SecretStreams& streams, SpongeBatch<N>& jobs) {
  for (int r = 0; r < kL + kK; ++r) {
    streams.nonce[r][0] = static_cast<uint8_t>(r);
    streams.nonce[r][1] = 0;
    jobs.Add(SpongeJob::Shake256({rho_prime, 64}, streams.nonce[r], streams.bytes[r]));
  }
}

// Secret polynomial r (s1 for r < kL, then s2) from its stream; one that
// needs more than two blocks is sampled again from its whole stream.
void ParseSecret(Poly& a, const uint8_t* rho_prime, const SecretStreams& streams, int r) {
  BoundedSampler sampler;
  sampler.Take(streams.bytes[r], sizeof streams.bytes[r]);
  if (sampler.j == 256) {
    std::memcpy(a.data(), sampler.out, sizeof a);
  } else {
    RejBoundedPoly(a, rho_prime, static_cast<uint16_t>(r));
  }
  util::Wipe(&sampler, sizeof sampler);
}

// The mask y for the nonce kappa: coefficients in [-gamma1 + 1, gamma1], from
// five SHAKE256 streams run side by side.
void ExpandMask(Poly (&y)[kL], const uint8_t* rho, uint16_t kappa) {
  uint8_t nonces[kL][2];
  uint8_t bufs[kL][kZPolySize];
  SpongeBatch<kL> jobs;
  for (int r = 0; r < kL; ++r) {
    const uint16_t nonce = kappa + r;
    nonces[r][0] = static_cast<uint8_t>(nonce);
    nonces[r][1] = static_cast<uint8_t>(nonce >> 8);
    jobs.Add(SpongeJob::Shake256({rho, 64}, nonces[r], bufs[r]));
  }
  jobs.Run();
  uint32_t v[256];
  for (int r = 0; r < kL; ++r) {
    UnpackBits(bufs[r], 20, v);
    for (int i = 0; i < 256; ++i) y[r][i] = kGamma1 - static_cast<int32_t>(v[i]);
  }
  util::Wipe(bufs, sizeof bufs);
  util::Wipe(v, sizeof v);
}

// The challenge c with tau coefficients +-1. When signing, the positions are
// written without a data-dependent index (the challenges of rejected attempts
// are never published); verification takes the plain path. Only whether each
// drawn byte is rejected (above i) is public when signing: a byte that is kept
// is then known to be at most i, which it is anyway, and nothing more.
void SampleInBall(Poly& c, const uint8_t* c_tilde, bool constant_time) {
  Keccak xof = Keccak::Shake256();
  xof.Absorb({c_tilde, kCTildeSize});
  uint8_t buf[136];
  xof.Squeeze(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  c.fill(0);
  for (int i = 256 - kTau; i < 256; ++i) {
    int32_t j;
    do {
      if (pos == sizeof buf) {
        xof.Squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (ct::Declassify(j > i));
    const int32_t sign = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
    if (constant_time) {
      const auto uj = static_cast<uint32_t>(j);
      uint32_t cj = 0;
      for (int k = 0; k <= i; ++k) {
        cj |= static_cast<uint32_t>(c[k]) & ct::EqMask(static_cast<uint32_t>(k), uj);
      }
      c[i] = static_cast<int32_t>(cj);
      for (int k = 0; k <= i; ++k) {
        const uint32_t hit = ct::EqMask(static_cast<uint32_t>(k), uj);
        c[k] = static_cast<int32_t>((static_cast<uint32_t>(c[k]) & ~hit) |
                                    (static_cast<uint32_t>(sign) & hit));
      }
    } else {
      c[i] = c[j];
      c[j] = sign;
    }
  }
}

// Everything a signing attempt touches, wiped in one go.
struct SignState {
  uint8_t rho2[64];
  Poly y[kL];
  Poly y_hat[kL];
  Poly w[kK];  // A*y, then w - c*s2
  Poly w1[kK];
  Poly c;
  Poly z[kL];
  Poly cs2;
  Poly ct0;
  uint8_t hints[kK][256];
};

}  // namespace

SigningKey::~SigningKey() {
  util::Wipe(key.data(), key.size());
  util::Wipe(s1_hat, sizeof s1_hat);
  util::Wipe(s2_hat, sizeof s2_hat);
  util::Wipe(t0_hat, sizeof t0_hat);
}

KeyPair GenerateKey(util::ByteView seed) {
  struct State {
    uint8_t expanded[128];  // rho || rho' || K
    Poly s1[kL];
    Poly s2[kK];
    Poly t[kK];
    Poly t0[kK];
  };
  auto state = std::make_unique<State>();
  Keccak h = Keccak::Shake256();
  h.Absorb(seed);
  const uint8_t dims[2] = {kK, kL};
  h.Absorb(dims);
  h.Squeeze(state->expanded);
  const uint8_t* rho = state->expanded;
  const uint8_t* rho_prime = state->expanded + 32;
  // rho is published in the public key.
  ULVANE_CT_DECLASSIFY(rho, 32);

  // The streams of A beside those of s1 and s2.
  auto matrix = std::make_shared<Matrix>();
  {
    auto streams = std::make_unique<MatrixStreams>();
    auto secrets = std::make_unique<SecretStreams>();
    SpongeBatch<kK * kL + kL + kK> jobs;
    AddSecretJobs(rho_prime, *secrets, jobs);
    AddMatrixJobs(rho, *streams, jobs);
    jobs.Run();
    ParseMatrix(*matrix, rho, *streams);
    for (int r = 0; r < kL; ++r) ParseSecret(state->s1[r], rho_prime, *secrets, r);
    for (int r = 0; r < kK; ++r) ParseSecret(state->s2[r], rho_prime, *secrets, kL + r);
  }
  auto signing = std::make_unique<SigningKey>();
  signing->a = matrix;
  std::memcpy(signing->key.data(), state->expanded + 96, 32);
  for (int r = 0; r < kL; ++r) {
    signing->s1_hat[r] = state->s1[r];
    Ntt(signing->s1_hat[r]);
  }
  for (int r = 0; r < kK; ++r) {
    signing->s2_hat[r] = state->s2[r];
    Ntt(signing->s2_hat[r]);
  }

  auto verifying = std::make_shared<VerifyingKey>();
  verifying->a = matrix;
  KeyPair pair;
  pair.public_key.resize(kPublicKeySize);
  std::memcpy(pair.public_key.data(), rho, 32);
  uint32_t t1[256];
  for (int i = 0; i < kK; ++i) {
    MultiplyAccumulate(state->t[i], matrix->a[i], signing->s1_hat);
    for (int j = 0; j < 256; ++j) {
      // Power2Round: t = t1 * 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
      int32_t t = ModQ(Freeze(state->t[i][j]) + state->s2[i][j]);
      int32_t t0 = t & ((1 << kD) - 1);
      t0 -= (1 << kD) & (((1 << (kD - 1)) - t0) >> 31);
      state->t0[i][j] = t0;
      t1[j] = static_cast<uint32_t>((t - t0) >> kD);
    }
    // t1 is the public key.
    ULVANE_CT_DECLASSIFY(t1, sizeof t1);
    for (int j = 0; j < 256; ++j) verifying->t1_hat[i][j] = static_cast<int32_t>(t1[j] << kD);
    PackBits(t1, 10, pair.public_key.data() + 32 + i * kT1PolySize);
    Ntt(verifying->t1_hat[i]);
    signing->t0_hat[i] = state->t0[i];
    Ntt(signing->t0_hat[i]);
  }
  Shake256(pair.public_key, verifying->tr);
  signing->tr = verifying->tr;
  util::Wipe(state.get(), sizeof(State));
  pair.verifying = std::move(verifying);
  pair.signing = std::move(signing);
  return pair;
}

std::shared_ptr<const VerifyingKey> ExpandPublicKey(util::ByteView encoded) {
  auto key = std::make_shared<VerifyingKey>();
  auto matrix = std::make_shared<Matrix>();
  {
    // tr = H(pk, 64) beside the streams of A.
    auto streams = std::make_unique<MatrixStreams>();
    SpongeBatch<1 + kK * kL> jobs;
    jobs.Add(SpongeJob::Shake256({}, encoded, key->tr));
    AddMatrixJobs(encoded.data(), *streams, jobs);
    jobs.Run();
    ParseMatrix(*matrix, encoded.data(), *streams);
  }
  key->a = std::move(matrix);
  uint32_t t1[256];
  for (int i = 0; i < kK; ++i) {
    UnpackBits(encoded.data() + 32 + i * kT1PolySize, 10, t1);
    for (int j = 0; j < 256; ++j) key->t1_hat[i][j] = static_cast<int32_t>(t1[j] << kD);
    Ntt(key->t1_hat[i]);
  }
  return key;
}

util::Result<std::unique_ptr<SigningKey>> DecodePrivateKey(util::ByteView encoded) {
  if (encoded.size() != kPrivateKeySize)
    return util::Fail("mldsa65: private key must be 4032 bytes");
  // rho and tr, at 0 and 64, belong to the public key.
  ULVANE_CT_DECLASSIFY(encoded.data(), 32);
  ULVANE_CT_DECLASSIFY(encoded.data() + 64, kTrSize);
  auto key = std::make_unique<SigningKey>();
  auto matrix = std::make_shared<Matrix>();
  ExpandA(*matrix, encoded.data());
  key->a = std::move(matrix);
  std::memcpy(key->key.data(), encoded.data() + 32, 32);
  std::memcpy(key->tr.data(), encoded.data() + 64, kTrSize);
  const uint8_t* p = encoded.data() + 128;
  uint32_t v[256];
  uint32_t bad = 0;
  auto decode_eta = [&](Poly& out) {
    UnpackBits(p, 4, v);
    p += kEtaPolySize;
    for (int j = 0; j < 256; ++j) {
      bad |= (8 - v[j]) >> 31;  // above 2 * eta
      out[j] = kEta - static_cast<int32_t>(v[j]);
    }
    Ntt(out);
  };
  for (auto& s : key->s1_hat) decode_eta(s);
  for (auto& s : key->s2_hat) decode_eta(s);
  for (auto& t : key->t0_hat) {
    UnpackBits(p, 13, v);
    p += kT0PolySize;
    for (int j = 0; j < 256; ++j) t[j] = (1 << (kD - 1)) - static_cast<int32_t>(v[j]);
    Ntt(t);
  }
  util::Wipe(v, sizeof v);
  // Whether a stored key is well-formed may be known; its coefficients may not.
  if (ct::Declassify(bad)) return util::Fail("mldsa65: private key coefficient out of range");
  return key;
}

std::array<uint8_t, kMuSize> MessageRepresentative(std::span<const uint8_t, kTrSize> tr,
                                                   util::ByteView context, util::ByteView message) {
  Keccak h = Keccak::Shake256();
  h.Absorb(tr);
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  h.Absorb(prefix);
  h.Absorb(context);
  h.Absorb(message);
  std::array<uint8_t, kMuSize> mu;
  h.Squeeze(mu);
  return mu;
}

util::Bytes SignMu(const SigningKey& key, std::span<const uint8_t, kMuSize> mu,
                   std::span<const uint8_t, 32> rnd) {
  auto state = std::make_unique<SignState>();
  SignState& s = *state;
  {
    Keccak h = Keccak::Shake256();
    h.Absorb(key.key);
    h.Absorb(rnd);
    h.Absorb(mu);
    h.Squeeze(s.rho2);
  }
  const Matrix& a = *key.a;
  util::Bytes sig(kSignatureSize);
  uint8_t w1_encoded[kK * kW1PolySize];
  for (uint16_t kappa = 0;; kappa += kL) {
    ExpandMask(s.y, s.rho2, kappa);
    for (int j = 0; j < kL; ++j) {
      s.y_hat[j] = s.y[j];
      Ntt(s.y_hat[j]);
    }
    for (int i = 0; i < kK; ++i) {
      MultiplyAccumulate(s.w[i], a.a[i], s.y_hat);
      for (int j = 0; j < 256; ++j) {
        s.w[i][j] = Freeze(s.w[i][j]);
        s.w1[i][j] = Decompose(s.w[i][j]).high;
      }
    }
    EncodeW1(s.w1, w1_encoded);
    uint8_t* c_tilde = sig.data();
    {
      Keccak h = Keccak::Shake256();
      h.Absorb(mu);
      h.Absorb(w1_encoded);
      h.Squeeze({c_tilde, kCTildeSize});
    }
    SampleInBall(s.c, c_tilde, true);
    Ntt(s.c);

    // The rejection tests look at every coefficient without a branch. Only
    // their two verdicts are made public, grouped as FIPS 204 groups them: z
    // or r0 out of bounds; then c*t0 out of bounds or too many hints. That an
    // attempt failed shows anyway (signing takes longer), the attempts are
    // independent of each other (each has its own mask y) and a failed
    // attempt is thrown away. The coefficients, their norms, which of them
    // failed and which test within a group failed stay secret.
    uint32_t reject = 0;
    for (int j = 0; j < kL; ++j) {
      SmallProduct(s.z[j], s.c, key.s1_hat[j]);
      for (int k = 0; k < 256; ++k) {
        s.z[j][k] += s.y[j][k];
        reject |= AtLeast(s.z[j][k], kGamma1 - kBeta);
      }
    }
    for (int i = 0; i < kK; ++i) {
      SmallProduct(s.cs2, s.c, key.s2_hat[i]);
      for (int k = 0; k < 256; ++k) {
        s.w[i][k] = ModQ(s.w[i][k] - s.cs2[k]);  // r = w - c*s2
        reject |= AtLeast(Decompose(s.w[i][k]).low, kGamma2 - kBeta);
      }
    }
    if (ct::Declassify(reject)) continue;
    uint32_t hint_count = 0;
    for (int i = 0; i < kK; ++i) {
      SmallProduct(s.ct0, s.c, key.t0_hat[i]);
      for (int k = 0; k < 256; ++k) {
        const int32_t r = s.w[i][k];
        reject |= AtLeast(s.ct0[k], kGamma2);
        // The hint tells whether adding c*t0 changes the high bits.
        const int32_t high = Decompose(r).high;
        const int32_t high_with_t0 = Decompose(ModQ(r + s.ct0[k])).high;
        const uint32_t hint =
            1 & ~ct::EqMask(static_cast<uint32_t>(high_with_t0), static_cast<uint32_t>(high));
        s.hints[i][k] = static_cast<uint8_t>(hint);
        hint_count += hint;
      }
    }
    reject |= ct::LessThanMask<uint32_t>(kOmega, hint_count) & 1;
    if (ct::Declassify(reject)) continue;

    // The attempt is accepted: c~, z and the hints make the signature.
    ULVANE_CT_DECLASSIFY(c_tilde, kCTildeSize);
    ULVANE_CT_DECLASSIFY(s.z, sizeof s.z);
    ULVANE_CT_DECLASSIFY(s.hints, sizeof s.hints);

    uint32_t v[256];
    for (int j = 0; j < kL; ++j) {
      for (int k = 0; k < 256; ++k) v[k] = static_cast<uint32_t>(kGamma1 - s.z[j][k]);
      PackBits(v, 20, sig.data() + kCTildeSize + j * kZPolySize);
    }
    // The hint positions are part of the signature, hence public.
    uint8_t* hints = sig.data() + kHintOffset;
    std::memset(hints, 0, kOmega + kK);
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int k = 0; k < 256; ++k) {
        if (s.hints[i][k]) hints[index++] = static_cast<uint8_t>(k);
      }
      hints[kOmega + i] = static_cast<uint8_t>(index);
    }
    util::Wipe(state.get(), sizeof(SignState));
    util::Wipe(w1_encoded, sizeof w1_encoded);
    return sig;
  }
}

bool VerifyMu(const VerifyingKey& key, std::span<const uint8_t, kMuSize> mu,
              util::ByteView signature) {
  if (signature.size() != kSignatureSize) return false;
  const uint8_t* c_tilde = signature.data();

  Poly z_hat[kL];
  uint32_t v[256];
  for (int j = 0; j < kL; ++j) {
    UnpackBits(signature.data() + kCTildeSize + j * kZPolySize, 20, v);
    for (int k = 0; k < 256; ++k) {
      int32_t z = kGamma1 - static_cast<int32_t>(v[k]);
      if (z >= kGamma1 - kBeta || z <= -(kGamma1 - kBeta)) return false;
      z_hat[j][k] = z;
    }
    Ntt(z_hat[j]);
  }

  // Hints: strictly increasing positions per row, cumulative counts that never
  // decrease nor pass omega, and zeros after the last used position.
  bool hint[kK][256] = {};
  const uint8_t* y = signature.data() + kHintOffset;
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    for (int first = index; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      hint[i][y[index]] = true;
    }
  }
  for (; index < kOmega; ++index)
    if (y[index] != 0) return false;

  Poly c;
  SampleInBall(c, c_tilde, false);
  Ntt(c);
  uint8_t w1_encoded[kK * kW1PolySize];
  Poly w;
  // w = A z - c t1, with -c as one more column.
  Poly minus_c;
  for (int k = 0; k < 256; ++k) minus_c[k] = -c[k];
  for (int i = 0; i < kK; ++i) {
    const Matrix& a = *key.a;
    const Poly* left[kL + 1];
    const Poly* right[kL + 1];
    for (int j = 0; j < kL; ++j) {
      left[j] = &a.a[i][j];
      right[j] = &z_hat[j];
    }
    left[kL] = &minus_c;
    right[kL] = &key.t1_hat[i];
    PointwiseSum(w, left, right);
    InvNttOfProduct(w);
    for (int k = 0; k < 256; k += 2) {
      int32_t lo = UseHint(hint[i][k], Freeze(w[k]));
      int32_t hi = UseHint(hint[i][k + 1], Freeze(w[k + 1]));
      w1_encoded[i * kW1PolySize + k / 2] = static_cast<uint8_t>(lo | (hi << 4));
    }
  }
  uint8_t expected[kCTildeSize];
  Keccak h = Keccak::Shake256();
  h.Absorb(mu);
  h.Absorb(w1_encoded);
  h.Squeeze(expected);
  return util::ConstantTimeEqual({expected, kCTildeSize}, {c_tilde, kCTildeSize});
}

}  // namespace internal

util::Result<PublicKey> PublicKey::Parse(util::ByteView encoded) {
  if (encoded.size() != kPublicKeySize) return util::Fail("mldsa65: public key must be 1952 bytes");
  return PublicKey(util::Bytes(encoded.begin(), encoded.end()), internal::ExpandPublicKey(encoded));
}

bool PublicKey::Verify(util::ByteView message, util::ByteView context,
                       util::ByteView signature) const {
  if (context.size() > kMaxContextSize) return false;
  auto mu = internal::MessageRepresentative(key_->tr, context, message);
  return internal::VerifyMu(*key_, mu, signature);
}

PrivateKey::PrivateKey(util::SecretBytes seed, mldsa65::PublicKey public_key,
                       std::unique_ptr<internal::SigningKey> key)
    : seed_(std::move(seed)), public_key_(std::move(public_key)), key_(std::move(key)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

util::Result<PrivateKey> PrivateKey::FromSeed(util::ByteView seed) {
  if (seed.size() != kSeedSize) return util::Fail("mldsa65: seed must be 32 bytes");
  internal::KeyPair pair = internal::GenerateKey(seed);
  return PrivateKey(util::SecretBytes(seed),
                    mldsa65::PublicKey(std::move(pair.public_key), std::move(pair.verifying)),
                    std::move(pair.signing));
}

util::Result<util::Bytes> PrivateKey::Sign(util::ByteView message, util::ByteView context) const {
  uint8_t rnd[kRandomnessSize];
  util::RandomFill(rnd);
  auto sig = SignWithRandomness(message, context, rnd);
  util::Wipe(rnd, sizeof rnd);
  return sig;
}

util::Result<util::Bytes> PrivateKey::SignWithRandomness(util::ByteView message,
                                                         util::ByteView context,
                                                         util::ByteView rnd) const {
  if (context.size() > kMaxContextSize) return util::Fail("mldsa65: context longer than 255 bytes");
  if (rnd.size() != kRandomnessSize) return util::Fail("mldsa65: randomness must be 32 bytes");
  auto mu = internal::MessageRepresentative(key_->tr, context, message);
  return internal::SignMu(*key_, mu, rnd.first<kRandomnessSize>());
}

}  // namespace crypto::mldsa65
