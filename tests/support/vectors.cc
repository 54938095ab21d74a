/*
 * Test helpers that record a gtest failure instead of aborting: each checks its step with EXPECT
 * and then returns an empty fallback, no bytes or an empty JSON object, so the calling test can go
 * on.
 */
#include "support/vectors.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/process.h"
#include "util/encoding.h"
#include "util/files.h"

namespace testing_support {

util::Bytes Hex(std::string_view hex) {
  auto bytes = util::HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(util::Bytes{});
}

std::string Sha256Hex(util::ByteView data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // EVP_Digest sets len to the digest size, 32 for SHA-256, so only those bytes of the larger
  // buffer are encoded.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr), 1);
  return util::HexEncode({out, len});
}

boost::json::value LoadWycheproof(const std::string& name) {
  auto text = util::ReadFile(VectorsDir() + "/wycheproof/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text.value_or("{}"), ec);
  EXPECT_FALSE(ec) << name << ": " << ec.message();
  if (ec) return boost::json::object();
  return v;
}

}  // namespace testing_support
