#include "api/address.h"

#include <gtest/gtest.h>

#include <string>

namespace api {
namespace {

// A name of exactly n bytes made of 63-byte labels and a shorter last one.
std::string NameOfLength(size_t n) {
  std::string name;
  while (n - name.size() > 64) name += std::string(63, 'a') + ".";
  return name + std::string(n - name.size(), 'z');
}

TEST(Address, DomainsAndAddresses) {
  const std::string label63(63, 'x'), label64(64, 'x');
  ASSERT_EQ(NameOfLength(253).size(), 253u);
  struct Case {
    std::string text;
    bool pattern, domain, valid;
  } cases[] = {
      // text                       pattern domain valid
      {"anna@example.org", true, false, true},
      {"example.org", false, true, false},
      {"mail.example.org", false, true, false},
      {"a.b", false, true, false},
      {"anna@localhost", true, false, false},  // one label
      {"localhost", false, false, false},
      {label63 + ".org", false, true, false},
      {label64 + ".org", false, false, false},
      {"a@" + label63 + ".org", true, false, true},
      {"a@" + label64 + ".org", true, false, false},
      {NameOfLength(253), false, true, false},
      {NameOfLength(254), false, false, false},
      {"example.123", false, false, false},  // last label begins with a digit
      {"example.a1", false, true, false},    // digit later in the last label is fine
      {"1example.org", false, true, false},  // only the last label is restricted
      {"-example.org", false, false, false},
      {"example-.org", false, false, false},
      {"ex-ample.org", false, true, false},
      {"example..org", false, false, false},
      {".example.org", false, false, false},
      {"example.org.", false, false, false},
      {"", false, false, false},
      {"Example.org", false, false, false},
      {"Anna@example.org", false, false, false},  // upper case: lower it first
      {"anna@Example.org", false, false, false},
      {"ex_ample.org", false, false, false},
      {"a_b@ex_ample.org", true, false, false},  // "_" passes the pattern, not the domain
      {"a@b@example.org", false, false, false},  // two "@" never match
      {"@example.org", false, false, false},
      {"anna@", false, false, false},
      {"an na@example.org", false, false, false},
      {"anna@example.org\n", false, false, false},
      {"ann\xc3\xa4@example.org", false, false, false},
      {"anna@b\xc3\xbc"
       "cher.de",
       false, false, false},
      {"b\xc3\xbc"
       "cher.de",
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatchesAddressPattern(c.text), c.pattern);
    EXPECT_EQ(IsDomain(c.text), c.domain);
    EXPECT_EQ(ValidAddress(c.text), c.valid);
  }
}

TEST(Address, ServerName) {
  EXPECT_EQ(ServerName("anna@example.org"), "example.org");
  EXPECT_EQ(ServerName("a@b@example.org"), "b@example.org");
  EXPECT_EQ(ServerName("example.org"), "");
  EXPECT_EQ(ServerName("anna@"), "");
}

}  // namespace
}  // namespace api
