#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include <string>

#include "util/random.h"

namespace crypto::hpke {
namespace {

util::ByteView Text(const char* s) { return util::AsBytes(s); }

// Known answers for the suite come from the age testkit's hybrid files,
// which OpenBase unwraps (see age_test); here, the contract around them.
TEST(HpkeTest, SealThenOpen) {
  auto key = xwing::KeyGen(util::RandomBytes(32)).value();
  for (size_t n : {0, 16, 1000}) {
    util::Bytes msg = util::RandomBytes(n);
    auto sealed = SealBase(key.encapsulation_key, Text("info"), Text("aad"), msg);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    EXPECT_EQ(sealed->enc.size(), xwing::kCiphertextSize);
    EXPECT_EQ(sealed->ciphertext.size(), n + 16);
    auto opened = OpenBase(key, sealed->enc, Text("info"), Text("aad"), sealed->ciphertext);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(util::Bytes(opened->View().begin(), opened->View().end()), msg);
  }
}

TEST(HpkeTest, EveryBoundInputMustMatch) {
  auto key = xwing::KeyGen(util::RandomBytes(32)).value();
  auto other = xwing::KeyGen(util::RandomBytes(32)).value();
  util::Bytes msg = util::RandomBytes(16);
  auto sealed = SealBase(key.encapsulation_key, Text("info"), Text("aad"), msg).value();
  util::Bytes enc = sealed.enc, ct = sealed.ciphertext;
  util::Bytes bad_enc = enc;
  bad_enc[10] ^= 1;
  util::Bytes bad_ct = ct;
  bad_ct.back() ^= 1;

  struct Case {
    const char* name;
    const xwing::DecapsulationKey& key;
    util::ByteView enc, info, aad, ct;
  };
  const Case cases[] = {
      {"other key", other, enc, Text("info"), Text("aad"), ct},
      {"altered enc", key, bad_enc, Text("info"), Text("aad"), ct},
      {"other info", key, enc, Text("inf0"), Text("aad"), ct},
      {"other aad", key, enc, Text("info"), Text(""), ct},
      {"altered tag", key, enc, Text("info"), Text("aad"), bad_ct},
  };
  for (const Case& c : cases) {
    auto opened = OpenBase(c.key, c.enc, c.info, c.aad, c.ct);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(Is(opened.error(), ErrOpen)) << c.name;
  }

  // An unusable enc is a different failure from a message that does not
  // authenticate: a caller treats it as a malformed input, not a wrong key.
  auto short_enc = OpenBase(key, util::ByteView(enc).first(1119), Text("info"), Text("aad"), ct);
  ASSERT_FALSE(short_enc.has_value());
  EXPECT_FALSE(Is(short_enc.error(), ErrOpen));
  util::Bytes zero_share = enc;
  std::fill(zero_share.end() - 32, zero_share.end(), 0);
  auto low_order = OpenBase(key, zero_share, Text("info"), Text("aad"), ct);
  ASSERT_FALSE(low_order.has_value());
  EXPECT_FALSE(Is(low_order.error(), ErrOpen));

  EXPECT_FALSE(
      SealBase(util::ByteView(key.encapsulation_key).first(1000), {}, {}, msg).has_value());
}

}  // namespace
}  // namespace crypto::hpke
