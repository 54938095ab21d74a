// The age payload: the STREAM construction (64 KiB chunks sealed with
// ChaCha20-Poly1305 under a key derived from the file key and a nonce, the
// last chunk flagged), and the encryption and decryption of whole files that
// put it behind a header.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "crypto/age.h"
#include "crypto/age_internal.h"
#include "crypto/age_primitives.h"
#include "util/check.h"
#include "util/random.h"

namespace crypto::age {

// Returned by every Read once any chunk has failed; NextChunk wraps it with the particular reason.
const util::Error ErrPayload = util::Error::Sentinel("age payload damaged or truncated");

using internal::HeaderError;
using internal::kChunkSize;
using internal::kFileKeySize;
using internal::kHybridHeaderSize;
using internal::kNonceSize;
using internal::kTagSize;

namespace {

// The nonce is the HKDF salt, so Open must derive the key again from the nonce stored right after
// the header. The same file key and nonce always give the same payload key.
util::SecretBytes PayloadKey(util::ByteView file_key, util::ByteView nonce) {
  return primitives::Hkdf(file_key, nonce, util::AsBytes("payload"), primitives::kChaChaKeySize);
}

}  // namespace

// The payload cipher: one OpenSSL context keyed once, re-nonced per chunk.
class ChunkCipher {
 public:
  // The key is installed once here, with no nonce yet; each Seal or Open supplies its nonce
  // through SetNonce. Any setup failure aborts through the check instead of returning.
  ChunkCipher(util::ByteView key, bool seal) : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
    const bool ready = ctx_ != nullptr && EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr,
                                                            key.data(), nullptr, seal) == 1;
    ULVANE_CHECK(ready, "OpenSSL ChaCha20-Poly1305 setup");
  }
  ~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }
  // Copies are refused because two copies would free the same OpenSSL context.
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // Seals in (at most one chunk) into out: in.size() + kTagSize bytes.
  void Seal(uint64_t counter, bool last, util::ByteView in, uint8_t* out) {
    int len = 0;
    const bool ok =
        SetNonce(counter, last) &&
        EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx_, out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
    ULVANE_CHECK(ok, "OpenSSL ChaCha20-Poly1305 seal");
  }

  // Opens in (ciphertext and tag) into out: in.size() - kTagSize bytes.
  bool Open(uint64_t counter, bool last, util::ByteView in, uint8_t* out) {
    // The caller must pass at least kTagSize bytes; NextChunk checks this before calling.
    size_t n = in.size() - kTagSize;
    int len = 0;
    const bool ready = SetNonce(counter, last) &&
                       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                           const_cast<uint8_t*>(in.data() + n)) == 1 &&
                       EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(n)) == 1;
    ULVANE_CHECK(ready, "OpenSSL ChaCha20-Poly1305 open");
    // Only the tag check at the final step is reported. out has already been written by then, so
    // on false the caller must wipe it.
    return EVP_DecryptFinal_ex(ctx_, out + len, &len) == 1;
  }

 private:
  bool SetNonce(uint64_t counter, bool last) {
    uint8_t nonce[primitives::kChaChaNonceSize] = {};
    // The counter is stored big-endian in bytes 3..10 and the final flag in byte 11, while bytes
    // 0..2 stay zero. For example, counter 1 on the final chunk gives nonce[10] = 1 and nonce[11]
    // = 1.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    // Passing null for the cipher and key keeps the context's key and changes only the nonce.
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, seal_) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
  int seal_;
};

// Encryption.

size_t EncryptedSize(size_t n) {
  // Empty input still counts as one chunk with one tag. With 64 KiB chunks, 100000 bytes make 2
  // chunks and so 2 tags.
  size_t chunks = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
  return kHybridHeaderSize + kNonceSize + n + chunks * kTagSize;
}

util::Status EncryptTo(const HybridRecipient& to, util::ByteView plaintext,
                       std::span<uint8_t> out) {
  // Any size other than the exact one is refused, larger as well as smaller.
  if (out.size() != EncryptedSize(plaintext.size())) {
    return util::Fail("age: output buffer has the wrong size");
  }
  util::SecretBytes file_key(kFileKeySize);
  util::RandomFill(file_key.Span());
  auto stanza = internal::WrapFileKey(to, file_key.View());
  if (!stanza) return std::unexpected(stanza.error());
  const std::string header = internal::WriteHeader({&*stanza, 1}, file_key.View());
  // EncryptedSize assumes a header of fixed size. A different size would overrun or underfill out,
  // so it is refused before anything is copied.
  if (header.size() != kHybridHeaderSize) return util::Fail("age: unexpected header size");

  uint8_t* p = out.data();
  std::memcpy(p, header.data(), header.size());
  p += header.size();
  // The nonce is written straight into out and then read back from there as the HKDF salt.
  util::RandomFill({p, kNonceSize});
  util::SecretBytes payload_key = PayloadKey(file_key.View(), {p, kNonceSize});
  p += kNonceSize;

  ChunkCipher cipher(payload_key.View(), /*seal=*/true);
  // This is the same count as in EncryptedSize, so the loop fills out exactly. For empty input,
  // chunk 0 is empty and flagged final.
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
// These are defaulted here, where ChunkCipher is a complete type, as the unique_ptr that holds it
// requires.
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

util::Result<Decryptor> Decryptor::Open(util::ByteView file, const Identity& identity) {
  const Identity* identities[] = {&identity};
  return Open(file, identities);
}

util::Result<Decryptor> Decryptor::Open(util::ByteView file,
                                        std::span<const Identity* const> identities) {
  // The order matters: the header MAC is checked with the unwrapped file key before any payload is
  // touched.
  auto parsed = internal::ParseHeaderText(file);
  if (!parsed) return std::unexpected(parsed.error());

  auto file_key = internal::UnwrapFileKey(parsed->header.stanzas, identities);
  if (!file_key) return std::unexpected(file_key.error());
  if (file_key->size() != kFileKeySize) return HeaderError("file key is not 16 bytes");
  if (!internal::HeaderMacMatches(file, *parsed, file_key->View())) {
    return util::Fail(ErrHeaderMac);
  }

  if (file.size() - parsed->size < kNonceSize) return HeaderError("payload nonce missing");
  util::ByteView nonce = file.subspan(parsed->size, kNonceSize);

  Decryptor d;
  d.header_ = std::move(parsed->header);
  // payload_ is a view into file, so file must outlive the Decryptor.
  d.payload_ = file.subspan(parsed->size + kNonceSize);
  d.cipher_ = std::make_unique<ChunkCipher>(PayloadKey(file_key->View(), nonce).View(),
                                            /*seal=*/false);
  return d;
}

size_t Decryptor::PlaintextSizeHint() const {
  // Each sealed chunk is kChunkSize + kTagSize bytes, the last one possibly shorter. With 16-byte
  // tags, a payload of 65552 + 116 bytes gives 2 chunks and 65636 bytes of plaintext. A payload
  // shorter than its tags gives 0.
  size_t chunks = (payload_.size() + kChunkSize + kTagSize - 1) / (kChunkSize + kTagSize);
  size_t tags = chunks * kTagSize;
  return payload_.size() >= tags ? payload_.size() - tags : 0;
}

util::Result<size_t> Decryptor::Read(std::span<uint8_t> out) {
  if (failed_) return util::Fail(ErrPayload);
  if (out.empty()) return 0;
  // Leftover bytes from a chunk that did not fit are served first, so a read may return less than
  // out.size().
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
  if (done_) {
    // After the final chunk, 0 means end of data, and any further bytes are an error.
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
  // The spill buffer is allocated only when a chunk does not fit, and at most once.
  if (!direct && buffer_.size() < kChunkSize) buffer_ = util::SecretBytes(kChunkSize);
  uint8_t* dst = direct ? out.data() : buffer_.data();

  // A short chunk can only be the final one. A full chunk is final when it
  // opens with the final flag; try first the reading the position suggests.
  bool last = true;
  bool ok;
  // A short chunk can only be final, so only the final flag is tried.
  if (n < kChunkSize + kTagSize) {
    ok = cipher_->Open(counter_, true, in, dst);
  } else {
    // A full chunk that ends the payload is tried as final first, and otherwise as not final. If
    // the other reading succeeds, the next call reports the error: trailing data, or no final
    // chunk.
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
  // An empty final chunk is allowed only as the sole chunk of an empty plaintext.
  if (last && plain == 0 && counter_ != 0) {
    return util::Fail(ErrPayload.Wrap("final chunk is empty"));
  }
  ++counter_;
  pos_ += n;
  done_ = last;
  // plain is 0 only for that sole empty chunk, which is final, so the recursive call returns 0 or
  // reports trailing data.
  if (plain == 0) return NextChunk(out);  // the empty payload: report its end
  if (direct) return plain;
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
    // Once out is full, reads go one byte at a time, so that the end is confirmed or a low hint
    // grows out.
    uint8_t probe = 0;
    if (off < out.size()) {
      n = d->Read(std::span(out).subspan(off));
    } else {
      n = d->Read({&probe, 1});
      if (n && *n == 1) out.push_back(probe);
    }
    if (!n) {
      // Plaintext already read is wiped before the error is returned.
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
