/*
 * Parses the harness key file into a secret key on first call and derives the public key from it,
 * so the first call to Public also parses the secret.
 */
#include "fixture.h"

#include "check.h"

namespace fuzz {
namespace {

// A key made for these harnesses alone; it guards nothing.
constexpr std::string_view kKeyFile =
    "address: fuzz@example.org\n"
    "AGE-SECRET-KEY-PQ-10AKR4FTKYEHKRU55330JNYMU6W7FFYMWQU6ZPHPQG6E2DPNN8FPSPAY7LC\n"
    "mldsa65:plBxPsr1UehyneHTxkLgd0IKCiVdrsYN7Qx4eBntc7o=\n"
    "ed25519:+Sf3yM6xRQh1CGaCl32Y1YTIWlBrvY0dM7vk9wu/Duw=\n";

}  // namespace

const keys::Secret& Secret() {
  static const keys::Secret* secret = [] {
    auto parsed = keys::ParseSecret(kKeyFile);
    Check(parsed.has_value(), "the fixture key does not parse");
    return new keys::Secret(std::move(*parsed));
  }();
  return *secret;
}

const keys::Public& Public() {
  // Allocated once and never freed, so the returned reference stays valid for the whole run.
  static const keys::Public* pub = new keys::Public(Secret().Public());
  return *pub;
}

}  // namespace fuzz
