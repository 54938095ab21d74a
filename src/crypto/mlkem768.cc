#include "crypto/mlkem768.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "crypto/avx2.h"
#include "crypto/ct.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768_ntt.h"
#include "util/cpu.h"
#include "util/random.h"

namespace crypto::mlkem768 {
namespace {

using internal::AddQIfNegative;
using internal::BarrettReduce;
using internal::kGammas;
using internal::kInvNttScale;
using internal::kQ;
using internal::kRSquared;
using internal::kZetas;
using internal::MulMont;

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr size_t kVecBytes = kK * kPolyBytes;
constexpr size_t kU = kK * kN * kDu / 8;  // 960 bytes of compressed u
constexpr size_t kSymBytes = 32;

static_assert(kEncapsulationKeySize == kVecBytes + kSymBytes);
static_assert(kDecapsulationKeySize == 2 * kVecBytes + 3 * kSymBytes);
static_assert(kCiphertextSize == kU + kN * kDv / 8);

// The Barrett reduction is exact and centred for every int16_t.
constexpr bool BarrettIsCentred() {
  for (int a = INT16_MIN; a <= INT16_MAX; ++a) {
    const int r = BarrettReduce(static_cast<int16_t>(a));
    if ((a - r) % kQ != 0 || r < -(kQ - 1) / 2 || r > (kQ - 1) / 2) return false;
  }
  return true;
}
static_assert(BarrettIsCentred());

// ---------------------------------------------------------------------------
// Polynomials.

struct Poly {
  int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;

}  // namespace

namespace internal {

void Ntt(int16_t* f) {
  if (util::cpu::UseAvx2()) return avx2::MlkemNtt(f);
  int i = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = MulMont(zeta, f[j + len]);
        f[j + len] = static_cast<int16_t>(f[j] - t);
        f[j] = static_cast<int16_t>(f[j] + t);
      }
    }
  }
}

void InvNttTimesR(int16_t* f) {
  if (util::cpu::UseAvx2()) return avx2::MlkemInvNttTimesR(f);
  int i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f[j];
        f[j] = BarrettReduce(static_cast<int16_t>(t + f[j + len]));
        f[j + len] = MulMont(zeta, static_cast<int16_t>(f[j + len] - t));
      }
    }
  }
  for (int j = 0; j < kN; ++j) f[j] = MulMont(f[j], kInvNttScale);
}

void MulAccumulate(int16_t* out, const int16_t* a, const int16_t* b) {
  if (util::cpu::UseAvx2()) return avx2::MlkemMulAccumulate(out, a, b);
  for (int i = 0; i < 128; ++i) {
    const int16_t a0 = a[2 * i], a1 = a[2 * i + 1];
    const int16_t b0 = b[2 * i], b1 = b[2 * i + 1];
    const int16_t c0 = static_cast<int16_t>(MulMont(MulMont(a1, b1), kGammas[i]) + MulMont(a0, b0));
    const int16_t c1 = static_cast<int16_t>(MulMont(a0, b1) + MulMont(a1, b0));
    out[2 * i] = static_cast<int16_t>(out[2 * i] + c0);
    out[2 * i + 1] = static_cast<int16_t>(out[2 * i + 1] + c1);
  }
}

void Reduce(int16_t* f) {
  if (util::cpu::UseAvx2()) return avx2::MlkemReduce(f);
  for (int j = 0; j < kN; ++j) f[j] = BarrettReduce(f[j]);
}

}  // namespace internal

namespace {

void Ntt(Poly& p) { internal::Ntt(p.c); }
void InvNttTimesR(Poly& p) { internal::InvNttTimesR(p.c); }
void MulAccumulate(Poly& out, const Poly& a, const Poly& b) {
  internal::MulAccumulate(out.c, a.c, b.c);
}
void Reduce(Poly& p) { internal::Reduce(p.c); }

// Σ a[i] ∘ b[i] times R^-1, reduced to |c| < q.
Poly InnerProduct(const PolyVec& a, const PolyVec& b) {
  Poly r{};
  for (int i = 0; i < kK; ++i) MulAccumulate(r, a[i], b[i]);
  Reduce(r);
  return r;
}

void Add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<int16_t>(a.c[i] + b.c[i]);
}

void Sub(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<int16_t>(a.c[i] - b.c[i]);
}

// ---------------------------------------------------------------------------
// Encodings.

// ByteEncode_12 of coefficients that may be anywhere in (-q, q).
void Encode12(const Poly& p, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t a = static_cast<uint16_t>(AddQIfNegative(p.c[2 * i]));
    const uint16_t b = static_cast<uint16_t>(AddQIfNegative(p.c[2 * i + 1]));
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// ByteDecode_12 without reduction: coefficients in [0, 4096).
void Decode12(const uint8_t* in, Poly& p) {
  if (util::cpu::UseAvx2()) return avx2::MlkemDecode12(in, p.c);
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    p.c[2 * i + 1] = static_cast<int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// 0 if every coefficient of a decoded polynomial is below q, else -1;
// without a branch, as it also runs over secret keys.
int16_t OutOfRange(const Poly& p) {
  int16_t bad = 0;
  for (int16_t x : p.c) bad = static_cast<int16_t>(bad | ((kQ - 1 - x) >> 15));
  return bad;
}

// Compress_d(x) = round(2^d · x / q) mod 2^d for x in [0, q), by a multiply
// and shift instead of a division, whose timing may depend on the operand.
template <int d>
constexpr uint32_t Compress(uint16_t x) {
  // floor((2^d·x + 1664) / q) = ((2^d·x + 1664) · kM) >> 35 over this range;
  // the static_assert below checks every input.
  constexpr uint64_t kM = ((uint64_t{1} << 35) + kQ - 1) / kQ;
  const uint64_t n = (static_cast<uint64_t>(x) << d) + kQ / 2;
  return static_cast<uint32_t>((n * kM) >> 35) & ((1u << d) - 1);
}

// Decompress_d(y) = round(q · y / 2^d).
template <int d>
constexpr int16_t Decompress(uint32_t y) {
  return static_cast<int16_t>((y * kQ + (1u << (d - 1))) >> d);
}

template <int d>
constexpr bool CompressIsExact() {
  for (int x = 0; x < kQ; ++x) {
    const int want = ((x << d) + kQ / 2) / kQ % (1 << d);
    if (static_cast<int>(Compress<d>(static_cast<uint16_t>(x))) != want) return false;
  }
  return true;
}
static_assert(CompressIsExact<1>() && CompressIsExact<4>() && CompressIsExact<10>());

// Values of d bits go in groups that fill whole bytes: a group of
// 8 / gcd(d, 8) values takes d / gcd(d, 8) bytes, at most 8 for the d used
// here, so that a group is one 64-bit word.
template <int d>
struct BitGroup {
  static constexpr int kGcd = d % 8 == 0 ? 8 : d % 4 == 0 ? 4 : d % 2 == 0 ? 2 : 1;
  static constexpr int kValues = 8 / kGcd;
  static constexpr int kBytes = d / kGcd;
  static_assert(kBytes <= 8 && kN % kValues == 0);
};

// Packs 256 values of d bits, little-endian bit order (ByteEncode_d).
template <int d>
void PackBits(const uint32_t* v, uint8_t* out) {
  using G = BitGroup<d>;
  for (int i = 0; i < kN; i += G::kValues, out += G::kBytes) {
    uint64_t word = 0;
    for (int k = 0; k < G::kValues; ++k) word |= static_cast<uint64_t>(v[i + k]) << (d * k);
    std::memcpy(out, &word, G::kBytes);  // the host is little-endian
  }
}

template <int d>
void UnpackBits(const uint8_t* in, uint32_t* v) {
  using G = BitGroup<d>;
  const uint8_t* end = in + kN * d / 8;
  for (int i = 0; i < kN; i += G::kValues, in += G::kBytes) {
    // Whole words while they stay inside the input: copying a group's few
    // bytes into the word goes through memory in pieces, which the word's
    // read then waits for.
    uint64_t word = 0;
    if (end - in >= 8) {
      std::memcpy(&word, in, 8);
    } else {
      std::memcpy(&word, in, G::kBytes);
    }
    for (int k = 0; k < G::kValues; ++k) {
      v[i + k] = static_cast<uint32_t>(word >> (d * k)) & ((1u << d) - 1);
    }
  }
}

// ByteEncode_d(Compress_d(p)) for p with |c| < q.
template <int d>
void CompressEncode(const Poly& p, uint8_t* out) {
  uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = Compress<d>(static_cast<uint16_t>(AddQIfNegative(p.c[i])));
  PackBits<d>(v, out);
  util::Wipe(v, sizeof v);
}

// Decompress_d(ByteDecode_d(in)).
template <int d>
void DecodeDecompress(const uint8_t* in, Poly& p) {
  uint32_t v[kN];
  UnpackBits<d>(in, v);
  for (int i = 0; i < kN; ++i) p.c[i] = Decompress<d>(v[i]);
  util::Wipe(v, sizeof v);
}

// ---------------------------------------------------------------------------
// Sampling.

// SampleNTT (FIPS 203 Algorithm 7): rejection sampling from SHAKE128(ρ‖j‖i).
// The seed is public, so timing may depend on it; candidates are stored
// unconditionally and counted, which avoids a mispredicted branch on each, so
// the buffer has room for writes past kN.
constexpr size_t kXofBlock = 168;
constexpr size_t kFirstBlocks = 3;  // 336 candidates, of which 256 are kept almost always

struct Candidates {
  int16_t accepted[kN + 16];  // room for the AVX2 code's stores past kN
  int n = 0;

  // Takes the candidates of len bytes (a multiple of 3) while fewer than kN
  // are kept.
  void Take(const uint8_t* buf, size_t len) {
    size_t k = 0;
    if (util::cpu::UseAvx2()) k = avx2::MlkemSampleUniform(accepted, n, buf, len);
    for (; k < len && n < kN; k += 3) {
      const int16_t d1 = static_cast<int16_t>(buf[k] | ((buf[k + 1] & 0x0F) << 8));
      const int16_t d2 = static_cast<int16_t>((buf[k + 1] >> 4) | (buf[k + 2] << 4));
      accepted[n] = d1;
      n += d1 < kQ;
      accepted[n] = d2;
      n += d2 < kQ;
    }
  }
};

void SampleNtt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& out) {
  Keccak xof = Keccak::Shake128();
  xof.Absorb(util::ByteView(rho, kSymBytes));
  const uint8_t ji[2] = {j, i};
  xof.Absorb(ji);
  uint8_t block[kFirstBlocks * kXofBlock];
  Candidates c;
  xof.Squeeze(block);
  c.Take(block, sizeof block);
  while (c.n < kN) {
    xof.Squeeze({block, kXofBlock});
    c.Take(block, kXofBlock);
  }
  std::memcpy(out.c, c.accepted, sizeof out.c);
}

// The first three blocks of the SHAKE128 streams of the nine matrix entries.
struct MatrixStreams {
  uint8_t index[kK][kK][2];  // j, i of ρ‖j‖i
  uint8_t bytes[kK][kK][kFirstBlocks * kXofBlock];
};

// Adds the streams of Â[i][j] = SampleNTT(ρ‖j‖i) to jobs; with transpose,
// those of Â^T.
template <size_t N>
void AddMatrixJobs(const uint8_t* rho, bool transpose, MatrixStreams& m, SpongeBatch<N>& jobs) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      m.index[i][j][0] = static_cast<uint8_t>(transpose ? i : j);
      m.index[i][j][1] = static_cast<uint8_t>(transpose ? j : i);
      jobs.Add(SpongeJob::Shake128({rho, kSymBytes}, m.index[i][j], m.bytes[i][j]));
    }
  }
}

// The matrix from its streams; an entry that needs more than three blocks
// (about one in 120) is sampled again from its whole stream.
using Matrix = std::array<PolyVec, kK>;
void ParseMatrix(const uint8_t* rho, const MatrixStreams& m, Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      Candidates c;
      c.Take(m.bytes[i][j], sizeof m.bytes[i][j]);
      if (c.n >= kN) {
        std::memcpy(a[i][j].c, c.accepted, sizeof a[i][j].c);
      } else {
        SampleNtt(rho, m.index[i][j][0], m.index[i][j][1], a[i][j]);
      }
    }
  }
}

// SamplePolyCBD_2 of the 128 bytes PRF_2(σ, n): coefficients in [-2, 2],
// computed on whole words without branches.
void Cbd2(const uint8_t* buf, Poly& out) {
  for (int w = 0; w < 32; ++w) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * w, 4);
    // Each 2-bit field of s holds the count of set bits in it.
    const uint32_t s = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const int16_t a = static_cast<int16_t>((s >> (4 * k)) & 3);
      const int16_t b = static_cast<int16_t>((s >> (4 * k + 2)) & 3);
      out.c[8 * w + k] = static_cast<int16_t>(a - b);
    }
  }
}

// PRF_2(σ, n) = SHAKE256(σ‖n, 128) for up to seven nonces; wiped when done.
struct NoiseStreams {
  static constexpr int kMax = 2 * kK + 1;
  uint8_t nonce[kMax];
  uint8_t bytes[kMax][64 * 2];

  NoiseStreams() = default;
  NoiseStreams(const NoiseStreams&) = delete;
  NoiseStreams& operator=(const NoiseStreams&) = delete;
  ~NoiseStreams() { util::Wipe(bytes, sizeof bytes); }
};

// Adds the streams of nonces 0 to count - 1 to jobs.
template <size_t N>
void AddNoiseJobs(const uint8_t* sigma, int count, NoiseStreams& noise, SpongeBatch<N>& jobs) {
  for (int k = 0; k < count; ++k) {
    noise.nonce[k] = static_cast<uint8_t>(k);
    jobs.Add(SpongeJob::Shake256({sigma, kSymBytes}, {&noise.nonce[k], 1}, noise.bytes[k]));
  }
}

// ---------------------------------------------------------------------------
// Helpers for secrets.

// Wipes an object when leaving the scope.
class WipeOnExit {
 public:
  WipeOnExit(void* p, size_t n) : p_(p), n_(n) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { util::Wipe(p_, n_); }

 private:
  void* p_;
  size_t n_;
};

// ---------------------------------------------------------------------------
// K-PKE (FIPS 203 section 5) and the checks of section 7.

// The public key in its parsed form.
struct PublicKey {
  PolyVec t_hat;  // [0, q)
  const uint8_t* rho;
};

// ByteDecode_12 of a vector of three polynomials, failing (the modulus
// check) on any coefficient of q or more. The verdict is computed without a
// branch; over a secret vector, the caller decides whether it may be public.
bool DecodeVector(const uint8_t* in, PolyVec& v) {
  int16_t bad = 0;
  for (int i = 0; i < kK; ++i) {
    Decode12(in + i * kPolyBytes, v[i]);
    bad = static_cast<int16_t>(bad | OutOfRange(v[i]));
  }
  return bad == 0;
}

// ek of the right length: t̂ ‖ ρ.
bool ParsePublicKey(util::ByteView ek, PublicKey& pk) {
  pk.rho = ek.data() + kVecBytes;
  return DecodeVector(ek.data(), pk.t_hat);
}

// K-PKE.Encrypt(ek, m, r) (FIPS 203 Algorithm 14) into ct, with the
// transposed matrix already expanded from ρ. A job given as beside runs with
// the noise streams.
void PkeEncrypt(const Matrix& a_t, const PolyVec& t_hat, const uint8_t* m, const uint8_t* r,
                uint8_t* ct, const SpongeJob* beside = nullptr) {
  PolyVec y, e1;
  Poly e2, mu, v;
  WipeOnExit wipe_y(&y, sizeof y), wipe_e1(&e1, sizeof e1), wipe_e2(&e2, sizeof e2),
      wipe_mu(&mu, sizeof mu), wipe_v(&v, sizeof v);
  {
    // y, e1 and e2 with nonces 0 to 6.
    NoiseStreams noise;
    SpongeBatch<2 * kK + 2> jobs;
    if (beside != nullptr) jobs.Add(*beside);
    AddNoiseJobs(r, 2 * kK + 1, noise, jobs);
    jobs.Run();
    for (int i = 0; i < kK; ++i) Cbd2(noise.bytes[i], y[i]);
    for (int i = 0; i < kK; ++i) Cbd2(noise.bytes[kK + i], e1[i]);
    Cbd2(noise.bytes[2 * kK], e2);
  }
  for (Poly& p : y) Ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u = InnerProduct(a_t[i], y);
    InvNttTimesR(u);
    Add(u, e1[i]);
    Reduce(u);
    CompressEncode<kDu>(u, ct + i * kN * kDu / 8);
    util::Wipe(&u, sizeof u);
  }

  v = InnerProduct(t_hat, y);
  InvNttTimesR(v);
  DecodeDecompress<1>(m, mu);
  Add(v, e2);
  Add(v, mu);
  Reduce(v);
  CompressEncode<kDv>(v, ct + kU);
}

// K-PKE.Decrypt(dk_pke, c) (FIPS 203 Algorithm 15) into m, with ŝ decoded.
void PkeDecrypt(const PolyVec& s_hat, const uint8_t* ct, uint8_t* m) {
  PolyVec u;
  Poly v, w;
  WipeOnExit wipe_u(&u, sizeof u), wipe_w(&w, sizeof w);
  for (int i = 0; i < kK; ++i) {
    DecodeDecompress<kDu>(ct + i * kN * kDu / 8, u[i]);
    Ntt(u[i]);
  }
  DecodeDecompress<kDv>(ct + kU, v);
  w = InnerProduct(s_hat, u);
  InvNttTimesR(w);
  Sub(v, w);
  Reduce(v);
  CompressEncode<1>(v, m);
  util::Wipe(&v, sizeof v);
}

// G(x) = SHA3-512(x), split into two 32-byte halves.
void G(util::ByteView a, util::ByteView b, uint8_t* out64) {
  Keccak g = Keccak::Sha3512();
  g.Absorb(a);
  g.Absorb(b);
  g.Squeeze(std::span<uint8_t>(out64, 64));
}

// ML-KEM.Encaps_internal(ek, m) on a parsed key, writing ct and K.
void EncapsInternal(const PublicKey& pk, util::ByteView ek, const uint8_t* m, uint8_t* ct,
                    uint8_t* shared_secret) {
  // H(ek) beside the matrix streams.
  uint8_t h[kSymBytes];
  MatrixStreams streams;
  SpongeBatch<1 + kK * kK> jobs;
  jobs.Add(SpongeJob::Sha3256({}, ek, std::span<uint8_t, kSymBytes>(h)));
  AddMatrixJobs(pk.rho, /*transpose=*/true, streams, jobs);
  jobs.Run();
  Matrix a_t;
  ParseMatrix(pk.rho, streams, a_t);

  uint8_t kr[64];
  WipeOnExit wipe_kr(kr, sizeof kr);
  G(util::ByteView(m, kMessageSize), h, kr);
  PkeEncrypt(a_t, pk.t_hat, m, kr + 32, ct);
  // The ciphertext travels in the clear.
  ULVANE_CT_DECLASSIFY(ct, kCiphertextSize);
  std::memcpy(shared_secret, kr, kSharedSecretSize);
}

}  // namespace

util::Result<KeyPair> KeyGen(util::ByteView seed) {
  if (seed.size() != kSeedSize) return util::Fail("ML-KEM-768: the key seed must be 64 bytes");
  const uint8_t* d = seed.data();
  const uint8_t* z = seed.data() + 32;

  uint8_t rho_sigma[64];
  PolyVec s, e;
  WipeOnExit wipe_rs(rho_sigma, sizeof rho_sigma), wipe_s(&s, sizeof s), wipe_e(&e, sizeof e);
  const uint8_t k = kK;
  G(util::ByteView(d, 32), util::ByteView(&k, 1), rho_sigma);
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;
  // ρ becomes part of the public key; the matrix it expands to is public.
  ULVANE_CT_DECLASSIFY(rho, kSymBytes);

  // The matrix streams beside those of s and e (nonces 0 to 5).
  Matrix a;
  {
    MatrixStreams streams;
    NoiseStreams noise;
    SpongeBatch<kK * kK + 2 * kK> jobs;
    AddMatrixJobs(rho, /*transpose=*/false, streams, jobs);
    AddNoiseJobs(sigma, 2 * kK, noise, jobs);
    jobs.Run();
    ParseMatrix(rho, streams, a);
    for (int i = 0; i < kK; ++i) Cbd2(noise.bytes[i], s[i]);
    for (int i = 0; i < kK; ++i) Cbd2(noise.bytes[kK + i], e[i]);
  }
  for (Poly& p : s) Ntt(p);
  for (Poly& p : e) Ntt(p);

  KeyPair kp;
  kp.encapsulation_key.resize(kEncapsulationKeySize);
  kp.decapsulation_key = util::SecretBytes(kDecapsulationKeySize);
  uint8_t* ek = kp.encapsulation_key.data();
  uint8_t* dk = kp.decapsulation_key.data();
  for (int i = 0; i < kK; ++i) {
    // t̂ = Â ∘ ŝ + ê; the products carry R^-1, which MulMont by R^2 removes.
    Poly t = InnerProduct(a[i], s);
    for (int16_t& x : t.c) x = MulMont(x, kRSquared);
    Add(t, e[i]);
    Reduce(t);
    Encode12(t, ek + i * kPolyBytes);
    Reduce(s[i]);
    Encode12(s[i], dk + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho, kSymBytes);
  // t̂ = Â ∘ ŝ + ê is the public key: computed from secrets, but published.
  ULVANE_CT_DECLASSIFY(ek, kEncapsulationKeySize);

  // dk = dk_pke ‖ ek ‖ H(ek) ‖ z
  std::memcpy(dk + kVecBytes, ek, kEncapsulationKeySize);
  const auto h = Sha3256(kp.encapsulation_key);
  std::memcpy(dk + kVecBytes + kEncapsulationKeySize, h.data(), kSymBytes);
  std::memcpy(dk + kVecBytes + kEncapsulationKeySize + kSymBytes, z, kSymBytes);
  return kp;
}

util::Result<Encapsulation> EncapsDerand(util::ByteView encapsulation_key, util::ByteView m) {
  if (m.size() != kMessageSize) return util::Fail("ML-KEM-768: m must be 32 bytes");
  if (encapsulation_key.size() != kEncapsulationKeySize) {
    return util::Fail("ML-KEM-768: the encapsulation key must be 1184 bytes");
  }
  PublicKey pk;
  if (!ParsePublicKey(encapsulation_key, pk)) {
    return util::Fail("ML-KEM-768: the encapsulation key has a coefficient not below q");
  }
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  out.shared_secret = util::SecretBytes(kSharedSecretSize);
  EncapsInternal(pk, encapsulation_key, m.data(), out.ciphertext.data(), out.shared_secret.data());
  return out;
}

util::Result<Encapsulation> Encaps(util::ByteView encapsulation_key) {
  uint8_t m[kMessageSize];
  WipeOnExit wipe_m(m, sizeof m);
  util::RandomFill(m);
  return EncapsDerand(encapsulation_key, m);
}

namespace internal {

// A decapsulation key checked and expanded; the secret parts are wiped.
struct ExpandedKey {
  PolyVec s_hat;
  PolyVec t_hat;
  Matrix a_t;  // Â transposed, as encryption uses it
  uint8_t h[kSymBytes];
  uint8_t z[kSymBytes];

  ExpandedKey() = default;
  ExpandedKey(const ExpandedKey&) = delete;
  ExpandedKey& operator=(const ExpandedKey&) = delete;
  ~ExpandedKey() {
    util::Wipe(&s_hat, sizeof s_hat);
    util::Wipe(z, sizeof z);
  }
};

}  // namespace internal

util::Result<DecapsulationKey> DecapsulationKey::Parse(util::ByteView decapsulation_key) {
  if (decapsulation_key.size() != kDecapsulationKeySize) {
    return util::Fail("ML-KEM-768: the decapsulation key must be 2400 bytes");
  }
  const util::ByteView ek = decapsulation_key.subspan(kVecBytes, kEncapsulationKeySize);
  const uint8_t* h = decapsulation_key.data() + kVecBytes + kEncapsulationKeySize;
  const uint8_t* z = h + kSymBytes;
  // The encapsulation key inside the decapsulation key, and its hash, are
  // public; ŝ and z are the secrets.
  ULVANE_CT_DECLASSIFY(ek.data(), kEncapsulationKeySize + kSymBytes);

  // H(ek) beside the streams of the matrix, which is expanded before the
  // checks: they rarely fail.
  uint8_t ek_hash[kSymBytes];
  MatrixStreams streams;
  SpongeBatch<1 + kK * kK> jobs;
  jobs.Add(SpongeJob::Sha3256({}, ek, std::span<uint8_t, kSymBytes>(ek_hash)));
  AddMatrixJobs(ek.data() + kVecBytes, /*transpose=*/true, streams, jobs);
  jobs.Run();
  if (ct::EqualBytesMask(ek_hash, h, kSymBytes) != 0xFF) {
    return util::Fail("ML-KEM-768: the decapsulation key fails its hash check");
  }
  // Beyond the hash check, refuse coefficients of q or more in either vector
  // of the key, as key generation never makes them (OpenSSL refuses them too).
  auto key = std::make_shared<internal::ExpandedKey>();
  PublicKey pk;
  // Whether a stored key is well-formed may be known; its coefficients may not.
  const bool s_ok = ct::Declassify(DecodeVector(decapsulation_key.data(), key->s_hat));
  if (!(ParsePublicKey(ek, pk) && s_ok)) {
    return util::Fail("ML-KEM-768: the decapsulation key has a coefficient not below q");
  }
  key->t_hat = pk.t_hat;
  ParseMatrix(pk.rho, streams, key->a_t);
  std::memcpy(key->h, h, kSymBytes);
  std::memcpy(key->z, z, kSymBytes);
  return DecapsulationKey(std::move(key));
}

util::Result<util::SecretBytes> DecapsulationKey::Decaps(util::ByteView ciphertext) const {
  if (ciphertext.size() != kCiphertextSize) {
    return util::Fail("ML-KEM-768: the ciphertext must be 1088 bytes");
  }
  uint8_t m[kMessageSize], kr[64], rejected[kSharedSecretSize];
  uint8_t reencrypted[kCiphertextSize];
  WipeOnExit wipe_m(m, sizeof m), wipe_kr(kr, sizeof kr), wipe_rej(rejected, sizeof rejected),
      wipe_re(reencrypted, sizeof reencrypted);
  PkeDecrypt(key_->s_hat, ciphertext.data(), m);
  G(util::ByteView(m, kMessageSize), util::ByteView(key_->h, kSymBytes), kr);

  // J(z ‖ c) runs beside the noise streams of the re-encryption.
  const SpongeJob j = SpongeJob::Shake256(util::ByteView(key_->z, kSymBytes), ciphertext, rejected);
  PkeEncrypt(key_->a_t, key_->t_hat, m, kr + 32, reencrypted, &j);
  // K' if c = c', else K̄, chosen without a branch: whether c re-encrypts
  // stays secret.
  const uint8_t keep = ct::EqualBytesMask(ciphertext.data(), reencrypted, kCiphertextSize);
  util::SecretBytes shared(kSharedSecretSize);
  ct::SelectBytes(keep, kr, rejected, shared.data(), kSharedSecretSize);
  return shared;
}

util::Result<util::SecretBytes> Decaps(util::ByteView decapsulation_key,
                                       util::ByteView ciphertext) {
  auto key = DecapsulationKey::Parse(decapsulation_key);
  if (!key) return std::unexpected(key.error());
  return key->Decaps(ciphertext);
}

}  // namespace crypto::mlkem768
