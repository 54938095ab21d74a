/*
 * Builds Ed25519 keys. Parse pairs 32 public bytes with a verifying key decoded by the crypto
 * layer. FromSeed has OpenSSL derive the public half from a 32-byte seed, stores seed followed by
 * public key, and keeps the EVP_PKEY so that every Sign reuses it. Sign runs a one-shot
 * EVP_DigestSign over the whole message.
 */
#include "keys/ed25519.h"

namespace keys {
util::Result<Ed25519PublicKey> Ed25519PublicKey::Parse(util::ByteView encoded) {
  if (encoded.size() != kEd25519PublicKeySize)
    return util::Fail("ed25519: public key must be 32 bytes");
  return Ed25519PublicKey(util::Bytes(encoded.begin(), encoded.end()),
                          crypto::ed25519::VerifyingKey::Decode(encoded));
}

bool Ed25519PublicKey::Verify(util::ByteView message, util::ByteView signature) const {
  return key_.Verify(message, signature);
}

util::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(util::ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return util::Fail("ed25519: seed must be 32 bytes");
  util::UniquePtr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return util::Fail("ed25519: seed refused");
  // Layout is the seed then the public key, 32 + 32 = 64 bytes; Seed() and Bytes() in the header
  // depend on this order.
  util::SecretBytes bytes(kEd25519SeedSize + kEd25519PublicKeySize);
  std::copy(seed.begin(), seed.end(), bytes.data());
  size_t public_size = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes.data() + kEd25519SeedSize, &public_size) != 1 ||
      public_size != kEd25519PublicKeySize) {
    return util::Fail("ed25519: cannot derive the public key");
  }
  // Parsing the derived half back gives the same Ed25519PublicKey construction path as a key read
  // from text.
  auto public_key = Ed25519PublicKey::Parse(bytes.View().subspan(kEd25519SeedSize));
  if (!public_key) return util::Fail(public_key.error());
  return Ed25519PrivateKey(std::move(bytes), std::move(*public_key), std::move(key));
}

util::Result<util::Bytes> Ed25519PrivateKey::Sign(util::ByteView message) const {
  util::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  util::Bytes signature(kEd25519SignatureSize);
  size_t size = signature.size();
  // Ed25519 takes no separate digest, so the digest argument is null and the message goes through
  // the one-shot EVP_DigestSign rather than update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return util::Fail("ed25519: signing failed");
  }
  return signature;
}

}  // namespace keys
