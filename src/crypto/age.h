// The age file format, version 1 (age-encryption.org/v1), in its binary form.
//
// A file is a text header that wraps a random 16-byte file key for its
// recipients, in one stanza each, and ends with an HMAC-SHA256 of the header
// under a key derived from the file key; then a 16-byte nonce and the payload:
// 64 KiB chunks sealed with ChaCha20-Poly1305 under a key derived from the
// file key and the nonce, the last chunk flagged in its nonce.
//
// This module encrypts to exactly one recipient of the hybrid post-quantum
// type (`mlkem768x25519`: X-Wing through HPKE), and decrypts with hybrid or
// X25519 identities, or any other Identity. Decryption can stream, so that a
// caller can stop after the plaintext it is willing to take; plaintext is only
// ever released after its chunk authenticates, and the end of the payload is
// only reported after the final chunk does.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/xwing.h"
#include "util/bytes.h"
#include "util/error.h"

namespace crypto::age {

class ChunkCipher;

// Every decryption error Is() exactly one of these.
extern const util::Error ErrHeader;     // the header is malformed, or a stanza for us is
extern const util::Error ErrHeaderMac;  // the header MAC does not match the file key
extern const util::Error ErrNoMatch;    // no identity unwraps any stanza
extern const util::Error ErrPayload;    // the payload is damaged, truncated or extended

// Identity::Unwrap's answer when no stanza is addressed to the identity.
extern const util::Error ErrIncorrectIdentity;

// One recipient stanza: "-> type args...", then its body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  util::Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
};

// Parses the header at the start of an age file without unwrapping anything
// (ErrHeader when malformed), so a caller can look at the stanzas first.
util::Result<Header> ParseHeader(util::ByteView file);

// Something that can unwrap a file key.
class Identity {
 public:
  virtual ~Identity() = default;
  // Returns the 16-byte file key from the first stanza addressed to this
  // identity that it can open; ErrIncorrectIdentity when there is none. Any
  // other error means a stanza addressed to this identity is malformed, which
  // fails the whole file.
  virtual util::Result<util::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const = 0;
};

// An `age1pq1…` public key: the X-Wing encapsulation key in lower-case Bech32.
class HybridRecipient {
 public:
  // Accepts only the canonical lower-case text of a valid key.
  static util::Result<HybridRecipient> Parse(std::string_view text);
  std::string String() const;
  util::ByteView Key() const { return key_; }

 private:
  friend class HybridIdentity;
  explicit HybridRecipient(util::Bytes key) : key_(std::move(key)) {}
  util::Bytes key_;
};

// An `AGE-SECRET-KEY-PQ-1…` secret key: the 32-byte X-Wing seed in upper-case
// Bech32. Holds the expanded key, so parse it once and keep it.
class HybridIdentity : public Identity {
 public:
  static HybridIdentity Generate();
  // Accepts only the canonical upper-case text.
  static util::Result<HybridIdentity> Parse(std::string_view text);
  // The secret key as text; wipe it (util::Wipe) once used.
  std::string String() const;
  HybridRecipient Recipient() const;
  util::Result<util::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  explicit HybridIdentity(xwing::DecapsulationKey key) : key_(std::move(key)) {}
  xwing::DecapsulationKey key_;
};

// An `AGE-SECRET-KEY-1…` X25519 secret key, for reading files sealed to the
// classic recipient type.
class X25519Identity : public Identity {
 public:
  static util::Result<X25519Identity> Parse(std::string_view text);
  util::Result<util::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  explicit X25519Identity(primitives::X25519Key key) : key_(std::move(key)) {}
  primitives::X25519Key key_;
};

// The exact size of the file Encrypt makes from n plaintext bytes.
size_t EncryptedSize(size_t n);

// Encrypts plaintext to the one recipient, with a fresh file key and nonce.
// The second form writes into out, which must be EncryptedSize() bytes long,
// so that a caller can reuse its buffer.
util::Result<util::Bytes> Encrypt(const HybridRecipient& to, util::ByteView plaintext);
util::Status EncryptTo(const HybridRecipient& to, util::ByteView plaintext, std::span<uint8_t> out);

// Reads one file: the header is checked when the decryptor is made, the
// payload as it is read. The file's bytes must outlive the decryptor.
class Decryptor {
 public:
  // Tries the identities in order, each over all stanzas; then checks the
  // header MAC. Errors: ErrHeader, ErrNoMatch, ErrHeaderMac.
  static util::Result<Decryptor> Open(util::ByteView file,
                                      std::span<const Identity* const> identities);
  static util::Result<Decryptor> Open(util::ByteView file, const Identity& identity);

  const age::Header& Header() const { return header_; }

  // Writes the next plaintext bytes into out and returns how many. Given a
  // non-empty out, 0 means the payload ended correctly, and only that. A
  // chunk's bytes are released only once it authenticates. Errors are
  // ErrPayload, and every later call fails too.
  util::Result<size_t> Read(std::span<uint8_t> out);

  Decryptor(Decryptor&&) noexcept;
  Decryptor& operator=(Decryptor&&) noexcept;
  ~Decryptor();

 private:
  friend util::Result<util::Bytes> Decrypt(util::ByteView file, const Identity& identity);

  Decryptor();
  util::Result<size_t> NextChunk(std::span<uint8_t> out);
  // The plaintext size a well-formed payload of this length has.
  size_t PlaintextSizeHint() const;

  age::Header header_;
  util::ByteView payload_;  // after the nonce
  size_t pos_ = 0;          // in payload_
  uint64_t counter_ = 0;    // chunks opened so far
  bool done_ = false;       // the final chunk is open
  bool failed_ = false;
  std::unique_ptr<ChunkCipher> cipher_;
  util::SecretBytes buffer_;  // a chunk opened for a read too small to take it
  size_t buffer_begin_ = 0, buffer_end_ = 0;
};

// Decrypts a whole file; returns no plaintext unless all of it authenticates.
// Errors as Decryptor's.
util::Result<util::Bytes> Decrypt(util::ByteView file, const Identity& identity);

}  // namespace crypto::age
