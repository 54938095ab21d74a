/*
 * Implements mailbox keys: the one-line public text, the four-line key file, dual ML-DSA-65 and
 * Ed25519 signing and checking, storage on disk, and SHA-256 fingerprints and verification codes.
 * Secret text is copied into util::SecretBytes and plain temporaries are wiped with util::Wipe
 * afterwards. ParsePublic accepts a text only when Public::String prints it back byte for byte.
 * ParseSecret feeds lines from KeyFileLines and SeedLine into the FromSeed constructors. Sign and
 * Verify both build the Ed25519 input with EdMessage, so signer and verifier hash identical bytes.
 */
#include "keys/keys.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "api/address.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/openssl.h"
#include "util/random.h"
#include "util/text.h"

namespace keys {

const util::Error ErrOldKey =
    util::Error::Sentinel("Ключ старого формата: создайте новый командой ulvane join <адрес>");
const util::Error ErrKeyExists = util::Error::Sentinel("key already exists");
const util::Error ErrBadSignature = util::Error::Sentinel("bad signature");

namespace {

constexpr std::string_view kPublicPrefix = "ulvane-pub-1:";
constexpr std::string_view kRecipientPrefix = "age1pq1";
constexpr std::string_view kIdentityPrefix = "AGE-SECRET-KEY-PQ-1";
// This is also a prefix of kIdentityPrefix, so it is tested only against the first line, where a
// current key file holds the address line.
constexpr std::string_view kOldIdentityPrefix = "AGE-SECRET-KEY-";
constexpr std::string_view kAddressPrefix = "address: ";
constexpr std::string_view kMldsaPrefix = "mldsa65:";
constexpr std::string_view kEd25519Prefix = "ed25519:";
// Checked before any splitting or decoding, which bounds the work done on hostile input.
constexpr size_t kMaxPublicText = 8192;
constexpr std::string_view kExampleAddress = "ivan@mail.example.com";

// Parts are hashed as one continuous stream, so {"ab", "c"} and {"a", "bc"} give the same digest;
// callers add their own separators.
std::array<uint8_t, 32> Sha256(std::initializer_list<std::string_view> parts) {
  std::array<uint8_t, 32> digest{};
  // SHA-256 in OpenSSL's default provider cannot fail short of a broken
  // library; carrying on with a zero digest would be worse than stopping.
  util::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) std::abort();
  }
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) std::abort();
  return digest;
}

// The message Ed25519 signs for a context: context, one zero byte, message.
util::Bytes EdMessage(std::string_view context, util::ByteView message) {
  util::Bytes out;
  // Example: the 16-byte context "ulvane-letter-v1" with a 100-byte message gives 117 bytes. None
  // of the three context constants contains a zero byte, so the zero marks where the context ends.
  out.reserve(context.size() + 1 + message.size());
  out.insert(out.end(), context.begin(), context.end());
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Splits text at line feeds and trims white space around every line.
std::vector<std::string_view> KeyFileLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Trimming the whole text first drops blank lines before and after, so a final line feed does
  // not add an empty line. An empty text still yields one empty line, which lets ParseSecret read
  // lines[0] unconditionally.
  text = util::TrimSpace(text);
  for (;;) {
    size_t lf = text.find('\n');
    // Trimming each line also removes the carriage return of a CRLF line end.
    lines.push_back(util::TrimSpace(text.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

util::Result<util::SecretBytes> SeedLine(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) {
    return util::Fail("key file: want " + util::Quote(prefix) + " line");
  }
  // A failed decode leaves out empty, so it ends in the same "bad seed" error as a decoded value
  // of the wrong length.
  std::optional<util::Bytes> seed = util::Base64Decode(line.substr(prefix.size()));
  util::SecretBytes out;
  if (seed) {
    out = util::SecretBytes(*seed);
    util::Wipe(seed->data(), seed->size());
  }
  // 32 bytes is the seed length for both the ML-DSA-65 and the Ed25519 key.
  if (out.size() != 32) return util::Fail("key file: bad " + util::Quote(prefix) + " seed");
  return out;
}

// Drops Unicode white space and lowers the case, rune by rune; bytes that are
// not UTF-8 become U+FFFD.
void Normalise(std::string_view text, util::SecretBytes& out) {
  util::Bytes buf;
  buf.reserve(text.size());
  while (!text.empty()) {
    util::Rune r = util::DecodeRune(text);
    text.remove_prefix(r.size);
    // DecodeRune reports invalid bytes with a negative code; mapping them to U+FFFD makes invalid
    // input on both sides compare alike.
    int32_t code = r.code < 0 ? 0xFFFD : r.code;
    // Dropping white space lets a seed that was broken across lines still be found.
    if (util::IsSpace(code)) continue;
    uint8_t encoded[4];
    // utf8proc_encode_char writes at most four bytes and returns how many it wrote.
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(code), encoded);
    buf.insert(buf.end(), encoded, encoded + n);
  }
  // The normalised text may be a secret, so it moves into SecretBytes and the plain buffer is
  // wiped.
  out = util::SecretBytes(buf);
  util::Wipe(buf.data(), buf.size());
}

}  // namespace

// ---- Public

std::string Public::String() const {
  std::string out(kPublicPrefix);
  out += age_.String();
  out += ':';
  out += util::Base64UrlEncode(mldsa_.Bytes());
  out += ':';
  out += util::Base64UrlEncode(ed25519_.Bytes());
  return out;
}

util::Status Public::Verify(std::string_view context, util::ByteView message,
                            util::ByteView mldsa_sig, util::ByteView ed25519_sig) const {
  // The context becomes the FIPS 204 context of ML-DSA. Both halves fail with the same
  // ErrBadSignature, so a caller cannot tell which half was wrong.
  if (!mldsa_.Verify(message, util::AsBytes(context), mldsa_sig)) {
    return util::Fail(ErrBadSignature);
  }
  // The length is tested here, before the Ed25519 check runs.
  if (ed25519_sig.size() != kEd25519SignatureSize ||
      !ed25519_.Verify(EdMessage(context, message), ed25519_sig)) {
    return util::Fail(ErrBadSignature);
  }
  return util::Ok();
}

util::Result<Public> ParsePublic(std::string_view text) {
  if (text.size() > kMaxPublicText) return util::Fail("public key: too long");
  std::vector<std::string_view> parts;
  // Without the prefix, parts stays empty and the next check refuses the text with the same error.
  if (text.starts_with(kPublicPrefix)) {
    std::string_view rest = text.substr(kPublicPrefix.size());
    // Base64url text contains no colon, so any extra colon gives more than three parts and the
    // text is refused.
    for (;;) {
      size_t colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (parts.size() != 3 || !parts[0].starts_with(kRecipientPrefix)) {
    return util::Fail("public key: not ulvane-pub-1");
  }
  auto age = crypto::age::HybridRecipient::Parse(parts[0]);
  if (!age) return util::Fail(age.error().Wrap("public key"));
  std::optional<util::Bytes> mldsa_bytes = util::Base64UrlDecode(parts[1]);
  if (!mldsa_bytes) return util::Fail("public key: bad ML-DSA part");
  auto mldsa = crypto::mldsa65::PublicKey::Parse(*mldsa_bytes);
  if (!mldsa) return util::Fail(mldsa.error().Wrap("public key"));
  std::optional<util::Bytes> ed_bytes = util::Base64UrlDecode(parts[2]);
  if (!ed_bytes || ed_bytes->size() != kEd25519PublicKeySize) {
    return util::Fail("public key: bad Ed25519 part");
  }
  auto ed25519 = Ed25519PublicKey::Parse(*ed_bytes);
  if (!ed25519) return util::Fail("public key: bad Ed25519 part");
  Public pub(std::move(*age), std::move(*mldsa), std::move(*ed25519));
  // The round trip refuses padding, stray characters and any other alternative spelling. Each key
  // therefore has exactly one text, which matters because the text itself is hashed for
  // fingerprints and verification codes.
  if (pub.String() != text) return util::Fail("public key: not canonical");
  return pub;
}

// ---- Secret

Secret::SecretTexts Secret::Secrets() const {
  // The age identity arrives as a plain std::string, so it is copied into SecretBytes and then
  // wiped.
  std::string age = age_.String();
  util::SecretBytes age_text(util::AsBytes(age));
  util::Wipe(age.data(), age.size());
  return {
      std::move(age_text),
      util::SecretBytes(util::AsBytes(util::Base64Encode(mldsa_.Seed()))),
      util::SecretBytes(util::AsBytes(util::Base64Encode(ed25519_.Seed()))),
  };
}

util::SecretBytes Secret::String() const {
  SecretTexts s = Secrets();
  std::string text;
  // Reserve it all at once: a reallocation would leave a copy of the secrets
  // behind in freed memory.
  text.reserve(kAddressPrefix.size() + address_.size() + s.age.size() + kMldsaPrefix.size() +
               s.mldsa.size() + kEd25519Prefix.size() + s.ed25519.size() + 4);
  // The four line feeds appended here are the + 4 in the reservation above.
  text.append(kAddressPrefix).append(address_).append("\n");
  text.append(util::AsChars(s.age.View())).append("\n");
  text.append(kMldsaPrefix).append(util::AsChars(s.mldsa.View())).append("\n");
  text.append(kEd25519Prefix).append(util::AsChars(s.ed25519.View())).append("\n");
  util::SecretBytes out(util::AsBytes(text));
  util::Wipe(text.data(), text.size());
  return out;
}

keys::Public Secret::Public() const {
  // Each public half is derived from its private key, so this always matches the key file.
  return keys::Public(age_.Recipient(), mldsa_.PublicKey(), ed25519_.PublicKey());
}

std::string Secret::PublicLine() const { return Public().String() + " " + address_; }

util::Result<SignaturePair> Secret::Sign(std::string_view context, util::ByteView message) const {
  // ML-DSA signs first; if either signature fails, no partial pair is returned.
  auto mldsa = mldsa_.Sign(message, util::AsBytes(context));
  if (!mldsa) return util::Fail(mldsa.error());
  auto ed25519 = ed25519_.Sign(EdMessage(context, message));
  if (!ed25519) return util::Fail(ed25519.error());
  return SignaturePair{std::move(*mldsa), std::move(*ed25519)};
}

bool Secret::ContainsSecret(std::initializer_list<std::string_view> texts) const {
  SecretTexts s = Secrets();
  // The needles are the three secrets exactly as Secrets() returns them: the age line and the two
  // base64 seeds without their prefixes.
  util::SecretBytes needles[3];
  Normalise(util::AsChars(s.age.View()), needles[0]);
  Normalise(util::AsChars(s.mldsa.View()), needles[1]);
  Normalise(util::AsChars(s.ed25519.View()), needles[2]);
  for (std::string_view text : texts) {
    util::SecretBytes hay;
    Normalise(text, hay);
    for (const auto& needle : needles) {
      // A plain substring search on normalised text. For example, the age line pasted in lower
      // case with a line break in the middle still matches.
      if (util::AsChars(hay.View()).find(util::AsChars(needle.View())) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

// ---- Making, reading and storing keys

util::Result<Secret> Generate(std::string_view address) {
  if (!api::ValidAddress(address)) {
    return util::Fail("адрес " + util::Quote(address) + ": нужен вид имя@домен, например " +
                      std::string(kExampleAddress));
  }
  crypto::age::HybridIdentity age = crypto::age::HybridIdentity::Generate();
  util::SecretBytes seed(32);
  // Each key gets its own random seed: the buffer is refilled with fresh bytes before the Ed25519
  // key is made.
  util::RandomFill(seed.Span());
  auto mldsa = crypto::mldsa65::PrivateKey::FromSeed(seed.View());
  if (!mldsa) return util::Fail(mldsa.error());
  util::RandomFill(seed.Span());
  auto ed25519 = Ed25519PrivateKey::FromSeed(seed.View());
  if (!ed25519) return util::Fail(ed25519.error());
  return Secret(std::string(address), std::move(age), std::move(*mldsa), std::move(*ed25519));
}

util::Result<Secret> ParseSecret(std::string_view text) {
  std::vector<std::string_view> lines = KeyFileLines(text);
  // This runs before the line count, so an old single-line file gets ErrOldKey rather than "want 4
  // lines".
  if (lines[0].starts_with(kOldIdentityPrefix)) return util::Fail(ErrOldKey);
  if (lines.size() != 4) return util::Fail("key file: want 4 lines");

  std::string_view address = lines[0];
  if (!address.starts_with(kAddressPrefix) ||
      !api::ValidAddress(address.substr(kAddressPrefix.size()))) {
    return util::Fail("key file: line 1 must be \"address: name@domain\"");
  }
  // The address keeps the case it has in the file.
  address.remove_prefix(kAddressPrefix.size());

  // Testing the prefix first gives a clearer message than the age parser's own refusal.
  if (!lines[1].starts_with(kIdentityPrefix)) {
    return util::Fail("key file: line 2 is not a post-quantum age key");
  }
  auto age = crypto::age::HybridIdentity::Parse(lines[1]);
  if (!age) return util::Fail(age.error().Wrap("key file"));

  auto mldsa_seed = SeedLine(lines[2], kMldsaPrefix);
  if (!mldsa_seed) return util::Fail(mldsa_seed.error());
  auto mldsa = crypto::mldsa65::PrivateKey::FromSeed(mldsa_seed->View());
  if (!mldsa) return util::Fail(mldsa.error().Wrap("key file"));

  auto ed_seed = SeedLine(lines[3], kEd25519Prefix);
  if (!ed_seed) return util::Fail(ed_seed.error());
  auto ed25519 = Ed25519PrivateKey::FromSeed(ed_seed->View());
  if (!ed25519) return util::Fail(ed25519.error().Wrap("key file"));

  return Secret(std::string(address), std::move(*age), std::move(*mldsa), std::move(*ed25519));
}

util::Status Save(const std::string& path, const Secret& secret) {
  // For "/key" the slash is at 0, so the folder is the root "/"; a path without any slash creates
  // no folder.
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    if (auto st = util::MakePrivateDir(slash == 0 ? "/" : path.substr(0, slash)); !st) return st;
  }
  util::SecretBytes text = secret.String();
  // WriteNewFile refuses an existing file, and that case is mapped to ErrKeyExists so callers can
  // tell it apart from other write errors.
  if (auto st = util::WriteNewFile(path, util::AsChars(text.View()), 0600); !st) {
    if (Is(st.error(), util::ErrExist)) return util::Fail(ErrKeyExists);
    return st;
  }
  // The .pub file is written only after the key file succeeds, and it overwrites an existing one.
  // If this write fails, the key file stays on disk.
  return util::ReplaceFile(path + ".pub", secret.PublicLine() + "\n", 0644);
}

util::Result<Secret> Load(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return util::Fail(text.error());
  auto secret = ParseSecret(*text);
  // The file text is wiped whether parsing succeeded or not.
  util::Wipe(text->data(), text->size());
  return secret;
}

util::Result<std::string> DefaultDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated as undefined, not as the current directory.
  if (home == nullptr || *home == '\0') return util::Fail("$HOME is not defined");
  return std::string(home) + "/.ulvane";
}

util::Result<std::string> DefaultKey() {
  auto dir = DefaultDir();
  if (!dir) return dir;
  return *dir + "/key";
}

// ---- Fingerprints and codes

std::string Fingerprint(std::string_view public_text) {
  // Example: 16 bytes give 32 hex digits, printed as eight groups of four with seven dashes, 39
  // characters in all.
  auto digest = Sha256({public_text});
  std::string hex = util::HexEncode(util::ByteView(digest).first(16));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i > 0) out += '-';
    out.append(hex, i, 4);
  }
  return out;
}

std::string VerifyCode(std::string_view a, std::string_view b) {
  // Ordering the two texts makes VerifyCode(a, b) equal VerifyCode(b, a).
  if (b < a) std::swap(a, b);
  // The line feed keeps ("ab", "c") distinct from ("a", "bc") as long as neither text contains a
  // line feed; public key texts accepted by ParsePublic contain none.
  auto digest = Sha256({"ulvane-verify-v1\n", a, "\n", b});
  uint64_t n = 0;
  // The first eight digest bytes are read big-endian into one 64-bit number.
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  // Keeping the value modulo 10^12 leaves at most twelve digits. For example, 42 is padded to
  // "000000000042" and printed as "0000 0000 0042".
  std::string digits = std::to_string(n % 1000000000000ULL);
  digits.insert(0, 12 - digits.size(), '0');
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

std::string BodySHA256(util::ByteView body) {
  auto digest = Sha256({util::AsChars(body)});
  return util::HexEncode(digest);
}

}  // namespace keys
