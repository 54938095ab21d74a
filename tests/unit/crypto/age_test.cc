/*
 * Checks the age implementation against the age test-vector files and against its own output. A
 * vector file holds "key: value" lines, a blank line, then the age file, which may be
 * zlib-compressed. LoadVector reads one file, the test builds the identities it names, and
 * RunVector decrypts through Decryptor, hashes the bytes it releases and maps any error to the
 * vector's outcome words. The remaining tests cover hybrid key text, canonical parsing, round
 * trips across 64 KiB chunk boundaries, stopping early and how each kind of damage is reported.
 */
#include "crypto/age.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bech32.h"
#include "support/process.h"
#include "support/vectors.h"
#include "util/encoding.h"
#include "util/openssl.h"
#include "util/random.h"

namespace crypto::age {
namespace {

using testing_support::Sha256Hex;

// Decodes unpadded base64. A '=' or a length of 4k + 1 is refused outright, and the rest is padded
// to a multiple of four before a strict decode. For example, a 22-character salt gets two '=' and
// yields 16 bytes.
std::optional<util::Bytes> DecodeRawBase64(std::string_view s) {
  if (s.find('=') != std::string_view::npos || s.size() % 4 == 1) return std::nullopt;
  std::string padded(s);
  padded.append((4 - s.size() % 4) % 4, '=');
  return util::Base64Decode(padded, true);
}

// The passphrase identity, which the product never uses; here only so that the
// testkit's scrypt files run through the same header and payload code.
class ScryptIdentity : public Identity {
 public:
  explicit ScryptIdentity(std::string passphrase) : passphrase_(std::move(passphrase)) {}

  // With no scrypt stanza it returns ErrIncorrectIdentity, so other identities can still be tried.
  // With one, that stanza must be the only one in the header.
  util::Result<util::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const override {
    bool any = std::any_of(stanzas.begin(), stanzas.end(),
                           [](const Stanza& s) { return s.type == "scrypt"; });
    if (!any) return util::Fail(ErrIncorrectIdentity);
    if (stanzas.size() != 1) return util::Fail("scrypt stanza must be alone");
    const Stanza& s = stanzas[0];
    if (s.args.size() != 2) return util::Fail("scrypt stanza: wrong argument count");
    auto salt = DecodeRawBase64(s.args[0]);
    if (!salt || salt->size() != 16) return util::Fail("scrypt stanza: malformed salt");
    const std::string& wf = s.args[1];
    // The work factor must be one or two decimal digits with no leading zero, so 1 to 99 pass here
    // and the check below caps it at 22.
    if (wf.empty() || wf.size() > 2 || wf[0] < '1' || wf[0] > '9' ||
        !std::all_of(wf.begin(), wf.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return util::Fail("scrypt stanza: malformed work factor");
    }
    int log_n = std::stoi(wf);
    if (log_n > 22) return util::Fail("scrypt stanza: work factor too large");
    if (s.body.size() != 32) return util::Fail("scrypt stanza: body is not 32 bytes");
    // The scrypt salt is this label followed by the 16 decoded bytes.
    std::string label = "age-encryption.org/v1/scrypt";
    util::Bytes full_salt(label.begin(), label.end());
    full_salt.insert(full_salt.end(), salt->begin(), salt->end());
    util::SecretBytes key(32);
    // The scrypt parameters are N = 2^log_n, r = 8 and p = 1, with memory capped at 1 GiB.
    if (EVP_PBE_scrypt(passphrase_.data(), passphrase_.size(), full_salt.data(), full_salt.size(),
                       uint64_t{1} << log_n, 8, 1, 1ull << 30, key.data(), key.size()) != 1) {
      return util::Fail("scrypt failed");
    }
    util::SecretBytes file_key(16);
    util::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The body is a 16-byte encrypted file key followed by its 16-byte tag, sealed under an
    // all-zero nonce.
    uint8_t nonce[12] = {};
    int len = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<uint8_t*>(s.body.data() + 16));
    EVP_DecryptUpdate(ctx.get(), file_key.data(), &len, s.body.data(), 16);
    // A tag mismatch means the wrong passphrase, which is reported as an incorrect identity rather
    // than a hard error.
    if (EVP_DecryptFinal_ex(ctx.get(), file_key.data() + len, &len) != 1) {
      return util::Fail(ErrIncorrectIdentity);
    }
    return file_key;
  }

 private:
  std::string passphrase_;
};

struct Vector {
  std::string name;
  std::string expect;
  std::string payload_hash;
  std::vector<std::string> identities;
  std::vector<std::string> passphrases;
  bool armored = false;
  bool compressed = false;
  util::Bytes file;
};

// Pipes the bytes through Node's zlib on stdin. A non-zero exit is recorded as a test failure, and
// whatever Node wrote is returned anyway.
util::Bytes Inflate(const util::Bytes& data) {
  // zlib is not a dependency of ours; Node, the interop runtime, inflates.
  auto result = testing_support::RunProcess(
      {ULVANE_NODE26, "-e",
       "process.stdout.write(require('zlib').inflateSync(require('fs').readFileSync(0)))"},
      {}, std::string(util::AsChars(data)));
  EXPECT_EQ(result.status, 0) << result.err;
  return util::ToBytes(result.out);
}

// Reads header lines up to the first empty one. Repeated identity or passphrase keys accumulate,
// and unknown keys are ignored. Everything after the blank line is the age file.
Vector LoadVector(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Vector v;
  v.name = path.filename().string();
  size_t pos = 0;
  while (true) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    size_t colon = line.find(": ");
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload_hash = value;
    if (key == "identity") v.identities.push_back(value);
    if (key == "passphrase") v.passphrases.push_back(value);
    if (key == "armored") v.armored = value == "yes";
    if (key == "compressed") v.compressed = value == "zlib";
  }
  v.file = util::ToBytes(std::string_view(all).substr(pos));
  if (v.compressed) v.file = Inflate(v.file);
  return v;
}

// Checks error kinds in a fixed order. Anything unrecognized keeps its message behind
// "unclassified: " so a mismatch shows what actually happened.
std::string Outcome(const util::Error& err) {
  if (Is(err, ErrHeader)) return "header failure";
  if (Is(err, ErrHeaderMac)) return "HMAC failure";
  if (Is(err, ErrNoMatch)) return "no match";
  if (Is(err, ErrPayload)) return "payload failure";
  return "unclassified: " + err.Message();
}

// Decrypts with reads of read_size bytes, hashing what was released.
std::pair<std::string, std::string> RunVector(const Vector& v,
                                              std::span<const Identity* const> identities,
                                              size_t read_size) {
  auto d = Decryptor::Open(v.file, identities);
  // A failure to open reports an empty hash, because no bytes were released.
  if (!d) return {Outcome(d.error()), ""};
  util::UniquePtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(read_size);
  std::string outcome = "success";
  while (true) {
    auto n = d->Read(buf);
    if (!n) {
      outcome = Outcome(n.error());
      break;
    }
    // A read of zero bytes marks the end. A failed read still leaves the bytes released before it
    // in the hash, which is what payload-failure vectors expect.
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  uint8_t hash[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), hash, &len);
  return {outcome, util::HexEncode({hash, len})};
}

TEST(AgeTestkit, EveryBinaryVector) {
  // Sorting gives a stable order, and requiring more than 100 files catches a missing or empty
  // vector directory.
  std::filesystem::path dir = std::filesystem::path(testing_support::VectorsDir()) / "cctv-age";
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  ASSERT_GT(paths.size(), 100u);

  int run = 0;
  for (const auto& path : paths) {
    Vector v = LoadVector(path);
    if (v.armored) continue;
    SCOPED_TRACE(v.name);
    ++run;
    std::vector<std::unique_ptr<Identity>> owned;
    for (const std::string& text : v.identities) {
      // The PQ prefix selects the hybrid identity type, and every other identity text is parsed as
      // X25519.
      if (text.starts_with("AGE-SECRET-KEY-PQ-")) {
        auto id = HybridIdentity::Parse(text);
        ASSERT_TRUE(id.has_value()) << id.error().Message();
        owned.push_back(std::make_unique<HybridIdentity>(std::move(*id)));
      } else {
        auto id = X25519Identity::Parse(text);
        ASSERT_TRUE(id.has_value()) << id.error().Message();
        owned.push_back(std::make_unique<X25519Identity>(std::move(*id)));
      }
    }
    for (const std::string& p : v.passphrases) owned.push_back(std::make_unique<ScryptIdentity>(p));
    std::vector<const Identity*> identities;
    for (const auto& id : owned) identities.push_back(id.get());

    // Large reads open chunks straight into the caller's buffer, small ones
    // go through the decryptor's own; both must release the same bytes.
    for (size_t read_size : {size_t{1} << 20, size_t{4093}}) {
      auto [outcome, hash] = RunVector(v, identities, read_size);
      EXPECT_EQ(outcome, v.expect) << "read size " << read_size;
      if (v.expect == "success" || v.expect == "payload failure") {
        EXPECT_EQ(hash, v.payload_hash) << "read size " << read_size;
      }
    }
    // The one-shot Decrypt takes a single identity, so it is only cross-checked on vectors that
    // name exactly one.
    if (identities.size() == 1) {
      auto whole = Decrypt(v.file, *identities[0]);
      if (v.expect == "success") {
        ASSERT_TRUE(whole.has_value()) << whole.error().Message();
        EXPECT_EQ(Sha256Hex(*whole), v.payload_hash);
      } else {
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(Outcome(whole.error()), v.expect);
      }
    }
    // Every vector not expected to fail in the header must still parse with ParseHeader, including
    // those that fail on the MAC or find no match.
    if (v.expect != "header failure") {
      EXPECT_TRUE(ParseHeader(v.file).has_value());
    }
  }
  // The count of unarmored vectors that actually ran guards against mass skipping.
  EXPECT_GE(run, 110);
}

// The example keys of the format's definition (c2sp.org/age).
TEST(AgeKeysTest, HybridIdentityGivesItsRecipient) {
  const std::string text =
      "AGE-SECRET-KEY-PQ-1XX76JRALNLXDMEW0CRK45QMCCH4X06SE84UN3VPM33W6HWDX0H3SK3ZQFR";
  auto id = HybridIdentity::Parse(text);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->String(), text);
  std::string recipient = id->Recipient().String();
  // The recipient must round-trip exactly, and its length and hash pin the whole encoding.
  EXPECT_EQ(recipient.size(), 1959u);
  EXPECT_TRUE(
      recipient.starts_with("age1pq1x34nzsvr0rxjsgdn8zgyhfe8j7ceq5r9rdelkjuh3y235jzxshfg87"));
  EXPECT_EQ(Sha256Hex(util::AsBytes(recipient)),
            "a091dd7e0ee9d62b75173dcc98441a0424baa941e66a8776e570a4ae60ff61ea");
  auto parsed = HybridRecipient::Parse(recipient);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->String(), recipient);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AgeKeysTest, OnlyCanonicalTextParses) {
  HybridIdentity id = HybridIdentity::Generate();
  std::string identity = id.String();
  std::string recipient = id.Recipient().String();
  ASSERT_TRUE(HybridIdentity::Parse(identity).has_value());
  ASSERT_TRUE(HybridRecipient::Parse(recipient).has_value());

  std::string mixed = identity;
  // Finds the last upper-case letter of the bech32 alphabet, so lowering it yields mixed case.
  size_t letter = mixed.find_last_of("ACDEFGHJKLMNPQRSTUVWXYZ");
  mixed[letter] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[letter])));
  std::string flipped = identity;
  // Swapping Q and P at a data position keeps the text in the alphabet but breaks its checksum.
  flipped[30] = flipped[30] == 'Q' ? 'P' : 'Q';
  const auto x25519 = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  for (const std::string& bad : {Lower(identity), mixed, flipped, " " + identity, identity + "\n",
                                 std::string(x25519), recipient}) {
    EXPECT_FALSE(HybridIdentity::Parse(bad).has_value()) << bad.substr(0, 40);
  }
  EXPECT_TRUE(X25519Identity::Parse(x25519).has_value());
  EXPECT_FALSE(X25519Identity::Parse(Lower(x25519)).has_value());
  EXPECT_FALSE(X25519Identity::Parse(identity).has_value());

  // Recipients: lower-case only, the right prefix and length, and a valid
  // ML-KEM key (every coefficient below q).
  HybridRecipient to = id.Recipient();
  util::Bytes key(to.Key().begin(), to.Key().end());
  util::Bytes out_of_range = key;
  // These two writes set the first 12-bit coefficient to 0xfff = 4095, which is at least q = 3329,
  // so the key must be refused.
  out_of_range[0] = 0xff;
  out_of_range[1] |= 0x0f;
  util::Bytes short_key(key.begin(), key.end() - 1);
  for (const std::string& bad :
       {Upper(recipient), recipient.substr(0, recipient.size() - 1),
        bech32::Encode("age1pq", out_of_range).value(), bech32::Encode("age1pq", short_key).value(),
        bech32::Encode("age", key).value(), identity}) {
    EXPECT_FALSE(HybridRecipient::Parse(bad).has_value()) << bad.substr(0, 40);
  }
}

// Reads until a zero-length read or an error. An error is recorded as a test failure, and the
// bytes gathered so far are returned.
util::Bytes ReadAll(Decryptor& d, size_t read_size) {
  util::Bytes out;
  std::vector<uint8_t> buf(read_size);
  while (true) {
    auto n = d.Read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST(AgeTest, EncryptThenDecryptAcrossChunkBoundaries) {
  HybridIdentity id = HybridIdentity::Generate();
  HybridRecipient to = id.Recipient();
  // The sizes sit around the 65536-byte chunk: empty, one byte, one short, exact, one over, and
  // three whole chunks.
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536}}) {
    SCOPED_TRACE(n);
    util::Bytes plaintext = util::RandomBytes(n);
    auto file = Encrypt(to, plaintext);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->size(), EncryptedSize(n));

    auto header = ParseHeader(*file);
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(header->stanzas.size(), 1u);
    EXPECT_EQ(header->stanzas[0].type, "mlkem768x25519");

    auto whole = Decrypt(*file, id);
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    EXPECT_EQ(*whole, plaintext);
    for (size_t read_size : {size_t{1}, size_t{1000}, size_t{65536}}) {
      auto d = Decryptor::Open(*file, id);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(ReadAll(*d, read_size), plaintext) << "read size " << read_size;
    }
  }
}

TEST(AgeTest, ReadingStopsWhereTheCallerStops) {
  // A caller with a limit reads limit + 1 bytes at most: only the chunks
  // those bytes need are opened, so damage further on goes unseen.
  HybridIdentity id = HybridIdentity::Generate();
  util::Bytes plaintext = util::RandomBytes(5 * 65536);
  util::Bytes file = Encrypt(id.Recipient(), plaintext).value();
  // Flipping the last byte damages only the final chunk. Reading 1001 bytes needs just the first
  // chunk, so no error should appear.
  file.back() ^= 1;
  auto d = Decryptor::Open(file, id);
  ASSERT_TRUE(d.has_value());
  std::vector<uint8_t> buf(1001);
  size_t got = 0;
  while (got < buf.size()) {
    // Read may return fewer bytes than requested, so the loop keeps filling the rest of the
    // buffer.
    auto n = d->Read(std::span(buf).subspan(got));
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), plaintext.begin()));
}

TEST(AgeTest, DamageIsReportedAsItsKind) {
  HybridIdentity id = HybridIdentity::Generate();
  HybridIdentity other = HybridIdentity::Generate();
  util::Bytes plaintext = util::RandomBytes(2 * 65536 + 100);
  util::Bytes file = Encrypt(id.Recipient(), plaintext).value();
  // For 2 * 65536 + 100 bytes there are three chunks, each with a 16-byte tag, plus a 16-byte
  // nonce. Subtracting those and the plaintext leaves the header length.
  size_t header_end = EncryptedSize(plaintext.size()) - plaintext.size() - 3 * 16 - 16;

  util::Bytes bad_mac = file;
  // Changes one character inside the MAC at the end of the header, swapping it for another base64
  // letter so only the MAC check fails.
  bad_mac[header_end - 5] = bad_mac[header_end - 5] == 'A' ? 'B' : 'A';
  util::Bytes bad_version = file;
  // Overwrites a byte of the opening version line.
  bad_version[19] = '2';
  util::Bytes bad_chunk = file;
  // Payload offset 70000 lies past the first 65552-byte sealed chunk, inside the second chunk.
  bad_chunk[header_end + 16 + 70000] ^= 1;
  // The last chunk is 100 + 16 = 116 bytes, so removing it leaves two full chunks.
  util::Bytes truncated(file.begin(), file.end() - 116);  // ends after two full chunks
  util::Bytes extended = file;
  extended.push_back(0);

  struct Case {
    const char* name;
    const util::Bytes& file;
    const Identity& id;
    const util::Error& want;
  };
  const Case cases[] = {
      {"header MAC", bad_mac, id, ErrHeaderMac},   {"version", bad_version, id, ErrHeader},
      {"other identity", file, other, ErrNoMatch}, {"second chunk", bad_chunk, id, ErrPayload},
      {"truncated", truncated, id, ErrPayload},    {"extended", extended, id, ErrPayload},
  };
  for (const Case& c : cases) {
    auto out = Decrypt(c.file, c.id);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_TRUE(Is(out.error(), c.want)) << c.name << ": " << out.error().Message();
  }
}

}  // namespace
}  // namespace crypto::age
