// What the parts of the age implementation share: the format's constants and
// base64, the header (age_header.cc), the recipient stanzas
// (age_recipients.cc), and the payload stream with the Encrypt and Decryptor
// that tie them together (age_stream.cc). Internal to the crypto module.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/age.h"
#include "crypto/age_primitives.h"
#include "crypto/xwing.h"
#include "util/bytes.h"
#include "util/error.h"

namespace crypto::age::internal {

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
inline constexpr std::string_view kMacMark = "---";
inline constexpr size_t kColumns = 64;  // of a stanza body line
inline constexpr size_t kFileKeySize = 16;
inline constexpr size_t kMacSize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kTagSize = primitives::kChaChaTagSize;
inline constexpr size_t kWrappedKeySize = kFileKeySize + kTagSize;
inline constexpr std::string_view kHybridType = "mlkem768x25519";

// The length of the unpadded base64 of n bytes.
constexpr size_t Base64Size(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// The header Encrypt writes: the version line, one hybrid stanza whose body
// fits one short line, and the MAC line.
inline constexpr size_t kHybridHeaderSize =
    kVersionLine.size() + 3 + kHybridType.size() + 1 + Base64Size(xwing::kCiphertextSize) + 1 +
    Base64Size(kWrappedKeySize) + 1 + kMacMark.size() + 1 + Base64Size(kMacSize) + 1;
static_assert(Base64Size(kWrappedKeySize) < kColumns);

// Unpadded standard base64, canonical only.
std::optional<util::Bytes> DecodeBase64(std::string_view s);
std::string EncodeBase64(util::ByteView b);

// ErrHeader with the detail.
std::unexpected<util::Error> HeaderError(std::string_view detail);

// A parsed header and where its parts end in the file.
struct ParsedHeader {
  Header header;
  size_t mac_input_size = 0;  // up to and including "---"
  util::Bytes mac;
  size_t size = 0;  // up to and including the MAC line's newline
};

// Parses the header at the start of a file; ErrHeader when malformed.
util::Result<ParsedHeader> ParseHeaderText(util::ByteView file);

// The whole header for the stanzas, its MAC line computed under file_key.
std::string WriteHeader(std::span<const Stanza> stanzas, util::ByteView file_key);

// Whether the MAC of a parsed header matches the file key.
bool HeaderMacMatches(util::ByteView file, const ParsedHeader& parsed, util::ByteView file_key);

// The stanza that wraps file_key for the recipient.
util::Result<Stanza> WrapFileKey(const HybridRecipient& to, util::ByteView file_key);

// Tries the identities in order, each over all stanzas: the file key, or
// ErrNoMatch, or ErrHeader for a stanza addressed to an identity that is
// malformed.
util::Result<util::SecretBytes> UnwrapFileKey(std::span<const Stanza> stanzas,
                                              std::span<const Identity* const> identities);

}  // namespace crypto::age::internal
