// Key texts from outside: the public key text, the key file and the age key
// strings inside them. What parses must write back in its canonical form.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "crypto/age.h"
#include "keys/keys.h"
#include "util/text.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Only a text that is exactly the canonical writing of a public key passes the check;
  // Fingerprint then runs on that same accepted text.
  if (auto pub = keys::ParsePublic(text)) {
    Check(pub->String() == text, "a public key text is not canonical");
    (void)keys::Fingerprint(text);
  }

  if (auto secret = keys::ParseSecret(text)) {
    // Writing, reading back and writing again must give the same bytes, so the first writing is
    // already a fixed point even when the input was not canonical.
    util::SecretBytes written = secret->String();
    auto again = keys::ParseSecret(util::AsChars(written.View()));
    Check(again.has_value(), "a written key file does not read back");
    util::SecretBytes rewritten = again->String();
    Check(util::AsChars(rewritten.View()) == util::AsChars(written.View()),
          "a key file changes when written again");
    Check(secret->PublicLine() == again->PublicLine(), "the public line changes");
    // The written file is checked rather than the input, since the two may differ.
    Check(secret->ContainsSecret({util::AsChars(written.View())}),
          "the key file does not contain its own secret");
    Check(keys::ParsePublic(secret->Public().String()).has_value(),
          "a key's public text does not parse");
  }

  if (auto recipient = crypto::age::HybridRecipient::Parse(text)) {
    Check(recipient->String() == text, "an age recipient is not canonical");
  }
  if (auto identity = crypto::age::HybridIdentity::Parse(text)) {
    std::string s = identity->String();
    Check(s == text, "an age identity is not canonical");
    // The identity text holds secret material, so this copy is wiped before it goes out of scope.
    util::Wipe(s.data(), s.size());
  }
  (void)crypto::age::X25519Identity::Parse(text);
  return 0;
}
