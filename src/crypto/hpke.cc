/*
 * Implements single-shot HPKE base mode over X-Wing. SealBase encapsulates to the recipient key,
 * and OpenBase decapsulates enc. Both then feed the shared secret and info through the same
 * KeySchedule, which derives a ChaCha20-Poly1305 key and base nonce with labeled HKDF-SHA256
 * calls. They then seal or open once. Every labeled HKDF input starts with the version string and
 * suite id, so derived keys are tied to this suite.
 */
#include "crypto/hpke.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "crypto/age_primitives.h"

namespace crypto::hpke {

const util::Error ErrOpen = util::Error::Sentinel("HPKE: message authentication failed");

namespace {

// "HPKE" || kem_id || kdf_id || aead_id
constexpr uint8_t kSuiteId[10] = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersion = "HPKE-v1";

// Concatenates the parts into one buffer.
util::Bytes Concat(std::initializer_list<util::ByteView> parts) {
  size_t n = 0;
  for (util::ByteView p : parts) n += p.size();
  util::Bytes out(n);
  size_t off = 0;
  for (util::ByteView p : parts) {
    // Empty parts are skipped because their data() may be null, and memcpy with a null pointer is
    // undefined even for zero bytes.
    if (!p.empty()) std::memcpy(out.data() + off, p.data(), p.size());
    off += p.size();
  }
  return out;
}

util::SecretBytes LabeledExtract(util::ByteView salt, std::string_view label, util::ByteView ikm) {
  util::SecretBytes labeled(Concat({util::AsBytes(kVersion), kSuiteId, util::AsBytes(label), ikm}));
  return primitives::HkdfExtract(salt, labeled.View());
}

util::SecretBytes LabeledExpand(util::ByteView prk, std::string_view label, util::ByteView info,
                                size_t length) {
  // The requested length goes in as two big-endian bytes, so a length of 32 becomes {0x00, 0x20}.
  const uint8_t size[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  util::Bytes labeled =
      Concat({size, util::AsBytes(kVersion), kSuiteId, util::AsBytes(label), info});
  return primitives::HkdfExpand(prk, labeled, length);
}

struct Context {
  util::SecretBytes key;
  util::SecretBytes base_nonce;
};

Context KeySchedule(util::ByteView shared_secret, util::ByteView info) {
  // Base mode has no PSK, so its id hash is an extract of an empty salt and empty input, and the
  // mode byte is 0x00. The expansion context is mode ‖ psk_id_hash ‖ info_hash.
  util::SecretBytes psk_id_hash = LabeledExtract({}, "psk_id_hash", {});
  util::SecretBytes info_hash = LabeledExtract({}, "info_hash", info);
  const uint8_t mode_base[1] = {0x00};
  util::Bytes context = Concat({mode_base, psk_id_hash.View(), info_hash.View()});
  // The shared secret is the salt, and the input is empty because base mode carries no PSK.
  util::SecretBytes secret = LabeledExtract(shared_secret, "secret", {});
  return Context{LabeledExpand(secret.View(), "key", context, primitives::kChaChaKeySize),
                 LabeledExpand(secret.View(), "base_nonce", context, primitives::kChaChaNonceSize)};
}

}  // namespace

util::Result<Sealed> SealBase(util::ByteView pk_r, util::ByteView info, util::ByteView aad,
                              util::ByteView plaintext) {
  auto encap = xwing::Encaps(pk_r);
  if (!encap) return std::unexpected(encap.error().Wrap("HPKE"));
  Context ctx = KeySchedule(encap->shared_secret.View(), info);
  // With sequence number 0, the nonce XOR sequence is the base nonce itself, so each encapsulation
  // is used for one message.
  return Sealed{std::move(encap->ciphertext),
                primitives::ChaChaSeal(ctx.key.View(), ctx.base_nonce.View(), aad, plaintext)};
}

util::Result<util::SecretBytes> OpenBase(const xwing::DecapsulationKey& sk_r, util::ByteView enc,
                                         util::ByteView info, util::ByteView aad,
                                         util::ByteView ciphertext) {
  auto shared = xwing::Decaps(sk_r, enc);
  if (!shared) return std::unexpected(shared.error().Wrap("HPKE"));
  Context ctx = KeySchedule(shared->View(), info);
  auto opened = primitives::ChaChaOpen(ctx.key.View(), ctx.base_nonce.View(), aad, ciphertext);
  // The AEAD failure is replaced by ErrOpen so callers can tell an authentication failure from the
  // wrapped KEM errors above.
  if (!opened) return util::Fail(ErrOpen);
  return opened;
}

}  // namespace crypto::hpke
