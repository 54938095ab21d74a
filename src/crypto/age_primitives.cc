/*
 * Builds HMAC-SHA256 by hand over OpenSSL's SHA-256 digest, HKDF-SHA256 on that HMAC, one-shot
 * ChaCha20-Poly1305 through OpenSSL's EVP cipher calls, and X25519 as a Montgomery ladder over
 * field25519. HkdfExtract and HkdfExpand each go through Hmac, and Hkdf runs one into the other.
 * X25519 and X25519Key share PublicOf and Agreement, both built on Ladder, and X25519Key runs the
 * ladder for its public key once, at Load. OpenSSL setup failures abort through ULVANE_CHECK,
 * while unauthentic ChaCha input and wrong-sized or low-order X25519 input come back as errors.
 */
#include "crypto/age_primitives.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "crypto/ct.h"
#include "crypto/field25519.h"
#include "util/check.h"
#include "util/openssl.h"

namespace crypto::primitives {
namespace {

// SHA-256's block and digest sizes in bytes, which fix HMAC's pad length and each HKDF block.
constexpr size_t kShaBlock = 64, kShaSize = 32;

// SHA-256, fetched from the provider once: a fetch per use costs more than
// hashing the few bytes HMAC hashes here.
const EVP_MD* Sha256() {
  // A function-local static is initialized once even under concurrent first calls, and the digest
  // is kept for the process's life.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ULVANE_CHECK(m != nullptr, "OpenSSL has no SHA-256");
    return m;
  }();
  return md;
}

// HMAC-SHA256 (RFC 2104) of the concatenated parts.
void Hmac(util::ByteView key, std::initializer_list<util::ByteView> parts, uint8_t out[kShaSize]) {
  util::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  ULVANE_CHECK(ctx != nullptr, "OpenSSL SHA-256 context");
  util::SecretBytes pad(kShaBlock);
  bool ok = true;
  // Keys longer than a block are hashed first; shorter ones sit zero-padded in pad, so every key
  // becomes exactly 64 bytes.
  if (key.size() > kShaBlock) {
    ok = EVP_DigestInit_ex2(ctx.get(), Sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), pad.data(), nullptr) == 1;
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  // pad becomes the key XOR ipad, and the inner hash runs over it and then each part in order, as
  // if the parts were one message.
  for (uint8_t& b : pad.Span()) b ^= 0x36;
  util::SecretBytes inner(kShaSize);
  ok = ok && EVP_DigestInit_ex2(ctx.get(), Sha256(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) == 1;
  for (util::ByteView part : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), nullptr) == 1;
  // XORing with 0x36 ^ 0x5c turns the ipad key into the opad key in place, without copying the key
  // again.
  for (uint8_t& b : pad.Span()) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx.get(), Sha256(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
  ULVANE_CHECK(ok, "OpenSSL SHA-256");
}

}  // namespace

util::SecretBytes HkdfExtract(util::ByteView salt, util::ByteView ikm) {
  // HMAC pads its key with zeros, so the empty salt is already the all-zero one.
  util::SecretBytes prk(kShaSize);
  Hmac(salt, {ikm}, prk.data());
  return prk;
}

// Builds T(i) = HMAC(prk, T(i-1) || info || i) with T(0) empty, 32 bytes per block: 40 bytes take
// all of T(1) and the first 8 of T(2). The one-byte counter caps output at 255 blocks, 8160 bytes.
util::SecretBytes HkdfExpand(util::ByteView prk, util::ByteView info, size_t length) {
  ULVANE_CHECK(length <= 255 * kShaSize, "HKDF output too long");
  util::SecretBytes out(length);
  util::SecretBytes t(kShaSize);
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    const uint8_t counter[1] = {i};
    // t is both an input and the output: Hmac reads every part into the inner hash before it
    // writes out, and first(0) gives the empty T(0).
    Hmac(prk, {t.View().first(i == 1 ? 0 : kShaSize), info, counter}, t.data());
    size_t n = std::min(kShaSize, length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  return out;
}

util::SecretBytes Hkdf(util::ByteView ikm, util::ByteView salt, util::ByteView info,
                       size_t length) {
  return HkdfExpand(HkdfExtract(salt, ikm).View(), info, length);
}

std::array<uint8_t, 32> HmacSha256(util::ByteView key, util::ByteView data) {
  std::array<uint8_t, 32> out;
  Hmac(key, {data}, out.data());
  return out;
}

// Output is ciphertext then the 16-byte tag. Sizes must fit OpenSSL's int, and a wrong key or
// nonce size fails the same check as an OpenSSL failure, so it aborts rather than returning.
util::Bytes ChaChaSeal(util::ByteView key, util::ByteView nonce, util::ByteView aad,
                       util::ByteView plaintext) {
  util::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  util::Bytes out(plaintext.size() + kChaChaTagSize);
  int len = 0;
  const bool ok = ctx && key.size() == kChaChaKeySize && nonce.size() == kChaChaNonceSize &&
                  plaintext.size() <= INT_MAX && aad.size() <= INT_MAX &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                     nonce.data()) == 1 &&
                  (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                                    static_cast<int>(aad.size())) == 1) &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                    static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kChaChaTagSize,
                                      out.data() + plaintext.size()) == 1;
  ULVANE_CHECK(ok, "OpenSSL ChaCha20-Poly1305 seal");
  return out;
}

util::Result<util::SecretBytes> ChaChaOpen(util::ByteView key, util::ByteView nonce,
                                           util::ByteView aad, util::ByteView sealed) {
  // Input shorter than a tag is an error before OpenSSL is touched; the tag is the last 16 bytes,
  // the ciphertext everything before.
  if (sealed.size() < kChaChaTagSize) return util::Fail("ChaCha20-Poly1305: input too short");
  size_t n = sealed.size() - kChaChaTagSize;
  util::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ready = ctx && key.size() == kChaChaKeySize && nonce.size() == kChaChaNonceSize &&
                     n <= INT_MAX && aad.size() <= INT_MAX &&
                     EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                        nonce.data()) == 1 &&
                     EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kChaChaTagSize,
                                         const_cast<uint8_t*>(sealed.data() + n)) == 1;
  // The tag is set before any decryption; setup failures, wrong key or nonce sizes included, abort
  // here rather than return.
  ULVANE_CHECK(ready, "OpenSSL ChaCha20-Poly1305 open");
  util::SecretBytes out(n);
  const bool opened =
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                        static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1;
  ULVANE_CHECK(opened, "OpenSSL ChaCha20-Poly1305 open");
  // Only the final call checks the tag, so a mismatch is the one failure returned as an error, and
  // out, holding unauthenticated plaintext, is dropped with it.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return util::Fail("ChaCha20-Poly1305: authentication failed");
  }
  return out;
}

namespace {

using field25519::Fe;

// Exchanges a and b when swap is 1, by masks rather than a branch.
void CSwap(Fe& a, Fe& b, uint64_t swap) {
  const uint64_t mask = ct::MaskFromBit(swap);
  for (int i = 0; i < 5; ++i) ct::CondSwap(mask, a.v[i], b.v[i]);
}

// X25519(scalar, u) of RFC 7748 section 5: the Montgomery ladder over the
// clamped scalar, with the same operations and memory accesses whatever its
// bits. out may be checked for all zeros afterwards.
constexpr uint64_t kA24 = 121665;  // (486662 - 2) / 4

void Ladder(const uint8_t* scalar, const uint8_t* u, uint8_t* out) {
  uint8_t k[kX25519Size];
  std::memcpy(k, scalar, kX25519Size);
  // Clamping clears the low three bits, making the scalar a multiple of the cofactor 8, clears bit
  // 255 and sets bit 254, so the ladder starts at bit 254.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  const Fe x1 = field25519::FromBytes(u);  // the top bit is ignored
  Fe x2 = field25519::kOne, z2 = field25519::kZero, x3 = x1, z3 = field25519::kOne;
  uint64_t swap = 0;
  // Swaps are deferred: each step exchanges the pairs only when the current bit differs from the
  // previous one, and the CSwap after the loop settles the exchange still pending.
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (k[t / 8] >> (t % 8)) & 1;
    swap ^= bit;
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    swap = bit;
    // One ladder step: (x2, z2) is doubled and (x3, z3) becomes the differential sum, with x1 as
    // the known difference.
    Fe a = field25519::Add(x2, z2), b = field25519::Sub(x2, z2);
    Fe aa = field25519::Sq(a), bb = field25519::Sq(b);
    Fe e = field25519::Sub(aa, bb);
    Fe c = field25519::Add(x3, z3), d = field25519::Sub(x3, z3);
    Fe da = field25519::Mul(d, a), cb = field25519::Mul(c, b);
    x3 = field25519::Sq(field25519::Add(da, cb));
    z3 = field25519::Mul(x1, field25519::Sq(field25519::Sub(da, cb)));
    x2 = field25519::Mul(aa, bb);
    z2 = field25519::Mul(e, field25519::Add(aa, field25519::MulSmall(e, kA24)));
  }
  CSwap(x2, x3, swap);
  CSwap(z2, z3, swap);
  // Dividing by z2 gives the affine u-coordinate; the clamped scalar and every intermediate are
  // wiped afterwards.
  field25519::Bytes32 result = field25519::ToBytes(field25519::Mul(x2, field25519::Invert(z2)));
  std::memcpy(out, result.data(), kX25519Size);
  util::Wipe(result.data(), result.size());
  util::Wipe(k, sizeof k);
  util::Wipe(&x2, sizeof x2);
  util::Wipe(&z2, sizeof z2);
  util::Wipe(&x3, sizeof x3);
  util::Wipe(&z3, sizeof z3);
}

const uint8_t kBasePoint[kX25519Size] = {9};

util::Bytes PublicOf(util::ByteView scalar) {
  util::Bytes out(kX25519Size);
  Ladder(scalar.data(), kBasePoint, out.data());
  // The scalar's public key is for everyone to see.
  ULVANE_CT_DECLASSIFY(out.data(), out.size());
  return out;
}

// The agreement, refusing the all-zero result of a low-order point.
util::Result<util::SecretBytes> Agreement(util::ByteView scalar, util::ByteView point) {
  util::SecretBytes out(kX25519Size);
  Ladder(scalar.data(), point.data(), out.data());
  // With a clamped scalar (a multiple of the cofactor) the result is all
  // zeros exactly when the point has small order: a fact about the public
  // point, not about the scalar.
  if (ct::Declassify(ct::ZeroBytesMask(out.data(), kX25519Size)) != 0) {
    return util::Fail("X25519: low-order point");
  }
  return out;
}

}  // namespace

// Sizes are checked here because Ladder reads 32 bytes through both pointers unchecked; the public
// key is filled in before the agreement, even if that then fails.
util::Result<util::SecretBytes> X25519(util::ByteView scalar, util::ByteView point,
                                       util::Bytes* scalar_public) {
  if (scalar.size() != kX25519Size || point.size() != kX25519Size) {
    return util::Fail("X25519: input is not 32 bytes");
  }
  if (scalar_public != nullptr) *scalar_public = PublicOf(scalar);
  return Agreement(scalar, point);
}

// Runs the base-point ladder once here, so each later Agree costs only one ladder.
util::Result<X25519Key> X25519Key::Load(util::ByteView scalar) {
  if (scalar.size() != kX25519Size) return util::Fail("X25519: scalar is not 32 bytes");
  util::Bytes public_key = PublicOf(scalar);
  return X25519Key(util::SecretBytes(scalar), std::move(public_key));
}

util::Result<util::SecretBytes> X25519Key::Agree(util::ByteView point) const {
  if (point.size() != kX25519Size) return util::Fail("X25519: input is not 32 bytes");
  return Agreement(scalar_.View(), point);
}

}  // namespace crypto::primitives
