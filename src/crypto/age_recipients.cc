// age recipients and identities: the hybrid post-quantum type
// (`mlkem768x25519`, X-Wing through HPKE) both ways, the X25519 type for
// reading, their keys as Bech32 text, and the stanzas that wrap a file key.
#include <string>

#include "crypto/age.h"
#include "crypto/age_internal.h"
#include "crypto/age_primitives.h"
#include "crypto/bech32.h"
#include "crypto/hpke.h"
#include "util/random.h"

namespace crypto::age {

const util::Error ErrNoMatch =
    util::Error::Sentinel("no identity matches any age recipient stanza");
const util::Error ErrIncorrectIdentity = util::Error::Sentinel("age stanza not for this identity");

namespace {

using internal::kHybridType;
using internal::kWrappedKeySize;

constexpr std::string_view kHybridInfo = "age-encryption.org/mlkem768x25519";
constexpr std::string_view kHybridIdentityHrp = "AGE-SECRET-KEY-PQ-";
constexpr std::string_view kHybridRecipientHrp = "age1pq";
constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kX25519IdentityHrp = "AGE-SECRET-KEY-";

// The stanzas of one recipient type, as both types have them: one argument,
// the base64 of a share of share_size bytes (named share_name in errors), and
// a body that is a wrapped file key. open turns a share and a body into the
// file key, or fails with ErrIncorrectIdentity when the stanza is for someone
// else. The first file key wins; a stanza of the wrong shape, or any other
// failure of open, fails the whole file.
template <class Open>
util::Result<util::SecretBytes> UnwrapStanzas(std::span<const Stanza> stanzas,
                                              std::string_view type, std::string_view share_name,
                                              size_t share_size, Open open) {
  const std::string prefix = std::string(type) + " stanza: ";
  for (const Stanza& s : stanzas) {
    if (s.type != type) continue;
    if (s.args.size() != 1) return util::Fail(prefix + "wrong argument count");
    auto share = internal::DecodeBase64(s.args[0]);
    if (!share || share->size() != share_size) {
      return util::Fail(prefix + "malformed " + std::string(share_name));
    }
    if (s.body.size() != kWrappedKeySize) return util::Fail(prefix + "body is not 32 bytes");
    util::Result<util::SecretBytes> key = open(util::ByteView(*share), util::ByteView(s.body));
    if (key) return key;
    if (!Is(key.error(), ErrIncorrectIdentity)) return util::Fail(prefix + key.error().Message());
  }
  return util::Fail(ErrIncorrectIdentity);
}

// The fixed-nonce ChaCha20-Poly1305 that wraps a file key in a stanza body.
util::Result<util::SecretBytes> OpenFileKey(util::ByteView wrap_key, util::ByteView body) {
  static const uint8_t kZeroNonce[primitives::kChaChaNonceSize] = {};
  return primitives::ChaChaOpen(wrap_key, kZeroNonce, {}, body);
}

}  // namespace

util::Result<HybridRecipient> HybridRecipient::Parse(std::string_view text) {
  auto decoded = bech32::Decode(text);
  if (!decoded || decoded->hrp != kHybridRecipientHrp) {
    return util::Fail("not an age1pq recipient");
  }
  util::Bytes key(decoded->data.View().begin(), decoded->data.View().end());
  if (auto ok = xwing::CheckEncapsulationKey(key); !ok) {
    return util::Fail("invalid age1pq recipient: " + ok.error().Message());
  }
  return HybridRecipient(std::move(key));
}

std::string HybridRecipient::String() const {
  return bech32::Encode(kHybridRecipientHrp, key_).value();
}

HybridIdentity HybridIdentity::Generate() {
  util::SecretBytes seed(xwing::kSeedSize);
  util::RandomFill(seed.Span());
  return HybridIdentity(xwing::KeyGen(seed.View()).value());
}

util::Result<HybridIdentity> HybridIdentity::Parse(std::string_view text) {
  auto decoded = bech32::Decode(text);
  if (!decoded || decoded->hrp != kHybridIdentityHrp || decoded->data.size() != xwing::kSeedSize) {
    return util::Fail("not an AGE-SECRET-KEY-PQ- identity");
  }
  auto key = xwing::KeyGen(decoded->data.View());
  if (!key) return std::unexpected(key.error());
  return HybridIdentity(std::move(*key));
}

std::string HybridIdentity::String() const {
  return bech32::Encode(kHybridIdentityHrp, key_.seed.View()).value();
}

HybridRecipient HybridIdentity::Recipient() const {
  return HybridRecipient(key_.encapsulation_key);
}

util::Result<util::SecretBytes> HybridIdentity::Unwrap(std::span<const Stanza> stanzas) const {
  return UnwrapStanzas(
      stanzas, kHybridType, "enc", xwing::kCiphertextSize,
      [&](util::ByteView enc, util::ByteView body) -> util::Result<util::SecretBytes> {
        auto key = hpke::OpenBase(key_, enc, util::AsBytes(kHybridInfo), {}, body);
        if (!key && Is(key.error(), hpke::ErrOpen)) return util::Fail(ErrIncorrectIdentity);
        return key;
      });
}

util::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto decoded = bech32::Decode(text);
  if (!decoded || decoded->hrp != kX25519IdentityHrp ||
      decoded->data.size() != primitives::kX25519Size) {
    return util::Fail("not an AGE-SECRET-KEY- identity");
  }
  auto key = primitives::X25519Key::Load(decoded->data.View());
  if (!key) return std::unexpected(key.error());
  return X25519Identity(std::move(*key));
}

util::Result<util::SecretBytes> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  return UnwrapStanzas(
      stanzas, kX25519Type, "share", primitives::kX25519Size,
      [&](util::ByteView share, util::ByteView body) -> util::Result<util::SecretBytes> {
        auto shared = key_.Agree(share);
        if (!shared) return std::unexpected(shared.error());
        util::Bytes salt(share.begin(), share.end());
        salt.insert(salt.end(), key_.PublicKey().begin(), key_.PublicKey().end());
        util::SecretBytes wrap_key = primitives::Hkdf(
            shared->View(), salt, util::AsBytes(kX25519Info), primitives::kChaChaKeySize);
        auto key = OpenFileKey(wrap_key.View(), body);
        if (!key) return util::Fail(ErrIncorrectIdentity);
        return key;
      });
}

namespace internal {

util::Result<Stanza> WrapFileKey(const HybridRecipient& to, util::ByteView file_key) {
  auto sealed = hpke::SealBase(to.Key(), util::AsBytes(kHybridInfo), {}, file_key);
  if (!sealed) return std::unexpected(sealed.error());
  return Stanza{
      std::string(kHybridType), {EncodeBase64(sealed->enc)}, std::move(sealed->ciphertext)};
}

util::Result<util::SecretBytes> UnwrapFileKey(std::span<const Stanza> stanzas,
                                              std::span<const Identity* const> identities) {
  for (const Identity* identity : identities) {
    auto key = identity->Unwrap(stanzas);
    if (key) return key;
    if (!Is(key.error(), ErrIncorrectIdentity)) return HeaderError(key.error().Message());
  }
  return util::Fail(ErrNoMatch);
}

}  // namespace internal
}  // namespace crypto::age
