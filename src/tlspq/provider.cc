// The OpenSSL provider behind tlspq::Register: one key manager and one KEM,
// both named X25519MLKEM768, and a TLS-GROUP capability that tells libssl to
// use them as a TLS 1.3 KEM group.
//
// How libssl drives them: the client generates a key pair and sends its
// encoded public key; the server makes an empty key, sets the client's share
// as its encoded public key, encapsulates to it and sends the ciphertext; the
// client decapsulates that. Both feed the 64-byte secret into the key
// schedule.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/prov_ssl.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/mlkem768.h"
#include "tlspq/tlspq.h"
#include "util/bytes.h"
#include "util/openssl.h"
#include "util/random.h"

namespace tlspq {
namespace {

namespace mlkem = crypto::mlkem768;

constexpr char kProviderName[] = "ulvane-tlspq";
constexpr char kAlgorithmName[] = "X25519MLKEM768";
constexpr char kProperties[] = "provider=ulvane-tlspq";
constexpr size_t kX25519Size = 32;
constexpr int kSecurityBits = 192;

static_assert(kClientShareSize == mlkem::kEncapsulationKeySize + kX25519Size);
static_assert(kServerShareSize == mlkem::kCiphertextSize + kX25519Size);
static_assert(kSecretSize == mlkem::kSharedSecretSize + kX25519Size);

// --- X25519 through the default provider ------------------------------------

using Pkey = util::UniquePtr<EVP_PKEY>;
using PkeyCtx = util::UniquePtr<EVP_PKEY_CTX>;

// A fresh X25519 key pair: private key into priv, public key into pub.
bool X25519KeyPair(util::SecretBytes& priv, uint8_t* pub) {
  priv = util::SecretBytes(kX25519Size);
  util::RandomFill(priv.Span());
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv.data(), priv.size()));
  size_t len = kX25519Size;
  return key && EVP_PKEY_get_raw_public_key(key.get(), pub, &len) == 1 && len == kX25519Size;
}

// X25519(priv, peer) into out (32 bytes). OpenSSL refuses the all-zero result
// that a low-order peer point gives.
bool X25519(util::ByteView priv, const uint8_t* peer, uint8_t* out) {
  Pkey own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv.data(), priv.size()));
  Pkey other(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer, kX25519Size));
  if (!own || !other) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  size_t len = kX25519Size;
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) == 1 &&
         EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == kX25519Size;
}

// --- key manager --------------------------------------------------------------

// A key of the group. An own key (from generation) has both halves private
// and public; a peer's key (from the client's share) only the public ones.
struct Key {
  util::Bytes mlkem_public;  // encapsulation key
  uint8_t x25519_public[kX25519Size] = {};
  util::SecretBytes mlkem_private;  // decapsulation key
  util::SecretBytes x25519_private;
  bool has_public = false;
  bool has_private = false;
};

struct GenContext {
  int selection = 0;
};

void* KeyNew(void*) { return new Key(); }
void KeyFree(void* key) { delete static_cast<Key*>(key); }

int KeyHas(const void* keydata, int selection) {
  auto* key = static_cast<const Key*>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !key->has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->has_private) return 0;
  return 1;
}

void* GenInit(void*, int selection, const OSSL_PARAM params[]);
int GenSetParams(void* genctx, const OSSL_PARAM params[]) {
  if (genctx == nullptr) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  return OSSL_PARAM_get_utf8_string_ptr(p, &name) == 1 && name != nullptr &&
         std::strcmp(name, kAlgorithmName) == 0;
}

void* GenInit(void*, int selection, const OSSL_PARAM params[]) {
  auto* ctx = new GenContext{selection};
  if (GenSetParams(ctx, params) != 1) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

const OSSL_PARAM* GenSettableParams(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

void* Gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* ctx = static_cast<GenContext*>(genctx);
  auto key = std::make_unique<Key>();
  // Parameter generation (the server's side) yields an empty key that the
  // client's share fills in.
  if ((ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key.release();
  util::SecretBytes seed(mlkem::kSeedSize);
  util::RandomFill(seed.Span());
  auto pair = mlkem::KeyGen(seed.View());
  if (!pair) return nullptr;
  key->mlkem_public = std::move(pair->encapsulation_key);
  key->mlkem_private = std::move(pair->decapsulation_key);
  if (!X25519KeyPair(key->x25519_private, key->x25519_public)) return nullptr;
  key->has_public = key->has_private = true;
  return key.release();
}

void GenCleanup(void* genctx) { delete static_cast<GenContext*>(genctx); }

int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
  auto* key = static_cast<Key*>(keydata);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 2 * kSecurityBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, kSecurityBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kServerShareSize)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
    if (!key->has_public) return 0;
    uint8_t share[kClientShareSize];
    std::memcpy(share, key->mlkem_public.data(), mlkem::kEncapsulationKeySize);
    std::memcpy(share + mlkem::kEncapsulationKeySize, key->x25519_public, kX25519Size);
    if (!OSSL_PARAM_set_octet_string(p, share, sizeof share)) return 0;
  }
  return 1;
}

const OSSL_PARAM* KeyGettableParams(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// Takes the client's share as the key's public part. A share of the wrong
// length is refused here; a bad encapsulation key fails at encapsulation.
int KeySetParams(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<Key*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  const void* data = nullptr;
  size_t len = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1 || len != kClientShareSize) return 0;
  auto* share = static_cast<const uint8_t*>(data);
  key->mlkem_public.assign(share, share + mlkem::kEncapsulationKeySize);
  std::memcpy(key->x25519_public, share + mlkem::kEncapsulationKeySize, kX25519Size);
  key->mlkem_private.Clear();
  key->x25519_private.Clear();
  key->has_public = true;
  key->has_private = false;
  return 1;
}

const OSSL_PARAM* KeySettableParams(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// --- KEM ----------------------------------------------------------------------

struct KemContext {
  const Key* key = nullptr;
};

void* KemNew(void*) { return new KemContext(); }
void KemFree(void* ctx) { delete static_cast<KemContext*>(ctx); }

int EncapsulateInit(void* ctx, void* keydata, const OSSL_PARAM[]) {
  auto* key = static_cast<const Key*>(keydata);
  if (key == nullptr || !key->has_public) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int DecapsulateInit(void* ctx, void* keydata, const OSSL_PARAM[]) {
  auto* key = static_cast<const Key*>(keydata);
  if (key == nullptr || !key->has_private) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

// Server: out = ML-KEM ciphertext || ephemeral X25519 public key,
// secret = ML-KEM shared secret || X25519 shared secret.
int Encapsulate(void* vctx, unsigned char* out, size_t* outlen, unsigned char* secret,
                size_t* secretlen) {
  const Key* key = static_cast<KemContext*>(vctx)->key;
  if (out == nullptr || secret == nullptr) {
    if (outlen != nullptr) *outlen = kServerShareSize;
    if (secretlen != nullptr) *secretlen = kSecretSize;
    return outlen != nullptr || secretlen != nullptr;
  }
  if (key == nullptr || outlen == nullptr || secretlen == nullptr || *outlen < kServerShareSize ||
      *secretlen < kSecretSize)
    return 0;
  auto enc = mlkem::Encaps(key->mlkem_public);
  if (!enc) return 0;
  util::SecretBytes ephemeral;
  uint8_t ephemeral_public[kX25519Size];
  uint8_t x_secret[kX25519Size];
  bool ok = X25519KeyPair(ephemeral, ephemeral_public) &&
            X25519(ephemeral.View(), key->x25519_public, x_secret);
  if (!ok) {
    util::Wipe(x_secret, sizeof x_secret);
    return 0;
  }
  std::memcpy(out, enc->ciphertext.data(), mlkem::kCiphertextSize);
  std::memcpy(out + mlkem::kCiphertextSize, ephemeral_public, kX25519Size);
  std::memcpy(secret, enc->shared_secret.data(), mlkem::kSharedSecretSize);
  std::memcpy(secret + mlkem::kSharedSecretSize, x_secret, kX25519Size);
  util::Wipe(x_secret, sizeof x_secret);
  *outlen = kServerShareSize;
  *secretlen = kSecretSize;
  return 1;
}

// Client: splits the server's share and recombines the two secrets.
int Decapsulate(void* vctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                size_t inlen) {
  const Key* key = static_cast<KemContext*>(vctx)->key;
  if (out == nullptr) {
    if (outlen == nullptr) return 0;
    *outlen = kSecretSize;
    return 1;
  }
  if (key == nullptr || outlen == nullptr || *outlen < kSecretSize || in == nullptr ||
      inlen != kServerShareSize)
    return 0;
  auto ss = mlkem::Decaps(key->mlkem_private.View(), util::ByteView(in, mlkem::kCiphertextSize));
  if (!ss) return 0;
  uint8_t x_secret[kX25519Size];
  if (!X25519(key->x25519_private.View(), in + mlkem::kCiphertextSize, x_secret)) return 0;
  std::memcpy(out, ss->data(), mlkem::kSharedSecretSize);
  std::memcpy(out + mlkem::kSharedSecretSize, x_secret, kX25519Size);
  util::Wipe(x_secret, sizeof x_secret);
  *outlen = kSecretSize;
  return 1;
}

// --- the provider -------------------------------------------------------------

template <class F>
void (*Fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, Fn(KeyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, Fn(KeyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, Fn(KeyHas)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, Fn(GenInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, Fn(GenSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, Fn(GenSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, Fn(Gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, Fn(GenCleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, Fn(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Fn(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, Fn(KeySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, Fn(KeySettableParams)},
    {0, nullptr}};

const OSSL_DISPATCH kKemFunctions[] = {{OSSL_FUNC_KEM_NEWCTX, Fn(KemNew)},
                                       {OSSL_FUNC_KEM_FREECTX, Fn(KemFree)},
                                       {OSSL_FUNC_KEM_ENCAPSULATE_INIT, Fn(EncapsulateInit)},
                                       {OSSL_FUNC_KEM_ENCAPSULATE, Fn(Encapsulate)},
                                       {OSSL_FUNC_KEM_DECAPSULATE_INIT, Fn(DecapsulateInit)},
                                       {OSSL_FUNC_KEM_DECAPSULATE, Fn(Decapsulate)},
                                       {0, nullptr}};

const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {kAlgorithmName, kProperties, kKeymgmtFunctions, "X25519 with ML-KEM-768 for TLS 1.3"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kKemAlgorithms[] = {
    {kAlgorithmName, kProperties, kKemFunctions, "X25519 with ML-KEM-768 for TLS 1.3"},
    {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmtAlgorithms;
    case OSSL_OP_KEM:
      return kKemAlgorithms;
  }
  return nullptr;
}

int GetCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 1;
  static unsigned int group_id = kGroupId;
  static unsigned int security_bits = kSecurityBits;
  static unsigned int is_kem = 1;
  static int min_tls = TLS1_3_VERSION, max_tls = 0, min_dtls = -1, max_dtls = -1;
  static char name[] = "X25519MLKEM768";
  static char algorithm[] = "X25519MLKEM768";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, sizeof name),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, sizeof name),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, algorithm, sizeof algorithm),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
      OSSL_PARAM_END};
  return cb(params, arg);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, Fn(GetCapabilities)},
    {0, nullptr}};

int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) {
  *out = kProviderFunctions;
  *provctx = const_cast<char*>(kProviderName);
  return 1;
}

// Whether an SSL_CTX of the default library context accepts the group name.
bool GroupKnown() {
  util::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return false;
  ERR_set_mark();
  bool known = SSL_CTX_set1_groups_list(ctx.get(), kAlgorithmName) == 1;
  ERR_pop_to_mark();
  return known;
}

std::atomic<bool> own_provider{false};
// Our reference to the loaded provider. It keeps the provider active for the
// life of the process and is given back at the start of OpenSSL's exit-time
// clean-up (OPENSSL_atexit), before the library context that owns the
// provider is freed; dropped later, or never, the provider would outlive the
// context and be lost.
OSSL_PROVIDER* loaded = nullptr;

void Unload() {
  OSSL_PROVIDER_unload(loaded);
  loaded = nullptr;
}

util::Status DoRegister() {
  if (GroupKnown()) return util::Ok();
  if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, ProviderInit) != 1)
    return util::Fail("tlspq: cannot add the provider");
  // Keeping the fallbacks leaves the default provider in place beside ours.
  loaded = OSSL_PROVIDER_try_load(nullptr, kProviderName, 1);
  if (loaded == nullptr) return util::Fail("tlspq: cannot load the provider");
  // Fails only when memory runs out; the provider then stays loaded to the end.
  OPENSSL_atexit(Unload);
  if (!GroupKnown()) return util::Fail("tlspq: OpenSSL does not offer the group after loading");
  own_provider = true;
  return util::Ok();
}

}  // namespace

util::Status Register() {
  static std::once_flag once;
  static std::optional<util::Status> result;
  std::call_once(once, [] { result = DoRegister(); });
  return *result;
}

bool UsingOwnProvider() { return own_provider; }

}  // namespace tlspq
