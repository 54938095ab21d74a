/*
 * Tests ML-DSA-65 signing and verification against Wycheproof vectors and against a fixed key. The
 * vector tests sign from a 32-byte seed and from an expanded private key, checking the message
 * representative mu, the exact signature bytes and acceptance by the public key. RunSigningVector
 * is shared by both and adds one to a running count per vector, so each test can check that no
 * vector of the file was skipped. A deterministic fixture signature is then edited in place,
 * through SetZ and the hint offsets, to test context and length limits, malformed fields and
 * moving a key.
 */
#include "crypto/mldsa65.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>

#include "crypto/mldsa65_internal.h"
#include "paths.h"
#include "support/process.h"
#include "support/vectors.h"
#include "util/encoding.h"

namespace crypto::mldsa65 {
namespace {

using testing_support::Hex;
using testing_support::LoadWycheproof;

namespace json = boost::json;

// Returns the hex-decoded string field, or empty bytes when the key is absent or not a string, so
// callers cannot tell an absent field from an empty one and use empty() to mean absent.
util::Bytes Field(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v && v->is_string() ? Hex(v->as_string()) : util::Bytes{};
}

// Uses at(), so a test object without a "flags" array throws rather than returning false.
bool HasFlag(const json::object& test, std::string_view flag) {
  for (const auto& f : test.at("flags").as_array())
    if (f.as_string() == flag) return true;
  return false;
}

// A wrong length is reported as a failure but still yields a zero-padded or truncated 64-byte
// array, so the vector runs on instead of aborting.
std::array<uint8_t, 64> Mu(const util::Bytes& b) {
  std::array<uint8_t, 64> mu{};
  EXPECT_EQ(b.size(), mu.size());
  std::copy_n(b.begin(), std::min(b.size(), mu.size()), mu.begin());
  return mu;
}

// One signing vector, run against an expanded signing key; a public key, when
// the group has one, must accept what was signed.
void RunSigningVector(const json::object& test, const internal::SigningKey& key,
                      const PublicKey* public_key, size_t* count) {
  // Attaches the vector's tcId to every failure raised below, including those inside the
  // verification calls.
  SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").as_int64()));
  const util::Bytes want = Field(test, "sig");
  const util::Bytes mu_field = Field(test, "mu");
  // Stays all zero when the vector has no rnd field, so such vectors sign with zero randomness.
  std::array<uint8_t, 32> rnd{};
  if (test.contains("rnd")) {
    util::Bytes r = Field(test, "rnd");
    ASSERT_EQ(r.size(), rnd.size());
    std::copy(r.begin(), r.end(), rnd.begin());
  }
  std::array<uint8_t, 64> mu;
  if (test.contains("msg")) {
    const util::Bytes msg = Field(test, "msg"), ctx = Field(test, "ctx");
    // A context longer than kMaxContextSize cannot form mu, so only refusal by the verifier is
    // checked; the vector is still counted before returning.
    if (HasFlag(test, "InvalidContext")) {
      EXPECT_GT(ctx.size(), kMaxContextSize);
      if (public_key) {
        EXPECT_FALSE(public_key->Verify(msg, ctx, want));
      }
      ++*count;
      return;
    }
    // mu is built from the key's tr, the context and the message; the vector's own mu, when given,
    // must match it.
    mu = internal::MessageRepresentative(key.tr, ctx, msg);
    if (!mu_field.empty()) {
      EXPECT_EQ(util::HexEncode(mu), util::HexEncode(mu_field));
    }
    if (public_key) {
      EXPECT_TRUE(public_key->Verify(msg, ctx, want));
      // Appending one zero byte to the context must break the signature, showing that the context
      // is bound and not just prefix-compared.
      util::Bytes other_ctx = ctx;
      other_ctx.push_back(0);
      EXPECT_FALSE(public_key->Verify(msg, other_ctx, want));
    }
  } else {
    // Vectors without a message give mu directly, so only the mu-level signer and verifier are
    // exercised.
    mu = Mu(mu_field);
  }
  // Signing is deterministic given mu and rnd, so the result must equal the vector's bytes
  // exactly.
  EXPECT_EQ(util::HexEncode(internal::SignMu(key, mu, rnd)), util::HexEncode(want));
  if (public_key) {
    EXPECT_TRUE(internal::VerifyMu(*internal::ExpandPublicKey(public_key->Bytes()), mu, want));
  }
  ++*count;
}

TEST(MlDsa65Vectors, SignFromSeed) {
  json::object file = LoadWycheproof("mldsa_65_sign_seed_test.json").as_object();
  size_t count = 0;
  for (const auto& g : file.at("testGroups").as_array()) {
    const json::object& group = g.as_object();
    const util::Bytes seed = Field(group, "privateSeed");
    auto key = PrivateKey::FromSeed(seed);
    // Groups whose seed is not kSeedSize bytes must make FromSeed fail, and every test in them
    // must be marked invalid with the length flag.
    if (seed.size() != kSeedSize) {
      EXPECT_FALSE(key);
      for (const auto& t : group.at("tests").as_array()) {
        EXPECT_EQ(t.at("result").as_string(), "invalid");
        EXPECT_TRUE(HasFlag(t.as_object(), "IncorrectPrivateKeyLength"));
        ++count;
      }
      continue;
    }
    ASSERT_TRUE(key);
    // Both the derived public key and the stored seed must round-trip exactly.
    EXPECT_EQ(util::HexEncode(key->PublicKey().Bytes()),
              util::HexEncode(Field(group, "publicKey")));
    EXPECT_EQ(util::HexEncode(key->Seed()), util::HexEncode(seed));
    // The internal expanded signing key is needed because RunSigningVector signs from mu, which
    // the public interface does not expose.
    internal::KeyPair pair = internal::GenerateKey(seed);
    for (const auto& t : group.at("tests").as_array()) {
      const json::object& test = t.as_object();
      RunSigningVector(test, *pair.signing, &key->PublicKey(), &count);
      // The public interface gives the same bytes where it applies.
      if (test.contains("msg")) {
        std::array<uint8_t, 32> rnd{};
        if (test.contains("rnd")) std::ranges::copy(Field(test, "rnd"), rnd.begin());
        auto sig = key->SignWithRandomness(Field(test, "msg"), Field(test, "ctx"), rnd);
        // Vectors marked invalid here, such as an oversized context, must make the public signer
        // refuse rather than return bytes.
        if (test.at("result").as_string() == "valid") {
          ASSERT_TRUE(sig);
          EXPECT_EQ(util::HexEncode(*sig), util::HexEncode(Field(test, "sig")));
        } else {
          EXPECT_FALSE(sig);
        }
      }
    }
  }
  // Matching the file's total catches groups or tests that were silently skipped.
  EXPECT_EQ(count, file.at("numberOfTests").as_int64());
}

TEST(MlDsa65Vectors, SignFromExpandedKey) {
  json::object file = LoadWycheproof("mldsa_65_sign_noseed_test.json").as_object();
  size_t count = 0;
  for (const auto& g : file.at("testGroups").as_array()) {
    const json::object& group = g.as_object();
    auto key = internal::DecodePrivateKey(Field(group, "privateKey"));
    // A key the decoder refuses must belong to a group whose tests are all invalid for its length
    // or contents.
    if (!key) {
      for (const auto& t : group.at("tests").as_array()) {
        EXPECT_EQ(t.at("result").as_string(), "invalid");
        EXPECT_TRUE(HasFlag(t.as_object(), "IncorrectPrivateKeyLength") ||
                    HasFlag(t.as_object(), "InvalidPrivateKey"));
        ++count;
      }
      continue;
    }
    std::optional<PublicKey> public_key;
    // Some groups carry no public key; then RunSigningVector runs with null and skips every
    // verification check.
    if (const util::Bytes pk = Field(group, "publicKey"); !pk.empty()) {
      auto parsed = PublicKey::Parse(pk);
      ASSERT_TRUE(parsed);
      public_key = std::move(*parsed);
    }
    for (const auto& t : group.at("tests").as_array()) {
      const json::object& test = t.as_object();
      // Any key the decoder accepted must not be one the vectors call invalid, so the decoder has
      // to reject every such key.
      EXPECT_FALSE(HasFlag(test, "InvalidPrivateKey")) << test.at("tcId");
      RunSigningVector(test, **key, public_key ? &*public_key : nullptr, &count);
    }
  }
  EXPECT_EQ(count, file.at("numberOfTests").as_int64());
}

// A deterministic key and signature for the malformed-signature cases.
struct Fixture {
  PrivateKey key;
  util::Bytes msg = util::ToBytes("a letter");
  util::Bytes ctx = util::ToBytes("ulvane-test");
  util::Bytes sig;
};

// A seed of 32 bytes of 7 and all-zero randomness give the same signature on every run, which the
// malformed-signature offsets depend on.
Fixture MakeFixture() {
  auto key = PrivateKey::FromSeed(util::Bytes(32, 7));
  EXPECT_TRUE(key);
  Fixture f{std::move(*key)};
  auto sig = f.key.SignWithRandomness(f.msg, f.ctx, util::Bytes(32, 0));
  EXPECT_TRUE(sig);
  f.sig = std::move(*sig);
  return f;
}

// The signature opens with 48 bytes of c~, then five z polynomials of 256 coefficients at 20 bits
// each, 256 * 20 / 8 = 640 bytes apiece; the hint section follows with kOmega position bytes and
// then one cumulative count per row.
constexpr size_t kHints = 48 + 5 * 640;  // where the hint bytes begin
constexpr int kOmega = 55;

// z coefficient i of polynomial 0, as the 20-bit field gamma1 - z.
void SetZ(util::Bytes& sig, int i, int32_t z) {
  // Example: z = (1 << 19) - 196 stores v = 196, and z = 1 << 19 stores v = 0. Coefficient 3
  // starts at bit 384 + 60 = 444, byte 55 bit 4; each of the 20 bits is cleared and then set from
  // v, lowest first.
  uint32_t v = (1u << 19) - static_cast<uint32_t>(z);
  size_t bit = 48 * 8 + 20 * static_cast<size_t>(i);
  for (int b = 0; b < 20; ++b, ++bit) {
    uint8_t& byte = sig[bit / 8];
    byte = static_cast<uint8_t>((byte & ~(1u << (bit % 8))) | (((v >> b) & 1) << (bit % 8)));
  }
}

TEST(MlDsa65, SignsAndVerifiesWithContext) {
  Fixture f = MakeFixture();
  const PublicKey& pk = f.key.PublicKey();
  ASSERT_EQ(f.sig.size(), kSignatureSize);
  EXPECT_TRUE(pk.Verify(f.msg, f.ctx, f.sig));
  // Changing one letter of the message or of the context, or dropping the context, must each make
  // verification fail.
  EXPECT_FALSE(pk.Verify(util::ToBytes("a letteR"), f.ctx, f.sig));
  EXPECT_FALSE(pk.Verify(f.msg, util::ToBytes("ulvane-tesT"), f.sig));
  EXPECT_FALSE(pk.Verify(f.msg, {}, f.sig));

  // Hedged signatures differ each time and all verify.
  auto a = f.key.Sign(f.msg, f.ctx), b = f.key.Sign(f.msg, f.ctx);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(pk.Verify(f.msg, f.ctx, *a));
  EXPECT_TRUE(pk.Verify(f.msg, f.ctx, *b));

  // A parsed copy of the public key behaves the same.
  auto parsed = PublicKey::Parse(pk.Bytes());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Verify(f.msg, f.ctx, *a));

  // Another key does not accept it.
  auto other = PrivateKey::FromSeed(util::Bytes(32, 8));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->PublicKey().Verify(f.msg, f.ctx, f.sig));
}

// Seeds whose secret vectors need a third SHAKE256 block for one polynomial
// (fewer than 256 of the first 544 half-bytes are below 9, about one key in
// ten thousand), in the second and third group of four; the public keys'
// SHA-256 are OpenSSL 3.5's for the same seeds.
TEST(MlDsa65, SecretVectorsThatNeedAnotherBlock) {
  const struct {
    uint32_t seed;  // little-endian in the first four of 32 bytes
    const char* public_key_sha256;
  } kCases[] = {
      {10063, "a667a37ffa29ddea3de5973c9aae6bbe6ee302a9352df28bdb1630f37e46b8aa"},
      {127478, "8580dbb4a4f94a10101143cc26b6abb2caedc1c20fbcfc08ffb33edfa820d5f0"},
  };
  // Both the AVX2 and the portable path must derive the same public key from these seeds.
  crypto_test::OnEveryPath([&] {
    for (const auto& c : kCases) {
      util::Bytes seed(32);
      for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(c.seed >> (8 * i));
      auto key = PrivateKey::FromSeed(seed);
      ASSERT_TRUE(key);
      EXPECT_EQ(testing_support::Sha256Hex(key->PublicKey().Bytes()), c.public_key_sha256)
          << "seed " << c.seed;
    }
  });
}

TEST(MlDsa65, LengthAndContextLimits) {
  Fixture f = MakeFixture();
  // Seeds must be exactly 32 bytes, while Parse checks only the length, so an all-0xff key of the
  // right size is accepted.
  EXPECT_FALSE(PrivateKey::FromSeed(util::Bytes(31)));
  EXPECT_FALSE(PrivateKey::FromSeed(util::Bytes(33)));
  EXPECT_FALSE(PublicKey::Parse(util::Bytes(kPublicKeySize - 1)));
  EXPECT_FALSE(PublicKey::Parse(util::Bytes(kPublicKeySize + 1)));
  EXPECT_TRUE(PublicKey::Parse(util::Bytes(kPublicKeySize, 0xff)));

  // 255 bytes is the largest accepted context; 256 is refused by both signers, and randomness must
  // be exactly 32 bytes.
  const util::Bytes ctx255(255, 'c'), ctx256(256, 'c');
  auto sig = f.key.Sign(f.msg, ctx255);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(f.key.PublicKey().Verify(f.msg, ctx255, *sig));
  EXPECT_FALSE(f.key.Sign(f.msg, ctx256));
  EXPECT_FALSE(f.key.SignWithRandomness(f.msg, ctx256, util::Bytes(32)));
  EXPECT_FALSE(f.key.SignWithRandomness(f.msg, f.ctx, util::Bytes(31)));
  // A 256-byte context whose first 255 bytes match is still refused.
  EXPECT_FALSE(f.key.PublicKey().Verify(f.msg, ctx256, *sig));

  // A signature one byte longer, one byte shorter, or empty must be refused.
  util::Bytes longer = f.sig, shorter = f.sig;
  longer.push_back(0);
  shorter.pop_back();
  EXPECT_FALSE(f.key.PublicKey().Verify(f.msg, f.ctx, longer));
  EXPECT_FALSE(f.key.PublicKey().Verify(f.msg, f.ctx, shorter));
  EXPECT_FALSE(f.key.PublicKey().Verify(f.msg, f.ctx, {}));
}

TEST(MlDsa65, RefusesMalformedSignatures) {
  Fixture f = MakeFixture();
  const PublicKey& pk = f.key.PublicKey();
  // The per-row counts are cumulative, so counts[5] is the total number of positions in use.
  const uint8_t* counts = f.sig.data() + kHints + kOmega;
  const int used = counts[5];
  // The repeated-position case inserts one extra position, which needs a free slot below kOmega.
  ASSERT_LT(used, kOmega) << "fixture needs spare hint slots";
  // A row with at least two hints, and where its positions begin.
  int row = 0;
  while (row < 5 && counts[row] - (row == 0 ? 0 : counts[row - 1]) < 2) ++row;
  ASSERT_LT(row, 5) << "fixture needs a row with two hints";
  // row_start indexes the chosen row's first position: the previous row's cumulative count, or 0
  // for row 0.
  const int row_start = row == 0 ? 0 : counts[row - 1];

  struct Case {
    const char* name;
    std::function<void(util::Bytes&)> change;
  } cases[] = {
      {"bit flip in c~", [](util::Bytes& s) { s[0] ^= 1; }},
      {"bit flip in z", [](util::Bytes& s) { s[1000] ^= 0x10; }},
      {"last byte", [](util::Bytes& s) { s.back() ^= 1; }},
      {"z = gamma1 - beta", [](util::Bytes& s) { SetZ(s, 3, (1 << 19) - 196); }},
      {"z = -(gamma1 - beta)", [](util::Bytes& s) { SetZ(s, 3, -((1 << 19) - 196)); }},
      {"z = gamma1", [](util::Bytes& s) { SetZ(s, 3, 1 << 19); }},
      // Structure of the hints: each of these leaves the set of hints that a
      // lax reader would see unchanged or out of bounds.
      {"nonzero padding", [&](util::Bytes& s) { s[kHints + kOmega - 1] = 1; }},
      {"count above omega", [&](util::Bytes& s) { s[kHints + kOmega + 5] = kOmega + 1; }},
      {"decreasing counts",
       [&](util::Bytes& s) {
         // Sets the next row's cumulative count one below this row's, so the counts decrease.
         s[kHints + kOmega + row + 1] = static_cast<uint8_t>(counts[row] - 1);
       }},
      {"repeated position",
       [&](util::Bytes& s) {
         // Insert a copy of the row's first position and shift the rest.
         uint8_t* y = s.data() + kHints;
         // Shifts positions from row_start up by one slot, duplicating the row's first position,
         // then raises every count from that row on to cover it.
         for (int i = used; i > row_start; --i) y[i] = y[i - 1];
         for (int r = row; r < 6; ++r) ++y[kOmega + r];
       }},
      {"positions out of order",
       [&](util::Bytes& s) { std::swap(s[kHints + row_start], s[kHints + row_start + 1]); }},
  };
  // Each change must alter the bytes, or its refusal would prove nothing; the untouched signature
  // must still verify afterwards.
  for (const auto& c : cases) {
    util::Bytes bad = f.sig;
    c.change(bad);
    EXPECT_NE(bad, f.sig) << c.name;
    EXPECT_FALSE(pk.Verify(f.msg, f.ctx, bad)) << c.name;
  }
  EXPECT_TRUE(pk.Verify(f.msg, f.ctx, f.sig));
}

// After a move, the new object must keep the seed, the same public key and a working signer.
TEST(MlDsa65, PrivateKeyMovesWithItsSeed) {
  const util::Bytes seed(32, 0x42);
  auto key = PrivateKey::FromSeed(seed);
  ASSERT_TRUE(key);
  const util::Bytes pk = key->PublicKey().Bytes();
  PrivateKey moved = std::move(*key);
  EXPECT_EQ(util::Bytes(moved.Seed().begin(), moved.Seed().end()), seed);
  EXPECT_EQ(moved.PublicKey().Bytes(), pk);
  auto sig = moved.Sign(util::ToBytes("m"), {});
  ASSERT_TRUE(sig);
  EXPECT_TRUE(moved.PublicKey().Verify(util::ToBytes("m"), {}, *sig));
}

}  // namespace
}  // namespace crypto::mldsa65
