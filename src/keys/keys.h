// Mailbox keys. Every mailbox owns one secret key made of three key pairs: an
// age hybrid post-quantum identity (ML-KEM-768 with X25519) that letters and
// notes are encrypted to, and an ML-DSA-65 key and an Ed25519 key that always
// sign together. This header holds the in-memory key types, the key file, the
// one-line public key text and the key.pub line, the fingerprint, the
// verification code that two people compare, the leak test ContainsSecret and
// the dual signature. No network, no database; only Save and Load touch files.
//
// Mailbox addresses must pass api::ValidAddress wherever they are required;
// nothing here lowers their case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "crypto/age.h"
#include "crypto/mldsa65.h"
#include "keys/ed25519.h"
#include "util/bytes.h"
#include "util/error.h"

namespace keys {

// Fixed errors; compare with util::Is, which sees through Wrap.
extern const util::Error ErrOldKey;        // a key file of the old, pre-quantum format
extern const util::Error ErrKeyExists;     // Save onto an existing key file
extern const util::Error ErrBadSignature;  // every signature failure, without saying which check

// Context strings of the dual signature, one per use, so that a signature made
// for one use never passes for another.
inline constexpr std::string_view kRequestContext = "ulvane-request-v1";
inline constexpr std::string_view kLetterContext = "ulvane-letter-v1";
inline constexpr std::string_view kNotesContext = "ulvane-notes-v1";

// The two halves of a signature pair: ML-DSA-65 (3309 bytes) and Ed25519 (64).
struct SignaturePair {
  util::Bytes mldsa;
  util::Bytes ed25519;
};

// A mailbox's public key material.
class Public {
 public:
  Public(crypto::age::HybridRecipient age, crypto::mldsa65::PublicKey mldsa,
         Ed25519PublicKey ed25519)
      : age_(std::move(age)), mldsa_(std::move(mldsa)), ed25519_(std::move(ed25519)) {}

  const crypto::age::HybridRecipient& Age() const { return age_; }
  const crypto::mldsa65::PublicKey& Mldsa() const { return mldsa_; }
  const Ed25519PublicKey& Ed25519() const { return ed25519_; }

  // The public key text "ulvane-pub-1:<age recipient>:<ML-DSA key>:<Ed25519
  // key>", the two keys in URL-safe base64 without padding. It is the
  // mailbox's identity everywhere: stored by the server, pinned by clients,
  // hashed for fingerprints and verification codes.
  std::string String() const;

  // Checks a signature pair over message under context: the ML-DSA-65 half
  // with context as its FIPS 204 context, the Ed25519 half (exactly 64 bytes)
  // over context, one zero byte and message. Fails with ErrBadSignature.
  util::Status Verify(std::string_view context, util::ByteView message, util::ByteView mldsa_sig,
                      util::ByteView ed25519_sig) const;

 private:
  crypto::age::HybridRecipient age_;
  crypto::mldsa65::PublicKey mldsa_;
  Ed25519PublicKey ed25519_;
};

// Reads a public key text; only the canonical form is accepted. Errors:
// "public key: too long" (over 8192 bytes), "public key: not ulvane-pub-1",
// "public key: %w" (age or ML-DSA refusal), "public key: bad ML-DSA part",
// "public key: bad Ed25519 part", "public key: not canonical".
util::Result<Public> ParsePublic(std::string_view text);

// A mailbox's secret key material. Move-only; every secret wipes itself.
class Secret {
 public:
  Secret(std::string address, crypto::age::HybridIdentity age, crypto::mldsa65::PrivateKey mldsa,
         Ed25519PrivateKey ed25519)
      : address_(std::move(address)),
        age_(std::move(age)),
        mldsa_(std::move(mldsa)),
        ed25519_(std::move(ed25519)) {}

  const std::string& Address() const { return address_; }
  const crypto::age::HybridIdentity& Age() const { return age_; }
  const crypto::mldsa65::PrivateKey& Mldsa() const { return mldsa_; }
  const Ed25519PrivateKey& Ed25519() const { return ed25519_; }

  // The key file text: four lines, each ended by a line feed:
  //   address: <address>
  //   AGE-SECRET-KEY-PQ-1...
  //   mldsa65:<ML-DSA-65 seed, standard base64>
  //   ed25519:<Ed25519 seed, standard base64>
  util::SecretBytes String() const;

  // The matching public key.
  keys::Public Public() const;

  // The key.pub line: the public key text, one blank, the address (no line feed).
  std::string PublicLine() const;

  // Signs message with both keys under context: hedged ML-DSA-65 with context
  // as its FIPS 204 context, and plain Ed25519 over context, one zero byte and
  // message.
  util::Result<SignaturePair> Sign(std::string_view context, util::ByteView message) const;

  // True when one of texts holds part of this key: the age identity line or
  // either base64 seed, after white space (Unicode) is dropped from both sides
  // and both are lowered, so case and inserted line breaks do not hide it.
  bool ContainsSecret(std::initializer_list<std::string_view> texts) const;

 private:
  struct SecretTexts {
    util::SecretBytes age, mldsa, ed25519;
  };
  // Line 2 of the key file, and lines 3 and 4 after their prefixes.
  SecretTexts Secrets() const;

  std::string address_;
  crypto::age::HybridIdentity age_;
  crypto::mldsa65::PrivateKey mldsa_;
  Ed25519PrivateKey ed25519_;
};

// A new key for address with fresh randomness. An address that fails
// api::ValidAddress gives "адрес %q: нужен вид имя@домен, например ...".
util::Result<Secret> Generate(std::string_view address);

// Reads a key file text. White space around the text and around every line
// is dropped (so CRLF line ends and blank lines before or after parse); then
// the first failing check decides:
//   first line beginning "AGE-SECRET-KEY-"  ErrOldKey, before anything else
//   not exactly four lines                  "key file: want 4 lines"
//   line 1 not "address: " + valid address  "key file: line 1 must be \"address: name@domain\""
//   line 2 not "AGE-SECRET-KEY-PQ-1..."     "key file: line 2 is not a post-quantum age key"
//   line 2 refused by age                   "key file: %w"
//   line 3/4 without its prefix             "key file: want \"mldsa65:\" line" (or "ed25519:")
//   seed not padded base64 of 32 bytes      "key file: bad \"mldsa65:\" seed" (or "ed25519:")
// The address is kept exactly as line 1 holds it.
util::Result<Secret> ParseSecret(std::string_view text);

// Writes the key file exclusively with mode 0600 (its folder, with parents,
// 0700), then path + ".pub" with the key.pub line and a line feed, mode 0644,
// replacing that one. An existing key file gives ErrKeyExists and nothing is
// written.
util::Status Save(const std::string& path, const Secret& secret);

// Reads and parses a key file. Read errors come back as they are, so a
// missing file answers util::Is(err, util::ErrNotExist).
util::Result<Secret> Load(const std::string& path);

// ~/.ulvane, and the key file in it.
util::Result<std::string> DefaultDir();
util::Result<std::string> DefaultKey();

// SHA-256 of the public key text; the first 16 bytes in lower-case hex, eight
// groups of four digits joined by "-" (39 characters).
std::string Fingerprint(std::string_view public_text);

// Twelve decimal digits in three groups of four separated by blanks (14
// characters), the same whichever side computes it.
std::string VerifyCode(std::string_view a, std::string_view b);

// SHA-256 of body as 64 lower-case hexadecimal digits.
std::string BodySHA256(util::ByteView body);

}  // namespace keys
