/*
 * Tests request signing. RequestString joins the signed fields into one text. SignRequest adds the
 * signing headers to a Request. VerifyRequestHash and VerifyRequest check those headers against a
 * public key, a domain and either a claimed body hash or the body itself. One key pair is
 * generated per suite and shared through static pointers. Each tamper case changes one input of a
 * good request and must fail as ErrBadSignature. ServerDomain is checked for pulling a lower-case
 * host without port out of a URL, and for the exact wording of its errors.
 */
#include "keys/request.h"

#include <gtest/gtest.h>

#include <ctime>

#include "util/encoding.h"

namespace keys {
namespace {

constexpr char kAddress[] = "ivan@mail.example.com";
constexpr char kDomain[] = "mail.example.com";
// Hex digest that BodySHA256 gives for an empty body, as the first test asserts. It is reused for
// empty-body signing and as a deliberately wrong claimed hash.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RequestString, EightFieldsWithoutFinalLineFeed) {
  // A version tag comes first, then seven values joined by line feeds, with no separator after the
  // last. The time is written as signed decimal text, so -7 appears as "-7".
  EXPECT_EQ(RequestString("a@b.cd", "b.cd", "GET", "/api/letters?state=new", -7, "00ff", "ab"),
            "ulvane-request-v1\na@b.cd\nb.cd\nGET\n/api/letters?state=new\n-7\n00ff\nab");
  EXPECT_EQ(BodySHA256({}), kEmptyHash);
}

// Lookup ignores case and returns the first matching entry, or empty when there is none. SetHeader
// collapses every entry with that name into one, so three headers become two.
TEST(RequestView, HeadersIgnoreCaseAndSetReplaces) {
  Request r;
  r.headers = {{"ulvane-nonce", "one"}, {"Other", "x"}, {"ULVANE-NONCE", "two"}};
  EXPECT_EQ(r.Header("Ulvane-Nonce"), "one");
  EXPECT_EQ(r.Header("missing"), "");
  r.SetHeader("Ulvane-Nonce", "three");
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.Header("ulvane-nonce"), "three");
}

class SignedRequest : public ::testing::Test {
 protected:
  // Key generation runs once for the whole suite rather than per test. The two pointers stay valid
  // until TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    secret_ = new Secret(Generate(kAddress).value());
    public_ = new keys::Public(secret_->Public());
  }
  static void TearDownTestSuite() {
    delete public_;
    delete secret_;
  }

  // Builds a request that already has one header, then signs it for the given body. A signing
  // failure is only reported, and the unsigned request is still returned, so later checks fail
  // instead of crashing.
  Request Signed(std::string_view body, std::string method = "POST",
                 std::string target = "/api/letters?x=1") {
    Request r{std::move(method), std::move(target), {{"Content-Type", "application/json"}}};
    auto st = SignRequest(*secret_, r, kAddress, kDomain, util::AsBytes(body));
    EXPECT_TRUE(st);
    return r;
  }

  static Secret* secret_;
  static keys::Public* public_;
};
Secret* SignedRequest::secret_;
keys::Public* SignedRequest::public_;

TEST_F(SignedRequest, VerifiesAndReturnsTimeAndNonce) {
  int64_t before = std::time(nullptr);
  Request r = Signed("{\"to\":\"x\"}");
  int64_t after = std::time(nullptr);
  EXPECT_EQ(r.Header("Ulvane-Address"), kAddress);
  EXPECT_EQ(r.Header("Ulvane-Body-Sha256"), BodySHA256(util::AsBytes("{\"to\":\"x\"}")));
  EXPECT_EQ(r.Header("Ulvane-Nonce").size(), 32u);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Content-Type plus the six signing headers: address, body hash, nonce, time and the two
  // signature halves.
  EXPECT_EQ(r.headers.size(), 7u);

  auto got = VerifyRequestHash(*public_, r, kDomain, r.Header("Ulvane-Body-Sha256"));
  ASSERT_TRUE(got) << got.error().Message();
  // The verified time comes from the Ulvane-Time header and must lie between the clock readings
  // taken around signing.
  EXPECT_GE(got->time, before);
  EXPECT_LE(got->time, after);
  EXPECT_EQ(std::to_string(got->time), r.Header("Ulvane-Time"));
  EXPECT_EQ(got->nonce, r.Header("Ulvane-Nonce"));
  EXPECT_TRUE(VerifyRequest(*public_, r, kDomain, util::AsBytes("{\"to\":\"x\"}")));

  // Signing again replaces the headers and draws a new nonce.
  std::string first_nonce(r.Header("Ulvane-Nonce"));
  ASSERT_TRUE(SignRequest(*secret_, r, kAddress, kDomain, {}));
  EXPECT_EQ(r.headers.size(), 7u);
  EXPECT_NE(r.Header("Ulvane-Nonce"), first_nonce);
}

TEST_F(SignedRequest, EmptyBodySignsTheEmptyHash) {
  Request r = Signed("", "GET", "/api/notes");
  EXPECT_EQ(r.Header("Ulvane-Body-Sha256"), kEmptyHash);
  // VerifyRequestHash takes the hash itself, while VerifyRequest takes an empty byte span and
  // hashes it.
  EXPECT_TRUE(VerifyRequestHash(*public_, r, kDomain, kEmptyHash));
  EXPECT_TRUE(VerifyRequest(*public_, r, kDomain, {}));
}

TEST_F(SignedRequest, AnyChangeIsABadSignature) {
  const Request good = Signed("body");
  const std::string hash(good.Header("Ulvane-Body-Sha256"));
  // Copies the good request and replaces a single header, so each case changes exactly one thing.
  auto header = [&](std::string name, std::string value) {
    Request r = good;
    r.SetHeader(name, std::move(value));
    return r;
  };
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  // Nonce and claimed hash must match byte for byte. A case change, one digit more or less, or a
  // padding character added to a signature half each count as a bad signature.
  std::string nonce(good.Header("Ulvane-Nonce"));
  Secret other = Generate("petr@mail.example.com").value();
  // An empty hash stands for the good request's own body hash and is filled in by the loop. The
  // domain defaults to the signing domain.
  struct Case {
    std::string name;
    Request request;
    std::string domain = kDomain, hash;
  } cases[] = {
      {"other domain", good, "other.example.com"},
      {"other method",
       [&] {
         Request r = good;
         r.method = "PUT";
         return r;
       }()},
      {"other query",
       [&] {
         Request r = good;
         r.target = "/api/letters?x=2";
         return r;
       }()},
      {"query dropped",
       [&] {
         Request r = good;
         r.target = "/api/letters";
         return r;
       }()},
      {"other address", header("Ulvane-Address", "petr@mail.example.com")},
      {"other time", header("Ulvane-Time", std::to_string(std::time(nullptr) + 1000))},
      {"time not a number", header("Ulvane-Time", "12a")},
      {"time missing",
       [&] {
         Request r = good;
         std::erase_if(r.headers, [](auto& h) { return h.first == "Ulvane-Time"; });
         return r;
       }()},
      {"other nonce", header("Ulvane-Nonce", "0123456789abcdef0123456789abcdef")},
      {"upper-case nonce", header("Ulvane-Nonce", upper(nonce))},
      {"31-digit nonce", header("Ulvane-Nonce", nonce.substr(1))},
      {"33-digit nonce", header("Ulvane-Nonce", nonce + "0")},
      {"other claimed hash", good, kDomain, kEmptyHash},
      {"upper-case claimed hash", good, kDomain, upper(hash)},
      {"ML-DSA half padded",
       header("Ulvane-Sig-Mldsa", std::string(good.Header("Ulvane-Sig-Mldsa")) + "=")},
      {"Ed25519 half of another request",
       header("Ulvane-Sig-Ed25519", std::string(Signed("body").Header("Ulvane-Sig-Ed25519")))},
      {"signed by another key",
       [&] {
         // The other key signs while claiming the same address, so only the key mismatch can make
         // it fail.
         Request r = good;
         EXPECT_TRUE(SignRequest(other, r, kAddress, kDomain, util::AsBytes("body")));
         return r;
       }()},
  };
  for (auto& c : cases) {
    if (c.hash.empty()) c.hash = hash;
    auto got = VerifyRequestHash(*public_, c.request, c.domain, c.hash);
    ASSERT_FALSE(got) << c.name;
    // Every case must fail, and with the ErrBadSignature kind specifically rather than any error.
    EXPECT_TRUE(Is(got.error(), ErrBadSignature)) << c.name;
  }
  // A request signed for the letter context is not a request signature.
  std::string text =
      RequestString(kAddress, kDomain, good.method, good.target,
                    std::stoll(std::string(good.Header("Ulvane-Time"))), nonce, hash);
  // The text is rebuilt from the good request's own fields, so the context argument is the only
  // difference from genuine signing.
  auto letter_sig = secret_->Sign(kLetterContext, util::AsBytes(text)).value();
  Request r = header("Ulvane-Sig-Mldsa", util::Base64UrlEncode(letter_sig.mldsa));
  r.SetHeader("Ulvane-Sig-Ed25519", util::Base64UrlEncode(letter_sig.ed25519));
  EXPECT_FALSE(VerifyRequestHash(*public_, r, kDomain, hash));
}

// Only the host is kept, lower-cased. Scheme, user info, port, path, query and fragment are
// dropped, and the brackets around an IPv6 literal are removed.
TEST(ServerDomain, HostInLowerCaseWithoutPort) {
  struct Case {
    std::string url, want;  // want starting with "!": the error message
  } cases[] = {
      {"https://Mail.Example.COM:8443/api", "mail.example.com"},
      {"https://mail.example.com", "mail.example.com"},
      {"https://user:pw@mail.example.com:1/x?y#z", "mail.example.com"},
      {"https://[::1]:443/", "::1"},
      {"https://127.0.0.1:8443", "127.0.0.1"},
      {"https:///path", "!server URL has no host"},
      {"mail.example.com", "!server URL has no host"},
      {"", "!server URL has no host"},
      {"https:mail.example.com", "!server URL has no host"},
      {"://mail.example.com", "!parse \"://mail.example.com\": missing protocol scheme"},
      {"https://mail.example.com:port/",
       "!parse \"https://mail.example.com:port/\": invalid port \":port\" after host"},
      {"https://a b.com/", "!parse \"https://a b.com/\": invalid character \" \" in host name"},
      {"https://[::1/", "!parse \"https://[::1/\": missing ']' in host"},
      {"https://x.com/\n",
       "!parse \"https://x.com/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto got = ServerDomain(c.url);
    if (c.want.starts_with("!")) {
      // On an unexpected success, the extracted host is printed to show what came out.
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace keys
