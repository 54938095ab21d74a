// Runs every operation that handles a secret with its secrets (seeds, secret
// keys, encapsulation and signing randomness) marked undefined for valgrind's
// memcheck, in a build of the crypto library with ULVANE_CT_VALGRIND. Under
// `valgrind --error-exitcode=1` any conditional jump or memory address that
// depends on a secret is reported and fails the run; values that are public
// by design are declassified where they are made (see crypto/ct.h), and
// results are declassified here only to check them.
//
// Everything runs twice: on the AVX2 code (where the processor has it; valgrind
// passes AVX2 through) and forced onto the portable code.
//
// Outside valgrind the marks do nothing and the program only checks that the
// operations give consistent results.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/age.h"
#include "crypto/bech32.h"
#include "crypto/ct.h"
#include "crypto/ed25519.h"
#include "crypto/mldsa65.h"
#include "crypto/mlkem768.h"
#include "crypto/xwing.h"
#include "util/bytes.h"
#include "util/cpu.h"
#include "util/encoding.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_check: %s\n", what);
    ++failures;
  }
}

// A fixed, secret-marked byte string: the same run every time, and memcheck
// treats the bytes as unknown.
template <size_t N>
std::array<uint8_t, N> Secret(uint8_t salt) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(salt + 37 * i);
  ULVANE_CT_SECRET(out.data(), out.size());
  return out;
}

// Compares two results derived from secrets; the comparison needs them public.
bool SameSecret(util::ByteView a, util::ByteView b) {
  ULVANE_CT_DECLASSIFY(a.data(), a.size());
  ULVANE_CT_DECLASSIFY(b.data(), b.size());
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void MlKem() {
  namespace mlkem = crypto::mlkem768;
  const auto seed = Secret<mlkem::kSeedSize>(1);
  auto pair = mlkem::KeyGen(seed);
  if (!pair) return Expect(false, "ML-KEM-768 key generation failed");

  const auto m = Secret<mlkem::kMessageSize>(2);
  auto enc = mlkem::EncapsDerand(pair->encapsulation_key, m);
  if (!enc) return Expect(false, "ML-KEM-768 encapsulation failed");

  // The whole stored key is secret to its owner; the encapsulation key and its
  // hash inside it are declassified by the parser.
  ULVANE_CT_SECRET(pair->decapsulation_key.data(), pair->decapsulation_key.size());
  auto key = mlkem::DecapsulationKey::Parse(pair->decapsulation_key.View());
  if (!key) return Expect(false, "ML-KEM-768 decapsulation key refused");
  auto shared = key->Decaps(enc->ciphertext);
  Expect(shared && SameSecret(shared->View(), enc->shared_secret.View()),
         "ML-KEM-768 decapsulation disagrees with encapsulation");

  // A ciphertext that does not re-encrypt takes the implicit-rejection path.
  util::Bytes forged = enc->ciphertext;
  forged[100] ^= 1;
  auto rejected = key->Decaps(forged);
  Expect(rejected && !SameSecret(rejected->View(), enc->shared_secret.View()),
         "ML-KEM-768 accepted a forged ciphertext");
}

void MlDsa() {
  namespace mldsa = crypto::mldsa65;
  const auto seed = Secret<mldsa::kSeedSize>(3);
  auto key = mldsa::PrivateKey::FromSeed(seed);
  if (!key) return Expect(false, "ML-DSA-65 key generation failed");
  // Several messages, so that signing goes through rejected attempts.
  for (int i = 0; i < 4; ++i) {
    const std::string message = "message " + std::to_string(i);
    const auto rnd = Secret<mldsa::kRandomnessSize>(static_cast<uint8_t>(4 + i));
    auto sig = key->SignWithRandomness(util::AsBytes(message), util::AsBytes("ct"), rnd);
    Expect(sig && key->PublicKey().Verify(util::AsBytes(message), util::AsBytes("ct"), *sig),
           "ML-DSA-65 signature does not verify");
  }
}

void X25519() {
  namespace primitives = crypto::primitives;
  const auto a = Secret<primitives::kX25519Size>(10);
  const auto b = Secret<primitives::kX25519Size>(11);
  auto alice = primitives::X25519Key::Load(a);
  if (!alice) return Expect(false, "X25519 key refused");
  util::Bytes bob_public;
  auto bob_shared = primitives::X25519(b, alice->PublicKey(), &bob_public);
  auto alice_shared = alice->Agree(bob_public);
  Expect(alice_shared && bob_shared && SameSecret(alice_shared->View(), bob_shared->View()),
         "X25519 agreements differ");

  // A point of small order gives the all-zero secret, refused.
  const uint8_t small_order[primitives::kX25519Size] = {1};
  Expect(!alice->Agree(small_order), "X25519 accepted a point of small order");
}

void XWing() {
  namespace xwing = crypto::xwing;
  const auto seed = Secret<xwing::kSeedSize>(20);
  auto key = xwing::KeyGen(seed);
  if (!key) return Expect(false, "X-Wing key generation failed");
  const auto eseed = Secret<xwing::kEncapsulationSeedSize>(21);
  auto enc = xwing::EncapsDerand(key->encapsulation_key, eseed);
  if (!enc) return Expect(false, "X-Wing encapsulation failed");
  auto shared = xwing::Decaps(*key, enc->ciphertext);
  Expect(shared && SameSecret(shared->View(), enc->shared_secret.View()),
         "X-Wing decapsulation disagrees with encapsulation");
}

// Ed25519 signing is OpenSSL's: the program signs the way keys::Ed25519PrivateKey
// does, with the seed secret, so memcheck follows the seed through OpenSSL's
// key expansion and signing; the public key and the signature are public.
void Ed25519() {
  const auto seed = Secret<32>(30);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  if (!pkey) return Expect(false, "Ed25519 seed refused");
  uint8_t public_key[32];
  size_t public_size = sizeof public_key;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_key, &public_size) != 1) {
    return Expect(false, "Ed25519 public key unavailable");
  }
  ULVANE_CT_DECLASSIFY(public_key, sizeof public_key);

  const std::string_view message = "signed by a mailbox key";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t signature[64];
  size_t signature_size = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &signature_size,
                     reinterpret_cast<const uint8_t*>(message.data()), message.size()) != 1) {
    return Expect(false, "Ed25519 signing failed");
  }
  ULVANE_CT_DECLASSIFY(signature, sizeof signature);
  Expect(
      crypto::ed25519::VerifyingKey::Decode(public_key).Verify(util::AsBytes(message), signature),
      "Ed25519 signature does not verify");
}

// Secret keys as text: Bech32 both ways, and the age identities parsed from
// and written back to it.
void SecretKeyText() {
  namespace age = crypto::age;
  const auto seed = Secret<crypto::xwing::kSeedSize>(40);
  auto text = crypto::bech32::Encode("AGE-SECRET-KEY-PQ-", seed);
  if (!text) return Expect(false, "Bech32 encoding failed");
  // As read from a key file: the whole text is secret, its prefix included.
  ULVANE_CT_SECRET(text->data(), text->size());

  auto decoded = crypto::bech32::Decode(*text);
  Expect(decoded && decoded->hrp == "AGE-SECRET-KEY-PQ-" &&
             SameSecret(decoded->data.View(), util::ByteView(seed)),
         "Bech32 does not give the secret back");

  auto identity = age::HybridIdentity::Parse(*text);
  if (!identity) return Expect(false, "hybrid identity refused");
  std::string again = identity->String();
  Expect(SameSecret(util::AsBytes(again), util::AsBytes(*text)),
         "hybrid identity does not give its text back");
  Expect(age::HybridRecipient::Parse(identity->Recipient().String()).has_value(),
         "hybrid recipient refused");
  util::Wipe(again.data(), again.size());

  const auto scalar = Secret<32>(41);
  auto classic = crypto::bech32::Encode("AGE-SECRET-KEY-", scalar);
  if (classic) ULVANE_CT_SECRET(classic->data(), classic->size());
  Expect(classic && age::X25519Identity::Parse(*classic).has_value(), "X25519 identity refused");
}

// Base64 of secrets: key seeds as the secret key file holds them, session
// tokens; long enough for the AVX2 kernel and its tail, and short.
void SecretBase64() {
  const auto seed = Secret<32>(50);
  const auto longer = Secret<100>(51);
  for (util::ByteView secret :
       {util::ByteView(seed), util::ByteView(longer), util::ByteView(seed).first(7)}) {
    std::string padded = util::Base64Encode(secret), url = util::Base64UrlEncode(secret);
    Expect(padded.size() == (secret.size() + 2) / 3 * 4 && !url.empty(),
           "base64 of a secret has the wrong length");
  }
}

}  // namespace

int main() {
  for (bool portable : {false, true}) {
    util::cpu::ForcePortableForTesting(portable);
    std::printf("ct_check: %s code\n", util::cpu::UseAvx2() ? "AVX2" : "portable");
    MlKem();
    MlDsa();
    X25519();
    XWing();
    Ed25519();
    SecretKeyText();
    SecretBase64();
  }
  if (failures != 0) return 1;
  std::puts("ct_check: all operations consistent");
  return 0;
}
