#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>

#include "crypto/field25519.h"
#include "util/check.h"
#include "util/openssl.h"

namespace crypto::ed25519 {
namespace {

using field25519::Add;
using field25519::Bytes32;
using field25519::Equal;
using field25519::Fe;
using field25519::FromBytes;
using field25519::Invert;
using field25519::IsNegative;
using field25519::kOne;
using field25519::kZero;
using field25519::Load64;
using field25519::Mul;
using field25519::Neg;
using field25519::Pow22523;
using field25519::Sq;
using field25519::Sub;
using field25519::ToBytes;
using field25519::U128;
using field25519::U64;

// a^e for an exponent given little-endian; only for the constants.
Fe PowSlow(const Fe& a, const Bytes32& e) {
  Fe r = kOne;
  for (int i = 255; i >= 0; --i) {
    r = Sq(r);
    if (e[i / 8] >> (i % 8) & 1) r = Mul(r, a);
  }
  return r;
}

// ---- Points in extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z.

struct Point {
  Fe x, y, z, t;
};

// A point ready to be added: (Y+X, Y-X, 2Z, 2dT).
struct Cached {
  Fe y_plus_x, y_minus_x, z2, t2d;
};

struct Constants {
  Fe d, d2, sqrtm1;
};

const Constants& K() {
  static const Constants kConstants = [] {
    Constants c;
    c.d = Neg(Mul(Fe{{121665, 0, 0, 0, 0}}, Invert(Fe{{121666, 0, 0, 0, 0}})));
    c.d2 = Add(c.d, c.d);
    Bytes32 e;  // (p - 1) / 4 = 2^253 - 5
    e.fill(0xff);
    e[0] = 0xfb;
    e[31] = 0x1f;
    c.sqrtm1 = PowSlow(Fe{{2, 0, 0, 0, 0}}, e);
    return c;
  }();
  return kConstants;
}

constexpr Point kIdentity{kZero, kOne, kOne, kZero};

Cached ToCached(const Point& p) {
  return Cached{Add(p.y, p.x), Sub(p.y, p.x), Add(p.z, p.z), Mul(p.t, K().d2)};
}

// p + q, or p - q; T is left out unless asked for, as only additions read it.
Point AddCached(const Point& p, const Cached& q, bool subtract, bool with_t = true) {
  Fe a = Mul(Sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
  Fe b = Mul(Add(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
  Fe c = Mul(p.t, q.t2d);
  if (subtract) c = Neg(c);
  Fe d = Mul(p.z, q.z2);
  Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), with_t ? Mul(e, h) : kZero};
}

Point Double(const Point& p, bool with_t = true) {
  Fe a = Sq(p.x), b = Sq(p.y), c = Sq(p.z);
  c = Add(c, c);
  Fe e = Sub(Sub(Sq(Add(p.x, p.y)), a), b);
  Fe g = Sub(b, a);
  Fe f = Sub(g, c);
  Fe h = Neg(Add(a, b));
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), with_t ? Mul(e, h) : kZero};
}

// The point of a canonical encoding, or none (RFC 8032, 5.1.3).
std::optional<Point> Decompress(const uint8_t* s) {
  Fe y = FromBytes(s);
  Bytes32 canonical = ToBytes(y);
  if (std::memcmp(canonical.data(), s, 31) != 0 || canonical[31] != (s[31] & 0x7f))
    return std::nullopt;
  bool sign = s[31] >> 7;
  Fe y2 = Sq(y);
  Fe u = Sub(y2, kOne);
  Fe v = Add(Mul(y2, K().d), kOne);
  Fe v3 = Mul(Sq(v), v);
  Fe v7 = Mul(Sq(v3), v);
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, v7)));
  Fe vx2 = Mul(v, Sq(x));
  if (!Equal(vx2, u)) {
    if (!Equal(vx2, Neg(u))) return std::nullopt;
    x = Mul(x, K().sqrtm1);
  }
  if (sign && Equal(x, kZero)) return std::nullopt;
  if (IsNegative(x) != sign) x = Neg(x);
  return Point{x, y, kOne, Mul(x, y)};
}

Bytes32 Compress(const Point& p) {
  Fe zi = Invert(p.z);
  Fe x = Mul(p.x, zi);
  Bytes32 out = ToBytes(Mul(p.y, zi));
  out[31] |= static_cast<uint8_t>(IsNegative(x) << 7);
  return out;
}

// (2j + 1)P for j below n.
template <class Table>
Table OddMultiples(const Point& p) {
  Table out;
  constexpr size_t kCount = std::tuple_size_v<Table>;
  Cached twice = ToCached(Double(p));
  Point m = p;
  for (size_t j = 0; j < kCount; ++j) {
    out[j] = ToCached(m);
    if (j + 1 < kCount) m = AddCached(m, twice, false);
  }
  return out;
}

// 2^128 P.
Point TimesTwoTo128(Point p) {
  for (int i = 0; i < 128; ++i) p = Double(p);
  return p;
}

// Each scalar is split into its low and high 128 bits, s = s_lo + 2^128 s_hi,
// and [s]P computed as [s_lo]P + [s_hi](2^128 P): with 2^128 P ready, the
// doublings shared by all the parts are halved. The tables hold odd
// multiples of P and of 2^128 P.
constexpr int kBaseWindow = 7, kKeyWindow = 5;
template <int window>
struct SplitTable {
  std::array<Cached, 1 << (window - 2)> low;   // odd multiples of P
  std::array<Cached, 1 << (window - 2)> high;  // odd multiples of 2^128 P
};
using BaseTable = SplitTable<kBaseWindow>;
using KeyTable = SplitTable<kKeyWindow>;

template <class Table>
Table SplitMultiples(const Point& p) {
  Table t;
  t.low = OddMultiples<decltype(t.low)>(p);
  t.high = OddMultiples<decltype(t.high)>(TimesTwoTo128(p));
  return t;
}

const BaseTable& Base() {
  static const BaseTable kTable = [] {
    uint8_t y[32];
    Bytes32 four_fifths = ToBytes(Mul(Fe{{4, 0, 0, 0, 0}}, Invert(Fe{{5, 0, 0, 0, 0}})));
    std::memcpy(y, four_fifths.data(), 32);  // x of B is even: sign bit clear
    return SplitMultiples<BaseTable>(*Decompress(y));
  }();
  return kTable;
}

// ---- Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493.

constexpr U64 kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

bool BelowL(const U64 s[4]) {
  for (int i = 3; i >= 0; --i) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;
}

void Load256(const uint8_t* p, U64 out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = Load64(p + 8 * i);
}

// A 512-bit little-endian number modulo L, by long division one bit at a time.
void ReduceModL(const uint8_t in[64], U64 r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  for (int i = 511; i >= 0; --i) {
    r[3] = r[3] << 1 | r[2] >> 63;
    r[2] = r[2] << 1 | r[1] >> 63;
    r[1] = r[1] << 1 | r[0] >> 63;
    r[0] = r[0] << 1 | (in[i / 8] >> (i % 8) & 1);
    if (!BelowL(r)) {
      U64 borrow = 0;
      for (int j = 0; j < 4; ++j) {
        U128 d = U128{r[j]} - kL[j] - borrow;
        r[j] = static_cast<U64>(d);
        borrow = static_cast<U64>(d >> 64) & 1;
      }
    }
  }
}

// The width-w non-adjacent form of a scalar below 2^253: odd digits of
// absolute value below 2^(w-1), any two nonzero ones at least w apart.
std::array<int8_t, 256> Naf(const U64 scalar[4], int w) {
  std::array<int8_t, 256> out{};
  U64 k[5] = {scalar[0], scalar[1], scalar[2], scalar[3], 0};
  const int64_t window = int64_t{1} << w;
  for (int i = 0; (k[0] | k[1] | k[2] | k[3] | k[4]) != 0; ++i) {
    if (k[0] & 1) {
      int64_t digit = static_cast<int64_t>(k[0] & static_cast<U64>(window - 1));
      if (digit >= window / 2) digit -= window;
      out[i] = static_cast<int8_t>(digit);
      if (digit > 0) {
        k[0] -= static_cast<U64>(digit);  // the low bits are the digit: no borrow
      } else {
        U64 carry = static_cast<U64>(-digit);
        for (int j = 0; j < 5 && carry != 0; ++j) {
          k[j] += carry;
          carry = k[j] < carry ? 1 : 0;
        }
      }
    }
    for (int j = 0; j < 4; ++j) k[j] = k[j] >> 1 | k[j + 1] << 63;
    k[4] >>= 1;
  }
  return out;
}

const EVP_MD* Sha512() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    ULVANE_CHECK(m != nullptr, "OpenSSL has no SHA-512");
    return m;
  }();
  return md;
}

}  // namespace

struct Prepared {
  Bytes32 encoded;
  KeyTable minus_a;  // odd multiples of -A and of -2^128 A
};

VerifyingKey VerifyingKey::Decode(util::ByteView encoded) {
  if (encoded.size() != kPublicKeySize) return VerifyingKey(nullptr);
  auto a = Decompress(encoded.data());
  if (!a) return VerifyingKey(nullptr);
  auto key = std::make_shared<Prepared>();
  std::memcpy(key->encoded.data(), encoded.data(), kPublicKeySize);
  Point minus_a{Neg(a->x), a->y, a->z, Neg(a->t)};
  key->minus_a = SplitMultiples<KeyTable>(minus_a);
  return VerifyingKey(std::move(key));
}

bool VerifyingKey::Verify(util::ByteView message, util::ByteView signature) const {
  if (!key_ || signature.size() != kSignatureSize) return false;
  const uint8_t* r = signature.data();
  U64 s[4];
  Load256(signature.data() + 32, s);
  if (!BelowL(s)) return false;

  // k = SHA-512(R || A || message) mod L
  uint8_t digest[64];
  util::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  const bool hashed = ctx && EVP_DigestInit_ex2(ctx.get(), Sha512(), nullptr) == 1 &&
                      EVP_DigestUpdate(ctx.get(), r, 32) == 1 &&
                      EVP_DigestUpdate(ctx.get(), key_->encoded.data(), 32) == 1 &&
                      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) == 1 &&
                      EVP_DigestFinal_ex(ctx.get(), digest, nullptr) == 1;
  ULVANE_CHECK(hashed, "OpenSSL SHA-512");
  U64 k[4];
  ReduceModL(digest, k);

  // [S]B - [k]A as four scalars of 128 bits or less in non-adjacent form,
  // with B, 2^128 B, -A and -2^128 A, sharing the doublings.
  const U64 s_lo[4] = {s[0], s[1], 0, 0}, s_hi[4] = {s[2], s[3], 0, 0};
  const U64 k_lo[4] = {k[0], k[1], 0, 0}, k_hi[4] = {k[2], k[3], 0, 0};
  const BaseTable& base = Base();
  struct Part {
    std::array<int8_t, 256> naf;
    const Cached* table;
  };
  const Part parts[4] = {{Naf(s_lo, kBaseWindow), base.low.data()},
                         {Naf(s_hi, kBaseWindow), base.high.data()},
                         {Naf(k_lo, kKeyWindow), key_->minus_a.low.data()},
                         {Naf(k_hi, kKeyWindow), key_->minus_a.high.data()}};
  auto any_digit = [&](int i, int from) {
    for (int j = from; j < 4; ++j) {
      if (parts[j].naf[i] != 0) return true;
    }
    return false;
  };
  int i = 128;  // the non-adjacent form of a 128-bit number has 129 digits
  while (i >= 0 && !any_digit(i, 0)) --i;
  Point p = kIdentity;
  for (; i >= 0; --i) {
    p = Double(p, any_digit(i, 0));
    for (int j = 0; j < 4; ++j) {
      const int8_t digit = parts[j].naf[i];
      if (digit != 0)
        p = AddCached(p, parts[j].table[std::abs(digit) / 2], digit < 0, any_digit(i, j + 1));
    }
  }
  Bytes32 check = Compress(p);
  return std::memcmp(check.data(), r, 32) == 0;
}

}  // namespace crypto::ed25519
