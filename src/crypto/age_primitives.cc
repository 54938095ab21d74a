#include "crypto/age_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace crypto::primitives {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ulvane: OpenSSL failed in %s\n", what);
  std::abort();
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OSSL_PARAM wants non-const pointers even for inputs it only reads.
void* Mutable(const uint8_t* p) { return const_cast<uint8_t*>(p); }

util::SecretBytes RunHkdf(int mode, util::ByteView key, util::ByteView salt, util::ByteView info,
                          size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) Die("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) Die("HKDF context");
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mutable(key.data()), key.size());
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  util::SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) Die("HKDF");
  return out;
}

}  // namespace

util::SecretBytes HkdfExtract(util::ByteView salt, util::ByteView ikm) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, 32);
}

util::SecretBytes HkdfExpand(util::ByteView prk, util::ByteView info, size_t length) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

util::SecretBytes Hkdf(util::ByteView ikm, util::ByteView salt, util::ByteView info,
                       size_t length) {
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, length);
}

std::array<uint8_t, 32> HmacSha256(util::ByteView key, util::ByteView data) {
  std::array<uint8_t, 32> out;
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                data.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    Die("HMAC");
  }
  return out;
}

util::Bytes ChaChaSeal(util::ByteView key, util::ByteView nonce, util::ByteView aad,
                       util::ByteView plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  util::Bytes out(plaintext.size() + kChaChaTagSize);
  int len = 0;
  if (!ctx || key.size() != kChaChaKeySize || nonce.size() != kChaChaNonceSize ||
      plaintext.size() > INT_MAX || aad.size() > INT_MAX ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kChaChaTagSize,
                          out.data() + plaintext.size()) != 1) {
    Die("ChaCha20-Poly1305 seal");
  }
  return out;
}

util::Result<util::SecretBytes> ChaChaOpen(util::ByteView key, util::ByteView nonce,
                                           util::ByteView aad, util::ByteView sealed) {
  if (sealed.size() < kChaChaTagSize) return util::Fail("ChaCha20-Poly1305: input too short");
  size_t n = sealed.size() - kChaChaTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || key.size() != kChaChaKeySize || nonce.size() != kChaChaNonceSize || n > INT_MAX ||
      aad.size() > INT_MAX ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kChaChaTagSize,
                          const_cast<uint8_t*>(sealed.data() + n)) != 1) {
    Die("ChaCha20-Poly1305 open");
  }
  util::SecretBytes out(n);
  if ((!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
    Die("ChaCha20-Poly1305 open");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return util::Fail("ChaCha20-Poly1305: authentication failed");
  }
  return out;
}

util::Result<util::SecretBytes> X25519(util::ByteView scalar, util::ByteView point,
                                       util::Bytes* scalar_public) {
  if (scalar.size() != kX25519Size || point.size() != kX25519Size) {
    return util::Fail("X25519: input is not 32 bytes");
  }
  PkeyPtr priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !peer) Die("X25519 key");
  if (scalar_public != nullptr) {
    scalar_public->resize(kX25519Size);
    size_t len = kX25519Size;
    if (EVP_PKEY_get_raw_public_key(priv.get(), scalar_public->data(), &len) != 1 ||
        len != kX25519Size) {
      Die("X25519 public key");
    }
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    Die("X25519 derive");
  }
  util::SecretBytes out(kX25519Size);
  size_t len = out.size();
  // OpenSSL refuses an all-zero result; check again so the rule does not
  // depend on the library version.
  static const uint8_t kZero[kX25519Size] = {};
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519Size ||
      CRYPTO_memcmp(out.data(), kZero, kX25519Size) == 0) {
    return util::Fail("X25519: low-order point");
  }
  return out;
}

util::Result<util::Bytes> X25519Base(util::ByteView scalar) {
  if (scalar.size() != kX25519Size) return util::Fail("X25519: scalar is not 32 bytes");
  PkeyPtr priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  util::Bytes out(kX25519Size);
  size_t len = out.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 ||
      len != kX25519Size) {
    Die("X25519 public key");
  }
  return out;
}

}  // namespace crypto::primitives
