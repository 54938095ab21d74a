/*
 * Encrypts to an age v1 hybrid (mlkem768x25519) recipient and decrypts with hybrid or X25519
 * identities. Encryption draws a random 16-byte file key, seals it with HPKE into a single stanza,
 * and MACs the header with HMAC-SHA256 under HKDF(file key, "header"). It then writes a random
 * 16-byte nonce and seals the plaintext in 64 KiB chunks under HKDF(file key, nonce, "payload"),
 * with a counter nonce and a final flag. Decryptor::Open parses the header and asks each identity
 * to unwrap the key. It checks the MAC and keeps a view of the payload, which Read/NextChunk open
 * chunk by chunk. Decrypt drives Read into a buffer sized by PlaintextSizeHint.
 */
#include "crypto/age.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "crypto/age_primitives.h"
#include "crypto/bech32.h"
#include "crypto/hpke.h"
#include "util/encoding.h"
#include "util/random.h"

namespace crypto::age {

// Sentinels are compared with Is. Decryptor::Open treats ErrIncorrectIdentity as "try the next
// identity" and turns any other unwrap error into a header error.
const util::Error ErrHeader = util::Error::Sentinel("invalid age header");
const util::Error ErrHeaderMac = util::Error::Sentinel("age header MAC mismatch");
const util::Error ErrNoMatch =
    util::Error::Sentinel("no identity matches any age recipient stanza");
const util::Error ErrPayload = util::Error::Sentinel("age payload damaged or truncated");
const util::Error ErrIncorrectIdentity = util::Error::Sentinel("age stanza not for this identity");

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kMacMark = "---";
// Stanza body lines hold exactly 64 base64 characters, except the last, which is shorter and may
// be empty; a shorter line ends the body.
constexpr size_t kColumns = 64;
constexpr size_t kFileKeySize = 16;
constexpr size_t kMacSize = 32;
constexpr size_t kNonceSize = 16;
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = primitives::kChaChaTagSize;
// A stanza body is the file key sealed under one AEAD tag, which the error messages below call 32
// bytes.
constexpr size_t kWrappedKeySize = kFileKeySize + kTagSize;

constexpr std::string_view kHybridType = "mlkem768x25519";
constexpr std::string_view kHybridInfo = "age-encryption.org/mlkem768x25519";
constexpr std::string_view kHybridIdentityHrp = "AGE-SECRET-KEY-PQ-";
constexpr std::string_view kHybridRecipientHrp = "age1pq";
constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kX25519IdentityHrp = "AGE-SECRET-KEY-";

// Unpadded base64 length: for example, n = 32 gives 32/3*4 + (2+1) = 43, and n = 16 gives 20 + 2 =
// 22.
constexpr size_t Base64Size(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// The header Encrypt writes: the version line, one hybrid stanza whose body
// fits one short line, and the MAC line.
constexpr size_t kHybridHeaderSize =
    kVersionLine.size() + 3 + kHybridType.size() + 1 + Base64Size(xwing::kCiphertextSize) + 1 +
    Base64Size(kWrappedKeySize) + 1 + kMacMark.size() + 1 + Base64Size(kMacSize) + 1;
// The wrapped key must encode in under 64 characters so its body is one line with no empty line
// after it, as kHybridHeaderSize counts.
static_assert(Base64Size(kWrappedKeySize) < kColumns);

// Unpadded standard base64, canonical only.
std::optional<util::Bytes> DecodeBase64(std::string_view s) {
  // '=' is refused so only the unpadded form is taken, and a length of 1 mod 4 cannot encode whole
  // bytes. The padding is then put back for Base64Decode.
  if (s.find('=') != std::string_view::npos || s.size() % 4 == 1) return std::nullopt;
  std::string padded(s);
  padded.append((4 - s.size() % 4) % 4, '=');
  return util::Base64Decode(padded, /*strict=*/true);
}

std::string EncodeBase64(util::ByteView b) {
  std::string s = util::Base64Encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::unexpected<util::Error> HeaderError(std::string_view detail) {
  return util::Fail(ErrHeader.Wrap(detail));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A parsed header and where its parts end in the file.
struct ParsedHeader {
  Header header;
  size_t mac_input_size = 0;  // up to and including "---"
  util::Bytes mac;
  size_t size = 0;  // up to and including the MAC line's newline
};

// Walks the file line by line after the version line: each stanza is a "-> type args" line
// followed by body lines, until a line starting with "---". The returned offsets let the caller
// MAC the header and find the payload; nothing here checks the MAC.
util::Result<ParsedHeader> Parse(util::ByteView file) {
  std::string_view text = util::AsChars(file);
  size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };

  // The version line must match exactly, including its newline.
  if (!StartsWith(text, kVersionLine)) return HeaderError("not an age-encryption.org/v1 file");
  pos = kVersionLine.size();
  ParsedHeader out;
  while (true) {
    size_t line_start = pos;
    auto line = next_line();
    if (!line) return HeaderError("header ends early");
    // The MAC line needs at least one stanza before it, a single space after the dashes, and a
    // base64 MAC of exactly 32 bytes.
    if (StartsWith(*line, kMacMark)) {
      if (out.header.stanzas.empty()) return HeaderError("no recipient stanzas");
      std::string_view rest = line->substr(kMacMark.size());
      if (!StartsWith(rest, " ")) return HeaderError("malformed MAC line");
      auto mac = DecodeBase64(rest.substr(1));
      if (!mac || mac->size() != kMacSize) return HeaderError("malformed MAC");
      // The MAC input stops right after "---", leaving out the space and the encoded MAC, the same
      // point where EncryptTo computes it.
      out.mac_input_size = line_start + kMacMark.size();
      out.mac = std::move(*mac);
      out.size = pos;
      return out;
    }
    if (!StartsWith(*line, "-> ")) return HeaderError("malformed stanza line");
    std::vector<std::string> args;
    std::string_view rest = line->substr(3);
    // Arguments are split on single spaces, so two spaces in a row or a trailing space produce an
    // empty argument and are rejected. Each argument must be printable ASCII 33 to 126.
    while (true) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return HeaderError("empty stanza argument");
      for (char c : arg) {
        if (c < 33 || c > 126) return HeaderError("invalid character in stanza argument");
      }
      args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    Stanza stanza;
    // args is never empty here: the loop either adds an argument or returns an error before
    // breaking.
    stanza.type = std::move(args.front());
    stanza.args.assign(std::make_move_iterator(args.begin() + 1),
                       std::make_move_iterator(args.end()));
    // A full 64-character line always continues the body. A body whose encoding is a multiple of
    // 64 characters therefore needs a following empty line, which AppendStanza writes.
    while (true) {
      auto body_line = next_line();
      if (!body_line) return HeaderError("stanza body ends early");
      if (body_line->size() > kColumns) return HeaderError("stanza body line too long");
      auto decoded = DecodeBase64(*body_line);
      if (!decoded) return HeaderError("malformed stanza body");
      stanza.body.insert(stanza.body.end(), decoded->begin(), decoded->end());
      if (body_line->size() < kColumns) break;
    }
    out.header.stanzas.push_back(std::move(stanza));
  }
}

void AppendStanza(std::string& out, const Stanza& stanza) {
  out += "-> ";
  out += stanza.type;
  for (const std::string& arg : stanza.args) {
    out += ' ';
    out += arg;
  }
  out += '\n';
  std::string body = EncodeBase64(stanza.body);
  // Emits 64-character slices until one is shorter. For example, 43 characters give one line,
  // while 128 give 64, 64 and an empty line, matching what Parse expects.
  for (size_t i = 0;; i += kColumns) {
    // std::min keeps the start in range for the final empty slice when i reaches body.size().
    std::string_view line = std::string_view(body).substr(std::min(i, body.size()), kColumns);
    out += line;
    out += '\n';
    if (line.size() < kColumns) break;
  }
}

// HKDF with an empty salt and info "header", giving the 32-byte HMAC-SHA256 key for the header
// MAC.
util::SecretBytes HeaderKey(util::ByteView file_key) {
  return primitives::Hkdf(file_key, {}, util::AsBytes("header"), 32);
}

// The payload nonce is the HKDF salt, so each file gets its own payload key even under the same
// file key.
util::SecretBytes PayloadKey(util::ByteView file_key, util::ByteView nonce) {
  return primitives::Hkdf(file_key, nonce, util::AsBytes("payload"), primitives::kChaChaKeySize);
}

// The fixed-nonce ChaCha20-Poly1305 that wraps a file key in a stanza body.
util::Result<util::SecretBytes> OpenFileKey(util::ByteView wrap_key, util::ByteView body) {
  // The nonce is all zeros and there is no associated data; body is the key ciphertext followed by
  // its tag.
  static const uint8_t kZeroNonce[primitives::kChaChaNonceSize] = {};
  return primitives::ChaChaOpen(wrap_key, kZeroNonce, {}, body);
}

}  // namespace

// The payload cipher: one OpenSSL context keyed once, re-nonced per chunk.
class ChunkCipher {
 public:
  // The key is set once here and only the nonce changes per chunk. seal picks encryption or
  // decryption. An OpenSSL setup failure aborts, because the object has no usable state
  // afterwards.
  ChunkCipher(util::ByteView key, bool seal) : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, seal) != 1) {
      std::fputs("ulvane: OpenSSL failed in ChaCha20-Poly1305 setup\n", stderr);
      std::abort();
    }
  }
  ~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // Seals in (at most one chunk) into out: in.size() + kTagSize bytes.
  void Seal(uint64_t counter, bool last, util::ByteView in, uint8_t* out) {
    int len = 0;
    if (!SetNonce(counter, last) ||
        EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1) {
      std::fputs("ulvane: OpenSSL failed in ChaCha20-Poly1305 seal\n", stderr);
      std::abort();
    }
  }

  // Opens in (ciphertext and tag) into out: in.size() - kTagSize bytes.
  bool Open(uint64_t counter, bool last, util::ByteView in, uint8_t* out) {
    // Callers guarantee in.size() >= kTagSize; NextChunk checks it before calling.
    size_t n = in.size() - kTagSize;
    int len = 0;
    // The expected tag is set before decrypting, and only DecryptFinal reports whether it matched.
    // That result is the one failure returned instead of aborting.
    if (!SetNonce(counter, last) ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                            const_cast<uint8_t*>(in.data() + n)) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(n)) != 1) {
      std::fputs("ulvane: OpenSSL failed in ChaCha20-Poly1305 open\n", stderr);
      std::abort();
    }
    return EVP_DecryptFinal_ex(ctx_, out + len, &len) == 1;
  }

 private:
  bool SetNonce(uint64_t counter, bool last) {
    uint8_t nonce[primitives::kChaChaNonceSize] = {};
    // The 12-byte nonce has 3 zero bytes, the counter big-endian in bytes 3 to 10, and the final
    // flag in byte 11. For example, counter 1 on the last chunk ends in 01 01.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    // Passing null for cipher and key keeps both and resets only the nonce for the next chunk.
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, seal_) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
  int seal_;
};

// Returns just the stanzas. The MAC cannot be checked without the file key, so the result is
// unauthenticated.
util::Result<Header> ParseHeader(util::ByteView file) {
  auto parsed = Parse(file);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->header);
}

// Recipients and identities.

util::Result<HybridRecipient> HybridRecipient::Parse(std::string_view text) {
  // Needs the "age1pq" prefix and an encapsulation key that xwing accepts.
  auto decoded = bech32::Decode(text);
  if (!decoded || decoded->hrp != kHybridRecipientHrp) {
    return util::Fail("not an age1pq recipient");
  }
  util::Bytes key(decoded->data.view().begin(), decoded->data.view().end());
  if (auto ok = xwing::CheckEncapsulationKey(key); !ok) {
    return util::Fail("invalid age1pq recipient: " + ok.error().message());
  }
  return HybridRecipient(std::move(key));
}

std::string HybridRecipient::String() const {
  return bech32::Encode(kHybridRecipientHrp, key_).value();
}

HybridIdentity HybridIdentity::Generate() {
  // The identity is kept as a seed, which String encodes, and the full key pair is derived from it
  // by KeyGen.
  util::SecretBytes seed(xwing::kSeedSize);
  util::RandomFill(seed.span());
  return HybridIdentity(xwing::KeyGen(seed.view()).value());
}

util::Result<HybridIdentity> HybridIdentity::Parse(std::string_view text) {
  auto decoded = bech32::Decode(text);
  // The payload must be exactly one seed, so other key lengths are rejected before KeyGen.
  if (!decoded || decoded->hrp != kHybridIdentityHrp || decoded->data.size() != xwing::kSeedSize) {
    return util::Fail("not an AGE-SECRET-KEY-PQ- identity");
  }
  auto key = xwing::KeyGen(decoded->data.view());
  if (!key) return std::unexpected(key.error());
  return HybridIdentity(std::move(*key));
}

std::string HybridIdentity::String() const {
  return bech32::Encode(kHybridIdentityHrp, key_.seed.view()).value();
}

HybridRecipient HybridIdentity::Recipient() const {
  return HybridRecipient(key_.encapsulation_key);
}

// Stanzas of other types are skipped. A mlkem768x25519 stanza with the wrong shape fails the whole
// unwrap. An HPKE ErrOpen means the stanza is for another key, so the loop moves on, and
// ErrIncorrectIdentity is returned when none opens.
util::Result<util::SecretBytes> HybridIdentity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != kHybridType) continue;
    if (s.args.size() != 1) return util::Fail("mlkem768x25519 stanza: wrong argument count");
    auto enc = DecodeBase64(s.args[0]);
    if (!enc || enc->size() != xwing::kCiphertextSize) {
      return util::Fail("mlkem768x25519 stanza: malformed enc");
    }
    if (s.body.size() != kWrappedKeySize) {
      return util::Fail("mlkem768x25519 stanza: body is not 32 bytes");
    }
    auto key = hpke::OpenBase(key_, *enc, util::AsBytes(kHybridInfo), {}, s.body);
    if (key) return key;
    if (!Is(key.error(), hpke::ErrOpen))
      return util::Fail("mlkem768x25519 stanza: " + key.error().message());
  }
  return util::Fail(ErrIncorrectIdentity);
}

util::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto decoded = bech32::Decode(text);
  if (!decoded || decoded->hrp != kX25519IdentityHrp ||
      decoded->data.size() != primitives::kX25519Size) {
    return util::Fail("not an AGE-SECRET-KEY- identity");
  }
  auto key = primitives::X25519Key::Load(decoded->data.view());
  if (!key) return std::unexpected(key.error());
  return X25519Identity(std::move(*key));
}

util::Result<util::SecretBytes> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != kX25519Type) continue;
    if (s.args.size() != 1) return util::Fail("X25519 stanza: wrong argument count");
    auto share = DecodeBase64(s.args[0]);
    if (!share || share->size() != primitives::kX25519Size) {
      return util::Fail("X25519 stanza: malformed share");
    }
    if (s.body.size() != kWrappedKeySize) return util::Fail("X25519 stanza: body is not 32 bytes");
    // The wrap key is HKDF(shared secret, salt = share then own public key, info kX25519Info). A
    // stanza that does not open is skipped rather than reported.
    auto shared = key_.Agree(*share);
    if (!shared) return util::Fail("X25519 stanza: " + shared.error().message());
    util::Bytes salt = *share;
    salt.insert(salt.end(), key_.public_key().begin(), key_.public_key().end());
    util::SecretBytes wrap_key = primitives::Hkdf(shared->view(), salt, util::AsBytes(kX25519Info),
                                                  primitives::kChaChaKeySize);
    if (auto key = OpenFileKey(wrap_key.view(), s.body)) return key;
  }
  return util::Fail(ErrIncorrectIdentity);
}

// Encryption.

size_t EncryptedSize(size_t n) {
  // At least one chunk, each with one tag. For example, n = 0 or 65536 adds one tag, and n = 65537
  // adds two.
  size_t chunks = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
  return kHybridHeaderSize + kNonceSize + n + chunks * kTagSize;
}

util::Status EncryptTo(const HybridRecipient& to, util::ByteView plaintext,
                       std::span<uint8_t> out) {
  // An exact size lets the writes below fill out completely with no length tracking.
  if (out.size() != EncryptedSize(plaintext.size())) {
    return util::Fail("age: output buffer has the wrong size");
  }
  util::SecretBytes file_key(kFileKeySize);
  util::RandomFill(file_key.span());
  // HPKE base mode with kHybridInfo and no additional data; enc goes in the stanza argument and
  // the ciphertext in the body.
  auto sealed = hpke::SealBase(to.key(), util::AsBytes(kHybridInfo), {}, file_key.view());
  if (!sealed) return std::unexpected(sealed.error());

  std::string header(kVersionLine);
  AppendStanza(
      header,
      Stanza{std::string(kHybridType), {EncodeBase64(sealed->enc)}, std::move(sealed->ciphertext)});
  // The MAC covers the header through "---", matching mac_input_size in Parse.
  header += kMacMark;
  auto mac = primitives::HmacSha256(HeaderKey(file_key.view()).view(), util::AsBytes(header));
  header += ' ';
  header += EncodeBase64(mac);
  header += '\n';
  // Confirms the header has the layout EncryptedSize counted, so the payload lands at the right
  // offset.
  if (header.size() != kHybridHeaderSize) return util::Fail("age: unexpected header size");

  uint8_t* p = out.data();
  std::memcpy(p, header.data(), header.size());
  p += header.size();
  // The nonce is written in place and then read back as the HKDF salt.
  util::RandomFill({p, kNonceSize});
  util::SecretBytes payload_key = PayloadKey(file_key.view(), {p, kNonceSize});
  p += kNonceSize;

  ChunkCipher cipher(payload_key.view(), /*seal=*/true);
  // Empty plaintext still gives one empty final chunk. For example, 150000 bytes give chunks of
  // 65536, 65536 and 18928, and only the third is marked last.
  size_t chunks = std::max<size_t>(1, (plaintext.size() + kChunkSize - 1) / kChunkSize);
  for (size_t i = 0; i < chunks; ++i) {
    util::ByteView chunk = plaintext.subspan(i * kChunkSize)
                               .first(std::min(kChunkSize, plaintext.size() - i * kChunkSize));
    cipher.Seal(i, i + 1 == chunks, chunk, p);
    p += chunk.size() + kTagSize;
  }
  return util::Ok();
}

util::Result<util::Bytes> Encrypt(const HybridRecipient& to, util::ByteView plaintext) {
  util::Bytes out(EncryptedSize(plaintext.size()));
  if (auto ok = EncryptTo(to, plaintext, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Decryption.

Decryptor::Decryptor() = default;
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

util::Result<Decryptor> Decryptor::Open(util::ByteView file, const Identity& identity) {
  // The single-identity form wraps its argument in a one-element list.
  const Identity* identities[] = {&identity};
  return Open(file, identities);
}

util::Result<Decryptor> Decryptor::Open(util::ByteView file,
                                        std::span<const Identity* const> identities) {
  auto parsed = Parse(file);
  if (!parsed) return std::unexpected(parsed.error());

  std::optional<util::SecretBytes> file_key;
  // Identities are tried in order and the first key wins. Only ErrIncorrectIdentity moves to the
  // next one; any other error stops with a header error.
  for (const Identity* identity : identities) {
    auto key = identity->Unwrap(parsed->header.stanzas);
    if (key) {
      file_key = std::move(*key);
      break;
    }
    if (!Is(key.error(), ErrIncorrectIdentity)) return HeaderError(key.error().message());
  }
  if (!file_key) return util::Fail(ErrNoMatch);
  if (file_key->size() != kFileKeySize) return HeaderError("file key is not 16 bytes");

  // Checked only once a key is found, because the MAC key comes from the file key. The comparison
  // takes constant time.
  auto mac = primitives::HmacSha256(HeaderKey(file_key->view()).view(),
                                    file.first(parsed->mac_input_size));
  if (!util::ConstantTimeEqual(mac, parsed->mac)) return util::Fail(ErrHeaderMac);

  // parsed->size never exceeds file.size(), so this subtraction cannot wrap.
  if (file.size() - parsed->size < kNonceSize) return HeaderError("payload nonce missing");
  util::ByteView nonce = file.subspan(parsed->size, kNonceSize);

  Decryptor d;
  d.header_ = std::move(parsed->header);
  // payload_ is a view into file, so file must outlive the Decryptor.
  d.payload_ = file.subspan(parsed->size + kNonceSize);
  d.cipher_ = std::make_unique<ChunkCipher>(PayloadKey(file_key->view(), nonce).view(),
                                            /*seal=*/false);
  return d;
}

size_t Decryptor::PlaintextSizeHint() const {
  // Full chunks take 65552 bytes. For example, a payload of 65572 bytes spans 2 chunks, minus 32
  // bytes of tags, giving 65540. A payload shorter than its tags gives 0.
  size_t chunks = (payload_.size() + kChunkSize + kTagSize - 1) / (kChunkSize + kTagSize);
  size_t tags = chunks * kTagSize;
  return payload_.size() >= tags ? payload_.size() - tags : 0;
}

util::Result<size_t> Decryptor::Read(std::span<uint8_t> out) {
  // Failure sticks: once a chunk is rejected, every later Read fails with ErrPayload.
  if (failed_) return util::Fail(ErrPayload);
  if (out.empty()) return 0;
  // Plaintext left over from a chunk that did not fit is handed out before any new chunk is
  // opened.
  if (buffer_begin_ < buffer_end_) {
    size_t n = std::min(out.size(), buffer_end_ - buffer_begin_);
    std::memcpy(out.data(), buffer_.data() + buffer_begin_, n);
    buffer_begin_ += n;
    return n;
  }
  auto n = NextChunk(out);
  if (!n) failed_ = true;
  return n;
}

util::Result<size_t> Decryptor::NextChunk(std::span<uint8_t> out) {
  size_t remaining = payload_.size() - pos_;
  // After the final chunk the payload must be fully used; 0 then signals the end.
  if (done_) {
    if (remaining != 0) return util::Fail(ErrPayload.Wrap("data after the final chunk"));
    return 0;
  }
  if (remaining == 0) return util::Fail(ErrPayload.Wrap("no final chunk"));
  size_t n = std::min(remaining, kChunkSize + kTagSize);
  if (n < kTagSize) return util::Fail(ErrPayload.Wrap("chunk shorter than its tag"));
  util::ByteView in = payload_.subspan(pos_, n);
  size_t plain = n - kTagSize;

  // Open straight into the caller's buffer when the chunk fits.
  bool direct = out.size() >= plain;
  // The spill buffer is allocated once, the first time a chunk does not fit the caller's span.
  if (!direct && buffer_.size() < kChunkSize) buffer_ = util::SecretBytes(kChunkSize);
  uint8_t* dst = direct ? out.data() : buffer_.data();

  // A short chunk can only be the final one. A full chunk is final when it
  // opens with the final flag; try first the reading the position suggests.
  bool last = true;
  bool ok;
  if (n < kChunkSize + kTagSize) {
    ok = cipher_->Open(counter_, true, in, dst);
  } else {
    // A full chunk that ends the payload is tried as final first. If it authenticates as final
    // while data remains, the next call fails with "data after the final chunk".
    bool guess = remaining == n;
    last = guess;
    ok = cipher_->Open(counter_, guess, in, dst);
    if (!ok) {
      last = !guess;
      ok = cipher_->Open(counter_, last, in, dst);
    }
  }
  if (!ok) {
    util::Wipe(dst, plain);
    return util::Fail(ErrPayload.Wrap("chunk does not authenticate"));
  }
  // An empty final chunk is accepted only as chunk 0, which is how an empty plaintext is encoded.
  if (last && plain == 0 && counter_ != 0) {
    return util::Fail(ErrPayload.Wrap("final chunk is empty"));
  }
  ++counter_;
  pos_ += n;
  done_ = last;
  // The recursive call returns 0 if nothing follows, or an error if data does.
  if (plain == 0) return NextChunk(out);  // the empty payload: report its end
  if (direct) return plain;
  // The chunk went to buffer_, so Read now copies as much of it as fits into out.
  buffer_begin_ = 0;
  buffer_end_ = plain;
  return Read(out);
}

util::Result<util::Bytes> Decrypt(util::ByteView file, const Identity& identity) {
  auto d = Decryptor::Open(file, identity);
  if (!d) return std::unexpected(d.error());
  // Size the output from the payload length, exact for a well-formed file.
  util::Bytes out(d->PlaintextSizeHint());
  size_t off = 0;
  while (true) {
    util::Result<size_t> n;
    // Once out is full, one byte is read to find the end. Extra bytes, if the hint was short, are
    // appended one at a time.
    uint8_t probe = 0;
    if (off < out.size()) {
      n = d->Read(std::span(out).subspan(off));
    } else {
      n = d->Read({&probe, 1});
      if (n && *n == 1) out.push_back(probe);
    }
    if (!n) {
      // Partial plaintext is wiped before the error is returned.
      util::Wipe(out.data(), out.size());
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    off += *n;
  }
  out.resize(off);
  return out;
}

}  // namespace crypto::age
