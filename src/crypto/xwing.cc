/*
 * Builds X-Wing from ML-KEM-768 and X25519. KeyGen stretches a seed with SHAKE256 into an ML-KEM
 * seed and an X25519 key, and forms the encapsulation key as the ML-KEM key followed by the X25519
 * public key. Encapsulation and decapsulation split their input at the ML-KEM size and run both
 * component KEMs. Combine then hashes both shared secrets with the X25519 ciphertext, the X25519
 * public key and a label. Failures come back as error values.
 */
#include "crypto/xwing.h"

#include <array>

#include "crypto/age_primitives.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768.h"
#include "util/random.h"

namespace crypto::xwing {
namespace {

constexpr size_t kX25519 = primitives::kX25519Size;
constexpr uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"

// SHA3-256(ss_M || ss_X || ct_X || pk_X || label)
util::SecretBytes Combine(util::ByteView ss_m, util::ByteView ss_x, util::ByteView ct_x,
                          util::ByteView pk_x) {
  // Encapsulation and decapsulation must absorb the same inputs in this same order, or the two
  // sides derive different secrets.
  Keccak h = Keccak::Sha3256();
  h.Absorb(ss_m);
  h.Absorb(ss_x);
  h.Absorb(ct_x);
  h.Absorb(pk_x);
  h.Absorb(kLabel);
  util::SecretBytes out(kSharedSecretSize);
  h.Squeeze(out.Span());
  return out;
}

}  // namespace

util::Result<DecapsulationKey> KeyGen(util::ByteView seed) {
  if (seed.size() != kSeedSize) return util::Fail("X-Wing: seed is not 32 bytes");
  util::SecretBytes expanded(mlkem768::kSeedSize + kX25519);
  // The first mlkem768::kSeedSize (64) bytes become the ML-KEM seed d || z, and the remaining
  // kX25519 bytes become the X25519 private key.
  Shake256(seed, expanded.Span());
  auto mlkem = mlkem768::KeyGen(expanded.View().first(mlkem768::kSeedSize));
  if (!mlkem) return std::unexpected(mlkem.error());
  // The key is parsed once here so that each later Decaps reuses its expanded form.
  auto decaps = mlkem768::DecapsulationKey::Parse(mlkem->decapsulation_key.View());
  if (!decaps) return std::unexpected(decaps.error());
  auto x25519 = primitives::X25519Key::Load(expanded.View().subspan(mlkem768::kSeedSize));
  if (!x25519) return std::unexpected(x25519.error());
  util::Bytes encapsulation_key = std::move(mlkem->encapsulation_key);
  const util::Bytes& pk_x = x25519->PublicKey();
  encapsulation_key.insert(encapsulation_key.end(), pk_x.begin(), pk_x.end());
  // The stored key holds the caller's seed, not the expanded bytes.
  return DecapsulationKey{util::SecretBytes(seed), std::move(*decaps), std::move(*x25519),
                          std::move(encapsulation_key)};
}

util::Status CheckEncapsulationKey(util::ByteView ek) {
  if (ek.size() != kEncapsulationKeySize) {
    return util::Fail("X-Wing: encapsulation key is not 1216 bytes");
  }
  // The ML-KEM part is 12-bit coefficients packed two to three bytes,
  // followed by the 32-byte matrix seed.
  constexpr size_t kPacked = mlkem768::kEncapsulationKeySize - 32;
  // Each 3 bytes hold two 12-bit coefficients: 0x01 0x23 0x45 gives a = 0x301 = 769 and b = 0x452
  // = 1106, both accepted. 1152 packed bytes make 384 steps.
  for (size_t i = 0; i < kPacked; i += 3) {
    unsigned a = ek[i] | (ek[i + 1] & 0x0f) << 8;
    unsigned b = ek[i + 1] >> 4 | ek[i + 2] << 4;
    if (a >= 3329 || b >= 3329) return util::Fail("X-Wing: ML-KEM encapsulation key out of range");
  }
  return util::Ok();
}

util::Result<Encapsulation> Encaps(util::ByteView encapsulation_key) {
  util::SecretBytes eseed(kEncapsulationSeedSize);
  util::RandomFill(eseed.Span());
  return EncapsDerand(encapsulation_key, eseed.View());
}

util::Result<Encapsulation> EncapsDerand(util::ByteView ek, util::ByteView eseed) {
  // Key errors are reported before seed errors.
  if (auto ok = CheckEncapsulationKey(ek); !ok) return std::unexpected(ok.error());
  if (eseed.size() != kEncapsulationSeedSize) {
    return util::Fail("X-Wing: encapsulation seed is not 64 bytes");
  }
  util::ByteView pk_m = ek.first(mlkem768::kEncapsulationKeySize);
  util::ByteView pk_x = ek.subspan(mlkem768::kEncapsulationKeySize);
  // eseed's first 32 bytes are the ML-KEM m, and its last 32 are the X25519 ephemeral private key.
  util::ByteView ek_x = eseed.subspan(32);
  util::Bytes ct_x;
  // X25519 writes the ephemeral public key into ct_x, which becomes the ciphertext's tail and a
  // Combine input.
  auto ss_x = primitives::X25519(ek_x, pk_x, &ct_x);
  if (!ss_x) return std::unexpected(ss_x.error().Wrap("X-Wing"));
  auto mlkem = mlkem768::EncapsDerand(pk_m, eseed.first(32));
  if (!mlkem) return std::unexpected(mlkem.error());
  Encapsulation out;
  out.shared_secret = Combine(mlkem->shared_secret.View(), ss_x->View(), ct_x, pk_x);
  out.ciphertext = std::move(mlkem->ciphertext);
  out.ciphertext.insert(out.ciphertext.end(), ct_x.begin(), ct_x.end());
  return out;
}

util::Result<util::SecretBytes> Decaps(const DecapsulationKey& key, util::ByteView ciphertext) {
  if (ciphertext.size() != kCiphertextSize)
    return util::Fail("X-Wing: ciphertext is not 1120 bytes");
  util::ByteView ct_m = ciphertext.first(mlkem768::kCiphertextSize);
  util::ByteView ct_x = ciphertext.subspan(mlkem768::kCiphertextSize);
  // X25519 failures are reported first. ct_m has the exact ML-KEM length, so a forged ct_m still
  // yields the implicit-rejection secret.
  auto ss_x = key.x25519.Agree(ct_x);
  if (!ss_x) return std::unexpected(ss_x.error().Wrap("X-Wing"));
  auto ss_m = key.mlkem.Decaps(ct_m);
  if (!ss_m) return std::unexpected(ss_m.error());
  // The stored public key matches the pk_x that the encapsulator hashed.
  return Combine(ss_m->View(), ss_x->View(), ct_x, key.x25519.PublicKey());
}

}  // namespace crypto::xwing
